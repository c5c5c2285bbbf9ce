// VDCPClient: the client side of a VDCP connection over TCP, as an
// automation system speaks it: builds check-summed request frames, sends
// them and reads the one answer each (reply frame, ACK or NAK). Used by the
// command-line client, the tests and the benchmarks; the server never uses it.
//
// Not thread-safe: one thread per client object.
#pragma once

#include "vdcp/VDCP_Definitions.h"

#include <string>
#include <vector>

class VDCPClient {
public:
    enum AnswerKind { ans_None = 0, ans_Ack, ans_Nak, ans_Reply };

    struct Answer {
        AnswerKind kind = ans_None;
        BYTE nakFlags = 0;
        BYTE cmd1 = 0;
        BYTE cmd2 = 0;
        std::vector<BYTE> data;   // reply data bytes (no checksum)
        bool checksumOk = false;  // the reply's checksum was right
    };

    VDCPClient() = default;
    ~VDCPClient();
    VDCPClient(const VDCPClient&) = delete;
    VDCPClient& operator=(const VDCPClient&) = delete;

    // Connects to host:port (dotted IPv4 or a host name). False on failure,
    // with the reason in Error().
    bool Connect(const std::string& host, int port);
    void Close();
    bool Connected() const { return sock >= 0; }
    const std::string& Error() const { return error; }
    // How long a read waits for the answer's first byte, in milliseconds.
    void SetTimeout(int ms) { timeoutMs = ms; }

    // Sends one frame and reads its answer.
    Answer Send(BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data = {});
    // Sends bytes as they are (no framing) and reads one answer.
    Answer SendRaw(const std::vector<BYTE>& bytes);
    // Sends bytes without waiting for anything.
    bool Write(const std::vector<BYTE>& bytes);
    // Reads one answer (ans_None when none arrives in time).
    Answer Read();

    // ---- the commands by name; `variable` chooses the ID form (CMD-1 bit 7)
    Answer OpenPort(BYTE port) { return Send(0x30, 0x01, {port}); }
    Answer SelectPort(BYTE port) { return Send(0x20, 0x22, {port}); }
    Answer ClosePort(BYTE port) { return Send(0x20, 0x21, {port}); }
    Answer PlayCue(const std::string& id, bool variable);
    // `som` and `dur` in the wire order (Timecode, ParseTimecode).
    Answer CueWithData(const std::string& id, const std::vector<BYTE>& som, const std::vector<BYTE>& dur,
                       bool variable);
    // `dur` in the wire order.
    Answer RecordInit(const std::string& id, const std::vector<BYTE>& dur, bool variable);
    // Record Init With Data: the ID, the timecode of the first frame and the
    // duration (wire-order timecodes).
    Answer RecordInitWithData(const std::string& id, const std::vector<BYTE>& start, const std::vector<BYTE>& dur,
                              bool variable);
    // New Copy: a new clip `to` of `dur` frames from mark `som` of clip `from`.
    Answer NewCopy(const std::string& from, const std::string& to, const std::vector<BYTE>& som,
                   const std::vector<BYTE>& dur, bool variable);
    Answer Stop() { return Send(0x10, 0x00); }
    Answer Play() { return Send(0x10, 0x01); }
    Answer Record() { return Send(0x10, 0x02); }
    Answer Still() { return Send(0x10, 0x04); }
    Answer Continue() { return Send(0x10, 0x06); }
    Answer PortStatus(BYTE bitmap) { return Send(0x30, 0x05, {bitmap}); }
    Answer Position(BYTE type) { return Send(0x30, 0x06, {type}); }
    Answer ActiveId(bool variable) { return Send(variable ? 0xB0 : 0x30, 0x07); }
    Answer IdList(bool variable) { return Send(variable ? 0xB0 : 0x30, 0x11); }
    Answer NextIds(bool variable) { return Send(variable ? 0xB0 : 0x30, 0x02); }
    Answer IdsAdded(bool variable) { return Send(variable ? 0xB0 : 0x30, 0x18); }
    Answer IdsDeleted(bool variable) { return Send(variable ? 0xB0 : 0x30, 0x19); }
    Answer IdRequest(const std::string& id, bool variable);
    Answer IdSizeRequest(const std::string& id, bool variable);
    Answer SortMode(BYTE order) { return Send(0x20, 0x20, {order}); }
    Answer LocalDisable() { return Send(0x00, 0x0C); }
    Answer LocalEnable() { return Send(0x00, 0x0D); }
    Answer DeleteProtect(const std::string& id, bool variable) { return Send(variable ? 0x80 : 0x00, 0x15, IdField(id, variable)); }
    Answer DeleteUnprotect(const std::string& id, bool variable) { return Send(variable ? 0x80 : 0x00, 0x16, IdField(id, variable)); }
    Answer DeleteId(const std::string& id, bool variable) { return Send(variable ? 0xA0 : 0x20, 0x26, IdField(id, variable)); }
    Answer RenameId(const std::string& from, const std::string& to, bool variable);
    // The motion commands: Step; Jog by `frames` (-128 to 127, negative
    // back); Vari-play at `speed` times play speed (see SpeedField).
    Answer Step() { return Send(0x10, 0x05); }
    Answer Jog(int frames) { return Send(0x10, 0x07, {BYTE(int8_t(frames))}); }
    Answer VariPlay(double speed) { return Send(0x10, 0x08, SpeedField(speed)); }
    // The 3-byte speed field of Vari-play: signed, most significant byte
    // first, 0x010000 for play speed.
    static std::vector<BYTE> SpeedField(double speed);
    Answer DeviceType() { return Send(0x30, 0x08); }
    Answer SystemStatus() { return Send(0x30, 0x10); }
    // Prepare ID to Play: ACK; the clip is opened ahead of its cue.
    Answer PrepareId(const std::string& id, bool variable) { return Send(variable ? 0xD0 : 0x50, 0x66, IdField(id, variable)); }

    // A reply of System Status Request: total and free storage as recording
    // time (wire-order timecodes) and the number of IDs. `ok` false when
    // malformed.
    struct SystemStatusReply {
        bool ok = false;
        std::vector<BYTE> total, free;
        int ids = 0;
    };
    static SystemStatusReply DecodeSystemStatus(const Answer& a);

    // A reply of ID List, IDs Added List, IDs Deleted List or Next: the IDs
    // left after it and the IDs it carries, in the form of its CMD-1 (a
    // fixed-form ID keeps its padding). `ok` false when malformed.
    struct IdListReply {
        bool ok = false;
        int remaining = 0;
        std::vector<std::string> ids;
    };
    static IdListReply DecodeIdList(const Answer& a);

    // Every status word at once (request bitmap 0x7F), decoded.
    struct Status {
        bool ok = false;
        BYTE ps1 = 0;
        BYTE portNum = 0;
        uint16_t ps2 = 0;
        uint64_t ps3 = 0;
        BYTE ps4 = 0;
    };
    Status QueryStatus();
    // Decodes a reply to Port Status Request whatever its bitmap.
    static Status DecodeStatus(const Answer& a);

    // A whole request frame: STX, BC, CMD-1, CMD-2, data, checksum.
    static std::vector<BYTE> Frame(BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data);
    // An ID field: variable form (length byte, then the text) or fixed form
    // (8 bytes, padded with spaces, cut at 8).
    static std::vector<BYTE> IdField(const std::string& id, bool variable);
    // A timecode in the wire order (frames, seconds, minutes, hours), BCD.
    static std::vector<BYTE> Timecode(int hours, int minutes, int seconds, int frames);
    // Parses "HH:MM:SS:FF" (';' also accepted); false when malformed.
    static bool ParseTimecode(const std::string& text, std::vector<BYTE>& wire);
    // "HH:MM:SS:FF" of four wire-order BCD bytes; "HH:MM:SS;FF" when the
    // server counts drop-frame (the wire does not say: the caller knows).
    static std::string TimecodeText(const BYTE* wire, bool dropFrame = false);

private:
    bool ReadExact(BYTE* to, size_t len, int timeoutMs);

    int sock = -1;
    int timeoutMs = 5000;
    std::string error;
};

// The names of the set bits of each status word, for people to read.
std::vector<std::string> PortStatus1Names(BYTE ps1);
std::vector<std::string> PortStatus2Names(uint16_t ps2);
std::vector<std::string> PortStatus3Names(uint64_t ps3);
std::vector<std::string> PortStatus4Names(BYTE ps4);
// The names of the set bits of an ID status word (ID Request).
std::vector<std::string> IdStatusNames(uint16_t flags);

// vdcpctl: a command-line VDCP client for operators and integrators. It
// connects to a server and runs the commands given, in order, on that one
// connection, printing each answer in words. Its exit code tells a script
// how the commands went (Usage).
//
// The whole command line is checked before anything is sent, so a typo at
// its end never leaves half a sequence executed.
#include "vdcp/VDCPClient.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exit codes, shared in meaning with quarnctl. The first failure decides.
enum Outcome {
    kOk = 0,
    kNoConnection = 1,   // cannot connect, connection lost, no answer in time or no usable one
    kUsage = 2,
    kNak = 3,            // the server refused a frame with a NAK
    kRefused = 4,        // Open Port answered 0: the port was not granted
    kErrorBits = 5,      // a Port Status answer carried error bits (port status 3)
};

void Usage(FILE* to)
{
    fprintf(to,
            "usage: vdcpctl [-v] [-k] [-d] [-t MS] HOST:PORT COMMAND [ARGS] [COMMAND [ARGS]] ...\n"
            "\n"
            "Runs the commands in order on one VDCP connection and prints each answer.\n"
            "\n"
            "options:\n"
            "  -v, --variable   send and ask for IDs in the variable form (default: fixed 8 bytes)\n"
            "  -k, --keep-going run the later commands after a NAK, a refused open or error bits\n"
            "                   (default: stop at the first failure)\n"
            "  -t, --timeout MS how long to wait for each answer (default 5000)\n"
            "  -d, --drop-frame print timecodes as drop-frame, HH:MM:SS;FF: for a server whose\n"
            "                   configuration says \"timecode: drop-frame\" (VDCP does not carry it)\n"
            "\n"
            "commands:\n"
            "  open PORT               Open Port (PORT 1.. outputs, 0x81.. inputs)\n"
            "  select PORT             Select Port\n"
            "  close PORT              Close Port\n"
            "  cue ID                  Play Cue: the whole clip\n"
            "  cuedata ID SOM DUR      Cue With Data; SOM and DUR as HH:MM:SS:FF (or HH:MM:SS;FF)\n"
            "  recinit ID DUR          Record Init on the selected input port: a new clip's file\n"
            "                          for a recording of DUR (recordinit is the same)\n"
            "  record                  Record: the prepared clip records from the next frame\n"
            "  play | still | continue | stop   (stop also ends a recording)\n"
            "  status [BITMAP]         Port Status Request (default 0x7F), set bits by name\n"
            "  position [TYPE]         Position Request: 0 remaining, 1 elapsed (default), 2 in the file\n"
            "  activeid                Active ID Request\n"
            "  idlist                  ID List, followed with Next to the end: every ID\n"
            "  added | deleted         IDs Added List / IDs Deleted List: one reply\n"
            "  next                    Next: the following reply of the list last asked for\n"
            "  idrequest ID            ID Request: the clip's status flags by name\n"
            "  idsize ID               ID Size Request: the clip's duration\n"
            "  sortmode ORDER          Sort Mode: alpha (0) or fifo (1)\n"
            "  delete ID               Delete ID: the clip's file and catalogue entry\n"
            "  rename OLD NEW          Rename ID\n"
            "  newcopy ID NEW SOM DUR  New Copy: clip NEW made of DUR frames of ID from SOM\n"
            "  recinitdata ID START DUR  Record Init With Data: as recinit, the clip's first\n"
            "                          frame numbered START\n"
            "  protect ID | unprotect ID   Delete Protect / Delete Unprotect\n"
            "  localdisable | localenable  Local Disable / Local Enable\n"
            "  devicetype              Device Type Request: maker and model\n"
            "  systemstatus            System Status Request: total and free storage, number of IDs\n"
            "  step                    Step: one frame forward, then still\n"
            "  jog FRAMES              Jog: FRAMES (-128 to 127) forward or back, then still\n"
            "  vari SPEED              Vari-play at SPEED times play speed (e.g. 0.5, 2; 0 stills)\n"
            "  prepare ID              Prepare ID to Play: opens the clip ahead of its cue\n"
            "  raw CMD1 CMD2 [DATA..]  any frame, bytes in hex; prints the answer as it is\n"
            "  bytes HEX [HEX..]       bytes sent as they are (no framing, no checksum); prints the answer\n"
            "  sleep MS                waits, e.g. between a cue and its play\n"
            "\n"
            "exit codes (the first failure decides):\n"
            "  0  every command succeeded\n"
            "  1  no connection: cannot connect, connection lost, no answer in time (the rest never runs)\n"
            "  2  usage error: nothing was sent\n"
            "  3  a command was answered with a NAK\n"
            "  4  refused: an open port was not granted\n"
            "  5  error bits: a status answer showed port status 3 error bits (a command failed)\n"
            "VDCP commands are acknowledged whatever happens; a failure shows in the error bits of\n"
            "the next status, once: end with status to have the exit code tell.\n");
}

bool ParseByte(const char* text, BYTE& out)
{
    char* end = nullptr;
    long v = strtol(text, &end, 0);
    if (!*text || *end || v < 0 || v > 255) return false;
    out = BYTE(v);
    return true;
}

bool ParseHexByte(const char* text, BYTE& out)
{
    char* end = nullptr;
    long v = strtol(text, &end, 16);
    if (!*text || *end || v < 0 || v > 255) return false;
    out = BYTE(v);
    return true;
}

std::string Hex(const std::vector<BYTE>& bytes)
{
    std::string s;
    char b[4];
    for (BYTE x : bytes) {
        snprintf(b, sizeof(b), "%02X ", x);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

std::string Join(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : " ") + n;
    return "[" + s + "]";
}

// Prints an answer that carries no reply of its own.
Outcome PrintPlain(const char* what, const VDCPClient::Answer& a, const VDCPClient& c)
{
    switch (a.kind) {
    case VDCPClient::ans_Ack:
        printf("%s: ACK\n", what);
        return kOk;
    case VDCPClient::ans_Nak:
        printf("%s: NAK 0x%02X\n", what, a.nakFlags);
        return kNak;
    case VDCPClient::ans_Reply:
        printf("%s: reply %02X %02X: %s%s\n", what, a.cmd1, a.cmd2, Hex(a.data).c_str(),
               a.checksumOk ? "" : " (bad checksum)");
        return a.checksumOk ? kOk : kNoConnection;
    default:
        printf("%s: no answer (%s)\n", what, c.Error().c_str());
        return kNoConnection;
    }
}

// A reply the command expects, whole and intact.
bool GoodReply(const VDCPClient::Answer& a) { return a.kind == VDCPClient::ans_Reply && a.checksumOk; }

// Prints the IDs of list replies, one a line, quoted as they came (a
// fixed-form ID with its padding).
void PrintIds(const std::vector<std::string>& ids)
{
    for (const std::string& id : ids) printf("  \"%s\"\n", id.c_str());
}

// One reply of a list command: its IDs and the count left.
Outcome PrintListReply(const char* what, const VDCPClient::Answer& a, const VDCPClient& c)
{
    VDCPClient::IdListReply r = VDCPClient::DecodeIdList(a);
    if (!r.ok || !a.checksumOk) return PrintPlain(what, a, c);
    printf("%s: %zu ID%s, %d remaining\n", what, r.ids.size(), r.ids.size() == 1 ? "" : "s", r.remaining);
    PrintIds(r.ids);
    return kOk;
}

// Port status 3 bits that tell of a failure: all but the preview-ready flag.
constexpr uint64_t kPs3ErrorBits = ~uint64_t(ps3ext_PvwReady);

Outcome PrintStatus(const VDCPClient::Answer& a, const VDCPClient& c)
{
    if (!GoodReply(a)) return PrintPlain("status", a, c);
    VDCPClient::Status s = VDCPClient::DecodeStatus(a);
    const BYTE req = a.data.empty() ? 0 : a.data[0];
    printf("status: bitmap 0x%02X\n", req);
    if (req & vdcpPortStatus1) printf("  port 0x%02X  ps1 0x%02X %s\n", s.portNum, s.ps1, Join(PortStatus1Names(s.ps1)).c_str());
    if (req & vdcpPortStatus2) printf("  ps2 0x%03X %s\n", s.ps2, Join(PortStatus2Names(s.ps2)).c_str());
    if (req & vdcpPortStatus3)
        printf("  ps3 0x%010llX %s\n", (unsigned long long)s.ps3, Join(PortStatus3Names(s.ps3)).c_str());
    if (req & vdcpPortStatus4) printf("  ps4 0x%02X %s\n", s.ps4, Join(PortStatus4Names(s.ps4)).c_str());
    if (!s.ok) return kNoConnection;
    return (req & vdcpPortStatus3) && (s.ps3 & kPs3ErrorBits) ? kErrorBits : kOk;
}

// One command of the command line, its arguments checked and converted.
struct Step {
    std::string cmd;
    BYTE value = 0;                // port, bitmap, position type or sort order
    std::string id;
    std::string newId;             // rename, newcopy
    std::vector<BYTE> som, dur;    // wire-order timecodes
    BYTE cmd1 = 0, cmd2 = 0;       // raw
    std::vector<BYTE> data;        // raw data bytes, or the bytes of `bytes`
    int ms = 0;                    // sleep
};

const char* const kCommands[] = {"open",   "select",   "close",  "cue",       "cuedata", "recinit",  "recordinit",
                                 "record", "play",     "still",  "continue",  "stop",    "status",   "position",
                                 "activeid", "idlist", "added",  "deleted",   "next",    "idrequest", "idsize",
                                 "sortmode", "raw",    "bytes",  "sleep",
                                 // the catalogue and identity commands
                                 "delete", "rename", "protect", "unprotect", "localdisable", "localenable",
                                 "devicetype", "systemstatus",
                                 // the motion commands
                                 "step", "jog", "vari",
                                 // preparing a clip ahead of its cue
                                 "prepare",
                                 // sub-clips and timed recordings
                                 "newcopy", "recinitdata"};

bool IsCommand(const char* w)
{
    for (const char* n : kCommands)
        if (strcmp(w, n) == 0) return true;
    return false;
}

// Turns the words of the command line into steps; false (with a message on
// standard error) at the first word that does not fit.
class Parser {
public:
    Parser(int argc, char** argv, int first) : argc(argc), argv(argv), i(first) {}

    bool Parse(std::vector<Step>& steps)
    {
        while (i < argc) {
            Step step;
            step.cmd = argv[i++];
            if (!ParseOne(step)) return false;
            steps.push_back(step);
        }
        return true;
    }

private:
    const char* Next() { return i < argc ? argv[i++] : nullptr; }
    // An optional argument follows: the next word is not a command.
    bool More() const { return i < argc && !IsCommand(argv[i]); }

    bool Fail(const std::string& message)
    {
        fprintf(stderr, "vdcpctl: %s\n", message.c_str());
        return false;
    }

    bool ParseOne(Step& s)
    {
        const std::string& cmd = s.cmd;
        if (cmd == "open" || cmd == "select" || cmd == "close") {
            const char* a = Next();
            if (!a || !ParseByte(a, s.value)) return Fail(cmd + " needs a port number");
            return true;
        }
        if (cmd == "cue" || cmd == "idrequest" || cmd == "idsize") {
            const char* id = Next();
            if (!id) return Fail(cmd + " needs an ID");
            s.id = id;
            return true;
        }
        if (cmd == "cuedata") {
            const char* id = Next();
            const char* som = Next();
            const char* dur = Next();
            if (!id || !som || !dur || !VDCPClient::ParseTimecode(som, s.som) || !VDCPClient::ParseTimecode(dur, s.dur))
                return Fail("cuedata needs ID SOM DUR, times as HH:MM:SS:FF");
            s.id = id;
            return true;
        }
        if (cmd == "recinit" || cmd == "recordinit") {
            const char* id = Next();
            const char* dur = Next();
            if (!id || !dur || !VDCPClient::ParseTimecode(dur, s.dur))
                return Fail(cmd + " needs ID DUR, the duration as HH:MM:SS:FF");
            s.id = id;
            return true;
        }
        if (cmd == "record" || cmd == "play" || cmd == "still" || cmd == "continue" || cmd == "stop" ||
            cmd == "activeid" || cmd == "idlist" || cmd == "added" || cmd == "deleted" || cmd == "next")
            return true;
        if (cmd == "status" || cmd == "position") {
            s.value = cmd == "status" ? 0x7F : 1;
            if (More() && !ParseByte(Next(), s.value))
                return Fail(cmd == "status" ? "status takes a bitmap byte" : "position takes a type byte");
            return true;
        }
        if (cmd == "delete" || cmd == "protect" || cmd == "unprotect") {
            const char* id = Next();
            if (!id) return Fail(cmd + " needs an ID");
            s.id = id;
            return true;
        }
        if (cmd == "prepare") {
            const char* id = Next();
            if (!id) return Fail("prepare needs an ID");
            s.id = id;
            return true;
        }
        if (cmd == "rename") {
            const char* from = Next();
            const char* to = Next();
            if (!from || !to) return Fail("rename needs OLD NEW");
            s.id = from;
            s.newId = to;
            return true;
        }
        if (cmd == "localdisable" || cmd == "localenable" || cmd == "devicetype" || cmd == "systemstatus")
            return true;
        if (cmd == "step") return true;
        if (cmd == "jog") {
            const char* a = Next();
            char* end = nullptr;
            const long n = a ? strtol(a, &end, 10) : 0;
            if (!a || *end || n < -128 || n > 127) return Fail("jog needs a frame count from -128 to 127");
            s.value = BYTE(int8_t(n));
            return true;
        }
        if (cmd == "vari") {
            const char* a = Next();
            char* end = nullptr;
            const double v = a ? strtod(a, &end) : 0.0;
            if (!a || *end || !(v >= -127.0 && v <= 127.0)) return Fail("vari needs a speed, e.g. 0.5 or -1");
            s.data = VDCPClient::SpeedField(v);
            return true;
        }
        if (cmd == "newcopy") {
            const char* from = Next();
            const char* to = Next();
            const char* som = Next();
            const char* dur = Next();
            if (!from || !to || !som || !dur || !VDCPClient::ParseTimecode(som, s.som) ||
                !VDCPClient::ParseTimecode(dur, s.dur))
                return Fail("newcopy needs ID NEW SOM DUR, times as HH:MM:SS:FF");
            s.id = from;
            s.newId = to;
            return true;
        }
        if (cmd == "recinitdata") {
            const char* id = Next();
            const char* start = Next();
            const char* dur = Next();
            if (!id || !start || !dur || !VDCPClient::ParseTimecode(start, s.som) ||
                !VDCPClient::ParseTimecode(dur, s.dur))
                return Fail("recinitdata needs ID START DUR, times as HH:MM:SS:FF");
            s.id = id;
            return true;
        }
        if (cmd == "sortmode") {
            const char* o = Next();
            if (o && strcmp(o, "alpha") == 0)
                s.value = sortAlphabet;
            else if (o && strcmp(o, "fifo") == 0)
                s.value = sortFIFO;
            else if (!o || !ParseByte(o, s.value))
                return Fail("sortmode needs alpha, fifo or an order byte");
            return true;
        }
        if (cmd == "raw") {
            const char* a1 = Next();
            const char* a2 = Next();
            if (!a1 || !a2 || !ParseHexByte(a1, s.cmd1) || !ParseHexByte(a2, s.cmd2))
                return Fail("raw needs CMD1 CMD2 in hex");
            if (!HexBytes(s.data, "raw data bytes are hex")) return false;
            if (s.data.size() > 252) return Fail("at most 252 data bytes");
            return true;
        }
        if (cmd == "bytes") {
            if (!More()) return Fail("bytes needs at least one byte in hex");
            if (!HexBytes(s.data, "bytes are hex")) return false;
            if (s.data.size() > 1024) return Fail("at most 1024 bytes");
            return true;
        }
        if (cmd == "sleep") {
            const char* ms = Next();
            char* end = nullptr;
            const long v = ms ? strtol(ms, &end, 10) : -1;
            if (!ms || !*ms || *end || v < 0 || v > 86400000) return Fail("sleep needs milliseconds");
            s.ms = int(v);
            return true;
        }
        return Fail("unknown command '" + cmd + "'");
    }

    bool HexBytes(std::vector<BYTE>& out, const char* message)
    {
        while (More()) {
            BYTE b;
            if (!ParseHexByte(Next(), b)) return Fail(message);
            out.push_back(b);
        }
        return true;
    }

    int argc;
    char** argv;
    int i;
};

// Runs a catalogue or identity command; false when `s` is none of them.
bool RunCatalogueStep(VDCPClient& c, const Step& s, bool variable, Outcome& out)
{
    const std::string& cmd = s.cmd;
    if (cmd == "delete") {
        out = PrintPlain(("delete \"" + s.id + "\"").c_str(), c.DeleteId(s.id, variable), c);
    } else if (cmd == "rename") {
        out = PrintPlain(("rename \"" + s.id + "\" to \"" + s.newId + "\"").c_str(), c.RenameId(s.id, s.newId, variable), c);
    } else if (cmd == "protect") {
        out = PrintPlain(("protect \"" + s.id + "\"").c_str(), c.DeleteProtect(s.id, variable), c);
    } else if (cmd == "unprotect") {
        out = PrintPlain(("unprotect \"" + s.id + "\"").c_str(), c.DeleteUnprotect(s.id, variable), c);
    } else if (cmd == "localdisable") {
        out = PrintPlain("localdisable", c.LocalDisable(), c);
    } else if (cmd == "localenable") {
        out = PrintPlain("localenable", c.LocalEnable(), c);
    } else if (cmd == "devicetype") {
        VDCPClient::Answer a = c.DeviceType();
        if (!GoodReply(a)) {
            out = PrintPlain("devicetype", a, c);
        } else {
            printf("devicetype: \"%s\"\n", std::string(a.data.begin(), a.data.end()).c_str());
            out = kOk;
        }
    } else if (cmd == "systemstatus") {
        VDCPClient::Answer a = c.SystemStatus();
        VDCPClient::SystemStatusReply r = VDCPClient::DecodeSystemStatus(a);
        if (!GoodReply(a) || !r.ok) {
            out = PrintPlain("systemstatus", a, c);
        } else {
            printf("systemstatus: total %s, free %s, %d ID%s\n", VDCPClient::TimecodeText(r.total.data()).c_str(),
                   VDCPClient::TimecodeText(r.free.data()).c_str(), r.ids, r.ids == 1 ? "" : "s");
            out = kOk;
        }
    } else {
        return false;
    }
    return true;
}

// Runs a motion command; false when `s` is none of them.
bool RunMotionStep(VDCPClient& c, const Step& s, Outcome& out)
{
    const std::string& cmd = s.cmd;
    if (cmd == "step") {
        out = PrintPlain("step", c.Step(), c);
    } else if (cmd == "jog") {
        out = PrintPlain(("jog " + std::to_string(int(int8_t(s.value)))).c_str(), c.Send(0x10, 0x07, {s.value}), c);
    } else if (cmd == "vari") {
        int32_t field = int32_t(uint32_t(s.data[0]) << 16 | uint32_t(s.data[1]) << 8 | s.data[2]);
        if (field & 0x800000) field -= 0x1000000;
        char what[64];
        snprintf(what, sizeof what, "vari %.4f", double(field) / 65536.0);
        out = PrintPlain(what, c.Send(0x10, 0x08, s.data), c);
    } else {
        return false;
    }
    return true;
}

// Runs New Copy or Record Init With Data; false when `s` is neither.
bool RunCopyStep(VDCPClient& c, const Step& s, bool variable, Outcome& out)
{
    if (s.cmd == "newcopy") {
        out = PrintPlain(("newcopy \"" + s.id + "\" to \"" + s.newId + "\"").c_str(),
                         c.NewCopy(s.id, s.newId, s.som, s.dur, variable), c);
        return true;
    }
    if (s.cmd == "recinitdata") {
        out = PrintPlain("recinitdata", c.RecordInitWithData(s.id, s.som, s.dur, variable), c);
        return true;
    }
    return false;
}

// Runs one step on the connection and prints its answer.
Outcome Run(VDCPClient& c, const Step& s, bool variable, bool dropFrame)
{
    const std::string& cmd = s.cmd;
    Outcome catalogueOutcome;
    if (RunCatalogueStep(c, s, variable, catalogueOutcome)) return catalogueOutcome;
    Outcome motionOutcome;
    if (RunMotionStep(c, s, motionOutcome)) return motionOutcome;
    if (s.cmd == "prepare") return PrintPlain(("prepare \"" + s.id + "\"").c_str(), c.PrepareId(s.id, variable), c);
    if (RunCopyStep(c, s, variable, catalogueOutcome)) return catalogueOutcome;
    if (cmd == "open") {
        VDCPClient::Answer a = c.OpenPort(s.value);
        if (!GoodReply(a) || a.data.size() != 1) {
            const Outcome o = PrintPlain("open", a, c);
            // Anything but the one-byte reply leaves the port unopened.
            return o == kOk ? kRefused : o;
        }
        printf("open %u: %s\n", s.value, a.data[0] ? "granted" : "refused");
        return a.data[0] ? kOk : kRefused;
    }
    if (cmd == "select") return PrintPlain("select", c.SelectPort(s.value), c);
    if (cmd == "close") return PrintPlain("close", c.ClosePort(s.value), c);
    if (cmd == "cue") return PrintPlain("cue", c.PlayCue(s.id, variable), c);
    if (cmd == "cuedata") return PrintPlain("cuedata", c.CueWithData(s.id, s.som, s.dur, variable), c);
    if (cmd == "recinit" || cmd == "recordinit") return PrintPlain(cmd.c_str(), c.RecordInit(s.id, s.dur, variable), c);
    if (cmd == "record") return PrintPlain("record", c.Record(), c);
    if (cmd == "play") return PrintPlain("play", c.Play(), c);
    if (cmd == "still") return PrintPlain("still", c.Still(), c);
    if (cmd == "continue") return PrintPlain("continue", c.Continue(), c);
    if (cmd == "stop") return PrintPlain("stop", c.Stop(), c);
    if (cmd == "status") return PrintStatus(c.PortStatus(s.value), c);
    if (cmd == "position") {
        VDCPClient::Answer a = c.Position(s.value);
        if (!GoodReply(a) || a.data.size() != 5) return PrintPlain("position", a, c);
        static const char* const kinds[] = {"remaining", "elapsed", "in file"};
        printf("position (%s): %s\n", s.value < 3 ? kinds[s.value] : "type", VDCPClient::TimecodeText(&a.data[1], dropFrame).c_str());
        return kOk;
    }
    if (cmd == "activeid") {
        VDCPClient::Answer a = c.ActiveId(variable);
        if (!GoodReply(a) || a.data.empty()) return PrintPlain("activeid", a, c);
        if (!a.data[0]) {
            printf("activeid: none\n");
            return kOk;
        }
        size_t from = variable ? 2 : 1;
        std::string id(a.data.begin() + long(std::min(from, a.data.size())), a.data.end());
        printf("activeid: \"%s\"\n", id.c_str());
        return kOk;
    }
    if (cmd == "idlist") {
        VDCPClient::Answer a = c.IdList(variable);
        VDCPClient::IdListReply r = VDCPClient::DecodeIdList(a);
        std::vector<std::string> ids = r.ids;
        // A reply always carries at least one ID while some remain: the
        // guard only stops a misbehaving server.
        for (size_t guard = 0; r.ok && a.checksumOk && r.remaining > 0 && guard < 70000; ++guard) {
            a = c.NextIds(variable);
            r = VDCPClient::DecodeIdList(a);
            ids.insert(ids.end(), r.ids.begin(), r.ids.end());
        }
        if (!r.ok || !a.checksumOk) {
            printf("idlist: bad or missing reply after %zu IDs (%s)\n", ids.size(),
                   a.kind == VDCPClient::ans_Nak ? "NAK" : c.Error().c_str());
            return a.kind == VDCPClient::ans_Nak ? kNak : kNoConnection;
        }
        printf("idlist: %zu ID%s\n", ids.size(), ids.size() == 1 ? "" : "s");
        PrintIds(ids);
        return kOk;
    }
    if (cmd == "added") return PrintListReply("added", c.IdsAdded(variable), c);
    if (cmd == "deleted") return PrintListReply("deleted", c.IdsDeleted(variable), c);
    if (cmd == "next") return PrintListReply("next", c.NextIds(variable), c);
    if (cmd == "idrequest" || cmd == "idsize") {
        const bool flags = cmd == "idrequest";
        VDCPClient::Answer a = flags ? c.IdRequest(s.id, variable) : c.IdSizeRequest(s.id, variable);
        const size_t want = flags ? 2 : 4;
        if (a.kind == VDCPClient::ans_Ack) {
            printf("%s \"%s\": not found%s\n", cmd.c_str(), s.id.c_str(), flags ? "" : " or not probed yet");
            return kOk;
        }
        if (!GoodReply(a) || a.data.size() != want) return PrintPlain(cmd.c_str(), a, c);
        if (flags) {
            const uint16_t f = uint16_t(a.data[0] | a.data[1] << 8);
            printf("idrequest \"%s\": 0x%03X %s\n", s.id.c_str(), f, Join(IdStatusNames(f)).c_str());
        } else {
            printf("idsize \"%s\": %s\n", s.id.c_str(), VDCPClient::TimecodeText(a.data.data(), dropFrame).c_str());
        }
        return kOk;
    }
    if (cmd == "sortmode") return PrintPlain("sortmode", c.SortMode(s.value), c);
    if (cmd == "raw") return PrintPlain("raw", c.Send(s.cmd1, s.cmd2, s.data), c);
    if (cmd == "bytes") return PrintPlain("bytes", c.SendRaw(s.data), c);
    if (cmd == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
        return kOk;
    }
    // The parser lets no other word through.
    fprintf(stderr, "vdcpctl: unknown command '%s'\n", cmd.c_str());
    return kUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    bool variable = false;
    bool keepGoing = false;
    bool dropFrame = false;
    int timeoutMs = 5000;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string o = argv[i];
        if (o == "-v" || o == "--variable") {
            variable = true;
        } else if (o == "-k" || o == "--keep-going") {
            keepGoing = true;
        } else if (o == "-d" || o == "--drop-frame") {
            dropFrame = true;
        } else if ((o == "-t" || o == "--timeout") && i + 1 < argc && atoi(argv[i + 1]) > 0) {
            timeoutMs = atoi(argv[++i]);
        } else if (o == "-h" || o == "--help") {
            Usage(stdout);
            return kOk;
        } else {
            Usage(stderr);
            return kUsage;
        }
    }
    if (i + 1 >= argc) {
        Usage(stderr);
        return kUsage;
    }
    const std::string target = argv[i++];
    const size_t colon = target.rfind(':');
    const int port = colon == std::string::npos ? 0 : atoi(target.c_str() + colon + 1);
    if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
        fprintf(stderr, "vdcpctl: the server is HOST:PORT, e.g. 127.0.0.1:4002\n");
        return kUsage;
    }
    std::vector<Step> steps;
    if (!Parser(argc, argv, i).Parse(steps)) return kUsage;

    VDCPClient c;
    c.SetTimeout(timeoutMs);
    if (!c.Connect(target.substr(0, colon), port)) {
        fprintf(stderr, "vdcpctl: %s\n", c.Error().c_str());
        return kNoConnection;
    }
    Outcome first = kOk;
    for (size_t n = 0; n < steps.size(); ++n) {
        const Outcome o = Run(c, steps[n], variable, dropFrame);
        if (o == kOk) continue;
        if (first == kOk) first = o;
        // Without an answer the exchange is out of step (a late answer would
        // pass for the next command's): nothing more can be trusted.
        const bool lost = o == kNoConnection || !c.Connected();
        if (!lost && keepGoing) continue;
        if (n + 1 < steps.size())
            fprintf(stderr, "vdcpctl: stopped after %s%s; %zu command(s) not run\n", steps[n].cmd.c_str(),
                    lost ? " (no usable answer)" : "", steps.size() - n - 1);
        break;
    }
    return first;
}

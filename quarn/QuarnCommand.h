// QuarnCommand: one Quarn message (a YAML mapping), a client's request or the
// server's answer to it, together with the socket of the connection it came
// from or must go back to. Commands are shared through shared_ptr between the
// connection threads, the command port's queues and its delayed list; a
// command is never changed after construction, so sharing needs no lock.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <memory>
#include <string>

// The state of one playhead as the channel reports it to Player_GetStatus.
typedef struct tag_ChannelStatus {
    uint64_t position = 0;     // 100 ns units: time of the picture last taken from the head
    std::string mediaId;       // clip cued or playing; empty when none
    uint32_t source = 0;       // always 0
    std::string status;        // "Idle", "Stop", "Cued", "Play" or "CuedPlay"
    double speed = 1;          // always 1
    uint64_t lastPlay = 0;     // 100 ns units since the epoch: start of the current playback; 0 when none
} ChannelStatus;

class QuarnCommand {
public:
    static constexpr const char* tagId = "_id";
    static constexpr const char* tagType = "type";
    static constexpr const char* tagPort_Id = "port_id";
    static constexpr const char* tagHead_Id = "head_id";

    QuarnCommand();
    QuarnCommand(const YAML::Node& comNode, int socketId);
    QuarnCommand(const QuarnCommand& other);

    int Socket() const { return socket; }
    const YAML::Node& Body() const { return com; }

    // A mapping with both "_id" and "type" (any values). Anything else, a
    // scalar, a sequence or an empty document included, is refused without
    // throwing.
    static bool IsComValid(const YAML::Node& node);
    bool IsValid() const { return IsComValid(com); }
    // The "type" text; "UnknownType" for an invalid body. Throws when "type"
    // is not a scalar.
    std::string GetType() const;
    // The text of params/<name> when it is a scalar, else empty. Throws when
    // "params" is present but is not a mapping.
    std::string GetParam(const char* name) const;
    // Playhead addressed by "port_id" and "head_id": 1 or 2 (other digits as
    // they are), 0 when the request addresses none.
    int GetPortId() const;
    // Reads a time parameter in 100 ns units and stores it in microseconds
    // (the bit pattern of the signed quotient; negative means out of range).
    // False, `dest` untouched, when the text holds no number.
    bool GetTimeMircoS(const char* name, uint64_t* dest) const;

    std::shared_ptr<QuarnCommand> MakeResponse(bool ok, const char* message) const;
    std::shared_ptr<QuarnCommand> GenerateStatus(ChannelStatus& status) const;

    // Unsigned 64-bit decimal in the manner of std::stoull (leading blanks and
    // a sign accepted, conversion stops at the first non-digit). False for a
    // text without leading digits or a value out of range.
    static bool ParseUnsigned(const std::string& text, uint64_t& value);

private:
    YAML::Node com;
    int socket = -1;
};

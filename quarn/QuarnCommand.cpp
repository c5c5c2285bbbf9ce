#include "quarn/QuarnCommand.h"

#include <cstdlib>
#include <stdexcept>

QuarnCommand::QuarnCommand() = default;

// The body is cloned: a yaml-cpp node shares its data with every copy of the
// handle, and a request's node is read by the command thread while the
// connection thread that parsed it goes on.
QuarnCommand::QuarnCommand(const YAML::Node& comNode, int socketId) : com(YAML::Clone(comNode)), socket(socketId) {}

QuarnCommand::QuarnCommand(const QuarnCommand& other) : com(YAML::Clone(other.com)), socket(other.socket) {}

bool QuarnCommand::IsComValid(const YAML::Node& node)
{
    if (!node.IsDefined() || !node.IsMap()) return false;
    return node[tagId].IsDefined() && node[tagType].IsDefined();
}

std::string QuarnCommand::GetType() const
{
    if (!IsValid()) return "UnknownType";
    return com[tagType].as<std::string>();
}

std::string QuarnCommand::GetParam(const char* name) const
{
    if (!com.IsDefined() || !com.IsMap()) return std::string();
    YAML::Node params = com["params"];
    if (!params.IsDefined() || params.IsNull()) return std::string();
    if (!params.IsMap()) throw std::invalid_argument("\"params\" is not a mapping");
    YAML::Node value = params[name];
    if (!value.IsDefined() || !value.IsScalar()) return std::string();
    return value.Scalar();
}

int QuarnCommand::GetPortId() const
{
    std::string port = GetParam(tagPort_Id);
    std::string head = GetParam(tagHead_Id);
    if (port.compare(0, 7, "Player1") != 0 || port.size() < 7) return 0;
    if (head.size() != 1) return 0;
    return atoi(head.c_str());
}

bool QuarnCommand::ParseUnsigned(const std::string& text, uint64_t& value)
{
    try {
        size_t used = 0;
        value = std::stoull(text, &used, 10);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool QuarnCommand::GetTimeMircoS(const char* name, uint64_t* dest) const
{
    uint64_t raw = 0;
    if (!ParseUnsigned(GetParam(name), raw)) return false;
    const int64_t micro = int64_t(raw) / 10;
    *dest = uint64_t(micro);
    return true;
}

std::shared_ptr<QuarnCommand> QuarnCommand::MakeResponse(bool ok, const char* message) const
{
    if (!com.IsDefined() || com.IsNull()) return nullptr;
    // Assigning a node of another tree merges that tree's memory into the
    // new one and rebinds it; copies keep the request untouched.
    YAML::Node body;
    body[tagId] = YAML::Clone(com[tagId]);
    body[tagType] = YAML::Clone(com[tagType]);
    body["status"] = ok ? "ok" : "Error";
    if (message) body["message"] = message;
    return std::make_shared<QuarnCommand>(body, socket);
}

std::shared_ptr<QuarnCommand> QuarnCommand::GenerateStatus(ChannelStatus& status) const
{
    if (!com.IsDefined() || com.IsNull()) return nullptr;
    YAML::Node body;
    body[tagId] = YAML::Clone(com[tagId]);
    body[tagType] = YAML::Clone(com[tagType]);
    body["status"] = "ok";
    YAML::Node data;
    data["position"] = status.position;
    data["mediaId"] = status.mediaId;
    data["source"] = status.source;
    data["status"] = status.status;
    data["speed"] = status.speed;
    data["play_start"] = status.lastPlay;
    body["data"] = data;
    return std::make_shared<QuarnCommand>(body, socket);
}

// Fuzz target: one Quarn connection's text, cut into reads, through the
// message framer, the YAML parse and the command port's dispatch of the
// output device's channel on the simulated board, and every answer emitted
// as the connection writes it.
//
// Input: the first byte sets the length of every read (1 to 256 bytes; the
// connection reads at most 4095), the rest is the text the client sends.
//
// Checked: every request the connection accepts is answered, at once or
// later (it waits in the delayed list), and every answer is one flow
// mapping from '{' to '}'.
#include "fuzz/FuzzRig.h"
#include "quarn/QuarnComPort.h"
#include "quarn/QuarnFramer.h"
#include "server/VDCPServer.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr int kRoute = 7;
constexpr size_t kMessageLimit = 4095;

void CheckAnswer(const QuarnCommandPtr& resp)
{
    YAML::Emitter out;
    out << YAML::DoubleQuoted << YAML::Flow << YAML::BeginSeq << resp->Body();
    FuzzRequire(out.good() && out.size() > 2, "answer cannot be emitted");
    const std::string text(out.c_str() + 1, out.size() - 1);
    FuzzRequire(text.front() == '{' && text.back() == '}', "answer is not one flow mapping");
}

void Handle(QuarnComPort& port, const QuarnFramer::Message& msg)
{
    if (msg.oversized) return;
    YAML::Node node;
    try {
        node = YAML::Load(msg.text);
    } catch (const std::exception&) {
        return;
    }
    if (!QuarnCommand::IsComValid(node)) return;
    auto com = std::make_shared<QuarnCommand>(node, kRoute);
    const size_t queued = port.GetResponsesCount(kRoute);
    QuarnCommandPtr resp = port.RunCommand(com);
    if (resp) {
        port.PutResponse(resp);
    } else {
        const bool answered = port.GetResponsesCount(kRoute) > queued;
        FuzzRequire(answered || port.RemoveDelayedCommand(com), "request left without an answer");
    }
    QuarnCommandPtr r;
    while (port.GetResponse(r, kRoute)) CheckAnswer(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // One port for the whole run (opening the output for every input would
    // cost more than the input); each input starts from both heads ejected.
    static QuarnComPort port(&FuzzRig::Get().Server(), FuzzRig::Get().OutputDevice(2).c_str());
    port.RegisterRecvThread(kRoute);
    for (const char* head : {"1", "2"}) {
        YAML::Node eject;
        eject["_id"] = "reset";
        eject["type"] = "Player_Eject";
        eject["params"]["port_id"] = "Player1";
        eject["params"]["head_id"] = head;
        port.RunCommand(std::make_shared<QuarnCommand>(eject, kRoute));
    }
    QuarnCommandPtr stale;
    while (port.GetResponse(stale, kRoute)) {
    }

    const size_t readLen = size_t(data[0]) + 1;
    QuarnFramer framer(kMessageLimit);
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t len = size - 1;
    for (size_t at = 0; at < len; at += readLen) {
        for (const QuarnFramer::Message& msg : framer.Feed(text + at, std::min(readLen, len - at))) Handle(port, msg);
    }
    port.UnregisterRecvThread(kRoute);
    return 0;
}

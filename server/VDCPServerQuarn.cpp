// VDCPServer: the Quarn side: the receiving thread of a Quarn connection and
// the registry of Quarn command ports (one per output device, shared by every
// connection to it).
#include "server/VDCPServer.h"

#include "quarn/QuarnComPort.h"
#include "quarn/QuarnFramer.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace {

// One read takes at most this many bytes; a message must fit in it.
constexpr size_t kRecvBufferSize = 4096;
// The connection sleeps this long when nothing came and nothing waits to be sent.
constexpr auto kIdlePoll = std::chrono::milliseconds(10);
// A client that stops reading holds its own connection at most this long per answer.
constexpr int kSendTimeoutSeconds = 5;

// Answers are routed by a key of the connection rather than by its socket
// descriptor: the descriptor of a closed connection is soon given to a new
// one, which must not receive the old one's delayed answers.
std::atomic<int> nextRouteKey{1};

std::string DumpNode(const YAML::Node& node)
{
    try {
        return YAML::Dump(node);
    } catch (const std::exception&) {
        return std::string();
    }
}

// Parses one message and queues it when it is a request; anything else is
// logged and dropped, and the connection goes on.
void HandleMessage(QuarnComPort* port, SOCKET sock, int route, const QuarnFramer::Message& msg)
{
    const unsigned long long sockId = (unsigned long long)sock;
    if (msg.oversized) {
        MsgToLog(L_ERROR, "Quarn message on socket %#llx is longer than %u bytes and is refused: %.64s ...\n", sockId,
                 unsigned(kRecvBufferSize - 1), msg.text.c_str());
        return;
    }
    YAML::Node node;
    try {
        node = YAML::Load(msg.text);
    } catch (const std::exception& e) {
        MsgToLog(L_ERROR, "Input command parse error: %s in string %s\n", e.what(), msg.text.c_str());
    }
    if (QuarnCommand::IsComValid(node)) {
        port->PutCommand(std::make_shared<QuarnCommand>(node, route));
        return;
    }
    MsgToLog(L_ERROR, "Invalid command format: %s\n", DumpNode(node).c_str());
}

// Sends every answer waiting for this socket, each as one line of flow YAML
// with every scalar double-quoted, back to back.
void SendResponses(QuarnComPort* port, SOCKET sock, int route)
{
    QuarnCommandPtr resp;
    while (port->GetResponse(resp, route)) {
        YAML::Emitter out;
        out << YAML::DoubleQuoted << YAML::Flow << YAML::BeginSeq << resp->Body();
        resp.reset();
        // The text opens a flow sequence that is never closed; the answer is
        // what follows its bracket.
        if (!out.good() || out.size() <= 1) continue;
        if (!SendAll(sock, out.c_str() + 1, out.size() - 1))
            MsgToLog(L_ERROR, "Quarn protocol send error on socket %#llx.\n", (unsigned long long)sock);
    }
}

}  // namespace

void VDCPServer::QuarnReceivingThread(RECVDATA* rData)
{
    const SOCKET sock = rData->socket.load();
    const unsigned long long sockId = (unsigned long long)sock;
    MsgToLog(L_DEBUG, "Quarn Recv Thread started on socket %#llx.\n", sockId);
    QuarnComPort* port = rData->comPort.quarnPort;
    if (!port) {
        MsgToLog(L_ERROR, "Quarn connection on socket %#llx has no device to drive.\n", sockId);
        rData->error = vdComModelError;
    } else {
        const int route = nextRouteKey++;
        port->RegisterRecvThread(route);
        timeval tv{kSendTimeoutSeconds, 0};
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        // A message may arrive cut over several reads; the framer keeps the
        // started one until it closes.
        QuarnFramer framer(kRecvBufferSize - 1);
        char buf[kRecvBufferSize];
        // A fault (out of memory, say) ends this connection, not the process;
        // the port and the socket are released below either way.
        RunThreadBody("VDCPServer::QuarnReceivingThread", [&] {
            while (rData->inProgress) {
                ssize_t n = recv(sock, buf, kRecvBufferSize - 1, MSG_DONTWAIT);
                if (n > 0) {
                    for (const QuarnFramer::Message& msg : framer.Feed(buf, size_t(n)))
                        HandleMessage(port, sock, route, msg);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    rData->error = vdConnectionClosed;
                    break;
                } else if (port->GetResponsesCount(route) == 0) {
                    std::this_thread::sleep_for(kIdlePoll);
                    continue;
                }
                SendResponses(port, sock, route);
            }
        });
        port->UnregisterRecvThread(route);
    }
    SOCKET s = rData->socket.exchange(-1);
    if (s != -1) {
        close(s);
        MsgToLog(L_DEBUG, "Socket %#llx closed.\n", sockId);
    }
    if (rData->openCount) --*rData->openCount;   // closed: no longer a client, reaped or not
    rData->inProgress = false;
    MsgToLog(L_DEBUG, "Quarn Recv Thread terminated on socket %#llx.\n", sockId);
}

QuarnComPort* VDCPServer::GetQuarnComPort(std::string& devName)
{
    if (devName.empty()) return nullptr;
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    QuarnComPort* chosen = nullptr;
    for (size_t i = 0; i < quarnComPorts.size();) {
        QuarnComPort* p = quarnComPorts[i];
        if (p->GetDeviceName() != devName) {
            ++i;
            continue;
        }
        if (!chosen) {
            chosen = p;
            ++i;
        } else if (!p->IsChannelAttached()) {
            delete p;   // unregisters itself: the same index now holds the next port
        } else {
            ++i;
        }
    }
    if (!chosen) chosen = new QuarnComPort(this, devName.c_str());
    return chosen;
}

void VDCPServer::DeleteQuarnComPorts()
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    while (!quarnComPorts.empty()) {
        QuarnComPort* p = quarnComPorts.front();
        delete p;   // unregisters itself
        // A port that failed to unregister would otherwise be deleted forever.
        if (!quarnComPorts.empty() && quarnComPorts.front() == p) quarnComPorts.erase(quarnComPorts.begin());
    }
}

// VDCPServer: the receiving thread of each accepted VDCP connection. It
// assembles frames from the byte stream, refuses malformed ones with a NAK,
// hands each valid frame to the connection's command port and answers with
// the reply frame or an ACK: strictly one frame in, one answer out.
#include "server/VDCPServer.h"

#include "server/VDCPFrameAssembler.h"

#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/Utility.h"
#include "vdcp/VDCPComPort.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void SendBytes(SOCKET s, const void* data, size_t len)
{
    // MSG_NOSIGNAL: a client that has gone shows at the next read, not as SIGPIPE.
    if (s != -1) (void)send(s, data, len, MSG_NOSIGNAL);
}

// One exchange, one line: the frame received (when there was one) followed
// by the answer.
void LogExchange(const char* received, const char* answer)
{
    std::string line = received ? received : "";
    line += answer;
    line += '\n';
    LogSrvMessage(line.c_str(), L_DEBUG);
}

// Why the assembler refused a frame, by its NAK flags.
const char* RefusalReason(BYTE nakFlags)
{
    switch (nakFlags) {
    case vdNakTimeout: return "its pieces came more than 10 ms apart";
    case vdNakOverrunErr: return "no complete frame in a full buffer";
    case vdNakUndefinedErr: return "it does not begin with STX";
    case vdNakChecksumErr: return "bad checksum or byte count";
    default: return "malformed";
    }
}

}  // namespace

void VDCPServer::SendACK(SOCKET s, const char* received)
{
    const BYTE ack = VDCP_ACK;
    SendBytes(s, &ack, 1);
    if (LogWanted(L_DEBUG)) LogExchange(received, "--> ACK");
}

void VDCPServer::SendNAK(SOCKET s, BYTE nakFlags, const char* received)
{
    const BYTE nak[2] = {VDCP_NAK, nakFlags};
    SendBytes(s, nak, 2);
    if (LogWanted(L_DEBUG)) LogExchange(received, "--> NAK");
}

void VDCPServer::FormatVdcpCommand(VDCPCommand& com, bool inDir, char (&text)[1024])
{
    int n = snprintf(text, sizeof(text), inDir ? "<-- VDCP Command: [%02X %02X] " : "--> VDCP Command: [%02X %02X] ",
                     com.cmd1, com.cmd2);
    const int dataLen = VdcpDataLength(com);
    for (int i = 0; i < dataLen && n + 4 < int(sizeof(text)); ++i)
        n += snprintf(text + n, sizeof(text) - size_t(n), "%02X ", *VdcpData(com, i));
}

void VDCPServer::VdcpReceivingThread(RECVDATA* rData)
{
    const unsigned long long sock = (unsigned long long)rData->socket.load();
    MsgToLog(L_DEBUG, "VDCP Recv Thread started on socket %#llx.\n", sock);
    VDCPComPort* port = rData->comPort.vdcpPort;
    // Every answer is one small write the client waits for: never held back
    // to be coalesced with a later one.
    int one = 1;
    setsockopt(rData->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The thread runs for microseconds per frame and the client waits for
    // each answer: it should run as soon as a frame arrives, not after the
    // decoder or build job on its core has used up a full time slice.
    if (!AskShortTimeSlice())
        MsgToLog(L_DEBUG, "VDCP Recv Thread: no short time slice (error %i).\n", errno);
    VDCPFrameAssembler assembler;

    RunThreadBody("VDCPServer::VdcpReceivingThread", [&] {
        while (rData->inProgress) {
            const SOCKET s = rData->socket;
            if (s == -1) break;
            const ssize_t got = recv(s, assembler.Space(), assembler.SpaceLeft(), 0);
            if (got <= 0) {
                rData->error = vdConnectionClosed;
                break;
            }
            const VDCPFrameAssembler::Step step = assembler.Received(size_t(got), std::chrono::steady_clock::now());
            if (step == VDCPFrameAssembler::Step::More) continue;
            if (step == VDCPFrameAssembler::Step::Refuse) {
                SendNAK(rData->socket, assembler.NakFlags());
                MsgToLog(L_WARN, "VDCP frame refused on socket %#llx with NAK %02X: %s.\n", sock,
                         assembler.NakFlags(), RefusalReason(assembler.NakFlags()));
                rData->error = assembler.Error();
                continue;
            }
            VDCPCommand& frame = assembler.Frame();
            // The exchange is logged after its answer has gone: the client
            // waits for the answer, not for the log. The reply overwrites the
            // frame, so the received part is made first.
            const bool logExchange = LogWanted(L_DEBUG);
            char received[1024];
            if (logExchange) FormatVdcpCommand(frame, true, received);
            const char* receivedText = logExchange ? received : nullptr;
            const int r = port ? port->ExecVDCPCommand(frame) : -1;
            if (r > 0) {
                SendBytes(rData->socket, assembler.Bytes(), size_t(r));
                if (logExchange) {
                    char sent[1024];
                    FormatVdcpCommand(frame, false, sent);
                    LogExchange(received, sent);
                }
                rData->error = vdNoError;
            } else if (r == 0) {
                SendACK(rData->socket, receivedText);
                rData->error = vdNoError;
            } else {
                SendNAK(rData->socket, vdNakUndefinedErr, receivedText);
                rData->error = vdInvalidCommand;
            }
            assembler.Discard();
        }
    });

    const SOCKET s = rData->socket.exchange(-1);
    if (s != -1) close(s);
    // The command port stays registered with its signal ports for the next connection.
    if (port) port->isRecvThreadAttached = false;
    if (rData->openCount) --*rData->openCount;   // closed: no longer a client, reaped or not
    rData->inProgress = false;
    MsgToLog(L_DEBUG, "VDCP Recv Thread finished on socket %#llx\n", sock);
}

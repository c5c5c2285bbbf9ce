#include "vdcp/VDCPClient.h"

#include <cmath>

#include "shell/TimecodeRule.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

VDCPClient::~VDCPClient() { Close(); }

bool VDCPClient::Connect(const std::string& host, int port)
{
    Close();
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0 || !res) {
        error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
        return false;
    }
    int s = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
    if (s < 0 || connect(s, res->ai_addr, res->ai_addrlen) != 0) {
        error = "cannot connect to " + host + ":" + service + ": " + strerror(errno);
        if (s >= 0) close(s);
        freeaddrinfo(res);
        return false;
    }
    freeaddrinfo(res);
    // Frames are small and answered one by one: no coalescing delay.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sock = s;
    return true;
}

void VDCPClient::Close()
{
    if (sock >= 0) close(sock);
    sock = -1;
}

std::vector<BYTE> VDCPClient::Frame(BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data)
{
    std::vector<BYTE> f;
    f.reserve(data.size() + 5);
    f.push_back(VDCP_STX);
    f.push_back(BYTE(data.size() + 2));
    f.push_back(cmd1);
    f.push_back(cmd2);
    f.insert(f.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (size_t i = 2; i < f.size(); ++i) sum += f[i];
    f.push_back(BYTE(0u - sum));
    return f;
}

std::vector<BYTE> VDCPClient::IdField(const std::string& id, bool variable)
{
    std::vector<BYTE> f;
    if (variable) {
        f.push_back(BYTE(id.size()));
        f.insert(f.end(), id.begin(), id.end());
        return f;
    }
    f.assign(8, ' ');
    for (size_t i = 0; i < id.size() && i < 8; ++i) f[i] = BYTE(id[i]);
    return f;
}

std::vector<BYTE> VDCPClient::Timecode(int hours, int minutes, int seconds, int frames)
{
    return {IntToBCD(frames), IntToBCD(seconds), IntToBCD(minutes), IntToBCD(hours)};
}

bool VDCPClient::ParseTimecode(const std::string& text, std::vector<BYTE>& wire)
{
    int h, m, s, f;
    char a, b, c, tail;
    if (sscanf(text.c_str(), "%d%c%d%c%d%c%d%c", &h, &a, &m, &b, &s, &c, &f, &tail) != 7) return false;
    auto sep = [](char x) { return x == ':' || x == ';'; };
    if (!sep(a) || !sep(b) || !sep(c)) return false;
    if (h < 0 || h > 99 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f > 99) return false;
    wire = Timecode(h, m, s, f);
    return true;
}

std::string VDCPClient::TimecodeText(const BYTE* wire, bool dropFrame)
{
    return TimecodeRule::Text(VdcpTimeToCTime(const_cast<BYTE*>(wire)), dropFrame);
}

bool VDCPClient::Write(const std::vector<BYTE>& bytes)
{
    if (sock < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            error = std::string("send failed: ") + strerror(errno);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool VDCPClient::ReadExact(BYTE* to, size_t len, int waitMs)
{
    size_t done = 0;
    while (done < len) {
        pollfd p{sock, POLLIN, 0};
        int r = poll(&p, 1, waitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            error = r == 0 ? "no answer in time" : std::string("poll failed: ") + strerror(errno);
            return false;
        }
        ssize_t n = recv(sock, to + done, len - done, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            error = n == 0 ? "connection closed by the server" : std::string("recv failed: ") + strerror(errno);
            return false;
        }
        done += size_t(n);
    }
    return true;
}

VDCPClient::Answer VDCPClient::Read()
{
    Answer a;
    if (sock < 0) return a;
    BYTE first;
    if (!ReadExact(&first, 1, timeoutMs)) return a;
    if (first == VDCP_ACK) {
        a.kind = ans_Ack;
        return a;
    }
    if (first == VDCP_NAK) {
        if (ReadExact(&a.nakFlags, 1, timeoutMs)) a.kind = ans_Nak;
        return a;
    }
    if (first != VDCP_STX) {
        error = "unexpected answer byte";
        return a;
    }
    BYTE bc;
    if (!ReadExact(&bc, 1, timeoutMs)) return a;
    std::vector<BYTE> rest(size_t(bc) + 1);
    if (!ReadExact(rest.data(), rest.size(), timeoutMs)) return a;
    if (bc < 2) {
        error = "reply too short";
        return a;
    }
    unsigned sum = 0;
    for (BYTE b : rest) sum += b;
    a.kind = ans_Reply;
    a.checksumOk = BYTE(sum) == 0;
    a.cmd1 = rest[0];
    a.cmd2 = rest[1];
    a.data.assign(rest.begin() + 2, rest.end() - 1);
    return a;
}

VDCPClient::Answer VDCPClient::Send(BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data)
{
    return SendRaw(Frame(cmd1, cmd2, data));
}

VDCPClient::Answer VDCPClient::SendRaw(const std::vector<BYTE>& bytes)
{
    if (!Write(bytes)) return Answer();
    return Read();
}

VDCPClient::Answer VDCPClient::PlayCue(const std::string& id, bool variable)
{
    return Send(variable ? 0xA0 : 0x20, 0x24, IdField(id, variable));
}

VDCPClient::Answer VDCPClient::RecordInit(const std::string& id, const std::vector<BYTE>& dur, bool variable)
{
    std::vector<BYTE> data = IdField(id, variable);
    data.insert(data.end(), dur.begin(), dur.end());
    return Send(variable ? 0xA0 : 0x20, 0x23, data);
}

VDCPClient::Answer VDCPClient::RecordInitWithData(const std::string& id, const std::vector<BYTE>& start,
                                                  const std::vector<BYTE>& dur, bool variable)
{
    std::vector<BYTE> data = IdField(id, variable);
    data.insert(data.end(), start.begin(), start.end());
    data.insert(data.end(), dur.begin(), dur.end());
    return Send(variable ? 0xA0 : 0x20, 0x2C, data);
}

VDCPClient::Answer VDCPClient::NewCopy(const std::string& from, const std::string& to, const std::vector<BYTE>& som,
                                       const std::vector<BYTE>& dur, bool variable)
{
    std::vector<BYTE> data = IdField(from, variable);
    const std::vector<BYTE> second = IdField(to, variable);
    data.insert(data.end(), second.begin(), second.end());
    data.insert(data.end(), som.begin(), som.end());
    data.insert(data.end(), dur.begin(), dur.end());
    return Send(variable ? 0xA0 : 0x20, 0x1F, data);
}

VDCPClient::Answer VDCPClient::CueWithData(const std::string& id, const std::vector<BYTE>& som,
                                           const std::vector<BYTE>& dur, bool variable)
{
    std::vector<BYTE> data = IdField(id, variable);
    data.insert(data.end(), som.begin(), som.end());
    data.insert(data.end(), dur.begin(), dur.end());
    return Send(variable ? 0xA0 : 0x20, 0x25, data);
}

VDCPClient::Answer VDCPClient::IdRequest(const std::string& id, bool variable)
{
    return Send(variable ? 0xB0 : 0x30, 0x16, IdField(id, variable));
}

VDCPClient::Answer VDCPClient::IdSizeRequest(const std::string& id, bool variable)
{
    return Send(variable ? 0xB0 : 0x30, 0x14, IdField(id, variable));
}

std::vector<BYTE> VDCPClient::SpeedField(double speed)
{
    const int32_t v = int32_t(std::lround(speed * 65536.0));
    const uint32_t u = uint32_t(v) & 0xFFFFFF;
    return {BYTE(u >> 16), BYTE(u >> 8), BYTE(u)};
}

VDCPClient::Answer VDCPClient::RenameId(const std::string& from, const std::string& to, bool variable)
{
    std::vector<BYTE> data = IdField(from, variable);
    const std::vector<BYTE> second = IdField(to, variable);
    data.insert(data.end(), second.begin(), second.end());
    return Send(variable ? 0xA0 : 0x20, 0x1D, data);
}

VDCPClient::SystemStatusReply VDCPClient::DecodeSystemStatus(const Answer& a)
{
    SystemStatusReply r;
    if (a.kind != ans_Reply || a.data.size() < 10) return r;
    r.total.assign(a.data.begin(), a.data.begin() + 4);
    r.free.assign(a.data.begin() + 4, a.data.begin() + 8);
    r.ids = a.data[8] << 8 | a.data[9];
    r.ok = true;
    return r;
}

VDCPClient::IdListReply VDCPClient::DecodeIdList(const Answer& a)
{
    IdListReply r;
    const bool listReply = a.cmd2 == 0x82 || a.cmd2 == 0x91 || a.cmd2 == 0x98 || a.cmd2 == 0x99;
    if (a.kind != ans_Reply || !listReply || a.data.size() < 2) return r;
    r.remaining = a.data[0] << 8 | a.data[1];
    const bool variable = (a.cmd1 & 0x80) != 0;
    size_t at = 2;
    while (at < a.data.size()) {
        const size_t len = variable ? a.data[at++] : 8;
        if (at + len > a.data.size()) return r;
        r.ids.emplace_back(a.data.begin() + long(at), a.data.begin() + long(at + len));
        at += len;
    }
    r.ok = true;
    return r;
}

VDCPClient::Status VDCPClient::QueryStatus() { return DecodeStatus(PortStatus(0x7F)); }

VDCPClient::Status VDCPClient::DecodeStatus(const Answer& a)
{
    Status s;
    if (a.kind != ans_Reply || a.cmd2 != 0x85 || a.data.empty()) return s;
    const BYTE req = a.data[0];
    size_t i = 1;
    auto next = [&]() -> BYTE { return i < a.data.size() ? a.data[i++] : 0; };
    if (req & vdcpPortStatus1) {
        s.ps1 = next();
        s.portNum = next();
    }
    if (req & vdcpPortStatus2) {
        s.ps2 = next();
        if (req & vdcpPortStatusExt2) s.ps2 |= uint16_t(next() << 8);
    }
    if (req & vdcpPortStatus3) {
        for (int b = 0; b < 3; ++b) s.ps3 |= uint64_t(next()) << (8 * b);
        if (req & vdcpPortStatusExt3) {
            s.ps3 |= uint64_t(next()) << 24;
            s.ps3 |= uint64_t(next()) << 32;
            next();
        }
    }
    if (req & vdcpPortStatus4) s.ps4 = next();
    s.ok = i <= a.data.size();
    return s;
}

namespace {

template <typename Word>
std::vector<std::string> Names(Word word, const std::vector<std::pair<Word, const char*>>& table)
{
    std::vector<std::string> out;
    for (const auto& e : table)
        if (word & e.first) out.push_back(e.second);
    return out;
}

}  // namespace

std::vector<std::string> IdStatusNames(uint16_t flags)
{
    return Names<uint16_t>(flags, {{id_InDisk, "InDisk"},
                                   {id_InArcTransferList, "InArcTransferList"},
                                   {id_InArchive, "InArchive"},
                                   {id_DeleteProtect, "DeleteProtect"},
                                   {id_InOfflineStorage, "InOfflineStorage"},
                                   {id_InOffStTransferList, "InOffStTransferList"},
                                   {id_TransferInProgress, "TransferInProgress"},
                                   {id_QueryPending, "QueryPending"},
                                   {id_NotReadyToPlay, "NotReadyToPlay"},
                                   {id_NotReadyToTransfer, "NotReadyToTransfer"},
                                   {id_NotReadyToArchive, "NotReadyToArchive"}});
}

std::vector<std::string> PortStatus1Names(BYTE ps1)
{
    return Names<BYTE>(ps1, {{ps1_Idle, "Idle"},
                             {ps1_CueInit, "CueInit"},
                             {ps1_PlayRecord, "PlayRecord"},
                             {ps1_Still, "Still"},
                             {ps1_Jog, "Jog"},
                             {ps1_VarPlay, "VarPlay"},
                             {ps1_PortBusy, "PortBusy"},
                             {ps1_CueInitDone, "CueInitDone"}});
}

std::vector<std::string> PortStatus2Names(uint16_t ps2)
{
    return Names<uint16_t>(ps2, {{ps2_PortDown, "PortDown"},
                                 {ps2_IdsAdded, "IdsAdded"},
                                 {ps2_IdsDeleted, "IdsDeleted"},
                                 {ps2_IdsAddedToArch, "IdsAddedToArch"},
                                 {ps2_NoRefInput, "NoRefInput"},
                                 {ps2_NoVideoInput, "NoVideoInput"},
                                 {ps2_NoAudioInput, "NoAudioInput"},
                                 {ps2_AudioOverload, "AudioOverload"},
                                 {ps2ext_NoTimecodeInput, "NoTimecodeInput"}});
}

std::vector<std::string> PortStatus3Names(uint64_t ps3)
{
    return Names<uint64_t>(ps3, {{ps3_SystemError, "SystemError"},
                                 {ps3_IllegalValue, "IllegalValue"},
                                 {ps3_InvalidPort, "InvalidPort"},
                                 {ps3_WrongPortType, "WrongPortType"},
                                 {ps3_CommQueueFull, "CommQueueFull"},
                                 {ps3_DiskFull, "DiskFull"},
                                 {ps3_CmdWhileBusy, "CmdWhileBusy"},
                                 {ps3_NotSupported, "NotSupported"},
                                 {ps3_InvalidId, "InvalidId"},
                                 {ps3_IdNotFound, "IdNotFound"},
                                 {ps3_IdAlreadyExists, "IdAlreadyExists"},
                                 {ps3_IdStillRecording, "IdStillRecording"},
                                 {ps3_IdStillPlaying, "IdStillPlaying"},
                                 {ps3_IdNotTransferred, "IdNotTransferred"},
                                 {ps3_IdTransferred, "IdTransferred"},
                                 {ps3_IdDeleteProtected, "IdDeleteProtected"},
                                 {ps3_NotInCueInitState, "NotInCueInitState"},
                                 {ps3_CueNotDone, "CueNotDone"},
                                 {ps3_PortNotIdle, "PortNotIdle"},
                                 {ps3_PortPlayingActive, "PortPlayingActive"},
                                 {ps3_PortNotActive, "PortNotActive"},
                                 {ps3_CueOrOperationFailed, "CueOrOperationFailed"},
                                 {ps3_NetworkError, "NetworkError"},
                                 {ps3_SystemRebooted, "SystemRebooted"},
                                 {ps3ext_NoAudioOrVideo, "NoAudioOrVideo"},
                                 {ps3ext_ExcessiveDrift, "ExcessiveDrift"},
                                 {ps3ext_PvwReady, "PvwReady"}});
}

std::vector<std::string> PortStatus4Names(BYTE ps4)
{
    return Names<BYTE>(ps4, {{psOff, "Off"}, {psComposite, "Composite"}, {psSVideo, "SVideo"}, {psYUV, "YUV"}, {psD1, "D1"}});
}

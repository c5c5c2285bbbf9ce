// VDCPComPort: construction, dispatch, ports, status, position and active ID.
// The transport commands are in VDCPComPortTransport.cpp.
#include "vdcp/VDCPComPort.h"

#include "vdcp/VDCPSignalPort.h"
#include "vdcp/ClipCatalogue.h"
#include "vdcp/VdcpPortRegistry.h"
#include "shell/Log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

constexpr size_t kMaxVariableId = 79;   // longest ID of the variable form
constexpr int kFixedIdLength = 8;

const VDCPTableRow kCommTable[VDCP_TABLE_ROWS] = {
    {0x00, 0x0C, &VDCPComPort::LocalDisable},
    {0x00, 0x0D, &VDCPComPort::LocalEnable},
    {0x00, 0x15, &VDCPComPort::DeleteProtect},
    {0x00, 0x16, &VDCPComPort::DeleteUnprotect},
    {0x10, 0x00, &VDCPComPort::Stop},
    {0x10, 0x01, &VDCPComPort::Play},
    {0x10, 0x02, &VDCPComPort::Record},
    {0x10, 0x04, &VDCPComPort::Still},
    {0x10, 0x05, &VDCPComPort::Step},
    {0x10, 0x06, &VDCPComPort::Continue},
    {0x10, 0x07, &VDCPComPort::Jog},
    {0x10, 0x08, &VDCPComPort::VariPlay},
    {0x20, 0x1D, &VDCPComPort::RenameId},
    {0x20, 0x1F, &VDCPComPort::NewCopy},
    {0x20, 0x20, &VDCPComPort::SortMode},
    {0x20, 0x21, &VDCPComPort::ClosePort},
    {0x20, 0x22, &VDCPComPort::SelectPort},
    {0x20, 0x23, &VDCPComPort::RecordInit},
    {0x20, 0x24, &VDCPComPort::PlayCue},
    {0x20, 0x25, &VDCPComPort::CueWithData},
    {0x20, 0x26, &VDCPComPort::DeleteId},
    {0x20, 0x2C, &VDCPComPort::RecordInitWithData},
    {0x30, 0x01, &VDCPComPort::OpenPort},
    {0x30, 0x02, &VDCPComPort::Next},
    {0x30, 0x05, &VDCPComPort::PortStatusRequest},
    {0x30, 0x06, &VDCPComPort::PositionRequest},
    {0x30, 0x07, &VDCPComPort::ActiveIdRequest},
    {0x30, 0x08, &VDCPComPort::DeviceTypeRequest},
    {0x30, 0x10, &VDCPComPort::SystemStatusRequest},
    {0x30, 0x11, &VDCPComPort::IdList},
    {0x30, 0x14, &VDCPComPort::IdSizeRequest},
    {0x30, 0x16, &VDCPComPort::IdRequest},
    {0x30, 0x18, &VDCPComPort::IdsAddedList},
    {0x30, 0x19, &VDCPComPort::IdsDeletedList},
    {0x50, 0x66, &VDCPComPort::PrepareIdToPlay},
};

// Anything at `path`, a dangling link included.
bool PathExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

void WriteTimecode(BYTE* at, cTime t)
{
    at[0] = BYTE(t);
    at[1] = BYTE(t >> 8);
    at[2] = BYTE(t >> 16);
    at[3] = BYTE(t >> 24);
}

}  // namespace

int VdcpDataLength(const VDCPCommand& com) { return com.bc > 2 ? com.bc - 2 : 0; }
BYTE* VdcpData(VDCPCommand& com, int i) { return com.Bytes() + 4 + i; }
const BYTE* VdcpData(const VDCPCommand& com, int i) { return com.Bytes() + 4 + i; }

bool IsSafeClipId(const std::string& id)
{
    if (id.empty() || id == "." || id == "..") return false;
    return id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::string IdForLog(const std::string& id)
{
    std::string text;
    text.reserve(id.size());
    for (unsigned char c : id) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            text += char(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02X", c);
            text += hex;
        }
    }
    return text;
}

VDCPComPort::VDCPComPort(VdcpPortRegistry* reg)
    : registry(reg), catalogue(reg ? reg->Catalogue() : nullptr), idLists(catalogue)
{
    std::copy(std::begin(kCommTable), std::end(kCommTable), commTable);
    MsgToLog(L_DEBUG, "VDCPComPort created.\n");
    stat.Clean();
    InitIDList();
    if (registry) registry->RegisterComPort(this);
    stat.SetPs2(ps2_PortDown);
}

VDCPComPort::~VDCPComPort()
{
    if (registry) registry->UnregisterComPort(this);
    for (VDCPSignalPort* p : signalPorts) delete p;
    signalPorts.clear();
    portsCount = 0;
    selPort = nullptr;
    MsgToLog(L_DEBUG, "VDCPComPort destroyed.\n");
}

int VDCPComPort::ExecVDCPCommand(VDCPCommand& com)
{
    const BYTE cmd1 = com.cmd1 & 0x70;
    for (const VDCPTableRow& row : commTable) {
        if (row.cmd1 != cmd1 || row.cmd2 != com.cmd2) continue;
        // Open Port may ask the server to move a port here, which takes other
        // command ports' locks: it must not hold its own. Record Init and Stop
        // take it themselves and let it go before any file work.
        // Delete ID and Rename ID ask the registry whether any port uses the
        // clip, which takes every command port's lock, and do file work.
        if (row.func == &VDCPComPort::OpenPort || row.func == &VDCPComPort::RecordInit ||
            row.func == &VDCPComPort::RecordInitWithData ||
            row.func == &VDCPComPort::Stop || row.func == &VDCPComPort::DeleteId ||
            row.func == &VDCPComPort::RenameId)
            return (this->*row.func)(com);
        Guard lk(portsLock);
        return (this->*row.func)(com);
    }
    Guard lk(portsLock);
    stat.SetPs3(ps3_NotSupported);
    return 0;
}

int VDCPComPort::Unsupported(VDCPCommand&)
{
    Guard lk(portsLock);
    stat.SetPs3(ps3_NotSupported);
    return 0;
}

// ---- ID lists: carried by their own component ----

void VDCPComPort::InitIDList() { idLists.InitIDList(); }
void VDCPComPort::PutIDsAdded(const std::vector<VdcpId>& list) { idLists.PutIDsAdded(list); }
void VDCPComPort::PutIDsDeleted(const std::vector<VdcpId>& list) { idLists.PutIDsDeleted(list); }
int VDCPComPort::SortMode(VDCPCommand& com) { return idLists.SortMode(com); }
int VDCPComPort::Next(VDCPCommand& com) { return idLists.Next(com); }
int VDCPComPort::IdList(VDCPCommand& com) { return idLists.IdList(com); }
int VDCPComPort::IdSizeRequest(VDCPCommand& com) { return idLists.IdSizeRequest(com); }
int VDCPComPort::IdRequest(VDCPCommand& com) { return idLists.IdRequest(com); }
int VDCPComPort::IdsAddedList(VDCPCommand& com) { return idLists.IdsAddedList(com); }
int VDCPComPort::IdsDeletedList(VDCPCommand& com) { return idLists.IdsDeletedList(com); }

// ---- ID fields ----

bool VDCPComPort::ReadId(const VDCPCommand& com, int at, std::string& id, int& next)
{
    const int len = VdcpDataLength(com);
    if (com.cmd1 & 0x80) {
        if (at >= len) return false;
        const int l = *VdcpData(com, at);
        if (at + 1 + l > len) return false;
        id.assign(reinterpret_cast<const char*>(VdcpData(com, at + 1)), size_t(l));
        next = at + 1 + l;
        return true;
    }
    if (at + kFixedIdLength > len) return false;
    id.assign(reinterpret_cast<const char*>(VdcpData(com, at)), kFixedIdLength);
    next = at + kFixedIdLength;
    return true;
}

int VDCPComPort::WriteId(VDCPCommand& com, int at, const std::string& id, bool variable)
{
    BYTE* p = VdcpData(com, at);
    if (variable) {
        const size_t l = std::min(id.size(), kMaxVariableId);
        p[0] = BYTE(l);
        memcpy(p + 1, id.data(), l);
        return int(l) + 1;
    }
    memset(p, ' ', kFixedIdLength);
    memcpy(p, id.data(), std::min(id.size(), size_t(kFixedIdLength)));
    return kFixedIdLength;
}

// ---- signal ports ----

VDCPSignalPort* VDCPComPort::GetSignalPort(BYTE portNum, size_t* index)
{
    Guard lk(portsLock);
    for (size_t i = 0; i < signalPorts.size(); ++i) {
        if (signalPorts[i]->GetPortNum() != portNum) continue;
        if (index) *index = i;
        return signalPorts[i];
    }
    return nullptr;
}

bool VDCPComPort::CloseSignalPort(BYTE portNum)
{
    Guard lk(portsLock);
    size_t i;
    VDCPSignalPort* port = GetSignalPort(portNum, &i);
    if (!port) return false;
    MsgToLog(L_DEBUG, "Closing port %i ...\n", portNum);
    delete port;
    signalPorts.erase(signalPorts.begin() + long(i));
    portsCount = signalPorts.size();
    if (selPort == port) selPort = nullptr;
    MsgToLog(L_DEBUG, "Port %i released.\n", portNum);
    return true;
}

bool VDCPComPort::MoveSignalPort(VDCPComPort* moveTo, BYTE portNum)
{
    if (!moveTo || portNum == 0) return false;
    bool selfDelete = false;
    {
        // Both lists change in one step, both locks held; std::lock takes
        // them in an order of its own, so that two connections handing ports
        // to each other never hold one each while waiting for the other.
        std::unique_lock<std::recursive_mutex> lk(portsLock, std::defer_lock);
        std::unique_lock<std::recursive_mutex> to(moveTo->portsLock, std::defer_lock);
        if (moveTo != this)
            std::lock(lk, to);
        else
            lk.lock();
        size_t i;
        VDCPSignalPort* port = GetSignalPort(portNum, &i);
        if (!port) return false;
        MsgToLog(L_DEBUG, "Moving signal port %i\n", portNum);
        if (moveTo != this) {
            moveTo->signalPorts.push_back(port);
            moveTo->portsCount = moveTo->signalPorts.size();
            signalPorts.erase(signalPorts.begin() + long(i));
            portsCount = signalPorts.size();
            if (selPort == port) selPort = nullptr;
            selfDelete = !isRecvThreadAttached && signalPorts.empty();
        }
    }
    if (selfDelete) delete this;
    return true;
}

// ---- port commands ----

int VDCPComPort::OpenPort(VDCPCommand& com)
{
    if (!registry) return 0;
    BYTE grant = 0;
    const BYTE portNum = VdcpDataLength(com) >= 1 ? *VdcpData(com, 0) : 0;
    bool owned;
    {
        Guard lk(portsLock);
        owned = (portNum & 0x7F) && GetSignalPort(portNum, nullptr);
        if (!(portNum & 0x7F)) {
            stat.SetPs3(ps3_InvalidPort);
            MsgToLog(L_WARN, "Port %i: OPEN PORT refused: no port number.\n", portNum);
        }
    }
    if (owned) {
        grant = 1;
    } else if (portNum & 0x7F) {
        // Without portsLock: the move takes the owner's lock and then ours.
        // Once it has released ours, another connection may take the port
        // back or close it: it is used only as found again under the lock.
        // Moves are held off until this port is found or opened, so that
        // no other connection opens the same device meanwhile.
        std::unique_lock<std::recursive_mutex> moves = registry->HoldPortMoves();
        const bool moved = registry->TryMoveSignalPort(this, portNum);
        Guard lk(portsLock);
        if (VDCPSignalPort* port = GetSignalPort(portNum, nullptr)) {
            // Not moved: another connection of ours opened it meanwhile.
            grant = !moved || port->IsPortOpened() ? 1 : 0;
            if (!grant) MsgToLog(L_WARN, "Port %i: OPEN PORT refused: its device is not open.\n", portNum);
        } else if (moved) {
            // Not ours any more: granting it would hand the client a port it
            // cannot use, and opening the device anew could make a second
            // port on a device another connection holds.
            MsgToLog(L_WARN, "Port %i: OPEN PORT: taken by another connection before it was granted.\n", portNum);
        } else {
            const char* devName = registry->GetDevNameByPortNum(portNum);
            if (!devName) {
                stat.SetPs3(ps3_InvalidPort);
                MsgToLog(L_WARN, "Port %i: OPEN PORT refused: no device for this port number.\n", portNum);
            } else {
                VDCPSignalPort* port = new VDCPSignalPort(portNum, devName, true);
                signalPorts.push_back(port);
                portsCount = signalPorts.size();
                grant = port->IsPortOpened() ? 1 : 0;
                if (grant)
                    catalogue->NoteChannelFrameRate(port->GetFrameRate());
                else
                    MsgToLog(L_WARN, "Port %i: OPEN PORT refused: device %s did not open.\n", portNum, devName);
            }
        }
    }
    *VdcpData(com, 0) = grant;
    return com.SetResponse(1);
}

int VDCPComPort::ClosePort(VDCPCommand& com)
{
    if (VdcpDataLength(com) < 1 || !CloseSignalPort(*VdcpData(com, 0))) {
        stat.SetPs3(ps3_InvalidPort);
        MsgToLog(L_WARN, "Port %i: CLOSE PORT refused: the port is not open on this connection.\n",
                 VdcpDataLength(com) >= 1 ? int(*VdcpData(com, 0)) : 0);
    }
    return 0;
}

int VDCPComPort::SelectPort(VDCPCommand& com)
{
    const int portNum = VdcpDataLength(com) >= 1 ? *VdcpData(com, 0) : 0;
    selPort = VdcpDataLength(com) >= 1 ? GetSignalPort(BYTE(portNum), nullptr) : nullptr;
    if (selPort) {
        stat.ClearPs2(ps2_PortDown);
    } else {
        stat.SetPs3(ps3_InvalidPort);
        stat.SetPs2(ps2_PortDown);
        MsgToLog(L_ERROR, "Invalid attepmt selecting port %i\n", portNum);
    }
    return 0;
}

// ---- recording ----

int VDCPComPort::RecordInit(VDCPCommand& com) { return PrepareRecording(com, false); }

int VDCPComPort::RecordInitWithData(VDCPCommand& com) { return PrepareRecording(com, true); }

int VDCPComPort::PrepareRecording(VDCPCommand& com, bool withStart)
{
    const char* what = withStart ? "RECORD INIT WITH DATA" : "RECORD INIT";
    std::unique_lock<std::recursive_mutex> lk(portsLock);
    if (!catalogue) {
        stat.SetPs3(ps3_SystemError);
        MsgToLog(L_ERROR, "%s: no clip catalogue.\n", what);
        return 0;
    }
    VDCPSignalPort* port = selPort;
    if (!port || !port->IsRecPort()) {
        stat.SetPs3(ps3_InvalidPort);
        if (port)
            MsgToLog(L_WARN, "Port %i: %s refused: not a recording port.\n", port->GetPortNum(), what);
        else
            MsgToLog(L_WARN, "%s refused: no port is selected.\n", what);
        return 0;
    }
    // Record Init: the ID, then the duration. With data: the ID, the
    // timecode of the first frame, then the duration (as Cue With Data
    // orders its marks).
    std::string id;
    int next = 0;
    const int timesBytes = withStart ? 8 : 4;
    if (!ReadId(com, 0, id, next) || next + timesBytes > VdcpDataLength(com)) {
        stat.SetPs3(ps3_IllegalValue);   // the ID or a time is missing
        MsgToLog(L_WARN, "Port %i: %s refused: the ID or the %s is missing.\n", port->GetPortNum(), what,
                 withStart ? "start timecode or the duration" : "duration");
        return 0;
    }
    const cTime start = withStart ? VdcpTimeToCTime(VdcpData(com, next)) : 0;
    const cTime dur = VdcpTimeToCTime(VdcpData(com, next + timesBytes - 4));
    // Not a timecode of this port: a unit out of range, or a label that
    // drop-frame skips. Read as some other time it would record that.
    for (const cTime t : {start, dur}) {
        if (port->Timecode().IsLabel(t)) continue;
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: %s: the %s %s is not a timecode.\n", port->GetPortNum(), what,
                 t == dur ? "duration" : "start", port->Timecode().Text(t).c_str());
        return 0;
    }
    // The ID becomes a file name in the storage folder: it must name a file
    // there, and one the catalogue can list.
    if (!IsSafeClipId(id) || id.size() > kMaxVariableId) {
        stat.SetPs3(ps3_InvalidId);
        MsgToLog(L_WARN, "Port %i: %s: invalid ID.\n", port->GetPortNum(), what);
        return 0;
    }
    // A file that is there but not catalogued yet (still in transfer, or
    // prepared a moment ago by another port) is an existing clip too.
    std::string path, query = id;
    if (catalogue->QueryMediaPath(query, path) || PathExists(path)) {
        stat.SetPs3(ps3_IdAlreadyExists);
        MsgToLog(L_WARN, "Port %i: %s refused: ID \"%s\" already exists.\n", port->GetPortNum(), what,
                 IdForLog(id).c_str());
        return 0;
    }
    // The file is made and its header written without portsLock, which
    // other connections' port moves and the server's registry wait for; the
    // port's own control lock, taken before portsLock goes, keeps it from
    // closing meanwhile. Failures show in the port's status words.
    auto control = port->HoldControl();
    lk.unlock();
    port->PrepareToRecord(path, dur, &id, start);
    return 0;
}

// ---- status ----

int VDCPComPort::PortStatusRequest(VDCPCommand& com)
{
    const BYTE req = VdcpDataLength(com) >= 1 ? *VdcpData(com, 0) : 0;
    PORTSTATUS s = stat;
    stat.ps3 = 0;
    idLists.MergeStatus(s);
    if (selPort) selPort->OverlayPortStatus(&s);
    BYTE* d = VdcpData(com, 0);
    int n = 0;
    d[n++] = req;
    if (req & vdcpPortStatus1) {
        d[n++] = s.ps1;
        d[n++] = s.portNum;
    }
    if (req & vdcpPortStatus2) {
        d[n++] = BYTE(s.ps2);
        if (req & vdcpPortStatusExt2) d[n++] = BYTE(s.ps2 >> 8);
    }
    if (req & vdcpPortStatus3) {
        d[n++] = BYTE(s.ps3);
        d[n++] = BYTE(s.ps3 >> 8);
        d[n++] = BYTE(s.ps3 >> 16);
        if (req & vdcpPortStatusExt3) {
            d[n++] = BYTE(s.ps3 >> 24);
            d[n++] = BYTE(s.ps3 >> 32);
            d[n++] = 0;
        }
    }
    if (req & vdcpPortStatus4) d[n++] = s.ps4;
    if (req & vdcpPortStatus5) d[n++] = 0;
    return com.SetResponse(BYTE(n));
}

int VDCPComPort::PositionRequest(VDCPCommand& com)
{
    if (!selPort) {
        stat.SetPs3(ps3_InvalidPort);
        MsgToLog(L_ERROR, "POSITION REQUEST: Cannot request position: port is not selected.\n");
        return 0;
    }
    const BYTE type = VdcpDataLength(com) >= 1 ? *VdcpData(com, 0) : 0xFF;
    std::string id;
    cTime som = 0, dur = 0;
    int elapsed = 0;
    if (!selPort->GetPlaybackData(id, som, dur, elapsed)) {
        elapsed = 0;
        if (!selPort->GetCuedData(id, som, dur)) {
            stat.SetPs3(ps3_PortNotActive);
            MsgToLog(L_ERROR, "Port %i: POSITION REQUEST: Port is not active.\n", selPort->GetPortNum());
            return 0;
        }
    }
    // Before its first picture a clip on air has shown nothing yet.
    if (elapsed < 0) elapsed = 0;
    // The marks were accepted as timecodes of this port when cued.
    const TimecodeRule rule = selPort->Timecode();
    const int64_t somFrames = std::max<int64_t>(rule.Frames(som), 0);
    const int64_t durFrames = std::max<int64_t>(rule.Frames(dur), 0);
    int64_t result;
    switch (type) {
    case 0:
        if (elapsed > durFrames) {
            MsgToLog(L_ERROR, "Port %i: POSITION REQUEST: Current TC is greater than duration.\n",
                     selPort->GetPortNum());
            stat.SetPs3(ps3_SystemError);
            return 0;
        }
        result = durFrames - elapsed;
        break;
    case 1:
        result = elapsed;
        break;
    case 2:
        result = somFrames + elapsed;
        break;
    default:
        // No time is defined for any other type: refused as an illegal value.
        stat.SetPs3(ps3_IllegalValue);
        return 0;
    }
    BYTE* d = VdcpData(com, 0);
    d[0] = type;
    WriteTimecode(d + 1, rule.Label(result));
    return com.SetResponse(5);
}

int VDCPComPort::ActiveIdRequest(VDCPCommand& com)
{
    if (!selPort) {
        stat.SetPs3(ps3_InvalidPort);
        MsgToLog(L_ERROR, "ACTIVE ID REQUEST: Cannot make request: port is not selected.\n");
        return 0;
    }
    std::string id;
    cTime som = 0, dur = 0;
    int frames = 0;
    bool active = selPort->GetPlaybackData(id, som, dur, frames) || selPort->GetCuedData(id, som, dur);
    BYTE* d = VdcpData(com, 0);
    if (!active) {
        d[0] = 0;
        return com.SetResponse(1);
    }
    d[0] = 1;
    return com.SetResponse(BYTE(1 + WriteId(com, 1, id, (com.cmd1 & 0x80) != 0)));
}

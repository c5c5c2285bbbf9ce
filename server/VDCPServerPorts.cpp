// VDCPServer: the command port registry and the device lookup.
#include "server/VDCPServer.h"

#include "quarn/QuarnComPort.h"
#include "shell/Log.h"
#include "vdcp/VDCPComPort.h"

#include <algorithm>

const char* VDCPServer::GetDevNameByPortNum(BYTE portNum)
{
    size_t index = portNum & 0x7F;
    if (index == 0) return nullptr;
    const std::vector<char*>& list = (portNum & 0x80) ? inputDevs : outputDevs;
    if (index > list.size()) return nullptr;
    return list[index - 1];
}

// Both kinds of command port are listed the same way; the lists differ only
// in their element type and the name in the log line.
namespace {

template <typename Port>
int ListPort(std::vector<Port*>& list, Port* port, const char* kind)
{
    list.push_back(port);
    MsgToLog(L_DEBUG, "%s registered.\n", kind);
    return int(list.size());
}

template <typename Port>
bool UnlistPort(std::vector<Port*>& list, Port* port, const char* kind)
{
    auto it = std::find(list.begin(), list.end(), port);
    if (it == list.end()) {
        MsgToLog(L_DEBUG, "%s unregister FAILED.\n", kind);
        return false;
    }
    list.erase(it);
    MsgToLog(L_DEBUG, "%s unregistered.\n", kind);
    return true;
}

}  // namespace

int VDCPServer::RegisterComPort(VDCPComPort* vdcpPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    return ListPort(vdcpComPorts, vdcpPort, "VDCPComPort");
}

int VDCPServer::RegisterComPort(QuarnComPort* quarnPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    return ListPort(quarnComPorts, quarnPort, "QuarnComPort");
}

bool VDCPServer::UnregisterComPort(VDCPComPort* vdcpPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    return UnlistPort(vdcpComPorts, vdcpPort, "VDCPComPort");
}

bool VDCPServer::UnregisterComPort(QuarnComPort* quarnPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    return UnlistPort(quarnComPorts, quarnPort, "QuarnComPort");
}

VDCPComPort* VDCPServer::GetFreeVDCPComPort()
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    VDCPComPort* chosen = nullptr;
    for (size_t i = 0; i < vdcpComPorts.size();) {
        VDCPComPort* p = vdcpComPorts[i];
        if (p->isRecvThreadAttached) {
            ++i;
        } else if (!chosen) {
            chosen = p;
            ++i;
        } else if (p->SignalPortsCount() == 0) {
            delete p;   // unregisters itself: the walk stays at i
        } else {
            ++i;
        }
    }
    if (!chosen) chosen = new VDCPComPort(this);
    chosen->isRecvThreadAttached = true;
    chosen->InitIDList();
    return chosen;
}

bool VDCPServer::TryMoveSignalPort(VDCPComPort* moveTo, BYTE portNum)
{
    if (!moveTo) return false;
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    for (VDCPComPort* holder : vdcpComPorts) {
        if (!holder->GetSignalPort(portNum, nullptr)) continue;
        // A detached holder that gives away its last port deletes itself:
        // it is not touched again.
        return holder->MoveSignalPort(moveTo, portNum);
    }
    return false;
}

void VDCPServer::DeleteComPorts()
{
    {
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        // Each command port unregisters itself; its signal ports stop with it.
        while (!vdcpComPorts.empty()) {
            VDCPComPort* p = vdcpComPorts.back();
            delete p;
            if (!vdcpComPorts.empty() && vdcpComPorts.back() == p) vdcpComPorts.pop_back();
        }
    }
    // The Quarn ports go after them.
    DeleteQuarnComPorts();
}

// ---- storage reports ----
// Every VDCP command port, attached or detached, takes the list into its
// added or deleted ID list.

void VDCPServer::ReportIdAdded(VdcpId& id)
{
    std::vector<VdcpId> list{id};
    ReportIdAddedList(list);
}

void VDCPServer::ReportIdDeleted(VdcpId& id)
{
    std::vector<VdcpId> list{id};
    ReportIdDeletedList(list);
}

void VDCPServer::ReportIdAddedList(std::vector<VdcpId>& list)
{
    if (list.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    {
        std::lock_guard<std::mutex> ak(mxAnnounced);
        for (const VdcpId& id : list) announced.insert(id.first);
    }
    for (VDCPComPort* p : vdcpComPorts) p->PutIDsAdded(list);
}

void VDCPServer::ReportIdDeletedList(std::vector<VdcpId>& list)
{
    if (list.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    {
        std::lock_guard<std::mutex> ak(mxAnnounced);
        for (const VdcpId& id : list) announced.erase(id.first);
    }
    for (VDCPComPort* p : vdcpComPorts) p->PutIDsDeleted(list);
}

IdUse VDCPServer::FindIdUse(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    IdUse use = iu_NotInUse;
    for (VDCPComPort* p : vdcpComPorts) {
        const IdUse u = p->UseOfId(id);
        if (u == iu_Recording) return u;
        if (u != iu_NotInUse) use = u;
    }
    // A Quarn channel's clip is on air or cued as surely as a VDCP port's.
    for (QuarnComPort* p : quarnComPorts)
        if (p->UsesClip(id)) use = iu_Playing;
    return use;
}

void VDCPServer::SetVdcpOptions(bool allowDeleting, const std::string& deviceTypeText)
{
    allowDelete = allowDeleting;
    std::lock_guard<std::mutex> lk(mxOptions);
    deviceType = deviceTypeText;
}

std::string VDCPServer::DeviceType()
{
    std::lock_guard<std::mutex> lk(mxOptions);
    return deviceType;
}

void VDCPServer::SetLocalDisabled(bool disabled)
{
    if (localDisabled.exchange(disabled) != disabled)
        MsgToLog(L_MSG, "Local control %s by automation.\n", disabled ? "disabled" : "enabled");
}

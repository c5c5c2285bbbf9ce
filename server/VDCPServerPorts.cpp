// VDCPServer: the command port registry and the device lookup.
#include "server/VDCPServer.h"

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

int VDCPServer::RegisterComPort(VDCPComPort* vdcpPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    vdcpComPorts.push_back(vdcpPort);
    MsgToLog(L_DEBUG, "VDCPComPort registered.\n");
    return int(vdcpComPorts.size());
}

int VDCPServer::RegisterComPort(QuarnComPort* quarnPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    quarnComPorts.push_back(quarnPort);
    MsgToLog(L_DEBUG, "QuarnComPort registered.\n");
    return int(quarnComPorts.size());
}

bool VDCPServer::UnregisterComPort(VDCPComPort* vdcpPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    auto it = std::find(vdcpComPorts.begin(), vdcpComPorts.end(), vdcpPort);
    if (it == vdcpComPorts.end()) {
        MsgToLog(L_DEBUG, "VDCPComPort unregister FAILED.\n");
        return false;
    }
    vdcpComPorts.erase(it);
    MsgToLog(L_DEBUG, "VDCPComPort unregistered.\n");
    return true;
}

bool VDCPServer::UnregisterComPort(QuarnComPort* quarnPort)
{
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    auto it = std::find(quarnComPorts.begin(), quarnComPorts.end(), quarnPort);
    if (it == quarnComPorts.end()) {
        MsgToLog(L_DEBUG, "QuarnComPort unregister FAILED.\n");
        return false;
    }
    quarnComPorts.erase(it);
    MsgToLog(L_DEBUG, "QuarnComPort unregistered.\n");
    return true;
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

VDCPSignalPort* VDCPServer::TryMoveSignalPort(VDCPComPort* moveTo, BYTE portNum)
{
    if (!moveTo) return nullptr;
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    for (VDCPComPort* holder : vdcpComPorts) {
        VDCPSignalPort* port = holder->GetSignalPort(portNum, nullptr);
        if (!port) continue;
        // A detached holder that gives away its last port deletes itself:
        // it is not touched again.
        return holder->MoveSignalPort(moveTo, portNum) ? port : nullptr;
    }
    return nullptr;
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
    for (VDCPComPort* p : vdcpComPorts) p->PutIDsAdded(list);
}

void VDCPServer::ReportIdDeletedList(std::vector<VdcpId>& list)
{
    if (list.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(mxPorts);
    for (VDCPComPort* p : vdcpComPorts) p->PutIDsDeleted(list);
}

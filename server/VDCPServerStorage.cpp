// VDCPServer: the storage facade. Ports reach the clip catalogue only through
// these operations; without a watcher they answer empty, zero or false.
#include "server/VDCPServer.h"

#include "storage/StorageWatcher.h"

#include <algorithm>

bool VDCPServer::SetupStorage(const std::string& dbPath, const std::string& mediaPath, const std::string& ext)
{
    if (!sWatcher) {
        sWatcher = new StorageWatcher(this, dbPath, mediaPath, ext);
    } else {
        if (!dbPath.empty()) sWatcher->SetDatabasePath(dbPath);
        if (!mediaPath.empty() && !ext.empty()) sWatcher->SetNewStorage(mediaPath, ext);
    }
    return sWatcher->IsValid();
}

void VDCPServer::NoteChannelFrameRate(double fps)
{
    if (sWatcher) sWatcher->SetChannelFrameRate(fps);
}

void VDCPServer::DeleteStorage()
{
    delete sWatcher;
    sWatcher = nullptr;
}

size_t VDCPServer::QueryIdListSize()
{
    return sWatcher ? sWatcher->GetStorageContentSize() : 0;
}

void VDCPServer::QueryIdList(std::vector<VdcpId>& list)
{
    if (sWatcher)
        sWatcher->GetStorageContent(list);
    else
        list.clear();
}

void VDCPServer::QueryProcessedIdList(std::vector<VdcpId>& list)
{
    list.clear();
    if (!sWatcher) return;
    // Ready, and told to the ports: a clip ready in storage whose report is
    // still on its way (its facts not yet committed) comes with that report.
    sWatcher->GetProcessedContent(list);
    std::lock_guard<std::mutex> ak(mxAnnounced);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [this](const VdcpId& id) { return announced.count(id.first) == 0; }),
               list.end());
}

int VDCPServer::QueryIdFlags(std::string& id, BYTE* flags)
{
    return sWatcher ? sWatcher->GetIdFlags(id, flags) : 0;
}

bool VDCPServer::QueryIdSizeBCD(std::string& id, BYTE* bcdTC)
{
    return sWatcher ? sWatcher->GetIdSizeBCD(id, bcdTC) : false;
}

bool VDCPServer::QueryIdSize(std::string& id, cTime& time)
{
    return sWatcher ? sWatcher->GetIdSize(id, time) : false;
}

bool VDCPServer::QueryMediaPath(std::string& id, std::string& mediaPath)
{
    return sWatcher ? sWatcher->GetIdPath(id, mediaPath) : false;
}

ClipEdit VDCPServer::DeleteId(const std::string& id)
{
    return sWatcher ? sWatcher->DeleteClip(id) : ce_NoStorage;
}

ClipEdit VDCPServer::RenameId(const std::string& from, const std::string& to)
{
    return sWatcher ? sWatcher->RenameClip(from, to) : ce_NoStorage;
}

ClipEdit VDCPServer::ProtectId(const std::string& id, bool protect)
{
    return sWatcher ? sWatcher->SetIdProtect(id, protect) : ce_NoStorage;
}

bool VDCPServer::QueryStorageTotals(StorageTotals& totals)
{
    return sWatcher ? sWatcher->GetStorageTotals(totals) : false;
}

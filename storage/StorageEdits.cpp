// StorageWatcher: the changes automation asks of the catalogue (delete,
// rename, delete protection) and the storage totals.
//
// Each change is decided under storageLock (the ID is there, not protected,
// the new name free), its file work is done without the lock, and the
// catalogue, the database (through the writer's queue) and the ports follow
// once the folder has changed. The folder watch then reports the same change:
// it is expected (ownChanges) and passed over, so that a rename does not
// send the clip back into transfer nor a delete log a missing ID.
#include "storage/StorageWatcher.h"

#include "storage/CatalogueReports.h"
#include "shell/Log.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace {

// How long an awaited watch event of the server's own change is kept.
constexpr std::chrono::seconds kOwnChangeLife(60);

// Renames `from` to `to` only when nothing is at `to`: a file that arrived
// under the new name since the check is never overwritten. A file system
// without the no-replace rename falls back to a check and a rename.
int RenameNoReplace(const std::string& from, const std::string& to)
{
#ifdef RENAME_NOREPLACE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void StorageWatcher::ExpectOwnChange(efsw::Action action, const std::string& filename, const std::string& oldFilename)
{
    const auto now = std::chrono::steady_clock::now();
    ownChanges.erase(std::remove_if(ownChanges.begin(), ownChanges.end(),
                                    [now](const OwnChange& c) { return now - c.at > kOwnChangeLife; }),
                     ownChanges.end());
    ownChanges.push_back(OwnChange{action, filename, oldFilename, now});
}

void StorageWatcher::ForgetOwnChange(efsw::Action action, const std::string& filename, const std::string& oldFilename)
{
    for (auto it = ownChanges.begin(); it != ownChanges.end(); ++it) {
        if (it->action == action && it->filename == filename && it->oldFilename == oldFilename) {
            ownChanges.erase(it);
            return;
        }
    }
}

bool StorageWatcher::TakeOwnChange(efsw::Action action, const std::string& filename, const std::string& oldFilename)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    for (auto it = ownChanges.begin(); it != ownChanges.end(); ++it) {
        if (it->action == action && it->filename == filename && it->oldFilename == oldFilename) {
            ownChanges.erase(it);
            return true;
        }
    }
    return false;
}

ClipEdit StorageWatcher::DeleteClip(const std::string& id)
{
    std::string name, path;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t k;
        if (!FindIdIndexByName(id, k)) return ce_NotFound;
        if (fileData[k].protect != 0) return ce_Protected;
        name = id + ext;
        path = (fs::path(mediaPath) / name).string();
        ExpectOwnChange(efsw::Actions::Delete, name, std::string());
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int err = errno;
        {
            std::lock_guard<std::recursive_mutex> lk(storageLock);
            ForgetOwnChange(efsw::Actions::Delete, name, std::string());
        }
        MsgToLog(L_ERROR, "ID: %s cannot be deleted: %s: %s\n", id.c_str(), path.c_str(), strerror(err));
        return ce_Failed;
    }
    VdcpId gone;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t k;
        // Gone meanwhile (the inspector's rescan saw the file go): it has
        // been reported already.
        if (!FindIdIndexByName(id, k)) return ce_Done;
        gone = fileNames[k];
        EraseCatalogued(k);
        // Deleted on purpose: its row goes too, facts and protection with it.
        PendingWrite w;
        w.kind = PendingWrite::pw_Remove;
        w.id = gone;
        w.unavailable = false;
        QueueWrite(std::move(w));
    }
    if (reports) reports->ReportIdDeleted(gone);
    MsgToLog(L_MSG, "ID: %s deleted (%s).\n", id.c_str(), path.c_str());
    return ce_Done;
}

ClipEdit StorageWatcher::RenameClip(const std::string& from, const std::string& to)
{
    std::string oldName, newName, oldPath, newPath;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t k;
        if (!FindIdIndexByName(from, k)) return ce_NotFound;
        if (fileData[k].protect != 0) return ce_Protected;
        // The new name must be one the catalogue takes for this very ID.
        std::string check;
        newName = to + ext;
        if (to.empty() || to == "." || to == ".." || to.find('/') != std::string::npos ||
            to.find('\0') != std::string::npos || !NameToId(newName, check) || check != to)
            return ce_InvalidId;
        if (FindIdIndexByName(to, k)) return ce_Exists;
        oldName = from + ext;
        oldPath = (fs::path(mediaPath) / oldName).string();
        newPath = (fs::path(mediaPath) / newName).string();
        ExpectOwnChange(efsw::Actions::Moved, newName, oldName);
    }
    const int err = RenameNoReplace(oldPath, newPath);
    if (err != 0) {
        {
            std::lock_guard<std::recursive_mutex> lk(storageLock);
            ForgetOwnChange(efsw::Actions::Moved, newName, oldName);
        }
        if (err == EEXIST) {
            MsgToLog(L_WARN, "ID: %s cannot be renamed to %s: a file of that name is there.\n", from.c_str(),
                     to.c_str());
            return ce_Exists;
        }
        MsgToLog(L_ERROR, "ID: %s cannot be renamed to %s: %s\n", from.c_str(), to.c_str(), strerror(err));
        return err == ENOENT ? ce_NotFound : ce_Failed;
    }

    VdcpId gone, added;
    bool ready = false;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t k, n;
        // The rescan may have seen the change first: then it has reported
        // the old ID and catalogued the new one, which the inspector settles
        // from the row written below.
        if (FindIdIndexByName(from, k) && !FindIdIndexByName(to, n)) {
            gone = fileNames[k];
            const VdcpIdExt facts = fileData[k];
            EraseCatalogued(k);
            added = VdcpId(to, gone.second);
            AppendCatalogued(added);
            fileData.back() = facts;
            ready = facts.transferInProgress == 0 && facts.duration != 0 && facts.available != 0;
        }
        // The new row first empty (so that it is there even when the old
        // one never was), then with the old row's facts; then the old row goes.
        PendingWrite ins;
        ins.kind = PendingWrite::pw_Insert;
        ins.id = VdcpId(to, gone.first.empty() ? 0 : gone.second);
        PendingWrite copy;
        copy.kind = PendingWrite::pw_Rename;
        copy.id = ins.id;
        copy.oldId = from;
        PendingWrite rm;
        rm.kind = PendingWrite::pw_Remove;
        rm.id = VdcpId(from, 0);
        rm.unavailable = false;
        std::vector<PendingWrite> writes{ins, copy, rm};
        QueueWrites(writes);
    }
    if (reports && !gone.first.empty()) {
        reports->ReportIdDeleted(gone);
        if (ready) reports->ReportIdAdded(added);
    }
    MsgToLog(L_MSG, "ID: %s renamed to %s.\n", from.c_str(), to.c_str());
    return ce_Done;
}

ClipEdit StorageWatcher::SetIdProtect(const std::string& id, bool protect)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    size_t k;
    if (!FindIdIndexByName(id, k)) return ce_NotFound;
    fileData[k].protect = protect ? 1 : 0;
    // The row is made if an earlier insert never reached the database.
    PendingWrite ins;
    ins.kind = PendingWrite::pw_Insert;
    ins.id = fileNames[k];
    PendingWrite w;
    w.kind = PendingWrite::pw_Protect;
    w.id = fileNames[k];
    w.protect = protect ? 1 : 0;
    std::vector<PendingWrite> writes{ins, w};
    QueueWrites(writes);
    MsgToLog(L_MSG, "ID: %s delete protection %s.\n", id.c_str(), protect ? "set" : "cleared");
    return ce_Done;
}

bool StorageWatcher::GetStorageTotals(StorageTotals& totals)
{
    std::string folder;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        folder = mediaPath;
        totals.ids = fileNames.size();
    }
    totals.channelFps = channelFps;
    struct statvfs vfs;
    if (folder.empty() || statvfs(folder.c_str(), &vfs) != 0) return false;
    totals.totalBytes = uint64_t(vfs.f_blocks) * vfs.f_frsize;
    totals.freeBytes = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    return true;
}

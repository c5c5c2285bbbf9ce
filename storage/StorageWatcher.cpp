// StorageWatcher: construction and configuration, the ID catalogue, the
// queries and the folder events.
#include "storage/StorageWatcher.h"

#include "storage/CatalogueReports.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/TimecodeRule.h"
#include "storage/FolderScan.h"
#include "storage/SqliteRetry.h"
#include "storage/StorageStatements.h"

#include <boost/filesystem.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <exception>

namespace fs = boost::filesystem;

namespace {

// IDs longer than this are not clips.
constexpr size_t kMaxIdLength = 79;
// Frame rates closer than this are one rate (MediaInfoLib gives three decimals).
constexpr double kRateTolerance = 0.01;

// Last-write time of a regular file; false when it is not one or has gone.
// One stat: the scan of a folder of many thousand clips makes one per file.
bool ClipFileTime(const fs::path& file, int64_t& modTime)
{
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    modTime = int64_t(st.st_mtime);
    return true;
}

}  // namespace

StorageWatcher::StorageWatcher(CatalogueReports* rep, const std::string& databasePath, const std::string& media,
                               const std::string& extension)
    : setUnavailable(true), dbPath(databasePath), mediaPath(media), ext(extension), reports(rep)
{
    MsgToLog(L_DEBUG, "Storage Watcher created.\n");
    isStorageVaild = ReadStorage();
    watchId = fWatch.addWatch(media, this, false);
    MsgToLog(L_DEBUG, "FIRST directory watch installed with watchId=%d isStorageVaild=%d.\n\n", int(watchId.load()),
             int(isStorageVaild));
    fWatch.watch();
    StartInspector();
}

StorageWatcher::StorageWatcher(CatalogueReports* rep) : setUnavailable(false), watchId(0), reports(rep)
{
    MsgToLog(L_DEBUG, "Storage Watcher created.\n");
}

StorageWatcher::~StorageWatcher()
{
    // Threads waiting for a database held by another process give up now.
    closing = true;
    WakePauses();

    // Returns only once no folder event is being handled.
    efsw::WatchID w = watchId.exchange(efsw::Errors::Unspecified);
    if (w >= 0) fWatch.removeWatch(w);
    if (mInspector) {
        MsgToLog(L_DEBUG, "Stopping Media Inspector...\n");
        StopInspector();
    }
    // What the writer could not write yet gets one last try that does not wait.
    std::vector<PendingWrite> left;
    {
        std::lock_guard<std::mutex> lk(writesLock);
        left.assign(pendingWrites.begin(), pendingWrites.end());
        pendingWrites.clear();
    }
    // Not reported: the server is closing.
    if (!RunWriteGroup(left, false))
        for (const PendingWrite& w : left) LogUnwritten(w, nullptr);
    {
        std::lock_guard<std::mutex> dk(dbLock);
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        if (db) sqlite3_close(db);
        db = nullptr;
    }
    MsgToLog(L_DEBUG, "Storage Watcher destroyed.\n");
}

// ---------------------------------------------------------------------------
// Configuration

// The database writer runs beside the inspector: both start and stop together.
void StorageWatcher::StartInspector()
{
    inspectorInProgress = true;
    mInspector = new std::thread(MediaInspector, this);
    StartWriter();
}

void StorageWatcher::StopInspector()
{
    StopWriter();
    inspectorInProgress = false;
    WakePauses();
    mInspector->join();
    delete mInspector;
    mInspector = nullptr;
}

void StorageWatcher::SetInspectorTimeout(int seconds)
{
    inspectorTimeout = seconds < 1 ? 1 : seconds;
    WakePauses();
}

bool StorageWatcher::SetDatabasePath(const std::string& path)
{
    boost::system::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) return false;
    // The inspector takes storageLock during its passes: stop it first.
    if (mInspector) {
        MsgToLog(L_DEBUG, "Stopping Media Inspector...\n");
        StopInspector();
    }
    {
        std::lock_guard<std::mutex> dk(dbLock);
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        dbPath = path;
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }
    // Queries answer from the old catalogue until the new one is in place,
    // while the scan's database update may wait for the new database.
    isStorageVaild = ReadStorage();
    StartInspector();
    return isStorageVaild;
}

bool StorageWatcher::SetNewStorage(const std::string& newMediaPath, const std::string& newExt)
{
    MsgToLog(L_DEBUG, "Setting new Storage location: %s for files %s.\n", newMediaPath.c_str(), newExt.c_str());
    if (newMediaPath.empty()) return false;

    // The old watch goes before storageLock is taken: removing it waits for an
    // event in progress, and the event's handler takes storageLock.
    efsw::WatchID old = watchId.exchange(efsw::Errors::Unspecified);
    if (old >= 0) {
        fWatch.removeWatch(old);
        MsgToLog(L_DEBUG, "Previous folder watch removed.\n");
    }
    // The new location and its catalogue are put in place together, so the
    // inspector never sees the new folder with the old catalogue.
    std::vector<VdcpId> oldList;
    const bool scanned = ScanStorage(&newMediaPath, &newExt, &oldList);

    // The scan emptied the catalogue even when the new folder cannot be read,
    // so the old IDs are gone either way.
    if (reports) reports->ReportIdDeletedList(oldList);
    bool result = false;
    if (scanned) {
        std::vector<VdcpId> newList;
        GetStorageContent(newList);
        if (reports) reports->ReportIdAddedList(newList);
        watchPending = true;
        // A catalogue made empty has had no events delivered yet.
        fWatch.watch();
        efsw::WatchID w = fWatch.addWatch(newMediaPath, this, false);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lk(hookLock);
            hook = watchAddedHook;
        }
        if (hook) hook();
        watchId = w;
        watchPending = false;
        result = w >= 0;
        if (!result)
            MsgToLog(L_ERROR, "Error installing new watch for directory: %s, error=%d.\n\n", newMediaPath.c_str(),
                     int(w));
        if (result)
            MsgToLog(L_DEBUG, "New directory watch installed with ID=%d.\n", int(w));
        else
            MsgToLog(L_DEBUG, "Error installing new watch, err=%d.\n", int(w));
    }
    isStorageVaild = result;
    return result;
}

// ---------------------------------------------------------------------------
// Catalogue

bool StorageWatcher::CheckRemoveExt(std::string& name)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    if (name.size() <= ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    name.erase(name.size() - ext.size());
    return true;
}

bool StorageWatcher::IdFromName(const std::string& name, const std::string& extension, std::string& id)
{
    if (name.size() <= extension.size() ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0 ||
        name.size() - extension.size() > kMaxIdLength)
        return false;
    id.assign(name, 0, name.size() - extension.size());
    return true;
}

bool StorageWatcher::NameToId(const std::string& name, std::string& id)
{
    std::string extension;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        extension = ext;
    }
    return IdFromName(name, extension, id);
}

bool StorageWatcher::FindIdIndexByName(const std::string& name, size_t& index)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    auto it = idIndex.find(name);
    if (it == idIndex.end()) return false;
    index = it->second;
    return true;
}

void StorageWatcher::AppendCatalogued(const VdcpId& id)
{
    idIndex.emplace(id.first, fileNames.size());
    fileNames.push_back(id);
    fileData.emplace_back();
}

void StorageWatcher::EraseCatalogued(size_t index)
{
    idIndex.erase(fileNames[index].first);
    fileNames.erase(fileNames.begin() + long(index));
    fileData.erase(fileData.begin() + long(index));
    // The entries after it moved up by one; the shift of the vectors costs
    // as much, so the index stays exact without a rebuild.
    for (size_t i = index; i < fileNames.size(); ++i) idIndex[fileNames[i].first] = i;
}

void StorageWatcher::ClearCatalogue()
{
    fileNames.clear();
    fileData.clear();
    idIndex.clear();
}

bool StorageWatcher::FindIdIndexByName(const VdcpId& id, size_t& index)
{
    return FindIdIndexByName(id.first, index);
}

void StorageWatcher::CopyStorage(std::vector<VdcpId>& list)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    list = fileNames;
}

bool StorageWatcher::ReadStorage()
{
    return ScanStorage(nullptr, nullptr, nullptr);
}

bool StorageWatcher::ScanStorage(const std::string* newPath, const std::string* newExt, std::vector<VdcpId>* before)
{
    std::string folder, extension;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        folder = newPath ? *newPath : mediaPath;
        extension = newExt ? *newExt : ext;
    }
    if (folder.empty()) {
        MsgToLog(L_ERROR, "Media Directory path is empty.\n");
        return false;
    }
    MsgToLog(L_DEBUG, "Reading directory: %s\n", folder.c_str());

    // The folder is read without storageLock: a slow or hung file system
    // never holds up a query.
    std::vector<VdcpId> found;
    std::unordered_map<std::string, std::pair<uintmax_t, int64_t>> sizes;
    bool readable = false, complete = false;
    std::string error;
    const auto readAt = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    if (fs::is_directory(folder, ec) && !ec) {
        // Entries that vanish or are not regular files (folders, FIFOs,
        // broken links) are not clips.
        complete = ForEachRegularFile(
            folder,
            [&found, &sizes, &extension](const std::string& name, const struct stat& st) {
                std::string id;
                if (!IdFromName(name, extension, id)) return;
                sizes.emplace(id, std::make_pair(uintmax_t(st.st_size), int64_t(st.st_mtime)));
                found.emplace_back(std::move(id), int64_t(st.st_mtime));
            },
            error);
        readable = complete || !found.empty() || error.empty();
    }
    if (!readable) MsgToLog(L_ERROR, "Cannot read Media Directory contents at: %s\n", folder.c_str());

    // Writes queued for the new catalogue wait until its rows are committed.
    std::lock_guard<std::mutex> dk(dbLock);
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        if (before) *before = fileNames;
        if (newPath) mediaPath = *newPath;
        if (newExt) ext = *newExt;
        // Even a folder that cannot be read replaces the catalogue: its old
        // IDs are not in it.
        ClearCatalogue();
        fileNames.reserve(found.size());
        fileData.reserve(found.size());
        idIndex.reserve(found.size());
        for (const VdcpId& id : found) AppendCatalogued(id);
        ++catalogueGeneration;
        scanSizes.swap(sizes);
        scanSizesAt = readAt;
    }
    if (!readable) return false;
    if (!complete) MsgToLog(L_WARN, "Reading directory %s stopped early: %s\n", folder.c_str(), error.c_str());
    UpdateDatabaseLocked(found);
    return true;
}

bool StorageWatcher::AddToStorage(VdcpId& id)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    size_t index;
    if (FindIdIndexByName(id, index)) {
        MsgToLog(L_ERROR, "ID: %s is already in MediaDB. Could not add.\n", id.first.c_str());
        return false;
    }
    AppendCatalogued(id);
    PendingWrite w;
    w.kind = PendingWrite::pw_Insert;
    w.id = id;
    QueueWrite(std::move(w));
    MsgToLog(L_DEBUG, "ID: %s added to MediaDB.\n", id.first.c_str());
    return true;
}

bool StorageWatcher::RemoveFromStorage(VdcpId& id)
{
    VdcpId gone;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t index;
        if (!FindIdIndexByName(id, index)) {
            MsgToLog(L_ERROR, "ID: %s is not in MediaDB. Could not remove.\n", id.first.c_str());
            return false;
        }
        gone = fileNames[index];
        EraseCatalogued(index);
        PendingWrite w;
        w.kind = PendingWrite::pw_Remove;
        w.id = gone;
        w.unavailable = setUnavailable;
        QueueWrite(std::move(w));
    }
    if (reports) reports->ReportIdDeleted(gone);
    MsgToLog(L_DEBUG, "ID: %s removed from MediaDB.\n", gone.first.c_str());
    return true;
}

void StorageWatcher::MarkRewritten(const std::string& id, int64_t modTime)
{
    bool announced = false;
    VdcpId gone;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t i;
        if (!FindIdIndexByName(id, i)) return;
        fileNames[i].second = modTime;
        // Only an ID the clients were told about is withdrawn; a file still
        // arriving (its writer closing it after the create) just stays in transfer.
        announced = fileData[i].transferInProgress == 0;
        fileData[i].transferInProgress = 1;
        gone = fileNames[i];
    }
    if (announced && reports) reports->ReportIdDeleted(gone);
}

void StorageWatcher::FileArrived(const std::string& id, const std::string& file, bool addIfNew)
{
    int64_t modTime = 0;
    if (!ClipFileTime(file, modTime)) {
        // Gone again, or not a file: the inspector's rescan settles it.
        MsgToLog(L_DEBUG, "Storage Watcher skips %s: not a readable clip file.\n", file.c_str());
        return;
    }
    size_t index;
    if (FindIdIndexByName(id, index)) {
        MarkRewritten(id, modTime);
    } else if (addIfNew) {
        VdcpId entry(id, modTime);
        AddToStorage(entry);
    }
}

// ---------------------------------------------------------------------------
// Folder events (the folder watch's thread)

void StorageWatcher::handleFileAction(efsw::WatchID watchid, const std::string& dir, const std::string& filename,
                                      efsw::Action action, std::string oldFilename)
{
    RunThreadBody("StorageWatcher::handleFileAction", [&] {
        MsgToLog(L_DEBUG, "Storage Watcher CALLBACK id=%d action=%d \n\n", int(watchid), int(action));
        if (watchid != watchId) {
            // The watch reports as soon as addWatch has made it, before its ID
            // is recorded: such an event of the folder being installed counts.
            if (!watchPending) return;
            std::string folder;
            {
                std::lock_guard<std::recursive_mutex> lk(storageLock);
                folder = mediaPath;
            }
            if (dir != folder) return;
        }
        std::string id;
        const bool isClipName = NameToId(filename, id);
        const fs::path file = fs::path(dir) / filename;

        switch (action) {
        case efsw::Actions::Add:
        case efsw::Actions::Modified: {
            if (isClipName) FileArrived(id, file.string(), action == efsw::Actions::Add);
            return;
        }
        case efsw::Actions::Delete: {
            if (!isClipName) return;
            NoteVanished(id);
            if (TakeOwnChange(action, filename, std::string())) return;
            VdcpId entry(id, 0);
            RemoveFromStorage(entry);
            return;
        }
        case efsw::Actions::Moved: {
            std::string oldId;
            const bool oldIsClip = NameToId(oldFilename, oldId);
            if (oldIsClip) NoteVanished(oldId);
            if (TakeOwnChange(action, filename, oldFilename)) return;
            // Only a clip name can name a catalogued ID: any other old name
            // (a temporary file being renamed into place) removes nothing.
            if (oldIsClip) {
                VdcpId entry(oldId, 0);
                RemoveFromStorage(entry);
            }
            // Renamed over an existing clip: its content is new.
            if (isClipName) FileArrived(id, file.string(), true);
            return;
        }
        default: return;
        }
    });
}

void StorageWatcher::NoteVanished(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    vanishedAt[id] = ++folderEventSeq;
}

// ---------------------------------------------------------------------------
// Queries

size_t StorageWatcher::GetStorageContentSize()
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    return fileNames.size();
}

void StorageWatcher::GetStorageContent(std::vector<VdcpId>& list)
{
    CopyStorage(list);
}

void StorageWatcher::GetProcessedContent(std::vector<VdcpId>& list)
{
    list.clear();
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    for (size_t i = 0; i < fileNames.size(); ++i) {
        const VdcpIdExt& d = fileData[i];
        if (d.transferInProgress == 0 && d.duration != 0 && d.available != 0) list.push_back(fileNames[i]);
    }
}

int StorageWatcher::GetIdFlags(const std::string& id, BYTE* flags)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    size_t i;
    if (!FindIdIndexByName(id, i)) return 0;
    const VdcpIdExt& d = fileData[i];
    uint16_t status = 0;
    if (d.protect != 0) status |= id_DeleteProtect;
    if (d.available != 0) status |= id_InDisk;
    if (d.transferInProgress != 0)
        status |= id_TransferInProgress | id_NotReadyToPlay | id_NotReadyToTransfer | id_NotReadyToArchive;
    if (d.duration == 0) status |= id_NotReadyToPlay;
    flags[0] = BYTE(status & 0xFF);
    flags[1] = BYTE(status >> 8);
    return 2;
}

bool StorageWatcher::GetIdSizeBCD(const std::string& id, BYTE* bcd)
{
    cTime tc;
    if (!GetIdSize(id, tc)) return false;
    for (int b = 0; b < 4; ++b) bcd[b] = BYTE((tc >> (8 * b)) & 0xFF);
    return true;
}

bool StorageWatcher::GetIdSize(const std::string& id, cTime& tc)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    size_t i;
    if (!FindIdIndexByName(id, i) || fileData[i].duration == 0) return false;
    tc = HouseDuration(fileData[i].duration, fileData[i].frameRate);
    return true;
}

cTime StorageWatcher::HouseDuration(cTime stored, double clipFps) const
{
    // The catalogue keeps a length as the probe gives it: non-drop labels at
    // the clip's own rate, its frame count split at whole labels a second.
    // That stays true whatever timecode the house counts in on a later day.
    // Clients are told it in the house's timecode; a clip of another rate
    // than the channels plays at its own speed, so its length is its real
    // time counted in the channels' frames.
    if (!(clipFps > 0)) return stored;
    const TimecodeRule clip(clipFps, false);
    const int64_t frames = clip.Frames(stored);
    if (frames < 0) return stored;
    const double channel = channelFps.load();
    if (!(channel > 0) || std::fabs(clipFps - channel) <= kRateTolerance)
        return TimecodeRule::House(clipFps).Label(frames);
    const TimecodeRule house = TimecodeRule::House(channel);
    return house.Label(house.MicrosecondsToFrames(clip.FramesToMicroseconds(frames)));
}

void StorageWatcher::LogOtherRate(const std::string& id, double clipFps, double channel)
{
    if (!(clipFps > 0) || !(channel > 0) || std::fabs(clipFps - channel) <= kRateTolerance) return;
    MsgToLog(L_WARN,
             "Storage: %s runs at %.3f fps, the channels at %.3f fps: it plays at its own speed, pictures are left "
             "out or repeated.\n",
             id.c_str(), clipFps, channel);
}

void StorageWatcher::SetChannelFrameRate(double fps)
{
    if (!(fps > 0)) return;
    if (std::fabs(channelFps.exchange(fps) - fps) <= kRateTolerance) return;
    // The clips probed before the channels' rate was known are named now.
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    for (size_t i = 0; i < fileNames.size(); ++i)
        if (!fileData[i].transferInProgress) LogOtherRate(fileNames[i].first, fileData[i].frameRate, fps);
}

bool StorageWatcher::GetIdFrameRate(const std::string& id, double& fps)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    size_t i;
    if (!FindIdIndexByName(id, i) || fileData[i].transferInProgress || !(fileData[i].frameRate > 0)) return false;
    fps = fileData[i].frameRate;
    return true;
}

bool StorageWatcher::GetIdPath(const std::string& id, std::string& path)
{
    bool found;
    fs::path file;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t i;
        found = FindIdIndexByName(id, i);
        file = fs::path(mediaPath) / ((found ? fileNames[i].first : id) + ext);
    }
    path = file.string();
    if (!found) return false;
    boost::system::error_code ec;
    return fs::exists(file, ec);
}

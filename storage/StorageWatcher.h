// StorageWatcher: the server's catalogue of clips. It scans the media folder,
// keeps the clip IDs and what is known of each in memory, records them in the
// media database ("Storage.db"), follows the folder through a folder watch,
// and runs the media inspector thread that settles and probes new files.
//
// A clip is a regular file directly inside the media folder whose name ends
// with the storage extension (case-sensitive) and is longer than it; its ID is
// the name without the extension, at most 79 characters.
//
// Code lives in four files: StorageWatcher.cpp (construction, configuration,
// catalogue, queries, folder events), StorageDatabase.cpp (the media
// database), MediaInspector.cpp (the inspector thread), StorageEdits.cpp
// (the changes automation asks for: delete, rename, protect; the totals).
//
// Threads that enter: the thread that constructs or reconfigures the watcher,
// the folder watch's event thread (handleFileAction), the inspector thread,
// and any command thread through the queries. All public methods are safe to
// call from any thread.
//
// Locks, in the order in which they are taken:
//   dbLock -> storageLock -> pauseLock -> logMtx
//   writesLock, hookLock: each taken alone (then logMtx)
// dbLock is held across waits for a database another process holds, so no
// query and no folder event ever takes it: they answer from memory.
// The folder watch's own dispatch lock comes before storageLock: a callback
// runs under it and takes storageLock, so fWatch.removeWatch is never called
// with storageLock held. Reports (CatalogueReports: the server, which takes
// its port lock and the ports' ID-list locks) are made only without
// storageLock held.
#pragma once

#include "storage/FileWatchListener.h"
#include "storage/FileWatcher.h"
#include "shell/Utility.h"
#include "vdcp/ClipCatalogue.h"
#include "vdcp/VDCP_Definitions.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
class CatalogueReports;

class StorageWatcher : public efsw::FileWatchListener {
public:
    // The server's constructor: scans `mediaPath`, records it in the database
    // under `dbPath`, installs the folder watch and starts the inspector.
    // Changes go to `reports` (may be null), which must outlive the watcher.
    StorageWatcher(CatalogueReports* reports, const std::string& dbPath, const std::string& mediaPath,
                   const std::string& ext);
    // An empty catalogue that deletes rows of removed IDs; scans nothing and
    // starts nothing.
    explicit StorageWatcher(CatalogueReports* reports);
    ~StorageWatcher() override;
    StorageWatcher(const StorageWatcher&) = delete;
    StorageWatcher& operator=(const StorageWatcher&) = delete;

    void handleFileAction(efsw::WatchID watchid, const std::string& dir, const std::string& filename,
                          efsw::Action action, std::string oldFilename = "") override;

    // ---- configuration ----
    bool SetDatabasePath(const std::string& path);
    bool SetNewStorage(const std::string& mediaPath, const std::string& ext);
    bool IsValid() const { return isStorageVaild; }
    // Seconds between inspector passes (5 unless changed; at least 1).
    void SetInspectorTimeout(int seconds);
    // The channels' frame rate. A clip at another rate keeps its own rate in
    // its facts, and the log names it (when the rate is first set or changes,
    // and whenever such a clip is probed): it will play at its own speed,
    // its pictures left out or repeated.
    void SetChannelFrameRate(double fps);

    // ---- queries ----
    size_t GetStorageContentSize();
    void GetStorageContent(std::vector<VdcpId>& list);
    // The IDs that are settled, probed with a duration, and present.
    void GetProcessedContent(std::vector<VdcpId>& list);
    // Writes the ID status word (low byte first) and returns 2; 0 for an unknown ID.
    int GetIdFlags(const std::string& id, BYTE* flags);
    // Duration in the VDCP byte order (frames, seconds, minutes, hours).
    bool GetIdSizeBCD(const std::string& id, BYTE* bcd);
    bool GetIdSize(const std::string& id, cTime& tc);
    // The clip's own frame rate as probed; false for an unknown ID or one
    // not probed (or without a rate).
    bool GetIdFrameRate(const std::string& id, double& fps);
    // The file path of `id` (also for an unknown ID); true when the file exists.
    bool GetIdPath(const std::string& id, std::string& path);

    // ---- changes asked for by automation (StorageEdits.cpp) ----
    // Each decides under storageLock, does its file work without it, and
    // reports after it; the folder watch's events of the change are
    // recognised as the server's own and not handled a second time.
    ClipEdit DeleteClip(const std::string& id);
    ClipEdit RenameClip(const std::string& from, const std::string& to);
    ClipEdit SetIdProtect(const std::string& id, bool protect);
    // The file system of the storage folder and the catalogue's size.
    bool GetStorageTotals(StorageTotals& totals);

    // ---- catalogue ----
    bool AddToStorage(VdcpId& id);
    bool RemoveFromStorage(VdcpId& id);
    bool ReadStorage();
    void CopyStorage(std::vector<VdcpId>& list);
    bool FindIdIndexByName(const std::string& name, size_t& index);
    bool FindIdIndexByName(const VdcpId& id, size_t& index);
    // True when `name` ends with the storage extension and is longer than it;
    // the extension is then cut off `name`.
    bool CheckRemoveExt(std::string& name);

    // ---- media database ----
    // Opens (or creates) the database; the waits for a database another
    // process holds happen without storageLock.
    bool OpenDatabase();
    bool UpdateDatabase();
    bool CleanupDatabase();

private:
    // Media inspector (MediaInspector.cpp).
    static void MediaInspector(StorageWatcher* sw);
    void MediaInspectorLocal();
    // `generation` (when given) receives the catalogue's generation at the
    // time the list was taken.
    void GetTransferInProgress(std::vector<std::string>& list, uint64_t* generation = nullptr);
    // The first size reading of the files of `ids` (named with `extension`
    // in `folder`), taken as a transfer check begins: the last scan's reading
    // of a file whose time has not changed since, if the catalogue is still
    // of `generation`; a fresh reading of the others. Returns when the
    // oldest fresh reading was made (the scan's time when none was needed).
    std::chrono::steady_clock::time_point FirstSizeReading(const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& names,
                                                           const std::string& folder, uint64_t generation,
                                                           std::vector<uintmax_t>& sizes);
    void GetNotUpdated(std::vector<VdcpId>& list);
    // What the database holds for one ID: its modDate and the facts stored
    // with it (found false: no row, or the database could not be read).
    struct StoredRow {
        bool found = false;
        int64_t modDate = 0;
        VdcpIdExt facts;
    };
    // Reads the stored rows of `ids` (`rows` gets one per ID, in order), under
    // dbLock: many IDs in one pass over the table, few one by one. The
    // inspector reads them during the size check, so that a restart's
    // settled clips are restored from memory once their sizes agree.
    void ReadStoredRows(const std::vector<std::string>& ids, std::vector<StoredRow>& rows);
    // Settles the entries of `inspectorList` whose row in `rows` (one per
    // entry) holds current facts, reports them, and leaves in the list the
    // entries to be probed.
    void LookUpStoredFacts(std::vector<VdcpId>& inspectorList, std::vector<StoredRow>& rows);
    // Settles `entry` from its stored row; true when settled (`restored`
    // then gets it if it is news), false when it is to be probed.
    bool TakeStoredFacts(VdcpId& entry, const StoredRow& row, std::vector<VdcpId>& restored);
    // Reports `list` as added (if not empty) and empties it.
    void ReportAddedList(std::vector<VdcpId>& list);
    // Probes each listed clip in turn and hands its facts to the writer.
    void ProbeFiles(std::vector<VdcpId>& inspectorList, const std::string& folder, const std::string& extension);
    struct ProbedText;
    struct FileStampReading;
    // MediaInfo's facts of the clip at `path`, then its decode check; false
    // (logged) when the file cannot be read.
    bool ReadMediaFacts(const std::string& id, const std::string& path, VdcpIdExt& rec, ProbedText& text);
    // True (logged, and the clip marked for another probe once it settles)
    // when the file changed while it was probed: its facts may be the old
    // file's. `after` gets the file's stamp read now.
    bool ProbedFileChanged(const VdcpId& entry, const std::string& path, const FileStampReading& before,
                           FileStampReading& after);
    // Decodes a probed clip's first picture once: a clip FFmpeg cannot play
    // loses its duration (not ready to play); one cut short gets the length
    // it holds. `dur` is the duration text stored for it.
    void CheckPlayable(const std::string& id, const std::string& path, VdcpIdExt& rec, std::string& dur);
    void StartInspector();
    void StopInspector();
    // Sleeps up to `seconds` (negative: the pass period); false at once when
    // the inspector is told to stop.
    bool InspectorPause(int seconds);
    bool InspectorPauseUntil(std::chrono::steady_clock::time_point deadline);
    // Between database retries: false when the waiting thread should give up
    // (the watcher is closing, or the inspector is told to stop).
    bool RetryPause(int seconds);
    bool RetryAbandoned() const;
    // Wakes every sleep and retry pause so that it tests its stop condition.
    void WakePauses();
    // Logs that clip `id` runs at `clipFps`, unlike the channels' `channel`;
    // nothing when either is unknown or they agree.
    static void LogOtherRate(const std::string& id, double clipFps, double channel);
    // A catalogued length as clients are told it (see GetIdSize).
    cTime HouseDuration(cTime stored, double clipFps) const;

    // Database writer (StorageDatabase.cpp). Every write of a single ID goes
    // through its queue, in order, and runs on the writer thread: a database
    // that another process holds makes only that thread wait, never a query,
    // the folder watch or the inspector; nothing is lost meanwhile. The
    // writer commits what has queued up in one transaction (up to
    // kWriteGroup writes), so a probe pass costs one commit per group, not
    // one per file; the probed IDs are reported after their commit.
    using SqliteRetryPauseFn = std::function<bool(int sec)>;
    struct PendingWrite {
        enum Kind { pw_Insert, pw_Remove, pw_Facts, pw_Protect, pw_Rename } kind = pw_Insert;
        VdcpId id;
        std::string oldId;                 // pw_Rename: the row copied to id
        int protect = 0;                   // pw_Protect
        bool unavailable = false;          // pw_Remove: keep the row, marked unavailable
        std::string dur, fmt, asp;         // pw_Facts
        double fps = 0.0;
        int bps = 0;
        bool report = false;               // pw_Facts: report the ID added once committed
    };
    // Takes the probed facts into the catalogue and queues their database
    // write (reported once committed) in `batch`; nothing for an ID that
    // left the catalogue meanwhile.
    void CatalogueProbedFacts(const VdcpId& entry, VdcpIdExt& rec, const ProbedText& text,
                              std::vector<PendingWrite>& batch);
    void QueueWrite(PendingWrite w);
    // Queues `writes` at once (they are moved out), so that the writer takes
    // them as one group.
    void QueueWrites(std::vector<PendingWrite>& writes);
    static void DatabaseWriter(StorageWatcher* sw);
    void DatabaseWriterLocal();
    // Runs the writes of `group` in one transaction, in order, logging each
    // one that could not be written. Waits while the database is busy unless
    // `patient` is false; false when it gave up waiting (nothing written).
    bool RunWriteGroup(const std::vector<PendingWrite>& group, bool patient);
    // Binds and steps one write on `stmt`, prepared from WriteSql(w).
    static int StepWrite(sqlite3_stmt* stmt, const PendingWrite& w, const SqliteRetryPauseFn& pause);
    static const char* WriteSql(const PendingWrite& w);
    // After a group is committed: the settled IDs still catalogued as settled
    // go to the server.
    void ReportWritten(const std::vector<PendingWrite>& group);
    void LogUnwritten(const PendingWrite& w, const char* why);
    void StartWriter();
    void StopWriter();

    // Reads the folder (`newPath` with `newExt` when given, else the current
    // one) without storageLock, then puts the new catalogue in place of the
    // old (which `before` receives) and records the IDs in the database
    // without storageLock: queries answer from memory all along.
    bool ScanStorage(const std::string* newPath, const std::string* newExt, std::vector<VdcpId>* before);
    // The bulk update of `ids`; dbLock held.
    bool UpdateDatabaseLocked(const std::vector<VdcpId>& ids);

    // Catalogue changes that keep idIndex in step; storageLock held.
    void AppendCatalogued(const VdcpId& id);
    void EraseCatalogued(size_t index);
    void ClearCatalogue();

    // The ID rules: `name` is a clip file name; `id` receives its ID.
    bool NameToId(const std::string& name, std::string& id);
    static bool IdFromName(const std::string& name, const std::string& extension, std::string& id);
    // A catalogued clip file was written again: it goes back into transfer.
    void MarkRewritten(const std::string& id, int64_t modTime);
    // A clip file appeared or was written: a catalogued ID goes back into
    // transfer; an unknown one is catalogued when `addIfNew`.
    void FileArrived(const std::string& id, const std::string& file, bool addIfNew);

    // A folder change the server makes itself (a delete or a rename), whose
    // watch event is then only a late echo. Entries older than a minute are
    // dropped: a watch that never reports must not leave them for ever.
    struct OwnChange {
        efsw::Action action;
        std::string filename;      // the name removed, or the new name of a rename
        std::string oldFilename;   // a rename's old name
        std::chrono::steady_clock::time_point at;
    };
    // storageLock held.
    void ExpectOwnChange(efsw::Action action, const std::string& filename, const std::string& oldFilename);
    void ForgetOwnChange(efsw::Action action, const std::string& filename, const std::string& oldFilename);
    // Notes that the watch saw clip `id` go (removed or renamed away).
    void NoteVanished(const std::string& id);
    // True (and the expectation consumed) when the event is an echo of one.
    bool TakeOwnChange(efsw::Action action, const std::string& filename, const std::string& oldFilename);
    // Marks the protected IDs of the database in the catalogue; dbLock held.
    void LoadProtection(sqlite3* conn);

public:
    // For tests: runs on the inspector thread between probing a file and
    // storing what the probe found.
    void SetProbeHook(std::function<void(const std::string& id)> hook)
    {
        std::lock_guard<std::mutex> lk(hookLock);
        probeHook = std::move(hook);
    }

    // For tests: runs in SetNewStorage after the new folder's watch is made
    // and before its ID is recorded.
    void SetWatchAddedHook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lk(hookLock);
        watchAddedHook = std::move(hook);
    }

private:
    std::mutex hookLock;   // guards probeHook, watchAddedHook; taken alone
    std::function<void(const std::string& id)> probeHook;
    std::function<void()> watchAddedHook;
    // Files that gave no duration, with the (last-write time, size) they
    // had then: probed again only when that changes. Inspector thread only.
    std::map<std::string, std::pair<int64_t, uintmax_t>> probedWithoutDuration;
    // The size each catalogued file had when it last settled, so that the
    // rescan also catches a file changed in place with its time kept.
    // Inspector thread only.
    std::unordered_map<std::string, uintmax_t> settledSizes;

    bool isStorageVaild = false;   // written by the configuring thread only
    bool setUnavailable = false;
    std::atomic<bool> inspectorInProgress{false};
    std::thread* mInspector = nullptr;   // owned; started and joined by the configuring thread
    std::atomic<int> inspectorTimeout{5};
    std::atomic<double> channelFps{0.0};

    // Guards the use of db: every statement runs under it (the writer's
    // groups, the bulk update and cleanup, the inspector's lookups), so two
    // threads never use the one connection at once; and its closing. A scan
    // holds it from putting the new catalogue in place until that
    // catalogue's rows are committed, so every write queued for the new
    // catalogue finds its row.
    std::mutex dbLock;
    // Guards fileNames, fileData, idIndex, catalogueGeneration, mediaPath,
    // ext, dbPath, the db pointer, scanSizes, scanSizesAt and ownChanges. Never held
    // across database or folder work. Recursive: the catalogue's operations
    // call one another.
    std::recursive_mutex storageLock;
    sqlite3* db = nullptr;
    // Counts the scans that replaced the whole catalogue: the inspector's
    // rescan, which reads the folder without the lock, applies nothing it
    // read from a folder that was replaced meanwhile.
    uint64_t catalogueGeneration = 0;
    // The sizes the last scan read, by ID, and when: the first of the two
    // size readings of the next transfer check, which then waits only for
    // the rest of the 5 seconds. Taken by the inspector's next pass.
    // Each with the file's last-write time then.
    std::unordered_map<std::string, std::pair<uintmax_t, int64_t>> scanSizes;
    std::chrono::steady_clock::time_point scanSizesAt;
    std::string dbPath;
    std::string mediaPath;
    std::string ext;
    std::vector<VdcpId> fileNames;
    std::vector<VdcpIdExt> fileData;
    // ID -> its position in fileNames and fileData: every lookup by ID is
    // constant time, whatever the size of the catalogue.
    std::unordered_map<std::string, size_t> idIndex;
    // The server's own folder changes whose watch events are awaited.
    std::vector<OwnChange> ownChanges;   // guarded by storageLock
    // Clip names the watch reported removed (or renamed away) since the
    // inspector's last folder read began, with the count of such events at
    // the time: a name that read listed and that vanished after it is not
    // catalogued from it. Guarded by storageLock.
    std::unordered_map<std::string, uint64_t> vanishedAt;
    uint64_t folderEventSeq = 0;   // guarded by storageLock

    // Wakes the inspector's sleeps and the database retry pauses on a stop;
    // guards nothing else.
    std::mutex pauseLock;
    std::condition_variable pauseWake;
    std::atomic<bool> closing{false};   // the destructor has begun

    // Guards pendingWrites; taken alone (nothing else is taken under it but logMtx).
    std::mutex writesLock;
    std::condition_variable writesWake;   // a write was queued, or the writer is told to stop
    std::deque<PendingWrite> pendingWrites;
    std::atomic<bool> writerInProgress{false};
    std::thread* dbWriter = nullptr;   // owned; started and stopped with the inspector

    efsw::FileWatcher fWatch;
    std::atomic<efsw::WatchID> watchId{efsw::Errors::Unspecified};
    std::atomic<bool> watchPending{false};   // a watch is being installed: its ID is not recorded yet
    CatalogueReports* reports = nullptr;   // not owned; may be null
};

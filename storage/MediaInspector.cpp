// StorageWatcher: the media inspector thread. In passes inspectorTimeout
// seconds apart it holds back files that are still being written until two
// size readings 5 seconds apart agree, takes the stored facts of unchanged
// files from the media database, probes the others with MediaInfo, stores the
// results, and reports each settled ID to the server. With nothing in
// transfer, a pass also rescans the folder for changes the watch missed.
#include "storage/StorageWatcher.h"

#include "storage/CatalogueReports.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/TimecodeRule.h"
#include "storage/DecodeCheck.h"
#include "storage/FolderScan.h"
#include "storage/ProbeDuration.h"
#include "storage/SqliteRetry.h"
#include "storage/StorageStatements.h"

#include <MediaInfo/MediaInfo.h>
#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <locale.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <new>
#include <unordered_map>
#include <unordered_set>

namespace fs = boost::filesystem;

namespace {

// Marks the inspector's own thread, whose database waits end when it is told to stop.
thread_local bool onInspectorThread = false;

// A file counts as complete when two size readings this far apart agree.
constexpr int kTransferCheckSeconds = 5;
// InspectorPause: the pass period, inspectorTimeout.
constexpr int kPassPeriod = -1;
// Probe results are cut to this many bytes.
constexpr size_t kResultBytes = 256;
// Probe results are committed in batches of at most this many files, and a
// batch waits at most this long for more.
constexpr size_t kProbeBatch = 200;
constexpr auto kProbeBatchWait = std::chrono::seconds(1);
// From this many IDs on, stored facts are read in one pass over the table.
constexpr size_t kLookupScanMin = 64;
// Restored IDs go to the server in lists of this many, or an eighth of
// those being restored when that is more: every command port sorts its lists
// once per report, so a restart costs a fixed number of sorts, whatever the
// size of the catalogue.
constexpr size_t kReportBatch = 2048;
constexpr size_t kReportBatchesPerRestore = 8;
// After a failed attempt, the inspector tries to open the database again this much later.
constexpr std::chrono::seconds kDatabaseRetry{60};

std::string Narrow(const MediaInfoLib::String& text)
{
    char buf[kResultBytes + 1] = {0};
    size_t n = wcstombs(buf, text.c_str(), kResultBytes);
    if (n == size_t(-1)) return std::string();
    return std::string(buf, n);
}

// Size and last-write time of a regular file, in one stat; false when it
// cannot be read or is no regular file.
bool FileStamp(const fs::path& file, uintmax_t& size, int64_t& modTime)
{
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = uintmax_t(st.st_size);
    modTime = int64_t(st.st_mtime);
    return true;
}

std::string ColumnText(sqlite3_stmt* stmt, int col)
{
    const unsigned char* t = sqlite3_column_text(stmt, col);
    return t ? reinterpret_cast<const char*>(t) : std::string();
}

}  // namespace

void StorageWatcher::MediaInspector(StorageWatcher* sw)
{
    onInspectorThread = true;
    // File names and MediaInfo's texts are UTF-8 whatever the process locale;
    // the conversions to and from wide text follow this thread's locale.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    locale_t previous = utf8 ? uselocale(utf8) : locale_t(0);

    while (sw->inspectorInProgress) {
        if (RunThreadBody("StorageWatcher::MediaInspector", [sw] { sw->MediaInspectorLocal(); })) continue;
        // A fault that recurs at once must not spin the thread and flood the log.
        sw->InspectorPause(kPassPeriod);
    }

    if (utf8) {
        uselocale(previous);
        freelocale(utf8);
    }
}

bool StorageWatcher::InspectorPause(int seconds)
{
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lk(pauseLock);
    for (;;) {
        if (!inspectorInProgress) return false;
        // The pass period is read again on every wake: SetInspectorTimeout
        // may shorten a pause already under way.
        const int limit = seconds < 0 ? inspectorTimeout.load() : seconds;
        const auto deadline = start + std::chrono::seconds(limit);
        if (std::chrono::steady_clock::now() >= deadline) return true;
        pauseWake.wait_until(lk, deadline);
    }
}

bool StorageWatcher::InspectorPauseUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lk(pauseLock);
    for (;;) {
        if (!inspectorInProgress) return false;
        if (std::chrono::steady_clock::now() >= deadline) return true;
        pauseWake.wait_until(lk, deadline);
    }
}

void StorageWatcher::WakePauses()
{
    {
        // Taken so that a sleeper between its test and its wait cannot miss the wake.
        std::lock_guard<std::mutex> lk(pauseLock);
    }
    pauseWake.notify_all();
}

bool StorageWatcher::RetryAbandoned() const
{
    return closing || (onInspectorThread && !inspectorInProgress);
}

bool StorageWatcher::RetryPause(int seconds)
{
    std::unique_lock<std::mutex> lk(pauseLock);
    pauseWake.wait_for(lk, std::chrono::seconds(seconds), [this] { return RetryAbandoned(); });
    return !RetryAbandoned();
}

void StorageWatcher::MediaInspectorLocal()
{
    MsgToLog(L_DEBUG, "Media Inspector started.\n");
    // Without the database the inspector still settles, probes and reports
    // from memory, and tries to open it again now and then.
    auto nextDatabaseTry = std::chrono::steady_clock::now();
    if (!OpenDatabase()) nextDatabaseTry += kDatabaseRetry;

    for (;;) {
        if (!inspectorInProgress) {
            MsgToLog(L_DEBUG, "Media Inspector terminated.\n");
            return;
        }
        std::string folder, extension;
        {
            std::lock_guard<std::recursive_mutex> lk(storageLock);
            folder = mediaPath;
            extension = ext;
        }
        boost::system::error_code ec;
        if (folder.empty() || !fs::is_directory(folder, ec)) {
            InspectorPause(kPassPeriod);
            continue;
        }

        // Without the database everything is probed; it is tried again now and then.
        const auto ensureDatabase = [this, &nextDatabaseTry] {
            bool open;
            {
                std::lock_guard<std::recursive_mutex> lk(storageLock);
                open = db != nullptr;
            }
            if (!open && std::chrono::steady_clock::now() >= nextDatabaseTry && !OpenDatabase())
                nextDatabaseTry = std::chrono::steady_clock::now() + kDatabaseRetry;
        };

        std::vector<std::string> idList;
        uint64_t generation = 0;
        GetTransferInProgress(idList, &generation);
        {
            // A new folder was put in place since the pass began: start again with it.
            std::lock_guard<std::recursive_mutex> lk(storageLock);
            if (mediaPath != folder || ext != extension) continue;
        }
        std::vector<VdcpId> inspectorList;
        std::vector<StoredRow> rows;   // the stored row of each entry of inspectorList
        if (!idList.empty()) {
            std::vector<std::string> fNamesList;
            fNamesList.reserve(idList.size());
            for (const std::string& id : idList) fNamesList.push_back(id + extension);
            std::vector<uintmax_t> szInitial, szNext;
            const auto firstReading = FirstSizeReading(idList, fNamesList, folder, generation, szInitial);
            if (!inspectorInProgress) {
                MsgToLog(L_DEBUG, "Media Inspector terminated.\n");
                return;
            }
            // The stored rows are read while the sizes settle; they are used
            // only for the files whose two readings agree.
            ensureDatabase();
            std::vector<StoredRow> stored;
            ReadStoredRows(idList, stored);
            if (!inspectorInProgress ||
                !InspectorPauseUntil(firstReading + std::chrono::seconds(kTransferCheckSeconds)) ||
                !inspectorInProgress) {
                MsgToLog(L_DEBUG, "Media Inspector terminated.\n");
                return;
            }
            std::vector<int64_t> times;
            StatFiles(folder, fNamesList, szNext, &times);
            settledSizes.reserve(settledSizes.size() + idList.size());
            size_t kept = 0;
            for (size_t i = 0; i < idList.size(); ++i) {
                if (szInitial[i] != szNext[i]) continue;   // still growing: measured again next pass
                settledSizes[idList[i]] = szNext[i];
                inspectorList.emplace_back(idList[i], times[i]);
                if (kept != i) stored[kept] = std::move(stored[i]);
                ++kept;
            }
            stored.resize(kept);
            rows.swap(stored);
            if (!inspectorInProgress) {
                MsgToLog(L_DEBUG, "Media Inspector terminated.\n");
                return;
            }
        }

        const size_t settledCount = inspectorList.size();
        GetNotUpdated(inspectorList);
        if (!inspectorList.empty()) {
            if (inspectorList.size() > settledCount) {
                std::vector<std::string> others;
                for (size_t i = settledCount; i < inspectorList.size(); ++i) others.push_back(inspectorList[i].first);
                ensureDatabase();
                std::vector<StoredRow> more;
                ReadStoredRows(others, more);
                for (StoredRow& r : more) rows.push_back(std::move(r));
            }
            LookUpStoredFacts(inspectorList, rows);
        }
        if (!inspectorInProgress) {
            MsgToLog(L_DEBUG, "Media Inspector terminated.\n");
            return;
        }
        if (!inspectorList.empty()) ProbeFiles(inspectorList, folder, extension);
        InspectorPause(kPassPeriod);
    }
}

void StorageWatcher::GetTransferInProgress(std::vector<std::string>& list, uint64_t* generation)
{
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        for (size_t i = 0; i < fileNames.size(); ++i)
            if (fileData[i].transferInProgress) list.push_back(fileNames[i].first);
        if (generation) *generation = catalogueGeneration;
    }
    if (!list.empty()) return;

    // Nothing in transfer: bring the catalogue in line with the folder. The
    // catalogue is copied before the folder is read, so that a clip that the
    // watch catalogues meanwhile is never taken for a removed one. A folder
    // that cannot be read completely changes nothing: a passing read error
    // must not withdraw clips that are still there.
    std::vector<std::string> oldIds;
    std::vector<int64_t> oldTimes;
    std::string folder, extension;
    uint64_t scanned, eventsBefore;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        // Names that vanish from now on are noted afresh: a file this read
        // lists and the watch then reports gone is not catalogued from it.
        vanishedAt.clear();
        eventsBefore = folderEventSeq;
        for (const VdcpId& v : fileNames) {
            oldIds.push_back(v.first);
            oldTimes.push_back(v.second);
        }
        folder = mediaPath;
        extension = ext;
        scanned = catalogueGeneration;
    }
    // One stat per clip file: whether it is a regular file, its size and time.
    std::vector<std::string> newIds;
    std::unordered_map<std::string, std::pair<uintmax_t, int64_t>> inFolder;
    boost::system::error_code ec;
    if (!fs::is_directory(folder, ec)) return;
    std::string error;
    const bool complete = ForEachRegularFile(
        folder,
        [&newIds, &inFolder, &extension](const std::string& name, const struct stat& st) {
            std::string id;
            if (!IdFromName(name, extension, id)) return;
            inFolder.emplace(id, std::make_pair(uintmax_t(st.st_size), int64_t(st.st_mtime)));
            newIds.push_back(id);
        },
        error);
    if (!complete) return;
    {
        // A new folder was put in place meanwhile: what was read here is not its content.
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        if (catalogueGeneration != scanned) return;
    }

    const std::unordered_set<std::string> catalogued(oldIds.begin(), oldIds.end());
    for (const std::string& id : newIds) {
        size_t index;
        if (catalogued.count(id) || FindIdIndexByName(id, index)) continue;
        {
            std::lock_guard<std::recursive_mutex> lk(storageLock);
            auto gone = vanishedAt.find(id);
            if (gone != vanishedAt.end() && gone->second > eventsBefore) continue;   // removed since it was read
        }
        MsgToLog(L_DEBUG, "StorageWatcher detect new file %s.\n", id.c_str());
        VdcpId entry(id, inFolder[id].second);
        AddToStorage(entry);
    }
    for (size_t i = 0; i < oldIds.size(); ++i) {
        const std::string& id = oldIds[i];
        auto present = inFolder.find(id);
        if (present != inFolder.end()) {
            // Written without a close the watch would see (a truncate, a
            // writer still holding it open): the time or the size tells.
            const uintmax_t size = present->second.first;
            const int64_t t = present->second.second;
            auto settled = settledSizes.find(id);
            if (t != oldTimes[i] || (settled != settledSizes.end() && settled->second != size)) {
                MsgToLog(L_DEBUG, "StorageWatcher detect changed file %s.\n", id.c_str());
                MarkRewritten(id, t);
            }
            continue;
        }
        settledSizes.erase(id);
        boost::system::error_code sec;
        if (fs::is_regular_file(fs::path(folder) / (id + extension), sec)) continue;
        MsgToLog(L_DEBUG, "StorageWatcher detect removed file %s.\n", id.c_str());
        VdcpId entry(id, 0);
        RemoveFromStorage(entry);
    }
}

std::chrono::steady_clock::time_point StorageWatcher::FirstSizeReading(const std::vector<std::string>& ids,
                                                                        const std::vector<std::string>& names,
                                                                        const std::string& folder,
                                                                        uint64_t generation,
                                                                        std::vector<uintmax_t>& sizes)
{
    // A restart reads every file once in its scan; reading them all again
    // here would cost a stat per clip of the catalogue for nothing. A file
    // whose time changed since the scan (the watch saw it written) is read
    // again, so its two readings are both of what it is now.
    std::unordered_map<std::string, std::pair<uintmax_t, int64_t>> scanned;
    std::chrono::steady_clock::time_point at;
    std::vector<char> have(ids.size(), 0);
    sizes.assign(ids.size(), UINTMAX_MAX);
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        scanned.swap(scanSizes);
        at = scanSizesAt;
        if (generation == catalogueGeneration && !scanned.empty()) {
            for (size_t i = 0; i < ids.size(); ++i) {
                auto reading = scanned.find(ids[i]);
                auto entry = idIndex.find(ids[i]);
                if (reading == scanned.end() || entry == idIndex.end() ||
                    fileNames[entry->second].second != reading->second.second)
                    continue;
                sizes[i] = reading->second.first;
                have[i] = 1;
            }
        }
    }
    std::vector<std::string> unread;
    std::vector<size_t> unreadAt;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (have[i]) continue;
        unread.push_back(names[i]);
        unreadAt.push_back(i);
    }
    if (unread.empty()) return at;
    const auto now = std::chrono::steady_clock::now();
    std::vector<uintmax_t> fresh;
    StatFiles(folder, unread, fresh, nullptr);
    for (size_t k = 0; k < unreadAt.size(); ++k) sizes[unreadAt[k]] = fresh[k];
    return now;
}

void StorageWatcher::GetNotUpdated(std::vector<VdcpId>& list)
{
    std::vector<VdcpId> candidates;
    std::string folder, extension;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        for (size_t i = 0; i < fileNames.size(); ++i) {
            const VdcpIdExt& d = fileData[i];
            if (d.available && !d.transferInProgress && d.duration == 0) candidates.push_back(fileNames[i]);
        }
        folder = mediaPath;
        extension = ext;
    }
    // A file that gave no duration is probed again only once it changed: a
    // damaged file would otherwise be read every pass. They come after the
    // clips that have just settled.
    for (const VdcpId& id : candidates) {
        auto probed = probedWithoutDuration.find(id.first);
        if (probed != probedWithoutDuration.end()) {
            uintmax_t size;
            int64_t modTime;
            if (FileStamp(fs::path(folder) / (id.first + extension), size, modTime) &&
                probed->second.first == modTime && probed->second.second == size)
                continue;
            probedWithoutDuration.erase(probed);
        }
        list.push_back(id);
    }
}

bool StorageWatcher::TakeStoredFacts(VdcpId& entry, const StoredRow& row, std::vector<VdcpId>& restored)
{
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    size_t k;
    const bool catalogued = FindIdIndexByName(entry, k);
    if (row.modDate != entry.second) {
        // Changed since it was probed: only the protection carries over.
        if (catalogued) fileData[k].protect = row.facts.protect;
        return false;
    }
    if (row.facts.duration == 0) {
        // Probed again below in this pass, which settles and reports it.
        if (catalogued) {
            fileNames[k] = entry;
            fileData[k].protect = row.facts.protect;
        }
        return false;
    }
    if (catalogued) {
        const VdcpIdExt& was = fileData[k];
        if (was.transferInProgress != 0 || was.duration != row.facts.duration) restored.push_back(entry);
        fileNames[k] = entry;
        fileData[k] = row.facts;
    }
    return true;
}

void StorageWatcher::ReportAddedList(std::vector<VdcpId>& list)
{
    if (reports && !list.empty()) reports->ReportIdAddedList(list);
    list.clear();
}

void StorageWatcher::ReadStoredRows(const std::vector<std::string>& ids, std::vector<StoredRow>& rows)
{
    rows.assign(ids.size(), StoredRow());
    if (ids.empty()) return;
    std::lock_guard<std::mutex> dk(dbLock);
    sqlite3* conn;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        conn = db;
    }
    if (!conn) return;
    // Few IDs are looked up one by one through the table's index; many (a
    // restart) in one pass over the table, which costs the same whatever
    // the number of IDs: never a query per clip of a whole catalogue.
    const bool scan = ids.size() >= kLookupScanMin;
    sqlite3_stmt* stmt = nullptr;
    const auto pause = [this](int s) { return RetryPause(s); };
    if (SqlitePrepareWithTimeout(conn, scan ? storageLookupAll : storageLookup, &stmt, 1, pause) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return;
    }
    // The row's columns protect, modDate, duration, format, aspect,
    // frameRate, sampleRate, from `col` on.
    const auto take = [stmt](int col, StoredRow& row) {
        row.found = true;
        row.facts.protect = sqlite3_column_int(stmt, col);
        row.modDate = sqlite3_column_int64(stmt, col + 1);
        row.facts.transferInProgress = 0;
        row.facts.duration = CharToCTime(ColumnText(stmt, col + 2).c_str());
        row.facts.format = ColumnText(stmt, col + 3);
        row.facts.aspect = ColumnText(stmt, col + 4);
        row.facts.frameRate = sqlite3_column_double(stmt, col + 5);
        row.facts.sampleRate = sqlite3_column_int(stmt, col + 6);
    };
    if (scan) {
        std::unordered_map<std::string, size_t> pending;
        pending.reserve(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) pending.emplace(ids[i], i);
        std::string id;
        while (inspectorInProgress && !pending.empty()) {
            if (SqliteStepWithTimeout(stmt, 1, pause) != SQLITE_ROW) break;
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            if (!text) continue;
            id.assign(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, 0)));
            auto it = pending.find(id);
            if (it == pending.end()) continue;
            take(1, rows[it->second]);
            pending.erase(it);
        }
    } else {
        for (size_t i = 0; i < ids.size() && inspectorInProgress; ++i) {
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, ids[i].data(), int(ids[i].size()), SQLITE_TRANSIENT);
            if (SqliteStepWithTimeout(stmt, 1, pause) == SQLITE_ROW) take(0, rows[i]);
        }
    }
    sqlite3_finalize(stmt);
}

void StorageWatcher::LookUpStoredFacts(std::vector<VdcpId>& inspectorList, std::vector<StoredRow>& rows)
{
    // Settled from the database; the rest is probed, in the list's order.
    std::vector<char> settled(inspectorList.size(), 0);
    std::vector<VdcpId> restored;
    // Reported as they are restored, so that the first clips of a large
    // catalogue are ready long before the last; never under storageLock.
    const size_t batch = std::max(kReportBatch, inspectorList.size() / kReportBatchesPerRestore);
    for (size_t i = 0; i < inspectorList.size(); ++i) {
        if (!rows[i].found) continue;
        settled[i] = TakeStoredFacts(inspectorList[i], rows[i], restored);
        if (restored.size() >= batch) ReportAddedList(restored);
    }
    ReportAddedList(restored);
    rows.clear();

    std::vector<VdcpId> toProbe;
    for (size_t i = 0; i < inspectorList.size(); ++i)
        if (!settled[i]) toProbe.push_back(std::move(inspectorList[i]));
    inspectorList.swap(toProbe);
}

void StorageWatcher::CheckPlayable(const std::string& id, const std::string& path, VdcpIdExt& rec, std::string& dur)
{
    // MediaInfo reads headers that FFmpeg, which plays the clip, may not be
    // able to decode, and a header may state more than the file holds: one
    // decode per new clip says which. A clip that cannot play has no
    // duration, so it is catalogued not ready to play.
    double stated = 0.0;
    if (rec.frameRate > 0) {
        // The probe's labels count whole labels a second; the clip's frames
        // run at its true rate (1001/30000 s each at 29.97).
        const int64_t us = TimecodeRule(rec.frameRate, false).Microseconds(CharToCTime(dur.c_str()));
        if (us > 0) stated = double(us) / 1e6;
    }
    const DecodeCheck check = CheckClipDecodes(path, stated);
    if (!check.playable) {
        MsgToLog(L_ERROR, "Media Inspector: %s cannot be played: %s.\n", id.c_str(), check.reason.c_str());
        rec.duration = 0;
        dur = notAvail;
        return;
    }
    if (check.heldSeconds < 0) return;
    const std::string held = TimecodeFromMilliseconds(check.heldSeconds * 1000.0, rec.frameRate);
    MsgToLog(L_WARN, "Media Inspector: %s holds %0.3f s of pictures, less than its header states (%s).\n", id.c_str(),
             check.heldSeconds, dur.c_str());
    dur = held.empty() ? notAvail : held;
    rec.duration = CharToCTime(dur.c_str());
}

// The texts stored for a probed clip; "n/a" for what could not be read.
struct StorageWatcher::ProbedText {
    std::string dur = notAvail, fmt = notAvail, asp = notAvail;
};

// A file's size and last-write time, read in one stat.
struct StorageWatcher::FileStampReading {
    bool ok = false;
    uintmax_t size = 0;
    int64_t time = -1;
};

bool StorageWatcher::ReadMediaFacts(const std::string& id, const std::string& path, VdcpIdExt& rec,
                                    ProbedText& text)
{
    const size_t wideLength = mbstowcs(nullptr, path.c_str(), 0);
    if (wideLength == size_t(-1)) {
        MsgToLog(L_ERROR, "Media Inspector: cannot convert file path: %s\n", path.c_str());
        return false;
    }
    std::wstring widePath;
    try {
        widePath.assign(wideLength + 1, L'\0');
    } catch (const std::bad_alloc&) {
        MsgToLog(L_ERROR, "Media Inspector: OUT OF MEMORY when converting file path: %s\n", path.c_str());
        return false;
    }
    mbstowcs(&widePath[0], path.c_str(), wideLength + 1);
    widePath.resize(wideLength);
    MediaInfoLib::MediaInfo mi;
    if (mi.Open(widePath) == 0) {
        MsgToLog(L_ERROR, "Media Inspector: Cannot analyze ID: %s\n", id.c_str());
        return false;
    }
    MsgToLog(L_DEBUG, "Media Inspector: analyzing %s ...\n", id.c_str());
    text.dur = ProbedDuration(Narrow(mi.Get(MediaInfoLib::Stream_Video, 0, L"Duration/String4")),
                              Narrow(mi.Get(MediaInfoLib::Stream_Video, 0, L"Duration")),
                              Narrow(mi.Get(MediaInfoLib::Stream_General, 0, L"Duration")),
                              Narrow(mi.Get(MediaInfoLib::Stream_Video, 0, L"FrameRate")));
    text.fmt = Narrow(mi.Get(MediaInfoLib::Stream_Video, 0, L"Format"));
    text.asp = Narrow(mi.Get(MediaInfoLib::Stream_Video, 0, L"DisplayAspectRatio/String"));
    const std::string fps = Narrow(mi.Get(MediaInfoLib::Stream_Video, 0, L"FrameRate"));
    const std::string bps = Narrow(mi.Get(MediaInfoLib::Stream_Audio, 0, L"SamplingRate"));
    rec.duration = CharToCTime(text.dur.c_str());
    rec.format = text.fmt;
    rec.aspect = text.asp;
    rec.frameRate = atof(fps.c_str());
    rec.sampleRate = atoi(bps.c_str());
    LogOtherRate(id, rec.frameRate, channelFps);
    mi.Close();
    CheckPlayable(id, path, rec, text.dur);
    return true;
}

bool StorageWatcher::ProbedFileChanged(const VdcpId& entry, const std::string& path, const FileStampReading& before,
                                       FileStampReading& after)
{
    after.ok = FileStamp(path, after.size, after.time);
    if (before.ok && (!after.ok || after.size != before.size || after.time != before.time ||
                      (entry.second >= 0 && before.time != entry.second))) {
        MsgToLog(L_MSG, "Media Inspector: %s changed while it was analyzed; analyzed again once settled.\n",
                 entry.first.c_str());
        if (after.ok) MarkRewritten(entry.first, after.time);
        return true;
    }
    if (after.ok) settledSizes[entry.first] = after.size;
    return false;
}

void StorageWatcher::CatalogueProbedFacts(const VdcpId& entry, VdcpIdExt& rec, const ProbedText& text,
                                          std::vector<PendingWrite>& batch)
{
    bool catalogued = false, announce = false;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        size_t k;
        if (FindIdIndexByName(entry, k)) {
            catalogued = true;
            const VdcpIdExt& was = fileData[k];
            // Announced when it settles, and again only when its facts change:
            // a clip without a duration is probed every pass, not re-announced.
            announce = was.transferInProgress != 0 || was.duration != rec.duration;
            rec.protect = was.protect;
            fileData[k] = rec;
        }
    }
    // An ID that left the catalogue meanwhile is neither written back (its
    // row was removed or marked unavailable) nor reported.
    if (!catalogued) return;
    PendingWrite w;
    w.kind = PendingWrite::pw_Facts;
    w.id = entry;
    w.dur = text.dur;
    w.fmt = text.fmt;
    w.asp = text.asp;
    w.fps = rec.frameRate;
    w.bps = rec.sampleRate;
    // Reported by the writer once the facts are committed: a crash never
    // loses a clip the clients were told about.
    w.report = announce;
    batch.push_back(std::move(w));
}

void StorageWatcher::ProbeFiles(std::vector<VdcpId>& inspectorList, const std::string& folder,
                                const std::string& extension)
{
    // The facts go to the writer in batches, committed in one transaction
    // each: a batch is handed over once it is full or has waited long enough
    // that its clips should be on the clients' lists.
    std::vector<PendingWrite> batch;
    auto batchStart = std::chrono::steady_clock::now();
    const auto handOver = [this, &batch] {
        if (!batch.empty()) QueueWrites(batch);
        batch.clear();
    };
    // In order: the clips that have just settled come first.
    for (size_t next = 0; next < inspectorList.size(); ++next) {
        if (batch.size() >= kProbeBatch || std::chrono::steady_clock::now() - batchStart >= kProbeBatchWait) {
            handOver();
            batchStart = std::chrono::steady_clock::now();
        }
        VdcpId entry = inspectorList[next];

        const std::string path = (fs::path(folder) / (entry.first + extension)).string();
        FileStampReading before;
        before.ok = FileStamp(path, before.size, before.time);
        VdcpIdExt rec;
        ProbedText text;
        const bool opened = ReadMediaFacts(entry.first, path, rec, text);
        if (!opened) {
            text = ProbedText();
            rec.duration = 0;
            rec.format = rec.aspect = notAvail;
            rec.frameRate = 0.0;
            rec.sampleRate = 0;
        }
        rec.transferInProgress = 0;

        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lk(hookLock);
            hook = probeHook;
        }
        if (hook) hook(entry.first);
        // A file written again while it was probed: these facts may be the
        // old file's. It goes back into transfer and is probed once settled.
        FileStampReading after;
        if (ProbedFileChanged(entry, path, before, after)) {
            if (!inspectorInProgress) break;
            continue;
        }
        if (opened && rec.duration == 0 && after.ok)
            probedWithoutDuration[entry.first] = std::make_pair(after.time, after.size);
        else
            probedWithoutDuration.erase(entry.first);

        CatalogueProbedFacts(entry, rec, text, batch);
        if (!inspectorInProgress) break;
    }
    handOver();
    inspectorList.clear();
}

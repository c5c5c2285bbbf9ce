// StorageWatcher: the media database ("MediaDB" in the log), one SQLite file
// in the database folder, holding per clip ID what the inspector learned and
// the file time at which it learned it.
#include "storage/StorageWatcher.h"

#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "storage/SqliteRetry.h"
#include "storage/StorageStatements.h"

#include <boost/filesystem.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// Most writes one transaction of the writer carries: a probe pass of many
// files costs a commit per group, and a group never holds the database long.
constexpr size_t kWriteGroup = 256;

bool IsBusy(int rc)
{
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

bool Pause(const SqliteRetryPause& pause, int sec)
{
    if (pause) return pause(sec);
    std::this_thread::sleep_for(std::chrono::seconds(sec));
    return true;
}

}  // namespace

int SqliteStepWithTimeout(sqlite3_stmt* stmt, int sec, const SqliteRetryPause& pause)
{
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (!IsBusy(rc) || !Pause(pause, sec)) return rc;
        // A statement that stopped on SQLITE_BUSY outside an explicit
        // transaction must be reset before it is stepped again.
        sqlite3_reset(stmt);
    }
}

int SqlitePrepareWithTimeout(sqlite3* db, const char* sql, sqlite3_stmt** stmt, int sec, const SqliteRetryPause& pause)
{
    for (;;) {
        int rc = sqlite3_prepare_v2(db, sql, -1, stmt, nullptr);
        if (!IsBusy(rc) || !Pause(pause, sec)) return rc;
    }
}

int SqliteExecWithTimeout(sqlite3* db, const char* sql, char** errMsg, int sec, const SqliteRetryPause& pause)
{
    for (;;) {
        if (errMsg && *errMsg) {
            sqlite3_free(*errMsg);
            *errMsg = nullptr;
        }
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, errMsg);
        if (!IsBusy(rc) || !Pause(pause, sec)) return rc;
    }
}

bool StorageWatcher::OpenDatabase()
{
    std::string file;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        if (db) return true;
        file = (fs::path(dbPath) / storageFileName).string();
    }
    const auto pause = [this](int s) { return RetryPause(s); };
    sqlite3* conn = nullptr;
    bool ready = false;
    int rc = sqlite3_open_v2(file.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_stmt* probe = nullptr;
        if (SqlitePrepareWithTimeout(conn, storageTableProbe, &probe, 1, pause) == SQLITE_OK) {
            // Another process holding the file is no reason to give up on it.
            int step = SqliteStepWithTimeout(probe, 1, pause);
            sqlite3_finalize(probe);
            if (step == SQLITE_ROW) {
                MsgToLog(L_DEBUG, "MediaDB is opened.\n");
                ready = true;
            } else if (SqliteExecWithTimeout(conn, storageCreate, nullptr, 1, pause) == SQLITE_OK) {
                MsgToLog(L_DEBUG, "MediaDB has been created.\n");
                ready = true;
            }
        }
        if (!ready) {
            sqlite3_close(conn);
            conn = nullptr;
        }
    }
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        if (db) {
            // Another thread opened it meanwhile.
            if (conn) sqlite3_close(conn);
            return true;
        }
        // When the open itself failed, the handle SQLite handed back stays in
        // db: the catalogue then works from memory and every statement on the
        // handle fails and is logged by its caller.
        db = conn;
    }
    if (ready) return true;
    MsgToLog(L_ERROR, "Cannot open or create MediaDB at: %s\n", fs::path(file).generic_string().c_str());
    return false;
}

// ---------------------------------------------------------------------------
// The database writer

void StorageWatcher::StartWriter()
{
    writerInProgress = true;
    dbWriter = new std::thread(DatabaseWriter, this);
}

void StorageWatcher::StopWriter()
{
    if (!dbWriter) return;
    writerInProgress = false;
    {
        std::lock_guard<std::mutex> lk(writesLock);
    }
    writesWake.notify_all();
    WakePauses();
    dbWriter->join();
    delete dbWriter;
    dbWriter = nullptr;
}

void StorageWatcher::QueueWrite(PendingWrite w)
{
    {
        std::lock_guard<std::mutex> lk(writesLock);
        pendingWrites.push_back(std::move(w));
    }
    writesWake.notify_all();
}

void StorageWatcher::QueueWrites(std::vector<PendingWrite>& writes)
{
    {
        std::lock_guard<std::mutex> lk(writesLock);
        for (PendingWrite& w : writes) pendingWrites.push_back(std::move(w));
    }
    writesWake.notify_all();
}

void StorageWatcher::DatabaseWriter(StorageWatcher* sw)
{
    RunThreadBody("StorageWatcher::DatabaseWriter", [sw] { sw->DatabaseWriterLocal(); });
}

void StorageWatcher::DatabaseWriterLocal()
{
    for (;;) {
        std::vector<PendingWrite> group;
        {
            std::unique_lock<std::mutex> lk(writesLock);
            writesWake.wait(lk, [this] { return !writerInProgress || !pendingWrites.empty(); });
            if (!writerInProgress) return;   // the owner writes what is left
            const size_t n = std::min(pendingWrites.size(), kWriteGroup);
            group.assign(pendingWrites.begin(), pendingWrites.begin() + long(n));
        }
        // Told to stop while another process held the database: the group
        // stays queued for the owner's last try.
        if (!RunWriteGroup(group, true)) return;
        {
            std::lock_guard<std::mutex> lk(writesLock);
            pendingWrites.erase(pendingWrites.begin(), pendingWrites.begin() + long(group.size()));
        }
        ReportWritten(group);
    }
}

const char* StorageWatcher::WriteSql(const PendingWrite& w)
{
    return w.kind == PendingWrite::pw_Insert ? storageInsertEmpty
           : w.kind == PendingWrite::pw_Facts ? storageInsertIdInfo
           : w.kind == PendingWrite::pw_Protect ? storageSetProtect
           : w.kind == PendingWrite::pw_Rename ? storageRename
           : w.unavailable                    ? storageSetUnavailable
                                              : storageRemove;
}

int StorageWatcher::StepWrite(sqlite3_stmt* stmt, const PendingWrite& w, const SqliteRetryPauseFn& pause)
{
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const std::string& id = w.id.first;
    switch (w.kind) {
    case PendingWrite::pw_Insert:
        sqlite3_bind_text(stmt, 1, id.data(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, w.id.second);
        break;
    case PendingWrite::pw_Facts:
        sqlite3_bind_int64(stmt, 1, w.id.second);
        sqlite3_bind_text(stmt, 2, w.dur.data(), int(w.dur.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, w.fmt.data(), int(w.fmt.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 4, w.asp.data(), int(w.asp.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(stmt, 5, w.fps);
        sqlite3_bind_int(stmt, 6, w.bps);
        sqlite3_bind_text(stmt, 7, id.data(), int(id.size()), SQLITE_TRANSIENT);
        break;
    case PendingWrite::pw_Remove:
        sqlite3_bind_text(stmt, 1, id.data(), int(id.size()), SQLITE_TRANSIENT);
        break;
    case PendingWrite::pw_Protect:
        sqlite3_bind_int(stmt, 1, w.protect);
        sqlite3_bind_text(stmt, 2, id.data(), int(id.size()), SQLITE_TRANSIENT);
        break;
    case PendingWrite::pw_Rename:
        sqlite3_bind_text(stmt, 1, id.data(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, w.oldId.data(), int(w.oldId.size()), SQLITE_TRANSIENT);
        break;
    }
    return SqliteStepWithTimeout(stmt, 1, pause);
}

bool StorageWatcher::RunWriteGroup(const std::vector<PendingWrite>& group, bool patient)
{
    if (group.empty()) return true;
    std::lock_guard<std::mutex> dk(dbLock);
    if (!OpenDatabase()) {
        for (const PendingWrite& w : group) LogUnwritten(w, nullptr);
        return true;
    }
    sqlite3* conn;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        conn = db;
    }
    // The writer waits while another process holds the file, until it is
    // told to stop; the owner's last try at closing does not wait.
    const SqliteRetryPause pause = [this, patient](int sec) {
        if (!patient) return false;
        std::unique_lock<std::mutex> lk(pauseLock);
        pauseWake.wait_for(lk, std::chrono::seconds(sec), [this] { return !writerInProgress.load(); });
        return writerInProgress.load();
    };

    char* err = nullptr;
    int rc = SqliteExecWithTimeout(conn, storageBeginWrite, &err, 1, pause);
    sqlite3_free(err);
    err = nullptr;
    if (IsBusy(rc)) return false;
    // Without a transaction (a database that cannot be written at all) each
    // write still gets its own try, and its failure its own log line.
    const bool inTransaction = rc == SQLITE_OK;

    std::unordered_map<const char*, sqlite3_stmt*> prepared;
    bool abandoned = false;
    for (const PendingWrite& w : group) {
        sqlite3_stmt*& stmt = prepared[WriteSql(w)];
        rc = stmt ? SQLITE_OK : SqlitePrepareWithTimeout(conn, WriteSql(w), &stmt, 1, pause);
        if (rc == SQLITE_OK) rc = StepWrite(stmt, w, pause);
        if (IsBusy(rc) && patient) {
            abandoned = true;
            break;
        }
        if (rc != SQLITE_DONE) LogUnwritten(w, nullptr);
    }
    for (auto& p : prepared) sqlite3_finalize(p.second);
    if (!abandoned && inTransaction) {
        rc = SqliteExecWithTimeout(conn, storageCommit, &err, 1, pause);
        if (rc != SQLITE_OK) {
            if (IsBusy(rc) && patient) {
                abandoned = true;
            } else {
                const std::string why = err ? err : sqlite3_errmsg(conn);
                for (const PendingWrite& w : group) LogUnwritten(w, why.c_str());
            }
        }
        sqlite3_free(err);
    }
    // Nothing half-written stays open: a later group starts clean.
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, storageRollback, nullptr, nullptr, nullptr);
    return !abandoned;
}

void StorageWatcher::ReportWritten(const std::vector<PendingWrite>& group)
{
    std::vector<VdcpId> settled;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        for (const PendingWrite& w : group) {
            size_t k;
            // Removed or written again since it was probed: not news.
            if (w.kind == PendingWrite::pw_Facts && w.report && FindIdIndexByName(w.id, k) &&
                fileData[k].transferInProgress == 0)
                settled.push_back(w.id);
        }
    }
    ReportAddedList(settled);
}

void StorageWatcher::LogUnwritten(const PendingWrite& w, const char* why)
{
    sqlite3* conn;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        conn = db;
    }
    if (!why) why = conn ? sqlite3_errmsg(conn) : "MediaDB is not open";
    const char* id = w.id.first.c_str();
    switch (w.kind) {
    case PendingWrite::pw_Insert:
        MsgToLog(L_WARN, "ID: %s added only to memory. Cannot add to MediaDB because of error: %s\n", id, why);
        break;
    case PendingWrite::pw_Remove:
        MsgToLog(L_WARN, "ID: %s removed only from memory. Cannot remove from MediaDB because of error: %s\n", id,
                 why);
        break;
    case PendingWrite::pw_Facts:
        MsgToLog(L_ERROR, "Media Inspector: cannot write results to MediaDB because of error: %s\n", why);
        break;
    case PendingWrite::pw_Protect:
        MsgToLog(L_WARN, "ID: %s delete protection set to %d only in memory. Cannot write it to MediaDB because of error: %s\n",
                 id, w.protect, why);
        break;
    case PendingWrite::pw_Rename:
        MsgToLog(L_WARN, "ID: %s (renamed from %s) renamed only in memory. Cannot write it to MediaDB because of error: %s\n",
                 id, w.oldId.c_str(), why);
        break;
    }
}

bool StorageWatcher::UpdateDatabase()
{
    std::lock_guard<std::mutex> dk(dbLock);
    std::vector<VdcpId> ids;
    CopyStorage(ids);
    return UpdateDatabaseLocked(ids);
}

// Works on a copy of the catalogue without storageLock: while another
// process holds the database, this waits and queries answer from memory.
bool StorageWatcher::UpdateDatabaseLocked(const std::vector<VdcpId>& ids)
{
    MsgToLog(L_DEBUG, "Updating MediaDB...\n");
    if (!OpenDatabase()) return false;
    if (ids.empty()) return true;
    sqlite3* conn;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        conn = db;
    }
    const auto pause = [this](int s) { return RetryPause(s); };

    char* err = nullptr;
    if (SqliteExecWithTimeout(conn, storageBeginWrite, &err, 1, pause) != SQLITE_OK) {
        MsgToLog(L_ERROR, "Cannot update MediaDB: %s\n", err ? err : sqlite3_errmsg(conn));
        sqlite3_free(err);
        return false;
    }
    // The IDs that have a row already are read in one pass: an insert would
    // leave their rows as they are, so a restart over an unchanged folder
    // inserts nothing and costs no lookup per clip.
    std::unordered_set<std::string> stored;
    sqlite3_stmt* stmt = nullptr;
    if (SqlitePrepareWithTimeout(conn, storageListIds, &stmt, 1, pause) == SQLITE_OK) {
        stored.reserve(ids.size());
        int rc;
        while ((rc = SqliteStepWithTimeout(stmt, 1, pause)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            if (text) stored.emplace(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, 0)));
        }
        if (rc != SQLITE_DONE) stored.clear();   // every ID gets its insert after all
    }
    sqlite3_finalize(stmt);
    stmt = nullptr;

    unsigned long long stepped = 0;
    if (SqlitePrepareWithTimeout(conn, storageInsertEmpty, &stmt, 1, pause) == SQLITE_OK) {
        for (const VdcpId& id : ids) {
            if (stored.count(id.first)) {
                ++stepped;
                continue;
            }
            sqlite3_reset(stmt);
            sqlite3_bind_text(stmt, 1, id.first.data(), int(id.first.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 2, id.second);
            // Waits like every other write while another process holds the file.
            if (SqliteStepWithTimeout(stmt, 1, pause) != SQLITE_DONE) break;
            ++stepped;
        }
    }
    sqlite3_finalize(stmt);
    const unsigned long long total = ids.size();
    if (stepped < total) MsgToLog(L_WARN, "%llu of %llu MediaDB records updated.\n", stepped, total);

    if (SqliteExecWithTimeout(conn, storageCommit, &err, 1, pause) != SQLITE_OK) {
        // Left open, the transaction would swallow every later write.
        MsgToLog(L_ERROR, "Cannot update MediaDB: %s\n", err ? err : sqlite3_errmsg(conn));
        sqlite3_free(err);
        if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, storageRollback, nullptr, nullptr, nullptr);
        return false;
    }
    MsgToLog(L_DEBUG, "%llu MediaDB records updated.\n", total);
    LoadProtection(conn);
    return true;
}

void StorageWatcher::LoadProtection(sqlite3* conn)
{
    const auto pause = [this](int s) { return RetryPause(s); };
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> ids;
    if (SqlitePrepareWithTimeout(conn, storageListProtected, &stmt, 1, pause) == SQLITE_OK) {
        int rc;
        while ((rc = SqliteStepWithTimeout(stmt, 1, pause)) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            if (text) ids.emplace_back(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, 0)));
        }
        if (rc != SQLITE_DONE) MsgToLog(L_WARN, "MediaDB: cannot read the delete-protected IDs: %s\n", sqlite3_errmsg(conn));
    }
    sqlite3_finalize(stmt);
    std::lock_guard<std::recursive_mutex> lk(storageLock);
    for (const std::string& id : ids) {
        size_t k;
        if (FindIdIndexByName(id, k)) fileData[k].protect = 1;
    }
}

bool StorageWatcher::CleanupDatabase()
{
    MsgToLog(L_DEBUG, "MediaDB Cleanup.\n");
    std::lock_guard<std::mutex> dk(dbLock);
    if (!OpenDatabase()) return false;
    std::vector<VdcpId> ids;
    sqlite3* conn;
    {
        std::lock_guard<std::recursive_mutex> lk(storageLock);
        ids = fileNames;
        conn = db;
    }
    if (ids.empty()) return true;
    const auto pause = [this](int s) { return RetryPause(s); };

    char* err = nullptr;
    if (sqlite3_exec(conn, cleanupCreateList, nullptr, nullptr, &err) != SQLITE_OK) {
        MsgToLog(L_ERROR, "MediaDB cannot create temp table for cleanup: %s\n", err ? err : sqlite3_errmsg(conn));
        sqlite3_free(err);
        return false;
    }
    if (sqlite3_exec(conn, storageBegin, nullptr, nullptr, &err) != SQLITE_OK) {
        MsgToLog(L_ERROR, "MediaDB cannot BEGIN cleanup: %s\n", err ? err : sqlite3_errmsg(conn));
    } else {
        // The delete keeps only the listed IDs: it runs only when every
        // catalogued ID made it into the list, or it would drop live rows.
        bool listed = true;
        sqlite3_stmt* stmt = nullptr;
        if (SqlitePrepareWithTimeout(conn, cleanupInsertId, &stmt, 1, pause) == SQLITE_OK) {
            for (const VdcpId& id : ids) {
                sqlite3_reset(stmt);
                sqlite3_bind_text(stmt, 1, id.first.data(), int(id.first.size()), SQLITE_TRANSIENT);
                if (sqlite3_step(stmt) != SQLITE_DONE) listed = false;
            }
        } else {
            listed = false;
        }
        sqlite3_finalize(stmt);
        if (SqliteExecWithTimeout(conn, storageCommit, &err, 1, pause) != SQLITE_OK) {
            listed = false;
            if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, storageRollback, nullptr, nullptr, nullptr);
        }
        int rc = SQLITE_ERROR;
        if (listed) {
            stmt = nullptr;
            if (SqlitePrepareWithTimeout(conn, cleanupDelete, &stmt, 1, pause) == SQLITE_OK)
                rc = SqliteStepWithTimeout(stmt, 1, pause);
            sqlite3_finalize(stmt);
        }
        if (rc != SQLITE_DONE) MsgToLog(L_ERROR, "MediaDB cannot complete cleanup.\n");
    }
    sqlite3_free(err);
    sqlite3_exec(conn, cleanupDropList, nullptr, nullptr, nullptr);
    MsgToLog(L_DEBUG, "%llu MediaDB records revised.\n", (unsigned long long)ids.size());
    return true;
}

// The catalogue and the media database, without waiting for the inspector:
// the ID rules at the scan and at folder events, the rows a scan writes, the
// cleanup, and the database held by another connection.
#include "StorageTestKit.h"
#include "fixtures/TempDir.h"

#include "shell/Log.h"
#include "storage/StorageWatcher.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <atomic>
#include <boost/filesystem.hpp>
#include <memory>
#include <set>
#include <thread>

namespace fs = boost::filesystem;

namespace {

std::set<std::string> Ids(StorageWatcher& sw)
{
    std::vector<VdcpId> list;
    sw.GetStorageContent(list);
    std::set<std::string> ids;
    for (const VdcpId& v : list) ids.insert(v.first);
    return ids;
}

// Another process (a backup, an sqlite3 shell) that takes the write lock of
// dbFolder/Storage.db on Hold and keeps it until Release. The process is
// forked when the holder is made, before the catalogue under test starts its
// threads: a child forked from a process whose other threads may hold the
// allocator's lock (as under the sanitizers) can hang in its first malloc.
class DatabaseHolder {
public:
    explicit DatabaseHolder(const std::string& dbFolder)
    {
        if (pipe(go) != 0 || pipe(locked) != 0 || pipe(release) != 0) return;
        child = fork();
        if (child == 0) {
            close(go[1]);
            close(locked[0]);
            close(release[1]);
            sqlite3* other = nullptr;
            char c = 0;
            if (read(go[0], &c, 1) != 1) _exit(4);
            if (sqlite3_open((dbFolder + "/Storage.db").c_str(), &other) != SQLITE_OK) _exit(1);
            // The catalogue may be writing (its inspector's first probe, say):
            // the holder waits its turn, as another program would.
            sqlite3_busy_timeout(other, 10000);
            if (sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(1);
            if (write(locked[1], "L", 1) != 1) _exit(2);
            if (read(release[0], &c, 1) < 0) _exit(3);
            sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
            sqlite3_close(other);
            _exit(0);
        }
        close(go[0]);
        close(locked[1]);
        close(release[0]);
    }
    ~DatabaseHolder() { Release(); }
    // Takes the lock; true once the other process holds it.
    bool Hold()
    {
        char c = 0;
        return child > 0 && write(go[1], "G", 1) == 1 && read(locked[0], &c, 1) == 1;
    }
    // Lets go; true when the holder ended as planned.
    bool Release()
    {
        if (child <= 0) return false;
        close(go[1]);
        close(release[1]);
        close(locked[0]);
        int status = -1;
        waitpid(child, &status, 0);
        child = -1;
        return status == 0;
    }

private:
    int go[2] = {-1, -1}, locked[2] = {-1, -1}, release[2] = {-1, -1};
    pid_t child = -1;
};

// Rounds of every query a command port makes, while `holder` holds the
// database; true when all of them answered within 20 s. If they did not, the
// holder lets go, so that a failing run ends.
bool QueriesAnswer(StorageWatcher& sw, const std::string& id, DatabaseHolder& holder)
{
    auto queries = std::async(std::launch::async, [&sw, id] {
        for (int i = 0; i < 100; i++) {
            BYTE flags[2];
            std::string path;
            sw.GetIdFlags(id, flags);
            sw.GetIdPath(id, path);
            std::vector<VdcpId> list;
            sw.GetStorageContent(list);
            sw.GetProcessedContent(list);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const bool quick = queries.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!quick) holder.Release();
    queries.wait();
    return quick;
}

// Clip names and what the catalogue makes of them ("" = not a clip).
struct NameCase {
    std::string name;
    std::string id;
};
std::vector<NameCase> NameCases()
{
    return {
        {"plain.mxf", "plain"},
        {"UPPER.MXF", ""},
        {"mixed.Mxf", ""},
        {".mxf", ""},
        {"double.mxf.mxf", "double.mxf"},
        {"notes.txt", ""},
        {"clip.mxf.part", ""},
        {"with space.mxf", "with space"},
        {std::string(79, 'a') + ".mxf", std::string(79, 'a')},
        {std::string(80, 'b') + ".mxf", ""},
        {"Caf\xc3\xa9.mxf", "Caf\xc3\xa9"},
    };
}

// Entries that are never clips whatever their names, plus a link to a clip.
void MakeOtherEntries(const std::string& dir)
{
    fs::create_directory(dir + "/folder.mxf");
    fs::create_directory(dir + "/sub");
    std::ofstream(dir + "/sub/inner.mxf") << "x";
    ASSERT_EQ(0, mkfifo((dir + "/pipe.mxf").c_str(), 0644));
    fs::create_symlink(dir + "/missing-target", dir + "/dangling.mxf");
}

std::set<std::string> ExpectedIds()
{
    std::set<std::string> ids;
    for (const NameCase& c : NameCases())
        if (!c.id.empty()) ids.insert(c.id);
    return ids;
}

}  // namespace

TEST(StorageCatalogue, IdRulesAtTheScan)
{
    TempDir media, db;
    for (const NameCase& c : NameCases()) std::ofstream(media / c.name) << "x";
    MakeOtherEntries(media.Path());
    StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
    EXPECT_TRUE(sw.IsValid());
    EXPECT_EQ(ExpectedIds(), Ids(sw));
}

TEST(StorageCatalogue, IdRulesAtFolderEvents)
{
    TempDir media, db;
    StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
    for (const NameCase& c : NameCases()) std::ofstream(media / c.name) << "x";
    MakeOtherEntries(media.Path());
    fs::create_symlink(media / "plain.mxf", media / "link.mxf");
    std::ofstream(media / "zz-last.mxf") << "x";
    // Events are handled in order: the last file catalogued means all were seen.
    ASSERT_TRUE(WaitFor([&] { return Ids(sw).count("zz-last") == 1; }));
    std::set<std::string> expected = ExpectedIds();
    expected.insert("link");
    expected.insert("zz-last");
    EXPECT_EQ(expected, Ids(sw));
}

TEST(StorageCatalogue, ScanWritesOneRowPerClipAndCataloguesItInTransfer)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    const int64_t times[] = {1600000000, 1600000100, 4200000000};   // the last beyond 32 bits
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        std::ofstream(media / (std::string(names[i]) + ".mxf")) << "x";
        SetFileTime(media / (std::string(names[i]) + ".mxf"), times[i]);
    }
    std::ofstream(media / "notes.txt") << "x";
    {
        StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
        BYTE flags[2] = {0, 0};
        EXPECT_EQ(2, sw.GetIdFlags("a", flags));
        EXPECT_EQ(0x41, flags[0]);   // in disk, transfer in progress
        EXPECT_EQ(0x07, flags[1]);   // not ready to play, transfer, archive
        std::vector<VdcpId> processed{{"stale", 1}};
        sw.GetProcessedContent(processed);
        EXPECT_TRUE(processed.empty());
        BYTE bcd[4] = {9, 9, 9, 9};
        EXPECT_FALSE(sw.GetIdSizeBCD("a", bcd));
        EXPECT_EQ(9, bcd[0]);
        std::string path;
        EXPECT_TRUE(sw.GetIdPath("a", path));
        EXPECT_EQ((fs::path(media.Path()) / "a.mxf").string(), path);
        EXPECT_FALSE(sw.GetIdPath("nothere", path));
        EXPECT_EQ((fs::path(media.Path()) / "nothere.mxf").string(), path);
        BYTE untouched[2] = {0xAA, 0xAA};
        EXPECT_EQ(0, sw.GetIdFlags("nothere", untouched));
        EXPECT_EQ(0xAA, untouched[0]);
        EXPECT_EQ(3u, sw.GetStorageContentSize());
    }
    auto rows = ReadRows(db.Path());
    ASSERT_EQ(3u, rows.size());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        const StorageRow& r = rows[names[i]];
        EXPECT_EQ(times[i], r.modDate);
        EXPECT_EQ(0, r.protect);
        EXPECT_EQ("0", r.duration);
        EXPECT_EQ("n/a", r.format);
        EXPECT_EQ("n/a", r.aspect);
        EXPECT_EQ(0.0, r.frameRate);
        EXPECT_EQ(0, r.sampleRate);
        EXPECT_EQ(1, r.available);
        EXPECT_EQ(1, r.transferInProgress);
    }
    std::string log = LogText(logs.Path());
    EXPECT_EQ(1, CountOf(log, "MediaDB has been created.\n"));
    EXPECT_EQ(1, CountOf(log, "3 MediaDB records updated.\n"));
    // Stopped before or during its first size wait: nothing was probed.
    EXPECT_EQ(0, CountOf(log, "Media Inspector: analyzing"));
}

TEST(StorageCatalogue, TheScanAddsMissingRowsAndLeavesExistingOnesAlone)
{
    TempDir media, db;
    std::ofstream(media / "a.mxf") << "x";
    std::ofstream(media / "b.mxf") << "x";
    // A database file without the Storage table gets one.
    ASSERT_TRUE(ExecSql(db.Path(), "CREATE TABLE Other(x INT);"));
    { StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf"); }
    ASSERT_EQ(2u, ReadRows(db.Path()).size());

    ASSERT_TRUE(ExecSql(db.Path(), "UPDATE Storage SET modDate = 123, available = 0, protect = 1, "
                                   "duration = '00:00:09:00' WHERE id = 'a';"));
    std::ofstream(media / "c.mxf") << "x";
    { StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf"); }
    auto rows = ReadRows(db.Path());
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(123, rows["a"].modDate);
    EXPECT_EQ(0, rows["a"].available);
    EXPECT_EQ(1, rows["a"].protect);
    EXPECT_EQ("00:00:09:00", rows["a"].duration);
    EXPECT_EQ(1, rows["c"].transferInProgress);
}

TEST(StorageCatalogue, CleanupDropsRowsOfUncataloguedIdsButNeverForAnEmptyFolder)
{
    TempDir media, empty, db;
    std::ofstream(media / "a.mxf") << "x";
    std::ofstream(media / "b.mxf") << "x";
    { StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf"); }
    ASSERT_TRUE(ExecSql(db.Path(), "INSERT INTO Storage VALUES ('ghost', 1, 0, 1, '0', 'n/a', 'n/a', 0, 0, 1, 1);"));
    {
        StorageWatcher sw(nullptr, db.Path(), empty.Path(), ".mxf");
        EXPECT_TRUE(sw.CleanupDatabase());
    }
    EXPECT_EQ(3u, ReadRows(db.Path()).size());
    {
        StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
        EXPECT_TRUE(sw.CleanupDatabase());
        EXPECT_TRUE(sw.CleanupDatabase());   // the temporary list is gone after each run
    }
    auto rows = ReadRows(db.Path());
    EXPECT_EQ(2u, rows.size());
    EXPECT_EQ(0u, rows.count("ghost"));
}

TEST(StorageCatalogue, RemovalKeepsTheRowMarkedUnavailable)
{
    TempDir media, db;
    std::ofstream(media / "a.mxf") << "x";
    std::ofstream(media / "b.mxf") << "x";
    StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
    fs::remove(media / "a.mxf");
    ASSERT_TRUE(WaitFor([&] { return Ids(sw).count("a") == 0; }));
    // The database follows the catalogue on the writer thread.
    ASSERT_TRUE(WaitFor([&] { return ReadRows(db.Path())["a"].available == 0; }));
    auto rows = ReadRows(db.Path());
    ASSERT_EQ(1u, rows.count("a"));
    EXPECT_EQ(0, rows["a"].available);
    EXPECT_EQ(1, rows["b"].available);
}

TEST(StorageCatalogue, FilesThatVanishAtOnceNeverStopTheWatch)
{
    TempDir media, db;
    StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
    for (int i = 0; i < 200; ++i) {
        std::string p = media / ("flash" + std::to_string(i) + ".mxf");
        std::ofstream(p) << "x";
        fs::remove(p);
    }
    std::ofstream(media / "stays.mxf") << "x";
    ASSERT_TRUE(WaitFor([&] { return Ids(sw).count("stays") == 1; }));
    EXPECT_EQ(std::set<std::string>{"stays"}, Ids(sw));
}

TEST(StorageCatalogue, ADatabaseHeldByAnotherConnectionMakesWritersWaitAndTeardownDoesNotHang)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    std::ofstream(media / "a.mxf") << "x";
    { StorageWatcher first(nullptr, db.Path(), media.Path(), ".mxf"); }
    std::ofstream(media / "b.mxf") << "x";

    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((db / "Storage.db").c_str(), &other));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));

    std::unique_ptr<StorageWatcher> sw;
    std::atomic<bool> constructed{false};
    std::thread starter([&] {
        sw.reset(new StorageWatcher(nullptr, db.Path(), media.Path(), ".mxf"));
        constructed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(constructed) << "the scan's database update did not wait for the lock";
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr));
    starter.join();
    EXPECT_EQ(2u, ReadRows(db.Path()).size());

    // A write on the watch's thread waits again; tearing down must not.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
    std::ofstream(media / "c.mxf") << "x";
    ASSERT_TRUE(WaitFor([&] { return LogText(logs.Path()).find("action=1") != std::string::npos; }));
    // Time for the writer to take the insert and wait on the lock, on a busy machine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    sw.reset();
    EXPECT_NE(std::string::npos,
              LogText(logs.Path()).find("ID: c added only to memory. Cannot add to MediaDB because of error:"));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr));
    sqlite3_close(other);
    EXPECT_EQ(0u, ReadRows(db.Path()).count("c"));
}

TEST(StorageCatalogue, QueriesAnswerAtOnceWhileAnotherProcessHoldsTheDatabase)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    std::ofstream(media / "a.mxf") << "x";
    DatabaseHolder holder(db.Path());
    StorageWatcher sw(nullptr, db.Path(), media.Path(), ".mxf");
    ASSERT_TRUE(WaitFor([&] { return ReadRows(db.Path()).count("a") == 1; }));

    ASSERT_TRUE(holder.Hold());

    // Changes arrive through the watch and want to be written meanwhile.
    std::ofstream(media / "b.mxf") << "x";
    fs::remove(media / "a.mxf");
    EXPECT_TRUE(QueriesAnswer(sw, "b", holder)) << "a query waited for the database";
    ASSERT_TRUE(WaitFor([&] { return Ids(sw) == std::set<std::string>{"b"}; }, std::chrono::seconds(20)))
        << "the catalogue stopped following the folder";

    // Let go: the writes waited, and nothing is lost.
    EXPECT_TRUE(holder.Release());
    EXPECT_TRUE(WaitFor([&] {
        auto rows = ReadRows(db.Path());
        return rows.count("b") == 1 && rows.count("a") == 1 && rows["a"].available == 0;
    }));
}

// A new storage folder or database is put in place while another process
// holds the database: queries keep answering from memory throughout, and the
// new catalogue's rows and facts are written once the database is free.
TEST(StorageCatalogue, AReconfigurationWhileAnotherProcessHoldsTheDatabaseKeepsQueriesAnswering)
{
    for (const bool newDatabase : {false, true}) {
        SCOPED_TRACE(newDatabase ? "new database folder" : "new storage folder");
        TempDir first, second, db, otherDb, logs;
        LogInto(logs.Path());
        std::ofstream(first / "a.mxf") << "x";
        std::ofstream(second / "b1.mxf") << "x";
        std::ofstream(second / "b2.mxf") << "x";
        const std::string heldDb = newDatabase ? otherDb.Path() : db.Path();
        DatabaseHolder holder(heldDb);
        StorageWatcher sw(nullptr, db.Path(), first.Path(), ".mxf");
        ASSERT_TRUE(WaitFor([&] { return ReadRows(db.Path()).count("a") == 1; }));
        if (newDatabase) {
            // The new database folder's catalogue is the clips of the new folder.
            ASSERT_TRUE(sw.SetNewStorage(second.Path(), ".mxf"));
        }

        ASSERT_TRUE(holder.Hold());
        std::atomic<bool> done{false};
        std::thread configure([&] {
            if (newDatabase)
                sw.SetDatabasePath(heldDb);
            else
                sw.SetNewStorage(second.Path(), ".mxf");
            done = true;
        });
        // Reconfiguring has begun and waits for the database.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Queries answer from memory, from the old catalogue or the new one:
        // the switch itself may wait while the inspector waits for the
        // database to read its stored rows.
        EXPECT_TRUE(QueriesAnswer(sw, "b1", holder)) << "a query waited for the database";
        EXPECT_FALSE(done) << "the scan's database update did not wait for the database";

        EXPECT_TRUE(holder.Release());
        configure.join();
        EXPECT_EQ((std::set<std::string>{"b1", "b2"}), Ids(sw));
        EXPECT_TRUE(WaitFor([&] {
            auto rows = ReadRows(heldDb);
            return rows.count("b1") == 1 && rows.count("b2") == 1 && rows["b1"].transferInProgress == 0 &&
                   rows["b2"].transferInProgress == 0;
        }, std::chrono::seconds(60))) << "the new catalogue's rows and facts were not all written";
    }
}

// A new folder's watch reports from the moment addWatch makes it; a clip that
// arrives before the watch's ID is recorded must still be catalogued, by the
// watch and not by a later rescan.
TEST(StorageCatalogue, FolderEventsBeforeTheNewWatchIdIsRecordedAreKept)
{
    TempDir second, work;
    // A catalogue made empty keeps its database in the working folder.
    const fs::path before = fs::current_path();
    ASSERT_EQ(0, chdir(work.Path().c_str()));
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{before};
    // Made empty: no inspector, so no rescan can catalogue the clip instead.
    StorageWatcher sw(nullptr);
    bool seenByTheWatch = false;
    sw.SetWatchAddedHook([&] {
        std::ofstream(second / "early.mxf") << "x";
        seenByTheWatch = WaitFor([&] { return Ids(sw).count("early") == 1; }, std::chrono::seconds(20));
    });
    ASSERT_TRUE(sw.SetNewStorage(second.Path(), ".mxf"));
    EXPECT_TRUE(seenByTheWatch);
    // And the watch goes on reporting under its recorded ID.
    std::ofstream(second / "late.mxf") << "x";
    EXPECT_TRUE(WaitFor([&] { return Ids(sw).count("late") == 1; }));
}

// Every lookup by ID goes through an index of positions in the catalogue:
// removals shift the entries behind them, and each must still answer for
// itself, with the catalogue's own order kept.
TEST(StorageCatalogue, LookupsByIdStayExactAcrossRemovalsRenamesAndReturns)
{
    TempDir work;
    const fs::path before = fs::current_path();
    ASSERT_EQ(0, chdir(work.Path().c_str()));   // the empty catalogue's database goes here
    struct Back {
        fs::path to;
        ~Back() { fs::current_path(to); }
    } back{before};
    StorageWatcher sw(nullptr);
    auto add = [&](const std::string& id, int64_t t) {
        VdcpId v(id, t);
        return sw.AddToStorage(v);
    };
    auto remove = [&](const std::string& id) {
        VdcpId v(id, 0);
        return sw.RemoveFromStorage(v);
    };
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(add("c" + std::to_string(i), 100 + i));
    EXPECT_TRUE(remove("c0"));   // the front
    EXPECT_TRUE(remove("c5"));   // the middle
    EXPECT_TRUE(remove("c9"));   // the end
    EXPECT_TRUE(remove("c3"));   // renamed
    EXPECT_TRUE(add("c3b", 103));
    EXPECT_TRUE(remove("c7"));   // removed and back
    EXPECT_TRUE(add("c7", 500));
    EXPECT_TRUE(add("c0", 600));
    EXPECT_FALSE(add("c4", 1));
    EXPECT_FALSE(remove("c5"));

    std::vector<VdcpId> list;
    sw.GetStorageContent(list);
    const std::vector<VdcpId> expected = {{"c1", 101}, {"c2", 102}, {"c4", 104}, {"c6", 106}, {"c8", 108},
                                          {"c3b", 103}, {"c7", 500}, {"c0", 600}};
    EXPECT_EQ(expected, list);
    BYTE flags[2];
    for (const VdcpId& v : expected) {
        std::string path;
        sw.GetIdPath(v.first, path);
        EXPECT_EQ(v.first, fs::path(path).filename().string());
        EXPECT_EQ(2, sw.GetIdFlags(v.first, flags)) << v.first;
        size_t index;
        ASSERT_TRUE(sw.FindIdIndexByName(v.first, index));
        EXPECT_EQ(v, list[index]);
    }
    for (const char* gone : {"c5", "c9", "c3"}) EXPECT_EQ(0, sw.GetIdFlags(gone, flags)) << gone;
}

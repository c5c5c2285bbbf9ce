// The server's storage facade, and the whole program keeping its catalogue.
#include "StorageTestKit.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"

#include "storage/StorageWatcher.h"
#include "vdcp/VDCPClient.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <set>

namespace fs = boost::filesystem;

namespace {

std::set<std::string> IdSet(const std::vector<VdcpId>& list)
{
    std::set<std::string> ids;
    for (const VdcpId& v : list) ids.insert(v.first);
    return ids;
}

// The program's configuration: the folders given, a VDCP listener on
// loopback `port`, one simulated output. Returns its path.
std::string WriteConfig(const TempDir& work, const std::string& media, const std::string& db, int port)
{
    std::ofstream(work / "config.yaml") << "log-files-path: " << work.Path() << "\n"
                                        << "log-level: debug\n"
                                        << "storage:\n  path: " << media << "\n  extension: .mxf\n"
                                        << "database:\n  path: " << db << "\n"
                                        << "interfaces:\n  - type: tcpip\n    ip: 127.0.0.1\n    port: " << port
                                        << "\n    protocol: vdcp\n"
                                        << "board:\n  type: simulated\n  outputs: 1\n  inputs: 0\n";
    return work / "config.yaml";
}

}  // namespace

TEST(ServerStorage, QueriesWithoutAWatcherAnswerEmpty)
{
    VDCPServer srv;
    std::string id = "any";
    std::vector<VdcpId> list{{"stale", 1}};
    EXPECT_EQ(0u, srv.QueryIdListSize());
    srv.QueryIdList(list);
    EXPECT_TRUE(list.empty());
    list = {{"stale", 1}};
    srv.QueryProcessedIdList(list);
    EXPECT_TRUE(list.empty());
    BYTE flags[2] = {0xAA, 0xAA};
    EXPECT_EQ(0, srv.QueryIdFlags(id, flags));
    EXPECT_EQ(0xAA, flags[0]);
    BYTE bcd[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_FALSE(srv.QueryIdSizeBCD(id, bcd));
    EXPECT_EQ(0xAA, bcd[0]);
    cTime t = 5;
    EXPECT_FALSE(srv.QueryIdSize(id, t));
    std::string path = "kept";
    EXPECT_FALSE(srv.QueryMediaPath(id, path));
}

TEST(ServerStorage, SetupStorageCreatesTheWatcherThenMovesItsDatabaseAndFolder)
{
    TempDir media1, media2, db1, db2, base;
    std::ofstream(media1 / "a.mxf") << "x";
    std::ofstream(media1 / "b.mxf") << "x";
    std::ofstream(media2 / "c.mxf") << "x";
    RecordingServer srv;

    ASSERT_TRUE(srv.SetupStorage(db1.Path(), media1.Path(), ".mxf"));
    EXPECT_EQ(2u, srv.QueryIdListSize());
    std::vector<VdcpId> list;
    srv.QueryIdList(list);
    EXPECT_EQ((std::set<std::string>{"a", "b"}), IdSet(list));
    std::string id = "a", path;
    EXPECT_TRUE(srv.QueryMediaPath(id, path));
    EXPECT_EQ(media1 / "a.mxf", path);
    BYTE flags[2];
    EXPECT_EQ(2, srv.QueryIdFlags(id, flags));
    EXPECT_EQ(2u, ReadRows(db1.Path()).size());

    // A new database folder: the folder is scanned into it.
    EXPECT_TRUE(srv.SetupStorage(db2.Path(), "", ""));
    EXPECT_EQ(2u, ReadRows(db2.Path()).size());
    EXPECT_FALSE(srv.Watcher()->SetDatabasePath(base / "missing"));

    // A new media folder: the old IDs are reported deleted, the new ones added.
    EXPECT_TRUE(srv.SetupStorage("", media2.Path(), ".mxf"));
    EXPECT_EQ(1, srv.DeletedCount("a"));
    EXPECT_EQ(1, srv.DeletedCount("b"));
    EXPECT_EQ(1, srv.AddedCount("c"));
    id = "c";
    EXPECT_TRUE(srv.QueryMediaPath(id, path));
    EXPECT_EQ(media2 / "c.mxf", path);
    // Events now come from the new folder.
    std::ofstream(media2 / "d.mxf") << "x";
    ASSERT_TRUE(WaitFor([&] { return srv.QueryIdListSize() == 2; }));

    // A folder that does not exist empties the catalogue, and says so.
    EXPECT_FALSE(srv.SetupStorage("", base / "missing", ".mxf"));
    EXPECT_EQ(1, srv.DeletedCount("c"));
    EXPECT_EQ(1, srv.DeletedCount("d"));
    EXPECT_EQ(0u, srv.QueryIdListSize());
}

TEST(ServerStorage, TheRunningServerCataloguesItsFolderAndStopsCleanly)
{
    TempDir work;
    const std::string media = work / "media", db = work / "db";
    fs::create_directory(media);
    CopyFileTo(VideoClip(), media + "/clip.mxf");
    const int port = FreeLoopbackPort();
    ServerProcess server(work.Path(), WriteConfig(work, media, db, port));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForStdout("Number of Network Servers: 1", std::chrono::seconds(30))) << server.Stdout();

    ASSERT_TRUE(WaitFor([&] {
        auto rows = ReadRows(db);
        return rows.count("clip") && rows["clip"].transferInProgress == 0;
    }));
    EXPECT_EQ("00:00:01:00", ReadRows(db)["clip"].duration);

    server.Interrupt();
    int status = -1;
    ASSERT_TRUE(server.Wait(std::chrono::seconds(30), status));
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, server.Stderr().find("Storage Watcher destroyed."));
}

// Probe results are committed to the database in groups, and a clip is
// reported added only once its facts are committed: the server killed in the
// middle of a pass loses nothing it announced. The database is held by
// another connection while the server probes, so that nothing can be
// committed until the test lets go; the server is killed as soon as the first
// clips are announced, with more than one group of results behind them.
TEST(ServerStorage, AServerKilledMidPassLosesNoClipItAnnounced)
{
    TempDir work;
    const std::string media = work / "media", db = work / "db";
    fs::create_directory(media);
    fs::create_directory(db);
    constexpr int kClips = 300;
    for (int i = 0; i < kClips; ++i) {
        const std::string to = media + "/k" + std::to_string(1000 + i) + ".mxf";
        boost::system::error_code ec;
        fs::create_hard_link(VideoClip(), to, ec);
        if (ec) CopyFileTo(VideoClip(), to);
    }
    const int port = FreeLoopbackPort();
    ServerProcess server(work.Path(), WriteConfig(work, media, db, port));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.WaitForStdout("Number of Network Servers: 1", std::chrono::seconds(30))) << server.Stdout();

    // The scan has recorded every clip; from now on nothing can be committed.
    sqlite3* holder = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((db + "/Storage.db").c_str(), &holder));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));

    VDCPClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port)) << client.Error();
    std::set<std::string> announced;
    auto readAdded = [&] {
        for (int guard = 0; guard < 1000; ++guard) {
            VDCPClient::IdListReply r = VDCPClient::DecodeIdList(client.IdsAdded(true));
            announced.insert(r.ids.begin(), r.ids.end());
            if (r.remaining == 0) return;
        }
    };
    // Every clip settled and probed, none of it committed: none announced.
    const bool probed = WaitFor(
        [&] { return CountOf(server.Stderr(), "Media Inspector: analyzing ") >= kClips; }, std::chrono::seconds(180));
    readAdded();
    EXPECT_TRUE(announced.empty()) << announced.size() << " clips announced before any was committed";

    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(WaitFor([&] {
        readAdded();
        return !announced.empty();
    }));
    kill(server.Pid(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(server.Wait(std::chrono::seconds(30), status));

    const std::map<std::string, StorageRow> rows = ReadRows(db);
    for (const std::string& id : announced) {
        auto row = rows.find(id);
        ASSERT_NE(rows.end(), row) << id;
        EXPECT_EQ(0, row->second.transferInProgress) << id;
        EXPECT_EQ("00:00:01:00", row->second.duration) << id;
    }
}

// A clip is news to a command port once: a port whose lists are made while
// the clip's added report is still on its way (probed, facts not yet
// committed) does not count it ready as well, or the automation reads it in
// the added list twice.
TEST(ServerStorage, AClipWhoseReportIsOnItsWayIsNotReadyNewsYet)
{
    class HeldReports : public VDCPServer {
    public:
        ~HeldReports() override
        {
            Release();
            delete sWatcher;
            sWatcher = nullptr;
        }
        void ReportIdAddedList(std::vector<VdcpId>& list) override
        {
            {
                std::unique_lock<std::mutex> lk(mx);
                held = true;
                cv.notify_all();
                cv.wait(lk, [this] { return released; });
            }
            VDCPServer::ReportIdAddedList(list);
            std::lock_guard<std::mutex> lk(mx);
            delivered = true;
        }
        bool Held()
        {
            std::lock_guard<std::mutex> lk(mx);
            return held;
        }
        bool Delivered()
        {
            std::lock_guard<std::mutex> lk(mx);
            return delivered;
        }
        void Release()
        {
            std::lock_guard<std::mutex> lk(mx);
            released = true;
            cv.notify_all();
        }
        StorageWatcher* Watcher() { return sWatcher; }

    private:
        std::mutex mx;   // guards held, released, delivered
        std::condition_variable cv;
        bool held = false, released = false, delivered = false;
    };

    TempDir media, db;
    CopyFileTo(VideoClip(), media / "clip.mxf");
    HeldReports srv;
    ASSERT_TRUE(srv.SetupStorage(db.Path(), media.Path(), ".mxf"));
    srv.Watcher()->SetInspectorTimeout(1);
    ASSERT_TRUE(WaitFor([&] { return srv.Held(); }));

    std::vector<VdcpId> ready;
    srv.Watcher()->GetProcessedContent(ready);
    EXPECT_EQ((std::set<std::string>{"clip"}), IdSet(ready));   // probed and committed
    srv.QueryProcessedIdList(ready);
    EXPECT_TRUE(ready.empty());                                   // but not yet told

    srv.Release();
    ASSERT_TRUE(WaitFor([&] { return srv.Delivered(); }));
    srv.QueryProcessedIdList(ready);
    EXPECT_EQ((std::set<std::string>{"clip"}), IdSet(ready));
}

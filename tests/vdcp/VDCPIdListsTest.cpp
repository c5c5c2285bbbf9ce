// The ID lists of a command port, driven with real VDCP frames against a real
// server whose storage watcher catalogues a temporary folder.
#include "vdcp/VDCPIdLists.h"

#include "fixtures/ClipMaker.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempDir.h"
#include "server/VDCPServer.h"
#include "storage/StorageWatcher.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// A server that hands the storage reports to the ID lists attached to it, as
// it does to its command ports.
class IdListsServer : public VDCPServer {
public:
    ~IdListsServer() override
    {
        // The watcher's threads report into this object: end them while it is whole.
        delete sWatcher;
        sWatcher = nullptr;
    }
    void Attach(VDCPIdLists* l)
    {
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        attached.push_back(l);
    }
    void Detach(VDCPIdLists* l)
    {
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        attached.erase(std::remove(attached.begin(), attached.end(), l), attached.end());
    }
    void ReportIdAddedList(std::vector<VdcpId>& list) override
    {
        if (list.empty()) return;
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        VDCPServer::ReportIdAddedList(list);   // the server's own account of what it told
        for (VDCPIdLists* l : attached) l->PutIDsAdded(list);
    }
    void ReportIdDeletedList(std::vector<VdcpId>& list) override
    {
        if (list.empty()) return;
        std::lock_guard<std::recursive_mutex> lk(mxPorts);
        VDCPServer::ReportIdDeletedList(list);
        for (VDCPIdLists* l : attached) l->PutIDsDeleted(list);
    }
    StorageWatcher* Watcher() { return sWatcher; }

private:
    std::vector<VDCPIdLists*> attached;   // guarded by mxPorts
};

// ID lists registered with the server for their whole life, like a command port's.
struct PortLists {
    explicit PortLists(IdListsServer* s) : srv(s), lists(s) { srv->Attach(&lists); }
    ~PortLists() { srv->Detach(&lists); }
    IdListsServer* srv;
    VDCPIdLists lists;
};

// A receive buffer holding one request frame.
struct Frame {
    BYTE buf[VDCP_RECV_BUFFER] = {};
    Frame(BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data = {})
    {
        buf[0] = VDCP_STX;
        buf[1] = BYTE(2 + data.size());
        buf[2] = cmd1;
        buf[3] = cmd2;
        std::copy(data.begin(), data.end(), buf + 4);
        cmd().CalcCS();
    }
    VDCPCommand& cmd() { return *reinterpret_cast<VDCPCommand*>(buf); }
    BYTE* data() { return buf + 4; }
};

constexpr BYTE FIXED = 0x30, VARIABLE = 0xB0;

std::vector<BYTE> FixedId(const std::string& id)
{
    std::vector<BYTE> b(id.begin(), id.end());
    b.resize(8, ' ');
    return b;
}

std::vector<BYTE> VariableId(const std::string& id)
{
    std::vector<BYTE> b{BYTE(id.size())};
    b.insert(b.end(), id.begin(), id.end());
    return b;
}

// A decoded list reply.
struct ListReply {
    BYTE cmd2 = 0;
    int remaining = -1;
    std::vector<std::string> ids;
};

using Handler = int (VDCPIdLists::*)(VDCPCommand&);

// Sends one list command and decodes its reply in the form it was asked in;
// a malformed reply fails the test.
ListReply List(VDCPIdLists& l, Handler h, BYTE cmd1, BYTE cmd2)
{
    Frame f(cmd1, cmd2);
    const int len = (l.*h)(f.cmd());
    ListReply r;
    EXPECT_GT(len, 0);
    if (len <= 0) return r;
    EXPECT_EQ(len, f.buf[1] + 3);
    EXPECT_TRUE(f.cmd().IsCSValid());
    EXPECT_EQ(cmd1, f.buf[2]);
    r.cmd2 = f.buf[3];
    const int count = f.buf[1] - 2;
    EXPECT_GE(count, 2);
    EXPECT_LE(count, 82);
    r.remaining = f.data()[0] << 8 | f.data()[1];
    const BYTE* p = f.data() + 2;
    const BYTE* end = f.data() + count;
    while (p < end) {
        if (cmd1 & 0x80) {
            const int n = *p++;
            EXPECT_LE(p + n, end);
            r.ids.emplace_back(reinterpret_cast<const char*>(p), std::min<long>(n, end - p));
            p += n;
        } else {
            EXPECT_LE(p + 8, end);
            r.ids.emplace_back(reinterpret_cast<const char*>(p), 8);
            p += 8;
        }
    }
    return r;
}

ListReply IdList(VDCPIdLists& l, BYTE form = FIXED) { return List(l, &VDCPIdLists::IdList, form, 0x11); }
ListReply Added(VDCPIdLists& l, BYTE form = FIXED) { return List(l, &VDCPIdLists::IdsAddedList, form, 0x18); }
ListReply Deleted(VDCPIdLists& l, BYTE form = FIXED) { return List(l, &VDCPIdLists::IdsDeletedList, form, 0x19); }
ListReply Next(VDCPIdLists& l, BYTE form = FIXED) { return List(l, &VDCPIdLists::Next, form, 0x02); }

// Every ID of a list, following Next to the end.
std::vector<std::string> ReadAll(VDCPIdLists& l, ListReply (*first)(VDCPIdLists&, BYTE), BYTE form)
{
    ListReply r = first(l, form);
    std::vector<std::string> ids = r.ids;
    for (int guard = 0; r.remaining > 0 && guard < 100000; ++guard) {
        r = Next(l, form);
        ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    }
    return ids;
}

int SortMode(VDCPIdLists& l, BYTE order)
{
    Frame f(0x20, 0x20, {order});
    return l.SortMode(f.cmd());
}

PORTSTATUS Status(VDCPIdLists& l)
{
    PORTSTATUS s;
    l.MergeStatus(s);
    return s;
}

int Occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string Pad(const std::string& id) { return (id + "        ").substr(0, 8); }

// A temporary storage folder with a real server cataloguing it.
class IdListsTest : public ::testing::Test {
protected:
    // Empty clip files (they stay in transfer: nothing can probe them) with
    // the given last-write times.
    void CatalogueFiles(const std::vector<std::pair<std::string, int64_t>>& files)
    {
        for (const auto& f : files) {
            const std::string path = media / (f.first + ".mxf");
            std::ofstream(path) << "x";
            fs::last_write_time(path, std::time_t(f.second));
        }
        ASSERT_TRUE(srv.SetupStorage(db.Path(), media.Path(), ".mxf"));
        srv.Watcher()->SetInspectorTimeout(1);
    }
    void Catalogue(const std::vector<std::string>& ids)
    {
        std::vector<std::pair<std::string, int64_t>> files;
        int64_t t = 1600000000;
        for (const std::string& id : ids) files.emplace_back(id, t++);
        CatalogueFiles(files);
    }
    // "clip100" to "clip124", oldest first.
    std::vector<std::string> CatalogueOf25()
    {
        std::vector<std::string> ids;
        for (int i = 0; i < 25; ++i) ids.push_back("clip" + std::to_string(100 + i));
        Catalogue(ids);
        return ids;
    }

    TempDir media, db;
    IdListsServer srv;
};

}  // namespace

// ---------------------------------------------------------------------------
// List replies

TEST_F(IdListsTest, FixedFormPadsShortIdsAndLeavesOutLongerOnes)
{
    Catalogue({"A", "ABCDEFGHI", "B"});
    PortLists p(&srv);
    p.lists.InitIDList();

    ListReply r = IdList(p.lists);
    EXPECT_EQ(0x91, r.cmd2);
    EXPECT_EQ(0, r.remaining);
    EXPECT_EQ((std::vector<std::string>{"A       ", "B       "}), r.ids);

    r = IdList(p.lists, VARIABLE);
    EXPECT_EQ(0x91, r.cmd2);
    EXPECT_EQ(0, r.remaining);
    EXPECT_EQ((std::vector<std::string>{"A", "ABCDEFGHI", "B"}), r.ids);
}

TEST_F(IdListsTest, TwentyFiveIdsComeTenAtATimeAndReadingThemAllClearsTheNews)
{
    const std::vector<std::string> ids = CatalogueOf25();
    PortLists p(&srv);
    p.lists.InitIDList();
    // News waiting: a catalogued clip written again, and one gone.
    p.lists.PutIDsAdded({{"clip100", 1600000000}});
    p.lists.PutIDsDeleted({{"gone", 1}});
    ASSERT_EQ(ps2_IdsAdded | ps2_IdsDeleted, Status(p.lists).ps2);

    std::vector<std::string> got;
    ListReply r = IdList(p.lists);
    EXPECT_EQ(10u, r.ids.size());
    EXPECT_EQ(15, r.remaining);
    got.insert(got.end(), r.ids.begin(), r.ids.end());
    r = Next(p.lists);
    EXPECT_EQ(0x82, r.cmd2);
    EXPECT_EQ(10u, r.ids.size());
    EXPECT_EQ(5, r.remaining);
    got.insert(got.end(), r.ids.begin(), r.ids.end());
    // Next answers in its own form.
    r = Next(p.lists, VARIABLE);
    EXPECT_EQ(5u, r.ids.size());
    EXPECT_EQ(0, r.remaining);
    got.insert(got.end(), r.ids.begin(), r.ids.end());

    // Whole catalogue read: the change lists are empty and their bits clear.
    EXPECT_EQ(0, Status(p.lists).ps2);
    EXPECT_EQ(0, Added(p.lists).remaining);
    EXPECT_EQ(0, Deleted(p.lists).remaining);

    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(Pad(ids[i]), got[i]);
    for (size_t i = 20; i < 25; ++i) EXPECT_EQ(ids[i], got[i]);   // oldest file first
}

TEST_F(IdListsTest, ChangesMadeWhileTheIdListIsSentStayNews)
{
    CatalogueOf25();
    PortLists p(&srv);
    p.lists.InitIDList();
    p.lists.PutIDsAdded({{"old", 1}});
    p.lists.PutIDsDeleted({{"gone", 1}});

    ListReply r = IdList(p.lists, VARIABLE);   // the list is taken now, with "old"
    ASSERT_GT(r.remaining, 0);
    p.lists.PutIDsAdded({{"late", 2000000000}});
    p.lists.PutIDsDeleted({{"clip101", 1600000001}});
    while (r.remaining > 0) r = Next(p.lists, VARIABLE);

    // What the client read covers "old" and "gone", not what came meanwhile;
    // and Next on the finished list wipes nothing more.
    p.lists.PutIDsAdded({{"later", 2000000001}});
    r = Next(p.lists);
    EXPECT_EQ(0, r.remaining);
    EXPECT_EQ(ps2_IdsAdded | ps2_IdsDeleted, Status(p.lists).ps2);
    EXPECT_EQ((std::vector<std::string>{"late", "later"}), ReadAll(p.lists, Added, VARIABLE));
    EXPECT_EQ((std::vector<std::string>{"clip101"}), ReadAll(p.lists, Deleted, VARIABLE));
}

TEST_F(IdListsTest, EveryListEndsWithEmptyReplies)
{
    PortLists p(&srv);
    p.lists.InitIDList();
    EXPECT_EQ(0, Status(p.lists).ps1);   // nothing to sort: never busy
    // Next before any list, then an empty added and deleted list.
    for (ListReply r : {Next(p.lists), Added(p.lists), Deleted(p.lists), Next(p.lists, VARIABLE)}) {
        EXPECT_EQ(0, r.remaining);
        EXPECT_TRUE(r.ids.empty());
    }
    // A list read to its end keeps answering empty.
    p.lists.PutIDsAdded({{"one", 1}});
    EXPECT_EQ(1u, Added(p.lists).ids.size());
    for (int i = 0; i < 2; ++i) {
        ListReply r = Next(p.lists);
        EXPECT_EQ(0, r.remaining);
        EXPECT_TRUE(r.ids.empty());
    }
    EXPECT_EQ(0, Status(p.lists).ps2 & ps2_IdsAdded);
}

TEST_F(IdListsTest, LongIdsAreCutAndTheRemainingCountStopsAt65535)
{
    PortLists p(&srv);
    const std::string longId(100, 'L');
    p.lists.PutIDsAdded({{longId, 1}, {"short", 2}, {"ABCDEFGHIJ", 3}});

    // Variable form: the 100-character ID goes alone, as its first 79 bytes.
    ListReply r = Added(p.lists, VARIABLE);
    EXPECT_EQ((std::vector<std::string>{longId.substr(0, 79)}), r.ids);
    EXPECT_EQ(2, r.remaining);
    EXPECT_EQ(ps2_IdsAdded, Status(p.lists).ps2);   // still news left
    // Fixed form: the change lists keep longer IDs and send their first 8 bytes.
    r = Next(p.lists);
    EXPECT_EQ((std::vector<std::string>{"short   ", "ABCDEFGH"}), r.ids);
    EXPECT_EQ(0, r.remaining);
    EXPECT_EQ(0, Status(p.lists).ps2);

    std::vector<VdcpId> many;
    for (int i = 0; i < 70000; ++i) many.emplace_back("m" + std::to_string(i), i);
    p.lists.PutIDsDeleted(many);
    r = Deleted(p.lists);
    EXPECT_EQ(10u, r.ids.size());
    EXPECT_EQ(65535, r.remaining);
}

TEST_F(IdListsTest, ChangesReachTheListsAndTheirStatusBits)
{
    Catalogue({"a", "b", "c"});
    PortLists p(&srv);
    p.lists.InitIDList();
    ASSERT_EQ(0, Status(p.lists).ps2);   // nothing is ready to play: nothing added

    // Deleted, then added again: in both change lists, once in the catalogue.
    p.lists.PutIDsDeleted({{"b", 1600000001}});
    EXPECT_EQ(ps2_IdsDeleted, Status(p.lists).ps2);
    p.lists.PutIDsAdded({{"b", 1700000000}});
    EXPECT_EQ(ps2_IdsAdded | ps2_IdsDeleted, Status(p.lists).ps2);
    // Added, then deleted before anyone read it: only the deleted list tells.
    p.lists.PutIDsAdded({{"d", 1700000001}});
    p.lists.PutIDsDeleted({{"d", 1700000001}});

    EXPECT_EQ((std::vector<std::string>{"b"}), ReadAll(p.lists, Added, VARIABLE));
    EXPECT_EQ(ps2_IdsDeleted, Status(p.lists).ps2);
    EXPECT_EQ((std::vector<std::string>{"b", "d"}), ReadAll(p.lists, Deleted, VARIABLE));
    EXPECT_EQ(0, Status(p.lists).ps2);
    // The catalogue holds the clip once, with its new time (FIFO: newest last).
    EXPECT_EQ((std::vector<std::string>{"a", "c", "b"}), ReadAll(p.lists, IdList, VARIABLE));
}

TEST_F(IdListsTest, SortModeOrdersEveryListAndRefusesOtherValues)
{
    // File times run against the names.
    CatalogueFiles({{"a", 1600000300}, {"b", 1600000200}, {"c", 1600000100}});
    PortLists p(&srv);
    p.lists.InitIDList();
    p.lists.PutIDsAdded({{"z", 1}, {"y", 2}});
    const std::vector<std::string> fifo{"z", "y", "c", "b", "a"}, alpha{"a", "b", "c", "y", "z"};
    EXPECT_EQ(fifo, ReadAll(p.lists, IdList, VARIABLE));

    LogCapture log;
    EXPECT_EQ(0, SortMode(p.lists, sortAlphabet));
    EXPECT_EQ(alpha, ReadAll(p.lists, IdList, VARIABLE));
    p.lists.PutIDsDeleted({{"q", 9}, {"p", 8}});
    p.lists.PutIDsAdded({{"z", 1}, {"y", 2}});
    EXPECT_EQ((std::vector<std::string>{"p", "q"}), ReadAll(p.lists, Deleted, VARIABLE));
    EXPECT_EQ((std::vector<std::string>{"y", "z"}), ReadAll(p.lists, Added, VARIABLE));

    EXPECT_EQ(0, SortMode(p.lists, sortFIFO));
    p.lists.PutIDsAdded({{"z", 1}, {"y", 2}});
    EXPECT_EQ((std::vector<std::string>{"z", "y"}), ReadAll(p.lists, Added, VARIABLE));

    // The order in force again: no sort (a requested one would have been
    // done, and logged, by the time a list answers).
    const std::string sortLine = "Performing ID sort...";
    const int sorts = Occurrences(log.Text(), sortLine);
    EXPECT_EQ(0, SortMode(p.lists, sortFIFO));
    EXPECT_EQ(fifo, ReadAll(p.lists, IdList, VARIABLE));
    EXPECT_EQ(sorts, Occurrences(log.Text(), sortLine));

    EXPECT_EQ(0, Status(p.lists).ps3);
    EXPECT_EQ(0, SortMode(p.lists, 2));
    EXPECT_EQ(ps3_IllegalValue, Status(p.lists).ps3);
    EXPECT_EQ(0, Status(p.lists).ps3);   // reported once
    EXPECT_TRUE(log.Contains("Illegal Sort Mode: 2\n"));
    Frame bare(0x20, 0x20);
    EXPECT_EQ(0, p.lists.SortMode(bare.cmd()));
    EXPECT_EQ(ps3_IllegalValue, Status(p.lists).ps3);
}

TEST_F(IdListsTest, InitIdListRebuildsFromStorageButKeepsTheListBeingSent)
{
    Catalogue({"stored"});
    PortLists p(&srv);
    std::vector<VdcpId> ids;
    for (int i = 0; i < 20; ++i) ids.emplace_back("id" + std::to_string(10 + i), 100 - i);
    p.lists.PutIDsAdded(ids);
    p.lists.PutIDsDeleted({{"gone", 1}});
    SortMode(p.lists, sortAlphabet);
    ListReply r = IdList(p.lists);
    ASSERT_EQ(10, r.remaining);
    EXPECT_EQ("id10    ", r.ids.front());

    // A new connection takes the port over: it can finish the list under way.
    p.lists.InitIDList();
    EXPECT_EQ(0, Status(p.lists).ps2);   // the stored clip is not ready to play
    r = Next(p.lists);
    EXPECT_EQ(0, r.remaining);
    EXPECT_EQ("id20    ", r.ids.front());
    EXPECT_EQ(10u, r.ids.size());
    // The rest is rebuilt: storage's catalogue, no news, FIFO order again.
    EXPECT_EQ((std::vector<std::string>{"stored"}), ReadAll(p.lists, IdList, VARIABLE));
    p.lists.PutIDsAdded({{"b", 2}, {"a", 3}});
    EXPECT_EQ((std::vector<std::string>{"b", "a"}), ReadAll(p.lists, Added, VARIABLE));
}

TEST_F(IdListsTest, ArrivalsAndDeparturesReachTheListsAndTheQueries)
{
    std::string error;
    const std::string clip = ClipMaker::Get(ClipSpec{}, &error);   // 50 frames at 25 fps
    ASSERT_FALSE(clip.empty()) << error;
    Catalogue(std::vector<std::string>{});
    PortLists p(&srv);
    p.lists.InitIDList();
    ASSERT_EQ(0, Status(p.lists).ps2);

    // A file still being written never settles.
    std::atomic<bool> writing{true};
    std::ofstream growing(media / "grow.mxf", std::ios::binary);
    std::thread writer([&] {
        while (writing) {
            growing << std::string(512, 'g') << std::flush;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    struct Join {
        std::atomic<bool>& w;
        std::thread& t;
        ~Join() { w = false; t.join(); }
    } join{writing, writer};

    fs::copy_file(clip, media / "news.mxf");
    ASSERT_TRUE(WaitFor([&] {
        Frame f(FIXED, 0x16, FixedId("grow"));
        return p.lists.IdRequest(f.cmd()) > 0;
    }));
    ASSERT_TRUE(WaitFor([&] { return (Status(p.lists).ps2 & ps2_IdsAdded) != 0; }));
    EXPECT_EQ(ps2_IdsAdded, Status(p.lists).ps2);   // stays set until read

    struct Query {
        const char* what;
        Handler handler;
        BYTE cmd2;
        std::string id;
        std::vector<BYTE> reply;   // empty: ACK with the ID errors
    };
    const uint16_t inTransfer =
        id_InDisk | id_TransferInProgress | id_NotReadyToPlay | id_NotReadyToTransfer | id_NotReadyToArchive;
    const Query queries[] = {
        {"settled flags", &VDCPIdLists::IdRequest, 0x16, "news", {id_InDisk, 0}},
        {"settled size", &VDCPIdLists::IdSizeRequest, 0x14, "news", {0x00, 0x02, 0x00, 0x00}},
        {"in transfer flags", &VDCPIdLists::IdRequest, 0x16, "grow", {BYTE(inTransfer), BYTE(inTransfer >> 8)}},
        {"in transfer size", &VDCPIdLists::IdSizeRequest, 0x14, "grow", {}},
        {"unknown flags", &VDCPIdLists::IdRequest, 0x16, "nothing", {}},
        {"unknown size", &VDCPIdLists::IdSizeRequest, 0x14, "nothing", {}},
    };
    for (const Query& q : queries) {
        for (BYTE form : {FIXED, VARIABLE}) {
            SCOPED_TRACE(std::string(q.what) + (form == FIXED ? " fixed" : " variable"));
            Frame f(form, q.cmd2, form == FIXED ? FixedId(q.id) : VariableId(q.id));
            const int len = (p.lists.*q.handler)(f.cmd());
            if (q.reply.empty()) {
                EXPECT_EQ(0, len);
                EXPECT_EQ(ps3_InvalidId | ps3_IdNotFound, Status(p.lists).ps3);
                continue;
            }
            ASSERT_EQ(int(q.reply.size()) + 5, len);
            EXPECT_TRUE(f.cmd().IsCSValid());
            EXPECT_EQ(q.cmd2 | 0x80, f.buf[3]);
            EXPECT_EQ(q.reply, std::vector<BYTE>(f.data(), f.data() + q.reply.size()));
            EXPECT_EQ(0, Status(p.lists).ps3);
        }
    }

    EXPECT_EQ((std::vector<std::string>{"news"}), ReadAll(p.lists, Added, VARIABLE));
    EXPECT_EQ(0, Status(p.lists).ps2);
    {
        // A connection arriving now finds the ready clip waiting as news.
        PortLists second(&srv);
        second.lists.InitIDList();
        EXPECT_EQ(ps2_IdsAdded, Status(second.lists).ps2);
        EXPECT_EQ((std::vector<std::string>{"news"}), ReadAll(second.lists, Added, VARIABLE));
    }

    fs::remove(media / "news.mxf");
    ASSERT_TRUE(WaitFor([&] { return (Status(p.lists).ps2 & ps2_IdsDeleted) != 0; }));
    EXPECT_EQ((std::vector<std::string>{"news"}), ReadAll(p.lists, Deleted, VARIABLE));
    EXPECT_EQ(0, Status(p.lists).ps2);
    EXPECT_TRUE(ReadAll(p.lists, IdList, VARIABLE).empty());
}

TEST_F(IdListsTest, AReceivedIdIsTakenAsItStandsExceptForFixedFormPadding)
{
    Catalogue({"AB", "EIGHTCH8"});
    PortLists p(&srv);
    struct Case {
        BYTE form;
        std::string field;   // the ID field as sent
        bool found;
    };
    const Case cases[] = {
        {FIXED, std::string("AB      "), true},                     // echoed from a fixed-form list
        {FIXED, std::string("AB\0\0\0\0\0\0", 8), true},            // NUL padding
        {FIXED, std::string("AB \0    ", 8), true},
        {FIXED, std::string("EIGHTCH8"), true},
        {FIXED, std::string("ab      "), false},                    // case counts
        {FIXED, std::string("  AB    "), false},                    // leading blanks count
        {FIXED, std::string("        "), false},
        {VARIABLE, std::string("\x02" "AB"), true},
        {VARIABLE, std::string("\x03" "AB "), false},               // the variable form is exact
    };
    for (const Case& c : cases) {
        for (BYTE cmd2 : {BYTE(0x16), BYTE(0x14)}) {
            SCOPED_TRACE(c.field + (cmd2 == 0x16 ? " flags" : " size"));
            Frame f(c.form, cmd2, std::vector<BYTE>(c.field.begin(), c.field.end()));
            if (cmd2 == 0x16) {
                EXPECT_EQ(c.found, p.lists.IdRequest(f.cmd()) > 0);
            } else {
                // Not probed (the files are not media): never a size, so an
                // ID found shows only in the flags.
                EXPECT_EQ(0, p.lists.IdSizeRequest(f.cmd()));
            }
            EXPECT_EQ(c.found && cmd2 == 0x16 ? 0 : ps3_InvalidId | ps3_IdNotFound, Status(p.lists).ps3);
        }
    }
}

TEST_F(IdListsTest, ShortFramesAndAMissingServerAreRefusedWithStatusBits)
{
    Catalogue({"AB"});
    PortLists p(&srv);
    LogCapture log;
    const std::vector<std::pair<BYTE, std::vector<BYTE>>> shortFields = {
        {FIXED, {'A', 'B', ' '}},           // fewer than 8 bytes
        {VARIABLE, {10, 'A', 'B'}},         // length beyond the frame
        {VARIABLE, {}},                     // no length byte
    };
    for (const auto& s : shortFields) {
        Frame flags(s.first, 0x16, s.second), size(s.first, 0x14, s.second);
        EXPECT_EQ(0, p.lists.IdRequest(flags.cmd()));
        EXPECT_EQ(ps3_InvalidId, Status(p.lists).ps3);
        EXPECT_EQ(0, p.lists.IdSizeRequest(size.cmd()));
        EXPECT_EQ(ps3_InvalidId, Status(p.lists).ps3);
    }
    EXPECT_TRUE(log.Contains("ID Request: the ID does not fit in the frame.\n"));
    EXPECT_TRUE(log.Contains("ID Size Request: the ID does not fit in the frame.\n"));

    VDCPIdLists alone(nullptr);
    alone.InitIDList();
    EXPECT_EQ(0, IdList(alone).remaining);
    EXPECT_EQ(0, Status(alone).ps2);
    const uint64_t noServer = ps3_SystemError | ps3_InvalidId | ps3_IdNotFound;
    Frame flags(FIXED, 0x16, FixedId("AB")), size(FIXED, 0x14, FixedId("AB"));
    EXPECT_EQ(0, alone.IdRequest(flags.cmd()));
    EXPECT_EQ(noServer, Status(alone).ps3);
    EXPECT_EQ(0, alone.IdSizeRequest(size.cmd()));
    EXPECT_EQ(noServer, Status(alone).ps3);
    EXPECT_TRUE(log.Contains("ID Request: Cannot access VDCPServer.\n"));
    EXPECT_TRUE(log.Contains("ID Size Request: Cannot access VDCPServer.\n"));
}

TEST_F(IdListsTest, SortsNeverOutliveTheirLists)
{
    std::vector<VdcpId> big;
    for (int i = 0; i < 20000; ++i) big.emplace_back("clip" + std::to_string(i * 7919 % 20000), i);
    for (int round = 0; round < 20; ++round) {
        auto p = std::make_unique<PortLists>(&srv);
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            // Replies and status while sorts run: always well formed.
            while (reading) {
                ListReply r = Next(p->lists);
                EXPECT_LE(r.ids.size(), 10u);
                Status(p->lists);
            }
        });
        p->lists.PutIDsAdded(big);
        SortMode(p->lists, round % 2 ? sortFIFO : sortAlphabet);
        Added(p->lists);
        p->lists.PutIDsDeleted({big.front()});
        SortMode(p->lists, round % 2 ? sortAlphabet : sortFIFO);
        reading = false;
        reader.join();
        p.reset();   // with a sort pending or running
    }
}

// The lists find each reported ID through an index kept beside them: it must
// follow every report, removal and sort, so that an ID stands once in the
// catalogue with its newest time, whatever the reports did to it before.
TEST(IdListsReports, IdsReAddedRemovedOrRenamedAcrossAndWithinReportsStandOnceWithTheirNewestTime)
{
    VDCPIdLists l(nullptr);
    l.PutIDsAdded({{"a", 10}, {"b", 20}, {"c", 30}, {"d", 40}});
    // One report naming an ID twice: the later time holds.
    l.PutIDsAdded({{"e", 50}, {"a", 60}, {"e", 5}});
    // Removed and added again: back once, with the new time.
    l.PutIDsDeleted({{"b", 0}});
    l.PutIDsAdded({{"b", 70}});
    // A rename: the old ID goes, the new one comes with the file's time.
    l.PutIDsDeleted({{"c", 0}});
    l.PutIDsAdded({{"c2", 30}, {"d", 45}});
    // Removed and added again within one report, then removed for good.
    l.PutIDsAdded({{"x", 1}, {"x", 2}});
    l.PutIDsDeleted({{"x", 0}, {"d", 0}});

    // No sort follows a deletion: whether the deleted list is in order would
    // depend on when the sort of an earlier report ran. A change of Sort Mode
    // settles it (one to the order the lists are in already is no change).
    ASSERT_EQ(0, SortMode(l, sortAlphabet));
    ASSERT_EQ(0, SortMode(l, sortFIFO));
    ASSERT_TRUE(WaitFor([&] { return !(Status(l).ps1 & ps1_PortBusy); }));
    // FIFO order: oldest first (the deletions all carry time 0, then by ID).
    EXPECT_EQ((std::vector<std::string>{"b", "c", "d", "x"}), ReadAll(l, Deleted, VARIABLE));
    EXPECT_EQ((std::vector<std::string>{"e", "c2", "a", "b"}), ReadAll(l, IdList, VARIABLE));
    // The news the ID List covered is read; report again and read the news.
    l.PutIDsAdded({{"b", 80}, {"f", 90}});
    EXPECT_EQ((std::vector<std::string>{"b", "f"}), ReadAll(l, Added, VARIABLE));
    EXPECT_EQ((std::vector<std::string>{"e", "c2", "a", "b", "f"}), ReadAll(l, IdList, VARIABLE));
}

// A list is read from its front one reply at a time while reports change it:
// nothing sent is sent again and nothing unsent is lost.
TEST(IdListsReports, ReportsBetweenRepliesOfTheAddedListLoseAndRepeatNothing)
{
    VDCPIdLists l(nullptr);
    std::vector<VdcpId> first;
    for (int i = 0; i < 30; ++i) first.emplace_back("n" + std::to_string(100 + i), 1000 + i);
    l.PutIDsAdded(first);
    ListReply r = Added(l, FIXED);
    std::vector<std::string> read = r.ids;
    ASSERT_EQ(10u, read.size());
    EXPECT_EQ(20, r.remaining);
    // A newer clip, an older one (sorted in before the rest), and a deletion
    // of one not yet read.
    l.PutIDsAdded({{"late", 5000}, {"early", 1}});
    l.PutIDsDeleted({{"n125", 0}});
    for (int guard = 0; guard < 10; ++guard) {
        r = Next(l, FIXED);
        read.insert(read.end(), r.ids.begin(), r.ids.end());
        if (r.remaining == 0) break;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i)
        if (i != 25) expected.push_back(Pad("n" + std::to_string(100 + i)));
    expected.insert(expected.begin() + 10, Pad("early"));
    expected.push_back(Pad("late"));
    EXPECT_EQ(expected, read);
}

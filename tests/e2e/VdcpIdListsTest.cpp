// The clip catalogue over VDCP end to end: the server process on a simulated
// board with a storage folder, read over TCP as an automation reads it, while
// clips arrive in and leave the folder.
#include "fixtures/ClipMaker.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;
using IdListReply = VDCPClient::IdListReply;

namespace {

// Every ID of a list: its first reply, then Next until nothing remains.
std::vector<std::string> ReadAll(VDCPClient& c, Answer first, bool variable)
{
    IdListReply r = VDCPClient::DecodeIdList(first);
    EXPECT_TRUE(r.ok);
    std::vector<std::string> ids = r.ids;
    for (int guard = 0; r.ok && r.remaining > 0 && guard < 10000; ++guard) {
        r = VDCPClient::DecodeIdList(c.NextIds(variable));
        EXPECT_TRUE(r.ok);
        ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    }
    return ids;
}

bool WaitPs2(VDCPClient& c, uint16_t bits)
{
    return WaitFor([&] { return (c.QueryStatus().ps2 & bits) == bits; });
}

ClipSpec ShortClip()
{
    ClipSpec s;
    s.frames = 50;   // 2 seconds at 25 fps
    s.audioTracks = {1};
    return s;
}

// "A", "ABCDEFGHI", "B" and "C01" to "C23": 26 clips, 25 of them short
// enough for the fixed form. Hard links of one file: one modification time,
// so FIFO falls back to the names.
PlayoutServer::Options Catalogue26()
{
    PlayoutServer::Options o;
    o.outputs = 1;
    o.inputs = 0;
    o.frameLog = false;
    for (const char* id : {"A", "ABCDEFGHI", "B"}) o.clips.push_back({id, ShortClip(), ""});
    for (int i = 1; i <= 23; ++i) o.clips.push_back({(i < 10 ? "C0" : "C") + std::to_string(i), ShortClip(), ""});
    return o;
}

class VdcpIdLists : public PlayoutSuite<VdcpIdLists> {
public:
    static PlayoutServer::Options ServerOptions() { return Catalogue26(); }
};

// A server of its own, with one ready clip, for the tests that change its folder.
class VdcpIdListChanges : public ::testing::Test {
protected:
    void SetUp() override
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 0;
        o.frameLog = false;
        o.clips = {{"READY001", ShortClip(), ""}};
        server = std::make_unique<PlayoutServer>(o);
        std::string err;
        ASSERT_TRUE(server->Start(err)) << err;
        clip = ClipMaker::Get(ShortClip(), &err);
        ASSERT_FALSE(clip.empty()) << err;
        client = server->Connect();
        ASSERT_TRUE(client->Connected()) << client->Error();
    }
    // Copies the test clip into the folder under a temporary name and
    // renames it into place, as a transfer tool does; `modTime` (seconds
    // since the epoch), when given, is the file's last-write time.
    void Arrive(const std::string& id, int64_t modTime = 0)
    {
        const std::string to = server->MediaDir() + "/" + id + ".mxf";
        fs::copy_file(clip, to + ".part", fs::copy_option::overwrite_if_exists);
        if (modTime) fs::last_write_time(to + ".part", std::time_t(modTime));
        fs::rename(to + ".part", to);
    }

    std::unique_ptr<PlayoutServer> server;
    std::string clip;
    std::unique_ptr<VDCPClient> client;
};

}  // namespace

TEST_F(VdcpIdLists, TheCatalogueInBothFormsTenFixedIdsAReply)
{
    // Fixed form: IDs longer than 8 bytes are left out, short ones padded.
    Answer a = client->IdList(false);
    EXPECT_EQ(VDCPClient::ans_Reply, a.kind);
    EXPECT_TRUE(a.checksumOk);
    EXPECT_EQ(0x91, a.cmd2);
    EXPECT_EQ(size_t(2 + 80), a.data.size());
    IdListReply r = VDCPClient::DecodeIdList(a);
    EXPECT_EQ(15, r.remaining);
    EXPECT_EQ((std::vector<std::string>{"A       ", "B       ", "C01     ", "C02     ", "C03     ", "C04     ",
                                        "C05     ", "C06     ", "C07     ", "C08     "}),
              r.ids);
    r = VDCPClient::DecodeIdList(client->NextIds(false));
    EXPECT_EQ(10u, r.ids.size());
    EXPECT_EQ(5, r.remaining);
    r = VDCPClient::DecodeIdList(client->NextIds(false));
    EXPECT_EQ(5u, r.ids.size());
    EXPECT_EQ(0, r.remaining);
    EXPECT_EQ("C23     ", r.ids.back());
    // The list is done: the news of this connection with it, and Next goes on answering empty.
    EXPECT_EQ(0, client->QueryStatus().ps2 & (ps2_IdsAdded | ps2_IdsDeleted));
    for (bool variable : {false, true}) {
        Answer n = client->NextIds(variable);
        EXPECT_EQ(0x82, n.cmd2);
        EXPECT_EQ((std::vector<BYTE>{0, 0}), n.data);
    }

    // Variable form: every ID, with its length.
    std::vector<std::string> all = ReadAll(*client, client->IdList(true), true);
    ASSERT_EQ(26u, all.size());
    EXPECT_EQ((std::vector<std::string>{"A", "ABCDEFGHI", "B", "C01"}), std::vector<std::string>(all.begin(), all.begin() + 4));

    // Each fixed-form ID, echoed back as it came, names its clip.
    Answer id = client->IdRequest("A", false);
    EXPECT_EQ(0x96, id.cmd2);
    EXPECT_EQ((std::vector<BYTE>{id_InDisk, 0}), id.data);
    Answer size = client->IdSizeRequest("C01", false);
    EXPECT_EQ(0x94, size.cmd2);
    EXPECT_EQ("00:00:02:00", VDCPClient::TimecodeText(size.data.data()));
}

TEST_F(VdcpIdLists, AFreshConnectionFindsEveryReadyClipAsNews)
{
    VDCPClient::Status s = client->QueryStatus();
    EXPECT_TRUE(s.ps2 & ps2_IdsAdded);
    EXPECT_EQ(26u, ReadAll(*client, client->IdsAdded(true), true).size());
    EXPECT_EQ(0, client->QueryStatus().ps2 & ps2_IdsAdded);
    // Nothing more added: an empty reply, the bit stays clear.
    Answer a = client->IdsAdded(false);
    EXPECT_EQ(0x98, a.cmd2);
    EXPECT_EQ((std::vector<BYTE>{0, 0}), a.data);
    a = client->IdsDeleted(true);
    EXPECT_EQ(0x99, a.cmd2);
    EXPECT_EQ((std::vector<BYTE>{0, 0}), a.data);
    EXPECT_EQ(0, client->QueryStatus().ps2 & (ps2_IdsAdded | ps2_IdsDeleted));
}

TEST_F(VdcpIdLists, SortModeTakesTheTwoOrdersAndRefusesOthers)
{
    client->QueryStatus();
    for (BYTE order : {BYTE(sortAlphabet), BYTE(sortFIFO)}) {
        EXPECT_EQ(VDCPClient::ans_Ack, client->SortMode(order).kind);
        EXPECT_EQ(0u, client->QueryStatus().ps3);
    }
    EXPECT_EQ(VDCPClient::ans_Ack, client->SortMode(2).kind);
    EXPECT_EQ(uint64_t(ps3_IllegalValue), client->QueryStatus().ps3);
    EXPECT_EQ(0u, client->QueryStatus().ps3);
    EXPECT_TRUE(server->LogShows("Illegal Sort Mode: 2\n"));
}

TEST_F(VdcpIdListChanges, ClipsArrivingAndLeavingReachTheAutomation)
{
    // A command port that never sent a list: Next answers empty.
    Answer n = client->NextIds(false);
    EXPECT_EQ(0x82, n.cmd2);
    EXPECT_EQ((std::vector<BYTE>{0, 0}), n.data);
    EXPECT_EQ((std::vector<std::string>{"READY001"}), ReadAll(*client, client->IdsAdded(true), true));

    // A file still being written is catalogued but never settles.
    std::atomic<bool> writing{true};
    std::ofstream growing(server->MediaDir() + "/GROWING1.mxf", std::ios::binary);
    std::thread writer([&] {
        while (writing) {
            growing << std::string(512, 'g') << std::flush;
            std::this_thread::sleep_for(100ms);
        }
    });
    struct Join {
        std::atomic<bool>& w;
        std::thread& t;
        ~Join() { w = false; t.join(); }
    } join{writing, writer};

    Arrive("NEWCLIP1");
    ASSERT_TRUE(WaitPs2(*client, ps2_IdsAdded));
    EXPECT_TRUE(client->QueryStatus().ps2 & ps2_IdsAdded);   // until it is read
    EXPECT_EQ((std::vector<std::string>{"NEWCLIP1"}), ReadAll(*client, client->IdsAdded(true), true));
    EXPECT_EQ(0, client->QueryStatus().ps2 & ps2_IdsAdded);

    // ID Request and ID Size Request: settled, in transfer, unknown.
    const uint16_t inTransfer =
        id_InDisk | id_TransferInProgress | id_NotReadyToPlay | id_NotReadyToTransfer | id_NotReadyToArchive;
    for (bool variable : {false, true}) {
        SCOPED_TRACE(variable ? "variable" : "fixed");
        Answer flags = client->IdRequest("NEWCLIP1", variable);
        EXPECT_EQ(0x96, flags.cmd2);
        EXPECT_EQ((std::vector<BYTE>{id_InDisk, 0}), flags.data);
        Answer size = client->IdSizeRequest("NEWCLIP1", variable);
        ASSERT_EQ(0x94, size.cmd2);
        EXPECT_EQ("00:00:02:00", VDCPClient::TimecodeText(size.data.data()));

        flags = client->IdRequest("GROWING1", variable);
        EXPECT_EQ((std::vector<BYTE>{BYTE(inTransfer), BYTE(inTransfer >> 8)}), flags.data);
        EXPECT_EQ(VDCPClient::ans_Ack, client->IdSizeRequest("GROWING1", variable).kind);
        EXPECT_EQ(uint64_t(ps3_InvalidId | ps3_IdNotFound), client->QueryStatus().ps3);

        EXPECT_EQ(VDCPClient::ans_Ack, client->IdRequest("NOSUCHID", variable).kind);
        EXPECT_EQ(uint64_t(ps3_InvalidId | ps3_IdNotFound), client->QueryStatus().ps3);
        EXPECT_EQ(VDCPClient::ans_Ack, client->IdSizeRequest("NOSUCHID", variable).kind);
        EXPECT_EQ(uint64_t(ps3_InvalidId | ps3_IdNotFound), client->QueryStatus().ps3);
    }

    fs::remove(server->MediaDir() + "/NEWCLIP1.mxf");
    ASSERT_TRUE(WaitPs2(*client, ps2_IdsDeleted));
    EXPECT_EQ((std::vector<std::string>{"NEWCLIP1"}), ReadAll(*client, client->IdsDeleted(true), true));
    EXPECT_EQ(0, client->QueryStatus().ps2 & ps2_IdsDeleted);
    EXPECT_EQ(VDCPClient::ans_Ack, client->IdRequest("NEWCLIP1", true).kind);
}

TEST_F(VdcpIdListChanges, AClipDeletedAndAddedAgainStandsInBothListsAndOnceInTheCatalogue)
{
    EXPECT_EQ((std::vector<std::string>{"READY001"}), ReadAll(*client, client->IdList(true), true));
    fs::remove(server->MediaDir() + "/READY001.mxf");
    ASSERT_TRUE(WaitPs2(*client, ps2_IdsDeleted));
    Arrive("READY001", 1600000000);
    Arrive("AARRIVED", 1700000000);
    // The news as the automation polls for it (storage answers ID Request
    // for a settled clip a little before the news reaches the ports).
    std::vector<std::string> added;
    ASSERT_TRUE(WaitFor([&] {
        std::vector<std::string> more = ReadAll(*client, client->IdsAdded(true), true);
        added.insert(added.end(), more.begin(), more.end());
        return added.size() >= 2;
    }));
    std::sort(added.begin(), added.end());
    EXPECT_EQ((std::vector<std::string>{"AARRIVED", "READY001"}), added);
    EXPECT_EQ(ps2_IdsDeleted, client->QueryStatus().ps2 & (ps2_IdsAdded | ps2_IdsDeleted));
    EXPECT_EQ((std::vector<std::string>{"READY001"}), ReadAll(*client, client->IdsDeleted(true), true));

    // The catalogue holds READY001 once, in either order: FIFO by file time,
    // or by name.
    EXPECT_EQ((std::vector<std::string>{"READY001", "AARRIVED"}), ReadAll(*client, client->IdList(true), true));
    EXPECT_EQ(VDCPClient::ans_Ack, client->SortMode(sortAlphabet).kind);
    EXPECT_EQ((std::vector<std::string>{"AARRIVED", "READY001"}), ReadAll(*client, client->IdList(true), true));
    EXPECT_EQ(VDCPClient::ans_Ack, client->SortMode(sortFIFO).kind);
    EXPECT_EQ((std::vector<std::string>{"READY001", "AARRIVED"}), ReadAll(*client, client->IdList(true), true));
}

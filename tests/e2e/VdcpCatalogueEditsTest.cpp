// Delete ID, Rename ID, Delete Protect / Unprotect, Device Type and System
// Status end to end: the server process on a simulated board with a storage
// folder, driven over TCP as an automation drives it, with the refusals an
// automation must be able to tell apart and the protection kept across a
// restart.
#include "fixtures/ClipMaker.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/QuarnClient.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;

namespace {


ClipSpec ShortClip()
{
    ClipSpec s;
    s.frames = 50;
    s.audioTracks = {1};
    return s;
}

PlayoutServer::Options WithClips(std::initializer_list<const char*> ids)
{
    PlayoutServer::Options o;
    o.outputs = 1;
    o.inputs = 0;
    o.frameLog = false;
    for (const char* id : ids) o.clips.push_back({id, ShortClip(), ""});
    return o;
}

// The error bits the next status shows (each reported once), the preview
// flag aside.
uint64_t Ps3(VDCPClient& c) { return c.QueryStatus().ps3 & ~uint64_t(ps3ext_PvwReady); }

bool Acked(const Answer& a) { return a.kind == VDCPClient::ans_Ack; }

// The ID's status flags, or -1 when the server does not know the ID.
int Flags(VDCPClient& c, const std::string& id)
{
    Answer a = c.IdRequest(id, true);
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 2) return -1;
    return a.data[0] | a.data[1] << 8;
}

// Every ID of the deleted or added list (read, so gone from the server's list).
std::vector<std::string> ReadChanges(VDCPClient& c, bool deleted)
{
    std::vector<std::string> ids;
    VDCPClient::IdListReply r = VDCPClient::DecodeIdList(deleted ? c.IdsDeleted(true) : c.IdsAdded(true));
    for (int guard = 0; r.ok; ++guard) {
        ids.insert(ids.end(), r.ids.begin(), r.ids.end());
        if (r.remaining == 0 || guard > 1000) break;
        r = VDCPClient::DecodeIdList(c.NextIds(true));
    }
    return ids;
}

bool Has(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

class VdcpCatalogueEdits : public PlayoutSuite<VdcpCatalogueEdits> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        return WithClips({"DEL00001", "DELVAR-LONG-NAME", "PROT0001", "ONAIR001", "REN00001", "TAKEN001"});
    }

protected:
    std::string File(const std::string& id) const { return server->MediaDir() + "/" + id + ".mxf"; }
};

}  // namespace

TEST_F(VdcpCatalogueEdits, DeleteRemovesTheFileAndTheEntryAndListsItDeleted)
{
    ReadChanges(*client, true);
    // Fixed form, then variable form for an ID longer than 8 bytes.
    ASSERT_TRUE(Acked(client->DeleteId("DEL00001", false)));
    EXPECT_EQ(Ps3(*client), 0u);
    ASSERT_TRUE(Acked(client->DeleteId("DELVAR-LONG-NAME", true)));
    EXPECT_EQ(Ps3(*client), 0u);

    for (const char* id : {"DEL00001", "DELVAR-LONG-NAME"}) {
        EXPECT_FALSE(fs::exists(File(id))) << id;
        EXPECT_EQ(Flags(*client, id), -1) << id;
    }
    EXPECT_TRUE(client->QueryStatus().ps2 & ps2_IdsDeleted);
    const std::vector<std::string> deleted = ReadChanges(*client, true);
    EXPECT_TRUE(Has(deleted, "DEL00001"));
    EXPECT_TRUE(Has(deleted, "DELVAR-LONG-NAME"));
    // Deleted once: the folder watch's own report of the removal adds nothing.
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), "DEL00001"), 1);
    EXPECT_FALSE(server->LogShows("ID: DEL00001 is not in MediaDB"));

    // A second delete of the same ID: it is unknown now.
    client->DeleteId("DEL00001", false);
    EXPECT_EQ(Ps3(*client), uint64_t(ps3_InvalidId | ps3_IdNotFound));
}

TEST_F(VdcpCatalogueEdits, RefusalsLeaveTheClipAndSayWhy)
{
    // On air on port 1.
    ASSERT_EQ(client->OpenPort(1).data, std::vector<BYTE>{1});
    ASSERT_TRUE(Acked(client->SelectPort(1)));
    const std::vector<BYTE> zero = VDCPClient::Timecode(0, 0, 0, 0);
    ASSERT_TRUE(Acked(client->CueWithData("ONAIR001", zero, zero, false)));
    ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_CueInitDone; }));
    // Cued first, then on air: refused both times.
    client->DeleteId("ONAIR001", false);
    EXPECT_EQ(Ps3(*client), uint64_t(ps3_IdStillPlaying));
    ASSERT_TRUE(Acked(client->Play()));
    ASSERT_TRUE(Acked(client->Still()));

    ASSERT_TRUE(Acked(client->DeleteProtect("PROT0001", false)));
    EXPECT_EQ(Ps3(*client), 0u);
    EXPECT_TRUE(Flags(*client, "PROT0001") & id_DeleteProtect);

    struct Case {
        const char* what;
        std::function<Answer()> send;
        uint64_t bits;
        const char* kept;   // a file that must still be there
    } cases[] = {
        {"delete unknown", [&] { return client->DeleteId("NOSUCHID", false); }, ps3_InvalidId | ps3_IdNotFound, nullptr},
        {"delete protected", [&] { return client->DeleteId("PROT0001", false); }, ps3_IdDeleteProtected, "PROT0001"},
        {"delete on air", [&] { return client->DeleteId("ONAIR001", true); }, ps3_IdStillPlaying, "ONAIR001"},
        {"rename protected", [&] { return client->RenameId("PROT0001", "NEWNAME1", false); }, ps3_IdDeleteProtected,
         "PROT0001"},
        {"rename on air", [&] { return client->RenameId("ONAIR001", "NEWNAME1", false); }, ps3_IdStillPlaying,
         "ONAIR001"},
        {"rename onto an existing ID", [&] { return client->RenameId("TAKEN001", "PROT0001", false); },
         ps3_IdAlreadyExists, "TAKEN001"},
        {"rename out of the folder", [&] { return client->RenameId("TAKEN001", "../ESCAPED", true); }, ps3_InvalidId,
         "TAKEN001"},
        {"delete a path", [&] { return client->DeleteId("../TAKEN001", true); }, ps3_InvalidId | ps3_IdNotFound,
         "TAKEN001"},
        {"protect unknown", [&] { return client->DeleteProtect("NOSUCHID", true); }, ps3_InvalidId | ps3_IdNotFound,
         nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Acked(c.send())) << c.what;
        EXPECT_EQ(Ps3(*client), c.bits) << c.what;
        if (c.kept) {
            EXPECT_TRUE(fs::exists(File(c.kept))) << c.what;
        }
    }
    EXPECT_FALSE(fs::exists(server->MediaDir() + "/../ESCAPED.mxf"));
    EXPECT_FALSE(fs::exists(File("NEWNAME1")));

    // Unprotected, off air: now it goes.
    ASSERT_TRUE(Acked(client->DeleteUnprotect("PROT0001", false)));
    EXPECT_FALSE(Flags(*client, "PROT0001") & id_DeleteProtect);
    ASSERT_TRUE(Acked(client->Stop()));
    ASSERT_TRUE(Acked(client->ClosePort(1)));
    client->DeleteId("ONAIR001", false);
    EXPECT_EQ(Ps3(*client), 0u);
    EXPECT_FALSE(fs::exists(File("ONAIR001")));
}

TEST_F(VdcpCatalogueEdits, RenameMovesTheFileAndKeepsTheClipReady)
{
    ReadChanges(*client, true);
    ReadChanges(*client, false);
    const int before = Flags(*client, "REN00001");
    ASSERT_GE(before, 0);
    ASSERT_TRUE(Acked(client->RenameId("REN00001", "RENAMED-CLIP", true)));
    EXPECT_EQ(Ps3(*client), 0u);
    EXPECT_FALSE(fs::exists(File("REN00001")));
    EXPECT_TRUE(fs::exists(File("RENAMED-CLIP")));
    EXPECT_EQ(Flags(*client, "REN00001"), -1);
    // Ready at once under its new name: the facts went with it.
    EXPECT_EQ(Flags(*client, "RENAMED-CLIP"), before);
    EXPECT_TRUE(Has(ReadChanges(*client, true), "REN00001"));
    EXPECT_TRUE(Has(ReadChanges(*client, false), "RENAMED-CLIP"));

    // It plays under the new name.
    ASSERT_EQ(client->OpenPort(1).data, std::vector<BYTE>{1});
    ASSERT_TRUE(Acked(client->SelectPort(1)));
    ASSERT_TRUE(Acked(client->PlayCue("RENAMED-CLIP", true)));
    EXPECT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_CueInitDone; }));
    client->Stop();
    client->ClosePort(1);

    // The watch's late report of the rename (a move, action 4) does not
    // send it back into transfer.
    ASSERT_TRUE(server->LogShows("action=4"));
    EXPECT_EQ(Flags(*client, "RENAMED-CLIP"), before);
}

TEST_F(VdcpCatalogueEdits, IdentityAndStorageTotals)
{
    Answer a = client->DeviceType();
    ASSERT_EQ(a.kind, VDCPClient::ans_Reply);
    EXPECT_EQ(a.cmd2, 0x88);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "zezeruviv");

    a = client->SystemStatus();
    ASSERT_EQ(a.kind, VDCPClient::ans_Reply);
    EXPECT_EQ(a.cmd2, 0x90);
    VDCPClient::SystemStatusReply r = VDCPClient::DecodeSystemStatus(a);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(a.data.size(), 10u);
    // Every clip file of the folder is catalogued.
    const auto files = std::distance(fs::directory_iterator(server->MediaDir()), fs::directory_iterator());
    EXPECT_EQ(long(r.ids), long(files));
    // BCD timecodes, the free time no more than the total.
    auto frames = [](const std::vector<BYTE>& tc) {
        auto bcd = [](BYTE b) { return (b >> 4) * 10 + (b & 0x0F); };
        return ((bcd(tc[3]) * 60 + bcd(tc[2])) * 60 + bcd(tc[1])) * 25 + bcd(tc[0]);
    };
    EXPECT_GT(frames(r.total), 0);
    EXPECT_LE(frames(r.free), frames(r.total));

    EXPECT_TRUE(Acked(client->LocalDisable()));
    EXPECT_TRUE(Acked(client->LocalEnable()));
    EXPECT_EQ(Ps3(*client), 0u);
    EXPECT_TRUE(server->LogShows("Local control disabled by automation."));
}

TEST(VdcpCatalogueEditsRestart, ProtectionOutlivesARestart)
{
    PlayoutServer server(WithClips({"KEEP0001", "FREE0001"}));
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    {
        std::unique_ptr<VDCPClient> c = server.Connect();
        ASSERT_TRUE(Acked(c->DeleteProtect("KEEP0001", false)));
        EXPECT_EQ(Ps3(*c), 0u);
    }
    ASSERT_TRUE(server.Restart(err)) << err;
    std::unique_ptr<VDCPClient> c = server.Connect();
    ASSERT_TRUE(c->Connected());
    // Known from the first answer on, before the clip has settled again.
    const int flags = Flags(*c, "KEEP0001");
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & id_DeleteProtect);
    EXPECT_FALSE(Flags(*c, "FREE0001") & id_DeleteProtect);
    c->DeleteId("KEEP0001", false);
    EXPECT_EQ(Ps3(*c), uint64_t(ps3_IdDeleteProtected));
    EXPECT_TRUE(fs::exists(server.MediaDir() + "/KEEP0001.mxf"));

    ASSERT_TRUE(Acked(c->DeleteUnprotect("KEEP0001", false)));
    ASSERT_TRUE(server.Restart(err)) << err;
    c = server.Connect();
    ASSERT_TRUE(WaitFor([&] { return Flags(*c, "KEEP0001") >= 0; }));
    EXPECT_FALSE(Flags(*c, "KEEP0001") & id_DeleteProtect);
    c->DeleteId("KEEP0001", false);
    EXPECT_EQ(Ps3(*c), 0u);
    EXPECT_FALSE(fs::exists(server.MediaDir() + "/KEEP0001.mxf"));
}

TEST(VdcpCatalogueEditsSettings, DeletingTurnedOffAndANamedDeviceType)
{
    PlayoutServer::Options o = WithClips({"STAY0001"});
    o.extraConfig = "vdcp:\n  allow-delete: false\n  device-type: \"ACME VS-100\"\n";
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::unique_ptr<VDCPClient> c = server.Connect();
    ASSERT_TRUE(Acked(c->DeleteId("STAY0001", false)));
    EXPECT_EQ(Ps3(*c), uint64_t(ps3_NotSupported));
    ASSERT_TRUE(Acked(c->RenameId("STAY0001", "GONE0001", false)));
    EXPECT_EQ(Ps3(*c), uint64_t(ps3_NotSupported));
    EXPECT_TRUE(fs::exists(server.MediaDir() + "/STAY0001.mxf"));
    EXPECT_FALSE(fs::exists(server.MediaDir() + "/GONE0001.mxf"));
    // Protection is still the automation's to set.
    ASSERT_TRUE(Acked(c->DeleteProtect("STAY0001", false)));
    EXPECT_EQ(Ps3(*c), 0u);

    Answer a = c->DeviceType();
    ASSERT_EQ(a.kind, VDCPClient::ans_Reply);
    EXPECT_EQ(std::string(a.data.begin(), a.data.end()), "ACME VS-100");
}

// A clip that a Quarn channel holds is in use for VDCP as well: neither
// deleted nor renamed until the channel lets it go.
TEST(VdcpCatalogueEditsQuarn, AClipCuedOnAQuarnChannelIsInUse)
{
    PlayoutServer::Options o = WithClips({"QCLIP001"});
    o.outputs = 2;
    o.quarnOutput = 2;
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::unique_ptr<VDCPClient> vdcp = server.Connect();
    ASSERT_TRUE(vdcp->Connected()) << vdcp->Error();
    QuarnClient quarn;
    ASSERT_TRUE(quarn.Connect(server.QuarnPort()));
    const auto status = [](const YAML::Node& a) { return a && a["status"] ? a["status"].Scalar() : ""; };
    const std::string file = server.MediaDir() + "/QCLIP001.mxf";

    ASSERT_EQ("ok", status(quarn.Call("c1", "Player_CueFile",
                                      HeadParams(1, "media_id: QCLIP001, mark_in: 0, mark_out: 10000000"), 20s)));
    EXPECT_TRUE(Acked(vdcp->DeleteId("QCLIP001", false)));
    EXPECT_EQ(uint64_t(ps3_IdStillPlaying), Ps3(*vdcp));
    EXPECT_TRUE(Acked(vdcp->RenameId("QCLIP001", "QCLIP002", true)));
    EXPECT_EQ(uint64_t(ps3_IdStillPlaying), Ps3(*vdcp));
    EXPECT_TRUE(fs::exists(file));

    ASSERT_EQ("ok", status(quarn.Call("e1", "Player_Eject", HeadParams(1), 20s)));
    EXPECT_TRUE(Acked(vdcp->DeleteId("QCLIP001", false)));
    EXPECT_EQ(0u, Ps3(*vdcp));
    EXPECT_FALSE(fs::exists(file));
}

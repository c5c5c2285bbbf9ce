// The command-line VDCP client's catalogue and identity verbs against the
// running server, and local control as the status page shows it.
#include "fixtures/PlayoutServer.h"
#include "fixtures/TempDir.h"
#include "fixtures/ToolRun.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <httplib.h>

#include <sys/wait.h>

#include <chrono>
#include <regex>

using namespace std::chrono_literals;

namespace {

// The status page's "localControl" value; empty when the page cannot be read.
std::string LocalControl(int httpPort)
{
    httplib::Client c("127.0.0.1", httpPort);
    c.set_connection_timeout(30);
    c.set_read_timeout(30);
    auto r = c.Get("/status");
    std::smatch m;
    static const std::regex field("\"localControl\":\"([a-z]+)\"");
    if (!r || r->status != 200 || !std::regex_search(r->body, m, field)) return "";
    return m[1];
}

}  // namespace

TEST(VdcpctlCatalogue, EveryVerbPrintsItsAnswerAndRefusalsSetTheExitCode)
{
    PlayoutServer::Options o;
    o.http = true;
    ClipSpec clip;
    clip.audioTracks = {1};   // 50 frames
    o.clips = {{"CLIP0001", clip, ""}, {"CLIP0002", clip, ""}};
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    TempDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(server.Port());
    const std::string media = server.MediaDir();

    ToolRun r = RunTool(dir, "vdcpctl", at + " devicetype");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("devicetype: \"zezeruviv\"\n", r.out);
    r = RunTool(dir, "vdcpctl", at + " systemstatus");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("systemstatus: total \\d\\d:\\d\\d:\\d\\d:\\d\\d, free "
                                                   "\\d\\d:\\d\\d:\\d\\d:\\d\\d, 2 IDs\n")))
        << r.out;

    // Local control: shown by the status page as the automation set it.
    ASSERT_EQ("enabled", LocalControl(server.HttpPort()));
    r = RunTool(dir, "vdcpctl", at + " localdisable");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("localdisable: ACK\n", r.out);
    EXPECT_EQ("disabled", LocalControl(server.HttpPort()));
    EXPECT_EQ("localenable: ACK\n", RunTool(dir, "vdcpctl", at + " localenable").out);
    EXPECT_EQ("enabled", LocalControl(server.HttpPort()));

    // A protected clip is neither deleted nor renamed: exit code 5 with the bits.
    r = RunTool(dir, "vdcpctl", at + " protect CLIP0001 delete CLIP0001 status 0x04");
    EXPECT_EQ(5, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("protect \"CLIP0001\": ACK\ndelete \"CLIP0001\": ACK\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("IdDeleteProtected")) << r.out;
    EXPECT_TRUE(boost::filesystem::exists(media + "/CLIP0001.mxf"));
    r = RunTool(dir, "vdcpctl", "-v " + at + " rename CLIP0001 RENAMED1 status 0x04");
    EXPECT_EQ(5, r.status) << r.out;
    EXPECT_TRUE(boost::filesystem::exists(media + "/CLIP0001.mxf"));

    // Unprotected: renamed, then deleted, each in both ID forms.
    r = RunTool(dir, "vdcpctl", at + " unprotect CLIP0001 rename CLIP0001 RENAMED1 status 0x04");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("unprotect \"CLIP0001\": ACK\n"
              "rename \"CLIP0001\" to \"RENAMED1\": ACK\n"
              "status: bitmap 0x04\n"
              "  ps3 0x0000000000 []\n",
              r.out);
    EXPECT_TRUE(boost::filesystem::exists(media + "/RENAMED1.mxf"));
    EXPECT_FALSE(boost::filesystem::exists(media + "/CLIP0001.mxf"));
    r = RunTool(dir, "vdcpctl", "-v " + at + " delete RENAMED1 status 0x04");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(boost::filesystem::exists(media + "/RENAMED1.mxf"));
    EXPECT_TRUE(WaitFor([&] { return RunTool(dir, "vdcpctl", at + " systemstatus").out.find(", 1 ID\n") != std::string::npos; },
                        60s));

    // Arguments missing: usage, nothing sent.
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " delete").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " rename CLIP0002").status);
    EXPECT_TRUE(boost::filesystem::exists(media + "/CLIP0002.mxf"));
}

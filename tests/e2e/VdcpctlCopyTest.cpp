// The command-line VDCP client's New Copy and Record Init With Data verbs
// against the running server.
#include "fixtures/PlayoutServer.h"
#include "fixtures/TempDir.h"
#include "fixtures/ToolRun.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/wait.h>

#include <chrono>

using namespace std::chrono_literals;

TEST(VdcpctlCopy, MakesASubClipAndATimedRecording)
{
    PlayoutServer::Options o;
    o.inputs = 1;
    ClipSpec clip;
    clip.audioTracks = {1};   // 50 frames
    o.clips = {{"CLIP0001", clip, ""}};
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    TempDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(server.Port());

    ToolRun r = RunTool(dir, "vdcpctl", at + " newcopy CLIP0001 SUBCLIP1 00:00:00:10 00:00:00:20 status 0x04");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("newcopy \"CLIP0001\" to \"SUBCLIP1\": ACK\n"
              "status: bitmap 0x04\n"
              "  ps3 0x0000000000 []\n",
              r.out);
    EXPECT_TRUE(WaitFor([&] { return RunTool(dir, "vdcpctl", at + " idsize SUBCLIP1").out == "idsize \"SUBCLIP1\": 00:00:00:20\n"; },
                        60s));
    // Marks past the source's end: the status says so.
    r = RunTool(dir, "vdcpctl", "-v " + at + " newcopy CLIP0001 SUBCLIP2 00:00:01:10 00:00:01:00 status 0x04");
    EXPECT_EQ(5, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("IllegalValue")) << r.out;

    r = RunTool(dir, "vdcpctl", "-v " + at + " open 0x81 select 0x81 recinitdata TCREC001 10:00:00:00 00:00:05:00 status 0x01"
                                  " position 2 position 0");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("open 129: granted\n"
              "select: ACK\n"
              "recinitdata: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x81  ps1 0x03 [Idle CueInit]\n"
              "position (in file): 10:00:00:00\n"
              "position (remaining): 00:00:05:00\n",
              r.out);
    EXPECT_TRUE(boost::filesystem::exists(server.MediaDir() + "/TCREC001.mxf"));

    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " newcopy CLIP0001 SUBCLIP3 00:00:00:10").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " newcopy CLIP0001 SUBCLIP3 ten 00:00:00:10").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " recinitdata TCREC002 10:00:00:00").status);
}

// The command-line VDCP client against the running server.
#include "fixtures/PlayoutServer.h"
#include "fixtures/TempDir.h"
#include "fixtures/ToolRun.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/wait.h>

TEST(Vdcpctl, RunsCommandsInOrderOnOneConnectionAndNamesTheStatusBits)
{
    PlayoutServer server(PlayoutServer::Options{});
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    TempDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(server.Port());

    // Play with nothing cued fails: the status after it shows the error bit
    // (exit 5, the first failure); -k runs the rest all the same.
    ToolRun r = RunTool(dir, "vdcpctl", "-k " + at + " open 1 select 1 play status position 1 activeid raw 30 05 01 open 9");
    EXPECT_EQ(5, r.status) << r.out;
    EXPECT_EQ("open 1: granted\n"
              "select: ACK\n"
              "play: ACK\n"
              "status: bitmap 0x7F\n"
              "  port 0x01  ps1 0x01 [Idle]\n"
              "  ps2 0x000 []\n"
              "  ps3 0x0000020000 [CueNotDone]\n"
              "  ps4 0x00 []\n"
              "position: ACK\n"
              "activeid: none\n"
              "raw: reply 30 85: 01 01 01\n"
              "open 9: refused\n",
              r.out);

    r = RunTool(dir, "vdcpctl", "-v " + at + " open 0x81 select 0x81 recordinit NEWREC01 00:00:10:00 status 0x01 activeid");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("open 129: granted\n"
              "select: ACK\n"
              "recordinit: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x81  ps1 0x03 [Idle CueInit]\n"
              "activeid: \"NEWREC01\"\n",
              r.out);
    EXPECT_TRUE(boost::filesystem::exists(server.MediaDir() + "/NEWREC01.mxf"));

    // recinit is the short name; record starts it, stop ends it.
    r = RunTool(dir, "vdcpctl", "-v " + at + " select 0x81 recinit NEWREC03 00:00:30:00 record status 0x01 activeid stop "
                                  "status 0x01");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("select: ACK\n"
              "recinit: ACK\n"
              "record: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x81  ps1 0x04 [PlayRecord]\n"
              "activeid: \"NEWREC03\"\n"
              "stop: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x81  ps1 0x01 [Idle]\n",
              r.out);

    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " cuedata CLIP0001 5s 00:00:10:00").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " recordinit NEWREC02 ten").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " recinit NEWREC02").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " fly").status);
    EXPECT_EQ(1, RunTool(dir, "vdcpctl", "127.0.0.1:1 status").status);
}

TEST(Vdcpctl, ReadsTheCatalogueAndAsksAboutClips)
{
    PlayoutServer::Options o;
    ClipSpec clip;
    clip.audioTracks = {1};   // 50 frames: 2 seconds
    o.clips = {{"CLIP0001", clip, ""}, {"LONGNAME01", clip, ""}};
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    TempDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(server.Port());

    ToolRun r = RunTool(dir, "vdcpctl", at + " sortmode alpha idlist added next idrequest CLIP0001 idsize CLIP0001"
                                 " idrequest NOSUCHID idsize NOSUCHID sortmode 2 status 0x04");
    EXPECT_EQ(5, r.status) << r.out;   // the status shows the error bits of the unknown ID
    EXPECT_EQ("sortmode: ACK\n"
              "idlist: 1 ID\n"   // the fixed form leaves out the longer ID
              "  \"CLIP0001\"\n"
              "added: 0 IDs, 0 remaining\n"
              "next: 0 IDs, 0 remaining\n"
              "idrequest \"CLIP0001\": 0x001 [InDisk]\n"
              "idsize \"CLIP0001\": 00:00:02:00\n"
              "idrequest \"NOSUCHID\": not found\n"
              "idsize \"NOSUCHID\": not found or not probed yet\n"
              "sortmode: ACK\n"
              "status: bitmap 0x04\n"
              "  ps3 0x0000000302 [IllegalValue InvalidId IdNotFound]\n",
              r.out);

    r = RunTool(dir, "vdcpctl", "-v " + at + " idlist deleted");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("idlist: 2 IDs\n"
              "  \"CLIP0001\"\n"
              "  \"LONGNAME01\"\n"
              "deleted: 0 IDs, 0 remaining\n",
              r.out);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " sortmode").status);
    EXPECT_EQ(2, RunTool(dir, "vdcpctl", at + " idrequest").status);

    // Told the house counts drop-frame, it prints the labels that way.
    r = RunTool(dir, "vdcpctl", "-d " + at + " idsize CLIP0001");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("idsize \"CLIP0001\": 00:00:02;00\n", r.out);
}

// A recording that fills its disk, end to end: the server process records
// its input into a storage folder on a small file system of its own (a
// tmpfs mounted for the test; skipped where this machine cannot mount). The
// recording ends before the disk is exhausted with a finished MXF of every
// frame written, which real tools read, the catalogue takes with its true
// duration, and the port reports as a failed operation on a full disk.
#include "fixtures/PlayoutServer.h"
#include "fixtures/Shell.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

using Answer = VDCPClient::Answer;

namespace {

constexpr BYTE kInput = 0x81;

// The video frames ffprobe decodes from `path`; -1 when it cannot read it.
int FfprobeFrames(const std::string& path)
{
    std::string out;
    const int rc = RunShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                            "-of csv=p=0 '" + path + "'",
                            out);
    if (rc != 0 || out.empty()) return -1;
    return std::stoi(out);
}

}  // namespace

TEST(VdcpRecordFullDisk, TheRecordingEndsWithAFinishedCataloguedClipAndTheFailureIsReported)
{
    PlayoutServer::Options o;
    o.outputs = 1;
    o.inputs = 1;
    PlayoutServer server(o);
    const std::string media = server.MediaDir();
    ASSERT_EQ(0, mkdir(media.c_str(), 0755)) << strerror(errno);
    // Room for about three seconds of a 320x180 recording with its sound.
    if (mount("tmpfs", media.c_str(), "tmpfs", 0, "size=3m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs for the storage folder here: " << strerror(errno);
    struct Unmount {
        PlayoutServer& server;
        std::string at;
        ~Unmount()
        {
            server.Stop();   // no file of the server stays open on it
            umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{server, media};

    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    auto client = server.Connect();
    ASSERT_TRUE(client->Connected()) << client->Error();
    ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(kInput).data);
    ASSERT_EQ(VDCPClient::ans_Ack, client->SelectPort(kInput).kind);
    client->QueryStatus();
    // A minute: far more than the disk holds.
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("FULLREC", VDCPClient::Timecode(0, 1, 0, 0), true).kind);
    ASSERT_EQ(0u, client->QueryStatus().ps3);
    ASSERT_EQ(VDCPClient::ans_Ack, client->Record().kind);

    // The end shows in one status: the port idle again, the failure and its cause.
    VDCPClient::Status end;
    ASSERT_TRUE(WaitFor([&] {
        end = client->QueryStatus();
        return end.ok && !(end.ps1 & ps1_PlayRecord);
    }));
    EXPECT_EQ(ps1_Idle, end.ps1);
    EXPECT_EQ(uint64_t(ps3_DiskFull | ps3_CueOrOperationFailed), end.ps3);

    // The frames the log says were written are the frames the file holds.
    const std::string path = media + "/FULLREC.mxf";
    std::smatch m;
    const std::string log = server.LogText();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Recording '" + path + "' cut short: (\\d+) frames of")))
        << log;
    const int written = std::stoi(m[1]);
    EXPECT_GT(written, 25);
    EXPECT_LT(written, 1500);
    EXPECT_TRUE(MxfIsComplete(path)) << "footer and index written";
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LE(int64_t(st.st_blocks) * 512, int64_t(st.st_size) + 4096) << "the room kept ahead is given back";
    EXPECT_EQ(written, FfprobeFrames(path));
    std::vector<ProbedStream> streams;
    ASSERT_TRUE(ProbeWithFfmpeg(path, streams, &error)) << error;
    EXPECT_EQ(5u, streams.size());

    // The catalogue takes it with its true duration.
    const std::string duration = VDCPClient::TimecodeText(
        VDCPClient::Timecode(0, 0, written / 25, written % 25).data());
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
        Answer a = client->IdSizeRequest("FULLREC", true);
        if (a.cmd2 != 0x94 || a.data.size() < 4) return false;
        got = VDCPClient::TimecodeText(a.data.data());
        return got == duration;
    })) << got << " != " << duration;
}

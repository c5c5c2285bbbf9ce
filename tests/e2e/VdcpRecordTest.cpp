// VDCP recording set-up end to end: the server process on a simulated board
// with one output and one input, driven over TCP. Record Init on the input's
// port prepares a new clip's file that FFmpeg and MediaInfoLib read; what it
// refuses leaves every file as it was.
#include "fixtures/ClipMaker.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/ReadOnlyDir.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"
#include "shell/TimecodeRule.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;
namespace fs = boost::filesystem;

namespace {

const std::vector<BYTE> kReply1 = {1};
constexpr BYTE kInput = 0x81;
constexpr BYTE kOutput = 1;

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }

bool Exists(const std::string& path)
{
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Every name under `dir`, one level deep, with the size of each file when
// `sizes` (the server's own files beside the storage folder keep growing).
std::set<std::string> Listing(const std::string& dir, bool sizes = true)
{
    std::set<std::string> names;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        boost::system::error_code sizeEc;
        uintmax_t size = fs::is_regular_file(it->path()) ? fs::file_size(it->path(), sizeEc) : 0;
        names.insert(it->path().filename().string() + (sizes ? " " + std::to_string(size) : std::string()));
    }
    return names;
}

// Frames of a position reply (type byte, then a wire-order timecode).
int PositionFrames(const Answer& a, int fps)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return -1;
    return int(TimecodeRule(fps, false).Frames(VdcpTimeToCTime(const_cast<BYTE*>(&a.data[1]))));
}

// The wire bytes of a position reply's timecode, or of an ID Size reply.
std::vector<BYTE> PositionTc(const Answer& a)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return {};
    return std::vector<BYTE>(a.data.begin() + 1, a.data.end());
}

// Pictures in the first video stream of a file, counted packet by packet.
int VideoPackets(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
    int count = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        if (video >= 0 && pkt) {
            count = 0;
            while (av_read_frame(ctx, pkt) >= 0) {
                if (pkt->stream_index == video) ++count;
                av_packet_unref(pkt);
            }
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return count;
}

std::string ActiveId(VDCPClient& c)
{
    Answer a = c.ActiveId(true);
    if (a.kind != VDCPClient::ans_Reply || a.data.size() < 2 || a.data[0] != 1) return std::string();
    return std::string(a.data.begin() + 2, a.data.end());
}

void ExpectOneVideoFourAudio(const std::string& path)
{
    std::vector<ProbedStream> streams;
    std::string error;
    ASSERT_TRUE(ProbeWithFfmpeg(path, streams, &error)) << error;
    ASSERT_EQ(5u, streams.size());
    EXPECT_EQ(AV_CODEC_ID_MPEG2VIDEO, streams[0].codec);
    EXPECT_EQ(AV_PIX_FMT_YUV422P, streams[0].pixFmt);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(AV_CODEC_ID_PCM_S24LE, streams[i].codec);
        EXPECT_EQ(48000, streams[i].sampleRate);
        EXPECT_EQ(1, streams[i].channels);
    }
    MediaInfoProbe mi(path);
    ASSERT_TRUE(mi.Opened());
    EXPECT_EQ(1u, mi.Count(MediaInfoLib::Stream_Video));
    EXPECT_EQ(4u, mi.Count(MediaInfoLib::Stream_Audio));
}

class VdcpRecord : public PlayoutSuite<VdcpRecord> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 1;
        o.field = "interlaced";
        ClipSpec spec;
        spec.frames = 25;
        o.clips = {{"EXISTING", spec}};
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        media = server->MediaDir();
    }
    // Opens and selects `port`; its earlier error bits are read and gone.
    void Use(BYTE port)
    {
        ASSERT_EQ(kReply1, client->OpenPort(port).data);
        ASSERT_EQ(VDCPClient::ans_Ack, client->SelectPort(port).kind);
        client->QueryStatus();
    }
    std::string PathOf(const std::string& id) const { return media + "/" + id + ".mxf"; }

    std::string media;
};

}  // namespace

TEST_F(VdcpRecord, RecordInitPreparesANewClipThatRealToolsRead)
{
    Use(kInput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("NEWREC01", Tc(0, 0, 10, 0), true).kind);
    VDCPClient::Status s = client->QueryStatus();
    EXPECT_EQ(ps1_Idle | ps1_CueInit, s.ps1);
    EXPECT_EQ(kInput, s.portNum);
    EXPECT_EQ(0u, s.ps3);
    ExpectOneVideoFourAudio(PathOf("NEWREC01"));

    // The prepared clip is the port's active ID, all of its duration to go.
    EXPECT_EQ("NEWREC01", ActiveId(*client));
    EXPECT_EQ(250, PositionFrames(client->Position(0), 25));
    EXPECT_EQ(0, PositionFrames(client->Position(1), 25));

    // Stop has no recording to end and keeps the prepared clip; Still has
    // nothing to hold.
    EXPECT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
    s = client->QueryStatus();
    EXPECT_EQ(0u, s.ps3);
    EXPECT_EQ(ps1_Idle | ps1_CueInit, s.ps1);
    EXPECT_EQ("NEWREC01", ActiveId(*client));
    EXPECT_EQ(VDCPClient::ans_Ack, client->Still().kind);
    EXPECT_EQ(uint64_t(ps3_PortNotActive), client->QueryStatus().ps3);

    // A second Record Init replaces the first, which stays a finished clip.
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("NEWREC02", Tc(0, 0, 2, 0), true).kind);
    EXPECT_EQ(0u, client->QueryStatus().ps3);
    EXPECT_EQ("NEWREC02", ActiveId(*client));
    EXPECT_EQ(50, PositionFrames(client->Position(0), 25));
    EXPECT_TRUE(MxfIsComplete(PathOf("NEWREC01")));

    // Closing the port finishes the prepared file too.
    ASSERT_EQ(VDCPClient::ans_Ack, client->ClosePort(kInput).kind);
    ExpectOneVideoFourAudio(PathOf("NEWREC02"));
    EXPECT_TRUE(MxfIsComplete(PathOf("NEWREC02")));
    EXPECT_TRUE(server->LogShows("VDCPSignalPort 129: Main Recording Thread started.\n"));
    EXPECT_TRUE(server->LogShows("VDCPSignalPort 129: Main Thread terminated.\n"));
}

TEST_F(VdcpRecord, AnExistingIdIsRefusedAndItsFileUntouched)
{
    const std::string path = PathOf("EXISTING");
    const std::string before = ReadFileText(path);
    ASSERT_FALSE(before.empty());
    Use(kInput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("EXISTING", Tc(0, 0, 10, 0), true).kind);
    VDCPClient::Status s = client->QueryStatus();
    EXPECT_EQ(uint64_t(ps3_IdAlreadyExists), s.ps3);
    EXPECT_FALSE(s.ps1 & ps1_CueInit);
    EXPECT_EQ(before, ReadFileText(path));

    // Not catalogued yet, but there: just as much an existing clip.
    std::string uncatalogued = PathOf("JUSTCOPIED");
    ASSERT_TRUE(fs::copy_file(path, uncatalogued));
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("JUSTCOPIED", Tc(0, 0, 10, 0), true).kind);
    EXPECT_EQ(uint64_t(ps3_IdAlreadyExists), client->QueryStatus().ps3);
    EXPECT_EQ(before, ReadFileText(uncatalogued));
}

TEST_F(VdcpRecord, RecordingAndPlaybackCommandsOnTheWrongKindOfPort)
{
    Use(kOutput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("ONOUTPUT", Tc(0, 0, 10, 0), true).kind);
    EXPECT_EQ(uint64_t(ps3_InvalidPort), client->QueryStatus().ps3);
    EXPECT_FALSE(Exists(PathOf("ONOUTPUT")));

    Use(kInput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->PlayCue("EXISTING", true).kind);
    EXPECT_EQ(uint64_t(ps3_InvalidPort), client->QueryStatus().ps3);
}

TEST_F(VdcpRecord, IdsThatCouldEscapeTheStorageFolderAndBadDurationsAreRefusedAndNothingIsWritten)
{
    Use(kInput);
    const std::string parent = fs::path(media).parent_path().string();
    const std::set<std::string> mediaBefore = Listing(media), parentBefore = Listing(parent, false);
    const std::string ids[] = {"../ESCAPE", "..", ".", "sub/CLIP", "/tmp/ESCAPE", std::string("NUL\0BYTE", 8),
                               std::string(80, 'L')};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit(id, Tc(0, 0, 10, 0), true).kind);
        VDCPClient::Status s = client->QueryStatus();
        EXPECT_EQ(uint64_t(ps3_InvalidId), s.ps3);
        EXPECT_FALSE(s.ps1 & ps1_CueInit);
    }
    // A duration whose units are no BCD numbers is no length to record.
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("BADLENGTH", {0x2A, 0x00, 0x00, 0x00}, true).kind);
    VDCPClient::Status s = client->QueryStatus();
    EXPECT_EQ(uint64_t(ps3_IllegalValue), s.ps3);
    EXPECT_FALSE(s.ps1 & ps1_CueInit);
    EXPECT_EQ(mediaBefore, Listing(media));
    EXPECT_EQ(parentBefore, Listing(parent, false));
    EXPECT_FALSE(Exists("/tmp/ESCAPE.mxf"));
}

TEST_F(VdcpRecord, AStorageFolderThatCannotBeWrittenFailsTheRecordInitWithNothingLeft)
{
    Use(kInput);
    {
        ReadOnlyDir readOnly(media);
        if (!readOnly.Effective()) GTEST_SKIP() << "this machine cannot make a folder read-only";
        ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("NOROOM", Tc(0, 0, 10, 0), true).kind);
        VDCPClient::Status s = client->QueryStatus();
        EXPECT_EQ(uint64_t(ps3_CueOrOperationFailed | ps3_SystemError), s.ps3);
        EXPECT_FALSE(s.ps1 & ps1_CueInit);
        EXPECT_FALSE(Exists(PathOf("NOROOM")));
        EXPECT_EQ("", ActiveId(*client));
    }
    EXPECT_TRUE(server->LogShows("VDCPSignalPort 129: error cueing media: " + PathOf("NOROOM")));
    // Writable again, the same ID records.
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("NOROOM", Tc(0, 0, 10, 0), true).kind);
    EXPECT_EQ(0u, client->QueryStatus().ps3);
    EXPECT_TRUE(Exists(PathOf("NOROOM")));
}

TEST(VdcpRecordNtsc, RecordInitAt2997CountsThirtyLabelsASecond)
{
    PlayoutServer::Options o;
    o.outputs = 1;
    o.inputs = 1;
    o.field = "interlaced";
    o.frameRate = "30000/1001";
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::unique_ptr<VDCPClient> c = server.Connect();
    ASSERT_TRUE(c->Connected()) << c->Error();
    ASSERT_EQ(kReply1, c->OpenPort(kInput).data);
    ASSERT_EQ(VDCPClient::ans_Ack, c->SelectPort(kInput).kind);
    // Four seconds of labels are 120 frames (4.004 s of real time).
    ASSERT_EQ(VDCPClient::ans_Ack, c->RecordInit("NTSCREC", Tc(0, 0, 4, 0), true).kind);
    EXPECT_EQ(0u, c->QueryStatus().ps3);
    const std::string path = server.MediaDir() + "/NTSCREC.mxf";
    EXPECT_TRUE(server.LogShows(path + " prepared for a recording of 120 frames.\n"));
    EXPECT_EQ(Tc(0, 0, 4, 0), PositionTc(c->Position(0)));
    ASSERT_EQ(VDCPClient::ans_Ack, c->Record().kind);
    ASSERT_TRUE(WaitFor([&] { return c->QueryStatus().ps1 & ps1_Idle; }, 20s));
    EXPECT_TRUE(MxfIsComplete(path));
    EXPECT_EQ(120, VideoPackets(path));
    std::vector<ProbedStream> streams;
    ASSERT_TRUE(ProbeWithFfmpeg(path, streams));
    ASSERT_EQ(5u, streams.size());
    EXPECT_EQ(0, av_cmp_q(AVRational{30000, 1001}, streams[0].frameRate));
}

// A drop-frame house: every timecode on the wire is a drop-frame label, and
// a label drop-frame skips is refused, never read as a neighbouring frame.
TEST(VdcpDropFrame, MarksPositionsAndLengthsAreDropFrameLabels)
{
    PlayoutServer::Options o;
    o.outputs = 1;
    o.inputs = 1;
    o.frameRate = "30000/1001";
    o.timecode = "drop-frame";
    ClipSpec spec;
    spec.frameRate = AVRational{30000, 1001};
    spec.width = 64;
    spec.height = 36;
    spec.frames = 1802;   // a minute of labels and two frames: 00:01:00;04
    o.clips = {{"DFCLIP", spec}};
    PlayoutServer server(o);
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::unique_ptr<VDCPClient> c = server.Connect();
    ASSERT_TRUE(c->Connected()) << c->Error();

    const Answer size = c->IdSizeRequest("DFCLIP", true);
    ASSERT_EQ(4u, size.data.size());
    EXPECT_EQ(Tc(0, 1, 0, 4), size.data);
    EXPECT_EQ("00:01:00;04", VDCPClient::TimecodeText(size.data.data(), true));

    ASSERT_EQ(kReply1, c->OpenPort(kOutput).data);
    ASSERT_EQ(VDCPClient::ans_Ack, c->SelectPort(kOutput).kind);
    c->QueryStatus();
    // 00:01:00;00 and ;01 do not exist.
    ASSERT_EQ(VDCPClient::ans_Ack, c->CueWithData("DFCLIP", Tc(0, 1, 0, 0), Tc(0, 0, 0, 0), true).kind);
    EXPECT_EQ(uint64_t(ps3_IllegalValue), c->QueryStatus().ps3);
    // 00:01:00;02 is frame 1800: two frames of the clip are left after it.
    ASSERT_EQ(VDCPClient::ans_Ack, c->CueWithData("DFCLIP", Tc(0, 1, 0, 2), Tc(0, 0, 0, 0), true).kind);
    EXPECT_EQ(0u, c->QueryStatus().ps3);
    EXPECT_EQ(Tc(0, 1, 0, 2), PositionTc(c->Position(2)));
    EXPECT_EQ(Tc(0, 0, 0, 2), PositionTc(c->Position(0)));

    ASSERT_EQ(kReply1, c->OpenPort(kInput).data);
    ASSERT_EQ(VDCPClient::ans_Ack, c->SelectPort(kInput).kind);
    c->QueryStatus();
    ASSERT_EQ(VDCPClient::ans_Ack, c->RecordInit("DFSKIP", Tc(0, 2, 0, 1), true).kind);
    EXPECT_EQ(uint64_t(ps3_IllegalValue), c->QueryStatus().ps3);
    EXPECT_FALSE(Exists(server.MediaDir() + "/DFSKIP.mxf"));
    // Ten minutes of drop-frame labels are 17982 frames; the time left reads
    // back as the same label.
    ASSERT_EQ(VDCPClient::ans_Ack, c->RecordInit("DFTEN", Tc(0, 10, 0, 0), true).kind);
    EXPECT_EQ(0u, c->QueryStatus().ps3);
    EXPECT_TRUE(server.LogShows(server.MediaDir() + "/DFTEN.mxf prepared for a recording of 17982 frames.\n"));
    EXPECT_EQ(Tc(0, 10, 0, 0), PositionTc(c->Position(0)));
}

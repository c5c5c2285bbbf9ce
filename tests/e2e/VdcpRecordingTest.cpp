// Recording end to end: the server process on a simulated board whose input
// captures what its output puts on air (loopback). A frame-coded clip plays
// on output 1 while input 1 records it; the recording is then read back
// picture by picture and sound by sound, catalogued, and played.
#include "fixtures/ClipMaker.h"
#include "fixtures/MarkReader.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/WaitFor.h"
#include "shell/TimecodeRule.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;

namespace {

constexpr BYTE kInput = 0x81;
constexpr BYTE kOutput = 1;
const SoundCadence kCadence(25, 1);   // 1920 samples a frame at 48 kHz

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }

int PositionFrames(const Answer& a)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return -1;
    return int(TimecodeRule(25.0, false).Frames(VdcpTimeToCTime(const_cast<BYTE*>(&a.data[1]))));
}

std::string ActiveId(VDCPClient& c)
{
    Answer a = c.ActiveId(true);
    if (a.kind != VDCPClient::ans_Reply || a.data.size() < 2 || a.data[0] != 1) return std::string();
    return std::string(a.data.begin() + 2, a.data.end());
}

// A recording holds consecutive frames of the source, its sound in step on
// every track (track t of the source on stream t).
void ExpectFrameForFrame(const ClipMarks& m, size_t frames)
{
    ASSERT_EQ(frames, m.pictures.size());
    ASSERT_GE(m.pictures[0], 0);
    for (size_t i = 0; i < m.pictures.size(); ++i) ASSERT_EQ(m.pictures[0] + int(i), m.pictures[i]) << "picture " << i;
    ASSERT_EQ(4u, m.audio.size());
    for (size_t t = 0; t < 4; ++t) {
        SCOPED_TRACE("track " + std::to_string(t));
        ASSERT_GE(m.audio[t].size(), frames);
        for (size_t i = 0; i < frames; ++i) {
            ASSERT_EQ(m.pictures[i] & 1023, m.audio[t][i]) << "sound of picture " << i;
            ASSERT_EQ(int(2 * t), m.audioTrack[t][i]);
        }
    }
}

class VdcpRecording : public PlayoutSuite<VdcpRecording> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 1;
        o.loopback = true;
        ClipSpec spec;
        spec.frames = 750;
        spec.audioTracks = {1, 1, 1, 1};
        o.clips = {{"SOURCE", spec}};
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(kOutput).data);
        ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(kInput).data);
    }
    void TearDown() override
    {
        if (!client) return;
        client->SelectPort(kInput);
        client->Stop();
        client->ClosePort(kInput);
        client->SelectPort(kOutput);
        client->Stop();
        client->ClosePort(kOutput);
    }
    void Select(BYTE port)
    {
        ASSERT_EQ(VDCPClient::ans_Ack, client->SelectPort(port).kind);
        client->QueryStatus();
    }
    // The source plays on output 1 from its first frame.
    void PlaySource()
    {
        Select(kOutput);
        ASSERT_EQ(VDCPClient::ans_Ack, client->PlayCue("SOURCE", true).kind);
        ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_CueInitDone; }));
        ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
        ASSERT_TRUE(WaitFor([&] { return PositionFrames(client->Position(1)) >= 5; }));
    }
    void WaitRecordingEnds()
    {
        ASSERT_TRUE(WaitFor([&] { return !(client->QueryStatus().ps1 & ps1_PlayRecord); }));
    }
    std::string PathOf(const std::string& id) const { return server->MediaDir() + "/" + id + ".mxf"; }
};

}  // namespace

TEST_F(VdcpRecording, ARecordingOfAPlayedClipHoldsItFrameForFrameAndPlaysBack)
{
    ASSERT_NO_FATAL_FAILURE(PlaySource());
    Select(kInput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("LOOPREC", Tc(0, 0, 4, 0), true).kind);
    ASSERT_EQ(VDCPClient::ans_Ack, client->Record().kind);
    VDCPClient::Status s = client->QueryStatus();
    EXPECT_EQ(ps1_PlayRecord, s.ps1);
    EXPECT_EQ(0u, s.ps3);
    EXPECT_EQ("LOOPREC", ActiveId(*client));
    // The time recorded and the time left add up to the duration asked for.
    ASSERT_TRUE(WaitFor([&] { return PositionFrames(client->Position(1)) >= 10; }));
    const int left = PositionFrames(client->Position(0));
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 90);
    // While it records, the catalogue lists it as in transfer.
    const uint16_t inTransfer =
        id_InDisk | id_TransferInProgress | id_NotReadyToPlay | id_NotReadyToTransfer | id_NotReadyToArchive;
    EXPECT_EQ((std::vector<BYTE>{BYTE(inTransfer), BYTE(inTransfer >> 8)}), client->IdRequest("LOOPREC", true).data);

    ASSERT_NO_FATAL_FAILURE(WaitRecordingEnds());
    s = client->QueryStatus();
    EXPECT_EQ(ps1_Idle, s.ps1);
    EXPECT_EQ(0u, s.ps3);
    EXPECT_EQ("", ActiveId(*client));

    const std::string path = PathOf("LOOPREC");
    EXPECT_TRUE(MxfIsComplete(path));
    ClipMarks marks;
    std::string error;
    ASSERT_TRUE(ReadClipMarks(path, kCadence, marks, &error)) << error;
    ASSERT_NO_FATAL_FAILURE(ExpectFrameForFrame(marks, 100));

    // The catalogue takes it as a clip of its true duration; it plays at once.
    ASSERT_TRUE(WaitFor([&] {
        Answer a = client->IdSizeRequest("LOOPREC", true);
        return a.cmd2 == 0x94 && VDCPClient::TimecodeText(a.data.data()) == "00:00:04:00";
    }));
    EXPECT_EQ((std::vector<BYTE>{id_InDisk, 0}), client->IdRequest("LOOPREC", true).data);
    Select(kOutput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
    const size_t before = FramesOnAir(server->FrameLogPath(0)).size();
    ASSERT_EQ(VDCPClient::ans_Ack, client->CueWithData("LOOPREC", Tc(0, 0, 1, 0), Tc(0, 0, 2, 0), true).kind);
    ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_CueInitDone; }));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_Idle; }));
    // The cue into the recording is exact: its frames 25 to 74, in order,
    // then the idle picture. (The log is read until it holds them: it is
    // flushed once a second.)
    std::vector<int> played;
    auto readPlayed = [&] {
        std::vector<int> shown = FramesOnAir(server->FrameLogPath(0));
        played.clear();
        for (size_t i = before; i < shown.size(); ++i)
            if (shown[i] >= 0 && (played.empty() || played.back() != shown[i])) played.push_back(shown[i]);
        return !played.empty() && played.back() == marks.pictures[74];
    };
    ASSERT_TRUE(WaitFor(readPlayed, 10s));
    ASSERT_GE(played.size(), 50u);
    const size_t start = played.size() - 50;   // what went before is the source, until the Stop
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(marks.pictures[25 + i], played[start + i]) << i;
    if (start > 0) {
        EXPECT_NE(marks.pictures[24], played[start - 1]);
    }
}

TEST_F(VdcpRecording, StopInTheMiddleLeavesAShorterCompleteClip)
{
    ASSERT_NO_FATAL_FAILURE(PlaySource());
    Select(kInput);
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("STOPPED", Tc(0, 0, 20, 0), true).kind);
    ASSERT_EQ(VDCPClient::ans_Ack, client->Record().kind);
    ASSERT_TRUE(WaitFor([&] { return PositionFrames(client->Position(1)) >= 30; }));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
    VDCPClient::Status s = client->QueryStatus();
    EXPECT_EQ(ps1_Idle, s.ps1);
    EXPECT_EQ(0u, s.ps3);
    EXPECT_TRUE(MxfIsComplete(PathOf("STOPPED")));
    ClipMarks marks;
    std::string error;
    ASSERT_TRUE(ReadClipMarks(PathOf("STOPPED"), kCadence, marks, &error)) << error;
    ASSERT_GE(marks.pictures.size(), 30u);
    ASSERT_LT(marks.pictures.size(), 500u);
    ASSERT_NO_FATAL_FAILURE(ExpectFrameForFrame(marks, marks.pictures.size()));
}

TEST_F(VdcpRecording, RecordIsRefusedWithoutRecordInitAndOnAPlaybackPort)
{
    struct Case {
        const char* what;
        BYTE port;
        uint64_t ps3;
    } cases[] = {
        {"input port with nothing prepared", kInput, ps3_NotInCueInitState},
        {"playback port", kOutput, ps3_InvalidPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Select(c.port);
        ASSERT_EQ(VDCPClient::ans_Ack, client->Record().kind);
        VDCPClient::Status s = client->QueryStatus();
        EXPECT_EQ(c.ps3, s.ps3);
        EXPECT_FALSE(s.ps1 & ps1_PlayRecord);
    }
}

TEST(VdcpRecordingCrash, ARecordingCutShortByACrashPlaysUpToItsLastFrameOnDisk)
{
    PlayoutServer server(VdcpRecording::ServerOptions());
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::unique_ptr<VDCPClient> c = server.Connect();
    ASSERT_TRUE(c->Connected()) << c->Error();
    ASSERT_EQ(std::vector<BYTE>{1}, c->OpenPort(kOutput).data);
    ASSERT_EQ(std::vector<BYTE>{1}, c->OpenPort(kInput).data);
    ASSERT_EQ(VDCPClient::ans_Ack, c->SelectPort(kOutput).kind);
    ASSERT_EQ(VDCPClient::ans_Ack, c->PlayCue("SOURCE", true).kind);
    ASSERT_TRUE(WaitFor([&] { return c->QueryStatus().ps1 & ps1_CueInitDone; }));
    ASSERT_EQ(VDCPClient::ans_Ack, c->Play().kind);
    ASSERT_TRUE(WaitFor([&] { return PositionFrames(c->Position(1)) >= 5; }));
    ASSERT_EQ(VDCPClient::ans_Ack, c->SelectPort(kInput).kind);
    ASSERT_EQ(VDCPClient::ans_Ack, c->RecordInit("CRASHED", Tc(0, 0, 20, 0), true).kind);
    ASSERT_EQ(VDCPClient::ans_Ack, c->Record().kind);
    ASSERT_TRUE(WaitFor([&] { return PositionFrames(c->Position(1)) >= 50; }));
    ASSERT_EQ(0, kill(server.Process().Pid(), SIGKILL));
    int status = 0;
    server.Process().Wait(30s, status);

    // No trailer, no index: the frames on disk still read back in order,
    // with their sound.
    ClipMarks marks;
    ASSERT_TRUE(ReadClipMarks(server.MediaDir() + "/CRASHED.mxf", kCadence, marks, &err)) << err;
    ASSERT_GE(marks.pictures.size(), 25u);
    // The sound of the very last picture may not have reached the disk.
    marks.pictures.pop_back();
    ASSERT_NO_FATAL_FAILURE(ExpectFrameForFrame(marks, marks.pictures.size()));
}

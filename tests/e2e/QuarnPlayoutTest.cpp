// Quarn playout end to end: the program on a simulated board, driven over
// TCP as an automation system does, with what went on air read back from the
// board's frame log.
#include "fixtures/ClipMaker.h"
#include "fixtures/FrameLog.h"
#include "fixtures/LogCapture.h"
#include "fixtures/QuarnClient.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/wait.h>
#include <time.h>

#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr double kFrame = 0.04;   // the board runs at 25 fps

// One stretch of frame-log records showing the same clip frame.
struct AirRun {
    int frame;        // -1: no clip picture (black)
    size_t count;     // frame periods it stayed on air
    size_t first;     // index of its first record
};

std::vector<AirRun> Runs(const std::vector<FrameRecord>& log)
{
    std::vector<AirRun> runs;
    for (size_t i = 0; i < log.size(); ++i) {
        int f = ReadFrameNumberFromThumb(log[i].thumb);
        if (!runs.empty() && runs.back().frame == f)
            ++runs.back().count;
        else
            runs.push_back(AirRun{f, 1, i});
    }
    return runs;
}

// The clip frames in the order they went on air, each once.
std::vector<int> Sequence(const std::vector<AirRun>& runs)
{
    std::vector<int> seq;
    for (const AirRun& r : runs)
        if (r.frame >= 0) seq.push_back(r.frame);
    return seq;
}

std::vector<int> Range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
}

int64_t ClockNs(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A Quarn time (100 ns since the epoch) on the monotonic clock of the frame log.
int64_t QuarnToMonotonicNs(uint64_t quarnTime)
{
    const int64_t offset = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC);
    return int64_t(quarnTime) * 100 - offset;
}

std::string Status(const YAML::Node& answer) { return answer && answer["status"] ? answer["status"].Scalar() : ""; }
std::string Message(const YAML::Node& answer) { return answer && answer["message"] ? answer["message"].Scalar() : ""; }

class QuarnPlayout : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClipSpec spec;
        spec.frames = 150;   // 6 s at 25 fps
        spec.audioTracks = {2};
        std::string err;
        const std::string clip = ClipMaker::Get(spec, &err);
        ASSERT_FALSE(clip.empty()) << err;
        boost::filesystem::create_directories(dir / "media");
        boost::filesystem::copy_file(clip, dir / "media/clipA.mxf");
        dir.Write("media/raw.mxf", "this is no media file");

        port = FreeLoopbackPort();
        const std::string config = "log-files-path: " + dir / "logs" +
                                   "\n"
                                   "log-level: debug\n"
                                   "storage:\n  path: " + dir / "media" + "\n  extension: .mxf\n"
                                   "database:\n  path: " + dir.Path() + "\n"
                                   "board:\n  type: simulated\n  outputs: 1\n  inputs: 0\n  width: 320\n"
                                   "  height: 180\n  field: none\n  frame-rate: 25\n  frame-log: " + dir / "frames" + "\n"
                                   "interfaces:\n  - type: tcpip\n    ip: 127.0.0.1\n    port: " +
                                   std::to_string(port) + "\n    protocol: quarn\n    device-index: 1\n";
        server = std::make_unique<ServerProcess>(dir.Path(), dir.Write("config.yaml", config));
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(server->WaitForStdout("Number of Network Servers: 1", 30s)) << server->Stdout();
        ASSERT_TRUE(client.Connect(port));
        // The catalogue knows the clip's duration once it has been probed: a
        // cue longer than any clip is then refused for its length.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string message;
        for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
            message = Message(client.Call("probe" + std::to_string(i), "Player_CueFile",
                                          HeadParams(1, "media_id: clipA, mark_in: 0, mark_out: " + QuarnTime(3600)),
                                          10s));
            if (message == "Playback duration is bigger than ID duration.") break;
            std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ("Playback duration is bigger than ID duration.", message);
    }

    void TearDown() override
    {
        if (!server) return;
        server->Interrupt();
        int status = -1;
        EXPECT_TRUE(server->Wait(30s, status));
        EXPECT_EQ(0, status);
    }

    YAML::Node Call(const std::string& type, const std::string& params, std::chrono::milliseconds limit = 20s)
    {
        return client.Call("r" + std::to_string(++serial), type, params, limit);
    }

    // Cues `head` between marks (seconds) and waits for the delayed answer.
    void Cue(int head, double in, double out)
    {
        YAML::Node a = Call("Player_CueFile", HeadParams(head, "media_id: clipA, mark_in: " + QuarnTime(in) +
                                                                   ", mark_out: " + QuarnTime(out)));
        ASSERT_EQ("ok", Status(a)) << YAML::Dump(a);
        EXPECT_FALSE(a["message"]);
    }

    std::string HeadStatus(int head)
    {
        YAML::Node a = Call("Player_GetStatus", HeadParams(head));
        return a && a["data"] ? a["data"]["status"].Scalar() : "";
    }

    bool WaitHeadStatus(int head, const std::string& want, std::chrono::milliseconds limit = 30s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms))
            if (HeadStatus(head) == want) return true;
        return false;
    }

    std::vector<FrameRecord> Frames() { return ReadFrameLog(dir / "frames/video0.frames"); }

    // The frame log up to this moment and past the pictures the device had
    // already queued to the board (they go on air a few periods later; the
    // board writes its log out once a second).
    std::vector<FrameRecord> FramesUpToNow()
    {
        const uint64_t now = uint64_t(ClockNs(CLOCK_MONOTONIC)) + 300000000;   // four buffers at 25 fps, and margin
        std::vector<FrameRecord> log;
        for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(50ms)) {
            log = Frames();
            if (!log.empty() && log.back().time >= now) break;
        }
        return log;
    }

    // Waits until the output shows clip frame `frame`.
    bool WaitOnAir(int frame, std::chrono::milliseconds limit = 30s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(20ms)) {
            std::vector<FrameRecord> log = Frames();
            if (!log.empty() && ReadFrameNumberFromThumb(log.back().thumb) == frame) return true;
        }
        return false;
    }

    TempDir dir;
    int port = 0;
    std::unique_ptr<ServerProcess> server;
    QuarnClient client;
    int serial = 0;
};

}  // namespace

TEST_F(QuarnPlayout, CueBetweenMarksPlaysExactlyThoseFramesFromTheRequestedTime)
{
    // Marks 2 s and 5 s: frames 50 to 124. The cue answers when it completes,
    // and the first picture then stands on air as a still.
    Cue(1, 2.0, 5.0);
    ASSERT_TRUE(WaitOnAir(50));
    EXPECT_EQ("Cued", HeadStatus(1));

    const uint64_t start = QuarnNow() + 10000000;   // one second ahead
    YAML::Node play = Call("Player_Play", HeadParams(1, "time: " + std::to_string(start)), 30s);
    ASSERT_EQ("ok", Status(play)) << YAML::Dump(play);
    EXPECT_GE(QuarnNow() + 5000000, start) << "a timed start is answered when the head starts, not at once";
    YAML::Node st = Call("Player_GetStatus", HeadParams(1));
    ASSERT_TRUE(st["data"].IsMap()) << YAML::Dump(st);
    EXPECT_EQ("Play", st["data"]["status"].Scalar());
    EXPECT_EQ("clipA", st["data"]["mediaId"].Scalar());
    // A refusal says which state the head is in.
    EXPECT_EQ("Invalid port state. Head 1 is playing.",
              Message(Call("Player_CueFile", HeadParams(1, "media_id: clipA, mark_in: 0, mark_out: 10000000"))));
    // play_start is when the clip's picture for the start went on air: the requested time, within a frame.
    const double startError = (std::stod(st["data"]["play_start"].Scalar()) - double(start)) / 1e7;
    EXPECT_LT(std::abs(startError), kFrame) << startError;
    ASSERT_TRUE(WaitHeadStatus(1, "Stop"));

    std::vector<FrameRecord> log = FramesUpToNow();
    std::vector<AirRun> runs = Runs(log);
    EXPECT_EQ(Range(50, 124), Sequence(runs));
    for (const AirRun& r : runs) {
        if (r.frame > 50 && r.frame < 124) {
            EXPECT_EQ(1u, r.count) << "frame " << r.frame;
        }
        if (r.frame == 51) {
            // Frame 50 is the clip's picture at the start time; 51 follows a frame later.
            const double late = double(int64_t(log[r.first].time) - QuarnToMonotonicNs(start)) / 1e9 - kFrame;
            EXPECT_LT(std::abs(late), kFrame) << "first moving picture " << late * 1000 << " ms off";
        }
    }
}

TEST_F(QuarnPlayout, SecondPlayCancelsTheWaitingOneAndStartsInItsPlace)
{
    Cue(1, 0.0, 2.0);
    ASSERT_TRUE(client.Send("late", "Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow() + 600000000))));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(client.Send("soon", "Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow() + 3000000))));
    YAML::Node cancelled = client.Wait("late", 20s);
    EXPECT_EQ("Error", Status(cancelled));
    EXPECT_EQ("Cancelled", Message(cancelled));
    EXPECT_EQ("ok", Status(client.Wait("soon", 20s)));
    EXPECT_EQ("Play", HeadStatus(1));
}

TEST_F(QuarnPlayout, ARefusedSecondPlayLeavesNothingOfTheCancelledStartQueued)
{
    Cue(1, 2.0, 3.0);
    const uint64_t early = QuarnNow() + 40000000;   // 4 s ahead
    ASSERT_TRUE(client.Send("early", "Player_Play", HeadParams(1, "time: " + std::to_string(early))));
    std::this_thread::sleep_for(300ms);
    // A cue whose start mark lies past the clip's end leaves the head not cued.
    YAML::Node recue = Call("Player_CueFile", HeadParams(1, "media_id: clipA, mark_in: " + QuarnTime(10.0) +
                                                                ", mark_out: " + QuarnTime(10.5)));
    ASSERT_EQ("Error", Status(recue)) << YAML::Dump(recue);
    YAML::Node refused = Call("Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow() + 10000000)));
    EXPECT_EQ("Invalid port state. Head 1 is not cued.", Message(refused));
    YAML::Node cancelled = client.Wait("early", 5s);
    EXPECT_EQ("Error", Status(cancelled));
    EXPECT_EQ("Cancelled", Message(cancelled));

    // Cued again: the head stays cued past the cancelled start's time, its
    // first picture on air as a still.
    Cue(1, 2.0, 3.0);
    while (QuarnNow() < early + 15000000) std::this_thread::sleep_for(50ms);
    EXPECT_EQ("Cued", HeadStatus(1));
    EXPECT_EQ(std::vector<int>{50}, Sequence(Runs(FramesUpToNow())));
    for (auto& n : client.Drain(300ms)) ADD_FAILURE() << "unexpected answer " << YAML::Dump(n);
}

TEST_F(QuarnPlayout, GoToWhilePlayingPutsTheNewPositionOnAirAtOnce)
{
    Cue(1, 0.0, 5.0);   // frames 0 to 124
    ASSERT_EQ("ok", Status(Call("Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow())))));
    // Well under way (the board writes its log out once a second).
    bool moving = false;
    for (auto deadline = std::chrono::steady_clock::now() + 20s; !moving && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        std::vector<FrameRecord> log = Frames();
        moving = !log.empty() && ReadFrameNumberFromThumb(log.back().thumb) >= 10;
    }
    ASSERT_TRUE(moving);
    ASSERT_EQ("ok", Status(Call("Player_GoTo", HeadParams(1, "position: " + QuarnTime(4.0)))));
    // Past the pictures the device had queued when the answer came.
    const uint64_t settled = uint64_t(ClockNs(CLOCK_MONOTONIC)) + 300000000;
    ASSERT_TRUE(WaitHeadStatus(1, "Stop"));

    std::vector<FrameRecord> log = FramesUpToNow();
    std::vector<int> seq = Sequence(Runs(log));
    auto jump = std::find(seq.begin(), seq.end(), 100);
    ASSERT_NE(seq.end(), jump) << ::testing::PrintToString(seq);
    ASSERT_NE(seq.begin(), jump);
    const int before = *(jump - 1);
    EXPECT_LT(before, 90) << "the jump came late";
    // The old position up to the jump, then frame 100 and on: no picture of
    // the old position (nor of the lead-in to the new one) after the jump.
    std::vector<int> want = Range(0, before);
    for (int f : Range(100, 124)) want.push_back(f);
    EXPECT_EQ(want, seq);
    for (const FrameRecord& r : log) {
        const int f = ReadFrameNumberFromThumb(r.thumb);
        if (r.time >= settled && f != before && f < 100) {
            ADD_FAILURE() << "frame " << f << " on air after the jump";
            break;
        }
    }
}

TEST_F(QuarnPlayout, BackToBackStartJoinsTheClipsWithoutGapOrRepeat)
{
    Cue(1, 0.0, 1.0);   // frames 0 to 24
    ASSERT_EQ("ok", Status(Call("Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow() + 2000000)))));
    Cue(2, 4.0, 5.0);   // frames 100 to 124
    ASSERT_EQ("Play", HeadStatus(1)) << "head 1 ended before head 2 was cued";

    YAML::Node play = Call("Player_Play", HeadParams(2, "time: " + std::to_string(QuarnNow())), 2s);
    ASSERT_EQ("ok", Status(play)) << "a back-to-back start answers at once";
    YAML::Node st = Call("Player_GetStatus", HeadParams(2));
    EXPECT_EQ("CuedPlay", st["data"]["status"].Scalar());
    EXPECT_EQ("clipA", st["data"]["mediaId"].Scalar());

    ASSERT_TRUE(WaitHeadStatus(2, "Stop"));
    std::vector<FrameRecord> log = FramesUpToNow();
    std::vector<AirRun> runs = Runs(log);
    std::vector<int> want = Range(0, 24);
    for (int f : Range(100, 124)) want.push_back(f);
    EXPECT_EQ(want, Sequence(runs));
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        if (runs[i].frame != 24) continue;
        EXPECT_EQ(1u, runs[i].count) << "head 1's last picture repeated";
        EXPECT_EQ(100, runs[i + 1].frame);
        EXPECT_EQ(1u, runs[i + 1].count);
        EXPECT_FALSE(log[runs[i + 1].first].Repeat());
    }
}

TEST_F(QuarnPlayout, StopOfThePlayingHeadStartsTheWaitingHead)
{
    Cue(1, 0.0, 5.0);
    ASSERT_EQ("ok", Status(Call("Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow())))));
    Cue(2, 4.0, 5.0);
    ASSERT_EQ("ok", Status(Call("Player_Play", HeadParams(2, "time: " + std::to_string(QuarnNow())), 2s)));
    EXPECT_EQ("CuedPlay", HeadStatus(2));

    ASSERT_EQ("ok", Status(Call("Player_Stop", HeadParams(1))));
    ASSERT_TRUE(WaitHeadStatus(2, "Play", 5s));
    EXPECT_EQ("Idle", HeadStatus(1));
    ASSERT_TRUE(WaitHeadStatus(2, "Stop"));

    std::vector<int> seq = Sequence(Runs(FramesUpToNow()));
    auto join = std::find(seq.begin(), seq.end(), 100);
    ASSERT_NE(seq.end(), join);
    ASSERT_NE(seq.begin(), join);
    EXPECT_LT(*(join - 1), 99) << "head 1 was stopped well before its end";
    EXPECT_EQ(Range(100, 124), std::vector<int>(join, seq.end()));
    // Stopping a head that does not play is refused.
    EXPECT_EQ("Invalid port state. Head 1 is not cued.", Message(Call("Player_Stop", HeadParams(1))));
}

TEST_F(QuarnPlayout, EjectOfTheCurrentHeadShowsTheOtherHeadsFirstPicture)
{
    Cue(1, 2.0, 5.0);
    ASSERT_TRUE(WaitOnAir(50));
    Cue(2, 4.0, 5.0);
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(WaitOnAir(50)) << "cueing the other head leaves the still alone";

    ASSERT_EQ("ok", Status(Call("Player_Eject", HeadParams(1))));
    EXPECT_TRUE(WaitOnAir(100));
    EXPECT_EQ("Idle", HeadStatus(1));
    EXPECT_EQ("Cued", HeadStatus(2));

    // With nothing left, the output goes black.
    ASSERT_EQ("ok", Status(Call("Player_Eject", HeadParams(2))));
    EXPECT_TRUE(WaitOnAir(-1));
    std::vector<FrameRecord> log = Frames();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(16, log.back().Luma(5, 5));
}

TEST_F(QuarnPlayout, EjectAnswersTheWaitingStartCancelled)
{
    Cue(1, 0.0, 2.0);
    ASSERT_TRUE(client.Send("waiting", "Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow() + 600000000))));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ("ok", Status(Call("Player_Eject", HeadParams(1))));
    YAML::Node a = client.Wait("waiting", 5s);
    EXPECT_EQ("Error", Status(a));
    EXPECT_EQ("Cancelled", Message(a));
}

TEST_F(QuarnPlayout, GoToOnAPausedHeadShowsTheNewFrame)
{
    Cue(1, 2.0, 5.0);
    ASSERT_TRUE(WaitOnAir(50));
    ASSERT_EQ("ok", Status(Call("Player_GoTo", HeadParams(1, "position: " + QuarnTime(3.0)))));
    EXPECT_TRUE(WaitOnAir(75));
    EXPECT_EQ("Seek position is out of media duration.",
              Message(Call("Player_GoTo", HeadParams(1, "position: " + QuarnTime(6.0)))));
}

TEST_F(QuarnPlayout, SetOutParamsClosesTheClipAtTheNewMark)
{
    Cue(1, 0.0, 5.0);
    ASSERT_EQ("ok", Status(Call("Player_SetOutParams", HeadParams(1, "mark_out: " + QuarnTime(2.0)))));
    EXPECT_EQ("Cannot set Mark Out bigger than media duration.",
              Message(Call("Player_SetOutParams", HeadParams(1, "mark_out: " + QuarnTime(6.0)))));
    ASSERT_EQ("ok", Status(Call("Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow())))));
    ASSERT_TRUE(WaitHeadStatus(1, "Stop"));
    EXPECT_EQ(Range(0, 49), Sequence(Runs(FramesUpToNow())));
    // The ended head is stopped off the device thread, by the channel's closer.
    EXPECT_TRUE(server->WaitForStderr("Channel /dev/video0: head #1 stopped off air.", 20s)) << server->Stderr();
}

TEST_F(QuarnPlayout, RefusedRequestsGetTheirErrorTexts)
{
    const std::string cueA = "media_id: clipA, mark_in: ";
    struct Case {
        const char* type;
        std::string params;
        const char* message;
    } cases[] = {
        {"Player_CueFile", "port_id: Player1, head_id: 3, " + cueA + "0, mark_out: 10", "Wrong port id."},
        {"Player_GetStatus", "port_id: player1, head_id: 1", "Wrong port id."},
        {"Player_Stop", "port_id: Player1, head_id: 12", "Wrong port id."},
        {"Player_Eject", "", "Wrong port id."},
        {"Player_CueFile", HeadParams(1, cueA + "x1, mark_out: 10"), "Wrong time format."},
        {"Player_CueFile", HeadParams(1, "media_id: clipA, mark_out: 10"), "Wrong time format."},
        {"Player_CueFile", HeadParams(1, "media_id: clipA"), "Wrong time format."},
        {"Player_CueFile", HeadParams(1, cueA + "-20, mark_out: 10"), "TC values is out of range."},
        {"Player_CueFile", HeadParams(1, cueA + "10000000, mark_out: 10000009"), "Mark In value is bigger than Mark Out."},
        {"Player_CueFile", HeadParams(1, cueA + "20000000, mark_out: 10000000"), "Mark In value is bigger than Mark Out."},
        {"Player_CueFile", HeadParams(1, "media_id: nosuch, mark_in: 0, mark_out: 10000000"), "Media ID not found in DB."},
        {"Player_CueFile", HeadParams(1, "media_id: raw, mark_in: 0, mark_out: 10000000"), "Cannot obtain ID duration from DB."},
        {"Player_CueFile", HeadParams(2, cueA + "0, mark_out: " + QuarnTime(6.04)), "Playback duration is bigger than ID duration."},
        {"Player_Play", HeadParams(1, "time: 0"), "Wrong time format."},
        {"Player_Play", HeadParams(1, "time: soon"), "Wrong time format."},
        {"Player_Play", HeadParams(1, "time: " + std::to_string(QuarnNow())), "Invalid port state. Head 1 is not cued."},
        {"Player_Stop", HeadParams(2), "Invalid port state. Head 2 is not cued."},
        {"Player_SetOutParams", HeadParams(1, "mark_out: 10000000"), "Invalid port state. Head 1 is not cued."},
        {"Player_SetOutParams", HeadParams(1, "mark_out: later"), "Wrong time format."},
        {"Player_GoTo", HeadParams(2, "position: 0"), "Invalid port state. Head 2 is not cued."},
        {"Player_Rewind", HeadParams(1), "Command not implemented."},
    };
    for (const Case& c : cases) {
        YAML::Node a = Call(c.type, c.params);
        EXPECT_EQ("Error", Status(a)) << c.type << " {" << c.params << "}";
        EXPECT_EQ(c.message, Message(a)) << c.type << " {" << c.params << "}";
        EXPECT_EQ(c.type, a["type"].Scalar());
    }
    EXPECT_TRUE(server->WaitForStderr("Invalid command[Player_Rewind] format:", 5s));
    // Each refusal is logged with its reason.
    EXPECT_TRUE(server->WaitForStderr(") refused: Media ID not found in DB.\n", 5s));
    EXPECT_TRUE(server->WaitForStderr("WARN : QuarnComPort(/dev/video0): Player_GoTo (_id r" +
                                          std::to_string(serial - 1) + ") refused: Invalid port state. Head 2 is not cued.\n",
                                      5s))
        << server->Stderr();

    // Letter case of the type does not matter; a fresh head reports Idle with zeros.
    YAML::Node st = Call("player_getSTATUS", HeadParams(2));
    ASSERT_EQ("ok", Status(st)) << YAML::Dump(st);
    EXPECT_EQ("player_getSTATUS", st["type"].Scalar());
    const YAML::Node data = st["data"];
    EXPECT_EQ("Idle", data["status"].Scalar());
    EXPECT_EQ("0", data["position"].Scalar());
    EXPECT_EQ("0", data["play_start"].Scalar());
    EXPECT_EQ("1", data["speed"].Scalar());
    EXPECT_EQ("", data["mediaId"].Scalar());
}

TEST_F(QuarnPlayout, AnswersAreOneLineOfQuotedFlowYamlInKeyOrder)
{
    ASSERT_TRUE(client.SendRaw("{_id: 7, type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}"));
    ASSERT_TRUE(client.Wait("7", 10s).IsMap());
    ASSERT_TRUE(client.SendRaw("{_id: 8, type: Player_Stop, params: {port_id: Player1, head_id: 1}}"));
    ASSERT_TRUE(client.Wait("8", 10s).IsMap());
    const std::string& raw = client.Raw();
    const std::string status = "{\"_id\": \"7\", \"type\": \"Player_GetStatus\", \"status\": \"ok\", \"data\": "
                               "{\"position\": \"0\", \"mediaId\": \"\", \"source\": \"0\", \"status\": \"Idle\", "
                               "\"speed\": \"1\", \"play_start\": \"0\"}}";
    const std::string stop = "{\"_id\": \"8\", \"type\": \"Player_Stop\", \"status\": \"Error\", \"message\": "
                             "\"Invalid port state. Head 1 is not cued.\"}";
    EXPECT_NE(std::string::npos, raw.find(status + stop)) << raw;
    EXPECT_EQ(std::string::npos, raw.find('\n'));
}

TEST_F(QuarnPlayout, TwoConnectionsToOneDeviceEachGetOnlyTheirOwnAnswers)
{
    QuarnClient other;
    ASSERT_TRUE(other.Connect(port));
    // A cue on one connection is answered there only, however long it takes.
    ASSERT_TRUE(client.Send("a-cue", "Player_CueFile", HeadParams(1, "media_id: clipA, mark_in: 0, mark_out: 20000000")));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(client.Send("a" + std::to_string(i), "Player_GetStatus", HeadParams(1)));
        ASSERT_TRUE(other.Send("b" + std::to_string(i), "Player_GetStatus", HeadParams(2)));
    }
    EXPECT_EQ("ok", Status(client.Wait("a-cue", 20s)));
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(client.Wait("a" + std::to_string(i), 10s).IsMap()) << i;
        EXPECT_TRUE(other.Wait("b" + std::to_string(i), 10s).IsMap()) << i;
    }
    for (auto& n : client.Drain(300ms)) ADD_FAILURE() << "A " << YAML::Dump(n);
    for (auto& n : other.Drain(300ms)) ADD_FAILURE() << "B " << YAML::Dump(n);
    EXPECT_EQ(std::string::npos, other.Raw().find("\"a"));
    EXPECT_EQ(std::string::npos, client.Raw().find("\"b"));
}

TEST_F(QuarnPlayout, MessagesCutAnywhereOrBrokenAreHandledAndTheConnectionGoesOn)
{
    // Split over two writes, after blank lines.
    const std::string msg = "\n\n  {\"_id\": \"split\", \"type\": \"Player_GetStatus\", \"params\": {\"port_id\": "
                            "\"Player1\", \"head_id\": \"1\"}}";
    ASSERT_TRUE(client.SendRaw(msg.substr(0, 40)));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(client.SendRaw(msg.substr(40)));
    EXPECT_EQ("ok", Status(client.Wait("split", 10s)));

    // A broken text and non-mappings are logged and dropped; what follows is served.
    ASSERT_TRUE(client.SendRaw("{_id: 1, type: [}\n"));
    ASSERT_TRUE(client.SendRaw("42\n[1, 2]\n{type: Player_GetStatus}\n"));
    ASSERT_TRUE(client.SendRaw("{_id: after, type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}"));
    EXPECT_EQ("ok", Status(client.Wait("after", 10s)));
    EXPECT_TRUE(server->WaitForStderr("Input command parse error: ", 5s));
    EXPECT_TRUE(server->WaitForStderr("Invalid command format: 42", 5s));
    EXPECT_TRUE(server->WaitForStderr("Invalid command format: [1, 2]", 5s));
    EXPECT_TRUE(server->WaitForStderr("Invalid command format: {type: Player_GetStatus}", 5s));

    // A brace inside a quoted ID does not cut the message.
    ASSERT_TRUE(client.SendRaw("{_id: \"q}{\", type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}"));
    EXPECT_EQ("ok", Status(client.Wait("q}{", 10s)));

    // A message longer than the receive buffer is refused; the next one is served.
    ASSERT_TRUE(client.SendRaw("{_id: big, type: Player_GetStatus, params: {port_id: Player1, head_id: 1, pad: \"" +
                               std::string(6000, 'x') + "\"}}"));
    ASSERT_TRUE(client.SendRaw("{_id: small, type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}"));
    EXPECT_EQ("ok", Status(client.Wait("small", 10s)));
    EXPECT_FALSE(client.Wait("big", 100ms).IsMap());
    EXPECT_TRUE(server->WaitForStderr("is longer than 4095 bytes and is refused", 5s));
    // Only the broken text failed to parse: no piece of the refused message reached the parser.
    const std::string err = server->Stderr();
    size_t parseErrors = 0;
    for (size_t at = err.find("Input command parse error: "); at != std::string::npos;
         at = err.find("Input command parse error: ", at + 1))
        ++parseErrors;
    EXPECT_EQ(1u, parseErrors);
}

namespace {

// Runs a shell command line; its standard output, and its exit status in `status`.
std::string RunTool(const std::string& commandLine, int& status)
{
    std::string out;
    FILE* p = popen(commandLine.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int st = pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace

TEST_F(QuarnPlayout, QuarnctlPrintsEveryAnswerIncludingDelayedOnes)
{
    const std::string tool = std::string(ZZ_TOOLS_DIR) + "/quarnctl";
    const std::string target = " 127.0.0.1:" + std::to_string(port);
    int status = -1;
    std::string out = RunTool(tool + " -t 30" + target +
                                  " '{type: Player_CueFile, params: {port_id: Player1, head_id: 2, media_id: clipA, "
                                  "mark_in: 0, mark_out: 10000000}}'"
                                  " '{\"_id\": \"st\", \"type\": \"Player_GetStatus\", \"params\": {\"port_id\": "
                                  "\"Player1\", \"head_id\": \"1\"}}'",
                              status);
    EXPECT_EQ(0, status) << out;
    // The status answers at once; the cue answers when it completes.
    EXPECT_TRUE(AppearsInOrder(out, "{\"_id\": \"st\", \"type\": \"Player_GetStatus\", \"status\": \"ok\"",
                                   "{\"_id\": \"quarnctl-1\", \"type\": \"Player_CueFile\", \"status\": \"ok\"}\n"))
        << out;

    // From standard input; a timed start far ahead is not answered in time.
    out = RunTool("printf '%s\\n' '{type: Player_Play, params: {port_id: Player1, head_id: 2, time: " +
                      std::to_string(QuarnNow() + 36000000000ull) + "}}' | " + tool + " -t 1" + target,
                  status);
    EXPECT_EQ(1, status) << out;
    EXPECT_EQ("", out);

    out = RunTool(tool + target + " '[not, a, mapping]' 2>&1", status);
    EXPECT_EQ(2, status) << out;
}

// The VDCP signal port in process on the simulated board: the orderings the
// command port cannot force over TCP (a cue completing before its ID is
// recorded, a cue completing on headB while the port is idle, a cue that
// fails on the playhead's side), watched through the board's tap.
#include "vdcp/VDCPSignalPort.h"

#include "board/SimBoard.h"
#include "fixtures/ClipMaker.h"
#include "fixtures/LogCapture.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s)
{
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

PORTSTATUS Status(VDCPSignalPort& p)
{
    PORTSTATUS s;
    p.OverlayPortStatus(&s);
    return s;
}

class SignalPortOnBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimBoardConfig cfg;
        cfg.outputs = 1;
        cfg.inputs = 1;
        cfg.width = 320;
        cfg.height = 180;
        cfg.field = V4L2_FIELD_NONE;
        board = std::make_shared<SimBoard>(cfg);
        scope = std::make_unique<ScopedBoard>(board);
        board->SetTap(0, [this](const SimBoard::ShownFrame& f) { onAir = ReadFrameNumberFromThumb(f.thumb); });
        ClipSpec spec;
        spec.frames = 100;
        spec.audioTracks = {1};
        std::string err;
        clip = ClipMaker::Get(spec, &err);
        ASSERT_FALSE(clip.empty()) << err;
    }
    void TearDown() override { board->SetTap(0, nullptr); }

    std::shared_ptr<SimBoard> board;
    std::unique_ptr<ScopedBoard> scope;
    std::string clip;
    std::atomic<int> onAir{-1};
};

// ---- the recording side: PrepareToRecord's status words, its cue data,
// and what closing the port does to a prepared file

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}


}  // namespace

TEST_F(SignalPortOnBoard, ACueOnAnIdlePortThatCompletesBeforeItsIdIsRecordedStillReportsTheClip)
{
    LogCapture log;
    VDCPSignalPort port(1, "/dev/video0", true);
    ASSERT_TRUE(port.IsPortOpened());
    ASSERT_TRUE(port.CueMedia(clip, 0x00000010, 0x00000100));   // from frame 10, for one second
    ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_CueInitDone) != 0; }));
    ASSERT_TRUE(WaitFor([&] { return onAir == 10; }));

    std::string id = "CLIP0007";
    ASSERT_TRUE(port.SetCuedData(id, 0x00000010, 0x00000100));
    std::string got;
    cTime som = 0, dur = 0;
    int frames = -2;
    ASSERT_TRUE(port.GetPlaybackData(got, som, dur, frames));
    EXPECT_EQ("CLIP0007", got);
    EXPECT_EQ(0x00000010u, som);
    EXPECT_EQ(0x00000100u, dur);
    EXPECT_EQ(0, frames);
    EXPECT_EQ(ps1_Still | ps1_CueInitDone, Status(port).ps1);

    // Play continues the still: frames 11 to 34, then the port goes idle.
    ASSERT_TRUE(port.Play());
    ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_Idle) != 0; }));
    ASSERT_TRUE(WaitFor([&] { return onAir == 34; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(34, onAir.load()) << "the last picture holds";
    EXPECT_FALSE(port.GetPlaybackData(got, som, dur, frames));
    // The ended head is stopped by the closer, off the device thread.
    port.DrainCloser();
    EXPECT_TRUE(log.Contains("VDCPSignalPort 1: head #1 stopped off air.\n")) << log.Text();
}

TEST_F(SignalPortOnBoard, ACueOnTheHeadWhoseClipHasJustEndedPlaysInFull)
{
    // The end of headA's clip hands it to the closer; the next cue lands on
    // headA again straight away, before or after the closer's stop, and must
    // survive it: its still, then every frame to its end.
    VDCPSignalPort port(1, "/dev/video0", true);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(port.CueMedia(clip, 0x00000010, 0x00000010));   // frames 10 to 19
        ASSERT_TRUE(WaitFor([&] { return onAir == 10; }));
        ASSERT_TRUE(port.Play());
        ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_Idle) != 0; }));
        ASSERT_TRUE(WaitFor([&] { return onAir == 19; }));
    }
}

TEST_F(SignalPortOnBoard, ACueCompletingOnHeadBWhileIdleShowsItsFirstPicture)
{
    VDCPSignalPort port(1, "/dev/video0", true);
    ASSERT_TRUE(port.CueMedia(clip, 0x00000005, 0x00000003));   // headA, idle: a still of frame 5, then 6 and 7
    ASSERT_TRUE(WaitFor([&] { return onAir == 5; }));
    ASSERT_TRUE(port.CueMedia(clip, 0x00000102, 0));   // headA holds the still: headB, from frame 27
    ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_CueInitDone) != 0; }));
    EXPECT_EQ(5, onAir.load()) << "a cue on a busy port does not go on air";

    // headA's clip runs out while headB waits cued: the port is idle again.
    ASSERT_TRUE(port.Continue());
    ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_Idle) != 0; }));
    ASSERT_TRUE(WaitFor([&] { return onAir == 7; }));
    // headB's cue completing now (a late cue) puts its own first picture on air.
    port.ReportCueDone(1);
    ASSERT_TRUE(WaitFor([&] { return onAir == 27; }));
    EXPECT_EQ(pr_routeStill, port.Route());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(27, onAir.load()) << "held as a still";
    // Play runs on from the still. Frame 40 is on air for one period only, so
    // the wait asks for it or a later one: a busy machine may not wake the
    // test within that period.
    ASSERT_TRUE(port.Play());
    ASSERT_TRUE(WaitFor([&] { return onAir >= 40; }));
}

TEST_F(SignalPortOnBoard, EveryFrameGoesOnAirOnceWhetherTheDeviceReadsPicturesInPlaceOrTakesCopies)
{
    for (const bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "user pointers" : "mapped buffers");
        board->SetUserPtrSupported(inPlace);
        std::mutex m;
        std::vector<int> shown;   // the frame number of every period; -1 white, -2 anything else
        board->SetTap(0, [&](const SimBoard::ShownFrame& f) {
            const bool white = std::all_of(f.thumb, f.thumb + 576, [](uint8_t y) { return y >= 230; });
            const int n = ReadFrameNumberFromThumb(f.thumb);
            std::lock_guard<std::mutex> lk(m);
            shown.push_back(white ? -1 : n >= 0 ? n : -2);
        });
        {
            VDCPSignalPort port(1, "/dev/video0", true);
            auto white = [&] {
                std::lock_guard<std::mutex> lk(m);
                return !shown.empty() && shown.back() == -1;
            };
            ASSERT_TRUE(WaitFor(white)) << "an idle port shows white";
            ASSERT_TRUE(port.CueMedia(clip, 0x00000010, 0x00000100));   // frames 10 to 34
            ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_CueInitDone) != 0; }));
            ASSERT_TRUE(port.Play());
            ASSERT_TRUE(WaitFor([&] { return (Status(port).ps1 & ps1_Idle) != 0; }));
            std::this_thread::sleep_for(200ms);   // the last picture holds
            ASSERT_TRUE(port.Stop());
            ASSERT_TRUE(WaitFor(white));
        }
        board->SetTap(0, nullptr);
        // White from the first period, then 10 (held while cued) to 34 each
        // once in order, the last held, then white again after Stop.
        std::vector<int> runs;   // the pictures, each run of periods once
        int held34 = 0;
        // The buffers queued at the start show white too, never a blank picture.
        EXPECT_EQ(0, std::count(shown.begin(), shown.end(), -2));
        for (int n : shown) {
            if (runs.empty() || runs.back() != n) runs.push_back(n);
            if (n == 34) ++held34;
        }
        std::vector<int> want = {-1};
        for (int n = 10; n <= 34; ++n) want.push_back(n);
        want.push_back(-1);
        EXPECT_EQ(want, runs);
        EXPECT_GE(held34, 4);
        for (int n = 11; n < 34; ++n) EXPECT_EQ(1, std::count(shown.begin(), shown.end(), n)) << "frame " << n;
    }
}

TEST_F(SignalPortOnBoard, FailuresShowOnceInThePortStatus)
{
    VDCPSignalPort port(1, "/dev/video0", true);
    port.ReportCueFailed(0, "the file does not open");
    PORTSTATUS s = Status(port);
    EXPECT_EQ(uint64_t(ps3_CueOrOperationFailed), s.ps3);
    EXPECT_EQ(ps1_Idle, s.ps1);
    EXPECT_EQ(1, s.portNum);
    EXPECT_EQ(0u, Status(port).ps3);

    std::string missing = "/nonexistent/CLIP.mxf";
    EXPECT_TRUE(port.CueMedia(missing, 0, 0)) << "the load starts; the playhead reports the failure";
    EXPECT_FALSE(port.Play());
    EXPECT_TRUE(Status(port).ps3 & ps3_CueNotDone);

    // A recording port refuses the playback transport.
    VDCPSignalPort input(0x81, "/dev/video1", true);
    ASSERT_TRUE(input.IsPortOpened());
    EXPECT_TRUE(input.IsRecPort());
    std::string path = clip;
    EXPECT_FALSE(input.CueMedia(path, 0, 0));
    EXPECT_FALSE(input.Play());
    EXPECT_EQ(uint64_t(ps3_InvalidPort), Status(input).ps3);

    // A port that never opened reports an invalid port.
    VDCPSignalPort closed(3, "/dev/video9", true);
    EXPECT_FALSE(closed.IsPortOpened());
    EXPECT_EQ(uint64_t(ps3_InvalidPort), Status(closed).ps3);
    EXPECT_FALSE(closed.Stop());
}

TEST_F(SignalPortOnBoard, RecordPortPreparesAClipHoldsItsCueDataAndFinishesItOnClose)
{
    LogCapture log;
    TempDir storage;
    VDCPSignalPort port(0x81, "/dev/video1", true);
    ASSERT_TRUE(port.IsRecPort());
    std::string path = storage / "NEWREC.mxf", id = "NEWREC";
    const cTime tenSeconds = 0x00001000;
    ASSERT_TRUE(port.PrepareToRecord(path, tenSeconds));
    ASSERT_TRUE(port.SetCuedData(id, 0, tenSeconds));
    PORTSTATUS s = Status(port);
    EXPECT_EQ(ps1_Idle | ps1_CueInit, s.ps1);
    EXPECT_EQ(0u, s.ps3);
    EXPECT_TRUE(log.Contains("VDCPSignalPort 129: " + path + " prepared for a recording of 250 frames.\n"));

    std::string gotId;
    cTime som = 1, dur = 0;
    ASSERT_TRUE(port.GetCuedData(gotId, som, dur));
    EXPECT_EQ("NEWREC", gotId);
    EXPECT_EQ(0u, som);
    EXPECT_EQ(tenSeconds, dur);

    port.ClosePort();
    EXPECT_FALSE(port.GetCuedData(gotId, som, dur));
    EXPECT_EQ(4u, MediaInfoProbe(path).Count(MediaInfoLib::Stream_Audio));
    EXPECT_TRUE(MxfIsComplete(path));
}

TEST_F(SignalPortOnBoard, RecordPortFailuresShowInTheStatusAndLeaveNoCue)
{
    LogCapture log;
    TempDir storage;
    // A playback port has no record heads.
    VDCPSignalPort output(1, "/dev/video0", true);
    std::string path = storage / "ONOUTPUT.mxf";
    EXPECT_FALSE(output.PrepareToRecord(path, 0x00001000));
    EXPECT_EQ(uint64_t(ps3_InvalidPort), Status(output).ps3);
    EXPECT_FALSE(Exists(path));

    VDCPSignalPort input(0x81, "/dev/video1", true);
    std::string nowhere = storage / "missing/CLIP.mxf", id = "CLIP";
    EXPECT_FALSE(input.PrepareToRecord(nowhere, 0x00001000));
    EXPECT_FALSE(input.SetCuedData(id, 0, 0x00001000));
    PORTSTATUS s = Status(input);
    EXPECT_EQ(uint64_t(ps3_CueOrOperationFailed | ps3_SystemError), s.ps3);
    EXPECT_EQ(ps1_Idle, s.ps1);
    EXPECT_TRUE(log.Contains("VDCPSignalPort 129: error cueing media: " + nowhere + ".\n")) << log.Text();
}

// The one output loop on a real-time simulated board, with a scripted frame
// source: what goes on air frame by frame for both pacings, the idle picture,
// a take that throws, a take that asks to be repeated, and the lateness the
// loop measures.
#include "channels/OutputLoop.h"

#include "board/SimBoard.h"
#include "fixtures/DeviceLoop.h"
#include "fixtures/FrameLog.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Take k gives picture k (flat luma FlatLuma(k)) and its sound at level
// AudioLevel(k). Takes listed in `throwAt` throw; takes in `repeatAt` answer
// "ask again" once (ahead pacing); takes from `lateFrom` up to `lateUntil`
// find the clip's picture not ready (no picture, silence); from take
// `idleFrom` on the source asks for the idle picture with silence.
class ScriptedSource : public FrameSource {
public:
    ScriptedSource(SelvoDev& d, Pacing p) : dev(d), pacing(p) {}
    Pacing TakePacing() const override { return pacing; }
    uint8_t IdleLuma() const override { return 0xEB; }
    void OutputStarted(size_t n) override { started = n; }
    bool TakeFrame(OutputFrame& frame) override
    {
        const uint64_t k = takes++;
        if (k == throwAt) throw std::runtime_error("scripted failure");
        if (k == repeatAt) return false;
        if (k >= lateFrom && k < lateUntil) {
            frame.late = true;
            memset(frame.audio, 0, frame.audioBytes);
            return true;
        }
        if (k >= idleFrom) {
            frame.idle = true;
            memset(frame.audio, 0, frame.audioBytes);
            return true;
        }
        const uint64_t n = pictures++;
        frame.picture = dev.SolidPicture(DeviceLoop::FlatLuma(n));
        FillAudio(n, frame.audio, frame.audioBytes);
        return true;
    }
    void FillAudio(uint64_t n, uint8_t* audio, size_t bytes)
    {
        // S16 on every channel: a constant level marks the picture it goes with.
        const int16_t level = int16_t(DeviceLoop::AudioLevel(n) * 32767.0);
        for (size_t i = 0; i + 1 < bytes; i += 2) memcpy(audio + i, &level, 2);
    }

    SelvoDev& dev;
    const Pacing pacing;
    std::atomic<uint64_t> takes{0};
    uint64_t pictures = 0;
    size_t started = 0;
    uint64_t throwAt = ~0ull;
    uint64_t repeatAt = ~0ull;
    uint64_t idleFrom = ~0ull;
    uint64_t lateFrom = ~0ull;
    uint64_t lateUntil = ~0ull;
};

// The sum of the "picture not ready" counts of the log's repeat lines.
uint64_t PicturesNotReady(const std::string& log)
{
    uint64_t sum = 0;
    const std::string key = "picture not ready: ";
    for (size_t at = 0; (at = log.find(key, at)) != std::string::npos;) {
        at += key.size();
        sum += std::stoull(log.substr(at));
    }
    return sum;
}

// The picture marks on air after the four buffers of the start, one per
// period (-1: the idle white picture). The buffers queued at STREAMON show
// the idle picture whole.
std::vector<int> OnAirMarks(const std::string& frameLog)
{
    std::vector<int> marks;
    const std::vector<FrameRecord> log = ReadFrameLog(frameLog);
    for (size_t i = 0; i < log.size(); ++i) {
        const FrameRecord& r = log[i];
        if (i < 4) {
            for (size_t t = 0; t < sizeof(r.thumb); ++t)
                EXPECT_EQ(0xEB, r.thumb[t]) << "start buffer " << i << ", thumbnail byte " << t;
            continue;
        }
        marks.push_back(r.thumb[0] == 0xEB ? -1 : DeviceLoop::PictureMark(r.thumb[0]));
    }
    return marks;
}

class OutputLoopTest : public ::testing::TestWithParam<FrameSource::Pacing> {
protected:
    void SetUp() override
    {
        SimBoardConfig cfg;
        cfg.outputs = 1;
        cfg.inputs = 0;
        cfg.width = 320;
        cfg.height = 180;
        cfg.field = V4L2_FIELD_NONE;
        cfg.frameLog = dir / "frames";
        board = std::make_shared<SimBoard>(cfg);
        scope = std::make_unique<ScopedBoard>(board);
        ASSERT_TRUE(dev.OpenDevice("/dev/video0", false));
    }
    // Runs the loop until the source has been asked `takes` times.
    void RunUntil(ScriptedSource& source, uint64_t takes)
    {
        std::atomic<bool> keepGoing{true};
        std::thread t([&] {
            OutputLoop(dev, source, "Test: ").Run(keepGoing, [] { std::this_thread::sleep_for(10ms); });
        });
        for (auto end = std::chrono::steady_clock::now() + 30s;
             source.takes < takes && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(5ms);
        keepGoing = false;
        t.join();
        ASSERT_GE(source.takes.load(), takes);
    }
    std::vector<int> OnAir() { return OnAirMarks(dir / "frames/video0.frames"); }

    LogCapture log;
    TempDir dir;
    std::shared_ptr<SimBoard> board;
    std::unique_ptr<ScopedBoard> scope;
    TestDevice dev;
};

TEST_P(OutputLoopTest, EveryPictureGoesOnAirOnceInOrderThenTheIdlePictureHolds)
{
    ScriptedSource source(dev, GetParam());
    source.idleFrom = 40;
    RunUntil(source, 60);
    EXPECT_EQ(4u, source.started);
    const std::vector<int> marks = OnAir();
    ASSERT_GE(marks.size(), 45u);
    for (int k = 0; k < 40; ++k) EXPECT_EQ(k, marks[size_t(k)]) << "period " << k;
    for (size_t i = 40; i < marks.size(); ++i) EXPECT_EQ(-1, marks[i]) << "period " << i;
    EXPECT_EQ(0u, board->Stats(0).repeats);
}

TEST_P(OutputLoopTest, ATakeThatThrowsIsLoggedAndTheLoopGoesOnWithoutLosingABuffer)
{
    ScriptedSource source(dev, GetParam());
    source.throwAt = 10;
    RunUntil(source, 60);
    EXPECT_TRUE(log.Contains("C++ Exception in OutputLoop(/dev/video0), what='scripted failure'")) << log.Text();
    const std::vector<int> marks = OnAir();
    ASSERT_GE(marks.size(), 50u);
    // Pictures 0 to 9, then every later one in order; the failed take costs
    // at most the picture on air shown once more, never a buffer: the loop
    // keeps its pace to the end without a further repeat.
    std::vector<int> runs;
    for (int m : marks)
        if (runs.empty() || runs.back() != m) runs.push_back(m);
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(int(i), runs[i]) << "run " << i;
    // Taken when its buffer is free, the failed take sends picture 9 again in
    // that buffer; taken ahead, it spends no buffer at all.
    const size_t again = GetParam() == FrameSource::Pacing::WhenBufferFree ? 1 : 0;
    EXPECT_EQ(again, marks.size() - runs.size());
    EXPECT_EQ(0u, board->Stats(0).repeats);
}

// A clip whose pictures are late: the picture on air holds, and the repeats
// are logged at ERROR with the port and the device, the first at once and
// every one counted.
TEST_P(OutputLoopTest, PicturesNotReadyAreRepeatsOnAirLoggedWithTheirCount)
{
    ScriptedSource source(dev, GetParam());
    source.lateFrom = 10;
    source.lateUntil = 30;
    RunUntil(source, 50);
    const std::vector<int> marks = OnAir();
    ASSERT_GE(marks.size(), 40u);
    EXPECT_EQ(std::vector<int>(21, 9), std::vector<int>(marks.begin() + 9, marks.begin() + 30));
    EXPECT_EQ(10, marks[30]);
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("ERROR: Test: /dev/video0: REPEAT ON AIR: 1 frame(s) (picture not ready: 1, "))
        << text;
    EXPECT_EQ(20u, PicturesNotReady(text)) << text;
}

TEST_P(OutputLoopTest, EveryQueuedPictureIsTimedIntoTheLatenessHistogram)
{
    ScriptedSource source(dev, GetParam());
    RunUntil(source, 30);
    const DeviceCounts c = dev.stats->Read();
    uint64_t counted = c.latenessSlower;
    for (uint64_t b : c.latenessBuckets) counted += b;
    EXPECT_GT(c.framesPlayed, 20u);
    EXPECT_EQ(c.framesPlayed, counted);
    EXPECT_GT(c.latenessSecondsSum, 0.0);
}

INSTANTIATE_TEST_SUITE_P(Pacing, OutputLoopTest,
                         ::testing::Values(FrameSource::Pacing::WhenBufferFree, FrameSource::Pacing::Ahead),
                         [](const ::testing::TestParamInfo<FrameSource::Pacing>& p) {
                             return p.param == FrameSource::Pacing::Ahead ? std::string("Ahead")
                                                                          : std::string("WhenBufferFree");
                         });

TEST(OutputLoopAheadTest, ATakeAskedAgainSpendsNoBuffer)
{
    SimBoardConfig cfg;
    cfg.outputs = 1;
    cfg.inputs = 0;
    cfg.width = 320;
    cfg.height = 180;
    cfg.field = V4L2_FIELD_NONE;
    TempDir dir;
    cfg.frameLog = dir / "frames";
    auto board = std::make_shared<SimBoard>(cfg);
    ScopedBoard scope(board);
    TestDevice dev;
    ASSERT_TRUE(dev.OpenDevice("/dev/video0", false));
    ScriptedSource source(dev, FrameSource::Pacing::Ahead);
    source.repeatAt = 12;
    std::atomic<bool> keepGoing{true};
    std::thread t([&] { OutputLoop(dev, source, "Test: ").Run(keepGoing, [] { std::this_thread::sleep_for(10ms); }); });
    ASSERT_TRUE(board->WaitForPeriods(0, 40, 20s));
    keepGoing = false;
    t.join();
    // Take 12 answered "again": take 13 gave picture 12 for the same buffer.
    const std::vector<int> marks = OnAirMarks(dir / "frames/video0.frames");
    ASSERT_GE(marks.size(), 30u);
    for (int k = 0; k < 30; ++k) EXPECT_EQ(k, marks[size_t(k)]) << "period " << k;
    EXPECT_EQ(0u, board->Stats(0).repeats);
}

}  // namespace

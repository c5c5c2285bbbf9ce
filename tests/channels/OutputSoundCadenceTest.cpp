// An hour of 29.97 (and of 59.94) through the one output loop, on a simulated
// board whose clock runs in virtual time: every frame period the board runs
// takes exactly the sound cadence's count of samples at 48 kHz, and the loop
// must hand it exactly that, frame after frame, across pictures, stills and
// idle. A loop that truncated 1601.6 to 1601 would leave the board short by
// 19 samples a second: it underruns within minutes and misses 64,735 samples
// over the 107,892 frames of a drop-frame hour.
#include "channels/OutputLoop.h"

#include "board/SimBoard.h"
#include "fixtures/TestDevice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// The value every sample of take k carries (0 for the silent takes).
int32_t SoundOf(uint64_t k) { return k % 7 == 3 ? 0 : int32_t((k % 4000) + 1) << 16; }

// Take k: a new picture, except every seventh (3 of 7) the idle picture with
// silence and every seventh (5 of 7) no new picture (a still) with sound.
// After `takes` takes the loop is told to end.
class CountingSource : public FrameSource {
public:
    CountingSource(SelvoDev& d, uint64_t n, std::atomic<bool>& k) : dev(d), takes(n), keepGoing(k) {}
    Pacing TakePacing() const override { return Pacing::WhenBufferFree; }
    uint8_t IdleLuma() const override { return 0x10; }
    bool TakeFrame(OutputFrame& frame) override
    {
        const uint64_t k = taken++;
        if (k % 7 == 3)
            frame.idle = true;
        else if (k % 7 != 5)
            frame.picture = picture;
        const int32_t v = SoundOf(k);
        for (size_t i = 0; i + 4 <= frame.audioBytes; i += 4) memcpy(frame.audio + i, &v, 4);
        bytes += frame.audioBytes;
        if (taken == takes) keepGoing = false;
        return true;
    }

    SelvoDev& dev;
    const uint64_t takes;
    std::atomic<bool>& keepGoing;
    SharedPicture picture = dev.SolidPicture(0x80);
    uint64_t taken = 0;
    uint64_t bytes = 0;   // of sound handed to the loop
};

struct HourCase {
    unsigned rateNum;
    uint64_t framesAnHour;   // frames of the run
};

class OutputSoundCadence : public ::testing::TestWithParam<HourCase> {};

}  // namespace

TEST_P(OutputSoundCadence, AnHourOfFramesCarriesExactlyAnHourOfSound)
{
    const HourCase c = GetParam();
    SimBoardConfig cfg;
    cfg.outputs = 1;
    cfg.inputs = 0;
    cfg.width = 32;
    cfg.height = 18;
    cfg.field = V4L2_FIELD_NONE;
    cfg.frameRateNum = c.rateNum;
    cfg.frameRateDen = 1001;
    cfg.clock = SimBoardConfig::Clock::Virtual;
    auto board = std::make_shared<SimBoard>(cfg);
    ScopedBoard scope(board);
    TestDevice dev;
    ASSERT_TRUE(dev.OpenDevice("/dev/video0", false));

    // Every period of the board after the silent start buffers carries the
    // sound of exactly one take, from its first sample to its last.
    std::atomic<uint64_t> mismatched{0}, checked{0};
    std::atomic<uint64_t> firstMismatch{~0ull};
    const unsigned startBuffers = 4;
    board->SetTap(0, [&](const SimBoard::ShownFrame& f) {
        if (f.period < startBuffers || !f.audio || f.audioFrames == 0) return;
        const int32_t want = SoundOf(f.period - startBuffers);
        const int32_t first = f.audio[0], last = f.audio[(f.audioFrames - 1) * f.channels + f.channels - 1];
        if (first != want || last != want) {
            uint64_t none = ~0ull;
            firstMismatch.compare_exchange_strong(none, f.period);
            ++mismatched;
        }
        ++checked;
    });

    std::atomic<bool> keepGoing{true};
    CountingSource source(dev, c.framesAnHour, keepGoing);
    // On a thread of its own: the loop raises its thread's priority.
    std::thread loop([&] { OutputLoop(dev, source, "Test: ").Run(keepGoing, [] {}); });
    loop.join();
    board->SetTap(0, nullptr);

    const SimBoard::NodeStats s = board->Stats(0);
    EXPECT_EQ(c.framesAnHour, source.taken);
    // 107,892 frames of 30000/1001 last 3,599.9964 s: 172,799,827.2
    // samples at 48 kHz; 60,000 of 60000/1001, 48,048,000. Never a sample
    // more or less than the sound clock asks for.
    const double exact = double(c.framesAnHour) * 48000.0 * 1001.0 / double(c.rateNum);
    EXPECT_NEAR(exact, double(s.audioSamplesWritten), 1.0);
    EXPECT_EQ(s.audioSamplesWritten * 16, source.bytes) << "4 channels of 32 bits";
    EXPECT_EQ(0u, s.audioUnderruns);
    EXPECT_EQ(0u, s.repeats);
    EXPECT_EQ(0u, dev.stats->AudioUnderruns());
    // What has not played yet waits in the PCM: the frames queued behind
    // the picture on air.
    EXPECT_LE(s.audioSamplesWritten - s.audioSamplesPlayed, uint64_t(startBuffers) * dev.Cadence().MaxSamples());
    EXPECT_GT(checked.load(), c.framesAnHour - startBuffers - 1);
    EXPECT_EQ(0u, mismatched.load()) << "first at period " << firstMismatch.load();
}

INSTANTIATE_TEST_SUITE_P(NtscRates, OutputSoundCadence,
                         // A drop-frame hour at 29.97; 1001 s (a whole number of
                         // samples, 48,048,000) at 59.94.
                         ::testing::Values(HourCase{30000, 107892}, HourCase{60000, 60000}),
                         [](const ::testing::TestParamInfo<HourCase>& i) {
                             return i.param.rateNum == 30000 ? std::string("At2997") : std::string("At5994");
                         });

#include "shell/SoundCadence.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

struct RateCase {
    const char* name;
    uint32_t num, den;
    std::vector<uint32_t> firstFrames;   // the counts of the first frames, from frame 0
    uint64_t longRun;                    // frames of a long run ...
    uint64_t longRunSamples;             // ... and the samples of that run at 48 kHz
};

// An hour of 25, 50 or 30 is a whole number of frames and of samples. At
// 30000/1001 and 60000/1001 it is not: 1001 s (30,000 and 60,000 frames)
// is, and the 107,892 frames of a drop-frame hour (215,784 at 59.94) last
// 3,599.9964 s, 172,799,827.2 samples.
const RateCase kRates[] = {
    {"25", 25, 1, {1920, 1920, 1920, 1920, 1920, 1920}, 90000, 172800000},
    {"50", 50, 1, {960, 960, 960}, 180000, 172800000},
    {"29.97", 30000, 1001, {1602, 1601, 1602, 1601, 1602, 1602, 1601}, 30000, 48048000},
    {"29.97 DF hour", 30000, 1001, {1602}, 107892, 172799827},
    {"59.94", 60000, 1001, {801, 801, 800, 801, 801, 801, 801, 800}, 60000, 48048000},
    {"59.94 DF hour", 60000, 1001, {801}, 215784, 172799827},
    {"23.976", 24000, 1001, {2002, 2002, 2002}, 24000, 48048000},
    {"30", 30, 1, {1600, 1600}, 108000, 172800000},
};

}  // namespace

// Every frame's count, the running total, and a long run of frames: the
// samples of 48 kHz over its length, where a truncated 1601 at 29.97 would
// leave the board's sound clock 19 samples short every second.
TEST(SoundCadence, EachRateGivesItsSequenceAndLongRunsOfSoundExactly)
{
    for (const RateCase& c : kRates) {
        SCOPED_TRACE(c.name);
        const SoundCadence cadence(c.num, c.den);
        uint64_t total = 0;
        for (size_t n = 0; n < c.firstFrames.size(); ++n) {
            EXPECT_EQ(c.firstFrames[n], cadence.SamplesOf(n)) << "frame " << n;
            EXPECT_EQ(total, cadence.SamplesBefore(n)) << "frame " << n;
            total += cadence.SamplesOf(n);
        }
        uint64_t run = 0;
        for (uint64_t n = 0; n < c.longRun; ++n) run += cadence.SamplesOf(n);
        EXPECT_EQ(c.longRunSamples, run);
        EXPECT_EQ(c.longRunSamples, cadence.SamplesBefore(c.longRun));
    }
}

TEST(SoundCadence, LargestAndSmallestFrame)
{
    EXPECT_EQ(1602u, SoundCadence(30000, 1001).MaxSamples());
    EXPECT_EQ(1601u, SoundCadence(30000, 1001).MinSamples());
    EXPECT_EQ(801u, SoundCadence(60000, 1001).MaxSamples());
    EXPECT_EQ(800u, SoundCadence(60000, 1001).MinSamples());
    EXPECT_EQ(1920u, SoundCadence(25, 1).MaxSamples());
    EXPECT_EQ(1920u, SoundCadence(25, 1).MinSamples());
    // A rate with no named sequence still never drifts, one sample either way.
    const SoundCadence odd(7, 1);
    EXPECT_EQ(6857u, odd.MinSamples());
    EXPECT_EQ(6858u, odd.MaxSamples());
    EXPECT_EQ(48000u * 10, odd.SamplesBefore(70));
}

TEST(SoundCadence, RatesHeldAsDoublesFindTheirFraction)
{
    struct {
        double fps;
        uint32_t num, den;
    } cases[] = {
        {30000.0 / 1001.0, 30000, 1001}, {60000.0 / 1001.0, 60000, 1001}, {24000.0 / 1001.0, 24000, 1001},
        {25.0, 25, 1},  {50.0, 50, 1},  {0.0, 25, 1},   // no rate at all: 25
    };
    for (const auto& c : cases) {
        const SoundCadence cadence = SoundCadence::ForRate(c.fps);
        EXPECT_EQ(c.num, cadence.RateNum()) << c.fps;
        EXPECT_EQ(c.den, cadence.RateDen()) << c.fps;
    }
    // Reduced, so the named sequence is found however the rate is written.
    EXPECT_EQ(1602u, SoundCadence(60000, 2002).SamplesOf(0));
    EXPECT_EQ(1601u, SoundCadence(60000, 2002).SamplesOf(1));
}

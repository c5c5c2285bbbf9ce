#include "shell/TimecodeRule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

constexpr double kNtsc = 30000.0 / 1001.0;
constexpr double kNtscDouble = 60000.0 / 1001.0;

struct RuleCase {
    const char* name;
    double rate;
    bool dropFrame;
};

const RuleCase kRules[] = {
    {"25", 25.0, false},          {"29.97 NDF", kNtsc, false},       {"29.97 DF", kNtsc, true},
    {"50", 50.0, false},          {"59.94 NDF", kNtscDouble, false}, {"59.94 DF", kNtscDouble, true},
    {"23.976", 24000.0 / 1001.0, false},
};

cTime Tc(int h, int m, int s, int f)
{
    return (cTime(IntToBCD(h)) << 24) | (cTime(IntToBCD(m)) << 16) | (cTime(IntToBCD(s)) << 8) | IntToBCD(f);
}

}  // namespace

TEST(TimecodeRule, LabelsAndDropFramePerRate)
{
    struct Case {
        double rate;
        bool askDrop;
        int labels;
        bool drop;
        int64_t num, den;
    } cases[] = {
        {25.0, false, 25, false, 25, 1},
        {25.0, true, 25, false, 25, 1},           // drop-frame does not exist at 25
        {kNtsc, false, 30, false, 30000, 1001},
        {29.97, true, 30, true, 30000, 1001},     // a probe's "29.970"
        {30.0, true, 30, false, 30, 1},
        {kNtscDouble, true, 60, true, 60000, 1001},
        {59.94, false, 60, false, 60000, 1001},
        {23.976, true, 24, false, 24000, 1001},
        {50.0, true, 50, false, 50, 1},
        {12.5, false, 13, false, 12500, 1000},    // neither whole nor NTSC: held to a thousandth
        {0.0, false, 25, false, 25, 1},           // no rate: counted as PAL
    };
    for (const Case& c : cases) {
        const TimecodeRule r(c.rate, c.askDrop);
        EXPECT_EQ(c.labels, r.LabelsPerSecond()) << c.rate;
        EXPECT_EQ(c.drop, r.DropFrame()) << c.rate;
        EXPECT_EQ(c.num, r.RateNumerator()) << c.rate;
        EXPECT_EQ(c.den, r.RateDenominator()) << c.rate;
    }
}

TEST(TimecodeRule, ConversionTable)
{
    struct Case {
        double rate;
        bool drop;
        cTime tc;
        int64_t frames;        // -1: not a label of the rule
        int64_t microseconds;  // of the label, at the true rate
    } cases[] = {
        {25.0, false, Tc(0, 0, 1, 0), 25, 1000000},
        {25.0, false, Tc(1, 0, 0, 0), 90000, 3600000000},
        {25.0, false, Tc(0, 0, 0, 25), -1, -1},
        {25.0, false, Tc(0, 60, 0, 0), -1, -1},
        {kNtsc, false, Tc(0, 0, 4, 0), 120, 4004000},
        {kNtsc, false, Tc(0, 0, 10, 0), 300, 10010000},
        {kNtsc, false, Tc(0, 0, 0, 1), 1, 33367},
        {kNtsc, false, Tc(0, 0, 0, 29), 29, 967633},
        {kNtsc, false, Tc(0, 1, 0, 0), 1800, 60060000},
        {kNtsc, false, Tc(1, 0, 0, 0), 108000, 3603600000},
        {kNtsc, false, Tc(0, 0, 0, 30), -1, -1},
        {kNtsc, true, Tc(0, 0, 59, 29), 1799, 60026633},
        {kNtsc, true, Tc(0, 1, 0, 0), -1, -1},     // skipped by drop-frame
        {kNtsc, true, Tc(0, 1, 0, 1), -1, -1},
        {kNtsc, true, Tc(0, 1, 0, 2), 1800, 60060000},
        {kNtsc, true, Tc(0, 2, 0, 2), 3598, 120053267},
        {kNtsc, true, Tc(0, 10, 0, 0), 17982, 599999400},   // every tenth minute keeps its labels
        {kNtsc, true, Tc(0, 10, 0, 1), 17983, 600032767},
        {kNtsc, true, Tc(0, 11, 0, 2), 17982 + 1800, 660059400},
        {kNtsc, true, Tc(1, 0, 0, 0), 107892, 3599996400},
        {kNtsc, true, Tc(0, 0, 4, 0), 120, 4004000},
        {50.0, false, Tc(1, 0, 0, 0), 180000, 3600000000},
        {50.0, false, Tc(0, 0, 0, 49), 49, 980000},
        {kNtscDouble, false, Tc(0, 0, 1, 0), 60, 1001000},
        {kNtscDouble, false, Tc(1, 0, 0, 0), 216000, 3603600000},
        {kNtscDouble, true, Tc(0, 1, 0, 3), -1, -1},
        {kNtscDouble, true, Tc(0, 1, 0, 4), 3600, 60060000},
        {kNtscDouble, true, Tc(0, 10, 0, 0), 35964, 599999400},
        {kNtscDouble, true, Tc(1, 0, 0, 0), 215784, 3599996400},
        {kNtscDouble, true, Tc(0, 20, 0, 2), 2 * 35964 + 2, 1199998800 + 33367},
    };
    for (const Case& c : cases) {
        const TimecodeRule r(c.rate, c.drop);
        const std::string what = r.Text(c.tc) + " @ " + std::to_string(c.rate);
        EXPECT_EQ(c.frames, r.Frames(c.tc)) << what;
        EXPECT_EQ(c.frames >= 0, r.IsLabel(c.tc)) << what;
        EXPECT_EQ(c.microseconds, r.Microseconds(c.tc)) << what;
        if (c.frames >= 0) {
            EXPECT_EQ(c.tc, r.Label(c.frames)) << what;
        }
    }
}

TEST(TimecodeRule, LabelsThatAreNoTimecode)
{
    const TimecodeRule pal(25.0, false);
    for (cTime bad : {cTime(0x0000010A), cTime(0xA0000000), cTime(0x00006000), cTime(0xFFFFFFFF)})
        EXPECT_EQ(-1, pal.Frames(bad)) << std::hex << bad;
    // A count past 99:59:59 does not fit: the hours byte says so.
    EXPECT_EQ(0xFFu, pal.Label(int64_t(100) * 3600 * 25) >> 24);
    EXPECT_EQ(Tc(99, 59, 59, 24), pal.Label(int64_t(100) * 3600 * 25 - 1));
    EXPECT_EQ(0u, pal.Label(-1));
}

// Every label of a day, in order, is the next frame, and every frame's label
// reads back as that frame: the two directions are exact inverses at every
// rate, drop-frame included; so are frames and real time.
TEST(TimecodeRule, WholeDayRoundTrips)
{
    for (const RuleCase& rc : kRules) {
        const TimecodeRule r(rc.rate, rc.dropFrame);
        const int labels = r.LabelsPerSecond();
        int64_t next = 0;
        int mismatches = 0;
        for (int h = 0; h < 24 && mismatches < 5; ++h)
            for (int m = 0; m < 60; ++m)
                for (int s = 0; s < 60; ++s)
                    for (int f = 0; f < labels; ++f) {
                        const cTime tc = Tc(h, m, s, f);
                        if (!r.IsLabel(tc)) continue;
                        if (r.Frames(tc) != next || r.Label(next) != tc) {
                            ADD_FAILURE() << rc.name << ": " << r.Text(tc) << " is frame " << r.Frames(tc)
                                          << ", expected " << next << " (whose label is " << r.Text(r.Label(next))
                                          << ")";
                            ++mismatches;
                        }
                        ++next;
                    }
        const int64_t perDay = 24 * 3600 * r.RateNumerator() / r.RateDenominator();
        // A drop-frame day ends within a few frames of the clock's day
        // (86 ms short: 2.6 frames at 29.97).
        if (r.DropFrame())
            EXPECT_NEAR(double(perDay), double(next), labels / 10.0) << rc.name;
        else
            EXPECT_EQ(int64_t(24) * 3600 * labels, next) << rc.name;
        for (int64_t n = 0; n < next; n += 7) {
            ASSERT_EQ(n, r.MicrosecondsToFrames(r.FramesToMicroseconds(n))) << rc.name;
            ASSERT_EQ(n, r.HundredNsToFrames(r.FramesTo100ns(n))) << rc.name;
        }
    }
}

TEST(TimecodeRule, RealTimeAtTheTrueRate)
{
    const TimecodeRule ntsc(kNtsc, false);
    EXPECT_EQ(333667, ntsc.FramesTo100ns(1));
    EXPECT_EQ(10010000, ntsc.FramesTo100ns(30));
    EXPECT_EQ(30, ntsc.HundredNsToFrames(10010000));
    // Nearest frame: a time a little off a frame's start is still that frame.
    EXPECT_EQ(30, ntsc.MicrosecondsToFrames(1001000 + 16000));
    EXPECT_EQ(31, ntsc.MicrosecondsToFrames(1001000 + 17000));
    EXPECT_EQ(-30, ntsc.MicrosecondsToFrames(-1001000));
    const TimecodeRule pal(25.0, false);
    EXPECT_EQ(40000, pal.FramesToMicroseconds(1));
    EXPECT_EQ(400000, pal.FramesTo100ns(1));
    // Counts far past any clip do not overflow.
    EXPECT_GT(pal.FramesTo100ns(int64_t(1) << 40), 0);
}

TEST(TimecodeRule, TextMarksDropFrame)
{
    EXPECT_EQ("00:01:00;02", TimecodeRule(kNtsc, true).Text(Tc(0, 1, 0, 2)));
    EXPECT_EQ("00:01:00:02", TimecodeRule(kNtsc, false).Text(Tc(0, 1, 0, 2)));
    EXPECT_EQ("10:00:00:00", TimecodeRule(25.0, true).Text(Tc(10, 0, 0, 0)));
    EXPECT_EQ("FF:00:00:00", TimecodeRule::Text(0xFF000000, false));
}

TEST(TimecodeRule, HouseSetting)
{
    EXPECT_FALSE(TimecodeRule::HouseDropFrame());
    EXPECT_FALSE(TimecodeRule::House(kNtsc).DropFrame());
    TimecodeRule::SetHouseDropFrame(true);
    EXPECT_TRUE(TimecodeRule::House(kNtsc).DropFrame());
    EXPECT_TRUE(TimecodeRule::House(kNtscDouble).DropFrame());
    EXPECT_FALSE(TimecodeRule::House(25.0).DropFrame());
    TimecodeRule::SetHouseDropFrame(false);
    EXPECT_TRUE(TimecodeRule::DropFrameApplies(kNtsc));
    EXPECT_FALSE(TimecodeRule::DropFrameApplies(24000.0 / 1001.0));
}

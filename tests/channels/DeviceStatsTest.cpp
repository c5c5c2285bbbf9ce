// The device counters and the on-air thumbnail on their own.
#include "channels/DeviceStats.h"
#include "channels/PictureTap.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Sequences of the buffers an output gives back, and the repeats they tell of.
struct RepeatCase {
    const char* name;
    std::vector<uint32_t> sequences;
    uint64_t repeats;
};

TEST(DeviceStatsTest, RepeatsComeFromGapsInTheSequenceOfBuffersGivenBack)
{
    const RepeatCase cases[] = {
        {"steady", {0, 1, 2, 3, 4, 5}, 0},
        {"steady from any start", {1000, 1001, 1002}, 0},
        {"one picture shown three times", {0, 1, 4, 5, 6}, 2},
        {"two stalls", {0, 2, 3, 6}, 3},
        {"the counter wraps", {0xFFFFFFFE, 0xFFFFFFFF, 0, 3}, 2},
    };
    for (const RepeatCase& c : cases) {
        DeviceStats s;
        s.NoteStreamStart();
        for (uint32_t q : c.sequences) s.NoteDequeued(q);
        EXPECT_EQ(s.Read().repeats, c.repeats) << c.name;
        EXPECT_EQ(s.Read().lastRepeatMs > 0, c.repeats > 0) << c.name;
    }
}

TEST(DeviceStatsTest, ANewStreamKeepsTheCountAndStartsItsOwnBaseline)
{
    DeviceStats s;
    s.NoteStreamStart();
    for (uint32_t q : {0u, 1u, 3u}) s.NoteDequeued(q);
    s.NoteStreamStart();
    // The new stream's sequence starts over: not a gap, not a step back.
    for (uint32_t q : {0u, 1u, 2u, 4u}) s.NoteDequeued(q);
    EXPECT_EQ(s.Read().repeats, 2u);
}

TEST(DeviceStatsTest, OutputLatenessFallsIntoTheBucketOfItsUpperBound)
{
    struct Case {
        int64_t ns;
        int bucket;   // kLatenessBuckets: beyond the last bound
    };
    const Case cases[] = {
        {-5, 0}, {0, 0}, {500000, 0}, {500001, 1}, {1000000, 1}, {1999999, 2}, {4000000, 3},
        {10000000, 4}, {10000001, 5}, {40000000, 6}, {40000001, 7}, {2000000000, 7},
    };
    DeviceStats s;
    uint64_t want[DeviceCounts::kLatenessBuckets + 1] = {};
    int64_t sum = 0;
    for (const Case& c : cases) {
        s.NoteLateness(c.ns);
        ++want[c.bucket];
        sum += c.ns > 0 ? c.ns : 0;
    }
    const DeviceCounts got = s.Read();
    for (int i = 0; i < DeviceCounts::kLatenessBuckets; ++i) EXPECT_EQ(want[i], got.latenessBuckets[i]) << "bucket " << i;
    EXPECT_EQ(want[DeviceCounts::kLatenessBuckets], got.latenessSlower);
    EXPECT_DOUBLE_EQ(double(sum) / 1e9, got.latenessSecondsSum);
    EXPECT_DOUBLE_EQ(0.0005, DeviceStats::kLatenessBounds[0]);
    EXPECT_DOUBLE_EQ(0.04, DeviceStats::kLatenessBounds[DeviceCounts::kLatenessBuckets - 1]);
}

TEST(DeviceStatsTest, CueTimesFallIntoTheirBucketsAndFailuresAreCountedApart)
{
    DeviceStats s;
    s.NoteCueStarted(0);
    s.NoteCueDone(0);   // at once: the first bucket
    s.NoteCueStarted(1);
    s.NoteCueFailed(1);
    s.NoteCueDone(1);   // a completion after the failure carries no time
    const DeviceCounts c = s.Read();
    EXPECT_EQ(c.cuesDone, 2u);
    EXPECT_EQ(c.cuesFailed, 1u);
    EXPECT_EQ(c.cueBuckets[0], 1u);
    uint64_t timed = c.cueSlower;
    for (uint64_t b : c.cueBuckets) timed += b;
    EXPECT_EQ(timed, 1u);
    EXPECT_LT(c.cueSecondsSum, DeviceStats::kCueBounds[0]);
}

// A UYVY picture whose luma is the column's eighth and whose chroma marks the line's half.
std::vector<uint8_t> Picture(int width, int lines)
{
    std::vector<uint8_t> p(size_t(2 * width * lines));
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[size_t(y) * size_t(2 * width) + size_t(2 * x)];
            px[0] = y < lines / 2 ? 60 : 200;   // U or V
            px[1] = uint8_t(16 + x / 8);
        }
    return p;
}

TEST(PictureTapTest, TakesAScaledPictureAboutOnceASecond)
{
    PictureTap tap;
    Thumbnail t;
    EXPECT_FALSE(tap.Take(t));
    const std::vector<uint8_t> p = Picture(1280, 720);
    tap.Offer(p.data(), 1280, 720, false, 5'000'000'000);
    ASSERT_TRUE(tap.Take(t));
    EXPECT_EQ(t.width, 320);
    EXPECT_EQ(t.height, 180);
    EXPECT_EQ(t.y[0], 16);
    EXPECT_EQ(t.y[319], 16 + (319 * 4) / 8);
    EXPECT_EQ(t.cb[0], 60);
    EXPECT_EQ(t.cr[size_t(179) * 320], 200);
    const uint64_t first = t.serial;

    tap.Offer(p.data(), 1280, 720, false, 5'500'000'000);   // half a second later: not taken
    ASSERT_TRUE(tap.Take(t));
    EXPECT_EQ(t.serial, first);
    tap.Offer(p.data(), 1280, 720, false, 6'000'000'000);
    ASSERT_TRUE(tap.Take(t));
    EXPECT_GT(t.serial, first);

    tap.Clear();
    EXPECT_FALSE(tap.Take(t));
}

TEST(PictureTapTest, FieldsOneAfterTheOtherGiveTheFirstFieldOnly)
{
    PictureTap tap;
    const std::vector<uint8_t> p = Picture(720, 576);
    tap.Offer(p.data(), 720, 576, true, 1);
    Thumbnail t;
    ASSERT_TRUE(tap.Take(t));
    EXPECT_EQ(t.width, 320);
    EXPECT_EQ(t.height, 128);
    // Every line comes from the first half of the buffer.
    EXPECT_EQ(t.cb[size_t(127) * 320], 60);
}

}  // namespace

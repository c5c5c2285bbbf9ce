// The duration of a probed clip from MediaInfoLib's fields, the timecode form
// first and the milliseconds when a very long clip lacks it.
#include "storage/ProbeDuration.h"

#include <gtest/gtest.h>

namespace {

struct DurationCase {
    const char* name;
    const char* timecode;
    const char* videoMs;
    const char* fileMs;
    const char* fps;
    const char* expected;
};

void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.name; }

class ProbedDurationTable : public ::testing::TestWithParam<DurationCase> {};

TEST_P(ProbedDurationTable, GivesTheClipItsDuration)
{
    const DurationCase& c = GetParam();
    EXPECT_EQ(c.expected, ProbedDuration(c.timecode, c.videoMs, c.fileMs, c.fps));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ProbedDurationTable,
    ::testing::Values(
        DurationCase{"TimecodeWins", "00:00:10:05", "99000", "99000", "25.000", "00:00:10:05"},
        // 26 h 40 min at 25 fps: MediaInfoLib leaves out the timecode form.
        DurationCase{"VeryLongFromVideoMs", "", "96000000.000", "", "25.000", "26:40:00:00"},
        DurationCase{"VeryLongFromFileMs", "", "", "5400040", "25.000", "01:30:00:01"},
        DurationCase{"VideoMsBeforeFileMs", "", "3600000", "7200000", "50.000", "01:00:00:00"},
        DurationCase{"NtscRateRoundsToThirtyAFrame", "", "60060", "", "29.970", "00:01:00:00"},
        // A drop-frame text is kept as the frame count it names (1800).
        DurationCase{"DropFrameTextBecomesNonDrop", "00:01:00;02", "", "", "29.970", "00:01:00:00"},
        DurationCase{"DropFrameAtFiftyNineNineFour", "00:10:00;00", "", "", "59.940", "00:09:59:24"},
        DurationCase{"SemicolonAtARateWithoutDropFrame", "00:01:00;02", "", "", "25.000", "00:01:00;02"},
        // Beyond what a timecode holds: the largest one.
        DurationCase{"CappedAtNinetyNineHours", "", "400000000", "", "25", "99:59:59:00"},
        DurationCase{"NoRateNoDuration", "", "96000000", "", "", ""},
        DurationCase{"NothingAtAll", "", "", "", "25.000", ""}),
    [](const ::testing::TestParamInfo<DurationCase>& p) { return std::string(p.param.name); });

}  // namespace

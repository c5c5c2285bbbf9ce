// The ERROR lines of faults on air: the first at once, a run of them one
// line a second with the counts since the last line, and what is left when
// the loop ends.
#include "channels/OnAirFaultLog.h"

#include "fixtures/LogCapture.h"

#include <gtest/gtest.h>

namespace {

constexpr int64_t kMs = 1000000;

size_t Count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

TEST(OnAirFaultLog, ARunOfRepeatsGivesOneLineASecondWithItsCount)
{
    LogCapture log;
    OnAirFaultLog faults("VDCPSignalPort 1: /dev/video0: ");
    const std::string who = "ERROR: VDCPSignalPort 1: /dev/video0: ";
    // Two and a half seconds of 25 fps with no picture ready, and the device
    // itself late twice in the second second.
    int64_t now = 5000 * kMs;
    for (int frame = 0; frame < 63; ++frame, now += 40 * kMs) {
        faults.Note(OnAirFaultLog::PictureNotReady, 1, now);
        if (frame == 30) faults.Note(OnAirFaultLog::OutputLate, 2, now);
        faults.Tick(now);
    }
    std::string text = log.Text();
    EXPECT_EQ(3u, Count(text, "REPEAT ON AIR")) << text;
    EXPECT_NE(std::string::npos, text.find(who + "REPEAT ON AIR: 1 frame(s) (picture not ready: 1, output late: 0)\n"));
    EXPECT_NE(std::string::npos, text.find(who + "REPEAT ON AIR: 27 frame(s) (picture not ready: 25, output late: 2)\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find(who + "REPEAT ON AIR: 25 frame(s) (picture not ready: 25, output late: 0)\n"))
        << text;

    // The last half second is written at the end; nothing more after it.
    faults.Flush(now);
    faults.Flush(now);
    text = log.Text();
    EXPECT_EQ(4u, Count(text, "REPEAT ON AIR")) << text;
    EXPECT_NE(std::string::npos, text.find(who + "REPEAT ON AIR: 12 frame(s) (picture not ready: 12, output late: 0)\n"));
    EXPECT_EQ(0u, Count(text, "AUDIO UNDERRUN"));

    // After a quiet second the next fault is logged at once, an underrun on a line of its own.
    faults.Note(OnAirFaultLog::AudioUnderrun, 1, now + 1500 * kMs);
    EXPECT_NE(std::string::npos, log.Text().find(who + "AUDIO UNDERRUN ON AIR: 1\n"));
    EXPECT_EQ(4u, Count(log.Text(), "REPEAT ON AIR"));
}

}  // namespace

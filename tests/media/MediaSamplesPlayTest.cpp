// The playhead on MXF files written by other tools, on a 1080i channel: each
// either cues and plays exactly the pictures it holds (with its sound), or
// its cue fails with a reason; none hangs and none airs a garbage picture.

#include "media/PlayHead.h"

#include "fixtures/MediaSamples.h"
#include "RecordingDevice.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cmath>
#include <thread>

// Named by file in test output.
void PrintTo(const MediaSample& s, std::ostream* os) { *os << s.file; }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// UHD JPEG 2000 takes most of a second a picture on a loaded machine.
constexpr auto kDeadline = 120s;

class MediaSamplePlays : public ::testing::TestWithParam<MediaSample> {};

TEST_P(MediaSamplePlays, AsTheCatalogueSays)
{
    const MediaSample& s = GetParam();
    ASSERT_FALSE(MediaSamplesDir().empty()) << "shared/media-samples not found beside the repository";
    RecordingDevice dev(1920, 540, false);
    PlayHead head(&dev, 0);
    ASSERT_TRUE(head.LoadFile(MediaSamplesDir() + "/" + s.file, 0, 0));
    const auto deadline = Clock::now() + kDeadline;
    while (dev.CueCount() == 0 && dev.FailureCount() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    if (!s.ready) {
        ASSERT_EQ(1u, dev.FailureCount()) << "the cue neither failed nor completed";
        EXPECT_EQ(0u, dev.CueCount());
        EXPECT_FALSE(dev.FailureReasons()[0].empty());
        EXPECT_EQ(PlayHead::ph_NotCued, head.State());
        return;
    }
    ASSERT_EQ(1u, dev.CueCount()) << (dev.FailureCount() ? dev.FailureReasons()[0] : "the cue hangs");
    head.SetToPlay();

    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    std::vector<double> times;
    bool heard = false;
    while (dev.CloseCount() == 0 && Clock::now() < deadline) {
        double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        if (dev.CloseCount()) break;
        if (t < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        times.push_back(t);
        // Black is Y 16 and chroma 128: a zero byte is no picture of ours
        // (an undecoded or unconverted buffer).
        size_t zeros = 0;
        for (uint8_t b : pic) zeros += b == 0;
        EXPECT_LT(zeros, pic.size() / 100) << "picture " << times.size() << " is garbage";
        while (!head.SoundReady() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
        for (int32_t v : aud) heard = heard || v != 0;
    }
    EXPECT_EQ(1u, dev.CloseCount()) << "the clip did not end";
    EXPECT_EQ(size_t(s.pictures), times.size());
    for (size_t i = 0; i < times.size(); i++) {
        EXPECT_TRUE(std::isfinite(times[i]));
        EXPECT_GE(times[i], 0.0);
        if (i) {
            EXPECT_GT(times[i], times[i - 1]);
        }
    }
    EXPECT_EQ(s.sound, heard);
}

INSTANTIATE_TEST_SUITE_P(Samples, MediaSamplePlays, ::testing::ValuesIn(MediaSamples()),
                         [](const ::testing::TestParamInfo<MediaSample>& p) {
                             std::string name;
                             for (const char* c = p.param.file; *c && *c != '.'; c++)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

}  // namespace

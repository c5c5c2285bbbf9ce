// Seeks of a playhead that is playing or still cueing: what the device is
// given after the seek starts exactly at the new position.
#include "media/PlayHead.h"

#include "RecordingDevice.h"
#include "TestClips.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;

int64_t FrameUs(int frame) { return int64_t(frame) * 40000; }

std::vector<int> Range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; i++) v.push_back(i);
    return v;
}

struct Pulled {
    std::vector<int> pictures;   // frame numbers of the pictures given, in order
    int firstSoundFrame = -1;    // the frame the sound given with the first picture belongs to
    bool closed = false;
};

// Pulls pictures (and the sound of each) as a device thread does, until
// `count` came or the clip ended.
Pulled Pull(PlayHead& head, RecordingDevice& dev, int count = INT_MAX)
{
    Pulled out;
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    const size_t closesBefore = dev.CloseCount();
    for (auto deadline = Clock::now() + kDeadline; int(out.pictures.size()) < count && Clock::now() < deadline;) {
        const double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        if (dev.CloseCount() > closesBefore) {
            out.closed = true;
            break;
        }
        if (t < 0) {
            // A held picture comes with silence, as the device thread takes it.
            head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
            std::this_thread::sleep_for(1ms);
            continue;
        }
        out.pictures.push_back(ReadFrameNumber(pic.data(), int(dev.fWidth), dev.Lines(), dev.Pitch()));
        while (!head.SoundReady() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
        if (out.pictures.size() == 1) {
            AudioMark m = DecodeAudioMark(aud[1] >> 16);
            out.firstSoundFrame = m.valid ? m.frame : -1;
        }
    }
    return out;
}

}  // namespace

TEST(PlayHeadSeek, WhilePlayingTheNextPictureAndSoundAreTheNewPositions)
{
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    ASSERT_TRUE(head.LoadFile(Clip(Basic()), 0, FrameUs(48)));
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();
    ASSERT_EQ(Range(0, 9), Pull(head, dev, 10).pictures);

    // Forwards past pictures already decoded, then backwards over played ones.
    size_t cues = 1;
    for (int target : {30, 5}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(head.GoToTime(FrameUs(target), false));
        Pulled out = Pull(head, dev, 4);
        EXPECT_EQ(Range(target, target + 3), out.pictures);
        EXPECT_EQ(target, out.firstSoundFrame);
        EXPECT_EQ(PlayHead::ph_Playback, head.State());
        EXPECT_TRUE(dev.WaitCues(++cues)) << "the seek reports its completion as a cue does";
    }
}

TEST(PlayHeadSeek, ASeekAskedWhileTheCueIsJudgedIsCarriedOutBeforeTheCueCompletes)
{
    // The cue's first judgement is held until the seek has been asked: the
    // pictures then decoded are the old position's, one of them the new start.
    std::mutex mx;
    std::condition_variable cv;
    bool judging = false, release = false;
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    head.SetCueHook([&] {
        std::unique_lock<std::mutex> lk(mx);
        if (release) return;
        judging = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    // The end point lies past the clip's end: whatever the demuxer reads, and
    // in whatever order, is given out.
    ASSERT_TRUE(head.LoadFile(Clip(Basic()), 0, FrameUs(60)));
    {
        std::unique_lock<std::mutex> lk(mx);
        ASSERT_TRUE(cv.wait_for(lk, kDeadline, [&] { return judging; }));
    }
    std::this_thread::sleep_for(200ms);   // the decoder fills its picture queue
    ASSERT_TRUE(head.GoToTime(FrameUs(1), false));
    {
        std::lock_guard<std::mutex> lk(mx);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(dev.WaitCues(1));
    EXPECT_EQ(PlayHead::ph_Cued, head.State());

    head.SetToPlay();
    Pulled out = Pull(head, dev);
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(Range(1, 49), out.pictures);
    EXPECT_EQ(1u, dev.CueCount());
}

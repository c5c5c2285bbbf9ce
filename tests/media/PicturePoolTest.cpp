// The pool of device pictures behind a clip: it never grows past the
// picture queue, a full queue (the pool exhausted) loses no picture across a
// pause, pictures of any size come out at the device's size from the same
// pool, closing or re-cueing a clip gives every picture back, and the next
// clip's pool takes the pictures a closed one left before new memory.

#include "media/FrameQueue.h"
#include "media/PictureCache.h"
#include "media/PictureFit.h"
#include "media/PlayHead.h"

#include "RecordingDevice.h"
#include "TestClips.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;

bool WaitLive(int n)
{
    for (auto deadline = Clock::now() + kDeadline; Clock::now() < deadline;) {
        if (PictureFit::LiveBuffers() == n) return true;
        std::this_thread::sleep_for(5ms);
    }
    return PictureFit::LiveBuffers() == n;
}

ClipSpec Long()
{
    ClipSpec s;
    s.frames = 100;
    s.audioTracks = {1};
    return s;
}

// Pulls pictures until `count` came (or the deadline), checking that they
// are the clip's frames from `first` on, in order.
void PullInOrder(PlayHead& head, RecordingDevice& dev, int first, int count)
{
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<uint8_t> aud(dev.AudioBytesPerFrame());
    int next = first;
    for (auto deadline = Clock::now() + kDeadline; next < first + count && Clock::now() < deadline;) {
        if (head.GetVideoFrame(pic.data(), dev.Pitch()) >= 0) {
            ASSERT_EQ(next, ReadFrameNumber(pic.data(), int(dev.fWidth), int(dev.PictureLines()), dev.Pitch()));
            next++;
            EXPECT_LE(PictureFit::LiveBuffers(), VIDEO_PICTURE_QUEUE_SIZE);
        } else {
            std::this_thread::sleep_for(1ms);
        }
        head.GetAudioFrame(aud.data(), int(aud.size()));
    }
    ASSERT_EQ(first + count, next) << "pictures stopped coming";
}

}  // namespace

TEST(PicturePool, AFullQueueHoldsThePoolAtTheQueueDepthAndAPauseLosesNoPicture)
{
    ASSERT_TRUE(WaitLive(0)) << "pictures of an earlier test are still alive";
    RecordingDevice dev;
    {
        PlayHead head(&dev, 0);
        ASSERT_TRUE(head.LoadFile(Clip(Long()), 0, 0));
        ASSERT_TRUE(dev.WaitCues(1));
        // Nobody pulls: the decoder fills the queue and waits on it.
        ASSERT_TRUE(WaitLive(VIDEO_PICTURE_QUEUE_SIZE));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(VIDEO_PICTURE_QUEUE_SIZE, PictureFit::LiveBuffers()) << "the pool grew past the queue";

        head.SetToPlay();
        ASSERT_NO_FATAL_FAILURE(PullInOrder(head, dev, 0, 10));
        // Paused with the pool exhausted again: the device gets nothing new
        // (it holds its picture) and the decoder waits.
        head.SetToPause();
        ASSERT_TRUE(WaitLive(VIDEO_PICTURE_QUEUE_SIZE));
        std::vector<uint8_t> pic(dev.PictureBytes());
        for (int i = 0; i < 5; i++) EXPECT_LT(head.GetVideoFrame(pic.data(), dev.Pitch()), 0.0);
        EXPECT_EQ(VIDEO_PICTURE_QUEUE_SIZE, PictureFit::LiveBuffers());

        head.SetToPlay();
        ASSERT_NO_FATAL_FAILURE(PullInOrder(head, dev, 10, 90));
    }
    EXPECT_TRUE(WaitLive(0)) << PictureFit::LiveBuffers() << " pictures never came back";
}

TEST(PicturePool, ReCueingAndStoppingGiveEveryPictureBack)
{
    ASSERT_TRUE(WaitLive(0)) << "pictures of an earlier test are still alive";
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    const std::string clip = Clip(Long());
    for (int cue = 1; cue <= 3; cue++) {
        // Mid-play, with the queue full, the clip is stopped and cued again,
        // as a channel re-cues a head on air.
        if (cue > 1) head.Stop();
        ASSERT_TRUE(head.LoadFile(clip, 0, 0));
        ASSERT_TRUE(dev.WaitCues(size_t(cue)));
        head.SetToPlay();
        ASSERT_NO_FATAL_FAILURE(PullInOrder(head, dev, 0, 5));
        ASSERT_TRUE(WaitLive(VIDEO_PICTURE_QUEUE_SIZE));
    }
    head.Stop();
    EXPECT_TRUE(WaitLive(0)) << PictureFit::LiveBuffers() << " pictures never came back";
}

TEST(PicturePool, PicturesChangingSizeMidClipComeOutAtTheDeviceSizeFromOnePool)
{
    ASSERT_TRUE(WaitLive(0)) << "pictures of an earlier test are still alive";
    const int base = PictureFit::LiveBuffers();
    {
        PictureFit fit(320, 180, false);
        AVFrame* out = av_frame_alloc();
        AVFrame* held = av_frame_alloc();
        ASSERT_TRUE(out && held);
        struct Size {
            int w, h;
        };
        int n = 0;
        for (Size s : {Size{720, 576}, Size{1920, 1080}, Size{320, 180}, Size{352, 288}, Size{1920, 1080}}) {
            AVFrame* in = av_frame_alloc();
            in->width = s.w;
            in->height = s.h;
            in->format = AV_PIX_FMT_YUV422P;
            ASSERT_EQ(0, av_frame_get_buffer(in, 0));
            for (int p = 0; p < 3; p++)
                memset(in->data[p], p ? 128 : 100, size_t(in->linesize[p]) * size_t(s.h));
            ASSERT_TRUE(fit.Convert(in, 0, false, out)) << s.w << "x" << s.h;
            EXPECT_EQ(320, out->width);
            EXPECT_EQ(180, out->height);
            EXPECT_EQ(AV_PIX_FMT_UYVY422, out->format);
            EXPECT_EQ(320 * 2, out->linesize[0]);
            EXPECT_EQ(100, out->data[0][2 * (160 + 90 * 320) + 1]) << "the picture's luma in the middle";
            // One picture held (as a queue keeps its last) while the next is
            // made: two buffers at most, whatever the sizes.
            av_frame_unref(held);
            av_frame_move_ref(held, out);
            EXPECT_LE(PictureFit::LiveBuffers() - base, 2) << "picture " << n;
            av_frame_free(&in);
            n++;
        }
        av_frame_free(&held);
        av_frame_free(&out);
    }
    EXPECT_EQ(base, PictureFit::LiveBuffers());
}

// A clip's pictures, once its pool is closed and they are all back, serve the
// next pool of their size, which takes them before making new ones; other
// sizes make their own, and what is kept never passes its bound.
TEST(PicturePool, AClosedPoolsPicturesServeTheNextPoolOfTheirSize)
{
    PictureCache& cache = PictureCache::Get();
    cache.Clear();
    AVFrame* in = av_frame_alloc();
    in->width = 1920;
    in->height = 1080;
    in->format = AV_PIX_FMT_YUV422P;
    ASSERT_EQ(0, av_frame_get_buffer(in, 0));
    // The pictures a fit of w x l made for three frames held at once; what
    // the cache kept while they were held.
    size_t keptWhileHeld = 0;
    auto convertThree = [&](int w, int l) {
        std::vector<uint8_t*> made;
        PictureFit fit(w, l, true);
        AVFrame* out[3];
        for (AVFrame*& o : out) {
            o = av_frame_alloc();
            EXPECT_TRUE(fit.Convert(in, 0, false, o));
            made.push_back(o->data[0]);
        }
        keptWhileHeld = cache.Bytes();
        for (AVFrame*& o : out) av_frame_free(&o);
        return made;
    };
    const size_t hd = size_t(1920) * 2 * 1080;
    std::vector<uint8_t*> first = convertThree(1920, 1080);
    EXPECT_EQ(3 * hd, cache.Bytes());
    std::vector<uint8_t*> second = convertThree(1920, 1080);
    EXPECT_EQ(0u, keptWhileHeld) << "the second clip did not take the kept pictures";
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(first, second) << "the second clip made new pictures";
    convertThree(720, 576);
    EXPECT_EQ(3 * hd + 3 * size_t(720) * 2 * 576, cache.Bytes()) << "both sizes kept";
    av_frame_free(&in);

    cache.Clear();
    EXPECT_EQ(0u, cache.Bytes());
    const size_t big = kPictureCacheBytes / 2 + 1;
    cache.Put(big, {static_cast<uint8_t*>(av_malloc(big)), static_cast<uint8_t*>(av_malloc(big))});
    EXPECT_EQ(big, cache.Bytes()) << "kept past its bound";
    uint8_t* got = cache.Take(big);
    EXPECT_NE(nullptr, got);
    av_free(got);
    EXPECT_EQ(nullptr, cache.Take(big));
    EXPECT_EQ(0u, cache.Bytes());
}

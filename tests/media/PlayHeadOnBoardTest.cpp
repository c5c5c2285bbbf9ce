// A playhead feeding a channel's device loop on the simulated board: what the
// board's as-run frame log says went on air, picture by picture and channel
// by channel.

#include "media/PlayHead.h"

#include "board/SimBoard.h"
#include "fixtures/ClipMaker.h"
#include "fixtures/DeviceLoop.h"
#include "fixtures/FrameLog.h"
#include "fixtures/TempDir.h"
#include "RecordingDevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {
using namespace std::chrono_literals;

// Runs a device loop on `dev` until `head`'s clip has ended (or `limit`
// passed) and a few periods more. Each turn takes the head's next picture (a
// turn without one keeps the last, as a channel does) and its sound.
void PlayToEnd(RecordingDevice& dev, PlayHead& head, std::chrono::seconds limit)
{
    DeviceLoop loop(dev);
    loop.SetPicture([&](uint64_t, uint8_t* picture, size_t) { head.GetVideoFrame(picture, dev.Pitch()); });
    loop.SetAudio([&](uint64_t, uint8_t* audio, size_t bytes) {
        if (head.GetAudioFrame(audio, int(bytes)) == 0) memset(audio, 0, bytes);
    });
    ASSERT_TRUE(loop.Start());
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         dev.CloseCount() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);   // a few more periods after the end
    loop.Stop();
}

}  // namespace

TEST(PlayHeadOnBoard, FrameLogShowsEveryFrameInOrderWithItsAudio)
{
    TempDir dir;
    SimBoardConfig cfg;
    cfg.outputs = 1;
    cfg.inputs = 0;
    cfg.width = 1920;
    cfg.height = 1080;
    cfg.field = V4L2_FIELD_INTERLACED;
    cfg.frameLog = dir / "frames";
    auto board = std::make_shared<SimBoard>(cfg);
    ScopedBoard scope(board);

    ClipSpec spec;
    spec.frames = 30;
    spec.audioTracks = {1, 1};
    spec.interlaced = true;
    std::string err;
    std::string path = ClipMaker::Get(spec, &err);
    ASSERT_FALSE(path.empty()) << err;

    RecordingDevice dev;   // opened below: its fields come from the board
    ASSERT_TRUE(dev.OpenDevice("/dev/video0", false));
    PlayHead head(&dev, 0);
    ASSERT_TRUE(head.LoadFile(path, 0, 0));
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();

    ASSERT_NO_FATAL_FAILURE(PlayToEnd(dev, head, 30s));
    ASSERT_EQ(1u, dev.CloseCount());

    std::vector<FrameRecord> log = ReadFrameLog(dir / "frames/video0.frames");
    ASSERT_FALSE(log.empty());
    std::vector<int> shown;
    for (const FrameRecord& r : log) {
        int frame = ReadFrameNumberFromThumb(r.thumb);
        if (frame < 0) continue;   // the black buffers queued at streaming start
        if (!shown.empty() && shown.back() == frame) continue;   // held while the decoder caught up
        shown.push_back(frame);
        // The picture's own audio is on air with it: track 0 on channel 0,
        // track 1 on channel 1, nothing on 2 and 3.
        for (int ch = 0; ch < 2; ch++) {
#if defined(__SANITIZE_THREAD__)
            // Ten times slower on a shared machine, the decoder can miss the
            // device's few milliseconds: late sound is silence by design.
            // Sound that is there must still be the picture's own.
            if (r.rms[ch] == 0.0f) continue;
#endif
            AudioMark m = DecodeAudioMarkFromRms(r.rms[ch]);
            ASSERT_TRUE(m.valid) << "period " << r.period << " channel " << ch;
            EXPECT_EQ(frame, m.frame) << "period " << r.period << " channel " << ch;
            EXPECT_EQ(ch, m.track) << "period " << r.period;
        }
        EXPECT_EQ(0.0f, r.rms[2]);
        EXPECT_EQ(0.0f, r.rms[3]);
    }
    std::vector<int> expected;
    for (int i = 0; i < spec.frames; i++) expected.push_back(i);
    EXPECT_EQ(expected, shown);
}

// ---- the broadcast formats, from a start mark for a duration ----

namespace {

struct FormatCase {
    const char* name;
    int width, height;        // the board's picture
    v4l2_field field;
    unsigned rateNum, rateDen;
    ClipSpec clip;
    int som, duration;        // in frames of the clip
    // The sound on device channels 0 and 1: track * 2 + channel of the clip.
    int channelCode[2] = {0, 2};
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

ClipSpec FormatClip(AVRational rate, int width, int height, bool interlaced)
{
    ClipSpec s;
    s.width = width;
    s.height = height;
    s.frameRate = rate;
    s.interlaced = interlaced;
    s.frames = 40;
    s.audioTracks = {1, 1};
    s.displayAspect = AVRational{16, 9};
    return s;
}

// 1080i29.97 XDCAM HD422: MPEG-2 4:2:2 at 50 Mb/s constant rate, long GOP.
ClipSpec XdcamHd422()
{
    ClipSpec s = FormatClip(AVRational{30000, 1001}, 1920, 1080, true);
    s.yuv422 = true;
    s.bitRate = 50000000;
    s.gop = 12;
    return s;
}

// 525-line D-10 (IMX 50): 720 x 512 coded, 486 lines of picture below 26 of
// blanking, which the board's 720 x 486 picture does not show. D-10 carries
// one sound element: a stereo track.
ClipSpec D10At2997()
{
    ClipSpec s;
    s.imx = true;
    s.height = 486;
    s.frameRate = AVRational{30000, 1001};
    s.displayAspect = AVRational{4, 3};
    s.frames = 40;
    s.audioTracks = {2};
    return s;
}

const FormatCase kFormats[] = {
    {"Hd1080i25", 1920, 1080, V4L2_FIELD_INTERLACED, 25, 1, FormatClip(AVRational{25, 1}, 1920, 1080, true), 7, 20},
    {"XdcamHd422At1080i2997", 1920, 1080, V4L2_FIELD_INTERLACED, 30000, 1001, XdcamHd422(), 7, 23},
    {"Hd720p5994", 1280, 720, V4L2_FIELD_NONE, 60000, 1001, FormatClip(AVRational{60000, 1001}, 1280, 720, false),
     9, 26},
    {"D10At486Lines2997", 720, 486, V4L2_FIELD_INTERLACED, 30000, 1001, D10At2997(), 6, 21, {0, 1}},
};

class PlayHeadFormatOnBoard : public ::testing::TestWithParam<FormatCase> {};

}  // namespace

// Every frame from the start mark on goes on air once, in order, with its own
// sound on both channels, for exactly the duration; then the clip closes.
TEST_P(PlayHeadFormatOnBoard, PlaysEveryFrameFromTheStartMarkForExactlyTheDuration)
{
    const FormatCase& c = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Real-time HD decoding under the thread sanitizer takes both cores and
    // starves the real-time tests that run beside it; the playhead's threads
    // on the board are raced by FrameLogShowsEveryFrameInOrderWithItsAudio.
    if (c.width > 720) GTEST_SKIP() << "HD in real time under the thread sanitizer";
#endif
    TempDir dir;
    SimBoardConfig cfg;
    cfg.outputs = 1;
    cfg.inputs = 0;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.field = c.field;
    cfg.frameRateNum = c.rateNum;
    cfg.frameRateDen = c.rateDen;
    cfg.frameLog = dir / "frames";
    auto board = std::make_shared<SimBoard>(cfg);
    ScopedBoard scope(board);

    std::string err;
    const std::string path = ClipMaker::Get(c.clip, &err);
    ASSERT_FALSE(path.empty()) << err;

    RecordingDevice dev;
    ASSERT_TRUE(dev.OpenDevice("/dev/video0", false));
    PlayHead head(&dev, 0);
    // The end point is inclusive: the last frame of the duration.
    const auto us = [&](int frames) { return int64_t(frames) * 1000000 * c.rateDen / c.rateNum; };
    ASSERT_TRUE(head.LoadFile(path, us(c.som), us(c.duration - 1)));
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();
    ASSERT_NO_FATAL_FAILURE(PlayToEnd(dev, head, 60s));
    ASSERT_EQ(1u, dev.CloseCount());

    std::vector<int> shown;
    for (const FrameRecord& r : ReadFrameLog(dir / "frames/video0.frames")) {
        const int frame = ReadFrameNumberFromThumb(r.thumb);
        if (frame < 0) continue;   // the black buffers queued at streaming start
        const bool held = !shown.empty() && shown.back() == frame;
        if (!held) shown.push_back(frame);
        // A picture held after the clip's end (or while the decoder caught
        // up) goes with silence; a new one with its own sound.
#if defined(__SANITIZE_THREAD__)
        // Under the thread sanitizer decoding runs behind real time: a
        // frame's sound may be cut short by silence, so only the pictures
        // are checked there (the other builds check the sound).
        continue;
#endif
        for (int ch = 0; ch < 2; ch++) {
            if (held && r.rms[ch] == 0.0f) continue;
            const AudioMark m = DecodeAudioMarkFromRms(r.rms[ch]);
            ASSERT_TRUE(m.valid) << "period " << r.period << " channel " << ch;
            EXPECT_EQ(frame, m.frame) << "period " << r.period << " channel " << ch;
            EXPECT_EQ(c.channelCode[ch], m.track * 2 + m.channel) << "period " << r.period;
        }
    }
    std::vector<int> expected;
    for (int i = c.som; i < c.som + c.duration; i++) expected.push_back(i);
    EXPECT_EQ(expected, shown);
#if !defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer a clip decodes slower than real time at
    // first: its late sound is silence (allowed above), counted as underruns.
    EXPECT_EQ(0u, board->Stats(0).audioUnderruns);
#endif
}

INSTANTIATE_TEST_SUITE_P(Formats, PlayHeadFormatOnBoard, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// Pictures on air keep their display aspect ratio: where a clip and the
// channel differ, black bars fill the rest, and interlaced pictures are
// scaled field by field.

#include "media/PictureFit.h"
#include "media/PlayHead.h"

#include "fixtures/ClipMaker.h"
#include "RecordingDevice.h"
#include "TestClips.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;

struct PlaceCase {
    const char* name;
    int w, h;
    AVRational sar;
    int channelW, channelLines;
    PictureFit::Rect expected;
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class Placement : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Placement, FollowsTheDisplayAspectRatio)
{
    const PlaceCase& c = GetParam();
    AVRational aspect = PictureFit::PictureAspect(c.w, c.h, c.sar, c.channelW, c.channelLines);
    PictureFit::Rect r =
        PictureFit::Place(aspect, PictureFit::ChannelAspect(c.channelW, c.channelLines), c.channelW, c.channelLines);
    EXPECT_EQ(c.expected.x, r.x);
    EXPECT_EQ(c.expected.y, r.y);
    EXPECT_EQ(c.expected.w, r.w);
    EXPECT_EQ(c.expected.h, r.h);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Placement,
    ::testing::Values(
        // 4:3 SD on HD: 240 pixels of black on each side.
        PlaceCase{"FourThreeSdOnHd", 720, 576, {16, 15}, 1920, 1080, {240, 0, 1440, 1080}},
        // D-10: the aspect is over the 608 coded lines, blanking included.
        PlaceCase{"D10OnHd", 720, 608, {152, 135}, 1920, 1080, {240, 0, 1440, 1080}},
        PlaceCase{"AnamorphicSdOnHd", 720, 576, {64, 45}, 1920, 1080, {0, 0, 1920, 1080}},
        PlaceCase{"WideOnSd", 1920, 1080, {1, 1}, 720, 576, {0, 72, 720, 432}},
        PlaceCase{"WideOnNtsc", 1920, 1080, {1, 1}, 720, 486, {0, 60, 720, 364}},
        PlaceCase{"FourThreeOnSd", 720, 576, {16, 15}, 720, 576, {0, 0, 720, 576}},
        PlaceCase{"UhdOnHd", 3840, 2160, {1, 1}, 1920, 1080, {0, 0, 1920, 1080}},
        // 2K DCI (256:135) on HD: a thin letterbox.
        PlaceCase{"DciOnHd", 2048, 1080, {1, 1}, 1920, 1080, {0, 34, 1920, 1012}},
        // No aspect in the clip: its own size fills the channel; a SD raster is 4:3.
        PlaceCase{"UnknownSameSize", 720, 576, {0, 1}, 720, 576, {0, 0, 720, 576}},
        PlaceCase{"UnknownSdOnHd", 720, 576, {0, 1}, 1920, 1080, {240, 0, 1440, 1080}}),
    [](const ::testing::TestParamInfo<PlaceCase>& p) { return std::string(p.param.name); });

// Luma and chroma of the UYVY pixel x of line y.
int LumaAt(const AVFrame* f, int x, int y) { return f->data[0][size_t(y) * size_t(f->linesize[0]) + 2 * size_t(x) + 1]; }
int ChromaAt(const AVFrame* f, int x, int y)
{
    return f->data[0][size_t(y) * size_t(f->linesize[0]) + 4 * size_t(x / 2)];
}

std::unique_ptr<AVFrame, void (*)(AVFrame*)> NewFrame()
{
    return {av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); }};
}

TEST(PictureFit, InterlacedSdUpConvertedToHdKeepsItsFieldsApartInsideBlackBars)
{
    // A 4:3 PAL frame whose fields differ completely: the top field white,
    // the bottom field black, as a fast motion leaves them.
    auto src = NewFrame();
    src->width = 720;
    src->height = 576;
    src->format = AV_PIX_FMT_YUV420P;
    src->sample_aspect_ratio = AVRational{16, 15};
    ASSERT_EQ(0, av_frame_get_buffer(src.get(), 0));
    for (int y = 0; y < 576; y++) memset(src->data[0] + y * src->linesize[0], y % 2 ? 16 : 235, 720);
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < 288; y++) memset(src->data[p] + y * src->linesize[p], 128, 360);

    PictureFit fit(1920, 1080, true);
    auto dst = NewFrame();
    ASSERT_TRUE(fit.Convert(src.get(), 0, true, dst.get()));
    ASSERT_EQ(AV_PIX_FMT_UYVY422, dst->format);
    for (int y = 8; y < 1072; y += 74) {   // even lines: the top field
        // Field by field: every line of the picture is its own field's.
        EXPECT_GT(LumaAt(dst.get(), 960, y), 220) << "line " << y;
        EXPECT_LT(LumaAt(dst.get(), 960, y + 1), 30) << "line " << y + 1;
        for (int x : {0, 100, 239, 1680, 1919}) {
            EXPECT_EQ(16, LumaAt(dst.get(), x, y)) << x << "," << y;
            EXPECT_EQ(128, ChromaAt(dst.get(), x, y)) << x << "," << y;
        }
    }
    // The same picture scaled as one frame (a progressive channel) mixes
    // the fields: most line pairs are no longer one white, one black.
    PictureFit frameFit(1920, 1080, false);
    auto mixed = NewFrame();
    ASSERT_TRUE(frameFit.Convert(src.get(), 0, true, mixed.get()));
    int pairsKept = 0;
    for (int y = 0; y < 1080; y += 2)
        pairsKept += LumaAt(mixed.get(), 960, y) > 220 && LumaAt(mixed.get(), 960, y + 1) < 30;
    EXPECT_LT(pairsKept, 270);
}

// A 4:2:2 picture of the output's own raster is repacked byte for byte: each
// UYVY quad is the line's U, Y, V, Y, with a D-10 picture's blanking lines
// cut off first. Widths that are not a multiple of the repacker's stride
// (720) and that are (1920) both come out whole.
TEST(PictureFit, APictureOfTheOutputsRasterIsRepackedExactly)
{
    struct Case {
        int w, h, blanking;
    } cases[] = {{1920, 1080, 0}, {720, 608, 32}, {1280, 720, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        auto src = NewFrame();
        src->width = c.w;
        src->height = c.h;
        src->format = AV_PIX_FMT_YUV422P;
        ASSERT_EQ(0, av_frame_get_buffer(src.get(), 0));
        uint32_t seed = 12345;
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < c.h; y++)
                for (int x = 0; x < (p ? c.w / 2 : c.w); x++) {
                    seed = seed * 1103515245u + 12345u;
                    src->data[p][y * src->linesize[p] + x] = uint8_t(seed >> 16);
                }
        const int lines = c.h - c.blanking;
        PictureFit fit(c.w, lines, true);
        auto dst = NewFrame();
        ASSERT_TRUE(fit.Convert(src.get(), c.blanking, true, dst.get()));
        int wrong = 0;
        for (int y = 0; y < lines && wrong < 5; y++) {
            const uint8_t* out = dst->data[0] + y * dst->linesize[0];
            const int sy = y + c.blanking;
            for (int x = 0; x < c.w / 2 && wrong < 5; x++) {
                const uint8_t want[4] = {src->data[1][sy * src->linesize[1] + x], src->data[0][sy * src->linesize[0] + 2 * x],
                                         src->data[2][sy * src->linesize[2] + x],
                                         src->data[0][sy * src->linesize[0] + 2 * x + 1]};
                if (memcmp(want, out + 4 * x, 4) != 0) {
                    ADD_FAILURE() << "line " << y << ", pair " << x;
                    wrong++;
                }
            }
        }
    }
}

// ---------------------------------------------------------------- on the head

struct AirCase {
    const char* name;
    ClipSpec clip;
    int deviceW, deviceH;
    bool progressive;
    PictureFit::Rect picture;   // where the clip's picture must land
};

void PrintTo(const AirCase& c, std::ostream* os) { *os << c.name; }

class OnAir : public ::testing::TestWithParam<AirCase> {};

ClipSpec Sized(int w, int h, AVRational dar, bool interlaced = false)
{
    ClipSpec s;
    s.width = w;
    s.height = h;
    s.frames = 8;
    s.displayAspect = dar;
    s.interlaced = interlaced;
    return s;
}

TEST_P(OnAir, TheClipsPictureSitsInItsPlaceAndTheRestIsBlack)
{
    const AirCase& c = GetParam();
    RecordingDevice dev(c.deviceW, c.deviceH, c.progressive);
    PlayHead head(&dev, 0);
    std::string path = Clip(c.clip);
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(head.LoadFile(path, 0, 0));
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();

    std::vector<uint8_t> pic(dev.PictureBytes());
    const int pitch = dev.Pitch();
    std::vector<int> frames;
    for (auto deadline = Clock::now() + kDeadline; frames.size() < 3 && Clock::now() < deadline;) {
        if (head.GetVideoFrame(pic.data(), pitch) < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const PictureFit::Rect& r = c.picture;
        frames.push_back(ReadFrameNumber(pic.data() + size_t(r.y) * size_t(pitch) + 2 * size_t(r.x), r.w, r.h, pitch));
        auto luma = [&](int x, int y) { return pic[size_t(y) * size_t(pitch) + 2 * size_t(x) + 1]; };
        auto chroma = [&](int x, int y) { return pic[size_t(y) * size_t(pitch) + 4 * size_t(x / 2)]; };
        // The bars, just outside the picture on every side it leaves free.
        for (int y = 0; y < dev.Lines(); y += 7) {
            for (int x : {0, r.x - 2, r.x + r.w + 1, dev.Lines() > 0 ? int(dev.fWidth) - 1 : 0}) {
                if (x < 0 || x >= int(dev.fWidth) || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h))
                    continue;
                EXPECT_EQ(16, luma(x, y)) << x << "," << y;
                EXPECT_EQ(128, chroma(x, y)) << x << "," << y;
            }
        }
        for (int y : {r.y - 1, r.y + r.h}) {
            if (y < 0 || y >= dev.Lines()) continue;
            EXPECT_EQ(16, luma(int(dev.fWidth) / 2, y)) << "line " << y;
        }
        // Just inside the picture: the clip's mid grey, not black.
        EXPECT_GT(luma(r.x + r.w / 2, r.y + r.h - 2), 100);
        EXPECT_GT(luma(r.x + 1, r.y + r.h / 2), 100);
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2}), frames);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnAir,
    ::testing::Values(AirCase{"FourThreeOnHdIsPillarboxed", Sized(320, 240, {4, 3}), 1920, 1080, true,
                              {240, 0, 1440, 1080}},
                      AirCase{"AnamorphicWideSdFillsHd", Sized(720, 576, {16, 9}, true), 1920, 540, false,
                              {0, 0, 1920, 1080}},
                      AirCase{"FourThreeSdInterlacedOnHdInterlaced", Sized(720, 576, {4, 3}, true), 1920, 540,
                              false, {240, 0, 1440, 1080}},
                      AirCase{"WideOnSdIsLetterboxed", Sized(320, 180, {16, 9}), 720, 288, false, {0, 72, 720, 432}},
                      AirCase{"SameSizeAndAspectIsCopied", Sized(320, 180, {16, 9}), 320, 180, true,
                              {0, 0, 320, 180}}),
    [](const ::testing::TestParamInfo<AirCase>& p) { return std::string(p.param.name); });

}  // namespace

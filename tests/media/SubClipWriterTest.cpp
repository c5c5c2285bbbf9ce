// SubClipWriter: a copy holds exactly the marked frames whatever the source's
// GOP; a copy that cannot be completed leaves no file; a real product's
// D-10 clip copies too.
#include "media/SubClipWriter.h"

#include "fixtures/ClipMaker.h"
#include "fixtures/MarkReader.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/MediaSamples.h"
#include "fixtures/TempDir.h"
#include "shell/SoundCadence.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <fstream>
#include <numeric>

namespace {

std::vector<int> Range(int from, int count)
{
    std::vector<int> v(size_t(count), 0);
    std::iota(v.begin(), v.end(), from);
    return v;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Source(int gop, bool yuv422, bool interlaced)
{
    ClipSpec s;
    s.frames = 40;
    s.gop = gop;
    s.yuv422 = yuv422;
    s.interlaced = interlaced;
    s.audioTracks = {2};
    s.audioBits = 24;
    std::string error;
    const std::string path = ClipMaker::Get(s, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

}  // namespace

TEST(SubClipWriter, TheCopyHoldsExactlyTheMarkedFramesInTheSourcesLayout)
{
    struct Case {
        int gop;
        bool yuv422, interlaced;
        int som, dur;
    };
    // A long-GOP SOM falls on a B- or P-picture's place; the last frame of
    // the source is included; a single frame.
    const Case cases[] = {{1, false, false, 0, 40}, {12, false, false, 13, 20}, {12, true, true, 25, 15},
                          {15, false, false, 39, 1}};
    const std::atomic<bool> abort{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "gop " << c.gop << " som " << c.som << " dur " << c.dur);
        const std::string src = Source(c.gop, c.yuv422, c.interlaced);
        ASSERT_FALSE(src.empty());
        TempDir dir;
        const std::string dst = dir / "COPY.mxf";
        std::string error;
        ASSERT_TRUE(SubClipWriter::Write(src, dst, c.som, c.dur, abort, error)) << error;
        ClipMarks marks;
        ASSERT_TRUE(ReadClipMarks(dst, SoundCadence(25, 1), marks, &error)) << error;
        EXPECT_EQ(Range(c.som, c.dur), marks.pictures);
        ASSERT_EQ(1u, marks.audio.size());
        EXPECT_EQ(Range(c.som, c.dur), marks.audio[0]);
        EXPECT_EQ(int64_t(c.dur) * 1920, marks.audioSamples[0]);
        std::vector<ProbedStream> streams;
        ASSERT_TRUE(ProbeWithFfmpeg(dst, streams, &error)) << error;
        ASSERT_EQ(2u, streams.size());
        EXPECT_EQ(AV_CODEC_ID_MPEG2VIDEO, streams[0].codec);
        EXPECT_EQ(c.yuv422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P, streams[0].pixFmt);
        EXPECT_EQ(AV_CODEC_ID_PCM_S24LE, streams[1].codec);
        EXPECT_EQ(2, streams[1].channels);
        EXPECT_TRUE(MxfIsComplete(dst));
    }
}

TEST(SubClipWriter, ACopyThatCannotBeCompletedLeavesNoFile)
{
    const std::string src = Source(12, false, false);
    ASSERT_FALSE(src.empty());
    TempDir dir;
    const std::string dst = dir / "COPY.mxf";
    std::string error;

    const std::atomic<bool> abandoned{true};
    EXPECT_FALSE(SubClipWriter::Write(src, dst, 0, 10, abandoned, error));
    EXPECT_FALSE(Exists(dst));

    const std::atomic<bool> go{false};
    // The source ends before the duration does.
    EXPECT_FALSE(SubClipWriter::Write(src, dst, 30, 11, go, error));
    EXPECT_NE(std::string::npos, error.find("ends after 10")) << error;
    EXPECT_FALSE(Exists(dst));
    // No source at all.
    EXPECT_FALSE(SubClipWriter::Write(dir / "MISSING.mxf", dst, 0, 1, go, error));
    EXPECT_FALSE(Exists(dst));
    // A source that is not a clip.
    { std::ofstream(dir / "TEXT.mxf") << "not a clip"; }
    EXPECT_FALSE(SubClipWriter::Write(dir / "TEXT.mxf", dst, 0, 1, go, error));
    EXPECT_FALSE(Exists(dst));

    // A file already at the target is never overwritten.
    { std::ofstream(dst) << "keep"; }
    EXPECT_FALSE(SubClipWriter::Write(src, dst, 0, 1, go, error));
    std::ifstream kept(dst);
    std::string text;
    kept >> text;
    EXPECT_EQ("keep", text);
}

TEST(SubClipWriter, ARealD10ClipCopiesItsSecondFrameWithItsFourChannels)
{
    if (MediaSamplesDir().empty()) GTEST_SKIP() << "no media samples beside the repository";
    const std::string src = MediaSamplesDir() + "/d10-imx50-pal-2f-4pcm.mxf";
    TempDir dir;
    const std::string dst = dir / "D10COPY.mxf";
    const std::atomic<bool> go{false};
    std::string error;
    ASSERT_TRUE(SubClipWriter::Write(src, dst, 1, 1, go, error)) << error;
    std::vector<ProbedStream> streams;
    ASSERT_TRUE(ProbeWithFfmpeg(dst, streams, &error)) << error;
    ASSERT_EQ(2u, streams.size());
    EXPECT_EQ(720, streams[0].width);
    EXPECT_EQ(608, streams[0].height);
    EXPECT_EQ(AV_PIX_FMT_YUV422P, streams[0].pixFmt);
    EXPECT_EQ(4, streams[1].channels);
    ClipMarks marks;
    ASSERT_TRUE(ReadClipMarks(dst, SoundCadence(25, 1), marks, &error)) << error;
    EXPECT_EQ(1u, marks.pictures.size());
    EXPECT_EQ(1920, marks.audioSamples[0]);
    // The source has two frames: a third is not there to copy.
    EXPECT_FALSE(SubClipWriter::Write(src, dir / "D10MORE.mxf", 1, 2, go, error));
}

TEST(SubClipWriter, ACopyThatFillsTheDiskIsRemovedAndTheRoomGivenBack)
{
    ClipSpec spec;
    spec.frames = 1500;
    spec.gop = 12;
    spec.audioTracks = {1};
    std::string error;
    const std::string src = ClipMaker::Get(spec, &error);
    ASSERT_FALSE(src.empty()) << error;
    TempDir dir;
    // A file system of 1 MB: far less than a minute of copy.
    if (mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    struct Unmount {
        std::string at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{dir.Path()};
    struct statvfs before;
    ASSERT_EQ(0, statvfs(dir.Path().c_str(), &before));
    const std::atomic<bool> go{false};
    EXPECT_FALSE(SubClipWriter::Write(src, dir / "FULL.mxf", 0, 1500, go, error));
    EXPECT_NE(std::string::npos, error.find("cannot write")) << error;
    EXPECT_FALSE(Exists(dir / "FULL.mxf"));
    struct statvfs after;
    ASSERT_EQ(0, statvfs(dir.Path().c_str(), &after));
    EXPECT_EQ(before.f_bfree, after.f_bfree);
}

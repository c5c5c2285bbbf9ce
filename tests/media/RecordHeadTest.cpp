// The record head on a capture device of the simulated board: the file it
// prepares reads back in FFmpeg and MediaInfoLib as one MPEG-2 4:2:2 video
// and four mono PCM 24-bit tracks; a file that cannot be prepared leaves
// nothing behind and never overwrites what is there.
#include "media/RecordHead.h"

#include "board/SimBoard.h"
#include "fixtures/LogCapture.h"
#include "fixtures/MarkReader.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/ReadOnlyDir.h"
#include "fixtures/TempDir.h"
#include "fixtures/TestDevice.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using MediaInfoLib::Stream_Audio;
using MediaInfoLib::Stream_General;
using MediaInfoLib::Stream_Video;

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Every write past `bytes` fails as on a full disk (SIGXFSZ ignored) for the
// life of the object.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &previousAction);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit small = previous;
        small.rlim_cur = bytes;
        applied = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous);
        sigaction(SIGXFSZ, &previousAction, nullptr);
    }
    bool Applied() const { return applied; }

private:
    struct sigaction previousAction {};
    rlimit previous{};
    bool applied = false;
};

struct DeviceFormat {
    int width, height;
    v4l2_field field;
    unsigned rateNum, rateDen;
    AVFieldOrder expectedOrder;
    const char* scanType;   // as MediaInfo names it
};

// A simulated board with one output and one input (/dev/video1), and a
// record head on that input.
class RecordHeadTest : public ::testing::Test {
protected:
    void Use(const DeviceFormat& f)
    {
        head.reset();
        dev.reset();
        scope.reset();
        SimBoardConfig c;
        c.outputs = 1;
        c.inputs = 1;
        c.width = f.width;
        c.height = f.height;
        c.field = f.field;
        c.frameRateNum = f.rateNum;
        c.frameRateDen = f.rateDen;
        board = std::make_shared<SimBoard>(c);
        scope.reset(new ScopedBoard(board));
        dev.reset(new TestDevice);
        ASSERT_TRUE(dev->OpenDevice("/dev/video1", true));
        dev->portNum = 0x81;
        head.reset(new RecordHead(dev.get(), 0));
    }
    void SetUp() override { Use({320, 180, V4L2_FIELD_INTERLACED, 25, 1, AV_FIELD_TT, "Interlaced"}); }
    void TearDown() override
    {
        head.reset();
        dev.reset();
        scope.reset();
    }

    // A prepared or released file as FFmpeg sees it: 5 streams, video first.
    void ExpectStreams(const std::string& path, int width, int height)
    {
        std::vector<ProbedStream> streams;
        std::string error;
        ASSERT_TRUE(ProbeWithFfmpeg(path, streams, &error)) << error;
        ASSERT_EQ(5u, streams.size());
        EXPECT_EQ(AVMEDIA_TYPE_VIDEO, streams[0].type);
        EXPECT_EQ(AV_CODEC_ID_MPEG2VIDEO, streams[0].codec);
        EXPECT_EQ(AV_PIX_FMT_YUV422P, streams[0].pixFmt);
        EXPECT_EQ(width, streams[0].width);
        EXPECT_EQ(height, streams[0].height);
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(AVMEDIA_TYPE_AUDIO, streams[i].type);
            EXPECT_EQ(AV_CODEC_ID_PCM_S24LE, streams[i].codec);
            EXPECT_EQ(48000, streams[i].sampleRate);
            EXPECT_EQ(1, streams[i].channels);
            EXPECT_EQ(24, streams[i].bitsPerSample);
        }
    }

    LogCapture log;
    TempDir storage;
    std::shared_ptr<SimBoard> board;
    std::unique_ptr<ScopedBoard> scope;
    std::unique_ptr<TestDevice> dev;
    std::unique_ptr<RecordHead> head;
};

class RecordHeadFormatTest : public RecordHeadTest, public ::testing::WithParamInterface<DeviceFormat> {};

TEST_P(RecordHeadFormatTest, PreparedFileReadsBackAsOneVideoAndFourAudioStreams)
{
    const DeviceFormat& f = GetParam();
    Use(f);
    std::string path = storage / "NEWCLIP.mxf";
    ASSERT_TRUE(head->RecordFile(path, 300)) << log.Text();
    EXPECT_EQ(rh_Cued, head->State());
    EXPECT_EQ(path, head->FilePath());
    EXPECT_EQ(300, head->DurationFrames());

    // Readable while the head still holds it open, as the catalogue sees it.
    ExpectStreams(path, f.width, f.height);
    std::vector<ProbedStream> streams;
    ASSERT_TRUE(ProbeWithFfmpeg(path, streams));
    EXPECT_EQ(f.expectedOrder, streams[0].fieldOrder);
    EXPECT_EQ(0, av_cmp_q(AVRational{int(f.rateNum), int(f.rateDen)}, streams[0].frameRate));

    MediaInfoProbe mi(path);
    ASSERT_TRUE(mi.Opened());
    EXPECT_EQ("MXF", mi.Get(Stream_General, 0, "Format"));
    EXPECT_EQ("OP-1a", mi.Get(Stream_General, 0, "Format_Profile"));
    ASSERT_EQ(1u, mi.Count(Stream_Video));
    ASSERT_EQ(4u, mi.Count(Stream_Audio));
    EXPECT_EQ("MPEG Video", mi.Get(Stream_Video, 0, "Format"));
    EXPECT_EQ("4:2:2", mi.Get(Stream_Video, 0, "ChromaSubsampling"));
    EXPECT_EQ(f.scanType, mi.Get(Stream_Video, 0, "ScanType"));
    if (f.height >= 720) {
        EXPECT_EQ("50000000", mi.Get(Stream_Video, 0, "BitRate"));
    }
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("PCM", mi.Get(Stream_Audio, i, "Format"));
        EXPECT_EQ("1", mi.Get(Stream_Audio, i, "Channel(s)"));
        EXPECT_EQ("24", mi.Get(Stream_Audio, i, "BitDepth"));
        EXPECT_EQ("48000", mi.Get(Stream_Audio, i, "SamplingRate"));
    }

    // The lead-in picture is black: the UYVY conversion kept luma and chroma apart.
    double y = 0, u = 0, v = 0;
    ASSERT_TRUE(FirstPictureMeans(path, y, u, v));
    EXPECT_NEAR(16.0, y, 2.0);
    EXPECT_NEAR(128.0, u, 2.0);
    EXPECT_NEAR(128.0, v, 2.0);

    // Released, the file is finished and stays a complete clip.
    EXPECT_FALSE(MxfIsComplete(path)) << "still being written";
    head->ReleaseFile();
    EXPECT_EQ(rh_NotCued, head->State());
    ExpectStreams(path, f.width, f.height);
    EXPECT_TRUE(MxfIsComplete(path));
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordHeadFormatTest,
                         ::testing::Values(DeviceFormat{1920, 1080, V4L2_FIELD_INTERLACED, 25, 1, AV_FIELD_TT,
                                                        "Interlaced"},
                                           DeviceFormat{720, 486, V4L2_FIELD_INTERLACED, 30000, 1001, AV_FIELD_BB,
                                                        "Interlaced"},
                                           DeviceFormat{1280, 720, V4L2_FIELD_NONE, 50, 1, AV_FIELD_PROGRESSIVE,
                                                        "Progressive"}));

TEST_F(RecordHeadTest, PathsThatCannotBeWrittenFailWithNothingLeft)
{
    TempDir other;
    const std::string notAFolder = other.Write("plain-file", "x");
    const std::string cases[] = {
        storage / "no-such-folder/CLIP.mxf",
        notAFolder + "/CLIP.mxf",
        "/proc/zz-record-head-test.mxf",   // not writable even for root
    };
    for (std::string path : cases) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(head->RecordFile(path, 10));
        EXPECT_EQ(rh_NotCued, head->State());
        EXPECT_FALSE(Exists(path));
        EXPECT_TRUE(log.Contains("Port 129:0 : Cannot open '" + path + "' : ")) << log.Text();
    }
    EXPECT_EQ("x", ReadFileText(notAFolder));

    const std::string locked = storage / "locked";
    ASSERT_TRUE(mkdir(locked.c_str(), 0755) == 0);
    ReadOnlyDir readOnly(locked);
    if (!readOnly.Effective()) GTEST_SKIP() << "this machine cannot make a folder read-only";
    std::string path = locked + "/CLIP.mxf";
    EXPECT_FALSE(head->RecordFile(path, 10));
    EXPECT_FALSE(Exists(path));
}

TEST_F(RecordHeadTest, AnExistingFileIsNeverOverwritten)
{
    // Not yet catalogued, but there: a new recording must not take its name.
    const std::string path = storage.Write("TAKEN.mxf", "someone else's clip");
    std::string p = path;
    EXPECT_FALSE(head->RecordFile(p, 10));
    EXPECT_EQ("someone else's clip", ReadFileText(path));
    EXPECT_TRUE(log.Contains("Port 129:0 : Cannot open '" + path + "' : File exists.\n")) << log.Text();
}

TEST_F(RecordHeadTest, EmptyPathFailsQuietly)
{
    std::string empty;
    EXPECT_FALSE(head->RecordFile(empty, 10));
    EXPECT_EQ(rh_NotCued, head->State());
    EXPECT_FALSE(log.Contains("Port 129:0"));
}

TEST_F(RecordHeadTest, HeaderTheMuxerRefusesLeavesNoFile)
{
    // MXF has no 12 fps edit rate: everything opens, the header write fails.
    Use({320, 180, V4L2_FIELD_NONE, 12, 1, AV_FIELD_PROGRESSIVE, "Progressive"});
    std::string path = storage / "ODDRATE.mxf";
    EXPECT_FALSE(head->RecordFile(path, 10));
    EXPECT_EQ(rh_NotCued, head->State());
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(log.Contains("Port 129:0 : Error occurred when opening output file: ")) << log.Text();
}

TEST_F(RecordHeadTest, FullDiskWhileWritingTheHeaderLeavesNoFile)
{
    std::string path = storage / "FULLDISK.mxf";
    bool prepared;
    {
        FileSizeLimit limit(8 * 1024);   // the header alone needs more; the log far less
        ASSERT_TRUE(limit.Applied());
        prepared = head->RecordFile(path, 10);
    }
    EXPECT_FALSE(prepared);
    EXPECT_EQ(rh_NotCued, head->State());
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(log.Contains("Port 129:0 : Error occurred when opening output file: ")) << log.Text();
}

TEST_F(RecordHeadTest, ANewFileReplacesThePreparedOneWhichStaysComplete)
{
    std::string first = storage / "FIRST.mxf", second = storage / "SECOND.mxf";
    ASSERT_TRUE(head->RecordFile(first, 10));
    ASSERT_TRUE(head->RecordFile(second, 20));
    EXPECT_EQ(second, head->FilePath());
    EXPECT_EQ(rh_Cued, head->State());
    ExpectStreams(first, 320, 180);
    EXPECT_TRUE(MxfIsComplete(first));

    // Stop has no recording to end: the prepared file stays prepared.
    EXPECT_FALSE(head->Stop());
    EXPECT_EQ(rh_Cued, head->State());
    EXPECT_TRUE(head->ReadyToCue());

    // The head's end finishes the file it holds.
    head.reset();
    ExpectStreams(second, 320, 180);
    EXPECT_TRUE(MxfIsComplete(second));
}

// The capture side of a recording, as the port's capture thread drives it:
// one device picture and one frame of device audio per PutFrame.
class RecordHeadRecording : public RecordHeadTest {
protected:
    void SetUp() override
    {
        RecordHeadTest::SetUp();
        picture.assign(dev->PictureBytes(), 0x80);
        audio.assign(dev->AudioBytesPerFrame(), 0);
    }
    std::vector<uint8_t> picture, audio;
};

TEST_F(RecordHeadRecording, ABurstFasterThanTheEncoderIsDroppedAndCountedNeverWaitedFor)
{
    std::string path = storage / "BURST.mxf";
    ASSERT_TRUE(head->RecordFile(path, 200));
    EXPECT_FALSE(head->PutFrame(picture.data(), audio.data(), uint32_t(dev->samplesPerFrame))) << "not recording yet";
    ASSERT_TRUE(head->Record());
    EXPECT_EQ(rh_Record, head->State());
    EXPECT_FALSE(head->ReadyToCue());
    // All 200 at once: the queue holds a few, the rest cannot be kept.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(head->PutFrame(picture.data(), audio.data(), uint32_t(dev->samplesPerFrame))) << i;
    EXPECT_FALSE(head->PutFrame(picture.data(), audio.data(), uint32_t(dev->samplesPerFrame))) << "the duration is complete";
    ASSERT_TRUE(WaitFor([&] { return dev->recordEnded == 1; }));
    EXPECT_EQ(RecordHead::re_Complete, dev->lastRecordEnd);
    EXPECT_EQ(rh_NotCued, head->State());
    EXPECT_EQ(200, head->FramesCaptured());
    EXPECT_GT(head->FramesDropped(), 0);
    EXPECT_LE(head->FramesWritten(), RecordHead::kQueueFrames + 1);
    EXPECT_EQ(200, head->FramesWritten() + head->FramesDropped());
    EXPECT_EQ(1, dev->recordDropped) << "reported once";
    EXPECT_TRUE(log.Contains("Port 129:0 : Recording '" + path + "': the encoder falls behind, ")) << log.Text();

    // What was kept is a finished clip of exactly those frames.
    EXPECT_TRUE(MxfIsComplete(path));
    ClipMarks marks;
    ASSERT_TRUE(ReadClipMarks(path, dev->Cadence(), marks));
    EXPECT_EQ(size_t(head->FramesWritten()), marks.pictures.size());
    ASSERT_EQ(4u, marks.audio.size());
    EXPECT_EQ(size_t(head->FramesWritten()), marks.audio[0].size());
}

TEST_F(RecordHeadRecording, AFullDiskEndsTheRecordingAndLeavesWhatWasWrittenPlayable)
{
    std::string path = storage / "DISKFULL.mxf";
    ASSERT_TRUE(head->RecordFile(path, 10000));
    {
        FileSizeLimit limit(400 * 1024);
        ASSERT_TRUE(limit.Applied());
        ASSERT_TRUE(head->Record());
        // Paced like a capture, until the head takes no more.
        for (int i = 0; i < 10000 && head->PutFrame(picture.data(), audio.data(), uint32_t(dev->samplesPerFrame)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(WaitFor([&] { return dev->recordEnded == 1; }));
    }
    EXPECT_EQ(RecordHead::re_DiskFull, dev->lastRecordEnd);
    EXPECT_EQ(rh_NotCued, head->State());
    const int64_t written = head->FramesWritten();
    EXPECT_GT(written, 0);
    EXPECT_LT(head->FramesCaptured(), 10000);
    EXPECT_TRUE(log.Contains("Port 129:0 : Recording '" + path + "' cut short: " + std::to_string(written) +
                             " frames of "))
        << log.Text();
    // The file plays up to the last frame that reached the disk.
    ClipMarks marks;
    std::string error;
    ASSERT_TRUE(ReadClipMarks(path, dev->Cadence(), marks, &error)) << error;
    EXPECT_GT(marks.pictures.size(), 0u);
    EXPECT_LE(marks.pictures.size(), size_t(written));
}

TEST_F(RecordHeadRecording, StopEndsTheRecordingWithAFinishedFile)
{
    std::string path = storage / "STOPPED.mxf";
    ASSERT_TRUE(head->RecordFile(path, 0));   // no duration: until Stop
    ASSERT_TRUE(head->Record());
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(head->PutFrame(picture.data(), audio.data(), uint32_t(dev->samplesPerFrame)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(head->Stop());
    EXPECT_EQ(1, dev->recordEnded);
    EXPECT_EQ(RecordHead::re_Stopped, dev->lastRecordEnd);
    EXPECT_FALSE(head->PutFrame(picture.data(), audio.data(), uint32_t(dev->samplesPerFrame)));
    EXPECT_FALSE(head->Stop());
    EXPECT_TRUE(MxfIsComplete(path));
    ClipMarks marks;
    ASSERT_TRUE(ReadClipMarks(path, dev->Cadence(), marks));
    EXPECT_EQ(size_t(head->FramesWritten()), marks.pictures.size());
    EXPECT_EQ(30, head->FramesWritten() + head->FramesDropped());
}

}  // namespace

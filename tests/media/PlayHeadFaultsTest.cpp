// The playhead against damaged and unusual files and unlucky timing: every
// pull of the device thread is timed, every cue must end in exactly one
// report (done or failed), and the transport state belongs to the channel.

#include "media/PlayHead.h"

#include "fixtures/ClipMaker.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempDir.h"
#include "RecordingDevice.h"
#include "TestClips.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;
// A pull waits a few milliseconds at most; this bound is far above that and
// far below any wait for a file or a decoder (those were half a second and
// more, up to half a minute for one frame of audio), so a loaded machine does
// not trip it but a stalled device thread does. Under a sanitizer everything
// runs several times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kPullBound = 2000ms;
#else
constexpr auto kPullBound = 400ms;
#endif

int64_t FrameUs(int frame) { return int64_t(frame) * 40000; }



std::string Bytes(const std::string& path) { return ReadFileText(path); }

// Cues `path` from its start on `head` and plays it.
void CueAndPlay(PlayHead& head, RecordingDevice& dev, const std::string& path)
{
    ASSERT_TRUE(head.LoadFile(path, 0, 0));
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();
}

// What a device thread saw: the frame numbers of the pictures it received,
// the audio mark of each frame it sent (-1: silence or unreadable), and its
// slowest call.
struct Played {
    std::vector<int> pictures;
    std::vector<int> audio;
    Clock::duration slowest{};
    bool closed = false;
};

// Plays `head` as a device thread does: every turn one GetVideoFrame and one
// GetAudioFrame, both timed, until the clip closes, `count` new pictures came
// or the deadline passes.
Played PlayTimed(PlayHead& head, RecordingDevice& dev, int count = INT_MAX, std::chrono::seconds limit = kDeadline)
{
    Played out;
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    size_t closesBefore = dev.CloseCount();
    auto deadline = Clock::now() + limit;
    while (int(out.pictures.size()) < count && Clock::now() < deadline) {
        auto t0 = Clock::now();
        double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        auto t1 = Clock::now();
        out.slowest = std::max(out.slowest, t1 - t0);
        if (dev.CloseCount() > closesBefore) {
            out.closed = true;
            break;
        }
        int got = head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
        out.slowest = std::max(out.slowest, Clock::now() - t1);
        if (t < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        out.pictures.push_back(ReadFrameNumber(pic.data(), int(dev.fWidth), dev.Lines(), dev.Pitch()));
        AudioMark m = got > 0 ? DecodeAudioMark(aud[0] >> 16) : AudioMark();
        out.audio.push_back(m.valid ? m.frame : -1);
    }
    return out;
}

std::string Join(const std::vector<int>& v)
{
    std::string s;
    for (int n : v) s += std::to_string(n) + " ";
    return s;
}

// Frame numbers never go back; a picture held in place of a damaged one
// repeats its predecessor. Pictures whose damage the decoder could not see
// carry no readable number (-1) and are left out.
bool InOrder(const std::vector<int>& v)
{
    int last = -1;
    for (int n : v) {
        if (n < 0) continue;
        if (n < last) return false;
        last = n;
    }
    return true;
}

// Waits until the cue ended one way or the other; 'D' done, 'F' failed, '-' neither.
char CueOutcome(RecordingDevice& dev)
{
    for (auto deadline = Clock::now() + kDeadline; Clock::now() < deadline; std::this_thread::sleep_for(2ms)) {
        if (dev.CueCount()) return 'D';
        if (dev.FailureCount()) return 'F';
    }
    return '-';
}

// ----------------------------------------------------------- damaged files

struct FileCase {
    const char* name;
    std::function<std::string(const TempDir&)> make;   // path of the file to cue
    int startFrame;
    char outcome;   // 'D': cue done and it plays; 'F': cue failed
    int lastFrame = -1;   // the last picture when it is known
    // The frame numbers come in order. Not so where the damage hits what the
    // demuxer trusts (the header): what it then reads is not for us to judge.
    bool ordered = true;
    const char* logged = nullptr;   // a warning the clip must leave in the log
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string Truncated(const TempDir& dir, double fraction)
{
    std::string data = Bytes(Clip(Basic()));
    return dir.Write("cut.mxf", data.substr(0, size_t(double(data.size()) * fraction)));
}

std::string Noisy(const TempDir& dir, double where, size_t length)
{
    std::string data = Bytes(Clip(Basic()));
    std::mt19937 rng(12);
    size_t at = size_t(double(data.size()) * where);
    for (size_t i = at; i < at + length && i < data.size(); i++) data[i] = char(rng());
    return dir.Write("noisy.mxf", data);
}

// A PNG picture: FFmpeg opens it as a one-picture stream, yet it is no clip.
std::string Picture(const TempDir& dir)
{
    std::string path = dir / "still.mxf";
    std::string cmd = "ffmpeg -v error -y -f lavfi -i color=c=red:s=64x36 -frames:v 1 -f image2 -c:v png '" + path + "'";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return path;
}

// Pictures for 8 s at a high rate, so that the last 5 s of them (after the
// sound has ended) outgrow the read-ahead.
ClipSpec LongAudioShort()
{
    ClipSpec s;
    s.imx = true;   // 250 kB a picture: the last 5 s hold 31 MB
    s.height = 576;
    s.frames = 200;
    s.audioTracks = {2};
    s.audioFrames = 75;
    s.matroska = true;
    return s;
}

class DamagedFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(DamagedFiles, CueEndsOnceAndNoPullWaitsForTheFile)
{
    const FileCase& c = GetParam();
    TempDir dir;
    std::string path = c.make(dir);
    ASSERT_FALSE(path.empty());
    LogCapture log;
    RecordingDevice dev;
    PlayHead head(&dev, 1);
    ASSERT_TRUE(head.LoadFile(path, FrameUs(c.startFrame), 0));

    // The device thread pulls while the clip cues, as it does for an idle port.
    Played whileCueing = PlayTimed(head, dev, INT_MAX, 0s);
    char outcome = CueOutcome(dev);
    ASSERT_EQ(c.outcome, outcome) << (dev.FailureReasons().empty() ? "" : dev.FailureReasons()[0]);
    EXPECT_EQ(c.outcome == 'D' ? 1u : 0u, dev.CueCount());
    EXPECT_EQ(c.outcome == 'F' ? 1u : 0u, dev.FailureCount());
    EXPECT_EQ(c.outcome == 'D' ? PlayHead::ph_Cued : PlayHead::ph_NotCued, head.State());

    head.SetToPlay();
    // A failed head never delivers: a short look is enough.
    Played out = PlayTimed(head, dev, INT_MAX, c.outcome == 'F' ? 1s : kDeadline);
    EXPECT_LT(std::max(out.slowest, whileCueing.slowest), kPullBound);
    if (c.outcome == 'D') {
        EXPECT_TRUE(out.closed);
        ASSERT_FALSE(out.pictures.empty());
        EXPECT_EQ(c.startFrame, out.pictures.front());
        if (c.ordered) {
            EXPECT_TRUE(InOrder(out.pictures)) << Join(out.pictures);
        }
        if (c.lastFrame >= 0) {
            EXPECT_EQ(c.lastFrame, out.pictures.back());
        }
    } else {
        EXPECT_TRUE(out.pictures.empty());
        EXPECT_FALSE(out.closed);
    }
    auto stopped = std::async(std::launch::async, [&] { head.Stop(); });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(kDeadline)) << "Stop hangs";
    EXPECT_EQ(PlayHead::ph_NotCued, head.State());
    // Still exactly one report for the cue.
    EXPECT_EQ(1u, dev.CueCount() + dev.FailureCount());
    if (c.logged) {
        EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFiles,
    ::testing::Values(
        FileCase{"TruncatedAtAQuarter", [](const TempDir& d) { return Truncated(d, 0.25); }, 0, 'D', -1, true,
                 "cut.mxf ends at 0.480 s, before its stated length of 2.000 s: the file is cut short."},
        // Without an index the seek cannot find the mark: never a wrong frame.
        FileCase{"TruncatedMarkWithoutIndex", [](const TempDir& d) { return Truncated(d, 0.5); }, 3, 'F'},
        FileCase{"TruncatedAtHalf", [](const TempDir& d) { return Truncated(d, 0.5); }, 0, 'D'},
        FileCase{"TruncatedMarkBeyondTheCut", [](const TempDir& d) { return Truncated(d, 0.5); }, 45, 'F'},
        FileCase{"TruncatedBeforeTheEnd", [](const TempDir& d) { return Truncated(d, 0.95); }, 0, 'D'},
        FileCase{"MarkBeyondTheEnd", [](const TempDir&) { return Clip(Basic()); }, 60, 'F'},
        FileCase{"NoiseInTheMiddle", [](const TempDir& d) { return Noisy(d, 0.5, 4096); }, 0, 'D', 49},
        FileCase{"NoiseInTheHeader", [](const TempDir& d) { return Noisy(d, 0.0, 4096); }, 0, 'D', -1, false},
        FileCase{"Empty", [](const TempDir& d) { return d.Write("empty.mxf", ""); }, 0, 'F'},
        FileCase{"Text", [](const TempDir& d) { return d.Write("notes.mxf", "Clip list for Monday\n"); }, 0, 'F'},
        FileCase{"Picture", Picture, 0, 'F'},
        FileCase{"Missing", [](const TempDir& d) { return d / "gone.mxf"; }, 0, 'F'},
        FileCase{"Fifo",
                 [](const TempDir& d) {
                     std::string p = d / "pipe.mxf";
                     EXPECT_EQ(0, mkfifo(p.c_str(), 0600));
                     return p;
                 },
                 0, 'F'}),
    [](const ::testing::TestParamInfo<FileCase>& p) { return std::string(p.param.name); });

TEST(PlayHeadFaults, SoundThatEndsEarlyIsSilenceWhileThePicturesGoOn)
{
    // IMX in Matroska: the picture is delivered with its 32 blanking lines
    // on top, so the device is 608 lines high and the mark is read below them.
    RecordingDevice dev(720, 608);
    PlayHead head(&dev, 0);
    ASSERT_NO_FATAL_FAILURE(CueAndPlay(head, dev, Clip(LongAudioShort())));

    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    Clock::duration slowest{};
    std::vector<int> pictures, audio;
    size_t closes = dev.CloseCount();
    for (auto deadline = Clock::now() + kDeadline; dev.CloseCount() == closes && Clock::now() < deadline;) {
        auto t0 = Clock::now();
        double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        auto t1 = Clock::now();
        if (t >= 0 && pictures.size() < 75) {
            // Pulling faster than a paced device: give the sound its time.
            for (auto wait = Clock::now() + 5s; !head.SoundReady() && Clock::now() < wait;)
                std::this_thread::sleep_for(1ms);
            t1 = Clock::now();
        }
        int got = head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
        slowest = std::max({slowest, t1 - t0, Clock::now() - t1});
        if (t < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        pictures.push_back(ReadFrameNumber(pic.data() + 32 * dev.Pitch(), 720, 576, dev.Pitch()));
        AudioMark m = got > 0 ? DecodeAudioMark(aud[0] >> 16) : AudioMark();
        audio.push_back(m.valid ? m.frame : -1);
        if (pictures.size() == 150) {
            // Half way through the silent part: a Stop from the command side
            // must not wait behind the device thread.
            auto stopped = std::async(std::launch::async, [&] { head.Stop(); });
            EXPECT_EQ(std::future_status::ready, stopped.wait_for(kDeadline)) << "Stop hangs";
            break;
        }
    }
    EXPECT_LT(slowest, kPullBound);
    ASSERT_EQ(150u, pictures.size());
    for (size_t i = 0; i < pictures.size(); i++) {
        EXPECT_EQ(int(i), pictures[i]);
        EXPECT_EQ(i < 75 ? int(i) : -1, audio[i]) << "frame " << i;
    }
    EXPECT_EQ(PlayHead::ph_NotCued, head.State());
}

// ------------------------------------------------------- other frame rates

struct RateCase {
    const char* name;
    AVRational clipRate;
    int frames;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class OtherFrameRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(OtherFrameRate, PlaysAtItsOwnSpeedWithTheSoundInStep)
{
    const RateCase& c = GetParam();
    ClipSpec spec;
    spec.frameRate = c.clipRate;
    spec.frames = c.frames;
    spec.audioTracks = {1};
    RecordingDevice dev;   // 25 fps
    PlayHead head(&dev, 0);
    ASSERT_NO_FATAL_FAILURE(CueAndPlay(head, dev, Clip(spec)));

    // Every turn is one output frame: the picture on air (a new one, or the
    // last one again) and the first audio mark of its sound.
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    std::vector<std::pair<int, int>> onAir;
    int shown = -1;
    size_t closes = dev.CloseCount();
    // Paced like the device (a frame period a turn), so that the decoders
    // run ahead as they do on air.
    auto next = Clock::now();
    for (auto deadline = Clock::now() + kDeadline; dev.CloseCount() == closes && Clock::now() < deadline;) {
        std::this_thread::sleep_until(next += 40ms);
        double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        if (dev.CloseCount() != closes) break;
        if (t >= 0) shown = ReadFrameNumber(pic.data(), int(dev.fWidth), dev.Lines(), dev.Pitch());
        while (!head.SoundReady() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
        AudioMark m = DecodeAudioMark(aud[0] >> 16);
        // A turn without a new picture and without sound is the decoder
        // falling behind (both held): no output frame of the clip.
        if (t < 0 && !m.valid) continue;
        if (shown >= 0) onAir.emplace_back(shown, m.valid ? m.frame : -1);
    }
    ASSERT_GT(onAir.size(), 20u);
    const double clipFps = av_q2d(c.clipRate);
    for (size_t n = 0; n < onAir.size(); n++) {
        // Output frame n stands for n / 25 s of the clip.
        const double due = std::min(double(n) / 25.0 * clipFps, double(c.frames - 1));
        EXPECT_NEAR(due, onAir[n].first, 0.51) << "output frame " << n;
        if (onAir[n].second >= 0) {
            EXPECT_LE(std::abs(onAir[n].second - onAir[n].first), 1) << "output frame " << n;
        }
    }
    // The clip lasts as long as it lasts, not as many frames as it has.
    EXPECT_NEAR(double(c.frames) / clipFps * 25.0, double(onAir.size()), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, OtherFrameRate,
                         ::testing::Values(RateCase{"Fifty", AVRational{50, 1}, 100},
                                           RateCase{"FilmOnPal", AVRational{24000, 1001}, 72}),
                         [](const ::testing::TestParamInfo<RateCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------------- gaps

struct GapCase {
    const char* name;
    bool pictures;   // the gap is in the pictures (else in the sound)
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class ClipWithGap : public ::testing::TestWithParam<GapCase> {};

// Frames 20-29 are missing from one stream. A hole in the pictures holds the
// last picture while the sound goes on; a hole in the sound is silence for
// exactly that time. Either way each output frame's sound starts and ends on
// the very samples of its clip frame, so A/V stays locked to the sample.
TEST_P(ClipWithGap, HoldsOrSilencesTheMissingTimeAndStaysInStep)
{
    constexpr int kFrames = 50, kGapFrom = 20, kGapFrames = 10;
    ClipSpec spec;
    spec.frames = kFrames;
    spec.audioTracks = {1};
    spec.matroska = true;
    spec.gapFrom = kGapFrom;
    spec.gapFrames = kGapFrames;
    spec.gapPictures = GetParam().pictures;
    RecordingDevice dev;   // 25 fps, as the clip
    PlayHead head(&dev, 0);
    ASSERT_NO_FATAL_FAILURE(CueAndPlay(head, dev, Clip(spec)));

    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    const size_t lastSample = aud.size() - size_t(dev.sChannels);
    auto mark = [&](size_t i) {
        AudioMark m = DecodeAudioMark(aud[i] >> 16);
        return m.valid ? m.frame : -1;
    };
    struct OnAir {
        int picture, firstSound, lastSound;
    };
    std::vector<OnAir> onAir;
    int shown = -1;
    Clock::duration slowest{};
    size_t closes = dev.CloseCount();
    for (auto deadline = Clock::now() + kDeadline; dev.CloseCount() == closes && Clock::now() < deadline;) {
        auto t0 = Clock::now();
        double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        slowest = std::max(slowest, Clock::now() - t0);
        if (dev.CloseCount() != closes) break;
        if (t >= 0) shown = ReadFrameNumber(pic.data(), int(dev.fWidth), dev.Lines(), dev.Pitch());
        // Pulling faster than a paced device: give the sound its time.
        while (!head.SoundReady() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        t0 = Clock::now();
        head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
        slowest = std::max(slowest, Clock::now() - t0);
        // No new picture and no sound: the decoder fell behind and the frame
        // was held whole, which stands for no time of the clip.
        if (t < 0 && mark(0) < 0 && aud[0] == 0) continue;
        if (shown >= 0) onAir.push_back({shown, mark(0), mark(lastSample)});
    }
    EXPECT_LT(slowest, kPullBound);
    ASSERT_EQ(size_t(kFrames), onAir.size());
    for (int n = 0; n < kFrames; n++) {
        const bool inGap = n >= kGapFrom && n < kGapFrom + kGapFrames;
        const int picture = GetParam().pictures && inGap ? kGapFrom - 1 : n;
        const int sound = !GetParam().pictures && inGap ? -1 : n;
        EXPECT_EQ(picture, onAir[size_t(n)].picture) << "output frame " << n;
        EXPECT_EQ(sound, onAir[size_t(n)].firstSound) << "output frame " << n;
        EXPECT_EQ(sound, onAir[size_t(n)].lastSound) << "output frame " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Gaps, ClipWithGap,
                         ::testing::Values(GapCase{"Pictures", true}, GapCase{"Sound", false}),
                         [](const ::testing::TestParamInfo<GapCase>& p) { return std::string(p.param.name); });

// ------------------------------------------------------------ state races

// Holds the read thread at the moment it judges its cue until the test lets
// it go, so that a command lands between "cue under way" and "cue done".
class CueGate {
public:
    std::function<void()> Hook()
    {
        return [this] {
            std::unique_lock<std::mutex> lk(mx);
            reached = true;
            cv.notify_all();
            cv.wait(lk, [&] { return open; });
        };
    }
    bool WaitReached()
    {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, kDeadline, [&] { return reached; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lk(mx);
        open = true;
        cv.notify_all();
    }
    void Close()
    {
        std::lock_guard<std::mutex> lk(mx);
        open = false;
        reached = false;
    }

private:
    std::mutex mx;   // guards reached and open
    std::condition_variable cv;
    bool reached = false;
    bool open = false;
};

struct RaceCase {
    const char* name;
    // Brings the head into the state the channel wants while the cue is held.
    std::function<void(PlayHead&)> command;
    PlayHead::PlayheadState expected;
    bool recue;   // the race is on a re-cue during play, not on the first cue
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class CueCompletionRace : public ::testing::TestWithParam<RaceCase> {};

TEST_P(CueCompletionRace, CompletionLeavesTheChannelsStateAlone)
{
    const RaceCase& c = GetParam();
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    CueGate gate;
    std::string path = Clip(Basic());
    if (c.recue) {
        ASSERT_TRUE(head.LoadFile(path, 0, FrameUs(45)));
        ASSERT_TRUE(dev.WaitCues(1));
        head.SetToPlay();
        ASSERT_EQ(3u, PlayTimed(head, dev, 3).pictures.size());
        gate.Close();
        head.SetCueHook(gate.Hook());
        ASSERT_TRUE(head.GoToTime(FrameUs(30), true));
    } else {
        head.SetCueHook(gate.Hook());
        ASSERT_TRUE(head.LoadFile(path, FrameUs(5), 0));
    }
    ASSERT_TRUE(gate.WaitReached());
    c.command(head);
    size_t cuesBefore = dev.CueCount();
    gate.Open();
    ASSERT_TRUE(dev.WaitCues(cuesBefore + 1));
    EXPECT_EQ(c.expected, head.State());
    EXPECT_FALSE(head.ReadyToCue());
    EXPECT_FALSE(head.LoadFile(path, 0, 0)) << "a cue on the on-air head must be refused";
    EXPECT_EQ(c.expected, head.State());
    head.Stop();
    head.SetCueHook(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CueCompletionRace,
    ::testing::Values(RaceCase{"PlayBeforeTheCueIsDone", [](PlayHead& h) { h.SetToPlay(); }, PlayHead::ph_Playback,
                               false},
                      RaceCase{"PauseAfterPlayBeforeTheCueIsDone",
                               [](PlayHead& h) {
                                   h.SetToPlay();
                                   h.SetToPause();
                               },
                               PlayHead::ph_Paused, false},
                      RaceCase{"ReCueWhilePlaying", [](PlayHead&) {}, PlayHead::ph_Playback, true},
                      RaceCase{"PauseDuringAReCue", [](PlayHead& h) { h.SetToPause(); }, PlayHead::ph_Paused, true}),
    [](const ::testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.name); });

TEST(PlayHeadFaults, FailedCueIsReportedOnceWithoutTheHeadLocked)
{
    RecordingDevice dev;
    PlayHead head(&dev, 2);
    TempDir dir;
    std::string text = dir.Write("a.mxf", "not a clip");
    // The channel reacts to the failure from another thread of its own (a
    // status request arriving at that moment); that must not wait for the
    // reporting thread.
    std::atomic<int> answered{0};
    dev.onCueFailed = [&](int) {
        auto other = std::async(std::launch::async, [&] { return head.IsPaused(); });
        if (other.wait_for(kDeadline) == std::future_status::ready) answered++;
    };
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(head.LoadFile(text, 0, 0));
        ASSERT_TRUE(dev.WaitFailures(size_t(i + 1)));
        EXPECT_EQ(PlayHead::ph_NotCued, head.State());
    }
    head.Stop();
    EXPECT_EQ(3, answered.load());
    EXPECT_EQ(3u, dev.FailureCount());
    EXPECT_EQ(0u, dev.CueCount());
}

}  // namespace

// ------------------------------------------------------- a file system that hangs

namespace {
// Stands for a hung mount: the opens it is told to hold do not return until
// it is released.
struct HangingCalls {
    std::mutex m;   // guards calls, held, released, hangFrom
    std::condition_variable cv;
    int calls = 0;
    int held = 0;
    bool released = false;
    int hangFrom = INT_MAX;   // for reads: the first call that hangs

    bool WaitHeld(int n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, kDeadline, [&] { return held >= n; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(m);
        released = true;
        cv.notify_all();
    }
};
}  // namespace

TEST(PlayHeadFaults, AnOpenThatHangsHoldsUpNeitherStopNorLoadFileNorTheEndOfTheHead)
{
    const std::string clip = Clip(Basic());
    auto gate = std::make_shared<HangingCalls>();
    // Lives as long as any copy of the hook: expired once every open ended.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> hookAlive = token;
    auto dev = std::make_unique<RecordingDevice>();
    auto head = std::make_unique<PlayHead>(dev.get(), 0);
    head->SetOpenHook([gate, token] {
        std::unique_lock<std::mutex> lk(gate->m);
        const int call = ++gate->calls;
        if (call == 2) return;   // the second open is a healthy file
        ++gate->held;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->released; });
    });
    token.reset();
    auto returns = [](std::function<void()> fn) {
        return std::async(std::launch::async, std::move(fn)).wait_for(kDeadline) == std::future_status::ready;
    };

    ASSERT_TRUE(head->LoadFile(clip, 0, 0));
    ASSERT_TRUE(gate->WaitHeld(1));
    EXPECT_TRUE(returns([&] { head->Stop(); })) << "Stop waits for the open";
    EXPECT_EQ(PlayHead::ph_NotCued, head->State());

    // Another clip cues while the first open still hangs.
    ASSERT_TRUE(head->LoadFile(clip, 0, 0));
    EXPECT_TRUE(dev->WaitCues(1));
    head->Stop();

    // A LoadFile over a hanging open, and the end of the head over another.
    ASSERT_TRUE(head->LoadFile(clip, 0, 0));
    ASSERT_TRUE(gate->WaitHeld(2));
    EXPECT_TRUE(returns([&] { ASSERT_TRUE(head->LoadFile(clip, 0, 0)); })) << "LoadFile waits for the open";
    ASSERT_TRUE(gate->WaitHeld(3));
    EXPECT_TRUE(returns([&] { head.reset(); })) << "the end of the head waits for the open";
    EXPECT_EQ(0u, dev->FailureCount()) << "a close never reports";
    dev.reset();

    // The mount comes back: the abandoned opens end on their own and free
    // what they made.
    gate->Release();
    const auto deadline = Clock::now() + kDeadline;
    while (!hookAlive.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(hookAlive.expired()) << "an abandoned open never ended";
}

TEST(PlayHeadFaults, APictureWithoutATimeFollowsItsPredecessor)
{
    // An MPEG-2 elementary stream: the demuxer leaves its last picture
    // without a time stamp, as some index-less files do.
    ClipSpec spec;
    spec.frames = 12;
    spec.gop = 6;
    TempDir dir;
    std::string path = dir / "raw.mxf";
    std::string cmd = "ffmpeg -v error -y -i '" + Clip(spec) + "' -map 0:v -c copy -f mpeg2video '" + path + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    ASSERT_NO_FATAL_FAILURE(CueAndPlay(head, dev, path));

    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int> pictures;
    std::vector<double> times;
    for (auto deadline = Clock::now() + kDeadline; dev.CloseCount() == 0 && Clock::now() < deadline;) {
        double t = head.GetVideoFrame(pic.data(), dev.Pitch());
        if (t < 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        pictures.push_back(ReadFrameNumber(pic.data(), int(dev.fWidth), dev.Lines(), dev.Pitch()));
        times.push_back(t);
    }
    EXPECT_EQ(1u, dev.CloseCount());
    std::vector<int> all(12);
    for (int i = 0; i < 12; i++) all[size_t(i)] = i;
    EXPECT_EQ(all, pictures);
    ASSERT_EQ(12u, times.size());
    for (size_t i = 1; i < times.size(); i++) EXPECT_NEAR(0.04, times[i] - times[i - 1], 1e-6) << "picture " << i;
}

TEST(PlayHeadFaults, AReadThatHangsMidPlayHoldsUpNeitherStopNorLoadFileNorTheEndOfTheHead)
{
    // 250 kB pictures: the read-ahead holds 60 of them, so reading goes on
    // while the clip plays.
    const std::string bigClip = Clip(Imx(200));
    const std::string smallClip = Clip(Basic());
    auto gate = std::make_shared<HangingCalls>();
    // Lives as long as any copy of the hook: expired once every demux ended.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> hookAlive = token;
    auto dev = std::make_unique<RecordingDevice>(720, 288, false);
    auto head = std::make_unique<PlayHead>(dev.get(), 0);
    head->SetReadHook([gate, token] {
        std::unique_lock<std::mutex> lk(gate->m);
        if (++gate->calls < gate->hangFrom) return;
        gate->hangFrom = INT_MAX;   // one read hangs; the next clip reads freely
        ++gate->held;
        gate->cv.notify_all();
        gate->cv.wait(lk, [&] { return gate->released; });
    });
    token.reset();
    auto armAfter = [&](int reads) {
        std::lock_guard<std::mutex> lk(gate->m);
        gate->hangFrom = gate->calls + reads;
    };
    auto returns = [](std::function<void()> fn) {
        return std::async(std::launch::async, std::move(fn)).wait_for(kDeadline) == std::future_status::ready;
    };
    // Plays until a read hangs; the pictures before it are the clip's, in order.
    auto playUntilHeld = [&](int held) {
        std::vector<uint8_t> pic(dev->PictureBytes());
        std::vector<uint8_t> aud(dev->AudioBytesPerFrame());
        int next = 0;
        for (auto deadline = Clock::now() + kDeadline; Clock::now() < deadline;) {
            {
                std::lock_guard<std::mutex> lk(gate->m);
                if (gate->held >= held) return next > 0;
            }
            if (head->GetVideoFrame(pic.data(), dev->Pitch()) >= 0) {
                EXPECT_EQ(next, ReadFrameNumber(pic.data(), 720, 576, dev->Pitch()));
                next++;
            }
            head->GetAudioFrame(aud.data(), int(aud.size()));
            std::this_thread::sleep_for(1ms);
        }
        return false;
    };

    armAfter(300);   // mid-clip: long after the cue's read-ahead
    ASSERT_NO_FATAL_FAILURE(CueAndPlay(*head, *dev, bigClip));
    ASSERT_TRUE(playUntilHeld(1)) << "no read hung while the clip played";
    // Once the pictures read before the hang are shown, the playing clip has
    // none ready: late, which the channel shows as a repeat on air.
    bool late = false;
    {
        std::vector<uint8_t> pic(dev->PictureBytes());
        for (auto deadline = Clock::now() + kDeadline; !late && Clock::now() < deadline;) {
            late = head->GetVideoFrame(pic.data(), dev->Pitch()) < 0 && head->PictureLate();
            head->GetAudioFrame(nullptr, int(dev->AudioBytesPerFrame()));
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_TRUE(late);
    EXPECT_TRUE(returns([&] { head->Stop(); })) << "Stop waits for the read";
    EXPECT_EQ(PlayHead::ph_NotCued, head->State());

    // Cued again while that read still hangs: the new clip plays.
    ASSERT_TRUE(head->LoadFile(smallClip, 0, 0));
    ASSERT_TRUE(dev->WaitCues(2));
    head->SetToPlay();
    std::vector<uint8_t> pic(dev->PictureBytes());
    bool shown = false;
    for (auto deadline = Clock::now() + kDeadline; !shown && Clock::now() < deadline;) {
        shown = head->GetVideoFrame(pic.data(), dev->Pitch()) >= 0;
        if (!shown) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(shown);

    // A read that hangs while a clip cues: a LoadFile over it.
    EXPECT_TRUE(returns([&] { head->Stop(); }));
    armAfter(50);
    ASSERT_TRUE(head->LoadFile(bigClip, 0, 0));
    {
        std::unique_lock<std::mutex> lk(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lk, kDeadline, [&] { return gate->held >= 2; }));
    }
    EXPECT_EQ(PlayHead::ph_CueInProgress, head->State());
    EXPECT_TRUE(returns([&] { ASSERT_TRUE(head->LoadFile(smallClip, 0, 0)); })) << "LoadFile waits for the read";
    ASSERT_TRUE(dev->WaitCues(3));

    // And the end of the head over one that hangs mid-play.
    head->Stop();
    armAfter(300);
    ASSERT_TRUE(head->LoadFile(bigClip, 0, 0));
    ASSERT_TRUE(dev->WaitCues(4));
    head->SetToPlay();
    ASSERT_TRUE(playUntilHeld(3));
    EXPECT_TRUE(returns([&] { head.reset(); })) << "the end of the head waits for the read";
    EXPECT_EQ(0u, dev->FailureCount()) << "a close never reports";
    dev.reset();

    // The mount comes back: the abandoned reads end on their own and free
    // their files.
    gate->Release();
    const auto deadline = Clock::now() + kDeadline;
    while (!hookAlive.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(hookAlive.expired()) << "an abandoned demux never ended";
}

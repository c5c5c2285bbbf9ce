// What the playhead asks of the channel's device thread: the end of a clip
// and the transport calls it makes never wait for the clip's threads, the
// file or a cue in progress, and the transport change still takes effect.

#include "media/PlayHead.h"

#include "fixtures/ClipMaker.h"
#include "fixtures/WaitFor.h"
#include "RecordingDevice.h"
#include "TestClips.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = 30s;

// Threads of this process that decode a clip for a playhead (by the names
// the playhead gives them), in one listing of /proc/self/task.
int DecodeThreadsListed()
{
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "ph-video" || name == "ph-audio") n++;
    }
    closedir(d);
    return n;
}

// The kernel ends a listing of /proc/self/task early when the thread it has
// just listed exits meanwhile (any thread of the process: a clip's reader, a
// log writer), so one listing can miss threads that are there. The most of a
// few listings: a thread that was joined is missing from every one.
int DecodeThreads()
{
    int most = -1;
    for (int i = 0; i < 5; ++i) {
        most = std::max(most, DecodeThreadsListed());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return most;
}

// A door a test hook waits at until the test opens it.
class Gate {
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lk(mx);
        arrived = true;
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
    }
    bool WaitArrived()
    {
        std::unique_lock<std::mutex> lk(mx);
        return cv.wait_for(lk, kDeadline, [&] { return arrived; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lk(mx);
        open = true;
        cv.notify_all();
    }

private:
    std::mutex mx;   // guards arrived, open
    std::condition_variable cv;
    bool arrived = false;
    bool open = false;
};

// True when `fn`, run on a thread of its own, returns within the deadline
// while the caller keeps holding what it holds. `release` lets go of that
// afterwards in either case, so that a call that waits for it still ends and
// the test fails instead of hanging.
bool ReturnsWhileHeld(const std::function<void()>& fn, const std::function<void()>& release = [] {})
{
    auto done = std::async(std::launch::async, fn);
    const bool returned = done.wait_for(kDeadline) == std::future_status::ready;
    release();
    done.wait();
    return returned;
}

struct Pulled {
    int picture = -1;      // frame number of the picture written, -1 for none
    bool closed = false;   // this call reported the end of the clip
};

// One device-thread turn: a picture and a frame of audio.
Pulled Turn(PlayHead& head, RecordingDevice& dev, std::vector<uint8_t>& pic, std::vector<int32_t>& aud)
{
    Pulled out;
    const size_t closes = dev.CloseCount();
    const double t = head.GetVideoFrame(pic.data(), dev.Pitch());
    out.closed = dev.CloseCount() > closes;
    head.GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame()));
    if (t >= 0) out.picture = ReadFrameNumber(pic.data(), int(dev.fWidth), dev.Lines(), dev.Pitch());
    return out;
}

// Plays `head` as the device thread does until the end of its clip is reported.
bool PlayToEnd(PlayHead& head, RecordingDevice& dev)
{
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    for (auto deadline = Clock::now() + kDeadline; Clock::now() < deadline;) {
        Pulled p = Turn(head, dev, pic, aud);
        if (p.closed) return true;
        if (p.picture < 0) std::this_thread::sleep_for(1ms);
    }
    return false;
}

// -------------------------------------------------------------- end of clip

enum class Freer { Stop, LoadFile, Destructor };

class EndOfClip : public ::testing::TestWithParam<Freer> {};

// The end of a clip is found on the device thread; the clip's decode threads
// are still there when that call returns (it joined nothing), the head then
// delivers nothing, and its owner frees them from its own thread: by Stop, by
// loading the next clip, or by deleting the head.
TEST_P(EndOfClip, DeviceThreadJoinsNothingAndTheOwnerFrees)
{
    const std::string path = Clip(Basic());
    const int before = DecodeThreads();
    RecordingDevice dev;
    auto head = std::make_unique<PlayHead>(&dev, 0);
    ASSERT_TRUE(head->LoadFile(path, 0, 0));
    ASSERT_TRUE(dev.WaitCues(1));
    head->SetToPlay();
    ASSERT_TRUE(PlayToEnd(*head, dev));

    EXPECT_EQ(1u, dev.CloseCount());
    EXPECT_EQ(std::this_thread::get_id(), dev.Closes().at(0).thread);
    EXPECT_EQ(PlayHead::ph_NotCued, head->State());
    EXPECT_EQ(before + 2, DecodeThreads()) << "the end of the clip joined its threads on the device thread";

    // Ended: no picture, silence, and transport sees no clip.
    std::vector<uint8_t> pic(dev.PictureBytes(), 0x11);
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t), 99);
    EXPECT_LT(head->GetVideoFrame(pic.data(), dev.Pitch()), 0.0);
    EXPECT_TRUE(std::all_of(pic.begin(), pic.end(), [](uint8_t b) { return b == 0x11; }));
    EXPECT_EQ(0, head->GetAudioFrame(reinterpret_cast<uint8_t*>(aud.data()), int(dev.AudioBytesPerFrame())));
    EXPECT_TRUE(std::all_of(aud.begin(), aud.end(), [](int32_t s) { return s == 0; }));
    head->SetToPlay();
    EXPECT_EQ(PlayHead::ph_NotCued, head->State());
    EXPECT_FALSE(head->IsPaused());
    EXPECT_TRUE(head->ReadyToCue());

    std::thread owner([&] {
        switch (GetParam()) {
        case Freer::Stop: head->Stop(); break;
        case Freer::LoadFile: {
            // The next clip's open is held so that none of its own threads start yet.
            Gate open;
            head->SetOpenHook([&] { open.Wait(); });
            EXPECT_TRUE(head->LoadFile(path, 0, 0));
            EXPECT_EQ(before, DecodeThreads()) << "LoadFile left the ended clip's threads running";
            open.Open();
            EXPECT_TRUE(dev.WaitCues(2));
            head->Stop();
            break;
        }
        case Freer::Destructor: head.reset(); break;
        }
    });
    owner.join();
    EXPECT_EQ(before, DecodeThreads());
    EXPECT_EQ(1u, dev.CloseCount()) << "only the end of the clip reports";
}

INSTANTIATE_TEST_SUITE_P(Freers, EndOfClip, ::testing::Values(Freer::Stop, Freer::LoadFile, Freer::Destructor),
                         [](const ::testing::TestParamInfo<Freer>& info) {
                             switch (info.param) {
                             case Freer::Stop: return std::string("Stop");
                             case Freer::LoadFile: return std::string("LoadFile");
                             default: return std::string("Destructor");
                             }
                         });

// The end mark is found the same way: the picture after it is never shown,
// and the clip waits for its owner.
TEST(EndMark, TheDeviceThreadJoinsNothing)
{
    const std::string path = Clip(Basic());
    const int before = DecodeThreads();
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    ASSERT_TRUE(head.LoadFile(path, 0, 9 * 40000));   // frames 0..9, the end inclusive
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    std::vector<int> shown;
    bool closed = false;
    for (auto deadline = Clock::now() + kDeadline; !closed && Clock::now() < deadline;) {
        Pulled p = Turn(head, dev, pic, aud);
        closed = p.closed;
        if (p.picture >= 0) shown.push_back(p.picture);
        else if (!closed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(closed);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), shown);
    EXPECT_EQ(before + 2, DecodeThreads());
    EXPECT_TRUE(ReturnsWhileHeld([&] { head.Stop(); }));
    EXPECT_EQ(before, DecodeThreads());
}

// ------------------------------------------------------------ transport

// The read thread holds readLock across a slow cue check: SetToPlay from the
// device thread returns at once, and the clip plays when the cue is done,
// from its first frame, without any delivery having to carry it out.
TEST(DeviceThreadTransport, PlayDuringASlowCueReturnsAndTakesEffectAtTheCue)
{
    const std::string path = Clip(Basic());
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    Gate cue;
    std::atomic<bool> gateUsed{false};
    head.SetCueCheckHook([&] {
        if (!gateUsed.exchange(true)) cue.Wait();
    });
    ASSERT_TRUE(head.LoadFile(path, 0, 0));
    ASSERT_TRUE(cue.WaitArrived());

    PlayHead::PlayheadState whilePending = PlayHead::ph_NotCued;
    EXPECT_TRUE(ReturnsWhileHeld([&] {
        head.SetToPlay();
        head.IsPaused();
        head.Duration();
        whilePending = head.State();
    }, [&] { cue.Open(); })) << "a transport call or getter waited for the cue";
    EXPECT_EQ(PlayHead::ph_CueInProgress, whilePending);

    ASSERT_TRUE(dev.WaitCues(1));
    EXPECT_TRUE(WaitFor([&] { return head.State() == PlayHead::ph_Playback; }, kDeadline))
        << "the play request was lost";
    EXPECT_FALSE(head.IsPaused());
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    Pulled first;
    for (auto deadline = Clock::now() + kDeadline; first.picture < 0 && Clock::now() < deadline;)
        first = Turn(head, dev, pic, aud);
    EXPECT_EQ(0, first.picture);
    head.Stop();
}

// A long call holds the lock while the device thread pauses, then plays
// again: each call returns, and the latest request is what the next
// delivery finds in force.
TEST(DeviceThreadTransport, RequestsMadeWhileTheLockIsHeldAreCarriedOutInOrder)
{
    const std::string path = Clip(Basic());
    RecordingDevice dev;
    PlayHead head(&dev, 0);
    ASSERT_TRUE(head.LoadFile(path, 0, 0));
    ASSERT_TRUE(dev.WaitCues(1));
    head.SetToPlay();
    std::vector<uint8_t> pic(dev.PictureBytes());
    std::vector<int32_t> aud(dev.AudioBytesPerFrame() / sizeof(int32_t));
    auto nextPicture = [&] {
        for (auto deadline = Clock::now() + kDeadline; Clock::now() < deadline;) {
            Pulled p = Turn(head, dev, pic, aud);
            if (p.picture >= 0) return p.picture;
            std::this_thread::sleep_for(1ms);
        }
        return -1;
    };
    ASSERT_EQ(0, nextPicture());

    struct Case {
        const char* what;
        std::function<void()> calls;
        PlayHead::PlayheadState after;
    };
    const Case cases[] = {
        {"pause", [&] { head.SetToPause(); }, PlayHead::ph_Paused},
        {"play", [&] { head.SetToPlay(); }, PlayHead::ph_Playback},
        {"pause then play", [&] { head.SetToPause(); head.SetToPlay(); }, PlayHead::ph_Playback},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = head.HoldDeliveryLock();
        EXPECT_TRUE(ReturnsWhileHeld(c.calls, [&] { held.unlock(); })) << "a transport call waited for the lock";
        // The next delivery carries the request out before it delivers.
        std::vector<uint8_t> scratch(dev.PictureBytes());
        const double t = head.GetVideoFrame(scratch.data(), dev.Pitch());
        EXPECT_EQ(c.after, head.State());
        EXPECT_EQ(c.after == PlayHead::ph_Paused, head.IsPaused());
        EXPECT_EQ(c.after == PlayHead::ph_Paused, t < 0) << "a paused clip delivered a picture";
    }
    head.Stop();
}

}  // namespace

// The closer on its own: a stop asked for on one thread runs on the closer's,
// the asking never waits for it, and a head claimed (cued again) after the
// asker last saw it is never stopped by that request.
#include "channels/HeadCloser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records every stop: which head, on which thread; a stop can be held up.
struct StopLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> heads;
    std::vector<std::thread::id> threads;
    bool hold = false;

    void Stop(int i)
    {
        std::unique_lock<std::mutex> lk(m);
        heads.push_back(i);
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
        cv.wait(lk, [this] { return !hold; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(m);
        hold = false;
        cv.notify_all();
    }
    bool WaitForStops(size_t n)
    {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, 20s, [&] { return heads.size() >= n; });
    }
};

TEST(HeadCloserTest, AStopAskedForRunsOnTheClosersThreadAndTheAskingNeverWaits)
{
    StopLog stops;
    stops.hold = true;   // the first stop hangs until released
    HeadCloser closer([&](int i) { stops.Stop(i); }, "test");
    closer.RequestStop(1, closer.Generation(1));
    ASSERT_TRUE(stops.WaitForStops(1));
    EXPECT_TRUE(closer.StopPending(1)) << "a head counts as closing until its stop returns";
    // While that stop hangs, the device thread asks for the other head: it
    // must come back, not wait for the closer.
    auto ask = std::async(std::launch::async, [&] { closer.RequestStop(0, closer.Generation(0)); });
    EXPECT_EQ(std::future_status::ready, ask.wait_for(20s));
    stops.Release();
    closer.Drain();
    std::lock_guard<std::mutex> lk(stops.m);
    EXPECT_EQ((std::vector<int>{1, 0}), stops.heads);
    for (const std::thread::id& t : stops.threads) EXPECT_NE(std::this_thread::get_id(), t);
    EXPECT_FALSE(closer.StopPending(0));
    EXPECT_FALSE(closer.StopPending(1));
}

TEST(HeadCloserTest, ACueClaimedAfterTheHeadWasLastSeenIsNeverStoppedByTheRequest)
{
    StopLog stops;
    HeadCloser closer([&](int i) { stops.Stop(i); }, "test");
    // The device thread saw the head, then a cue claimed it, then the end of
    // the old clip was reported: the request is stale.
    const uint64_t seen = closer.Generation(0);
    {
        auto claim = closer.Claim(0);
    }
    closer.RequestStop(0, seen);
    EXPECT_FALSE(closer.StopPending(0));
    closer.Drain();
    std::lock_guard<std::mutex> lk(stops.m);
    EXPECT_TRUE(stops.heads.empty());
}

TEST(HeadCloserTest, ACueLandingBetweenTheRequestAndTheClosersRunSurvives)
{
    // Whichever comes first, the closer's stop or the cue's claim, the stop
    // never falls on the new cue: many rounds give both orders their turn.
    std::atomic<bool> cued{false};
    std::atomic<int> stoppedTheCue{0};
    HeadCloser closer(
        [&](int) {
            if (cued) ++stoppedTheCue;
        },
        "test");
    for (int round = 0; round < 300; ++round) {
        cued = false;
        closer.RequestStop(0, closer.Generation(0));   // the clip ended on air
        if (round % 3 == 1) std::this_thread::yield();
        {
            auto claim = closer.Claim(0);   // a cue of the same head
            EXPECT_FALSE(closer.StopPending(0));
            cued = true;
        }
        closer.Drain();
    }
    EXPECT_EQ(0, stoppedTheCue.load());
}

}  // namespace

// HeadCloser: stops, off the device thread, the playheads whose clip has ended
// on air (or that a timed start took off air). The playhead's contract: after
// ReportStreamClosed it delivers nothing and keeps its clip's resources until
// its owner calls Stop(), and Stop() waits for the head's threads, which a
// device thread must never do. So the device thread only asks (RequestStop,
// which never waits), and the closer's own thread calls Stop().
//
// A cue that lands between the end and the closer's run must survive: every
// control path that stops or loads a head does so holding the claim of that
// head (Claim), which bumps the head's generation and cancels a pending
// request. A request names the generation the device thread saw when it last
// asked the head for a picture, and the closer stops the head only while
// that generation still holds, checked and acted on under the same lock that
// a claim takes.
//
// One closer per channel, owned by it: the constructor starts the thread and
// the destructor joins it (after which no request runs). Heads are indexed 0
// and 1; the channel says how one is stopped (its PlayHead::Stop()), and each
// head lives at least as long as the closer.
//
// Locks: stopLock (held across the closer's Stop and by a claim's holder
// across its own Stop/LoadFile) -> requestLock (leaf, bookkeeping only).
// The device thread takes requestLock only, for a few stores.
//
// RequestStop, Generation: the device thread. Claim, StopPending: any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class HeadCloser {
public:
    // `stopHead(i)` stops head i (0 or 1), on the closer's thread, under
    // stopLock. `name` labels its log lines.
    HeadCloser(std::function<void(int)> stopHead, std::string name);
    ~HeadCloser();
    HeadCloser(const HeadCloser&) = delete;
    HeadCloser& operator=(const HeadCloser&) = delete;

    // The head's generation: changes with every claim of it.
    uint64_t Generation(int index) const;
    // Asks for head `index` to be stopped, unless it has been claimed since
    // `generation` was read. Never waits on anything but requestLock.
    void RequestStop(int index, uint64_t generation);
    // A stop was asked for the head and has not run yet.
    bool StopPending(int index) const;
    // The right to stop or load head `index` now: cancels a pending stop and
    // bumps the generation, so that an earlier request cannot touch what the
    // holder does. Hold the returned lock across the Stop/LoadFile.
    std::unique_lock<std::mutex> Claim(int index);
    // Waits until the requests made so far have been handled (tests, close).
    void Drain();

private:
    void Run();

    const std::function<void(int)> stopHead;
    const std::string name;
    std::mutex stopLock;                   // held across a head's Stop(); taken before requestLock
    mutable std::mutex requestLock;        // guards the fields below
    std::condition_variable wake;          // the closer: a request, or the end
    std::condition_variable idle;          // Drain: nothing pending, nothing running
    uint64_t generation[2] = {0, 0};
    bool pending[2] = {false, false};
    uint64_t pendingGeneration[2] = {0, 0};
    bool busy = false;                     // the closer is handling requests
    bool quit = false;
    std::thread thread;                    // started last in the constructor
};

// SimFrameClock: the clock threads of the simulated board's nodes, which play
// the hardware. Internal to board/.
//
// A streaming node has a clock thread, started at STREAMON and joined at
// STREAMOFF, at close of the owning descriptor, or when the board goes. Frame
// period n starts at T0 + n * period on CLOCK_MONOTONIC, T0 being the
// STREAMON time: an absolute deadline, so the clock never drifts. A clock
// thread that wakes late runs every period that has passed, each with its
// own on-air time, as the hardware would have.
//  - Output: each period shows the next queued buffer and gives the
//    previously shown one back. A period with no newly queued buffer shows
//    the last picture again and counts a repeat.
//  - Capture: each period fills the next queued buffer with a moving test
//    picture (a luma ramp with a white bar that moves 8 pixels a period), or
//    with what the output of its loopback showed, and gives it back; with no
//    queued buffer the period is dropped and counted.
//  - Free-running (clock: free-running): no pacing at all. An output shows a
//    buffer as soon as it is queued; a capture node fills one as soon as it
//    is queued. Meant for benchmarks; repeats are never counted.
//  - Virtual (clock: virtual): a period runs when the application waits on
//    the node in select() with a buffer queued and none to dequeue, at once,
//    on-air time T0 + n * period (node.waiters, SimSelect).
// Each output period goes to the frame log and, once a second, to the
// preview through the board's writer, which never holds the clock up.
//
// Start and Stop are called with the node's ctlMtx held (the clock thread
// never takes it) and its mtx not held.
#pragma once

#include "board/SimBoardConfig.h"
#include "board/SimBoardTypes.h"
#include "board/SimNode.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

class SimLoopback;
class SimObservers;
class SimOutputWriter;
class SimSelect;
class SimSoundCard;

class SimFrameClock {
public:
    // `writer` may be null when the configuration asks for no frame log and no preview.
    SimFrameClock(const SimBoardConfig& config, const std::vector<std::unique_ptr<SimNode>>& nodes,
                  SimSelect& select, SimSoundCard& card, SimLoopback& loopback, SimObservers& observers,
                  SimOutputWriter* writer);
    // Stops every clock still running.
    ~SimFrameClock();
    SimFrameClock(const SimFrameClock&) = delete;
    SimFrameClock& operator=(const SimFrameClock&) = delete;

    // Starts the node's clock, with the frame log of the new session. False
    // (logged) when the thread cannot be started.
    bool Start(SimNode& node);
    // Stops and joins the node's clock, then waits (bounded) for its frame
    // log to reach the disk, so that it can be read at once.
    void Stop(SimNode& node);

private:
    struct State;   // what one clock thread keeps between periods
    struct Shown {  // what an output period put on air
        int buffer = -1;        // -1: no picture yet
        uint64_t queueSeq = 0;  // the QBUF that queued it
        bool log = false;       // the session has a frame log
    };

    void Thread(SimNode* node, uint64_t t0);
    void Run(SimNode& node, uint64_t t0);

    void OutputPeriod(SimNode& node, uint64_t n, uint64_t timeNs, State& st);
    // The queue advances: the next buffer goes on air, the previous one is
    // given back, the period's sound is taken. Under node.mtx.
    Shown TakeNextPicture(SimNode& node, SimShownFrame& f, State& st);
    // The thumbnail and the levels of the period.
    void Measure(SimShownFrame& f, const Shown& shown, State& st) const;
    void LogPeriod(SimNode& node, const SimShownFrame& f) const;
    void OfferPreview(SimNode& node, const SimShownFrame& f, State& st) const;

    void CapturePeriod(SimNode& node, uint64_t n, uint64_t timeNs, State& st);
    void FillTestPicture(uint8_t* picture, uint64_t n) const;

    const SimBoardConfig& config;
    const std::vector<std::unique_ptr<SimNode>>& nodes;
    SimSelect& select;
    SimSoundCard& card;
    SimLoopback& loopback;
    SimObservers& observers;
    SimOutputWriter* writer;

    std::vector<std::thread> threads;   // by node; each guarded by its node's ctlMtx
};

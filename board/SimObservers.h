// SimObservers: what tests and tools see of the simulated board's nodes: the
// tap of every frame period an output shows, and the counters of a node's
// streaming session. Internal to board/.
//
// All methods are safe from any thread; CallTap runs on the node's clock
// thread. A node's tap lock comes before its mtx in the board's lock order
// (SimNode.h): the tap runs under it, so replacing or clearing a tap waits
// for a call in progress.
#pragma once

#include "board/SimBoardTypes.h"
#include "board/SimNode.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class SimOutputWriter;

class SimObservers {
public:
    // `writer` (may be null) counts what the frame logs and previews lost.
    SimObservers(const std::vector<std::unique_ptr<SimNode>>& nodes, const SimOutputWriter* writer);

    void SetTap(int node, SimTap tap);
    // Calls the node's tap with `frame`, after `prepare(frame)` has filled in
    // what only a tap needs; nothing when no tap is set.
    template <typename Prepare>
    void CallTap(int node, SimShownFrame& frame, Prepare&& prepare)
    {
        Slot& s = *taps[size_t(node)];
        std::lock_guard<std::mutex> lk(s.mtx);
        if (!s.tap) return;
        prepare(frame);
        s.tap(frame);
    }

    SimNodeStats Stats(int node) const;
    bool WaitForPeriods(int node, uint64_t periods, std::chrono::milliseconds limit) const;
    int OpenCount(int node) const;

private:
    struct Slot {
        std::mutex mtx;   // guards tap; see the lock order in SimNode.h
        SimTap tap;
    };

    bool Valid(int node) const { return node >= 0 && size_t(node) < nodes.size(); }

    const std::vector<std::unique_ptr<SimNode>>& nodes;
    const SimOutputWriter* writer;
    std::vector<std::unique_ptr<Slot>> taps;   // by node; fixed at construction
};

// SimLoopback: input i (0-based) captures what output i puts on air, as a
// cable between them would (configuration "loopback: true"). Internal to board/.
//
// Capture period n takes the picture and the sound of the output's latest
// period that started at or before it. Both clocks tick at the same rate, so
// every output period reaches the input exactly once. A capture period waits
// (bounded) for the output's clock to have run the period that covers it;
// while the output does not stream the input sees black and silence.
//
// Called from the clock threads and the threads that start and stop
// streaming. Each loop's mtx is a leaf of the board's lock order (SimNode.h).
#pragma once

#include "board/SimBoardConfig.h"
#include "board/SimBoardTypes.h"
#include "board/SimNode.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class SimLoopback {
public:
    explicit SimLoopback(const SimBoardConfig& config);

    // An output's streaming started or stopped. Any lock but a leaf may be held.
    void Streaming(const SimNode& output, bool streaming);
    // An output's period went on air (its clock thread).
    void Record(const SimNode& output, const SimShownFrame& frame);
    // What the input `input` sees at `timeNs` (its clock thread): false when
    // it has no loop (it shows its test signal then).
    bool Take(const SimNode& input, uint64_t timeNs, std::vector<uint8_t>& picture, std::vector<int32_t>& audio);

private:
    // The last periods an output put on air, kept for the input of its number.
    static constexpr size_t kSlots = 4;
    struct Frame {
        uint64_t timeNs = 0;            // on-air time of the period
        std::vector<uint8_t> picture;   // empty: no picture yet (black)
        std::vector<int32_t> audio;     // interleaved, 4 channels a sample frame
    };
    struct Loop {
        std::mutex mtx;                 // guards everything below; a leaf
        std::condition_variable cv;     // a period recorded, or streaming changed
        Frame slots[kSlots];
        uint64_t recorded = 0;          // periods recorded since streaming started
        bool streaming = false;
    };

    Loop* OfOutput(const SimNode& node) const;
    Loop* OfInput(const SimNode& node) const;
    // The newest period at or before `timeNs`; null when there is none. loop.mtx held.
    const Frame* Covering(const Loop& loop, uint64_t timeNs) const;

    const SimBoardConfig& config;
    std::vector<std::unique_ptr<Loop>> loops;   // by output number; fixed at construction
};

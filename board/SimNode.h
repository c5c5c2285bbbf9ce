// SimNode: the state of one video node of the simulated board, shared by the
// files that play its roles (buffer calls, select, clock, sound card,
// observation). Internal to board/.
//
// Lock order of the simulated board (every lock of board/ is in this list):
//   1. a node's ctlMtx (below): serialises REQBUFS, STREAMON, STREAMOFF and
//      teardown; held while that node's clock thread is joined and while
//      stopping waits for the node's frame log to reach the disk.
//   2. the node's tap lock (SimObservers): held by the clock thread while the
//      tap runs.
//   3. a node's mtx (below): its buffers, queues, counters and bound PCM.
//   4. the leaves, each taken alone or under the locks above, never two
//      together, and nothing taken while one is held:
//      - SimDescriptorTable::mtx: the descriptor table and the application's mappings;
//      - SimSoundCard::mtx: the PCM and parameter-object registries;
//      - SimFaults::mtx: the injected faults and the card settings;
//      - SimSelect::mtx: the wake-ups of a select() across nodes;
//      - a loopback's mtx (SimLoopback): the periods an output left for its input;
//      - SimOutputWriter::mtx: the queue of frame-log records and previews.
// A clock thread never takes ctlMtx. The writer thread takes only its own
// queue lock (and the log's).
#pragma once

#include "board/SimBoardTypes.h"
#include "board/SimPcmStream.h"

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

struct SimNode {
    enum class BufState { Dequeued, Queued, Busy, Done };
    struct Buffer {
        BufState state = BufState::Dequeued;
        uint32_t bytesused = 0;
        uint64_t queueSeq = 0;   // order of the QBUF that queued it
        uint32_t sequence = 0;   // frame period it was last shown or filled in
        uint64_t timeNs = 0;     // on-air / capture time of that period
        uint8_t* user = nullptr; // user pointer streaming: the memory given with the last QBUF
        size_t userLength = 0;   // and its length
    };

    int number = 0;
    bool output = true;

    std::mutex ctlMtx;   // serialises the stream's control calls; see the lock order above

    mutable std::mutex mtx;       // guards everything below
    std::condition_variable cv;   // buffer done, buffer queued, stop, streaming change (select() too)
    uint64_t openSeq = 0;         // when a descriptor of this node was last opened
    int openCount = 0;
    uint64_t ownerId = 0;         // the open that owns the buffers; 0: none
    int ownerFd = -1;
    uint64_t allocation = 0;      // bumped for every buffer allocation (tells old mappings apart)
    std::vector<Buffer> bufs;
    uint32_t memory = V4L2_MEMORY_MMAP;   // how the buffers were requested
    size_t bufLen = 0;            // bytes of one buffer
    size_t stride = 0;            // bufLen rounded up to pages: buffer i sits at i * stride
    uint8_t* boardMap = nullptr;  // the board's own mapping of all buffers
    size_t boardMapLen = 0;
    int mappings = 0;             // the application's live mappings
    std::deque<unsigned> pending; // queued, not yet shown / filled
    std::deque<unsigned> done;    // given back, not yet dequeued
    int onAir = -1;               // output: buffer on air
    uint64_t queueSeq = 0;        // QBUF counter
    bool streaming = false;
    bool stop = false;            // the clock is asked to end
    bool virtualClock = false;    // this session's clock runs in virtual time (SimBoardConfig::Clock::Virtual)
    int waiters = 0;              // select() calls waiting on this node now (virtual clock only)
    bool frameLog = false;        // this session's records go to the writer
    SimNodeStats stats;
    SimPcmStream* pcm = nullptr;  // the PCM bound to this node

    // Where buffer `index` holds its picture (mtx held, or the buffer the device's).
    uint8_t* Pixels(unsigned index) const
    {
        return memory == V4L2_MEMORY_USERPTR ? bufs[index].user : boardMap + size_t(index) * stride;
    }
};

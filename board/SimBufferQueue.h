// SimBufferQueue: the buffer calls of the simulated board's video nodes
// (REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON, STREAMOFF) and the mappings of
// their buffers. Internal to board/.
//
// REQBUFS with V4L2_MEMORY_MMAP sizes the memfd of the opener to hold the
// buffers (each at a page-aligned offset) and Mmap maps it, so the
// application's mappings are real shared memory that the board reads
// (output) and writes (capture) through a mapping of its own. Buffers are
// owned by the descriptor that requested them, as with videobuf2: other
// descriptors of the node get EBUSY for buffer calls. With
// V4L2_MEMORY_USERPTR each QBUF names the application's memory, at least a
// picture long, which the board reads (or fills) in place until the buffer
// is dequeued again.
//
// All methods are safe from any thread; each takes the locks it needs in the
// board's order (SimNode.h).
#pragma once

#include "board/SimBoardConfig.h"
#include "board/SimDescriptorTable.h"
#include "board/SimNode.h"

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

class SimFaults;
class SimFrameClock;
class SimLoopback;
class SimSelect;

class SimBufferQueue {
public:
    using OpenFile = SimDescriptorTable::OpenFile;

    SimBufferQueue(const SimBoardConfig& config, SimFaults& faults, SimSelect& select, SimFrameClock& clocks,
                   SimLoopback& loopback);

    int ReqBufs(SimNode& node, const OpenFile& file, v4l2_requestbuffers* req);
    int QueryBuf(SimNode& node, v4l2_buffer* buf);
    int QBuf(SimNode& node, const OpenFile& file, v4l2_buffer* buf);
    int DQBuf(SimNode& node, const OpenFile& file, v4l2_buffer* buf);
    int StreamOn(SimNode& node, const OpenFile& file, const int* type);
    int StreamOff(SimNode& node, const OpenFile& file, const int* type);

    // The descriptor `file` was closed: when it owned the buffers, streaming
    // ends and the buffers go, as the driver does; mappings the application
    // still holds stay valid.
    void Closed(SimNode& node, const OpenFile& file);
    // The board goes: streaming ends and the board's mapping goes.
    void Teardown(SimNode& node);

    // Maps buffer memory of `file`'s node for the application; on success
    // `allocation` tells which allocation the mapping belongs to.
    void* Mmap(SimNode& node, const OpenFile& file, void* addr, size_t length, int prot, int flags, off_t offset,
               uint64_t& allocation);
    // A mapping of allocation `allocation` of `node` went.
    void Unmapped(SimNode& node, uint64_t allocation);

private:
    // Stops the clock and returns every buffer to the application. ctlMtx held.
    void StopStreaming(SimNode& node);
    // Frees the buffers (after StopStreaming). ctlMtx and mtx held. The
    // memory is released only with `truncate`, never under live mappings.
    static void FreeBuffers(SimNode& node, bool truncate);
    // Allocates `count` buffers of the board's picture size. ctlMtx and mtx held.
    int Allocate(SimNode& node, const OpenFile& file, uint32_t memory, unsigned count);
    void FillBufferInfo(const SimNode& node, unsigned index, v4l2_buffer* buf) const;

    const SimBoardConfig& config;
    SimFaults& faults;
    SimSelect& select;
    SimFrameClock& clocks;
    SimLoopback& loopback;
};

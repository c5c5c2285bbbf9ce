#include "board/SimBufferQueue.h"

#include "board/SimFaults.h"
#include "board/SimFrameClock.h"
#include "board/SimLoopback.h"
#include "board/SimSelect.h"
#include "board/SimSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

using simboard::Fail;
using simboard::NodeType;

namespace {
constexpr unsigned kMaxBuffers = 32;
}

SimBufferQueue::SimBufferQueue(const SimBoardConfig& c, SimFaults& f, SimSelect& s, SimFrameClock& cl,
                               SimLoopback& l)
    : config(c), faults(f), select(s), clocks(cl), loopback(l)
{
}

// ---- allocation ----

int SimBufferQueue::ReqBufs(SimNode& node, const OpenFile& file, v4l2_requestbuffers* req)
{
    std::lock_guard<std::mutex> ctl(node.ctlMtx);
    std::lock_guard<std::mutex> lk(node.mtx);
    if (faults.Faulted(node.number, SimVideoOp::ReqBufs)) return -1;
    const bool userPtr = faults.UserPtrSupported();
    if (req->type != NodeType(node.output) ||
        (req->memory != V4L2_MEMORY_MMAP && !(req->memory == V4L2_MEMORY_USERPTR && userPtr)))
        return Fail(EINVAL);
    if (node.ownerId && node.ownerId != file.openId) return Fail(EBUSY);
    // As videobuf2: no new buffers while streaming or while old ones are mapped.
    if (node.streaming || node.mappings > 0) return Fail(EBUSY);
    FreeBuffers(node, true);
    req->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | (userPtr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0u);
    if (req->count == 0) {
        node.ownerId = 0;
        node.ownerFd = -1;
        return 0;
    }
    unsigned count = std::min(req->count, kMaxBuffers);
    if (const unsigned limit = faults.GrantLimit(node.number)) count = std::min(count, limit);
    if (Allocate(node, file, req->memory, count) != 0) return -1;
    req->count = count;
    return 0;
}

int SimBufferQueue::Allocate(SimNode& node, const OpenFile& file, uint32_t memory, unsigned count)
{
    const size_t len = config.PictureBytes();
    size_t stride = 0;
    uint8_t* map = nullptr;
    size_t total = 0;
    // User pointer buffers are the application's own memory, given with
    // every QBUF: nothing to allocate.
    if (memory == V4L2_MEMORY_MMAP) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        stride = (len + page - 1) / page * page;
        total = stride * count;
        if (ftruncate(file.fd, off_t(total)) != 0) return Fail(ENOMEM);
        void* m = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
        if (m == MAP_FAILED) {
            if (ftruncate(file.fd, 0) != 0) { /* the memory goes with the descriptor anyway */ }
            return Fail(ENOMEM);
        }
        map = static_cast<uint8_t*>(m);
    }
    node.bufs.assign(count, SimNode::Buffer());
    node.memory = memory;
    node.bufLen = len;
    node.stride = stride;
    node.boardMap = map;
    node.boardMapLen = total;
    ++node.allocation;
    node.ownerId = file.openId;
    node.ownerFd = file.fd;
    node.stats.buffers = count;
    return 0;
}

void SimBufferQueue::FreeBuffers(SimNode& node, bool truncate)
{
    if (node.boardMap) ::munmap(node.boardMap, node.boardMapLen);
    if (truncate && node.ownerFd >= 0 && node.boardMap) {
        if (ftruncate(node.ownerFd, 0) != 0) { /* only memory lost until close */ }
    }
    node.boardMap = nullptr;
    node.boardMapLen = 0;
    node.bufs.clear();
    node.pending.clear();
    node.done.clear();
    node.onAir = -1;
    node.mappings = 0;
    ++node.allocation;
}

// ---- queueing ----

void SimBufferQueue::FillBufferInfo(const SimNode& node, unsigned index, v4l2_buffer* buf) const
{
    const SimNode::Buffer& b = node.bufs[index];
    buf->index = index;
    buf->type = NodeType(node.output);
    buf->memory = node.memory;
    if (node.memory == V4L2_MEMORY_USERPTR) {
        buf->length = uint32_t(b.userLength);
        buf->m.userptr = reinterpret_cast<unsigned long>(b.user);
    } else {
        buf->length = uint32_t(node.bufLen);
        buf->m.offset = uint32_t(index * node.stride);
    }
    buf->bytesused = b.bytesused;
    buf->field = config.field;
    buf->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    if (node.mappings > 0) buf->flags |= V4L2_BUF_FLAG_MAPPED;
    if (b.state == SimNode::BufState::Queued || b.state == SimNode::BufState::Busy) buf->flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == SimNode::BufState::Done) buf->flags |= V4L2_BUF_FLAG_DONE;
    buf->timestamp = simboard::ToTimeval(b.timeNs);
    buf->sequence = b.sequence;
}

int SimBufferQueue::QueryBuf(SimNode& node, v4l2_buffer* buf)
{
    std::lock_guard<std::mutex> lk(node.mtx);
    if (faults.Faulted(node.number, SimVideoOp::QueryBuf)) return -1;
    if (buf->type != NodeType(node.output) || buf->memory != node.memory) return Fail(EINVAL);
    if (buf->index >= node.bufs.size()) return Fail(EINVAL);
    FillBufferInfo(node, buf->index, buf);
    return 0;
}

int SimBufferQueue::QBuf(SimNode& node, const OpenFile& file, v4l2_buffer* buf)
{
    std::lock_guard<std::mutex> lk(node.mtx);
    if (faults.Faulted(node.number, SimVideoOp::QBuf)) return -1;
    if (buf->type != NodeType(node.output) || buf->memory != node.memory) return Fail(EINVAL);
    if (node.ownerId != file.openId) return Fail(EBUSY);
    if (buf->index >= node.bufs.size()) return Fail(EINVAL);
    SimNode::Buffer& b = node.bufs[buf->index];
    if (b.state != SimNode::BufState::Dequeued) return Fail(EINVAL);
    // As videobuf2: a user pointer buffer must hold a whole picture.
    if (node.memory == V4L2_MEMORY_USERPTR && (buf->m.userptr == 0 || buf->length < node.bufLen))
        return Fail(EINVAL);
    if (node.output) {
        // videobuf2 takes a zero bytesused of an output buffer as the whole buffer.
        const uint32_t used = buf->bytesused ? buf->bytesused : uint32_t(node.bufLen);
        if (used > node.bufLen) return Fail(EINVAL);
        b.bytesused = used;
    }
    if (node.memory == V4L2_MEMORY_USERPTR) {
        b.user = reinterpret_cast<uint8_t*>(buf->m.userptr);
        b.userLength = buf->length;
    }
    b.state = SimNode::BufState::Queued;
    b.queueSeq = ++node.queueSeq;
    node.pending.push_back(buf->index);
    FillBufferInfo(node, buf->index, buf);
    select.Notify(node);
    return 0;
}

int SimBufferQueue::DQBuf(SimNode& node, const OpenFile& file, v4l2_buffer* buf)
{
    std::unique_lock<std::mutex> lk(node.mtx);
    if (faults.Faulted(node.number, SimVideoOp::DQBuf)) return -1;
    if (buf->type != NodeType(node.output) || buf->memory != node.memory) return Fail(EINVAL);
    if (node.ownerId != file.openId) return Fail(EBUSY);
    for (;;) {
        if (!node.streaming) return Fail(EINVAL);
        if (!node.done.empty()) break;
        if (file.nonBlocking) return Fail(EAGAIN);
        node.cv.wait(lk);
    }
    const unsigned index = node.done.front();
    node.done.pop_front();
    node.bufs[index].state = SimNode::BufState::Dequeued;
    FillBufferInfo(node, index, buf);
    return 0;
}

// ---- streaming ----

int SimBufferQueue::StreamOn(SimNode& node, const OpenFile& file, const int* type)
{
    std::lock_guard<std::mutex> ctl(node.ctlMtx);
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        if (faults.Faulted(node.number, SimVideoOp::StreamOn)) return -1;
        if (uint32_t(*type) != NodeType(node.output)) return Fail(EINVAL);
        if (node.ownerId != file.openId) return Fail(EBUSY);
        if (node.bufs.empty()) return Fail(EINVAL);
        if (node.streaming) return 0;
        const unsigned buffers = node.stats.buffers;
        node.stats = SimNodeStats();
        node.stats.buffers = buffers;
        node.stats.streaming = true;
        node.streaming = true;
        node.onAir = -1;
        loopback.Streaming(node, true);
    }
    if (!clocks.Start(node)) {
        std::lock_guard<std::mutex> lk(node.mtx);
        node.streaming = false;
        node.stats.streaming = false;
        loopback.Streaming(node, false);
        select.Notify(node);
        return Fail(ENOMEM);
    }
    std::lock_guard<std::mutex> lk(node.mtx);
    select.Notify(node);
    return 0;
}

int SimBufferQueue::StreamOff(SimNode& node, const OpenFile& file, const int* type)
{
    std::lock_guard<std::mutex> ctl(node.ctlMtx);
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        if (faults.Faulted(node.number, SimVideoOp::StreamOff)) return -1;
        if (uint32_t(*type) != NodeType(node.output)) return Fail(EINVAL);
        if (node.ownerId != file.openId) return Fail(EBUSY);
    }
    StopStreaming(node);
    return 0;
}

void SimBufferQueue::StopStreaming(SimNode& node)
{
    clocks.Stop(node);
    std::lock_guard<std::mutex> lk(node.mtx);
    node.streaming = false;
    node.stats.streaming = false;
    // Every buffer goes back to the application, queued or not.
    for (SimNode::Buffer& b : node.bufs) b.state = SimNode::BufState::Dequeued;
    node.pending.clear();
    node.done.clear();
    node.onAir = -1;
    select.Notify(node);
    loopback.Streaming(node, false);
}

void SimBufferQueue::Closed(SimNode& node, const OpenFile& file)
{
    std::lock_guard<std::mutex> ctl(node.ctlMtx);
    bool owner;
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        --node.openCount;
        owner = node.ownerId == file.openId;
    }
    if (!owner) return;
    StopStreaming(node);
    std::lock_guard<std::mutex> lk(node.mtx);
    FreeBuffers(node, false);
    node.ownerId = 0;
    node.ownerFd = -1;
}

void SimBufferQueue::Teardown(SimNode& node)
{
    std::lock_guard<std::mutex> ctl(node.ctlMtx);
    StopStreaming(node);
    std::lock_guard<std::mutex> lk(node.mtx);
    FreeBuffers(node, false);
    node.pcm = nullptr;
}

// ---- mappings ----

void* SimBufferQueue::Mmap(SimNode& node, const OpenFile& file, void* addr, size_t length, int prot, int flags,
                           off_t offset, uint64_t& allocation)
{
    std::lock_guard<std::mutex> lk(node.mtx);
    if (faults.Faulted(node.number, SimVideoOp::Mmap)) return MAP_FAILED;
    // Buffers live in the owner's memory: only its descriptor maps them.
    if (node.ownerId != file.openId || node.bufs.empty() || node.memory != V4L2_MEMORY_MMAP ||
        !(flags & MAP_SHARED) || length == 0 || offset < 0 || size_t(offset) % node.stride != 0 ||
        size_t(offset) / node.stride >= node.bufs.size() || length > node.stride) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* p = ::mmap(addr, length, prot, flags, file.fd, offset);
    if (p == MAP_FAILED) return MAP_FAILED;
    ++node.mappings;
    allocation = node.allocation;
    return p;
}

void SimBufferQueue::Unmapped(SimNode& node, uint64_t allocation)
{
    std::lock_guard<std::mutex> lk(node.mtx);
    if (allocation == node.allocation && node.mappings > 0) --node.mappings;
}

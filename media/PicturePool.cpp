#include "media/PicturePool.h"

#include "media/PictureCache.h"

extern "C" {
#include <libavutil/mem.h>
}

namespace {
std::atomic<int> liveBuffers{0};
}  // namespace

int PicturePool::LiveBuffers() { return liveBuffers.load(std::memory_order_relaxed); }

PicturePool* PicturePool::Create(size_t bytes) { return new PicturePool(bytes); }

void PicturePool::Close(PicturePool* pool)
{
    if (!pool) return;
    std::vector<uint8_t*> drop;
    {
        std::lock_guard<std::mutex> lk(pool->mtx);
        pool->closed = true;
        drop.swap(pool->spare);
    }
    liveBuffers.fetch_sub(int(drop.size()), std::memory_order_relaxed);
    PictureCache::Get().Put(pool->bytes, std::move(drop));
    pool->Release();
}

AVBufferRef* PicturePool::Get()
{
    uint8_t* data = nullptr;
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (!spare.empty()) {
            data = spare.back();
            spare.pop_back();
        }
    }
    if (!data) {
        // Only when none is free, so the count follows the picture queue's
        // depth (and what the device holds), never the clip's length. A
        // picture an earlier clip left is taken before new memory.
        data = PictureCache::Get().Take(bytes);
        if (!data) data = static_cast<uint8_t*>(av_malloc(bytes));
        if (!data) return nullptr;
        liveBuffers.fetch_add(1, std::memory_order_relaxed);
    }
    users.fetch_add(1, std::memory_order_relaxed);
    AVBufferRef* ref = av_buffer_create(data, bytes, GiveBack, this, 0);
    if (!ref) GiveBack(this, data);
    return ref;
}

void PicturePool::GiveBack(void* opaque, uint8_t* data)
{
    PicturePool* pool = static_cast<PicturePool*>(opaque);
    bool kept;
    {
        std::lock_guard<std::mutex> lk(pool->mtx);
        kept = !pool->closed;
        if (kept) pool->spare.push_back(data);
    }
    if (!kept) {
        liveBuffers.fetch_sub(1, std::memory_order_relaxed);
        PictureCache::Get().Put(pool->bytes, {data});
    }
    pool->Release();
}

void PicturePool::Release()
{
    if (users.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Closed and every picture back: the spare list was emptied at Close.
        delete this;
    }
}

#include "media/CaptureSlots.h"

#include <algorithm>
#include <cstring>
#include <new>

bool CaptureSlots::Reset(size_t pictureBytes, size_t audioBytes, size_t sampleSize)
{
    frameBytes = sampleSize;
    try {
        if (pool.size() != size_t(kSlots) || pool[0].picture.size() != pictureBytes ||
            pool[0].audio.size() != audioBytes) {
            pool.assign(size_t(kSlots), Frame());
            for (Frame& f : pool) {
                f.picture.resize(pictureBytes);
                f.audio.resize(audioBytes);
            }
        }
        std::lock_guard<std::mutex> lk(lock);
        freeSlots.clear();
        freeSlots.reserve(size_t(kSlots));
        for (int i = kSlots - 1; i >= 0; --i) freeSlots.push_back(i);
        readySlots.assign(size_t(kSlots), -1);
        readyHead = readyCount = 0;
        ended = false;
    } catch (const std::bad_alloc&) {
        pool.clear();
        return false;
    }
    return true;
}

bool CaptureSlots::Put(const uint8_t* picture, const uint8_t* audio, uint32_t samples)
{
    int slot = -1;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (freeSlots.empty()) return false;
        slot = freeSlots.back();
        freeSlots.pop_back();
    }
    Frame& f = pool[size_t(slot)];
    memcpy(f.picture.data(), picture, f.picture.size());
    const size_t fits = frameBytes ? f.audio.size() / frameBytes : 0;
    f.samples = uint32_t(std::min<size_t>(samples, fits));
    const size_t bytes = size_t(f.samples) * frameBytes;
    if (audio)
        memcpy(f.audio.data(), audio, bytes);
    else
        memset(f.audio.data(), 0, bytes);
    {
        std::lock_guard<std::mutex> lk(lock);
        readySlots[(readyHead + readyCount) % readySlots.size()] = slot;
        ++readyCount;
    }
    wake.notify_one();
    return true;
}

void CaptureSlots::End()
{
    {
        std::lock_guard<std::mutex> lk(lock);
        ended = true;
    }
    wake.notify_one();
}

int CaptureSlots::Take(std::chrono::milliseconds wait, bool& endSeen)
{
    std::unique_lock<std::mutex> lk(lock);
    wake.wait_for(lk, wait, [this] { return readyCount > 0 || ended; });
    int slot = -1;
    if (readyCount > 0) {
        slot = readySlots[readyHead];
        readyHead = (readyHead + 1) % readySlots.size();
        --readyCount;
    }
    endSeen = ended && readyCount == 0 && slot < 0;
    return slot;
}

void CaptureSlots::Give(int slot)
{
    std::lock_guard<std::mutex> lk(lock);
    freeSlots.push_back(slot);
}

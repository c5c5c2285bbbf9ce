#include "media/PictureCache.h"

extern "C" {
#include <libavutil/mem.h>
}

PictureCache& PictureCache::Get()
{
    // Never freed: pictures may come back from threads still running while
    // the process ends.
    static PictureCache* cache = new PictureCache;
    return *cache;
}

uint8_t* PictureCache::Take(size_t bytes)
{
    std::lock_guard<std::mutex> lk(mtx);
    auto it = kept.find(bytes);
    if (it == kept.end() || it->second.empty()) return nullptr;
    uint8_t* data = it->second.back();
    it->second.pop_back();
    keptBytes -= bytes;
    return data;
}

void PictureCache::Put(size_t bytes, std::vector<uint8_t*> pictures)
{
    {
        std::lock_guard<std::mutex> lk(mtx);
        while (!pictures.empty() && keptBytes + bytes <= kPictureCacheBytes) {
            kept[bytes].push_back(pictures.back());
            pictures.pop_back();
            keptBytes += bytes;
        }
    }
    for (uint8_t* data : pictures) av_free(data);
}

void PictureCache::Clear()
{
    std::map<size_t, std::vector<uint8_t*>> drop;
    {
        std::lock_guard<std::mutex> lk(mtx);
        drop.swap(kept);
        keptBytes = 0;
    }
    for (auto& [bytes, pictures] : drop)
        for (uint8_t* data : pictures) av_free(data);
}

size_t PictureCache::Bytes()
{
    std::lock_guard<std::mutex> lk(mtx);
    return keptBytes;
}

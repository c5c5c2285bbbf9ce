// PictureCache: device pictures of closed pools, kept for the next pool of
// the same size. A cue makes a pool and fills a queue of pictures (100 MB
// and more at 1080 lines); memory fresh from the system is zeroed page by
// page on its first touch, which costs a short clip more processor than
// decoding it. Pictures of a clip that ended wait here for the next clip of
// any output instead, up to kPictureCacheBytes; beyond that they are freed.
//
// Process-wide; any thread may put and take. No picture is made or freed
// under the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

// Most bytes of pictures kept for reuse: a few queues' worth at 1080 lines.
constexpr size_t kPictureCacheBytes = size_t(256) << 20;

class PictureCache {
public:
    static PictureCache& Get();

    // A kept picture of exactly `bytes` bytes (contents undefined), or null.
    uint8_t* Take(size_t bytes);
    // Keeps the pictures of `bytes` bytes each, as many as fit; frees the
    // rest (outside the lock).
    void Put(size_t bytes, std::vector<uint8_t*> pictures);
    // Frees everything kept.
    void Clear();

    size_t Bytes();

private:
    PictureCache() = default;

    std::mutex mtx;   // guards kept and keptBytes
    std::map<size_t, std::vector<uint8_t*>> kept;
    size_t keptBytes = 0;
};

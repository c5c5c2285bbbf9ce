// PicturePool: the device pictures of one PictureFit, reused picture after
// picture. Unlike FFmpeg's buffer pool it never makes a picture while its
// lock is held: making one (4 MB and more, touched for the first time) can
// take milliseconds, and a device thread that gives a picture back must
// never wait for that. Internal to the media engine.
//
// The pool lives until it is closed and the last picture it made is back;
// pictures outlive the pool's owner. Any thread may take and give back. A
// closed pool's pictures go to the PictureCache for the next pool.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
}

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class PicturePool {
public:
    // A pool of pictures of `bytes` bytes each.
    static PicturePool* Create(size_t bytes);
    // Its owner is done with it: free pictures go now, the others when given back.
    static void Close(PicturePool* pool);

    // A picture (contents undefined); null when out of memory.
    AVBufferRef* Get();

    // Device pictures of every pool of the process still allocated (out, or
    // free in a pool that is not closed yet); the PictureCache's are not counted.
    static int LiveBuffers();

private:
    explicit PicturePool(size_t bytes) : bytes(bytes) {}
    static void GiveBack(void* opaque, uint8_t* data);
    // Drops one user; the last one deletes the pool.
    void Release();

    const size_t bytes;
    std::mutex mtx;   // guards spare and closed; no picture is made or freed under it
    std::vector<uint8_t*> spare;
    bool closed = false;
    std::atomic<int> users{1};   // the owner and every picture out
};

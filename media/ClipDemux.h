// ClipDemux: the reading of one open clip file, on a thread of its own that
// owns the file. A read can block inside FFmpeg for as long as a network
// mount hangs; the clip's read thread therefore never reads the file itself:
// it takes packets from this demux's small queue, waiting a bounded time, and
// asks it to seek. Closing the clip abandons the demux; the demux thread ends
// after its current read returns and the file is freed with the last owner
// (the thread or the clip, whichever goes last). Internal to the media
// engine.
//
// Thread safety: Take, Seek, Retry, Abandon and the state queries may be
// called from any thread; the file (ic) belongs to the demux thread once
// Start was called. Lock order: mtx is a leaf (nothing is taken under it).
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ClipDemux {
public:
    // Made with the clip, before its read thread runs, so that a close can
    // always abandon it.
    ClipDemux(int port, int headIndex, const std::string& filename);
    ~ClipDemux();
    ClipDemux(const ClipDemux&) = delete;
    ClipDemux& operator=(const ClipDemux&) = delete;

    // Takes ownership of the open file and makes it interruptible by
    // Abandon. Called once, before Start.
    void Adopt(AVFormatContext* file);
    // Run on the demux thread before every read (for tests: a hanging read).
    void SetReadHook(std::function<void()> h) { hook = std::move(h); }
    // Kept as long as the file: its I/O holds on to the interrupt it was
    // opened with (ClipOpen's).
    void KeepAlive(std::shared_ptr<void> p) { keepAlive = std::move(p); }
    // A seek made before the first read (microseconds, as avformat_seek_file).
    void SeekFirst(int64_t target) { firstSeek = target; }

    // Starts the demux thread, which shares ownership of `self`.
    static bool Start(const std::shared_ptr<ClipDemux>& self);
    // Stops reading: the thread ends once its current read returns.
    void Abandon();

    // Moves the next packet into `pkt` (1), or waits at most `waitMs` for
    // one (0: none yet). Once reading stopped on an error or the end of the
    // file, that FFmpeg code (negative) until a Seek or a Retry.
    int Take(AVPacket* pkt, int waitMs);
    // Reading stopped at the end of the file (not on an error).
    bool AtEnd();
    // The file's I/O reported an error.
    bool IoError();
    // Reads again after an error (a file still being written).
    void Retry();
    // Seeks as avformat_seek_file; packets read before it are dropped.
    // Waits for the demux thread (interruptibly: false as soon as `abort`
    // is set or the demux is abandoned); `result` gets the seek's result.
    bool Seek(int64_t min, int64_t target, int64_t max, int flags, const std::atomic<int>& abort, int* result);

private:
    void Run();
    static int Interrupt(void* self);

    std::shared_ptr<void> keepAlive;   // outlives ic (declared first, destroyed last)
    AVFormatContext* ic = nullptr;   // owned; read only by the demux thread once started
    const int port;
    const int headIndex;
    const std::string filename;
    std::function<void()> hook;
    int64_t firstSeek = AV_NOPTS_VALUE;
    std::atomic<int> abandoned{0};

    std::mutex mtx;   // guards everything below
    std::condition_variable wake;    // the demux thread: room, a request, or abandoned
    std::condition_variable ready;   // the taker: a packet or the end
    std::deque<AVPacket*> queue;     // owned packets, in file order
    int64_t queuedBytes = 0;
    bool stopped = false;    // reading stopped on `stopCode`
    int stopCode = 0;
    bool stopAtEnd = false;
    bool ioError = false;
    bool seekPending = false;
    int64_t seekMin = 0, seekTarget = 0, seekMax = 0;
    int seekFlags = 0;
    uint64_t seeksDone = 0;
    int seekResult = 0;
};

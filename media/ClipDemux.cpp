#include "media/ClipDemux.h"

#include "shell/ThreadBody.h"

#include "shell/Log.h"
#include "shell/Utility.h"

#include <chrono>
#include <exception>
#include <thread>

namespace {

// Read-ahead of the demux itself, beyond the clip's packet queues: enough to
// ride over one slow read, small enough that a seek drops little.
constexpr size_t kMaxPackets = 16;
constexpr int64_t kMaxBytes = 8 * 1024 * 1024;
// How often a seek's caller looks whether it should give up waiting.
constexpr auto kSeekWaitSlice = std::chrono::milliseconds(10);

}  // namespace

ClipDemux::ClipDemux(int p, int h, const std::string& name) : port(p), headIndex(h), filename(name) {}

void ClipDemux::Adopt(AVFormatContext* file)
{
    ic = file;
    ic->interrupt_callback.callback = Interrupt;
    ic->interrupt_callback.opaque = this;
}

ClipDemux::~ClipDemux()
{
    for (AVPacket* p : queue) av_packet_free(&p);
    if (ic) avformat_close_input(&ic);
}

int ClipDemux::Interrupt(void* self) { return static_cast<ClipDemux*>(self)->abandoned.load(); }

bool ClipDemux::Start(const std::shared_ptr<ClipDemux>& self)
{
    try {
        std::thread([self] { self->Run(); }).detach();
    } catch (const std::exception& e) {
        MsgToLog(L_ERROR, "Port %i:%i : cannot start reading %s: %s\n", self->port, self->headIndex,
                 self->filename.c_str(), e.what());
        return false;
    }
    return true;
}

void ClipDemux::Abandon()
{
    abandoned = 1;
    std::lock_guard<std::mutex> lk(mtx);
    wake.notify_all();
    ready.notify_all();
}

int ClipDemux::Take(AVPacket* pkt, int waitMs)
{
    std::unique_lock<std::mutex> lk(mtx);
    ready.wait_for(lk, std::chrono::milliseconds(waitMs), [&] { return !queue.empty() || stopped || abandoned; });
    if (!queue.empty()) {
        AVPacket* p = queue.front();
        queue.pop_front();
        queuedBytes -= p->size;
        av_packet_move_ref(pkt, p);
        av_packet_free(&p);
        wake.notify_all();
        return 1;
    }
    return stopped ? stopCode : 0;
}

bool ClipDemux::AtEnd()
{
    std::lock_guard<std::mutex> lk(mtx);
    return stopped && stopAtEnd;
}

bool ClipDemux::IoError()
{
    std::lock_guard<std::mutex> lk(mtx);
    return ioError;
}

void ClipDemux::Retry()
{
    std::lock_guard<std::mutex> lk(mtx);
    if (!stopped) return;
    stopped = false;
    wake.notify_all();
}

bool ClipDemux::Seek(int64_t min, int64_t target, int64_t max, int flags, const std::atomic<int>& abort, int* result)
{
    std::unique_lock<std::mutex> lk(mtx);
    seekPending = true;
    seekMin = min;
    seekTarget = target;
    seekMax = max;
    seekFlags = flags;
    const uint64_t done = seeksDone + 1;
    wake.notify_all();
    while (seeksDone < done) {
        if (abort || abandoned) return false;
        ready.wait_for(lk, kSeekWaitSlice);
    }
    // A demux that ended without seeking fails the seek.
    *result = seeksDone == UINT64_MAX ? AVERROR_EXIT : seekResult;
    return true;
}

void ClipDemux::Run()
{
    NameThisThread("ph-demux");
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) {
        std::lock_guard<std::mutex> lk(mtx);
        stopped = true;
        stopCode = AVERROR(ENOMEM);
        ready.notify_all();
        return;
    }
    if (firstSeek != AV_NOPTS_VALUE && avformat_seek_file(ic, -1, INT64_MIN, firstSeek, INT64_MAX, 0) < 0 &&
        !abandoned)
        MsgToLog(L_WARN, "Port %i:%i : %s: could not seek to position %0.3f\n", port, headIndex, filename.c_str(),
                 double(firstSeek) / AV_TIME_BASE);
    RunThreadBody("ClipDemux::Run", [&] {
        std::unique_lock<std::mutex> lk(mtx);
        for (;;) {
            wake.wait(lk, [&] {
                return abandoned || seekPending ||
                       (!stopped && queue.size() < kMaxPackets && queuedBytes < kMaxBytes);
            });
            if (abandoned) break;
            if (seekPending) {
                const int64_t mn = seekMin, tg = seekTarget, mx = seekMax;
                const int fl = seekFlags;
                seekPending = false;
                lk.unlock();
                const int r = avformat_seek_file(ic, -1, mn, tg, mx, fl);
                lk.lock();
                // Whatever was read belongs to the old position.
                for (AVPacket* p : queue) av_packet_free(&p);
                queue.clear();
                queuedBytes = 0;
                stopped = false;
                seekResult = r;
                seeksDone++;
                ready.notify_all();
                continue;
            }
            lk.unlock();
            if (hook) hook();
            const int r = av_read_frame(ic, pkt);
            const bool atEnd = r == AVERROR_EOF || (ic->pb && avio_feof(ic->pb));
            const bool pbError = ic->pb && ic->pb->error;
            lk.lock();
            if (abandoned) {
                av_packet_unref(pkt);
                break;
            }
            if (seekPending) {
                av_packet_unref(pkt);   // read at the old position
                continue;
            }
            if (r < 0) {
                stopped = true;
                stopCode = r;
                stopAtEnd = atEnd;
                ioError = pbError;
            } else {
                AVPacket* p = av_packet_alloc();
                if (!p) {
                    av_packet_unref(pkt);
                    stopped = true;
                    stopCode = AVERROR(ENOMEM);
                    stopAtEnd = false;
                } else {
                    av_packet_move_ref(p, pkt);
                    queuedBytes += p->size;
                    queue.push_back(p);
                }
            }
            ready.notify_all();
        }
        return 0;
    });
    av_packet_free(&pkt);
    // Nothing more will come: a taker must not wait for it.
    std::lock_guard<std::mutex> lk(mtx);
    if (!stopped) {
        stopped = true;
        stopCode = AVERROR_EXIT;
        stopAtEnd = false;
    }
    seeksDone = UINT64_MAX;
    ready.notify_all();
}

#include "channels/DeviceStats.h"
#include "shell/Utility.h"

#include <time.h>

namespace {

int64_t WallMs()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

const double DeviceStats::kCueBounds[DeviceCounts::kCueBuckets] = {0.02, 0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0};
const double DeviceStats::kLatenessBounds[DeviceCounts::kLatenessBuckets] = {0.0005, 0.001, 0.002, 0.005,
                                                                             0.01,   0.02,  0.04};

namespace {
// The same bounds in ns, compared without floating point on the device thread.
constexpr int64_t kLatenessBoundsNs[DeviceCounts::kLatenessBuckets] = {500000,  1000000,  2000000, 5000000,
                                                                       10000000, 20000000, 40000000};
}  // namespace

void DeviceStats::NoteLateness(int64_t ns)
{
    if (ns < 0) ns = 0;
    latenessNsSum.fetch_add(uint64_t(ns), std::memory_order_relaxed);
    for (int i = 0; i < DeviceCounts::kLatenessBuckets; ++i) {
        if (ns <= kLatenessBoundsNs[i]) {
            latenessBuckets[i].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    latenessSlower.fetch_add(1, std::memory_order_relaxed);
}

void DeviceStats::NoteStreamStart()
{
    haveFirst = false;
    backCount = 0;
    streamRepeats = 0;
}

void DeviceStats::NoteDequeued(uint32_t sequence)
{
    if (!haveFirst) {
        haveFirst = true;
        firstSequence = sequence;
        backCount = 1;
        return;
    }
    ++backCount;
    // Unsigned: a sequence counter that wraps still gives the right distance.
    const uint64_t periods = uint32_t(sequence - firstSequence);
    const uint64_t pictures = backCount - 1;
    if (periods > pictures && periods - pictures > streamRepeats) {
        repeats.fetch_add(periods - pictures - streamRepeats, std::memory_order_relaxed);
        streamRepeats = periods - pictures;
        lastRepeatMs.store(WallMs(), std::memory_order_relaxed);
    }
}

void DeviceStats::NoteCueStarted(int head)
{
    if (head < 0 || head > 1) return;
    cueStartNs[head].store(MonotonicNs());
}

void DeviceStats::NoteCueDone(int head)
{
    if (head < 0 || head > 1) return;
    const int64_t started = cueStartNs[head].exchange(0);
    cuesDone.fetch_add(1, std::memory_order_relaxed);
    if (started == 0) return;   // a cue this count did not see begin: no time to give
    const int64_t ns = MonotonicNs() - started;
    cueNsSum.fetch_add(uint64_t(ns > 0 ? ns : 0), std::memory_order_relaxed);
    const double seconds = double(ns) / 1e9;
    for (int i = 0; i < DeviceCounts::kCueBuckets; ++i) {
        if (seconds <= kCueBounds[i]) {
            cueBuckets[i].fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    cueSlower.fetch_add(1, std::memory_order_relaxed);
}

void DeviceStats::NoteCueFailed(int head)
{
    if (head >= 0 && head <= 1) cueStartNs[head].store(0);
    cuesFailed.fetch_add(1, std::memory_order_relaxed);
}

DeviceCounts DeviceStats::Read() const
{
    DeviceCounts c;
    c.framesPlayed = framesPlayed.load(std::memory_order_relaxed);
    c.repeats = repeats.load(std::memory_order_relaxed);
    c.audioUnderruns = audioUnderruns.load(std::memory_order_relaxed);
    c.cuesDone = cuesDone.load(std::memory_order_relaxed);
    c.cuesFailed = cuesFailed.load(std::memory_order_relaxed);
    for (int i = 0; i < DeviceCounts::kCueBuckets; ++i) c.cueBuckets[i] = cueBuckets[i].load(std::memory_order_relaxed);
    c.cueSlower = cueSlower.load(std::memory_order_relaxed);
    c.cueSecondsSum = double(cueNsSum.load(std::memory_order_relaxed)) / 1e9;
    c.lastRepeatMs = lastRepeatMs.load(std::memory_order_relaxed);
    for (int i = 0; i < DeviceCounts::kLatenessBuckets; ++i)
        c.latenessBuckets[i] = latenessBuckets[i].load(std::memory_order_relaxed);
    c.latenessSlower = latenessSlower.load(std::memory_order_relaxed);
    c.latenessSecondsSum = double(latenessNsSum.load(std::memory_order_relaxed)) / 1e9;
    return c;
}

// DeviceStats: what the station's monitoring counts for one video channel of
// the board (one device node), kept for the life of the process so that a
// port closed and opened again goes on counting. The device thread counts
// pictures, repeats and audio underruns as it moves them; the control and
// playhead threads count cues. Everything is an atomic or a leaf lock, so
// counting never waits and reading never holds up the air.
//
// Repeats: an output gives each buffer back with the number of the last frame
// period it was on air (V4L2 `sequence`). Pictures cover consecutive periods,
// so after the k-th buffer that came back, (sequence - first sequence) - (k -
// 1) periods showed a picture again: frames the device repeated because no
// new buffer was queued in time.
//
// Note* and Offer: from the threads named; Read, Thumbnail: any thread.
#pragma once

#include "channels/PictureTap.h"

#include <atomic>
#include <cstdint>
#include <string>

// One reading of a channel's counters.
typedef struct tag_DeviceCounts {
    static constexpr int kCueBuckets = 9;
    static constexpr int kLatenessBuckets = 7;
    uint64_t framesPlayed = 0;     // pictures queued to the output
    uint64_t repeats = 0;          // frame periods the output showed a picture again
    uint64_t audioUnderruns = 0;   // the sound device ran dry
    uint64_t cuesDone = 0;
    uint64_t cuesFailed = 0;
    uint64_t cueBuckets[kCueBuckets] = {};   // cues ready within each bound (not cumulative)
    uint64_t cueSlower = 0;                  // ready after the last bound
    double cueSecondsSum = 0.0;
    int64_t lastRepeatMs = 0;      // wall clock, ms since the epoch; 0: never
    // Output lateness of the pictures queued (OutputLoop says what is measured).
    uint64_t latenessBuckets[kLatenessBuckets] = {};   // within each bound (not cumulative)
    uint64_t latenessSlower = 0;                       // after the last bound
    double latenessSecondsSum = 0.0;
} DeviceCounts;

class DeviceStats {
public:
    // Upper bounds, in seconds, of the cue-to-ready histogram's buckets.
    static const double kCueBounds[DeviceCounts::kCueBuckets];
    // Upper bounds, in seconds, of the output lateness histogram's buckets:
    // from well inside a frame period to a whole period at 25 frames a second.
    static const double kLatenessBounds[DeviceCounts::kLatenessBuckets];

    explicit DeviceStats(std::string node = std::string()) : node(std::move(node)) {}
    const std::string& Node() const { return node; }

    // ---- device thread
    // Streaming (re)starts: the repeat count starts from the next buffer back.
    void NoteStreamStart();
    void NoteQueued() { framesPlayed.fetch_add(1, std::memory_order_relaxed); }
    void NoteDequeued(uint32_t sequence);
    // The frame periods the device repeated in the current stream (device thread).
    uint64_t StreamRepeats() const { return streamRepeats; }
    uint64_t AudioUnderruns() const { return audioUnderruns.load(std::memory_order_relaxed); }
    void NoteAudioUnderrun() { audioUnderruns.fetch_add(1, std::memory_order_relaxed); }
    // A picture was queued `ns` after its buffer came free (negative: 0).
    // Lock-free: a few relaxed atomic adds.
    void NoteLateness(int64_t ns);
    PictureTap& Pictures() { return tap; }

    // ---- control and playhead threads; `head` 0 or 1
    void NoteCueStarted(int head);
    void NoteCueDone(int head);
    void NoteCueFailed(int head);

    // ---- any thread
    DeviceCounts Read() const;
    bool Thumbnail(::Thumbnail& out) const { return tap.Take(out); }
    bool HasThumbnail() const { return tap.Ready(); }

private:
    const std::string node;
    std::atomic<uint64_t> framesPlayed{0};
    std::atomic<uint64_t> repeats{0};
    std::atomic<uint64_t> audioUnderruns{0};
    std::atomic<uint64_t> cuesDone{0};
    std::atomic<uint64_t> cuesFailed{0};
    std::atomic<uint64_t> cueBuckets[DeviceCounts::kCueBuckets] = {};
    std::atomic<uint64_t> cueSlower{0};
    std::atomic<uint64_t> cueNsSum{0};
    std::atomic<int64_t> lastRepeatMs{0};
    std::atomic<int64_t> cueStartNs[2] = {{0}, {0}};   // 0: no cue pending on the head
    std::atomic<uint64_t> latenessBuckets[DeviceCounts::kLatenessBuckets] = {};
    std::atomic<uint64_t> latenessSlower{0};
    std::atomic<uint64_t> latenessNsSum{0};

    // Device thread only: the repeat count of the current stream.
    bool haveFirst = false;
    uint32_t firstSequence = 0;
    uint64_t backCount = 0;
    uint64_t streamRepeats = 0;

    PictureTap tap;
};

// OnAirFaultLog: the ERROR lines of what an output got wrong on air: pictures
// repeated because the playing clip's next one was not ready, periods the
// device repeated because the output loop queued no buffer in time, and
// audio underruns. The first fault after a quiet second is logged at once;
// a run of them gives one line a second with the counts since the last line,
// so a stalled decoder cannot flood the log, and the log (asynchronous) is
// never waited for.
//
// Internal to channels/. Device thread only: not thread-safe.
#pragma once

#include <cstdint>
#include <string>

class OnAirFaultLog {
public:
    enum Fault {
        PictureNotReady,   // the loop sent the picture on air again: the clip's next was late
        OutputLate,        // the device showed a picture again: no buffer was queued in time
        AudioUnderrun,     // the sound device ran dry
        kFaults,
    };
    // At most one line per this interval, in CLOCK_MONOTONIC nanoseconds.
    static constexpr int64_t kIntervalNs = 1000000000;

    // `who` begins every line ("VDCPSignalPort 1: /dev/video0: ").
    explicit OnAirFaultLog(std::string who) : who(std::move(who)) {}

    // Counts `n` faults of `fault` at `nowNs`; logs at once when no line was
    // written in the last interval.
    void Note(Fault fault, uint64_t n, int64_t nowNs);
    // Once a turn: writes the counts held back once the interval has passed.
    void Tick(int64_t nowNs);
    // Writes whatever is still counted (the end of the loop).
    void Flush(int64_t nowNs);

private:
    bool Pending() const;
    void Write(int64_t nowNs);

    const std::string who;
    uint64_t counts[kFaults] = {};
    bool wroteLine = false;
    int64_t lastLineNs = 0;
};

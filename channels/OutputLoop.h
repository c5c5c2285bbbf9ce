// OutputLoop: the device loop of an output channel, written once for every
// protocol. Each turn, in three labelled stages:
//   take    - asks the channel's FrameSource for the frame's picture and sound
//             (before or after the wait, by the source's pacing);
//   convert - resolves what goes out: the new picture, the idle picture, or
//             the picture on air again when there is no new one;
//   output  - waits for a free output buffer, queues the picture to the V4L2
//             device and writes the sound to the PCM device.
// The device's buffer queue paces the loop: one picture and one frame of sound
// for every buffer the device gives back. Frame n of the loop carries the
// sound cadence's count for n (MediaDevice::Cadence): 1920 samples at 25;
// 1602, 1601, 1602, 1601, 1602 at 29.97, across clips, stills and idle. One bad turn never ends the loop:
// an exception is caught, logged, and the next turn goes on with the device.
//
// Repeats on air: a frame whose source had no picture because the playing
// clip's was not ready (OutputFrame::late), and periods the device showed a
// picture again because no buffer was queued in time, are logged at ERROR
// with the port and the device, with audio underruns, at most once a second
// (OnAirFaultLog).
//
// Lateness: for every picture queued, the loop measures how long after its
// buffer became free it was queued: from the moment the device gave the
// buffer back (the end of that buffer's frame period on air, its V4L2
// timestamp plus one frame period, when the device stamps it sanely; else the
// moment the dequeue returned) to the moment VIDIOC_QBUF returned. It goes
// into the device node's lateness histogram (DeviceStats), and so to /metrics.
//
// Internal to channels/. Run it on the channel's own device thread, which the
// channel starts and joins; the loop gives that thread real-time priority
// where the system allows it. The loop itself takes no lock: everything it
// waits on is the device (select, bounded) and the caller's `rest`.
#pragma once

#include "channels/FrameSource.h"
#include "channels/OnAirFaultLog.h"
#include "channels/SelvoDev.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class OutputLoop {
public:
    // `logPrefix` begins every log line of the loop ("VDCPSignalPort 1: ",
    // "Channel /dev/video0: ").
    OutputLoop(SelvoDev& dev, FrameSource& source, std::string logPrefix);

    // Prepares the device, moves frames while `keepGoing`, then cleans the
    // device. `rest` is the pause after each queued buffer and between two
    // tries while the device has no buffer free; it should return early once
    // `keepGoing` turns false.
    void Run(const std::atomic<bool>& keepGoing, const std::function<void()>& rest);

    // How long one wait for a free output buffer may last before it is logged
    // and waited for again.
    static constexpr int kSelectTimeoutMs = 2000;

private:
    // Asks the source for this frame; an exception in it is logged for
    // `where`, leaves `failed` set and the frame without picture and with
    // silence. Returns what TakeFrame returned (false after an exception).
    bool TakeGuarded(OutputFrame& frame, const std::string& where);
    // Waits for a free output buffer; false when `keepGoing` ended the wait.
    bool WaitForBuffer(v4l2_buffer& buf, const std::atomic<bool>& keepGoing, const std::function<void()>& rest);
    // When `buf` became free, in CLOCK_MONOTONIC ns (see the lateness above).
    int64_t FreedAtNs(const v4l2_buffer& buf, int64_t dequeuedNs) const;

    SelvoDev& dev;
    FrameSource& source;
    const std::string prefix;
    OnAirFaultLog faults;   // the prefix with the device node
    int64_t periodNs;     // one frame period of the device
    size_t buffers = 0;   // in the device's queue, once streaming
    bool failed = false;  // the last take threw
};

// StatusCollector: gathers a StationStatus from the server's device lists,
// the channel registry's snapshots, the counters and the catalogue. It reads
// every channel through DescribeState (each channel lock for a copy) and the
// counters through atomics; the catalogue answers under its own lock. Nothing
// here waits on a file, a decoder or a device.
//
// Safe from any thread; the server must outlive the collector.
#pragma once

#include "channels/PictureTap.h"
#include "web/StationStatus.h"

#include <chrono>

class VDCPServer;

class StatusCollector {
public:
    explicit StatusCollector(VDCPServer& srv);

    // `countProbeQueue`: also count the IDs the inspector has not finished
    // (a walk over the catalogue; /metrics only).
    StationStatus Collect(bool countProbeQueue);
    // The picture output `number` (1-based) has on air; false when the
    // output does not stream or has no picture yet.
    bool Thumbnail(int number, ::Thumbnail& out);

private:
    VDCPServer& srv;
    const std::chrono::steady_clock::time_point started;
};

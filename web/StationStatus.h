// StationStatus: one look at the whole server for the status page, /status
// and /metrics, taken by StatusCollector and rendered by StatusFormat.
#pragma once

#include "channels/DeviceSnapshot.h"
#include "channels/DeviceStats.h"

#include <cstdint>
#include <string>
#include <vector>

// One output or input of the board.
typedef struct tag_ChannelView {
    int number = 0;          // 1-based, in the board's order of outputs (or of inputs)
    bool open = false;       // a protocol drives it now
    DeviceSnapshot state;    // node always set; the rest when open
    DeviceCounts counts;     // since the process started
    bool hasPicture = false; // a thumbnail is there
} ChannelView;

typedef struct tag_StationStatus {
    std::string version;
    int64_t uptimeSeconds = 0;
    bool dropFrame = false;  // the house counts drop-frame timecode (where the rate has it)
    size_t catalogueSize = 0;
    long probeQueue = -1;    // IDs waiting to settle or be probed; -1 when not counted
    int vdcpClients = 0;
    int quarnClients = 0;
    bool localDisabled = false;   // automation sent Local Disable (and no Local Enable since)
    std::vector<ChannelView> outputs;
    std::vector<ChannelView> inputs;
} StationStatus;

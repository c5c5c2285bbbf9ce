// DeviceSnapshot: what a channel shows of itself to the status page, copied
// out of its own state in one short look (see SelvoDev::DescribeState).
#pragma once

#include "shell/Utility.h"

#include <string>

typedef struct tag_DeviceSnapshot {
    std::string node;           // "/dev/video0"
    bool input = false;
    std::string protocol;       // "VDCP" or "Quarn": who drives the channel
    int portNumber = 0;         // the VDCP port number, or the Quarn output's device index
    std::string state = "idle"; // idle, cued, playing, still, recording
    std::string clipId;         // on air (playing or still)
    std::string cuedId;         // cued, waiting to play
    bool hasTime = false;       // position and timeLeft are known
    cTime position = 0;         // timecode in the clip of the picture on air
    cTime timeLeft = 0;         // to the clip's end point
    bool dropFrame = false;     // position and timeLeft are drop-frame labels
    double frameRate = 25.0;
    int64_t framesDropped = 0;  // recording: captured frames lost since the port opened (the encoder fell behind)
} DeviceSnapshot;

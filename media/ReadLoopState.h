// ReadLoopState: what the playhead's read thread keeps from one pass of its
// read loop to the next. It lives on the read thread's stack and is touched
// by that thread only. Internal to the media engine.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <mutex>
#include <vector>

struct ReadLoopState {
    ReadLoopState() = default;
    ~ReadLoopState() { av_packet_free(&pkt); }
    ReadLoopState(const ReadLoopState&) = delete;
    ReadLoopState& operator=(const ReadLoopState&) = delete;

    // What the loop needs of each stream of the file, taken before the demux
    // thread owns the file.
    struct StreamFacts {
        AVRational time_base;
        int64_t start_time;
        int disposition;
    };

    AVPacket* pkt = nullptr;        // the packet being routed; owned
    std::mutex waitMutex;           // only for the timed waits on continue_read_thread
    int readFailures = 0;           // consecutive failed reads short of the end
    double statedSeconds = 0.0;     // the length the file's header states
    std::vector<StreamFacts> streamFacts;   // per stream of the file
    double lastVideoTime = -1.0;    // end of the last picture read, seconds
    bool cutLogged = false;         // the file was reported cut short
};

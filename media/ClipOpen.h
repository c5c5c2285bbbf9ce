// ClipOpen: one open of a clip file, shared between the clip's read thread
// and the thread that opens the file and finds its streams. Either may end
// first: the read thread gives the open up (abandoned) when its clip is
// closed, and whatever the open made is freed with the last owner. Internal
// to the media engine.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct ClipOpen {
    ClipOpen() = default;
    ~ClipOpen();
    ClipOpen(const ClipOpen&) = delete;
    ClipOpen& operator=(const ClipOpen&) = delete;

    // Set before the open starts, then read by the opening thread only.
    std::string filename;
    const AVInputFormat* iformat = nullptr;
    AVDictionary* formatOpts = nullptr;   // owned copies of the playhead's options
    AVDictionary* codecOpts = nullptr;
    int port = 0;
    int headIndex = 0;
    bool findStreamInfo = true;
    std::function<void()> hook;   // the playhead's open hook, copied

    std::atomic<int> abandoned{0};   // the read thread gave up: interrupts the open
    // An open made ahead of its cue (PreparedClips) and handed to a clip:
    // the I/O of its file keeps this open's interrupt, so the clip's own
    // open is linked here and its abandon interrupts the file too. Set once
    // by the clip's read thread before the file's demux starts.
    std::shared_ptr<ClipOpen> adopter;

    std::mutex mtx;   // guards done, ic, error
    std::condition_variable doneCv;
    bool done = false;
    AVFormatContext* ic = nullptr;   // the opened file, until the read thread takes it
    std::string error;               // why it did not open
};

// DecoderThreads: how many threads a clip's video decoder runs. The count is
// the channel's capacity: a decoder's worker threads cost CPU of their own
// (hand-over, waiting, caches that go cold), so the fewest threads that keep
// up with real time give the most channels per machine. Latency matters only
// as far as a cue must be ready in time.
//
// The measured default (CPU per picture, the ffmpeg program's decoder on two
// cores, one thread against FFmpeg's automatic count): 1080i 50 Mb/s MPEG-2
// 4:2:2 2.9 against 3.7 ms, 1080i DNxHD 120 6.5 against 6.7 ms, UHD DNxHR LB
// 17.3 against 17.6 ms, UHD MPEG-2 13.8 against 13.5 ms. One thread never
// costs more, but a UHD picture on one thread takes a third to a half of the
// frame period even on an idle core, and a cue that decodes from a GOP's
// start waits for several: up to 1920 x 1088 a clip decodes on one thread,
// larger pictures get FFmpeg's automatic count.
//
// Set once at start-up, before any clip is opened; read from any thread.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <string>

class DecoderThreads {
public:
    static constexpr int kMeasured = -1;    // by codec and picture size (the default)
    static constexpr int kAutomatic = 0;    // FFmpeg's choice: one per core
    static constexpr int kMaxThreads = 64;

    // "measured", "auto" or a count 1..kMaxThreads; false (setting
    // untouched) for anything else.
    static bool Parse(const std::string& text, int& setting);
    static void Set(int setting);
    static int Setting();
    // The decoder's thread count for one clip (0: automatic).
    static int For(AVCodecID codec, int width, int height);

private:
    static std::atomic<int> setting;
};

// One output stream of a file being recorded: the stream inside the muxer,
// its encoder, and the frames and converter that bring captured media into
// the encoder's format. Owned and released by RecordHead.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdint>

typedef struct tag_OutputStream {
    AVStream* st = nullptr;          // inside the muxer context, freed with it
    AVCodecContext* enc = nullptr;
    int64_t next_pts = 0;            // presentation time of the next frame, encoder time base
    int samples_count = 0;           // audio: samples encoded so far
    AVFrame* frame = nullptr;        // in the encoder's format and size
    AVFrame* tmp_frame = nullptr;    // in the device's format: a UYVY picture or one channel of samples
    AVPacket* tmp_pkt = nullptr;     // receives encoded data
    SwsContext* sws_ctx = nullptr;   // video: device UYVY to the encoder's pixel format
    SwrContext* swr_ctx = nullptr;   // audio: device sample format and rate to the encoder's
} OutputStream;

// Checks and log texts shared by the playhead's clip open and reader.
// Internal to the media engine.
#pragma once

#include "shell/Log.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <cstring>

// Logs FFmpeg's text for `err` about `filename` (the C library's when FFmpeg
// has none) on the line of the given head.
inline void print_error(int port, int headIndex, const char* filename, int err)
{
    char errbuf[128];
    const char* errbuf_ptr = errbuf;
    if (av_strerror(err, errbuf, sizeof(errbuf)) < 0) errbuf_ptr = strerror(AVUNERROR(err));
    MsgToLog(L_ERROR, "Port %i:%i : %s: %s\n", port, headIndex, filename, errbuf_ptr);
}

// The image demuxers (one file, one picture): "image2" and the "*_pipe" family.
inline bool IsStillPicture(const AVInputFormat* fmt)
{
    if (!fmt || !fmt->name) return false;
    size_t n = strlen(fmt->name);
    return !strcmp(fmt->name, "image2") || (n > 5 && !strcmp(fmt->name + n - 5, "_pipe"));
}

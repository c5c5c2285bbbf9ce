// FFmpeg's text for one of its error codes, for log lines.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

class ErrMsg {
public:
    explicit ErrMsg(int err) { av_strerror(err, buf, sizeof(buf)); }
    const char* c_str() const { return buf; }

private:
    char buf[64];
};

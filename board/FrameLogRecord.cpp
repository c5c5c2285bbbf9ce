#include "board/FrameLogRecord.h"

#include <cstring>

namespace {

void PutLE(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

constexpr size_t kRmsAt = 24;
constexpr size_t kThumbAt = 40;
static_assert(kThumbAt + FrameLogRecord::kThumbWidth * FrameLogRecord::kThumbHeight == FrameLogRecord::kBytes,
              "the thumbnail ends the record");

}  // namespace

void FrameLogRecord::Encode(uint8_t out[kBytes]) const
{
    PutLE(out, period, 8);
    PutLE(out + 8, time, 8);
    PutLE(out + 16, flags, 4);
    PutLE(out + 20, reserved, 4);
    for (int c = 0; c < 4; ++c) {
        uint32_t bits;
        memcpy(&bits, &rms[c], 4);
        PutLE(out + kRmsAt + 4 * c, bits, 4);
    }
    memcpy(out + kThumbAt, thumb, sizeof(thumb));
}

FrameLogRecord FrameLogRecord::Decode(const uint8_t in[kBytes])
{
    FrameLogRecord r;
    r.period = GetLE(in, 8);
    r.time = GetLE(in + 8, 8);
    r.flags = uint32_t(GetLE(in + 16, 4));
    r.reserved = uint32_t(GetLE(in + 20, 4));
    for (int c = 0; c < 4; ++c) {
        const uint32_t bits = uint32_t(GetLE(in + kRmsAt + 4 * c, 4));
        memcpy(&r.rms[c], &bits, 4);
    }
    memcpy(r.thumb, in + kThumbAt, sizeof(r.thumb));
    return r;
}

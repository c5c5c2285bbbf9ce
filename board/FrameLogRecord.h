// FrameLogRecord: one record of a simulated output's frame log, its as-run
// record ("video<N>.frames"), as the board writes it and as tests and the
// framelog tool read it back.
//
// A frame log is a run of 616-byte little-endian records, one per frame
// period the output showed, in period order:
//    0 u64   period since streaming started (0, 1, 2, ...)
//    8 u64   CLOCK_MONOTONIC time at which the period's picture went on air, ns
//   16 u32   flags: bit 0 repeat (no new buffer was queued for the period: the
//            last picture was shown again), bit 1 audio not on air
//   20 u32   reserved, 0
//   24 f32x4 RMS of audio channels 0..3 written for the period (0.0 .. 1.0 of
//            full scale)
//   40 u8x576 mean luma of each cell of a 32 x 18 grid over the whole picture,
//            row by row
// A board that logs without measures leaves the levels and the grid at 0.
//
// A plain value; Encode and Decode are the one place that knows the layout.
#pragma once

#include <cstddef>
#include <cstdint>

struct FrameLogRecord {
    static constexpr size_t kBytes = 616;
    static constexpr int kThumbWidth = 32;
    static constexpr int kThumbHeight = 18;
    static constexpr uint32_t kFlagRepeat = 1u << 0;
    static constexpr uint32_t kFlagAudioOff = 1u << 1;

    uint64_t period = 0;     // frame period since streaming started
    uint64_t time = 0;       // CLOCK_MONOTONIC on-air time, ns
    uint32_t flags = 0;      // kFlag...
    uint32_t reserved = 0;   // 0 as written; anything else marks a damaged record
    float rms[4] = {0, 0, 0, 0};
    uint8_t thumb[kThumbWidth * kThumbHeight] = {};   // mean luma of the grid, row by row

    bool Repeat() const { return flags & kFlagRepeat; }
    bool AudioOff() const { return flags & kFlagAudioOff; }
    uint8_t Luma(int column, int row) const { return thumb[row * kThumbWidth + column]; }

    void Encode(uint8_t out[kBytes]) const;
    static FrameLogRecord Decode(const uint8_t in[kBytes]);
};

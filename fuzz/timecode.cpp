// Fuzz target: the timecode and BCD conversions.
//
// Input: four bytes of a timecode in wire order, a frame count (4 bytes), a
// frame rate as a whole number (2 bytes) and as a double (8 bytes), then
// timecode text. Short inputs are padded with zeros.
//
// Checked: results stay in their documented ranges, and a valid timecode
// survives the trip to frames and back.
#include "fuzz/FuzzRig.h"
#include "shell/Utility.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool ValidTimecode(cTime t, int fps)
{
    const int h = BCDToInt(BYTE(t >> 24)), m = BCDToInt(BYTE(t >> 16)), s = BCDToInt(BYTE(t >> 8)),
              f = BCDToInt(BYTE(t));
    return h >= 0 && m >= 0 && m < 60 && s >= 0 && s < 60 && f >= 0 && f < fps;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t fixed[18] = {};
    memcpy(fixed, data, size < sizeof(fixed) ? size : sizeof(fixed));
    const std::string text(reinterpret_cast<const char*>(data) + (size < sizeof(fixed) ? size : sizeof(fixed)),
                           size < sizeof(fixed) ? 0 : size - sizeof(fixed));

    for (size_t i = 0; i < sizeof(fixed); ++i) {
        const int v = BCDToInt(fixed[i]);
        FuzzRequire(v >= -1 && v <= 99, "BCDToInt out of range");
        if (v >= 0) FuzzRequire(IntToBCD(v) == fixed[i], "BCD byte does not survive the trip");
    }

    const cTime t = VdcpTimeToCTime(fixed);
    int32_t frames;
    memcpy(&frames, fixed + 4, sizeof(frames));
    const int fps = int(fixed[8] | (fixed[9] << 8));
    double rate;
    memcpy(&rate, fixed + 10, sizeof(rate));

    const int asFrames = CTimeToFrames(t, fps);
    (void)FramesToCTime(frames, fps);
    // Up to 1000 frames a second the count of 99:59:59 fits an int.
    if (fps > 0 && fps <= 1000 && ValidTimecode(t, fps)) {
        FuzzRequire(asFrames >= 0, "valid timecode gives negative frames");
        FuzzRequire(FramesToCTime(asFrames, fps) == t, "valid timecode does not survive frames and back");
        FuzzRequire(cTimeToMicroseconds(t, double(fps)) >= 0, "valid timecode gives negative time");
    }
    FuzzRequire(cTimeToMicroseconds(t, rate) >= 0, "negative time");

    const cTime parsed = CharToCTime(text.c_str());
    for (int shift = 0; shift < 32; shift += 8)
        FuzzRequire(BCDToInt(BYTE(parsed >> shift)) >= 0, "parsed timecode holds a byte that is not BCD");
    return 0;
}

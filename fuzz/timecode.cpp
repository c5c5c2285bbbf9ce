// Fuzz target: the timecode and BCD conversions.
//
// Input: four bytes of a timecode in wire order, a frame count (8 bytes), a
// frame rate as a double (8 bytes), a flags byte (bit 0: drop-frame), then
// timecode text. Short inputs are padded with zeros.
//
// Checked: results stay in their documented ranges; a label of the rule
// survives the trip to frames and back, and a frame count the trip to its
// label and back; real time and frames agree both ways.
#include "fuzz/FuzzRig.h"
#include "shell/TimecodeRule.h"
#include "shell/Utility.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A day at the highest rate a timecode's frames byte can count.
constexpr int64_t kMaxFrames = int64_t(100) * 3600 * 100;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t fixed[21] = {};
    memcpy(fixed, data, size < sizeof(fixed) ? size : sizeof(fixed));
    const std::string text(reinterpret_cast<const char*>(data) + (size < sizeof(fixed) ? size : sizeof(fixed)),
                           size < sizeof(fixed) ? 0 : size - sizeof(fixed));

    for (size_t i = 0; i < sizeof(fixed); ++i) {
        const int v = BCDToInt(fixed[i]);
        FuzzRequire(v >= -1 && v <= 99, "BCDToInt out of range");
        if (v >= 0) FuzzRequire(IntToBCD(v) == fixed[i], "BCD byte does not survive the trip");
    }

    const cTime t = VdcpTimeToCTime(fixed);
    int64_t frames;
    memcpy(&frames, fixed + 4, sizeof(frames));
    double rate;
    memcpy(&rate, fixed + 12, sizeof(rate));
    const TimecodeRule rule(rate, fixed[20] & 1);
    FuzzRequire(rule.LabelsPerSecond() >= 1 && rule.RateNumerator() >= 1 && rule.RateDenominator() >= 1,
                "rule without a rate");

    const int64_t asFrames = rule.Frames(t);
    FuzzRequire((asFrames >= 0) == rule.IsLabel(t), "Frames and IsLabel disagree");
    if (asFrames >= 0) {
        FuzzRequire(rule.Label(asFrames) == t, "a label does not survive frames and back");
        FuzzRequire(rule.Microseconds(t) >= 0, "a label gives negative time");
    } else {
        FuzzRequire(rule.Microseconds(t) == -1, "a timecode that is no label has a time");
    }

    (void)rule.Label(frames);
    if (frames < 0) frames = -(frames + 1);
    frames %= kMaxFrames;
    const cTime label = rule.Label(frames);
    if (rule.LabelsPerSecond() <= 99 && (label >> 24) != 0xFF) {
        FuzzRequire(rule.IsLabel(label), "a frame's label is not a label");
        FuzzRequire(rule.Frames(label) == frames, "a frame count does not survive its label and back");
    }
    FuzzRequire(rule.MicrosecondsToFrames(rule.FramesToMicroseconds(frames)) == frames,
                "frames do not survive real time and back");
    FuzzRequire(rule.HundredNsToFrames(rule.FramesTo100ns(frames)) == frames,
                "frames do not survive 100 ns time and back");

    const cTime parsed = CharToCTime(text.c_str());
    for (int shift = 0; shift < 32; shift += 8)
        FuzzRequire(BCDToInt(BYTE(parsed >> shift)) >= 0, "parsed timecode holds a byte that is not BCD");
    return 0;
}

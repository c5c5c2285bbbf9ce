// SoundCadence: how many audio sample frames go with each video frame.
//
// At rates where a frame holds a whole number of samples (48000 Hz at 25, 50,
// 24, 30, 23.976...) every frame has the same count. At 29.97 and 59.94 it
// does not (1601.6 and 800.8), and the count follows the five-frame sequence
// that SDI embedding and MXF frame wrapping use, which comes back to a whole
// number of samples every five frames (8008 and 4004):
//   30000/1001: 1602, 1601, 1602, 1601, 1602
//   60000/1001:  801,  801,  800,  801,  801
// Any other rate takes floor((n + 1) * rate) - floor(n * rate) samples for
// frame n, which never drifts either.
//
// Frame n is counted from wherever its user starts counting (an output's
// first frame, a capture's first period, a file's first edit unit): the
// total over any run of whole sequences is exact, and a run of any length
// is within one sample of the exact time.
//
// A value type; every method is const and safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class SoundCadence {
public:
    static constexpr uint32_t kMaxSequence = 5;

    // Video frames of rateNum / rateDen a second, sound at `sampleRate`.
    // A zero in the rate is taken as 25 frames a second.
    SoundCadence(uint32_t rateNum = 25, uint32_t rateDen = 1, uint32_t sampleRate = 48000);
    // The same from a rate held as a double: within a millionth of a whole
    // number of frames, or of one times 1000/1001, it is taken as that
    // rational rate (29.97002997... is 30000/1001).
    static SoundCadence ForRate(double framesPerSecond, uint32_t sampleRate = 48000);

    // Sample frames that go with video frame `frame`.
    uint32_t SamplesOf(uint64_t frame) const;
    // Sample frames of video frames 0 .. frame - 1 together.
    uint64_t SamplesBefore(uint64_t frame) const;
    // The most (least) any one frame takes.
    uint32_t MaxSamples() const { return maxSamples; }
    uint32_t MinSamples() const { return minSamples; }

    uint32_t RateNum() const { return num; }
    uint32_t RateDen() const { return den; }

private:
    uint32_t num, den, rate;
    // A named sequence (29.97, 59.94): its counts; length 0 otherwise.
    uint32_t sequence[kMaxSequence] = {};
    uint32_t length = 0;
    uint32_t sequenceSum = 0;
    uint32_t maxSamples = 0, minSamples = 0;
};

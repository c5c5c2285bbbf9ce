#include "shell/SoundCadence.h"

#include <algorithm>
#include <cmath>

namespace {

struct NamedSequence {
    uint32_t num, den, rate;
    uint32_t counts[SoundCadence::kMaxSequence];
};

// The sequences of SMPTE ST 299 / ST 272 audio embedding, which MXF frame
// wrapping follows too. Rates are kept reduced.
constexpr NamedSequence kSequences[] = {
    {30000, 1001, 48000, {1602, 1601, 1602, 1601, 1602}},
    {60000, 1001, 48000, {801, 801, 800, 801, 801}},
};

uint32_t Gcd(uint32_t a, uint32_t b)
{
    while (b) {
        const uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

}  // namespace

SoundCadence::SoundCadence(uint32_t rateNum, uint32_t rateDen, uint32_t sampleRate)
    : num(rateNum), den(rateDen), rate(sampleRate)
{
    if (num == 0 || den == 0) num = 25, den = 1;
    const uint32_t g = Gcd(num, den);
    num /= g;
    den /= g;
    for (const NamedSequence& s : kSequences) {
        if (s.num != num || s.den != den || s.rate != rate) continue;
        length = kMaxSequence;
        for (uint32_t i = 0; i < length; ++i) {
            sequence[i] = s.counts[i];
            sequenceSum += s.counts[i];
        }
    }
    if (length) {
        maxSamples = *std::max_element(sequence, sequence + length);
        minSamples = *std::min_element(sequence, sequence + length);
    } else {
        // floor(n * rate * den / num) steps by the floor or the ceiling of the mean.
        const uint64_t whole = uint64_t(rate) * den;
        minSamples = uint32_t(whole / num);
        maxSamples = uint32_t((whole + num - 1) / num);
    }
}

SoundCadence SoundCadence::ForRate(double fps, uint32_t sampleRate)
{
    constexpr double kTolerance = 1e-6;
    if (!(fps > 0) || fps > 1e6) return SoundCadence(25, 1, sampleRate);
    const double whole = std::round(fps);
    if (std::fabs(fps - whole) < kTolerance * fps) return SoundCadence(uint32_t(whole), 1, sampleRate);
    const double ntsc = std::round(fps * 1.001);
    if (std::fabs(fps * 1.001 - ntsc) < kTolerance * fps) return SoundCadence(uint32_t(ntsc) * 1000, 1001, sampleRate);
    // Not a broadcast rate: the nearest thousandth of a frame a second.
    return SoundCadence(uint32_t(std::llround(fps * 1000.0)), 1000, sampleRate);
}

uint64_t SoundCadence::SamplesBefore(uint64_t frame) const
{
    if (length) {
        uint64_t total = frame / length * sequenceSum;
        for (uint64_t i = 0; i < frame % length; ++i) total += sequence[i];
        return total;
    }
    return uint64_t((unsigned __int128)frame * rate * den / num);
}

uint32_t SoundCadence::SamplesOf(uint64_t frame) const
{
    if (length) return sequence[frame % length];
    return uint32_t(SamplesBefore(frame + 1) - SamplesBefore(frame));
}

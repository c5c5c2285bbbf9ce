#include "shell/TimecodeRule.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

namespace {

std::atomic<bool> houseDropFrame{false};

// A rate read from a device (1001/30000 as a double) or a probe ("29.970")
// is this close to the exact rate it stands for; neighbouring rates of video
// (29.97 and 30, 23.976 and 24) lie further apart than this.
constexpr double kRateTolerance = 0.005;
// A rate that is neither whole nor an NTSC rate is held to a thousandth.
constexpr int64_t kOddRateDenominator = 1000;
// Rates no device or clip has are held to these, so that every conversion
// stays exact and in range.
constexpr double kMinRate = 0.001;
constexpr double kMaxRate = 1000.0;

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kHoursInTimecode = 100;   // 00-99

// a * b / c rounded to nearest, halves away from zero; c > 0. Worked in 128
// bits: a day of frames times 10^7 times 1001 would fit 64, but a caller's
// wild count must not overflow.
int64_t MulDivRound(int64_t a, int64_t b, int64_t c)
{
    const __int128 p = __int128(a) * b;
    const __int128 half = c / 2;
    const __int128 q = p >= 0 ? (p + half) / c : -((-p + half) / c);
    if (q > INT64_MAX) return INT64_MAX;
    if (q < INT64_MIN) return INT64_MIN;
    return int64_t(q);
}

}  // namespace

TimecodeRule::TimecodeRule(double frameRate, bool dropFrame)
{
    if (!(frameRate > 0) || !std::isfinite(frameRate)) frameRate = 25.0;
    frameRate = std::min(std::max(frameRate, kMinRate), kMaxRate);
    const long whole = std::lround(frameRate);
    labels = whole < 1 ? 1 : int(whole);
    const double ntsc = labels * 1000.0 / 1001.0;
    if (std::fabs(frameRate - ntsc) < kRateTolerance) {
        rateNum = int64_t(labels) * 1000;
        rateDen = 1001;
    } else if (std::fabs(frameRate - labels) < kRateTolerance) {
        rateNum = labels;
        rateDen = 1;
    } else {
        rateNum = std::llround(frameRate * kOddRateDenominator);
        rateDen = kOddRateDenominator;
        if (rateNum < 1) rateNum = 1;
    }
    if (dropFrame && rateDen == 1001 && (labels == 30 || labels == 60)) dropPerMinute = labels / 15;
}

TimecodeRule TimecodeRule::House(double frameRate) { return TimecodeRule(frameRate, HouseDropFrame()); }

void TimecodeRule::SetHouseDropFrame(bool dropFrame) { houseDropFrame.store(dropFrame); }

bool TimecodeRule::HouseDropFrame() { return houseDropFrame.load(std::memory_order_relaxed); }

bool TimecodeRule::DropFrameApplies(double frameRate) { return TimecodeRule(frameRate, true).DropFrame(); }

bool TimecodeRule::IsLabel(cTime t) const
{
    const int h = BCDToInt(BYTE(t >> 24)), m = BCDToInt(BYTE(t >> 16)), s = BCDToInt(BYTE(t >> 8)),
              f = BCDToInt(BYTE(t));
    if (h < 0 || m < 0 || m > 59 || s < 0 || s > 59 || f < 0 || f >= labels) return false;
    return !(dropPerMinute > 0 && s == 0 && f < dropPerMinute && m % 10 != 0);
}

int64_t TimecodeRule::Frames(cTime t) const
{
    if (!IsLabel(t)) return -1;
    const int64_t h = BCDToInt(BYTE(t >> 24)), m = BCDToInt(BYTE(t >> 16)), s = BCDToInt(BYTE(t >> 8)),
                  f = BCDToInt(BYTE(t));
    const int64_t minutes = 60 * h + m;
    const int64_t nominal = (60 * minutes + s) * labels + f;
    // Every minute that is not a tenth skipped its first labels.
    return nominal - dropPerMinute * (minutes - minutes / 10);
}

cTime TimecodeRule::Label(int64_t frames) const
{
    if (frames < 0) return 0;
    int64_t nominal = frames;
    if (dropPerMinute > 0) {
        // Put the skipped labels back: each block of ten minutes skips nine
        // times, and within a block every minute after its first skips once.
        const int64_t perMinute = 60 * int64_t(labels) - dropPerMinute;
        const int64_t perTenMinutes = 600 * int64_t(labels) - 9 * dropPerMinute;
        const int64_t blocks = frames / perTenMinutes, rest = frames % perTenMinutes;
        nominal += 9 * dropPerMinute * blocks;
        if (rest > dropPerMinute) nominal += dropPerMinute * ((rest - dropPerMinute) / perMinute);
    }
    const int64_t seconds = nominal / labels;
    const int f = int(nominal % labels);
    const int64_t h = seconds / kSecondsPerHour;
    const int m = int(seconds / 60 % 60), s = int(seconds % 60);
    const BYTE hours = h < kHoursInTimecode ? IntToBCD(int(h)) : BYTE(0xFF);
    return (cTime(hours) << 24) | (cTime(IntToBCD(m)) << 16) | (cTime(IntToBCD(s)) << 8) | cTime(IntToBCD(f));
}

int64_t TimecodeRule::FramesToMicroseconds(int64_t frames) const
{
    return MulDivRound(frames, 1000000 * rateDen, rateNum);
}

int64_t TimecodeRule::MicrosecondsToFrames(int64_t microseconds) const
{
    return MulDivRound(microseconds, rateNum, 1000000 * rateDen);
}

int64_t TimecodeRule::FramesTo100ns(int64_t frames) const { return MulDivRound(frames, 10000000 * rateDen, rateNum); }

int64_t TimecodeRule::HundredNsToFrames(int64_t hundredNs) const
{
    return MulDivRound(hundredNs, rateNum, 10000000 * rateDen);
}

int64_t TimecodeRule::Microseconds(cTime t) const
{
    const int64_t frames = Frames(t);
    return frames < 0 ? -1 : FramesToMicroseconds(frames);
}

std::string TimecodeRule::Text(cTime t) const { return Text(t, DropFrame()); }

std::string TimecodeRule::Text(cTime t, bool dropFrame)
{
    char text[16];
    snprintf(text, sizeof(text), "%02X:%02X:%02X%c%02X", unsigned(t >> 24) & 0xFF, unsigned(t >> 16) & 0xFF,
             unsigned(t >> 8) & 0xFF, dropFrame ? ';' : ':', unsigned(t) & 0xFF);
    return text;
}

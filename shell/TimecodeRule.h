// TimecodeRule: how timecode labels count the frames of one frame rate, and
// how a frame count becomes real time. Every conversion between a timecode,
// a frame count, microseconds and Quarn's 100 ns units goes through it, so
// that a clip's length, a cue's marks, a recording's duration and a reported
// position agree to the frame at every rate.
//
// Labels a second are the rate rounded: 25 at 25, 30 at 29.97, 60 at 59.94,
// 24 at 23.976. The NTSC rates (30000/1001 and 60000/1001) therefore run a
// little slower than their labels: frame N is at N * 1001/30000 s, not at N/30.
// Drop-frame timecode closes that gap: at 29.97 the labels 00 and 01 (at
// 59.94 the labels 00 to 03) are skipped at the start of every minute except
// every tenth minute, so that the labels keep step with the clock. It exists
// only at those two rates; asked of any other rate, a rule counts non-drop.
//
// A rule is a small value, cheap to make per call, safe to use from any
// thread. The house setting (SetHouseDropFrame) is set once at start-up,
// before any thread starts, and read from any thread.
#pragma once

#include "shell/Utility.h"

#include <cstdint>
#include <string>

class TimecodeRule {
public:
    // The rule at `frameRate` frames a second; drop-frame only where it
    // applies. A rate that is not positive counts as 25 (a device that gave
    // no rate is paced and counted as PAL); rates are held within 0.001 to
    // 1000.
    TimecodeRule(double frameRate, bool dropFrame);

    // The rule of a channel or clip at `frameRate` in this house: drop-frame
    // when the house counts drop-frame and the rate has it.
    static TimecodeRule House(double frameRate);
    static void SetHouseDropFrame(bool dropFrame);
    static bool HouseDropFrame();
    // True at 29.97 and 59.94, the rates drop-frame timecode is defined for.
    static bool DropFrameApplies(double frameRate);

    int LabelsPerSecond() const { return labels; }
    bool DropFrame() const { return dropPerMinute > 0; }
    // The true rate, as an exact fraction (30000/1001 at 29.97).
    int64_t RateNumerator() const { return rateNum; }
    int64_t RateDenominator() const { return rateDen; }

    // `t` names a frame under this rule: every unit BCD, minutes and seconds
    // below 60, frames below the labels a second, and not a label that
    // drop-frame skips (00:01:00;00 at 29.97 drop-frame is no frame).
    bool IsLabel(cTime t) const;
    // Frames from 00:00:00:00 to `t`; -1 when `t` is not a label.
    int64_t Frames(cTime t) const;
    // The label of frame `frames`; 0 (00:00:00:00) for a negative count.
    // A count past 99:59:59 does not fit a timecode: its hours byte is 0xFF.
    cTime Label(int64_t frames) const;

    // Real time from the start of frame 0 to the start of frame `frames`, to
    // the nearest unit; and back, to the nearest frame. Negative counts and
    // times mirror positive ones.
    int64_t FramesToMicroseconds(int64_t frames) const;
    int64_t MicrosecondsToFrames(int64_t microseconds) const;
    int64_t FramesTo100ns(int64_t frames) const;
    int64_t HundredNsToFrames(int64_t hundredNs) const;

    // Real time of label `t`; -1 when `t` is not a label.
    int64_t Microseconds(cTime t) const;

    // "HH:MM:SS:FF", or "HH:MM:SS;FF" under drop-frame. Each byte is printed
    // as its two BCD digits, whatever it holds.
    std::string Text(cTime t) const;
    static std::string Text(cTime t, bool dropFrame);

private:
    int labels = 25;            // labels a second
    int dropPerMinute = 0;      // labels skipped at each minute not a tenth: 0, 2 or 4
    int64_t rateNum = 25;       // frames a second = rateNum / rateDen
    int64_t rateDen = 1;
};

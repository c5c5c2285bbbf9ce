#include "storage/ProbeDuration.h"

#include "shell/TimecodeRule.h"
#include "shell/Utility.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

std::string TimecodeFromMilliseconds(double ms, double fps)
{
    if (!(ms > 0) || !(fps > 0)) return std::string();
    const TimecodeRule rule(fps, false);
    const int64_t frameCount = rule.MicrosecondsToFrames(std::llround(ms * 1000.0));
    const int64_t perSecond = rule.LabelsPerSecond();
    int64_t seconds = frameCount / perSecond;
    const int64_t frames = frameCount % perSecond;
    int64_t hours = std::min<int64_t>(seconds / 3600, 99);
    if (seconds / 3600 > 99) seconds = 99 * 3600 + 59 * 60 + 59;
    char buf[96];
    snprintf(buf, sizeof(buf), "%02lld:%02lld:%02lld:%02lld", (long long)hours, (long long)(seconds / 60 % 60),
             (long long)(seconds % 60), (long long)frames);
    return buf;
}

std::string ProbedDuration(const std::string& timecode, const std::string& videoMs, const std::string& fileMs,
                           const std::string& frameRate)
{
    if (const cTime tc = CharToCTime(timecode.c_str()); tc != 0) {
        // A drop-frame text (HH:MM:SS;FF) is kept as the frame count it
        // names, in the non-drop labels the catalogue holds.
        const TimecodeRule dropFrame(atof(frameRate.c_str()), true);
        if (timecode.find(';') == std::string::npos || !dropFrame.DropFrame()) return timecode;
        const int64_t frames = dropFrame.Frames(tc);
        if (frames < 0) return timecode;
        const TimecodeRule nonDrop(atof(frameRate.c_str()), false);
        return nonDrop.Text(nonDrop.Label(frames));
    }
    const std::string& ms = videoMs.empty() ? fileMs : videoMs;
    std::string fromMs = TimecodeFromMilliseconds(atof(ms.c_str()), atof(frameRate.c_str()));
    return fromMs.empty() ? timecode : fromMs;
}

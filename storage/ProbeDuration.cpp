#include "storage/ProbeDuration.h"

#include "shell/Utility.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

std::string TimecodeFromMilliseconds(double ms, double fps)
{
    if (!(ms > 0) || !(fps > 0)) return std::string();
    const int64_t frameCount = int64_t(ms * fps / 1000.0 + 0.5);
    const int64_t perSecond = int64_t(fps + 0.5);
    if (perSecond <= 0) return std::string();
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
    if (CharToCTime(timecode.c_str()) != 0) return timecode;
    const std::string& ms = videoMs.empty() ? fileMs : videoMs;
    std::string fromMs = TimecodeFromMilliseconds(atof(ms.c_str()), atof(frameRate.c_str()));
    return fromMs.empty() ? timecode : fromMs;
}

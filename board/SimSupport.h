// Small helpers shared by the simulated board's files. Internal to board/.
#pragma once

#include <errno.h>
#include <linux/videodev2.h>
#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace simboard {

constexpr uint64_t kNsPerSecond = 1000000000ull;

inline uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * kNsPerSecond + uint64_t(ts.tv_nsec);
}

// steady_clock is CLOCK_MONOTONIC, so its waits share the periods' time base.
inline std::chrono::steady_clock::time_point AtNs(uint64_t ns)
{
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

inline timeval ToTimeval(uint64_t ns)
{
    timeval tv;
    tv.tv_sec = time_t(ns / kNsPerSecond);
    tv.tv_usec = suseconds_t((ns % kNsPerSecond) / 1000);
    return tv;
}

// The buffer type of an output or a capture node.
inline uint32_t NodeType(bool output) { return output ? V4L2_BUF_TYPE_VIDEO_OUTPUT : V4L2_BUF_TYPE_VIDEO_CAPTURE; }

// A failed video call: -1 with errno set, as the kernel reports it.
inline int Fail(int err)
{
    errno = err;
    return -1;
}

}  // namespace simboard

// ProbeDuration: the duration of a probed clip from what MediaInfoLib gives.
// Its timecode form ("HH:MM:SS:FF", the video's Duration/String4) is missing
// for very long clips; the milliseconds (the video's Duration, else the
// file's) and the frame rate then make the timecode.
#pragma once

#include <string>

// "HH:MM:SS:FF" from a duration in milliseconds and a frame rate; empty when
// either is unusable. Hours stop at 99, the most a timecode holds.
std::string TimecodeFromMilliseconds(double ms, double fps);

// The clip's duration as a timecode text: `timecode` when it reads as one,
// else the one made from the milliseconds; `timecode` as it was when neither
// gives a duration.
std::string ProbedDuration(const std::string& timecode, const std::string& videoMs, const std::string& fileMs,
                           const std::string& frameRate);

// DecodeCheck: whether FFmpeg, which plays the clips, can open a clip file
// and decode its first picture, and how long the file really is when its
// header states more than it holds (a file cut short in transfer). The
// media inspector runs it once for each new clip it probes: MediaInfo reads
// headers that FFmpeg may not be able to play.
#pragma once

#include <string>

struct DecodeCheck {
    bool playable = false;
    std::string reason;     // why it cannot be played
    // Seconds of pictures the file really holds when that is less than its
    // header states; negative when the header holds true.
    double heldSeconds = -1.0;
};

// Opens `path` with FFmpeg, decodes its first picture and checks that the
// file reaches the length its header states (to FFmpeg, or `statedSeconds`
// as another reader of it found). Safe on any thread.
DecodeCheck CheckClipDecodes(const std::string& path, double statedSeconds = 0.0);

// SubClipWriter: writes a new clip file made of frames [som, som + dur) of a
// source clip (New Copy), frame-exactly whatever the source's GOP.
//
// The pictures are decoded and encoded anew as intra-only MPEG-2 at the
// source's size, sampling (4:2:0 or 4:2:2) and field order, at a fixed fine
// quantiser: no picture of the copy depends on another, so the copy starts
// on its first frame exactly, and any later sub-clip of it is exact too. The
// sound tracks (PCM, as every clip of this house carries) are copied sample
// for sample, cut at the frame boundaries; any other sound coding is
// refused. The file is MXF OP1a, like every clip in the storage folder.
//
// Threads: one call at a time per object; Write runs on the caller's thread
// (the copier's worker) and may be abandoned through `abort`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class SubClipWriter {
public:
    // Writes the sub-clip at `target`, which must not exist (it is created
    // exclusively). Frames are counted from the source's first picture.
    // True when the file is complete; false with `error` set, and then no
    // file is left at `target`.
    static bool Write(const std::string& source, const std::string& target, int64_t somFrames, int64_t durFrames,
                      const std::atomic<bool>& abort, std::string& error);
};

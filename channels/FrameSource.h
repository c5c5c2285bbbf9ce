// FrameSource: what an output loop (OutputLoop) asks of the channel it drives,
// once a frame: the picture and the sound of that frame. The VDCP playback
// port and the Quarn channel each implement it with their own rules (routes
// and stills, channel states and timed starts).
//
// Every method runs on the channel's device thread only, and must keep the
// on-air rule: it never waits on a file, a decoder, a database, a client or a
// lock that anyone holds across such a wait. A picture that is not ready is
// no picture (the one on air is shown again), sound that is not ready is
// silence.
#pragma once

#include "media/SharedPicture.h"

#include <cstddef>
#include <cstdint>

// One frame as the source hands it to the loop.
typedef struct tag_OutputFrame {
    // This frame's new picture; left empty, the picture on air is queued again.
    SharedPicture picture;
    // The protocol's idle picture instead of `picture` (the loop makes it once).
    bool idle = false;
    // A clip is playing but its picture for this frame was not ready in time
    // (PlayHead::PictureLate): with no `picture`, the picture on air goes out
    // again where the clip's next one belonged, a repeat on air.
    bool late = false;
    // `audioBytes` bytes of sound in the device's format. The loop keeps the
    // buffer from frame to frame: a source that writes nothing sends the
    // previous frame's sound again, so a source silences it itself.
    uint8_t* audio = nullptr;
    size_t audioBytes = 0;
    // Ahead pacing only: the wall-clock time (100 ns units since 1970-01-01
    // UTC) at which a picture taken now goes on air. 0 with the other pacing.
    uint64_t onAirAt = 0;
} OutputFrame;

class FrameSource {
public:
    // When the loop takes a frame from the source.
    enum class Pacing {
        // Once the device has given a buffer back: a change of route shows at
        // the first possible frame.
        WhenBufferFree,
        // Before the buffer comes back, for the buffer that comes back next:
        // the take's own time never eats into the buffer's period, and the
        // moment the picture goes on air is known when it is taken (timed starts).
        Ahead,
    };

    virtual ~FrameSource() = default;

    virtual Pacing TakePacing() const = 0;
    // The luma of the protocol's idle picture (UYVY, U and V 128).
    virtual uint8_t IdleLuma() const = 0;
    // Streaming has started with `buffers` buffers in the device's queue.
    virtual void OutputStarted(size_t buffers) { (void)buffers; }
    // Fills `frame` for this frame. False: nothing goes out this turn, and
    // the loop asks again at once without spending a buffer (a timed start
    // that has just fallen due is carried out rather than the old picture
    // shown once more).
    virtual bool TakeFrame(OutputFrame& frame) = 0;
};

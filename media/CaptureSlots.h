// CaptureSlots: the queue between a recording port's capture thread and its
// record head's encoder thread (internal to RecordHead). A fixed pool of
// frame slots, sized once for the device: the capture side copies a picture
// and its sound into a free slot and queues it, or finds none free and the
// frame is lost; the encoder side takes queued slots in order and gives
// them back. Neither side allocates while a recording runs, and the capture
// side never waits for the encoder.
//
// Threads: Reset while neither side runs; Put from the capture thread; End
// from either; Take, At and Give from the encoder thread.
//
// Lock: lock guards the free and ready lists and `ended`; it is held only to
// move a slot index, never across a copy, an encode or a write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

class CaptureSlots {
public:
    struct Frame {
        std::vector<uint8_t> picture;   // device layout
        std::vector<uint8_t> audio;     // room for the largest frame of interleaved device audio
        uint32_t samples = 0;           // sample frames of it this frame carries
    };

    // Frames the queue holds: about half a second at 25 frames a second,
    // enough to ride out a slow disk write or the reopening of the file at
    // the start of a recording.
    static constexpr int kSlots = 12;

    // Empties the queue and sizes the slots for the device (kept when the
    // sizes have not changed): `audioBytes` holds the largest frame's sound,
    // of `sampleSize` bytes a sample frame. False when the memory cannot be had.
    bool Reset(size_t pictureBytes, size_t audioBytes, size_t sampleSize);
    // Copies one frame into a free slot and queues it: the picture and
    // `samples` sample frames of sound (as many as fit), `audio` null being
    // silence. False: no slot was free, the frame is not kept.
    bool Put(const uint8_t* picture, const uint8_t* audio, uint32_t samples);
    // No more frames come: Take reports the end once the queue is empty.
    void End();
    // The oldest queued slot, waiting at most `wait` for one; -1 when none
    // came. `ended`: the capture has ended and nothing is left queued.
    int Take(std::chrono::milliseconds wait, bool& ended);
    const Frame& At(int slot) const { return pool[size_t(slot)]; }
    // A slot taken and done with goes back to the free list.
    void Give(int slot);

private:
    std::vector<Frame> pool;            // kSlots slots, kept between recordings
    size_t frameBytes = 0;              // bytes of one sample frame of the device
    std::mutex lock;                    // guards freeSlots, readySlots, readyHead, readyCount, ended
    std::condition_variable wake;       // a slot is ready, or the capture ended
    std::vector<int> freeSlots;         // a stack; reserved, never reallocates
    std::vector<int> readySlots;        // a ring of kSlots
    size_t readyHead = 0, readyCount = 0;
    bool ended = false;
};

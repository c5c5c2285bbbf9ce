// PictureTap: a small copy of what an output has on air, for the status page.
// The device thread offers each picture it queues; about once a second the
// tap scales one down (nearest pixel, Y'CbCr kept as is) into a buffer of its
// own and swaps it in under a lock held only for the swap; the device thread
// only tries that lock, so a reader copying a thumbnail never holds up the air
// (the picture is then offered again at the next frame).
//
// Offer, Clear: the device thread only. Take: any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

// A small picture: three planes (Y', Cb, Cr) of width x height bytes each,
// limited range as the device had them.
typedef struct tag_Thumbnail {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, cb, cr;
    uint64_t serial = 0;   // grows with every new picture taken
} Thumbnail;

class PictureTap {
public:
    // Width of a thumbnail in pixels (less for a narrower picture).
    static constexpr int kWidth = 320;
    // Pictures are sampled at most this often: a status page refreshes about once a second.
    static constexpr int64_t kIntervalNs = 1000000000;

    // `picture` is UYVY in the device layout, 2 * width bytes a line, `lines`
    // lines; `firstHalfOnly` when the lines hold the two fields one after the
    // other (sampling then keeps to the first field). `nowNs` is CLOCK_MONOTONIC.
    void Offer(const uint8_t* picture, int width, int lines, bool firstHalfOnly, int64_t nowNs);
    // Copies the latest thumbnail; false when none was taken since the last Clear.
    bool Take(Thumbnail& out) const;
    // A thumbnail is there to take.
    bool Ready() const;
    // The output stopped streaming: no picture until the next Offer.
    void Clear();

private:
    // Device thread only.
    Thumbnail back;
    int64_t lastOfferNs = 0;
    bool offered = false;
    uint64_t serial = 0;

    mutable std::mutex mx;   // guards front and haveFront; held for a swap or a copy only
    Thumbnail front;
    bool haveFront = false;
};

#include "channels/PictureTap.h"

#include <algorithm>
#include <utility>

void PictureTap::Offer(const uint8_t* picture, int width, int lines, bool firstHalfOnly, int64_t nowNs)
{
    if (!picture || width < 2 || lines < 2) return;
    if (offered && nowNs - lastOfferNs < kIntervalNs) return;
    offered = true;
    lastOfferNs = nowNs;

    const int srcLines = firstHalfOnly ? lines / 2 : lines;
    const int tw = std::min(kWidth, width);
    // Square pixels assumed: the thumbnail keeps the picture's line count ratio.
    const int th = std::max(1, int(int64_t(tw) * srcLines / width));
    back.width = tw;
    back.height = th;
    const size_t n = size_t(tw) * size_t(th);
    back.y.resize(n);
    back.cb.resize(n);
    back.cr.resize(n);
    const size_t pitch = size_t(2) * size_t(width);
    for (int ty = 0; ty < th; ++ty) {
        const uint8_t* line = picture + size_t(int64_t(ty) * srcLines / th) * pitch;
        for (int tx = 0; tx < tw; ++tx) {
            const int sx = int(int64_t(tx) * width / tw);
            const uint8_t* pair = line + size_t(sx & ~1) * 2;   // U Y0 V Y1
            const size_t at = size_t(ty) * size_t(tw) + size_t(tx);
            back.cb[at] = pair[0];
            back.y[at] = pair[(sx & 1) ? 3 : 1];
            back.cr[at] = pair[2];
        }
    }
    back.serial = ++serial;
    // A reader copying the last thumbnail holds mx: this one is dropped
    // rather than the device thread kept waiting; the next comes a second later.
    std::unique_lock<std::mutex> lk(mx, std::try_to_lock);
    if (!lk) {
        offered = false;
        return;
    }
    std::swap(front, back);
    haveFront = true;
}

bool PictureTap::Take(Thumbnail& out) const
{
    std::lock_guard<std::mutex> lk(mx);
    if (!haveFront) return false;
    out = front;
    return true;
}

bool PictureTap::Ready() const
{
    std::lock_guard<std::mutex> lk(mx);
    return haveFront;
}

void PictureTap::Clear()
{
    offered = false;
    std::lock_guard<std::mutex> lk(mx);
    haveFront = false;
}

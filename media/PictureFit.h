// PictureFit: turns decoded pictures into the device's picture (packed UYVY
// at the channel's size) on the video decode thread, so that delivery is a
// plain copy whatever the clip's size. Internal to the media engine.
//
// Geometry goes by display aspect ratio: a picture whose aspect differs from
// the channel's is pillarboxed or letterboxed in black (Y 16, chroma 128),
// never stretched. Interlaced pictures on an interlaced channel are scaled
// field by field, so motion survives an up- or down-conversion without the
// two fields being blended into each other.
//
// Not thread safe: one decode thread uses it. Pictures it makes come from a
// pool of its own and stay valid after it is gone.
#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

#include <cstdint>

struct SwsContext;
class PicturePool;

class PictureFit {
public:
    // Where a picture goes in the device picture, in pixels and lines.
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
        bool operator==(const Rect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    };

    // A device picture of `width` x `lines` (both fields woven when
    // `interlaced`).
    PictureFit(int width, int lines, bool interlaced);
    ~PictureFit();
    PictureFit(const PictureFit&) = delete;
    PictureFit& operator=(const PictureFit&) = delete;

    // The display aspect ratio of a channel: 4:3 for the 720 (or 704) wide
    // standard-definition rasters, whose pixels are not square; otherwise
    // its pixels are square.
    static AVRational ChannelAspect(int width, int lines);
    // The display aspect ratio of a coded picture (`sar` may be 0/1 when the
    // clip does not say): the sample aspect over the whole coded picture.
    // Without one, a picture of the channel's own size fills it, a
    // standard-definition raster is 4:3, anything else has square pixels.
    static AVRational PictureAspect(int width, int height, AVRational sar, int channelWidth, int channelLines);
    // The part of a `width` x `lines` device picture of aspect `channel`
    // that a picture of aspect `picture` fills: centred, on even pixels and
    // (so that fields keep their parity) even lines.
    static Rect Place(AVRational picture, AVRational channel, int width, int lines);

    // Converts `src` into `dst` (unreferenced first; given a pooled UYVY
    // buffer of the device size). `blankingLines` coded lines at the top of
    // `src` are left out; `interlaced` says the source is. False (dst left
    // empty) when the picture cannot be converted.
    bool Convert(const AVFrame* src, int blankingLines, bool interlaced, AVFrame* dst);

    // Device pictures of every PictureFit of the process that are still
    // allocated (queued, held, or free in a pool that is not gone yet).
    static int LiveBuffers();

    int Width() const { return width; }
    int Lines() const { return lines; }
    // Bytes of one device picture line.
    int Pitch() const { return 2 * width; }

private:
    // Paints everything of `dst` outside `r` black.
    void FillBars(uint8_t* dst, const Rect& r) const;

    const int width;
    const int lines;
    const bool interlaced;
    const AVRational channelAspect;
    PicturePool* pool = nullptr;
    SwsContext* sws = nullptr;   // made again whenever the pictures change size or format
};

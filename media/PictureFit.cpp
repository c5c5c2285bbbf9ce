#include "media/PictureFit.h"

#include "media/PicturePool.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

// Aspect ratios this close (relative) count as the same: 1.0% covers the
// rounding of 704/720-wide rasters and of the aspect codes of MPEG-2.
constexpr double kAspectTolerance = 0.01;
// UYVY black: U 128, Y 16, V 128, Y 16.
constexpr uint8_t kBlackPair[4] = {0x80, 0x10, 0x80, 0x10};

bool StandardDefinition(int width, int lines)
{
    return (width == 720 || width == 704) && (lines == 576 || lines == 480 || lines == 486);
}

AVRational Reduced(int64_t num, int64_t den)
{
    AVRational r{0, 1};
    av_reduce(&r.num, &r.den, num, den, INT32_MAX);
    return r;
}

// One line of planar 4:2:2 (`width` luma samples, even) packed as UYVY: a
// picture of the output's own size and sampling only changes its byte order,
// which is done here rather than through a scaler context at a fraction of
// the cost.
void PackUyvyLine(const uint8_t* y, const uint8_t* u, const uint8_t* v, uint8_t* out, int width)
{
    int i = 0;   // chroma pairs done
    const int pairs = width / 2;
#ifdef __SSE2__
    for (; i + 16 <= pairs; i += 16) {
        const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + i));
        const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        const __m128i y0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i));
        const __m128i y1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 2 * i + 16));
        const __m128i uvLo = _mm_unpacklo_epi8(cb, cr);   // U0 V0 U1 V1 ...
        const __m128i uvHi = _mm_unpackhi_epi8(cb, cr);
        __m128i* o = reinterpret_cast<__m128i*>(out + 4 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi8(uvLo, y0));   // U0 Y0 V0 Y1 ...
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi8(uvLo, y0));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi8(uvHi, y1));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi8(uvHi, y1));
    }
#endif
    for (; i < pairs; i++) {
        out[4 * i] = u[i];
        out[4 * i + 1] = y[2 * i];
        out[4 * i + 2] = v[i];
        out[4 * i + 3] = y[2 * i + 1];
    }
}

}  // namespace

int PictureFit::LiveBuffers() { return PicturePool::LiveBuffers(); }

PictureFit::PictureFit(int w, int l, bool i)
    : width(std::max(w, 0)), lines(std::max(l, 0)), interlaced(i), channelAspect(ChannelAspect(w, l))
{
    if (width > 0 && lines > 0) pool = PicturePool::Create(size_t(Pitch()) * size_t(lines));
}

PictureFit::~PictureFit()
{
    sws_freeContext(sws);
    // Pictures still queued keep their buffers; the pool goes with the last.
    PicturePool::Close(pool);
}

AVRational PictureFit::ChannelAspect(int w, int l)
{
    if (w <= 0 || l <= 0) return AVRational{0, 1};
    if (StandardDefinition(w, l)) return AVRational{4, 3};
    return Reduced(w, l);
}

AVRational PictureFit::PictureAspect(int w, int h, AVRational sar, int channelWidth, int channelLines)
{
    if (w <= 0 || h <= 0) return AVRational{0, 1};
    if (sar.num > 0 && sar.den > 0) return Reduced(int64_t(w) * sar.num, int64_t(h) * sar.den);
    if (w == channelWidth && h == channelLines) return ChannelAspect(channelWidth, channelLines);
    if (StandardDefinition(w, h) || (w == 720 && (h == 608 || h == 512))) return AVRational{4, 3};
    return Reduced(w, h);
}

PictureFit::Rect PictureFit::Place(AVRational picture, AVRational channel, int w, int l)
{
    Rect r;
    r.w = w;
    r.h = l;
    const double p = av_q2d(picture), c = av_q2d(channel);
    if (!(p > 0) || !(c > 0) || std::fabs(p / c - 1.0) < kAspectTolerance) return r;
    if (p < c) {
        // Narrower than the channel: bars left and right.
        r.w = std::clamp(int(std::lround(w * p / c / 2)) * 2, 2, w);
        r.x = ((w - r.w) / 2) & ~1;
    } else {
        // Wider: bars above and below.
        r.h = std::clamp(int(std::lround(l * c / p / 2)) * 2, 2, l);
        r.y = ((l - r.h) / 2) & ~1;
    }
    return r;
}

void PictureFit::FillBars(uint8_t* dst, const Rect& r) const
{
    auto black = [](uint8_t* at, int pixels) {
        for (int x = 0; x + 1 < pixels; x += 2, at += 4) memcpy(at, kBlackPair, 4);
    };
    const size_t pitch = size_t(Pitch());
    for (int y = 0; y < lines; y++) {
        uint8_t* line = dst + size_t(y) * pitch;
        if (y < r.y || y >= r.y + r.h) {
            black(line, width);
            continue;
        }
        black(line, r.x);
        black(line + 2 * size_t(r.x + r.w), width - r.x - r.w);
    }
}

bool PictureFit::Convert(const AVFrame* src, int blankingLines, bool srcInterlaced, AVFrame* dst)
{
    av_frame_unref(dst);
    if (!pool || !src || src->width <= 0 || src->height <= 0) return false;
    const AVPixelFormat format = AVPixelFormat(src->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc) return false;
    const bool palette = (desc->flags & AV_PIX_FMT_FLAG_PAL) != 0;

    const uint8_t* planes[4] = {src->data[0], src->data[1], src->data[2], src->data[3]};
    int strides[4] = {src->linesize[0], src->linesize[1], src->linesize[2], src->linesize[3]};
    int srcH = src->height;
    if (blankingLines > 0 && srcH > blankingLines && !palette) {
        for (int p = 0; p < 4 && planes[p]; p++) {
            int skip = (p == 1 || p == 2) ? (blankingLines >> desc->log2_chroma_h) : blankingLines;
            planes[p] += ptrdiff_t(skip) * strides[p];
        }
        srcH -= blankingLines;
    }

    const AVRational aspect = PictureAspect(src->width, src->height, src->sample_aspect_ratio, width, lines);
    const Rect r = Place(aspect, channelAspect, width, lines);
    const bool byField = interlaced && srcInterlaced && !palette && srcH >= 4 && r.h >= 2;
    const int fields = byField ? 2 : 1;
    const int inH = srcH / fields;
    const int outH = r.h / fields;

    // A 4:2:2 picture of the output's raster fills it as it is: repacked
    // line for line (fields stay where they are), no scaler.
    const bool asItIs = format == AV_PIX_FMT_YUV422P && src->width == width && srcH == lines && r.w == width &&
                        r.h == lines && width % 2 == 0;
    if (!asItIs) {
        sws = sws_getCachedContext(sws, src->width, inH, format, r.w, outH, AV_PIX_FMT_UYVY422, SWS_BICUBIC, nullptr,
                                   nullptr, nullptr);
        if (!sws) return false;
    }
    AVBufferRef* buf = pool->Get();
    if (!buf) return false;
    dst->buf[0] = buf;
    dst->data[0] = buf->data;
    dst->linesize[0] = Pitch();
    dst->width = width;
    dst->height = lines;
    dst->format = AV_PIX_FMT_UYVY422;
    dst->interlaced_frame = interlaced;
    dst->top_field_first = src->top_field_first;

    if (asItIs) {
        for (int l = 0; l < lines; l++)
            PackUyvyLine(planes[0] + ptrdiff_t(l) * strides[0], planes[1] + ptrdiff_t(l) * strides[1],
                         planes[2] + ptrdiff_t(l) * strides[2], buf->data + size_t(l) * size_t(Pitch()), width);
        return true;
    }
    FillBars(buf->data, r);
    for (int f = 0; f < fields; f++) {
        const uint8_t* in[4] = {};
        int inStride[4] = {};
        for (int p = 0; p < 4 && planes[p]; p++) {
            // A field is every other line of the frame, chroma included (4:2:0
            // interlaced chroma alternates its lines between the fields too).
            in[p] = planes[p] + ptrdiff_t(f) * strides[p];
            inStride[p] = strides[p] * fields;
        }
        uint8_t* out[4] = {buf->data + size_t(r.y + f) * size_t(Pitch()) + 2 * size_t(r.x), nullptr, nullptr,
                           nullptr};
        int outStride[4] = {Pitch() * fields, 0, 0, 0};
        if (sws_scale(sws, in, inStride, 0, inH, out, outStride) <= 0) {
            av_frame_unref(dst);
            return false;
        }
    }
    return true;
}

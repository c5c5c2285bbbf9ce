#include "storage/DecodeCheck.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Packets read for the first picture before giving up: far more than any
// long-GOP coder holds back before its first picture.
constexpr int kFirstPicturePackets = 200;
// A header may state a little more than the file holds (rounding, a last
// picture's duration); more than this is a file cut short.
constexpr double kLengthSlack = 0.5;

std::string AvText(int err)
{
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(err, buf, sizeof(buf)) < 0) snprintf(buf, sizeof(buf), "error %d", err);
    return buf;
}

struct InputCloser {
    void operator()(AVFormatContext* ic) const { avformat_close_input(&ic); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// 1: a good picture came out; 0: none yet; negative: the decoder's error.
int ReceivePicture(AVCodecContext* dec, AVFrame* frame)
{
    int r = avcodec_receive_frame(dec, frame);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    const bool damaged = frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT);
    av_frame_unref(frame);
    return damaged ? AVERROR_INVALIDDATA : 1;
}

// True when `pkt` alone decodes to a good picture.
bool DecodesAlone(AVCodecContext* dec, AVPacket* pkt, AVFrame* frame)
{
    avcodec_flush_buffers(dec);
    if (avcodec_send_packet(dec, pkt) < 0) return false;
    int got = ReceivePicture(dec, frame);
    if (got == 0 && avcodec_send_packet(dec, nullptr) >= 0) got = ReceivePicture(dec, frame);
    return got > 0;
}

// Seconds from the stream's start to the end of its last whole picture,
// read packet by packet from the start; negative when unknown. Only the last
// picture is decoded, and only for intra-only codecs, where it stands alone:
// a file cut short may end in part of a picture.
double HeldSeconds(AVFormatContext* ic, int videoIndex, AVCodecContext* dec, AVPacket* pkt, AVFrame* frame)
{
    AVStream* st = ic->streams[videoIndex];
    if (avformat_seek_file(ic, videoIndex, INT64_MIN, 0, 0, AVSEEK_FLAG_BACKWARD) < 0) return -1.0;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    std::unique_ptr<AVPacket, PacketFreer> last(av_packet_alloc());
    if (!last) return -1.0;
    int64_t end = AV_NOPTS_VALUE, endBefore = AV_NOPTS_VALUE;
    int64_t count = 0;
    while (av_read_frame(ic, pkt) >= 0) {
        if (pkt->stream_index == videoIndex) {
            count++;
            int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (ts != AV_NOPTS_VALUE) {
                endBefore = end;
                end = std::max(end == AV_NOPTS_VALUE ? ts : end, ts + std::max<int64_t>(pkt->duration, 0));
            }
            av_packet_unref(last.get());
            av_packet_move_ref(last.get(), pkt);
        }
        av_packet_unref(pkt);
    }
    const AVCodecDescriptor* desc = avcodec_descriptor_get(st->codecpar->codec_id);
    if (count > 0 && desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY) && !DecodesAlone(dec, last.get(), frame)) {
        count--;
        end = endBefore;
    }
    if (count == 0) return 0.0;
    if (end != AV_NOPTS_VALUE) return double(end - start) * av_q2d(st->time_base);
    AVRational rate = av_guess_frame_rate(ic, st, nullptr);
    return rate.num > 0 && rate.den > 0 ? double(count) / av_q2d(rate) : -1.0;
}

// The length the header states, in seconds; 0 when it states none.
double StatedSeconds(AVFormatContext* ic, AVStream* st)
{
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) return double(st->duration) * av_q2d(st->time_base);
    if (ic->duration > 0 && ic->duration != AV_NOPTS_VALUE) return double(ic->duration) / AV_TIME_BASE;
    return 0.0;
}

// True when a picture can be read near the end the header states.
bool ReachesStatedEnd(AVFormatContext* ic, int videoIndex, double stated, AVPacket* pkt)
{
    AVStream* st = ic->streams[videoIndex];
    AVRational rate = av_guess_frame_rate(ic, st, nullptr);
    const double frame = rate.num > 0 && rate.den > 0 ? 1.0 / av_q2d(rate) : 0.04;
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    const int64_t target = start + int64_t(std::max(0.0, stated - kLengthSlack - frame) / av_q2d(st->time_base));
    if (avformat_seek_file(ic, videoIndex, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
    while (av_read_frame(ic, pkt) >= 0) {
        bool video = pkt->stream_index == videoIndex;
        int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        av_packet_unref(pkt);
        if (!video) continue;
        // A seek without an index lands where it can: the picture found
        // must lie near the stated end.
        return ts != AV_NOPTS_VALUE && double(ts - start) * av_q2d(st->time_base) + kLengthSlack + frame >= stated;
    }
    return false;
}

}  // namespace

DecodeCheck CheckClipDecodes(const std::string& path, double statedSeconds)
{
    DecodeCheck out;
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) {
        out.reason = "not a regular file";
        return out;
    }
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        out.reason = "FFmpeg cannot open it (" + AvText(r) + ")";
        return out;
    }
    std::unique_ptr<AVFormatContext, InputCloser> ic(raw);
    // MXF headers describe their streams: no stream probe, whose decodes
    // would cost more than the one this check makes (a UHD JPEG 2000
    // picture takes most of a second).
    const int videoIndex = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex < 0) {
        out.reason = "no video stream";
        return out;
    }
    AVStream* st = ic->streams[videoIndex];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) {
        out.reason = std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id);
        return out;
    }
    std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
    std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
    if (!dec || !pkt || !frame || avcodec_parameters_to_context(dec.get(), st->codecpar) < 0) {
        out.reason = "out of memory";
        return out;
    }
    dec->pkt_timebase = st->time_base;
    // As the playhead decodes: a damaged picture is an error, not concealed.
    dec->err_recognition |= AV_EF_EXPLODE;
    dec->thread_count = 1;   // errors come back with the packet that caused them
    if ((r = avcodec_open2(dec.get(), codec, nullptr)) < 0) {
        out.reason = std::string("cannot open the ") + codec->name + " decoder (" + AvText(r) + ")";
        return out;
    }
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (int(i) != videoIndex) ic->streams[i]->discard = AVDISCARD_ALL;

    int got = 0;
    int packets = 0;
    while (got == 0 && packets < kFirstPicturePackets) {
        r = av_read_frame(ic.get(), pkt.get());
        if (r < 0) {
            // The end of the file: what the decoder holds back comes out now.
            avcodec_send_packet(dec.get(), nullptr);
            got = ReceivePicture(dec.get(), frame.get());
            if (got == 0) got = AVERROR_EOF;
            break;
        }
        if (pkt->stream_index != videoIndex) {
            av_packet_unref(pkt.get());
            continue;
        }
        packets++;
        r = avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN)) {
            got = r;
            break;
        }
        got = ReceivePicture(dec.get(), frame.get());
    }
    if (got <= 0) {
        out.reason = got == 0 || got == AVERROR_EOF ? std::string("no picture could be decoded")
                                                    : std::string("its first picture cannot be decoded (") +
                                                          codec->name + ": " + AvText(got) + ")";
        return out;
    }
    out.playable = true;

    const double stated = std::max(statedSeconds, StatedSeconds(ic.get(), st));
    if (stated > kLengthSlack && !ReachesStatedEnd(ic.get(), videoIndex, stated, pkt.get())) {
        const double held = HeldSeconds(ic.get(), videoIndex, dec.get(), pkt.get(), frame.get());
        if (held >= 0 && held + kLengthSlack < stated) out.heldSeconds = held;
    }
    return out;
}

#include "media/SubClipWriter.h"

#include "media/ErrMsg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Fixed quantiser of the copy's pictures: 2 is near the finest MPEG-2 has,
// so a copy loses as little as one generation can.
constexpr int kQuantiser = 2;

struct AudioTrack {
    int in = -1;          // source stream index
    AVStream* out = nullptr;
    int bytesPerSample = 0;   // all channels of one sample frame
    int64_t written = 0;      // sample frames written
};

// Everything one copy holds, freed on every way out.
class Copy {
public:
    Copy(const std::string& src, const std::string& dst, int64_t som, int64_t dur, const std::atomic<bool>& abort,
         std::string& error)
        : src(src), dst(dst), som(som), dur(dur), abort(abort), error(error)
    {
    }
    ~Copy()
    {
        av_frame_free(&frame);
        av_packet_free(&pkt);
        av_packet_free(&outPkt);
        avcodec_free_context(&dec);
        avcodec_free_context(&enc);
        if (out) {
            if (out->pb) avio_closep(&out->pb);
            avformat_free_context(out);
        }
        avformat_close_input(&in);
        if (!complete && created) unlink(dst.c_str());
    }

    bool Run()
    {
        return OpenSource() && OpenTarget() && Pump() && Finish();
    }

private:
    bool Fail(const std::string& what, int err = 0)
    {
        error = what + (err ? std::string(": ") + ErrMsg(err).c_str() : std::string());
        return false;
    }

    bool OpenSource()
    {
        int ret = avformat_open_input(&in, ("file:" + src).c_str(), nullptr, nullptr);
        if (ret < 0) return Fail("cannot open the source", ret);
        if ((ret = avformat_find_stream_info(in, nullptr)) < 0) return Fail("cannot read the source", ret);
        video = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (video < 0) return Fail("the source has no pictures");
        AVStream* vs = in->streams[video];
        rate = av_guess_frame_rate(in, vs, nullptr);
        if (rate.num <= 0 || rate.den <= 0) return Fail("the source has no frame rate");
        const AVCodec* dc = avcodec_find_decoder(vs->codecpar->codec_id);
        if (!dc || !(dec = avcodec_alloc_context3(dc))) return Fail("no decoder for the source's pictures");
        avcodec_parameters_to_context(dec, vs->codecpar);
        dec->thread_count = 1;
        if ((ret = avcodec_open2(dec, dc, nullptr)) < 0) return Fail("cannot open the picture decoder", ret);
        for (unsigned i = 0; i < in->nb_streams; ++i) {
            const AVCodecParameters* p = in->streams[i]->codecpar;
            if (p->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            const int bits = av_get_bits_per_sample(p->codec_id);
            if (bits <= 0 || p->ch_layout.nb_channels <= 0 || p->sample_rate <= 0)
                return Fail("sound track " + std::to_string(i) + " is not PCM");
            AudioTrack t;
            t.in = int(i);
            t.bytesPerSample = bits / 8 * p->ch_layout.nb_channels;
            audio.push_back(t);
        }
        return true;
    }

    bool OpenTarget()
    {
        int ret = avformat_alloc_output_context2(&out, nullptr, "mxf", nullptr);
        if (ret < 0 || !out) return Fail("cannot make an MXF file", ret);
        const AVCodec* ec = avcodec_find_encoder(AV_CODEC_ID_MPEG2VIDEO);
        if (!ec || !(enc = avcodec_alloc_context3(ec))) return Fail("no MPEG-2 encoder");
        const AVStream* vs = in->streams[video];
        enc->width = dec->width;
        enc->height = dec->height;
        enc->pix_fmt = dec->pix_fmt == AV_PIX_FMT_YUV422P ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
        if (dec->pix_fmt != AV_PIX_FMT_YUV422P && dec->pix_fmt != AV_PIX_FMT_YUV420P)
            return Fail(std::string("pictures in ") + (av_get_pix_fmt_name(dec->pix_fmt) ? av_get_pix_fmt_name(dec->pix_fmt) : "an unknown layout") +
                        " cannot be copied");
        enc->time_base = av_inv_q(rate);
        enc->framerate = rate;
        enc->sample_aspect_ratio = vs->codecpar->sample_aspect_ratio.num > 0 ? vs->codecpar->sample_aspect_ratio
                                                                              : AVRational{1, 1};
        enc->gop_size = 1;
        enc->max_b_frames = 0;
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * kQuantiser;
        const AVFieldOrder fo = vs->codecpar->field_order;
        if (fo != AV_FIELD_UNKNOWN && fo != AV_FIELD_PROGRESSIVE) {
            enc->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
            enc->field_order = fo;
        }
        if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((ret = avcodec_open2(enc, ec, nullptr)) < 0) return Fail("cannot open the MPEG-2 encoder", ret);
        AVStream* ov = avformat_new_stream(out, nullptr);
        if (!ov) return Fail("no memory");
        avcodec_parameters_from_context(ov->codecpar, enc);
        ov->time_base = enc->time_base;
        ov->avg_frame_rate = rate;
        for (AudioTrack& t : audio) {
            t.out = avformat_new_stream(out, nullptr);
            if (!t.out) return Fail("no memory");
            avcodec_parameters_copy(t.out->codecpar, in->streams[t.in]->codecpar);
            t.out->codecpar->codec_tag = 0;
            t.out->time_base = AVRational{1, t.out->codecpar->sample_rate};
        }
        // Claimed exclusively: nothing there is ever overwritten, and what
        // is made here is ours to remove on failure.
        const int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return Fail("cannot create the file: " + std::string(strerror(errno)));
        created = true;
        close(fd);
        if ((ret = avio_open(&out->pb, ("file:" + dst).c_str(), AVIO_FLAG_WRITE)) < 0)
            return Fail("cannot open the file", ret);
        if ((ret = avformat_write_header(out, nullptr)) < 0) return Fail("cannot write the header", ret);
        frame = av_frame_alloc();
        pkt = av_packet_alloc();
        outPkt = av_packet_alloc();
        if (!frame || !pkt || !outPkt) return Fail("no memory");
        return true;
    }

    // Source frame number of a picture time stamp.
    int64_t FrameOf(int64_t ts) const
    {
        const AVStream* vs = in->streams[video];
        const int64_t start = vs->start_time == AV_NOPTS_VALUE ? 0 : vs->start_time;
        return av_rescale_q_rnd(ts - start, vs->time_base, av_inv_q(rate),
                                AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    }

    // Reads from the source's start, which is always right whatever its
    // index holds: each picture is known by its time stamp, and the pictures
    // before the SOM are decoded and dropped.
    bool Pump()
    {
        int ret;
        while (!videoDone || !AudioDone()) {
            if (abort) return Fail("abandoned");
            ret = av_read_frame(in, pkt);
            if (ret == AVERROR_EOF) break;
            if (ret < 0) return Fail("cannot read the source", ret);
            bool ok = true;
            if (pkt->stream_index == video && !videoDone)
                ok = Decode(pkt);
            else
                for (AudioTrack& t : audio)
                    if (t.in == pkt->stream_index) ok = CopySound(t, pkt);
            av_packet_unref(pkt);
            if (!ok) return false;
        }
        if (!videoDone && !Decode(nullptr)) return false;
        if (picturesOut < dur) return Fail("the source ends after " + std::to_string(picturesOut) + " of the frames");
        return true;
    }

    bool AudioDone() const
    {
        for (const AudioTrack& t : audio)
            if (t.written < SoundEnd(t) - SoundStart(t)) return false;
        return true;
    }
    int64_t SoundStart(const AudioTrack& t) const
    {
        return av_rescale_q(som, av_inv_q(rate), AVRational{1, t.out->codecpar->sample_rate});
    }
    int64_t SoundEnd(const AudioTrack& t) const
    {
        return av_rescale_q(som + dur, av_inv_q(rate), AVRational{1, t.out->codecpar->sample_rate});
    }

    bool Decode(AVPacket* p)
    {
        int ret = avcodec_send_packet(dec, p);
        if (ret < 0 && ret != AVERROR_EOF) return Fail("cannot decode the source's pictures", ret);
        for (;;) {
            ret = avcodec_receive_frame(dec, frame);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
            if (ret < 0) return Fail("cannot decode the source's pictures", ret);
            const int64_t ts = frame->best_effort_timestamp;
            const int64_t n = ts == AV_NOPTS_VALUE ? nextPicture : FrameOf(ts);
            nextPicture = n + 1;
            if (n >= som && n < som + dur && picturesOut < dur) {
                if (n != som + picturesOut) {
                    av_frame_unref(frame);
                    return Fail("the source's picture " + std::to_string(som + picturesOut) + " is missing");
                }
                frame->pts = picturesOut++;
                frame->pict_type = AV_PICTURE_TYPE_NONE;
                const bool ok = Encode(frame);
                av_frame_unref(frame);
                if (!ok) return false;
            } else {
                av_frame_unref(frame);
            }
            if (picturesOut == dur) {
                videoDone = true;
                return Encode(nullptr);
            }
        }
        return true;
    }

    bool Encode(AVFrame* f)
    {
        int ret = avcodec_send_frame(enc, f);
        if (ret < 0) return Fail("cannot encode a picture", ret);
        for (;;) {
            ret = avcodec_receive_packet(enc, outPkt);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
            if (ret < 0) return Fail("cannot encode a picture", ret);
            av_packet_rescale_ts(outPkt, enc->time_base, out->streams[0]->time_base);
            outPkt->stream_index = 0;
            ret = av_interleaved_write_frame(out, outPkt);
            if (ret < 0) return Fail("cannot write the file", ret);
        }
    }

    // The part of a PCM packet that falls inside the marks, sample for sample.
    bool CopySound(AudioTrack& t, AVPacket* p)
    {
        if (p->pts == AV_NOPTS_VALUE || t.bytesPerSample <= 0) return true;
        const AVStream* as = in->streams[t.in];
        const int64_t rateBase = t.out->codecpar->sample_rate;
        const int64_t start = as->start_time == AV_NOPTS_VALUE ? 0 : as->start_time;
        const int64_t first = av_rescale_q(p->pts - start, as->time_base, AVRational{1, int(rateBase)});
        const int64_t count = p->size / t.bytesPerSample;
        const int64_t from = std::max(first, SoundStart(t) + t.written);
        const int64_t to = std::min(first + count, SoundEnd(t));
        if (to <= from) return true;
        AVPacket* cut = av_packet_alloc();
        if (!cut || av_new_packet(cut, int((to - from) * t.bytesPerSample)) < 0) {
            av_packet_free(&cut);
            return Fail("no memory");
        }
        memcpy(cut->data, p->data + (from - first) * t.bytesPerSample, size_t(cut->size));
        cut->pts = cut->dts = from - SoundStart(t);
        cut->duration = to - from;
        cut->stream_index = t.out->index;
        // The muxer may have chosen its own time base for the track.
        av_packet_rescale_ts(cut, AVRational{1, int(rateBase)}, t.out->time_base);
        t.written = to - SoundStart(t);
        const int ret = av_interleaved_write_frame(out, cut);
        av_packet_free(&cut);
        if (ret < 0) return Fail("cannot write the file", ret);
        return true;
    }

    bool Finish()
    {
        if (abort) return Fail("abandoned");
        int ret = av_write_trailer(out);
        if (ret < 0) return Fail("cannot finish the file", ret);
        if (out->pb->error < 0) return Fail("cannot write the file", out->pb->error);
        avio_flush(out->pb);
        if (out->pb->error < 0) return Fail("cannot write the file", out->pb->error);
        ret = avio_closep(&out->pb);
        if (ret < 0) return Fail("cannot close the file", ret);
        complete = true;
        return true;
    }

    const std::string& src;
    const std::string& dst;
    const int64_t som, dur;
    const std::atomic<bool>& abort;
    std::string& error;
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVCodecContext* dec = nullptr;
    AVCodecContext* enc = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    AVPacket* outPkt = nullptr;
    int video = -1;
    AVRational rate{0, 1};
    std::vector<AudioTrack> audio;
    int64_t nextPicture = 0;
    int64_t picturesOut = 0;
    bool videoDone = false;
    bool created = false;
    bool complete = false;
};

}  // namespace

bool SubClipWriter::Write(const std::string& source, const std::string& target, int64_t somFrames, int64_t durFrames,
                          const std::atomic<bool>& abort, std::string& error)
{
    if (somFrames < 0 || durFrames <= 0) {
        error = "no frames to copy";
        return false;
    }
    Copy copy(source, target, somFrames, durFrames, abort, error);
    return copy.Run();
}

#include "media/MxfWriter.h"

#include "media/MediaDevice.h"
#include "media/ErrMsg.h"
#include "shell/Log.h"
#include "shell/SoundCadence.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
}

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// The XDCAM HD422 manner of MPEG-2 4:2:2: constant 50 Mb/s, the VBV buffer
// those files carry, GOP 12 with up to 2 B-frames, 10-bit intra DC, intra
// VLC table and the non-linear quantiser scale.
constexpr int64_t kVideoBitRate = 50000000;       // bits a second, min = max = average
constexpr int kVbvBufferBits = 17825792;          // VBV buffer, also the initial occupancy
constexpr int kGopSize = 12;                      // pictures from one I-picture to the next
constexpr int kMaxBFrames = 2;                    // consecutive B-pictures
constexpr int kIntraDcPrecision = 2;              // 8 + 2 = 10 bits
constexpr int kMaxQuantiser = 12;                 // keeps the picture quality up at 50 Mb/s
constexpr int kNoSceneCut = 1000000000;           // a fixed GOP, never cut short at a scene change
constexpr int kHdLines = 720;                     // from this many lines on: HD rate, BT.709 colour
constexpr double kHdPixels = 1920.0 * 1080.0;     // smaller pictures get the same bits per pixel

// Four mono tracks of 24-bit PCM at 48 kHz: what the OP1a muxer and every
// broadcast MXF reader expect.
constexpr int kAudioRate = 48000;                 // Hz
constexpr int kAudioBits = 24;
// Samples an audio frame can hold when the encoder takes any frame size:
// more than one video frame of audio at any rate the board runs.
constexpr int kVariableFrameSamples = 10000;

const char* const kMuxerName = "mxf";             // MXF OP1a

}  // namespace

int64_t MxfWriter::HdBytesPerSecond()
{
    return (kVideoBitRate + int64_t(kAudioStreams) * kAudioRate * kAudioBits) / 8;
}

namespace {

bool IsInterlaced(uint32_t field) { return field != V4L2_FIELD_NONE && field != V4L2_FIELD_ANY; }

// Field dominance of an interlaced device. A plain "interlaced" order
// depends on the standard: 525-line video sends the bottom field first,
// everything else the top field.
AVFieldOrder FieldOrderOf(uint32_t field, int64_t lines)
{
    if (field == V4L2_FIELD_INTERLACED_BT || field == V4L2_FIELD_SEQ_BT) return AV_FIELD_BB;
    if (field == V4L2_FIELD_INTERLACED && (lines == 480 || lines == 486)) return AV_FIELD_BB;
    return AV_FIELD_TT;
}

// Opens an encoder with a copy of the options (avcodec_open2 consumes what it uses).
int OpenEncoder(AVCodecContext* c, const AVCodec* codec, const AVDictionary* opt)
{
    AVDictionary* o = nullptr;
    av_dict_copy(&o, opt, 0);
    int ret = avcodec_open2(c, codec, &o);
    av_dict_free(&o);
    return ret;
}

void FreeStream(OutputStream& ost)
{
    avcodec_free_context(&ost.enc);
    av_frame_free(&ost.frame);
    av_frame_free(&ost.tmp_frame);
    av_packet_free(&ost.tmp_pkt);
    sws_freeContext(ost.sws_ctx);
    swr_free(&ost.swr_ctx);
    ost = OutputStream{};
}

}  // namespace

MxfWriter::MxfWriter(MediaDevice* device, int index) : dev(device), headIndex(index) {}

MxfWriter::~MxfWriter() { Release(); }

bool MxfWriter::IsDiskFull(int err)
{
    return err == AVERROR(ENOSPC) || err == AVERROR(EFBIG) || err == AVERROR(EDQUOT);
}

int64_t MxfWriter::Position() const { return oc && oc->pb ? avio_tell(oc->pb) : 0; }

void MxfWriter::Release()
{
    FreeAll(false);
    filePath.clear();
}

namespace {

std::mutex hookLock;                 // guards fileWorkHook
MxfWriter::FileWorkHook fileWorkHook;

}  // namespace

void MxfWriter::SetFileWorkHook(FileWorkHook hook)
{
    std::lock_guard<std::mutex> lk(hookLock);
    fileWorkHook = std::move(hook);
}

void MxfWriter::RunFileWorkHook(const char* what, const std::string& path)
{
    FileWorkHook hook;
    {
        std::lock_guard<std::mutex> lk(hookLock);
        hook = fileWorkHook;
    }
    if (hook) hook(what, path);
}

bool MxfWriter::Create(const std::string& path, const std::string& startTc)
{
    Release();
    RunFileWorkHook("prepare", path);
    filePath = path;
    startTimecode = startTc;
    if (!OpenOutput(true)) {
        FreeAll(true);
        return false;
    }
    int ret = avformat_write_header(oc, &opt);
    if (ret >= 0) {
        headerWritten = true;
        ret = WriteLeadIn();
    }
    if (ret >= 0 && oc->pb) {
        avio_flush(oc->pb);
        ret = oc->pb->error;   // a full disk shows here
    }
    if (ret < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Error occurred when opening output file: %s.\n", int(dev->portNum),
                 headIndex, ErrMsg(ret).c_str());
        FreeAll(true);
        return false;
    }
    return true;
}

int MxfWriter::Restart()
{
    RunFileWorkHook("restart", filePath);
    const bool ours = createdFile;
    FreeAll(false, false);
    createdFile = ours;
    if (!OpenOutput(false)) return AVERROR(EIO);
    const int ret = avformat_write_header(oc, &opt);
    if (ret < 0) return ret;
    headerWritten = true;
    largestFrame = 0;
    framesWritten = 0;
    carried.clear();
    reservedEnd = 0;
    // A second descriptor on the same file: the muxer's own is FFmpeg's.
    reserveFd = open(filePath.c_str(), O_WRONLY | O_CLOEXEC);
    return 0;
}

bool MxfWriter::OpenOutput(bool claim)
{
    const int port = dev->portNum;
    // Always the file protocol: a ':' in a clip ID must not pick another one.
    const std::string url = "file:" + filePath;
    frameRate = av_d2q(dev->frameRate, 100000);

    int ret = avformat_alloc_output_context2(&oc, nullptr, kMuxerName, url.c_str());
    if (ret < 0 || !oc) {
        MsgToLog(L_ERROR, "Port %i:%i : Cannot create MXF OP1a context.\n", port, headIndex);
        return false;
    }
    if (!add_stream(&video_st, oc, &video_codec, AV_CODEC_ID_MPEG2VIDEO)) return false;
    for (OutputStream& ost : audio_st)
        if (!add_stream(&ost, oc, &audio_codec, AV_CODEC_ID_PCM_S24LE)) return false;

    if (!open_video(oc, video_codec, &video_st, opt)) {
        MsgToLog(L_ERROR, "Port %i:%i : Cannot open video stream.\n", port, headIndex);
        return false;
    }
    for (int i = 0; i < kAudioStreams; ++i) {
        if (!open_audio(oc, audio_codec, &audio_st[i], opt)) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot open audio stream %i.\n", port, headIndex, i);
            return false;
        }
    }
    // The muxer writes it into the timecode track; Restart keeps it.
    if (!startTimecode.empty()) av_dict_set(&oc->metadata, "timecode", startTimecode.c_str(), 0);
    if (claim) av_dump_format(oc, 0, url.c_str(), 1);

    if (!(oc->oformat->flags & AVFMT_NOFILE)) {
        if (claim) {
            // Claim the name first: a file that exists (catalogued or not yet)
            // is never overwritten, and a file made here is ours to remove.
            int fd = open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) {
                MsgToLog(L_ERROR, "Port %i:%i : Cannot open '%s' : %s.\n", port, headIndex, filePath.c_str(),
                         strerror(errno));
                return false;
            }
            createdFile = true;
            close(fd);
        }
        // Our own file (claimed above, or prepared before): written from its start.
        ret = avio_open(&oc->pb, url.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot open '%s' : %s.\n", port, headIndex, filePath.c_str(),
                     ErrMsg(ret).c_str());
            return false;
        }
    }
    return true;
}

bool MxfWriter::add_stream(OutputStream* ost, AVFormatContext* octx, const AVCodec** codec, AVCodecID codec_id)
{
    const int port = dev->portNum;
    *codec = avcodec_find_encoder(codec_id);
    if (!*codec) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not find encoder for '%s'\n", port, headIndex,
                 avcodec_get_name(codec_id));
        return false;
    }
    ost->tmp_pkt = av_packet_alloc();
    if (!ost->tmp_pkt) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate AVPacket\n", port, headIndex);
        return false;
    }
    ost->st = avformat_new_stream(octx, nullptr);
    if (!ost->st) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate stream\n", port, headIndex);
        return false;
    }
    ost->st->id = int(octx->nb_streams) - 1;
    AVCodecContext* c = avcodec_alloc_context3(*codec);
    if (!c) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not alloc an encoding context\n", port, headIndex);
        return false;
    }
    ost->enc = c;

    if ((*codec)->type == AVMEDIA_TYPE_VIDEO) {
        SetVideoEncoder(c);
        ost->st->time_base = c->time_base;
    } else {
        // The encoder's own sample format (signed 32-bit holding 24 bits for PCM 24).
        c->sample_fmt = (*codec)->sample_fmts ? (*codec)->sample_fmts[0] : AV_SAMPLE_FMT_S32;
        c->sample_rate = kAudioRate;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        av_channel_layout_copy(&c->ch_layout, &mono);
        c->bit_rate = int64_t(kAudioRate) * kAudioBits;
        c->time_base = AVRational{1, kAudioRate};
        ost->st->time_base = c->time_base;
    }
    if (octx->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return true;
}

void MxfWriter::SetVideoEncoder(AVCodecContext* c) const
{
    c->codec_id = AV_CODEC_ID_MPEG2VIDEO;
    c->width = int(dev->fWidth);
    // The whole picture the device delivers (both fields of an interlaced frame).
    c->height = int(dev->PictureLines());
    c->framerate = frameRate;
    c->time_base = av_inv_q(frameRate);
    c->pix_fmt = AV_PIX_FMT_YUV422P;
    // Below HD the picture cannot carry 50 Mb/s (the encoder would have to
    // stuff more than a picture may hold): same bits per pixel instead.
    double share = c->height >= kHdLines ? 1.0 : std::min(1.0, double(c->width) * c->height / kHdPixels);
    c->bit_rate = int64_t(double(kVideoBitRate) * share);
    c->bit_rate_tolerance = int(c->bit_rate);
    c->rc_min_rate = c->bit_rate;
    c->rc_max_rate = c->bit_rate;
    c->rc_buffer_size = int(double(kVbvBufferBits) * share);
    c->rc_initial_buffer_occupancy = c->rc_buffer_size;
    // Slices of a picture are coded in parallel on every core: a 1080-line
    // picture at 50 Mb/s is too much for one core to keep up in real time
    // on a loaded machine. The stream is the same as one coded on one core.
    c->thread_count = 0;
    c->thread_type = FF_THREAD_SLICE;
    c->gop_size = kGopSize;
    c->max_b_frames = kMaxBFrames;
    c->intra_dc_precision = kIntraDcPrecision;
    c->qmin = 1;
    c->qmax = kMaxQuantiser;
    av_opt_set_int(c->priv_data, "intra_vlc", 1, 0);
    av_opt_set_int(c->priv_data, "non_linear_quant", 1, 0);
    av_opt_set_int(c->priv_data, "sc_threshold", kNoSceneCut, 0);
    if (IsInterlaced(dev->fieldOrder)) {
        c->flags |= AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME;
        c->field_order = FieldOrderOf(dev->fieldOrder, c->height);
    } else {
        c->field_order = AV_FIELD_PROGRESSIVE;
    }
    if (c->height >= kHdLines) {
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_BT709;
        c->colorspace = AVCOL_SPC_BT709;
    }
}

bool MxfWriter::open_video(AVFormatContext*, const AVCodec* codec, OutputStream* ost, AVDictionary* opt_arg)
{
    const int port = dev->portNum;
    AVCodecContext* c = ost->enc;
    int ret = OpenEncoder(c, codec, opt_arg);
    if (ret < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not open video codec: %s.\n", port, headIndex, ErrMsg(ret).c_str());
        return false;
    }
    ost->frame = alloc_picture(c->pix_fmt, c->width, c->height);
    if (!ost->frame) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate video frame.\n", port, headIndex);
        return false;
    }
    if (c->field_order != AV_FIELD_PROGRESSIVE) {
        ost->frame->interlaced_frame = 1;
        ost->frame->top_field_first = c->field_order == AV_FIELD_TT;
    }
    // Pictures come from the device as packed UYVY.
    ost->tmp_frame = nullptr;
    if (c->pix_fmt != AV_PIX_FMT_UYVY422) {
        ost->tmp_frame = alloc_picture(AV_PIX_FMT_UYVY422, c->width, c->height);
        if (!ost->tmp_frame) {
            MsgToLog(L_ERROR, "Port %i:%i : Could not allocate temporary picture.\n", port, headIndex);
            return false;
        }
        // Same size, another chroma layout: a repack, no filtering needed.
        ost->sws_ctx = sws_getContext(c->width, c->height, AV_PIX_FMT_UYVY422, c->width, c->height, c->pix_fmt,
                                      SWS_POINT, nullptr, nullptr, nullptr);
        if (!ost->sws_ctx) {
            MsgToLog(L_ERROR, "Port %i:%i : Could not initialize the conversion context.\n", port, headIndex);
            return false;
        }
    }
    if (avcodec_parameters_from_context(ost->st->codecpar, c) < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not copy the stream parameters.\n", port, headIndex);
        return false;
    }
    return true;
}

bool MxfWriter::open_audio(AVFormatContext*, const AVCodec* codec, OutputStream* ost, AVDictionary* opt_arg)
{
    const int port = dev->portNum;
    AVCodecContext* c = ost->enc;
    int ret = OpenEncoder(c, codec, opt_arg);
    if (ret < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not open audio codec: %s.\n", port, headIndex, ErrMsg(ret).c_str());
        return false;
    }
    int nb_samples =
        (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) ? kVariableFrameSamples : c->frame_size;
    // Each track takes one channel of the device's interleaved capture, so
    // the source is mono in the device's sample format and rate.
    AVSampleFormat srcFmt = dev->audioFormat == AV_SAMPLE_FMT_NONE
                                ? AV_SAMPLE_FMT_S16
                                : av_get_packed_sample_fmt(dev->audioFormat);
    int srcRate = dev->sampleRate > 0 ? int(dev->sampleRate) : c->sample_rate;
    ost->frame = alloc_audio_frame(c->sample_fmt, &c->ch_layout, c->sample_rate, nb_samples);
    ost->tmp_frame = alloc_audio_frame(srcFmt, &c->ch_layout, srcRate, nb_samples);
    if (!ost->frame || !ost->tmp_frame) return false;
    if (avcodec_parameters_from_context(ost->st->codecpar, c) < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not copy the stream parameters.\n", port, headIndex);
        return false;
    }
    ost->swr_ctx = swr_alloc();
    if (!ost->swr_ctx) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate resampler context.\n", port, headIndex);
        return false;
    }
    av_opt_set_chlayout(ost->swr_ctx, "in_chlayout", &c->ch_layout, 0);
    av_opt_set_chlayout(ost->swr_ctx, "out_chlayout", &c->ch_layout, 0);
    av_opt_set_int(ost->swr_ctx, "in_sample_rate", srcRate, 0);
    av_opt_set_int(ost->swr_ctx, "out_sample_rate", c->sample_rate, 0);
    av_opt_set_sample_fmt(ost->swr_ctx, "in_sample_fmt", srcFmt, 0);
    av_opt_set_sample_fmt(ost->swr_ctx, "out_sample_fmt", c->sample_fmt, 0);
    if (swr_init(ost->swr_ctx) < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Failed to initialize the resampling context.\n", port, headIndex);
        return false;
    }
    return true;
}

AVFrame* MxfWriter::alloc_picture(AVPixelFormat pix_fmt, int width, int height)
{
    AVFrame* picture = av_frame_alloc();
    if (!picture) return nullptr;
    picture->format = pix_fmt;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 0) < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate frame data.\n", int(dev->portNum), headIndex);
        av_frame_free(&picture);
        return nullptr;
    }
    return picture;
}

AVFrame* MxfWriter::alloc_audio_frame(AVSampleFormat sample_fmt, const AVChannelLayout* layout, int sample_rate,
                                       int nb_samples)
{
    AVFrame* frame = av_frame_alloc();
    if (!frame) {
        MsgToLog(L_ERROR, "Port %i:%i : Error allocating an audio frame.\n", int(dev->portNum), headIndex);
        return nullptr;
    }
    frame->format = sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, layout);
    frame->sample_rate = sample_rate;
    frame->nb_samples = nb_samples;
    if (nb_samples && av_frame_get_buffer(frame, 0) < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Error allocating an audio buffer.\n", int(dev->portNum), headIndex);
        av_frame_free(&frame);
        return nullptr;
    }
    return frame;
}

bool MxfWriter::ConvertPicture(const uint8_t* uyvy)
{
    OutputStream& ost = video_st;
    if (!ost.sws_ctx || av_frame_make_writable(ost.frame) < 0) return false;
    const uint8_t* src[1] = {uyvy};
    const int stride[1] = {int(2 * ost.enc->width)};
    return sws_scale(ost.sws_ctx, src, stride, 0, ost.enc->height, ost.frame->data, ost.frame->linesize) ==
           ost.enc->height;
}

int MxfWriter::WritePacket(OutputStream* ost, AVPacket* pkt, AVRational encTimeBase)
{
    av_packet_rescale_ts(pkt, encTimeBase, ost->st->time_base);
    pkt->stream_index = ost->st->index;
    int ret = av_write_frame(oc, pkt);
    av_packet_unref(pkt);
    return ret;
}

int MxfWriter::WriteLeadIn()
{
    const int ret = WriteLeadInPicture();
    return ret < 0 ? ret : WriteLeadInSilence();
}

int MxfWriter::WriteLeadInPicture()
{
    // Black, in the device's own UYVY layout, through the same conversion
    // captured pictures take.
    OutputStream& v = video_st;
    const int width = v.enc->width, lines = v.enc->height;
    std::string black(size_t(2 * width) * size_t(lines), '\0');
    for (size_t i = 0; i + 1 < black.size(); i += 2) {
        black[i] = char(128);   // U or V
        black[i + 1] = char(16);
    }
    if (!ConvertPicture(reinterpret_cast<const uint8_t*>(black.data()))) return AVERROR(EINVAL);

    // A one-off encoder with the stream's settings: it can be drained at
    // once, which the stream's own encoder (holding back pictures for its
    // B-frames) could not without ending the stream.
    AVCodecContext* lead = avcodec_alloc_context3(video_codec);
    if (!lead) return AVERROR(ENOMEM);
    SetVideoEncoder(lead);
    lead->flags |= v.enc->flags & AV_CODEC_FLAG_GLOBAL_HEADER;
    int ret = avcodec_open2(lead, video_codec, nullptr);
    if (ret >= 0) {
        v.frame->pts = 0;
        ret = avcodec_send_frame(lead, v.frame);
    }
    if (ret >= 0) ret = avcodec_send_frame(lead, nullptr);
    int packets = 0;
    while (ret >= 0) {
        ret = avcodec_receive_packet(lead, v.tmp_pkt);
        if (ret == AVERROR_EOF) break;
        if (ret >= 0) {
            ret = WritePacket(&v, v.tmp_pkt, lead->time_base);
            ++packets;
        }
    }
    avcodec_free_context(&lead);
    if (ret == AVERROR_EOF) ret = packets == 1 ? 0 : AVERROR_BUG;
    if (ret < 0) return ret;
    v.next_pts = 1;
    return 0;
}

int MxfWriter::WriteLeadInSilence()
{
    int ret;
    // One video frame's worth of silence on every track.
    const int samples = int(av_rescale_q(1, av_inv_q(frameRate), AVRational{1, kAudioRate}));
    for (OutputStream& a : audio_st) {
        a.frame->nb_samples = samples;
        if ((ret = av_frame_make_writable(a.frame)) < 0) return ret;
        av_samples_set_silence(a.frame->data, 0, samples, a.enc->ch_layout.nb_channels, a.enc->sample_fmt);
        a.frame->pts = 0;
        if ((ret = avcodec_send_frame(a.enc, a.frame)) < 0) return ret;
        while ((ret = avcodec_receive_packet(a.enc, a.tmp_pkt)) >= 0)
            if ((ret = WritePacket(&a, a.tmp_pkt, a.enc->time_base)) < 0) return ret;
        if (ret != AVERROR(EAGAIN)) return ret;
        a.next_pts = samples;
        a.samples_count = samples;
    }
    return 0;
}

void MxfWriter::FreeAll(bool removeFile, bool finish)
{
    if (oc) {
        if (headerWritten && !removeFile && finish) {
            int ret = av_write_trailer(oc);
            if (ret < 0)
                MsgToLog(L_ERROR, "Port %i:%i : Cannot finish '%s' : %s.\n", int(dev->portNum), headIndex,
                         filePath.c_str(), ErrMsg(ret).c_str());
        }
        if (!(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
    }
    DropReserve();
    FreeStream(video_st);
    for (OutputStream& ost : audio_st) FreeStream(ost);
    avformat_free_context(oc);
    oc = nullptr;
    video_codec = nullptr;
    audio_codec = nullptr;
    av_dict_free(&opt);
    if (removeFile && createdFile && unlink(filePath.c_str()) != 0)
        MsgToLog(L_ERROR, "Port %i:%i : Cannot remove '%s' : %s.\n", int(dev->portNum), headIndex,
                 filePath.c_str(), strerror(errno));
    createdFile = false;
    headerWritten = false;
}

const uint8_t* MxfWriter::CadencedSound(const uint8_t* audio, uint32_t samples, uint32_t& out)
{
    // The capture's frames count their sound from its own first period, the
    // file from its first edit unit: where the two sequences differ by a
    // sample, it waits here for the next frame (or, short, is made up with
    // one sample of silence, taken back from the next frame's surplus).
    const size_t frameBytes = dev->sampleSize;
    out = SoundCadence::ForRate(av_q2d(frameRate), kAudioRate).SamplesOf(uint64_t(framesWritten));
    if (frameBytes == 0) return audio;
    const size_t inBytes = (audio ? size_t(samples) : 0) * frameBytes;
    cadenced.resize(carried.size() + inBytes);
    if (!carried.empty()) memcpy(cadenced.data(), carried.data(), carried.size());
    if (inBytes) memcpy(cadenced.data() + carried.size(), audio, inBytes);
    const size_t want = size_t(out) * frameBytes;
    if (cadenced.size() > want) {
        carried.assign(cadenced.begin() + ptrdiff_t(want), cadenced.end());
        // Never more than a frame's worth waits: what a capture gave beyond
        // that is dropped, the oldest first.
        if (carried.size() > want) carried.erase(carried.begin(), carried.end() - ptrdiff_t(want));
    } else {
        carried.clear();
    }
    cadenced.resize(want, 0);
    return cadenced.data();
}

int MxfWriter::WriteFrame(const uint8_t* picture, const uint8_t* audio, uint32_t samples)
{
    const int64_t before = Position();
    OutputStream& v = video_st;
    if (!ConvertPicture(picture)) return AVERROR(EINVAL);
    v.frame->pts = v.next_pts++;
    int ret = SendAndWrite(v, v.frame);
    uint32_t fileSamples = 0;
    const uint8_t* sound = CadencedSound(audio, samples, fileSamples);
    for (int c = 0; ret >= 0 && c < kAudioStreams; ++c) ret = EncodeAudio(audio_st[c], c, sound, int(fileSamples));
    // On disk with every frame: a crash loses no more than the frames queued.
    if (ret >= 0 && oc->pb) {
        avio_flush(oc->pb);
        ret = oc->pb->error;
    }
    if (ret >= 0) {
        largestFrame = std::max(largestFrame, Position() - before);
        ++framesWritten;
    }
    return ret;
}

int MxfWriter::EncodeAudio(OutputStream& a, int channel, const uint8_t* audio, int n)
{
    const int channels = int(dev->sChannels);
    const int stride = int(dev->sampleSize);
    AVFrame* src = a.tmp_frame;
    const AVSampleFormat srcFmt = AVSampleFormat(src->format);
    const int bps = av_get_bytes_per_sample(srcFmt);
    src->nb_samples = n;
    int ret = av_frame_make_writable(src);
    if (ret < 0) return ret;
    if (channel < channels && bps > 0 && bps * channels == stride) {
        // One channel out of the device's interleaved sample frames.
        const uint8_t* in = audio + size_t(channel) * size_t(bps);
        uint8_t* out = src->data[0];
        for (int i = 0; i < n; ++i) memcpy(out + size_t(i) * size_t(bps), in + size_t(i) * size_t(stride), size_t(bps));
    } else {
        av_samples_set_silence(src->data, 0, n, 1, srcFmt);
    }
    AVFrame* dst = a.frame;
    const int room = swr_get_out_samples(a.swr_ctx, n);
    if (room < 0) return room;
    dst->nb_samples = room;
    if ((ret = av_frame_make_writable(dst)) < 0) return ret;
    const int got = swr_convert(a.swr_ctx, dst->data, room, const_cast<const uint8_t**>(src->data), n);
    if (got < 0) return got;
    if (got == 0) return 0;
    dst->nb_samples = got;
    dst->pts = a.next_pts;
    a.next_pts += got;
    a.samples_count += got;
    return SendAndWrite(a, dst);
}

int MxfWriter::SendAndWrite(OutputStream& ost, AVFrame* frame)
{
    int ret = avcodec_send_frame(ost.enc, frame);
    if (ret < 0) return ret;
    for (;;) {
        ret = avcodec_receive_packet(ost.enc, ost.tmp_pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) return ret;
        av_packet_rescale_ts(ost.tmp_pkt, ost.enc->time_base, ost.st->time_base);
        ost.tmp_pkt->stream_index = ost.st->index;
        // The muxer's own interleaving makes each edit unit of one picture
        // and its sound, whatever the encoder holds back for B-pictures.
        ret = av_interleaved_write_frame(oc, ost.tmp_pkt);
        if (ret < 0) return ret;
    }
}

// ---- room on disk ----

namespace {

// What finishing a file writes past its last frame: the footer partition
// with the index segments of the edit units since the last body partition,
// the random index pack, and the video encoder's held-back pictures (counted
// apart, in frames). The per-frame figure is several times what an index
// entry takes, the base several times a footer.
constexpr int64_t kTrailerBaseBytes = 256 * 1024;
constexpr int64_t kTrailerBytesPerFrame = 64;
// Pictures the video encoder may still hold when the recording ends (its
// B-frames and its delay), each as large as the largest frame so far.
constexpr int64_t kHeldBackFrames = 4;
// Room is taken this many frames ahead at a time (at least kReserveMinBytes),
// so that the allocation call comes once every few frames, not every frame.
constexpr int64_t kReserveAheadFrames = 16;
constexpr int64_t kReserveMinBytes = 1024 * 1024;

}  // namespace

int MxfWriter::ReserveRoom()
{
    if (reserveFd < 0 || !oc || !oc->pb) return 0;
    const int64_t pos = Position();
    const int64_t frame = std::max<int64_t>(largestFrame, 1);
    // The next frame, what the encoder holds back, and the trailer.
    const int64_t need =
        pos + frame * (1 + kHeldBackFrames) + kTrailerBaseBytes + kTrailerBytesPerFrame * (framesWritten + 1);
    if (need <= reservedEnd) return 0;
    const int64_t ahead = std::max(frame * kReserveAheadFrames, kReserveMinBytes);
    for (int64_t end : {need + ahead, need}) {
        const int64_t from = std::max(reservedEnd, pos);
        int r;
        do {
            r = fallocate(reserveFd, FALLOC_FL_KEEP_SIZE, from, end - from);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            reservedEnd = end;
            return 0;
        }
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            // This file system cannot allocate ahead: a write that finds the
            // disk full ends the recording instead.
            MsgToLog(L_ERROR,
                     "Port %i:%i : '%s': the file system cannot keep room ahead; a full disk will cut the "
                     "recording.\n",
                     int(dev->portNum), headIndex, filePath.c_str());
            close(reserveFd);
            reserveFd = -1;
            return 0;
        }
        if (errno != ENOSPC && errno != EFBIG && errno != EDQUOT) return AVERROR(errno);
    }
    return AVERROR(ENOSPC);
}

int MxfWriter::Finish(int err)
{
    RunFileWorkHook("finish", filePath);
    // What the encoder holds back, then the trailer with the index.
    if (err >= 0) err = SendAndWrite(video_st, nullptr);
    if (headerWritten) {
        const int t = av_write_trailer(oc);
        if (err >= 0) err = t;
        // After a full disk the reserved room still takes the trailer: the
        // file is only cut short if that too failed.
        if (t < 0)
            MsgToLog(L_ERROR, "Port %i:%i : Cannot finish '%s' : %s.\n", int(dev->portNum), headIndex,
                     filePath.c_str(), ErrMsg(t).c_str());
        headerWritten = false;
    }
    if (oc && oc->pb) {
        avio_flush(oc->pb);
        if (err >= 0) err = oc->pb->error;
    }
    if (oc && !(oc->oformat->flags & AVFMT_NOFILE)) {
        const int c = avio_closep(&oc->pb);
        if (err >= 0 && c < 0) err = c;
    }
    const bool ours = createdFile;
    FreeAll(false, false);
    createdFile = ours;
    return err;
}

void MxfWriter::DropReserve()
{
    if (reserveFd < 0) return;
    // Blocks allocated past the end of a file stay with it until it is
    // truncated: a truncate to its own size gives them back (ext4, tmpfs).
    struct stat st;
    if (reservedEnd > 0 && fstat(reserveFd, &st) == 0 && reservedEnd > st.st_size &&
        ftruncate(reserveFd, st.st_size) != 0)
        MsgToLog(L_ERROR, "Port %i:%i : Cannot give back the room kept for '%s': %s.\n", int(dev->portNum),
                 headIndex, filePath.c_str(), strerror(errno));
    close(reserveFd);
    reserveFd = -1;
    reservedEnd = 0;
}

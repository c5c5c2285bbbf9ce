// The playhead's pipeline: opening and closing a clip, the read thread with
// its read-ahead and cue checks, and the video and audio decode threads.

#include "media/PlayHead.h"

#include "media/ClipDemux.h"
#include "media/ClipOpen.h"
#include "media/DecoderThreads.h"
#include "media/PictureFit.h"

#include "channels/SelvoDev.h"
#include "shell/Log.h"
#include "shell/Utility.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/pixfmt.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

// Read-ahead limit over all packet queues of a clip. Big enough to hold the
// stretch between a seek point and the cue point of long-GOP material.
constexpr int MAX_QUEUE_SIZE = 15 * 1024 * 1024;
// Decoded pictures held ahead of delivery.
// How often the read thread, waiting for its clip to open, looks whether the
// clip is being closed.
constexpr auto kOpenWaitSlice = std::chrono::milliseconds(10);
// Decoded audio frames held ahead of delivery, per stream and for the sets.
constexpr int SAMPLE_QUEUE_SIZE = 50;
constexpr int SUBPICTURE_QUEUE_SIZE = 50;
// The read thread's idle wait, in milliseconds: short enough to keep up with
// a decoder, long enough not to spin.
constexpr int kReadWaitMs = 10;
// How often the read thread retries readLock while delivery holds it.
constexpr int kLockRetryMs = 1;
// A picture or audio frame counts as at the cue point within this many seconds.
constexpr double kCueTolerance = 0.01;
// Leading pictures a cue from the clip's start may lose without failing:
// the B pictures before the first I picture of an open GOP (up to 6 at 25 fps).
constexpr double kFirstPictureSlack = 0.25;
// Consecutive read failures (one per idle wait) after which a file that keeps
// failing without reaching its end is treated as ended where it broke.
constexpr int kMaxReadFailures = 100;
// IMX/D-10 pictures are coded 608 lines high: 32 lines of vertical blanking
// above the 576-line picture.
constexpr int kD10CodedLines = 608;
constexpr int kD10BlankingLines = 32;
// Longest run of missing pictures filled with the last good one (10 s at 25
// fps); a longer jump of the time stamps is a discontinuity, not a gap.
constexpr int kMaxHeldPictures = 250;
// A file whose pictures end this many seconds before the length its header
// states was cut short (in transfer, or while it played).
constexpr double kCutSlack = 0.5;

bool IsInterlaced(AVFieldOrder order)
{
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT;
}

// What the read thread needs of each stream of the file while the demux
// thread reads it.
struct StreamFacts {
    AVRational time_base;
    int64_t start_time;
    int disposition;
};

// The playhead whose read thread runs on this thread, if any.
thread_local PlayHead* tlsReadThreadOwner = nullptr;

void print_error(int port, int headIndex, const char* filename, int err)
{
    char errbuf[128];
    const char* errbuf_ptr = errbuf;
    if (av_strerror(err, errbuf, sizeof(errbuf)) < 0) errbuf_ptr = strerror(AVUNERROR(err));
    MsgToLog(L_ERROR, "Port %i:%i : %s: %s\n", port, headIndex, filename, errbuf_ptr);
}

// The image demuxers (one file, one picture): "image2" and the "*_pipe" family.
bool IsStillPicture(const AVInputFormat* fmt)
{
    if (!fmt || !fmt->name) return false;
    size_t n = strlen(fmt->name);
    return !strcmp(fmt->name, "image2") || (n > 5 && !strcmp(fmt->name + n - 5, "_pipe"));
}

}  // namespace

// ------------------------------------------------------------------ utilities

bool PlayHead::on_read_thread() const { return tlsReadThreadOwner == this; }

bool PlayHead::lock_read(ReadLock& lk)
{
    if (!on_read_thread()) {
        lk.lock();
        return true;
    }
    // `is` cannot go away under its own read thread: stream_close joins it first.
    while (!lk.try_lock()) {
        if (is && is->abort_request) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    return true;
}

void PlayHead::read_wait(std::mutex& waitMutex, int ms)
{
    std::unique_lock<std::mutex> lk(waitMutex);
    is->continue_read_thread->wait_for(lk, std::chrono::milliseconds(ms));
}

int PlayHead::audio_queue_size()
{
    int size = 0;
    for (int i = 0; i < is->nb_audStreams; i++) size += is->audQueues[i]->size;
    return size;
}

bool PlayHead::audio_streams_finished()
{
    for (int i = 0; i < is->nb_audStreams; i++) {
        if (is->audDecoders[i]->finished != is->audQueues[i]->serial) return false;
    }
    return true;
}

int PlayHead::put_audio_stream_packet(int stream_index, AVPacket* pkt)
{
    for (int i = 0; i < is->nb_audStreams; i++) {
        if (is->audStreamsId[i] == stream_index) {
            packet_queue_put(is->audQueues[i], pkt);
            return 1;
        }
    }
    return 0;
}

int PlayHead::is_realtime(AVFormatContext* s)
{
    if (!strcmp(s->iformat->name, "rtp") || !strcmp(s->iformat->name, "rtsp") || !strcmp(s->iformat->name, "sdp"))
        return 1;
    if (s->pb && s->url && (!strncmp(s->url, "rtp:", 4) || !strncmp(s->url, "udp:", 4))) return 1;
    return 0;
}

AVDictionary* PlayHead::filter_codec_opts(AVDictionary* opts, enum AVCodecID codec_id, AVFormatContext* s,
                                          AVStream* st, const AVCodec* codec)
{
    AVDictionary* ret = nullptr;
    const AVDictionaryEntry* t = nullptr;
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    if (!codec) codec = s->oformat ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO: flags |= AV_OPT_FLAG_VIDEO_PARAM; break;
    case AVMEDIA_TYPE_AUDIO: flags |= AV_OPT_FLAG_AUDIO_PARAM; break;
    case AVMEDIA_TYPE_SUBTITLE: flags |= AV_OPT_FLAG_SUBTITLE_PARAM; break;
    default: break;
    }
    const AVClass* cc = avcodec_get_class();
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        // Only options a decoder of this kind understands are passed on.
        if (av_opt_find(&cc, t->key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) ||
            (codec && codec->priv_class &&
             av_opt_find(const_cast<AVClass**>(&codec->priv_class), t->key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ)))
            av_dict_set(&ret, t->key, t->value, 0);
    }
    return ret;
}

AVDictionary** PlayHead::setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts)
{
    if (!s->nb_streams) return nullptr;
    AVDictionary** opts = static_cast<AVDictionary**>(av_calloc(s->nb_streams, sizeof(*opts)));
    if (!opts) return nullptr;
    for (unsigned int i = 0; i < s->nb_streams; i++)
        opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i], nullptr);
    return opts;
}

// ------------------------------------------------------------ open and close

bool PlayHead::stream_open(const char* filename, const AVInputFormat* iformat)
{
    VideoState* vs = new (std::nothrow) VideoState;
    if (!vs) return false;
    is = vs;
    pictureLockedOut = false;   // what the last clip's delivery owed goes with it
    soundLockedOut = 0;
    MsgToLog(L_DEBUG, "Port %i:%i : CUEING %s ...\n", svDev->portNum, playHeadIndex, filename);
    state = ph_CueInProgress;

    vs->filename = av_strdup(filename);
    vs->clip_open = std::make_shared<ClipOpen>();
    if (vs->filename) vs->demux = std::make_shared<ClipDemux>(svDev->portNum, playHeadIndex, vs->filename);
    if (!vs->filename) {
        stream_close();
        return false;
    }
    vs->iformat = iformat;
    vs->swr_ctx = nullptr;
    vs->video_st = nullptr;
    vs->subtitle_st = nullptr;
    mix_audio = 1;
    vs->nb_audStreams = 0;
    vs->video_stream = vs->subtitle_stream = -1;

    if (frame_queue_init(&vs->pictq, &vs->videoq, VIDEO_PICTURE_QUEUE_SIZE, 1) < 0 ||
        frame_queue_init(&vs->subpq, &vs->subtitleq, SUBPICTURE_QUEUE_SIZE, 0) < 0 ||
        packet_queue_init(&vs->videoq) < 0 || packet_queue_init(&vs->subtitleq) < 0) {
        stream_close();
        return false;
    }

    vs->continue_read_thread = new std::condition_variable;
    vs->muted = 0;
    // A clip always opens paused: it waits for SetToPlay on its first picture.
    vs->paused = 1;
    vs->last_paused = 1;

    try {
        vs->read_tid = new std::thread(read_thread, this);
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::stream_open, what='%s' !!!!!\n\n", e.what());
        stream_close();
        return false;
    }
    return true;
}

void PlayHead::stream_component_close(int stream_index)
{
    AVFormatContext* ic = is->ic;
    if (!ic || stream_index < 0 || stream_index >= int(ic->nb_streams)) return;
    AVCodecParameters* codecpar = ic->streams[stream_index]->codecpar;
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        decoder_abort(&is->viddec, &is->pictq);
        decoder_destroy(&is->viddec);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        decoder_abort(&is->subdec, &is->subpq);
        decoder_destroy(&is->subdec);
        break;
    default: break;
    }
    // A running demux reads the discard flags; the file goes with it anyway.
    if (!is->demux_started) ic->streams[stream_index]->discard = AVDISCARD_ALL;
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        is->video_st = nullptr;
        is->video_stream = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        is->subtitle_st = nullptr;
        is->subtitle_stream = -1;
        break;
    default: break;
    }
}

void PlayHead::stream_close()
{
    if (on_read_thread()) {
        // Joining the read thread from itself would never return.
        if (is)
            MsgToLog(L_ERROR, "Port %i:%i : a clip cannot be closed from its own read thread.\n", svDev->portNum,
                     playHeadIndex);
        return;
    }
    ReadLock lk(readLock);
    VideoState* vs = is;
    if (!vs) return;

    try {
        vs->paused = 1;

        // The read thread is the only producer of packets: stop it first.
        if (vs->read_tid) {
            vs->abort_request = 1;
            if (vs->clip_open) vs->clip_open->abandoned = 1;
            if (vs->demux) vs->demux->Abandon();
            if (vs->read_tid->joinable()) vs->read_tid->join();
            delete vs->read_tid;
            vs->read_tid = nullptr;
        }
        vs->last_paused = 1;   // the read thread's own copy: touched only once it is gone

        if (!audio_disable) {
            for (int i = 0; i < vs->nb_audStreams; i++) {
                packet_queue_abort(vs->audQueues[i]);
                frame_queue_signal(vs->audSmpQueues[i]);
                vs->audDecoders[i]->decoder_tid = nullptr;   // owned through audio_thread
            }
            if (vs->resSampQInited) frame_queue_signal(&vs->resSampQ);
            if (vs->audio_thread) {
                if (vs->audio_thread->joinable()) vs->audio_thread->join();
                delete vs->audio_thread;
                vs->audio_thread = nullptr;
            }
            for (int i = 0; i < vs->nb_audStreams; i++) {
                packet_queue_flush(vs->audQueues[i]);
                decoder_destroy(vs->audDecoders[i]);
            }
            swr_free(&vs->swr_ctx);
            av_freep(&vs->mix_buf);
            vs->mix_buf_alloc = 0;
            vs->audio_buf = nullptr;
            vs->audio_buf_size = 0;
            if (!vs->demux_started)
                for (int i = 0; i < vs->nb_audStreams; i++) vs->audStreams[i]->discard = AVDISCARD_ALL;
        }

        if (vs->video_stream >= 0) stream_component_close(vs->video_stream);
        if (vs->subtitle_stream >= 0) stream_component_close(vs->subtitle_stream);

        // The file belongs to its demux: freed here, or by the demux thread
        // when a read of it still hangs.
        vs->ic = nullptr;
        vs->demux.reset();

        packet_queue_destroy(&vs->videoq);
        packet_queue_destroy(&vs->subtitleq);
        frame_queue_destory(&vs->pictq);
        frame_queue_destory(&vs->subpq);

        for (int i = 0; i < vs->nb_audStreams; i++) {
            packet_queue_destroy(vs->audQueues[i]);
            frame_queue_destory(vs->audSmpQueues[i]);
            delete vs->audDecoders[i];
            delete vs->audQueues[i];
            if (mix_audio) delete vs->audSmpQueues[i];
            av_freep(&vs->audio_own_bufs[i]);
        }
        if (mix_audio && vs->resSampQInited) frame_queue_destory(&vs->resSampQ);
        vs->nb_audStreams = 0;
        delete[] vs->audStreams;
        delete[] vs->audDecoders;
        delete[] vs->audQueues;
        delete[] vs->audSmpQueues;
        delete[] vs->audio_bufs;
        delete[] vs->audio_buf_sizes;
        delete[] vs->audio_buf_indices;
        delete[] vs->audio_own_bufs;
        delete[] vs->audio_own_sizes;

        delete vs->continue_read_thread;
        av_free(vs->filename);
        delete vs;
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::stream_close, what='%s' !!!!!\n\n", e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in PlayHead::stream_close !!!!!\n\n");
    }
    is = nullptr;
    state = ph_NotCued;
    MsgToLog(L_DEBUG, "Port %i:%i : stream closed.\n", svDev->portNum, playHeadIndex);
}

int PlayHead::stream_component_open(int stream_index)
{
    VideoState* vs = is;
    AVFormatContext* ic = vs->ic;
    if (stream_index < 0 || stream_index >= int(ic->nb_streams)) return -1;
    AVStream* st = ic->streams[stream_index];

    AVCodecContext* avctx = avcodec_alloc_context3(nullptr);
    if (!avctx) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(avctx, st->codecpar);
    if (ret < 0) {
        avcodec_free_context(&avctx);
        return ret;
    }
    avctx->pkt_timebase = st->time_base;

    const AVCodec* codec = avcodec_find_decoder(avctx->codec_id);
    if (!codec) {
        MsgToLog(L_WARN, "Port %i:%i : No decoder could be found for codec %s.\n", svDev->portNum, playHeadIndex,
                 avcodec_get_name(avctx->codec_id));
        MsgToLog(L_ERROR, "Port %i:%i : Cannot find codec %s.\n", svDev->portNum, playHeadIndex,
                 avcodec_get_name(avctx->codec_id));
        avcodec_free_context(&avctx);
        return AVERROR(EINVAL);
    }
    avctx->codec_id = codec->id;
    avctx->lowres = lowres;
    // A damaged picture is refused rather than concealed into a wrong
    // picture: the last good one is held in its place.
    if (avctx->codec_type == AVMEDIA_TYPE_VIDEO) avctx->err_recognition |= AV_EF_EXPLODE;
    if (fast) avctx->flags2 |= AV_CODEC_FLAG2_FAST;

    AVDictionary* opts = filter_codec_opts(codec_opts, avctx->codec_id, ic, st, codec);
    if (!av_dict_get(opts, "threads", nullptr, 0)) {
        // Audio decoders have nothing to share between threads.
        const int threads = avctx->codec_type == AVMEDIA_TYPE_VIDEO
                                ? DecoderThreads::For(avctx->codec_id, avctx->width, avctx->height)
                                : 1;
        av_dict_set_int(&opts, "threads", threads, 0);
    }
    // The codec's worker threads start here and inherit this thread's name:
    // give them one of their own, so their CPU time can be told apart.
    NameThisThread(avctx->codec_type == AVMEDIA_TYPE_VIDEO ? "ph-vdec-work" : "ph-adec-work");
    ret = avcodec_open2(avctx, codec, &opts);
    NameThisThread("ph-read");
    if (ret < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : Cannot open codec %s.\n", svDev->portNum, playHeadIndex, codec->name);
        avcodec_free_context(&avctx);
        av_dict_free(&opts);
        return ret;
    }
    const AVDictionaryEntry* t = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (t) {
        MsgToLog(L_ERROR, "Port %i:%i : Option %s not found.\n", svDev->portNum, playHeadIndex, t->key);
        avcodec_free_context(&avctx);
        av_dict_free(&opts);
        return AVERROR_OPTION_NOT_FOUND;
    }
    av_dict_free(&opts);

    vs->eof = 0;
    st->discard = AVDISCARD_DEFAULT;

    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        vs->video_stream = stream_index;
        vs->video_st = st;
        if ((ret = decoder_init(&vs->viddec, avctx, &vs->videoq, vs->continue_read_thread)) < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot initialize Video decoder.\n", svDev->portNum, playHeadIndex);
            avcodec_free_context(&avctx);
            vs->viddec.avctx = nullptr;
            vs->video_stream = -1;
            vs->video_st = nullptr;
            st->discard = AVDISCARD_ALL;
            return ret;
        }
        if (!strcmp(ic->iformat->name, "mxf") && st->codecpar->codec_id == AV_CODEC_ID_MPEG2VIDEO &&
            st->codecpar->width == 720 && st->codecpar->height == kD10CodedLines &&
            (st->codecpar->profile == FF_PROFILE_MPEG2_422 || st->codecpar->format == AV_PIX_FMT_YUV422P))
            vs->vbi_lines = kD10BlankingLines;
        if ((ret = decoder_start(&vs->viddec, video_thread, "video_decoder", this)) < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot start Video decoder.\n", svDev->portNum, playHeadIndex);
            return ret;
        }
        vs->queue_attachments_req = 1;
        break;

    case AVMEDIA_TYPE_AUDIO: {
        int k = vs->curStreamIndex;
        PacketQueue* pq = new PacketQueue;
        Decoder* dec = new Decoder;
        FrameQueue* sq = mix_audio ? new FrameQueue : &vs->resSampQ;
        bool ok = packet_queue_init(pq) >= 0;
        if (ok) {
            packet_queue_start(pq);
            ok = frame_queue_init(sq, pq, SAMPLE_QUEUE_SIZE, 1) >= 0;
        }
        if (ok && (ret = decoder_init(dec, avctx, pq, vs->continue_read_thread)) < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot initialize Audio decoder.\n", svDev->portNum, playHeadIndex);
            ok = false;
        }
        if (ok) {
            if ((ic->iformat->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) &&
                !ic->iformat->read_seek) {
                dec->start_pts = st->start_time;
                dec->start_pts_tb = st->time_base;
            }
            vs->audStreams[k] = st;
            vs->audQueues[k] = pq;
            vs->audDecoders[k] = dec;
            vs->audSmpQueues[k] = sq;
            if (mix_audio) vs->resSampQ.pktq = pq;
            if (!mix_audio) {
                if ((ret = decoder_start(dec, audio_thread, "audio_decoder", this)) < 0) {
                    MsgToLog(L_ERROR, "Port %i:%i : Cannot start Audio decoder.\n", svDev->portNum, playHeadIndex);
                    return ret;
                }
                vs->audio_thread = dec->decoder_tid;
            }
            break;
        }
        // The slot stays empty: undo what was made for it; the caller drops the stream.
        if (dec->avctx)
            decoder_destroy(dec);
        else
            avcodec_free_context(&avctx);
        packet_queue_destroy(pq);
        frame_queue_destory(sq);
        delete dec;
        delete pq;
        if (mix_audio) delete sq;
        st->discard = AVDISCARD_ALL;
        return ret < 0 ? ret : AVERROR(ENOMEM);
    }
    default:
        avcodec_free_context(&avctx);
        st->discard = AVDISCARD_ALL;
        break;
    }
    return ret;
}

void PlayHead::open_audio_streams()
{
    VideoState* vs = is;
    int candidates = vs->nb_audStreams;
    vs->audio_buf_size = 0;
    vs->audio_buf_index = 0;
    if (candidates == 1) mix_audio = 0;

    int opened = 0;
    for (int n = 0; n < candidates; n++) {
        int k = opened;
        vs->audStreamsId[k] = vs->audStreamsId[n];
        vs->audStreams[k] = nullptr;
        vs->audDecoders[k] = nullptr;
        vs->audQueues[k] = nullptr;
        vs->audSmpQueues[k] = nullptr;
        vs->audio_bufs[k] = nullptr;
        vs->audio_buf_sizes[k] = 0;
        vs->audio_buf_indices[k] = 0;
        vs->curStreamIndex = k;
        // A single stream's decoder thread starts inside stream_component_open
        // and takes the slot count at once; a failed open takes the slot back.
        vs->nb_audStreams = k + 1;
        if (stream_component_open(vs->audStreamsId[k]) >= 0 && vs->audQueues[k]) {
            opened++;
        } else {
            vs->nb_audStreams = k;
            MsgToLog(L_WARN, "Port %i:%i : audio stream %d cannot be played and is left out.\n", svDev->portNum,
                     playHeadIndex, vs->audStreamsId[n]);
        }
    }
    // nb_audStreams already equals `opened`: it is not written again, since a
    // single stream's decoder thread is running and reads it.
    for (int k = opened; k < MAX_AUDIO_STREAMS; k++) vs->audStreamsId[k] = -1;

    if (opened == 0) {
        // Nothing left to play: the clip behaves as one without audio.
        vs->audio_tgt = AudioParams();
        vs->audio_src = AudioParams();
        return;
    }
    if (mix_audio) {
        try {
            vs->audio_thread = new std::thread(audio_thread, this);
        } catch (const std::exception& e) {
            MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::read_thread, what='%s' !!!!!\n\n", e.what());
            // No thread will ever decode these slots: delivery must not wait for them.
            for (int i = 0; i < vs->nb_audStreams; i++) vs->audDecoders[i]->exited = true;
        }
    }
}

void PlayHead::queue_end_packets(AVPacket* pkt)
{
    VideoState* vs = is;
    if (vs->video_stream >= 0) packet_queue_put_nullpacket(&vs->videoq, pkt, vs->video_stream);
    for (int i = 0; i < vs->nb_audStreams; i++)
        packet_queue_put_nullpacket(vs->audQueues[i], pkt, vs->audStreamsId[i]);
    if (vs->subtitle_stream >= 0) packet_queue_put_nullpacket(&vs->subtitleq, pkt, vs->subtitle_stream);
}

// ----------------------------------------------------------------- read thread

int PlayHead::read_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    tlsReadThreadOwner = ph;
    NameThisThread("ph-read");
    int ret;
    try {
        ret = ph->read_thread_local();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::read_thread, what='%s' !!!!!\n\n", e.what());
        ret = -2;
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in PlayHead::read_thread !!!!!\n\n");
        ret = -3;
    }
    // A read thread that ends with its cue pending ends the cue too.
    VideoState* vs = ph->is;
    ph->fail_cue(vs->cue_error.empty() ? "the clip cannot be read" : vs->cue_error);
    vs->setup_done = true;
    tlsReadThreadOwner = nullptr;
    return ret;
}

ClipOpen::~ClipOpen()
{
    if (ic) avformat_close_input(&ic);
    av_dict_free(&formatOpts);
    av_dict_free(&codecOpts);
}

int PlayHead::clip_open_interrupt(void* ctx)
{
    return static_cast<ClipOpen*>(ctx)->abandoned.load();
}

void PlayHead::open_clip(std::shared_ptr<ClipOpen> job)
{
    NameThisThread("ph-open");
    AVFormatContext* ic = nullptr;
    std::string error;
    try {
        if (job->hook) job->hook();
        ic = open_clip_file(*job, error);
    } catch (...) {
        error = "the clip cannot be opened";
    }
    std::lock_guard<std::mutex> lk(job->mtx);
    job->ic = ic;   // freed with the job when the open was abandoned
    job->error = error;
    job->done = true;
    job->doneCv.notify_all();
}

AVFormatContext* PlayHead::open_clip_file(ClipOpen& job, std::string& error)
{
    const char* filename = job.filename.c_str();
    // A FIFO or a device would block the open or the reads for good.
    struct stat st;
    if (stat(filename, &st) != 0) {
        error = std::string("cannot open the file: ") + strerror(errno);
        MsgToLog(L_ERROR, "Port %i:%i : %s: %s\n", job.port, job.headIndex, filename, strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        MsgToLog(L_ERROR, "Port %i:%i : %s: not a regular file, not opened as a clip.\n", job.port, job.headIndex,
                 filename);
        return nullptr;
    }
    AVFormatContext* ic = avformat_alloc_context();
    if (!ic) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate context.\n", job.port, job.headIndex);
        return nullptr;
    }
    ic->interrupt_callback.callback = clip_open_interrupt;
    ic->interrupt_callback.opaque = &job;
    av_dict_set(&job.formatOpts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    int err = avformat_open_input(&ic, filename, job.iformat, &job.formatOpts);
    if (err < 0) {
        // An open cut short by a close is no failure of the file.
        if (!job.abandoned) print_error(job.port, job.headIndex, filename, err);
        char errbuf[128];
        if (av_strerror(err, errbuf, sizeof(errbuf)) < 0) snprintf(errbuf, sizeof(errbuf), "error %d", err);
        error = std::string("cannot open the clip: ") + errbuf;
        return nullptr;   // freed by the failed open
    }
    av_dict_set(&job.formatOpts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    if (const AVDictionaryEntry* t = av_dict_get(job.formatOpts, "", nullptr, AV_DICT_IGNORE_SUFFIX)) {
        MsgToLog(L_ERROR, "Port %i:%i : Option %s not found.\n", job.port, job.headIndex, t->key);
        avformat_close_input(&ic);
        return nullptr;
    }
    if (IsStillPicture(ic->iformat)) return ic;   // refused by the read thread, which says why
    av_format_inject_global_side_data(ic);
    if (job.findStreamInfo) {
        AVDictionary** opts = setup_find_stream_info_opts(ic, job.codecOpts);
        if (!opts) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot find stream options.\n", job.port, job.headIndex);
            avformat_close_input(&ic);
            return nullptr;
        }
        unsigned int orig_nb_streams = ic->nb_streams;
        err = avformat_find_stream_info(ic, opts);
        for (unsigned int i = 0; i < orig_nb_streams; i++) av_dict_free(&opts[i]);
        av_freep(&opts);
        if (err < 0)
            MsgToLog(L_WARN, "Port %i:%i : %s: could not find codec parameters\n", job.port, job.headIndex, filename);
    }
    return ic;
}

int PlayHead::read_thread_local()
{
    VideoState* vs = is;
    AVFormatContext* ic = nullptr;
    int ret = 0;
    int st_index[AVMEDIA_TYPE_NB];
    std::mutex wait_mutex;   // only for the timed waits on continue_read_thread
    int readFailures = 0;
    double statedSeconds = 0.0;              // the length the file's header states
    std::vector<StreamFacts> streamFacts;    // per stream of the file
    double lastVideoTime = -1.0;   // end of the last picture read, seconds
    bool cutLogged = false;
    const int port = svDev->portNum;
    AVPacket* pkt = nullptr;

    memset(st_index, -1, sizeof(st_index));
    vs->eof = 0;

    pkt = av_packet_alloc();
    if (!pkt) {
        MsgToLog(L_ERROR, "Port %i:%i : Could not allocate packet.\n", port, playHeadIndex);
        goto fail;
    }
    {
        // The file is opened and its streams are found on a thread of the
        // open's own: a file on a hung mount can block stat, open or the
        // first reads for as long as the mount hangs, and a Stop, a new
        // LoadFile or the end of the playhead must not wait for that. When
        // the clip is closed meanwhile the open is abandoned; its thread
        // frees what it opened once it returns.
        std::shared_ptr<ClipOpen> job = vs->clip_open;
        job->filename = vs->filename;
        job->iformat = vs->iformat;
        job->port = port;
        job->headIndex = playHeadIndex;
        job->findStreamInfo = find_stream_info != 0;
        job->hook = openHook;
        if (av_dict_copy(&job->formatOpts, format_opts, 0) < 0 || av_dict_copy(&job->codecOpts, codec_opts, 0) < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : Could not copy the open options.\n", port, playHeadIndex);
            goto fail;
        }
        try {
            std::thread(open_clip, job).detach();
        } catch (const std::exception& e) {
            MsgToLog(L_ERROR, "Port %i:%i : cannot start the open of %s: %s\n", port, playHeadIndex, vs->filename,
                     e.what());
            goto fail;
        }
        {
            std::unique_lock<std::mutex> lk(job->mtx);
            while (!job->done && !vs->abort_request) job->doneCv.wait_for(lk, kOpenWaitSlice);
            if (!job->done) {
                job->abandoned = 1;
                vs->cue_error = "the clip was closed while it was being opened";
                goto fail;
            }
            ic = job->ic;
            job->ic = nullptr;
            if (!ic) {
                vs->cue_error = job->error;
                goto fail;
            }
        }
        // From here the file is read on the demux's own thread, which owns
        // it: a read that hangs holds up no close of the clip.
        vs->demux->Adopt(ic);
        vs->demux->SetReadHook(readHook);
        vs->demux->KeepAlive(job);
    }
    vs->ic = ic;
    if (IsStillPicture(ic->iformat)) {
        // A single picture opens as a stream of one frame, yet it is no clip.
        MsgToLog(L_ERROR, "Port %i:%i : %s: a %s picture, not a clip.\n", port, playHeadIndex, vs->filename,
                 ic->iformat->name);
        vs->cue_error = "not a clip";
        goto fail;
    }
    if (genpts) ic->flags |= AVFMT_FLAG_GENPTS;

    if (ic->pb) ic->pb->eof_reached = 0;

    if (start_time != AV_NOPTS_VALUE) {
        int64_t timestamp = start_time;
        if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
        vs->demux->SeekFirst(timestamp);   // the demux's first act, before it reads
    }

    vs->realtime = is_realtime(ic);

    {
        // Delivery reads the stream choice and the audio format: make them
        // under readLock so it never sees them half made.
        ReadLock lk(readLock, std::defer_lock);
        if (!lock_read(lk)) goto fail;

        for (unsigned int i = 0; i < ic->nb_streams; i++) ic->streams[i]->discard = AVDISCARD_ALL;

        if (!video_disable)
            st_index[AVMEDIA_TYPE_VIDEO] =
                av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, st_index[AVMEDIA_TYPE_VIDEO], -1, nullptr, 0);

        vs->nb_audStreams = 0;
        if (!audio_disable) {
            for (unsigned int i = 0; i < ic->nb_streams && vs->nb_audStreams < MAX_AUDIO_STREAMS; i++) {
                if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
                    vs->audStreamsId[vs->nb_audStreams++] = int(i);
            }
        }
        if (vs->nb_audStreams > 1) {
            if (frame_queue_init(&vs->resSampQ, nullptr, SAMPLE_QUEUE_SIZE, 1) < 0) {
                frame_queue_destory(&vs->resSampQ);
                vs->nb_audStreams = 0;
            } else {
                vs->resSampQInited = true;
            }
        }

        if (vs->nb_audStreams > 0) {
            int n = vs->nb_audStreams;
            vs->audStreams = new AVStream*[n]();
            vs->audDecoders = new Decoder*[n]();
            vs->audQueues = new PacketQueue*[n]();
            vs->audSmpQueues = new FrameQueue*[n]();
            vs->audio_bufs = new uint8_t*[n]();
            vs->audio_buf_sizes = new unsigned int[n]();
            vs->audio_buf_indices = new int[n]();
            vs->audio_own_bufs = new uint8_t*[n]();
            vs->audio_own_sizes = new unsigned int[n]();

            AudioParams& tgt = vs->audio_tgt;
            tgt.fmt = svDev->audioFormat;
            tgt.freq = int(svDev->sampleRate);
            tgt.channels = n == 1 ? int(svDev->sChannels) : 1;
            AVChannelLayout layout;
            av_channel_layout_default(&layout, tgt.channels);
            tgt.channel_layout = layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(layout.u.mask) : 0;
            av_channel_layout_uninit(&layout);
            tgt.frame_size = av_samples_get_buffer_size(nullptr, tgt.channels, 1, tgt.fmt, 1);
            tgt.bytes_per_sec = av_samples_get_buffer_size(nullptr, tgt.channels, tgt.freq, tgt.fmt, 1);
            if (tgt.frame_size <= 0 || tgt.bytes_per_sec <= 0) {
                MsgToLog(L_ERROR, "Port %i:%i : Cannot initialize Audio parameters.\n", port, playHeadIndex);
                // No slot was opened: the clip is left without audio.
                vs->audio_tgt = AudioParams();
                vs->nb_audStreams = 0;
                goto fail;
            }
            vs->audio_src = tgt;
            open_audio_streams();
        }

        ret = -1;
        if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) ret = stream_component_open(st_index[AVMEDIA_TYPE_VIDEO]);

        if (vs->video_stream < 0) {
            // Nothing could ever go to air from it: a cue on it fails.
            MsgToLog(L_ERROR, "Port %i:%i : Failed to open file '%s' or configure filtergraph.\n", port,
                     playHeadIndex, vs->filename);
            vs->cue_error = "no usable video stream";
            goto fail;
        }
        if (infinite_buffer < 0 && vs->realtime) infinite_buffer = 1;
        if (vs->video_st) {
            AVRational rate = av_guess_frame_rate(ic, vs->video_st, nullptr);
            double fps = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
            if (fps > 0 && svDev->frameRate > 0 && std::fabs(fps - svDev->frameRate) > 0.001)
                MsgToLog(L_WARN, "Port %i:%i : %s runs at %.3f fps on a %.3f fps channel: pictures are left out or repeated to keep its speed.\n",
                         port, playHeadIndex, vs->filename, fps, svDev->frameRate);
        }
        vs->setup_done = true;
    }
    // What the loop needs of the file from here, taken while no one else
    // reads it: the demux thread owns it from its start.
    statedSeconds = ic->duration != AV_NOPTS_VALUE ? double(ic->duration) / AV_TIME_BASE : 0.0;
    streamFacts.resize(ic->nb_streams);
    for (unsigned int i = 0; i < ic->nb_streams; i++)
        streamFacts[i] = {ic->streams[i]->time_base, ic->streams[i]->start_time, ic->streams[i]->disposition};
    if (!ClipDemux::Start(vs->demux)) {
        vs->cue_error = "the clip cannot be read";
        goto fail;
    }
    vs->demux_started = true;

    for (;;) {
        if (vs->abort_request) break;
        // Pausing the input only matters to network streams, never opened here.
        vs->last_paused = vs->paused;

        if (vs->seek_req) {
            ReadLock lk(readLock, std::defer_lock);
            if (!lock_read(lk)) break;
            int64_t seek_target = vs->seek_pos;
            int64_t seek_min = vs->seek_rel > 0 ? seek_target - vs->seek_rel + 2 : INT64_MIN;
            int64_t seek_max = vs->seek_rel < 0 ? seek_target - vs->seek_rel - 2 : INT64_MAX;
            // A request made while this one is under way is taken next.
            vs->seek_req = 0;
            lk.unlock();
            // The demux seeks between its reads; a hung read holds this
            // wait, never a lock, and a close ends it.
            if (!vs->demux->Seek(seek_min, seek_target, seek_max, vs->seek_flags, vs->abort_request, &ret)) break;
            if (!lock_read(lk)) break;
            if (ret < 0) {
                MsgToLog(L_ERROR, "Port %i:%i :%s: error while seeking.\n", port, playHeadIndex, ic->url);
            } else if (waitForCue) {
                for (int i = 0; i < vs->nb_audStreams; i++) packet_queue_flush(vs->audQueues[i]);
                if (vs->subtitle_stream >= 0) packet_queue_flush(&vs->subtitleq);
                if (vs->video_stream >= 0) packet_queue_flush(&vs->videoq);
                // Audio left over from the old position must not follow the new cue.
                vs->audio_buf = nullptr;
                vs->audio_buf_size = 0;
                vs->audio_buf_index = 0;
                vs->audio_debt = 0;
                soundLockedOut = 0;
            }
            vs->eof = 0;
        }

        if (vs->queue_attachments_req) {
            if (vs->video_st && (vs->video_st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
                if (av_packet_ref(pkt, &vs->video_st->attached_pic) < 0) break;
                packet_queue_put(&vs->videoq, pkt);
                packet_queue_put_nullpacket(&vs->videoq, pkt, vs->video_stream);
            }
            vs->queue_attachments_req = 0;
        }

        bool full = infinite_buffer < 1 &&
                    audio_queue_size() + vs->videoq.size + vs->subtitleq.size > MAX_QUEUE_SIZE;

        // The cue checks run once the read-ahead is full, and also once the
        // whole input is read: a short clip or a short range must be cued
        // on its start frame as well.
        if (waitForCue && (full || vs->eof)) {
            if (cueHook) cueHook();
            ReadLock lk(readLock, std::defer_lock);
            if (!lock_read(lk)) break;
            // A seek asked since the loop looked is carried out first: the
            // pictures queued now may be the old position's, and one of them
            // must not complete the cue ahead of the seek's flush.
            CueProgress progress = waitForCue && !vs->seek_req ? cue_checks(vs->cue_error) : cue_Waiting;
            if (progress == cue_Failed) {
                lk.unlock();
                break;   // reported on the way out
            }
            bool done = progress == cue_Done;
            if (done) {
                waitForCue = false;
                // The channel may have played or paused the clip meanwhile:
                // the transport's state is not the cue's to overwrite.
                PlayheadState from = cueFromState;
                if (from != ph_Playback) state.compare_exchange_strong(from, ph_Cued);
                if (vs->eof)
                    MsgToLog(L_DEBUG, "Port %i:%i : EOF - CUE DONE: %s\n", port, playHeadIndex, vs->filename);
                else
                    MsgToLog(L_DEBUG, "Port %i:%i : CUE DONE: %s\n", port, playHeadIndex, vs->filename);
            }
            lk.unlock();
            if (done) {
                svDev->ReportCueDone(playHeadIndex);
                continue;
            }
            if (full) {
                read_wait(wait_mutex, kReadWaitMs);
                continue;
            }
        } else if (full) {
            read_wait(wait_mutex, kReadWaitMs);
            continue;
        }

        // With audio, resSampQ is the one stream's sample queue or the set queue.
        if (!vs->paused &&
            (vs->nb_audStreams == 0 ||
             (audio_streams_finished() && frame_queue_nb_remaining(&vs->resSampQ) == 0)) &&
            (!vs->video_st ||
             (vs->viddec.finished == vs->videoq.serial && frame_queue_nb_remaining(&vs->pictq) == 0))) {
            if (loop != 1 && (!loop || --loop)) {
                int r;
                if (!vs->demux->Seek(INT64_MIN, start_time != AV_NOPTS_VALUE ? start_time : 0, INT64_MAX, 0,
                                     vs->abort_request, &r))
                    break;
            } else if (autoexit) {
                ret = AVERROR_EOF;
                break;
            }
        }

        // Waits at most one idle wait: a read that hangs leaves the loop free
        // to answer a close.
        ret = vs->demux->Take(pkt, kReadWaitMs);
        if (ret == 0) continue;
        if (ret < 0) {
            bool atEnd = ret == AVERROR_EOF || vs->demux->AtEnd();
            if (!atEnd && !vs->eof && ++readFailures >= kMaxReadFailures) {
                print_error(port, playHeadIndex, vs->filename, ret);
                atEnd = true;
            }
            if (atEnd && !vs->eof) {
                queue_end_packets(pkt);
                vs->eof = 1;
                // The header's length against what the file really held.
                const double stated = statedSeconds;
                if (!cutLogged && lastVideoTime >= 0 && stated > 0 && lastVideoTime + kCutSlack < stated) {
                    MsgToLog(L_WARN, "Port %i:%i : %s ends at %0.3f s, before its stated length of %0.3f s: the file is cut short.\n",
                             port, playHeadIndex, vs->filename, lastVideoTime, stated);
                    cutLogged = true;
                }
            }
            if (vs->demux->IoError()) break;
            read_wait(wait_mutex, kReadWaitMs);
            // A read that failed short of the end is tried again (a file
            // still being written); the end stays the end until a seek.
            if (!atEnd) vs->demux->Retry();
            continue;
        }
        vs->eof = 0;
        readFailures = 0;

        if (pkt->stream_index < 0 || size_t(pkt->stream_index) >= streamFacts.size()) {
            av_packet_unref(pkt);   // a stream that appeared mid-file: none of ours
            continue;
        }
        const StreamFacts& pst = streamFacts[size_t(pkt->stream_index)];
        if (pkt->stream_index == vs->video_stream) {
            int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (ts != AV_NOPTS_VALUE) {
                double end = double(ts + std::max<int64_t>(pkt->duration, 0)) * av_q2d(pst.time_base);
                lastVideoTime = std::max(lastVideoTime, end);
            }
        }
        int64_t stream_start_time = pst.start_time;
        int64_t pkt_ts = pkt->pts == AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        bool pkt_in_play_range =
            duration == AV_NOPTS_VALUE ||
            double(pkt_ts - (stream_start_time != AV_NOPTS_VALUE ? stream_start_time : 0)) * av_q2d(pst.time_base) -
                    double(start_time != AV_NOPTS_VALUE ? start_time : 0) / 1000000 <=
                double(duration) / 1000000;
        if (!pkt_in_play_range) {
            av_packet_unref(pkt);
        } else if (pkt->stream_index == vs->video_stream && !(pst.disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            packet_queue_put(&vs->videoq, pkt);
        } else if (pkt->stream_index == vs->subtitle_stream) {
            packet_queue_put(&vs->subtitleq, pkt);
        } else if (!put_audio_stream_packet(pkt->stream_index, pkt)) {
            av_packet_unref(pkt);
        }
    }

fail:
    // The file, once taken from its open, belongs to the demux.
    av_packet_free(&pkt);
    return ret;
}

// ------------------------------------------------------------------ cue checks

namespace {
bool AtOrAfter(double pts, double start) { return std::fabs(pts - start) < kCueTolerance || pts > start; }
}  // namespace

PlayHead::CueProgress PlayHead::cue_checks(std::string& why)
{
    CueProgress video = cue_video_ready(why);
    if (video == cue_Failed) return cue_Failed;
    bool audio = cue_audio_ready();
    return video == cue_Done && audio ? cue_Done : cue_Waiting;
}

PlayHead::CueProgress PlayHead::cue_video_ready(std::string& why)
{
    VideoState* vs = is;
    if (videoReady) return cue_Done;
    if (vs->video_stream < 0) {
        videoReady = true;
        return cue_Done;
    }
    while (frame_queue_nb_remaining(&vs->pictq) > 0) {
        Frame* vp = frame_queue_peek(&vs->pictq);
        bool current = vp->serial == vs->videoq.serial;
        // Without timestamps nothing can be judged; at the end of the input
        // such pictures are kept rather than all thrown away.
        if (current && (AtOrAfter(vp->pts, start_pts) || (vs->eof && std::isnan(vp->pts)))) {
            // A seek in a clip without an index can land past the mark; the
            // picture found then is another frame and must not air as the
            // start frame.
            double slack = std::max(kCueTolerance, vp->duration / 2);
            if (start_pts > 0 && !std::isnan(vp->pts) && vp->pts - start_pts > slack) {
                MsgToLog(L_ERROR, "Port %i:%i : %s: no picture at the start mark %0.3f s (the first is at %0.3f s).\n",
                         svDev->portNum, playHeadIndex, vs->filename, start_pts, vp->pts);
                why = "the start mark cannot be found in the clip";
                return cue_Failed;
            }
            // From the clip's start, its first pictures must decode (a
            // codec FFmpeg only half supports gives a stray picture later):
            // what airs is the clip, or nothing.
            const AVStream* st = vs->video_st;
            if (start_pts <= 0 && st && st->start_time != AV_NOPTS_VALUE &&
                vp->pts - double(st->start_time) * av_q2d(st->time_base) > kFirstPictureSlack) {
                MsgToLog(L_ERROR, "Port %i:%i : %s: the clip's first pictures cannot be decoded (the first is at %0.3f s).\n",
                         svDev->portNum, playHeadIndex, vs->filename, vp->pts);
                why = "the clip's first pictures cannot be decoded";
                return cue_Failed;
            }
            videoReady = true;
            return cue_Done;
        }
        frame_queue_next(&vs->pictq);
        vp->uploaded = 1;
    }
    if (vs->eof && vs->setup_done && video_ended()) {
        // Everything decoded lay before the cue point.
        MsgToLog(L_ERROR, "Port %i:%i : %s: the start mark %0.3f s lies beyond the end of the clip.\n",
                 svDev->portNum, playHeadIndex, vs->filename, start_pts);
        why = "the start mark lies beyond the end of the clip";
        return cue_Failed;
    }
    return cue_Waiting;
}

bool PlayHead::fail_cue(const std::string& why)
{
    VideoState* vs = is;
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return false;
    if (!waitForCue || vs->abort_request) return false;
    if (cueHook) {
        lk.unlock();
        cueHook();
        if (!lock_read(lk) || !waitForCue || vs->abort_request) return false;
    }
    waitForCue = false;
    vs->cue_failed = true;
    state = ph_NotCued;
    MsgToLog(L_ERROR, "Port %i:%i : CUE FAILED: %s: %s\n", svDev->portNum, playHeadIndex, vs->filename, why.c_str());
    lk.unlock();
    svDev->ReportCueFailed(playHeadIndex, why);
    return true;
}

bool PlayHead::cue_audio_ready()
{
    VideoState* vs = is;
    if (audioReady) return true;
    if (vs->nb_audStreams == 0) return audioReady = true;
    bool ready = true;
    bool dropped = false;
    for (int i = 0; i < vs->nb_audStreams; i++) {
        FrameQueue* f = vs->audSmpQueues[i];
        bool slotReady = false;
        while (frame_queue_nb_remaining(f) > 0) {
            Frame* af = frame_queue_peek(f);
            bool current = af->serial == vs->audQueues[i]->serial;
            if (current && (AtOrAfter(af->pts, start_pts) || (vs->eof && std::isnan(af->pts)))) {
                slotReady = true;
                break;
            }
            frame_queue_next(f);
            af->uploaded = 1;
            dropped = true;
        }
        if (!slotReady && vs->eof && audio_slot_ended(i)) slotReady = true;
        ready = ready && slotReady;
    }
    if (mix_audio) {
        // The set queue only counts complete sets; its entries carry the
        // last slot's time.
        FrameQueue* f = &vs->resSampQ;
        bool setReady = false;
        while (frame_queue_nb_remaining(f) > 0) {
            Frame* af = frame_queue_peek(f);
            bool current = af->serial == vs->audQueues[0]->serial;
            if (current && (AtOrAfter(af->pts, start_pts) || (vs->eof && std::isnan(af->pts)))) {
                setReady = true;
                break;
            }
            frame_queue_next(f);
            af->uploaded = 1;
        }
        if (!setReady && vs->eof) {
            bool allEnded = true;
            for (int i = 0; i < vs->nb_audStreams; i++) allEnded = allEnded && audio_slot_ended(i);
            setReady = allEnded;
        }
        ready = ready && setReady;
    }
    if (dropped) {
        // The block being delivered may borrow a frame just released, and
        // it lies before the cue point anyway.
        vs->audio_buf = nullptr;
        vs->audio_buf_size = 0;
        vs->audio_buf_index = 0;
        vs->audio_debt = 0;
    }
    return audioReady = ready;
}

// -------------------------------------------------------------- decode threads

int PlayHead::video_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    NameThisThread("ph-video");
    int ret;
    try {
        ret = ph->video_thread_local();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::video_thread, what='%s' !!!!!\n\n", e.what());
        ret = -2;
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in PlayHead::video_thread !!!!!\n\n");
        ret = -3;
    }
    ph->is->viddec.exited = true;
    return ret;
}

int PlayHead::audio_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    NameThisThread("ph-audio");
    int ret;
    try {
        ret = ph->audio_thread_local();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::audio_thread, what='%s' !!!!!\n\n", e.what());
        ret = -2;
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in PlayHead::audio_thread !!!!!\n\n");
        ret = -3;
    }
    VideoState* vs = ph->is;
    for (int i = 0; i < vs->nb_audStreams; i++) vs->audDecoders[i]->exited = true;
    return ret;
}

int PlayHead::subtitle_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    try {
        return ph->subtitle_thread_local();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::subtitle_thread, what='%s' !!!!!\n\n", e.what());
        return -2;
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in PlayHead::subtitle_thread !!!!!\n\n");
        return -3;
    }
}

int PlayHead::subtitle_thread_local()
{
    // Subtitle streams are never selected; the thread would only drain its queue.
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return AVERROR(ENOMEM);
    int serial = 0;
    while (packet_queue_get(&is->subtitleq, pkt, 1, &serial) >= 0) av_packet_unref(pkt);
    av_packet_free(&pkt);
    return 0;
}

bool PlayHead::push_picture(PictureFit& fit, AVFrame* frame, double pts, double duration)
{
    VideoState* vs = is;
    Frame* vp = frame_queue_peek_writable(&vs->pictq);
    if (!vp) return false;
    // Converted here, off the device thread: delivery only copies it.
    const bool interlaced = frame->interlaced_frame || IsInterlaced(vs->video_st->codecpar->field_order);
    if (!fit.Convert(frame, vs->vbi_lines, interlaced, vp->frame)) {
        // Not queued: the device holds the last picture in its place.
        if (!vs->convert_failed) {
            const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
            MsgToLog(L_ERROR, "Port %i:%i : cannot scale %dx%d %s pictures to %dx%d UYVY.\n", svDev->portNum,
                     playHeadIndex, frame->width, frame->height, desc ? desc->name : "unknown", fit.Width(),
                     fit.Lines());
            vs->convert_failed = true;
        }
        return true;
    }
    vp->sar = frame->sample_aspect_ratio;
    vp->uploaded = 0;
    vp->width = frame->width;
    vp->height = frame->height;
    vp->format = frame->format;
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = frame->pkt_pos;
    vp->serial = vs->viddec.pkt_serial;
    frame_queue_push(&vs->pictq);
    return true;
}

int PlayHead::video_thread_local()
{
    VideoState* vs = is;
    AVFrame* frame = av_frame_alloc();
    AVFrame* lastGood = av_frame_alloc();   // a reference to the last undamaged picture
    AVFrame* copy = av_frame_alloc();
    if (!frame || !lastGood || !copy) {
        av_frame_free(&frame);
        av_frame_free(&lastGood);
        av_frame_free(&copy);
        return AVERROR(ENOMEM);
    }
    // The device's geometry is fixed while the device is open, and a clip
    // only plays on an open device.
    PictureFit fit(int(svDev->fWidth), int(svDev->PictureLines()), !svDev->isProgressive);
    bool damageLogged = false;
    double lastPts = NAN;   // time of the last picture queued
    int lastSerial = -1;
    AVRational tb = vs->video_st->time_base;
    AVRational frame_rate = av_guess_frame_rate(vs->ic, vs->video_st, nullptr);
    const double duration = (frame_rate.num && frame_rate.den) ? av_q2d(AVRational{frame_rate.den, frame_rate.num}) : 0;
    const double streamStart =
        vs->video_st->start_time != AV_NOPTS_VALUE ? double(vs->video_st->start_time) * av_q2d(tb) : 0.0;
    auto logDamage = [&] {
        if (damageLogged) return;
        MsgToLog(L_WARN, "Port %i:%i : %s: damaged or missing pictures, the last good picture is held in their place.\n",
                 svDev->portNum, playHeadIndex, vs->filename);
        damageLogged = true;
    };

    for (;;) {
        int ret = decoder_decode_frame(&vs->viddec, frame, nullptr);
        if (ret < 0) break;
        if (!ret) continue;

        frame->sample_aspect_ratio = av_guess_sample_aspect_ratio(vs->ic, vs->video_st, frame);
        double pts = (frame->pts == AV_NOPTS_VALUE) ? NAN : double(frame->pts) * av_q2d(tb);
        if (vs->viddec.pkt_serial != lastSerial) {
            // After a seek nothing is held over.
            av_frame_unref(lastGood);
            lastPts = NAN;
            lastSerial = vs->viddec.pkt_serial;
        }
        if (std::isnan(pts)) {
            // A picture the demuxer left without a time (the last one of some
            // index-less files) follows its predecessor; it must never reach
            // delivery as NaN, which every time comparison lets slip.
            pts = std::isnan(lastPts) ? streamStart : lastPts + duration;
        }

        if (frame->decode_error_flags || (frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            // A damaged picture is not aired: the last good one takes its
            // place (and its time), so the pictures keep their count.
            logDamage();
            if (!lastGood->buf[0]) {
                av_frame_unref(frame);
                continue;
            }
            int64_t keepPos = frame->pkt_pos;
            av_frame_unref(frame);
            if (av_frame_ref(frame, lastGood) < 0) continue;
            frame->pkt_pos = keepPos;
        } else {
            if (lastGood->buf[0] && duration > 0 && !std::isnan(lastPts) && pts - lastPts > 1.5 * duration) {
                // Pictures the decoder refused (damaged) or the file lacks:
                // the last good picture stands for each missing frame time.
                logDamage();
                int missing = 0;
                bool pushed = true;
                for (double t = lastPts + duration; t < pts - duration / 2 && missing < kMaxHeldPictures && pushed;
                     t += duration, missing++) {
                    if (av_frame_ref(copy, lastGood) < 0) break;
                    pushed = push_picture(fit, copy, t, duration);
                    av_frame_unref(copy);
                }
                if (!pushed) break;
            }
            av_frame_unref(lastGood);
            av_frame_ref(lastGood, frame);
        }

        lastPts = pts;
        bool pushed = push_picture(fit, frame, pts, duration);
        av_frame_unref(frame);
        if (!pushed) break;
    }
    av_frame_free(&copy);
    av_frame_free(&lastGood);
    av_frame_free(&frame);
    return 0;
}

int PlayHead::audio_thread_local()
{
    VideoState* vs = is;
    AVFrame* frame = av_frame_alloc();
    if (!frame) return AVERROR(ENOMEM);
    const int nb = vs->nb_audStreams;
    const int lastIndex = nb - 1;
    int failures;
    do {
        failures = 0;
        for (int i = 0; i < nb; i++) {
            Decoder* d = vs->audDecoders[i];
            int got = decoder_decode_frame(d, frame, nullptr);
            if (got < 0) {
                failures++;
                continue;
            }
            if (!got) continue;

            AVRational tb{1, frame->sample_rate > 0 ? frame->sample_rate : 1};
            Frame* af = frame_queue_peek_writable(vs->audSmpQueues[i]);
            if (!af) {
                av_frame_unref(frame);
                failures++;
                continue;
            }
            af->pts = (frame->pts == AV_NOPTS_VALUE) ? NAN : double(frame->pts) * av_q2d(tb);
            af->pos = frame->pkt_pos;
            af->serial = d->pkt_serial;
            af->duration = av_q2d(AVRational{frame->nb_samples, tb.den});
            af->uploaded = 0;
            double pts = af->pts;
            double dur = af->duration;
            int64_t pos = af->pos;
            av_frame_move_ref(af->frame, frame);
            frame_queue_push(vs->audSmpQueues[i]);

            if (mix_audio && i == lastIndex) {
                // A set entry holds no samples: it marks one more frame from every slot.
                Frame* res = frame_queue_peek_writable(&vs->resSampQ);
                if (!res) break;
                res->pts = pts;
                res->duration = dur;
                res->pos = pos;
                res->serial = d->pkt_serial;
                res->uploaded = 0;
                frame_queue_push(&vs->resSampQ);
            }
        }
    } while (failures < nb);
    av_frame_free(&frame);
    return 0;
}

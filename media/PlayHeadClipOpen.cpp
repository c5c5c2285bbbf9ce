// The playhead's clip open: the per-load state (stream_open, stream_close),
// the open of the file on a thread of its own (ClipOpen), and the set-up and
// teardown of the decoders of the streams chosen.

#include "media/PlayHead.h"

#include "media/ClipDemux.h"
#include "media/ClipFileChecks.h"
#include "media/ClipOpen.h"
#include "media/DecoderThreads.h"
#include "shell/ThreadBody.h"

#include "media/MediaDevice.h"
#include "shell/Log.h"
#include "shell/Utility.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>

namespace {

// Decoded audio frames held ahead of delivery, per stream and for the sets.
constexpr int SAMPLE_QUEUE_SIZE = 50;
constexpr int SUBPICTURE_QUEUE_SIZE = 50;
// IMX/D-10 pictures carry lines of vertical blanking coded above the
// picture: 625-line D-10 is coded 608 lines high (32 above the 576-line
// picture), 525-line D-10 512 lines high (26 above the 486-line picture).
constexpr int kD10CodedLines625 = 608;
constexpr int kD10BlankingLines625 = 32;
constexpr int kD10CodedLines525 = 512;
constexpr int kD10BlankingLines525 = 26;

}  // namespace

// ------------------------------------------------------------ format helpers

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
    clip = vs;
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
    clipPaused = true;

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
    AVFormatContext* ic = clip->ic;
    if (!ic || stream_index < 0 || stream_index >= int(ic->nb_streams)) return;
    AVCodecParameters* codecpar = ic->streams[stream_index]->codecpar;
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        decoder_abort(&clip->viddec, &clip->pictq);
        decoder_destroy(&clip->viddec);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        decoder_abort(&clip->subdec, &clip->subpq);
        decoder_destroy(&clip->subdec);
        break;
    default: break;
    }
    // A running demux reads the discard flags; the file goes with it anyway.
    if (!clip->demux_started) ic->streams[stream_index]->discard = AVDISCARD_ALL;
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        clip->video_st = nullptr;
        clip->video_stream = -1;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        clip->subtitle_st = nullptr;
        clip->subtitle_stream = -1;
        break;
    default: break;
    }
}

void PlayHead::stream_close()
{
    if (on_read_thread()) {
        // Joining the read thread from itself would never return.
        if (clip)
            MsgToLog(L_ERROR, "Port %i:%i : a clip cannot be closed from its own read thread.\n", svDev->portNum,
                     playHeadIndex);
        return;
    }
    ReadLock lk(readLock);
    reverse_reset();   // pictures kept for reverse play go with the clip
    VideoState* vs = clip;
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
        frame_queue_destroy(&vs->pictq);
        frame_queue_destroy(&vs->subpq);

        for (int i = 0; i < vs->nb_audStreams; i++) {
            packet_queue_destroy(vs->audQueues[i]);
            frame_queue_destroy(vs->audSmpQueues[i]);
            delete vs->audDecoders[i];
            delete vs->audQueues[i];
            if (mix_audio) delete vs->audSmpQueues[i];
            av_freep(&vs->audio_own_bufs[i]);
        }
        if (mix_audio && vs->resSampQInited) frame_queue_destroy(&vs->resSampQ);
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
    clip = nullptr;
    clipPaused = false;
    state = ph_NotCued;
    MsgToLog(L_DEBUG, "Port %i:%i : stream closed.\n", svDev->portNum, playHeadIndex);
}

int PlayHead::stream_component_open(int stream_index)
{
    VideoState* vs = clip;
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
            st->codecpar->width == 720 &&
            (st->codecpar->profile == FF_PROFILE_MPEG2_422 || st->codecpar->format == AV_PIX_FMT_YUV422P)) {
            if (st->codecpar->height == kD10CodedLines625) vs->vbi_lines = kD10BlankingLines625;
            if (st->codecpar->height == kD10CodedLines525) vs->vbi_lines = kD10BlankingLines525;
        }
        if ((ret = decoder_start(&vs->viddec, video_thread, "video_decoder", this)) < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : Cannot start Video decoder.\n", svDev->portNum, playHeadIndex);
            return ret;
        }
        vs->queue_attachments_req = 1;
        break;

    case AVMEDIA_TYPE_AUDIO:
        return open_audio_slot(st, avctx);
    default:
        avcodec_free_context(&avctx);
        st->discard = AVDISCARD_ALL;
        break;
    }
    return ret;
}

int PlayHead::open_audio_slot(AVStream* st, AVCodecContext* avctx)
{
    VideoState* vs = clip;
    AVFormatContext* ic = vs->ic;
    int ret = 0;
    const int k = vs->curStreamIndex;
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
        return 0;
    }
    // The slot stays empty: undo what was made for it; the caller drops the stream.
    if (dec->avctx)
        decoder_destroy(dec);
    else
        avcodec_free_context(&avctx);
    packet_queue_destroy(pq);
    frame_queue_destroy(sq);
    delete dec;
    delete pq;
    if (mix_audio) delete sq;
    st->discard = AVDISCARD_ALL;
    return ret < 0 ? ret : AVERROR(ENOMEM);
}

bool PlayHead::choose_streams()
{
    VideoState* vs = clip;
    AVFormatContext* ic = vs->ic;
    const int port = svDev->portNum;
    int st_index[AVMEDIA_TYPE_NB];
    memset(st_index, -1, sizeof(st_index));
    // Delivery reads the stream choice and the audio format: they are made
    // under readLock so it never sees them half made.
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return false;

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
            frame_queue_destroy(&vs->resSampQ);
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
            return false;
        }
        vs->audio_src = tgt;
        open_audio_streams();
    }

    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) stream_component_open(st_index[AVMEDIA_TYPE_VIDEO]);

    if (vs->video_stream < 0) {
        // Nothing could ever go to air from it: a cue on it fails.
        MsgToLog(L_ERROR, "Port %i:%i : Failed to open file '%s' or configure filtergraph.\n", port,
                 playHeadIndex, vs->filename);
        vs->cue_error = "no usable video stream";
        return false;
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
    return true;
}

void PlayHead::open_audio_streams()
{
    VideoState* vs = clip;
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

// ------------------------------------------------------------- the file open

ClipOpen::~ClipOpen()
{
    if (ic) avformat_close_input(&ic);
    av_dict_free(&formatOpts);
    av_dict_free(&codecOpts);
}

int PlayHead::clip_open_interrupt(void* ctx)
{
    const ClipOpen* job = static_cast<ClipOpen*>(ctx);
    return job->abandoned.load() || (job->adopter && job->adopter->abandoned.load());
}

void PlayHead::open_clip(std::shared_ptr<ClipOpen> job)
{
    NameThisThread("ph-open");
    AVFormatContext* ic = nullptr;
    std::string error;
    const int r = RunThreadBody("PlayHead::open_clip", [&] {
        if (job->hook) job->hook();
        ic = open_clip_file(*job, error);
        return 0;
    });
    if (r < 0) error = "the clip cannot be opened";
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

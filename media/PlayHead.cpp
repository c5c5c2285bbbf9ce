// The playhead's public operations: loading, transport, and the delivery of
// pictures and audio to the channel's device thread.

#include "media/PlayHead.h"

#include "media/MediaDevice.h"
#include "shell/Log.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace {

// The end point is inclusive: a picture up to this many seconds after it is
// still delivered.
constexpr double kEndTolerance = 0.01;
// The device thread's budget for one frame's audio: a late decoder costs it
// at most this long, far under a frame period, before the frame goes out
// with silence.
constexpr auto kAudioBudget = std::chrono::milliseconds(5);
// How often a wait for decoded audio re-tests whether any can still come.
constexpr auto kAudioWaitSlice = std::chrono::milliseconds(1);
// The largest block of silence that stands for a hole in a clip's sound.
constexpr int64_t kGapBlockSamples = 4800;
// Seconds by which sound may start later than the sound before it ended
// without that being a hole: time stamps rounded to the millisecond (as in
// Matroska) stray by up to one. A missing frame of sound is far longer.
constexpr double kHoleThreshold = 0.002;
// The device thread's longest wait for readLock: commands and the cue checks
// hold it only briefly; closing a clip holds it longer and then the picture
// is held and the sound silent for that frame.
constexpr auto kDeliveryLockWait = std::chrono::milliseconds(2);
constexpr auto kDeliveryLockPoll = std::chrono::microseconds(100);
// Time stamps nearer than this (seconds) count as equal when pictures are
// matched to output frames.
constexpr double kDueTolerance = 1e-4;

int64_t DefaultLayoutMask(int channels)
{
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    int64_t mask = layout.order == AV_CHANNEL_ORDER_NATIVE ? int64_t(layout.u.mask) : 0;
    av_channel_layout_uninit(&layout);
    return mask;
}

void MakeLayout(AVChannelLayout* layout, int64_t mask, int channels)
{
    if (mask && av_channel_layout_from_mask(layout, uint64_t(mask)) == 0 && layout->nb_channels == channels) return;
    av_channel_layout_default(layout, channels);
}

}  // namespace

PlayHead::PlayHead(MediaDevice* device, int index) : svDev(device), playHeadIndex(index)
{
    readLock.SetRequestHandlers([this] { return transportWish.load() != wish_None; },
                                [this] { apply_transport_wish(); });
    wanted_stream_spec = new const char*[AVMEDIA_TYPE_NB]();
    state = ph_NotCued;
}

PlayHead::~PlayHead()
{
    stream_close();
    delete[] wanted_stream_spec;
    av_dict_free(&format_opts);
    av_dict_free(&codec_opts);
}

// ------------------------------------------------------------------ transport

bool PlayHead::ReadyToCue() const
{
    PlayheadState s = state.load();
    return s != ph_Paused && s != ph_Playback;
}

bool PlayHead::IsPaused() { return clipPaused; }

bool PlayHead::LoadFile(const std::string& filePath, int64_t startTc, int64_t durationTc)
{
    if (on_read_thread()) {
        MsgToLog(L_ERROR, "Port %i:%i : a clip cannot be closed from its own read thread.\n", svDev->portNum,
                 playHeadIndex);
        return false;
    }
    ReadLock lk(readLock);
    PlayheadState s = state;
    if (s == ph_Paused || s == ph_Playback) {
        MsgToLog(L_ERROR, "Port %i:%i : Not ready to cue.\n", svDev->portNum, playHeadIndex);
        return false;
    }
    if (startTc < 0 || durationTc < 0) {
        MsgToLog(L_ERROR, "Port %i:%i : invalid cue range: start %lld us, length %lld us.\n", svDev->portNum,
                 playHeadIndex, (long long)startTc, (long long)durationTc);
        return false;
    }
    if (clip) stream_close();   // the earlier clip is dropped without a report, ended or not

    start_time = startTc ? startTc : AV_NOPTS_VALUE;
    // One second more than asked, so that the packets around the end point are read.
    duration = durationTc ? durationTc + 1000000 : AV_NOPTS_VALUE;
    start_pts = double(startTc) / 1000000;
    end_pts = durationTc ? double(startTc + durationTc) / 1000000 : -1.0;
    waitForCue = true;
    reportCue = true;
    cueFromState = ph_CueInProgress;
    markInPts = start_pts;
    reverse_reset();
    lastShownPts = NAN;
    cuePointPts = start_pts;
    variSpeed = 0.0;
    ++variGen;
    videoReady = video_disable != 0;
    audioReady = audio_disable != 0;
    note_duration();
    return stream_open(filePath.c_str(), nullptr);
}

void PlayHead::SetToPlay() { request_transport(wish_Play); }

void PlayHead::SetToPause() { request_transport(wish_Pause); }

void PlayHead::request_transport(TransportWish wish)
{
    transportWish = wish;
    ReadLock lk(readLock, std::defer_lock);
    // Taking the lock carries the wish out (HeadLock); inside a call that
    // already holds it (a report back from delivery) it is done here.
    if (lock_delivery(lk) && transportWish != wish_None) apply_transport_wish();
}

void PlayHead::apply_transport_wish()
{
    switch (transportWish.exchange(wish_None)) {
    case wish_Play: play_now(); break;
    case wish_Pause: pause_now(); break;
    default: break;
    }
}

void PlayHead::play_now()
{
    if (!clip_live()) {
        MsgToLog(L_ERROR, "Port %i:%i : cannot play - not initialized.\n", svDev->portNum, playHeadIndex);
        return;
    }
    if (!clip->paused) {
        MsgToLog(L_ERROR, "Port %i:%i : ALREADY PLAYING.\n", svDev->portNum, playHeadIndex);
        return;
    }
    state = ph_Playback;
    toggle_pause();
}

void PlayHead::pause_now()
{
    if (!clip_live()) {
        MsgToLog(L_ERROR, "Port %i:%i : not initialized.\n", svDev->portNum, playHeadIndex);
        return;
    }
    if (clip->paused) {
        MsgToLog(L_ERROR, "Port %i:%i : already on pause.\n", svDev->portNum, playHeadIndex);
        return;
    }
    state = ph_Paused;
    toggle_pause();
}

void PlayHead::Stop()
{
    if (on_read_thread()) {
        MsgToLog(L_ERROR, "Port %i:%i : a clip cannot be closed from its own read thread.\n", svDev->portNum,
                 playHeadIndex);
        return;
    }
    {
        ReadLock lk(readLock);
        if (state != ph_NotCued || clip) stream_close();
    }
    MsgToLog(L_DEBUG, "Port %i:%i : STOPPED.\n", svDev->portNum, playHeadIndex);
}

bool PlayHead::GoToTime(int64_t tc, bool reCue)
{
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return false;
    if (!clip_live() || state == ph_NotCued || tc < 0 || !(double(tc) / 1000000 < end_pts)) return false;
    seek_to(tc, true);
    // With reCue, or over a load still cueing, the completion makes the head
    // cued (its channel then takes its still anew); otherwise it leaves the
    // transport state alone, as it does for a head played meanwhile.
    const PlayheadState now = state;
    if (reCue || now == ph_CueInProgress) cueFromState = now;
    return true;
}

void PlayHead::seek_to(int64_t tc, bool report)
{
    // Every seek is judged as a cue: the read thread flushes what was read
    // from the old position once the demuxer has moved, and the first picture
    // kept is the one at tc, not the key frame before it.
    waitForCue = true;
    reportCue = report;
    videoReady = false;
    audioReady = false;
    start_pts = double(tc) / 1000000;
    cuePointPts = start_pts;
    cueFromState = ph_Playback;
    seekHold = true;
    note_duration();
    // A seek of its own ends reverse play's windows.
    reverse_reset();
    reverseFlush = false;
    clip->seek_rel = 0;
    clip->seek_pos = tc;
    clip->seek_req = 1;   // a pending request is replaced
}

bool PlayHead::UpdateEndTime(int64_t microSec)
{
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return false;
    if (!clip_live()) return false;
    end_pts = double(microSec) / 1000000;
    note_duration();
    return true;
}

double PlayHead::Duration() { return clipDuration; }

void PlayHead::SetSpeed(double speed)
{
    const double was = variSpeed.exchange(speed);
    ++variGen;
    if (was < 0 && speed >= 0) {
        // What is queued lies behind the picture on air: the head goes on
        // from the frame after it.
        ReadLock lk(readLock);
        const double shown = lastShownPts;
        const double fps = svDev->frameRate;
        if (clip_live() && !std::isnan(shown) && fps > 0)
            seek_to(std::llround((std::llround(shown * fps) + 1) * 1000000.0 / fps), false);
    }
}

// Callers hold readLock and have a clip loaded.
void PlayHead::stream_toggle_pause()
{
    clip->paused = !clip->paused;
    clipPaused = bool(clip->paused);
    MsgToLog(L_DEBUG, "Port %i:%i : %s\n", svDev->portNum, playHeadIndex,
             clip->paused ? "PAUSED" : "RESUMED FROM PAUSE");
}

void PlayHead::toggle_pause()
{
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk) || !clip_live()) return;
    stream_toggle_pause();
    clip->step = 0;
}

// ---------------------------------------------------------------------- video

bool PlayHead::video_ended()
{
    VideoState* vs = clip;
    // Until the streams are chosen an empty queue only means "not yet".
    if (!vs->setup_done) return false;
    if (vs->video_stream < 0) return true;
    return vs->viddec.finished == vs->videoq.serial || vs->viddec.exited;
}

Frame* PlayHead::next_picture(FrameQueue* f)
{
    std::lock_guard<std::mutex> lk(*f->mutex);
    if (f->size - f->rindex_shown < 2) return nullptr;
    return &f->queue[(f->rindex + f->rindex_shown + 1) % f->max_size];
}

bool PlayHead::lock_delivery(ReadLock& lk)
{
    if (on_read_thread()) return lock_read(lk);
    // Polled rather than a timed lock: short, and plain mutex operations
    // that every checker of ours understands.
    const auto deadline = std::chrono::steady_clock::now() + kDeliveryLockWait;
    while (!lk.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kDeliveryLockPoll);
    }
    return true;
}

double PlayHead::GetVideoFrame(uint8_t* pixels, int pitch) { return take_video(pixels, pitch, nullptr); }

double PlayHead::GetVideoPicture(SharedPicture& picture)
{
    picture.Reset();
    return take_video(nullptr, 0, &picture);
}

double PlayHead::take_video(uint8_t* pixels, int pitch, SharedPicture* shared)
{
    ReadLock lk(readLock, std::defer_lock);
    pictureLate.store(false, std::memory_order_relaxed);
    // The picture is held: the frame's sound must wait with it.
    pictureLockedOut = !lock_delivery(lk);
    if (pictureLockedOut) {
        pictureLate.store(state.load() == ph_Playback, std::memory_order_relaxed);
        return -1.0;
    }
    try {
        VideoState* vs = clip;
        if (!vs || vs->cue_failed || vs->ended) return -1.0;
        vs->video_held = 0;
        if (vs->paused && !vs->force_refresh) return -1.0;
        if (seekHold) {
            if (waitForCue) {
                vs->video_held = 1;   // and the sound is silence
                return -1.0;
            }
            seekHold = false;
        }
        const double speed = variSpeed;
        if (speed > 0 && !vs->paused) return take_vari(vs, speed, pixels, pitch, shared);
        if (speed < 0 && !vs->paused) return take_reverse(vs, speed, pixels, pitch, shared);
        if (variSeen != variGen.load()) {
            // Back from a variable speed: the normal cadence starts anew
            // from the next picture.
            variSeen = variGen;
            vs->out_serial = -1;
        }

        for (;;) {
            if (frame_queue_nb_remaining(&vs->pictq) == 0) {
                // A decoder that has fallen behind is not the end of the clip:
                // the device shows its last picture once more.
                if (!video_ended()) {
                    vs->video_held = !vs->paused;
                    pictureLate.store(vs->video_held != 0, std::memory_order_relaxed);
                    return -1.0;
                }
                end_clip();
                return -1.0;
            }
            Frame* vp = frame_queue_peek(&vs->pictq);
            if (vp->serial != vs->videoq.serial) {
                frame_queue_next(&vs->pictq);
                continue;
            }
            if (!vs->paused) {
                const double period = svDev->frameRate > 0 ? 1.0 / svDev->frameRate : 0.0;
                if (period > 0 && !std::isnan(vp->pts)) {
                    if (vs->out_serial == vp->serial) {
                        const double due = vs->out_time + period;
                        if (vp->pts - due > period / 2 + kDueTolerance) {
                            // A clip slower than the channel: this frame
                            // shows the last picture once more.
                            vs->out_time = due;
                            return -1.0;
                        }
                        // A faster one: pictures whose successor is due as
                        // well are left out.
                        // The picture nearest the due time airs; of two as near, the earlier.
                        for (Frame* nx; (nx = next_picture(&vs->pictq)) && nx->serial == vp->serial &&
                                        !std::isnan(nx->pts) &&
                                        std::fabs(nx->pts - due) < std::fabs(vp->pts - due) - kDueTolerance;) {
                            frame_queue_next(&vs->pictq);
                            vp = frame_queue_peek(&vs->pictq);
                        }
                        vs->out_time = due;
                    } else {
                        vs->out_time = vp->pts;
                        vs->out_serial = vp->serial;
                    }
                }
                if (end_pts >= 0 && vp->pts > end_pts && std::fabs(vp->pts - end_pts) > kEndTolerance) {
                    end_clip();
                    return -1.0;
                }
                frame_queue_next(&vs->pictq);
                vs->force_refresh = 1;
                if (vs->step && !vs->paused) stream_toggle_pause();
            }
            break;
        }
        if (vs->force_refresh && vs->pictq.rindex_shown) return video_upload(pixels, pitch, shared);
        return -1.0;
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in PlayHead::GetVideoFrame, what='%s' !!!!!\n\n", e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in PlayHead::GetVideoFrame !!!!!\n\n");
    }
    return -1.0;
}

double PlayHead::take_vari(VideoState* vs, double speed, uint8_t* pixels, int pitch, SharedPicture* shared)
{
    const double fps = svDev->frameRate;
    if (!(fps > 0)) return -1.0;
    auto index = [fps](double pts) { return int64_t(std::llround(pts * fps)); };
    // The next picture of the current serial, or null when none is queued.
    auto nextCurrent = [&]() -> Frame* {
        while (frame_queue_nb_remaining(&vs->pictq) > 0) {
            Frame* vp = frame_queue_peek(&vs->pictq);
            if (vp->serial == vs->videoq.serial) return vp;
            frame_queue_next(&vs->pictq);
        }
        return nullptr;
    };
    if (variSeen != variGen.load()) {
        // A new speed counts from the picture on air (frame n = 0).
        variSeen = variGen;
        const double shown = lastShownPts;
        variBase = std::isnan(shown) ? -1 : index(shown);
        variCount = 0;
    }
    if (variBase < 0) {
        // Nothing shown yet: the first queued picture is frame n = 0.
        Frame* first = nextCurrent();
        if (!first || std::isnan(first->pts)) {
            if (!first && video_ended()) end_clip();
            return -1.0;
        }
        variBase = index(first->pts);
        variCount = -1;
    }
    ++variCount;
    const int64_t target = variBase + int64_t(std::floor(double(variCount) * speed + 1e-9));
    const double shown = lastShownPts;
    // A slow speed: the picture on air is still the one due.
    if (!std::isnan(shown) && index(shown) >= target && vs->pictq.rindex_shown) return -1.0;
    for (;;) {
        Frame* vp = nextCurrent();
        if (!vp) {
            if (!video_ended()) {
                // The decoder is late: the picture on air is held.
                vs->video_held = 1;
                pictureLate.store(true, std::memory_order_relaxed);
                return -1.0;
            }
            end_clip();
            return -1.0;
        }
        if (end_pts >= 0 && vp->pts > end_pts && std::fabs(vp->pts - end_pts) > kEndTolerance) {
            end_clip();
            return -1.0;
        }
        if (!std::isnan(vp->pts) && index(vp->pts) < target) {
            // Left out at this speed.
            frame_queue_next(&vs->pictq);
            vp->uploaded = 1;
            continue;
        }
        frame_queue_next(&vs->pictq);
        vs->force_refresh = 1;
        break;
    }
    return video_upload(pixels, pitch, shared);
}

void PlayHead::audio_skip_to(double pts)
{
    VideoState* vs = clip;
    if (std::isnan(pts)) return;
    auto skip = [pts](FrameQueue* f, PacketQueue* pq) {
        while (frame_queue_nb_remaining(f) > 0) {
            Frame* af = frame_queue_peek(f);
            if (af->serial == pq->serial && !std::isnan(af->pts) && af->pts + af->duration > pts) break;
            frame_queue_next(f);
        }
    };
    for (int i = 0; i < vs->nb_audStreams; i++) skip(vs->audSmpQueues[i], vs->audQueues[i]);
    if (mix_audio && vs->nb_audStreams > 0) skip(&vs->resSampQ, vs->audQueues[0]);
    // The block being delivered may borrow a frame just released; and the
    // sound after a variable speed starts afresh, not after a "hole".
    vs->audio_buf = nullptr;
    vs->audio_buf_size = 0;
    vs->audio_buf_index = 0;
    vs->audio_debt = 0;
    vs->audio_next_serial = -1;
}

void PlayHead::end_clip()
{
    // Closing here would join the clip's threads and free its decoders on
    // the device thread; that is left to the owner's Stop.
    clip->ended = true;
    clipPaused = false;
    state = ph_NotCued;
    MsgToLog(L_DEBUG, "Port %i:%i : END OF CLIP: %s\n", svDev->portNum, playHeadIndex, clip->filename);
    svDev->ReportStreamClosed(playHeadIndex);
}

double PlayHead::video_upload(uint8_t* pixels, int pitch, SharedPicture* shared)
{
    VideoState* vs = clip;
    Frame* vp = frame_queue_peek_last(&vs->pictq);
    if (vp->uploaded) return -1.0;
    if (upload_frame(vp->frame, vp->pts, pixels, pitch, shared) < 0) return -1.0;
    vp->uploaded = 1;
    vp->flip_v = 0;
    return vp->pts;
}

double PlayHead::upload_frame(const AVFrame* frame, double pts, uint8_t* pixels, int pitch, SharedPicture* shared)
{
    const int lineBytes = 2 * int(svDev->fWidth);
    const int lines = int(svDev->PictureLines());
    if (lineBytes <= 0 || lines <= 0) return -1.0;
    if (!shared && (!pixels || pitch < lineBytes)) return -1.0;
    // The decoder side made the picture in the device's layout: a copy,
    // whose time does not depend on the clip's size, or a reference to it.
    if (!frame->data[0] || frame->format != AV_PIX_FMT_UYVY422 || frame->linesize[0] < lineBytes ||
        frame->height < lines)
        return -1.0;
    if (shared) {
        // Handed on in place: the lines must follow each other with no gap.
        AVBufferRef* ref = frame->buf[0] && frame->linesize[0] == lineBytes ? av_buffer_ref(frame->buf[0]) : nullptr;
        if (!ref) return -1.0;
        *shared = SharedPicture(ref, frame->data[0]);
    } else if (frame->linesize[0] == pitch && pitch == lineBytes) {
        memcpy(pixels, frame->data[0], size_t(pitch) * size_t(lines));
    } else {
        for (int y = 0; y < lines; y++)
            memcpy(pixels + size_t(y) * size_t(pitch), frame->data[0] + size_t(y) * size_t(frame->linesize[0]),
                   size_t(lineBytes));
    }
    lastShownPts = pts;
    return std::isnan(pts) ? 0.0 : pts;
}

// ---------------------------------------------------------------------- audio

bool PlayHead::audio_slot_ended(int slot)
{
    Decoder* d = clip->audDecoders[slot];
    return d->finished == clip->audQueues[slot]->serial || d->exited;
}

namespace {
// Waits until `f` has a frame to hand out, `gone()` says none will come, or
// the deadline passes. True when a frame is there.
template <typename Gone>
bool WaitReadable(FrameQueue* f, std::chrono::steady_clock::time_point deadline, Gone gone)
{
    std::unique_lock<std::mutex> lk(*f->mutex);
    while (f->size - f->rindex_shown <= 0) {
        if ((f->pktq && f->pktq->abort_request) || gone()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        f->cond->wait_until(lk, std::min(deadline, now + kAudioWaitSlice));
    }
    return true;
}
}  // namespace

Frame* PlayHead::audio_slot_frame(int slot, std::chrono::steady_clock::time_point deadline)
{
    FrameQueue* f = clip->audSmpQueues[slot];
    PacketQueue* pq = clip->audQueues[slot];
    for (;;) {
        if (!WaitReadable(f, deadline, [&] { return audio_slot_ended(slot); })) return nullptr;
        Frame* af = frame_queue_peek(f);
        if (af->serial == pq->serial) return af;
        frame_queue_next(f);   // decoded before the last flush
    }
}

Frame* PlayHead::audio_set_entry(std::chrono::steady_clock::time_point deadline)
{
    FrameQueue* f = &clip->resSampQ;
    PacketQueue* pq = clip->audQueues[0];
    auto allEnded = [&] {
        for (int i = 0; i < clip->nb_audStreams; i++)
            if (!audio_slot_ended(i)) return false;
        return true;
    };
    for (;;) {
        if (!WaitReadable(f, deadline, allEnded)) return nullptr;
        Frame* af = frame_queue_peek(f);
        if (af->serial == pq->serial) return af;
        frame_queue_next(f);
    }
}

int PlayHead::audio_convert_slot(int slot, AVFrame* af)
{
    VideoState* vs = clip;
    AudioParams& tgt = vs->audio_tgt;
    const int channels = af->ch_layout.nb_channels;
    if (channels <= 0 || af->sample_rate <= 0) return -1;
    const AVSampleFormat fmt = AVSampleFormat(af->format);
    int data_size = av_samples_get_buffer_size(nullptr, channels, af->nb_samples, fmt, 1);
    if (data_size < 0) return -1;
    int64_t dec_channel_layout =
        (af->ch_layout.order == AV_CHANNEL_ORDER_NATIVE && af->ch_layout.nb_channels == channels)
            ? int64_t(af->ch_layout.u.mask)
            : DefaultLayoutMask(channels);

    bool differsFromSrc = fmt != vs->audio_src.fmt || dec_channel_layout != vs->audio_src.channel_layout ||
                          channels != vs->audio_src.channels || af->sample_rate != vs->audio_src.freq;
    bool differsFromTgt = fmt != tgt.fmt || dec_channel_layout != tgt.channel_layout || channels != tgt.channels ||
                          af->sample_rate != tgt.freq;
    if (differsFromTgt && (differsFromSrc || !vs->swr_ctx)) {
        swr_free(&vs->swr_ctx);
        AVChannelLayout inLayout, outLayout;
        MakeLayout(&inLayout, dec_channel_layout, channels);
        MakeLayout(&outLayout, tgt.channel_layout, tgt.channels);
        int r = swr_alloc_set_opts2(&vs->swr_ctx, &outLayout, tgt.fmt, tgt.freq, &inLayout, fmt, af->sample_rate, 0,
                                    nullptr);
        if (r >= 0 && !mix_audio && channels != tgt.channels) {
            // One stream over all device channels: its channels in order,
            // repeated over the device's (mono on every channel, stereo as
            // L R L R); a stream with more channels gives its first ones.
            std::vector<double> matrix(size_t(tgt.channels) * size_t(channels), 0.0);
            for (int o = 0; o < tgt.channels; o++) matrix[size_t(o) * size_t(channels) + size_t(o % channels)] = 1.0;
            r = swr_set_matrix(vs->swr_ctx, matrix.data(), channels);
        }
        if (r < 0 || swr_init(vs->swr_ctx) < 0) {
            MsgToLog(L_ERROR,
                     "Port %i:%i : Cannot create sample rate converter for conversion of %d Hz %s %d channels to %d "
                     "Hz %s %d channels!\n",
                     svDev->portNum, playHeadIndex, af->sample_rate, av_get_sample_fmt_name(fmt), channels, tgt.freq,
                     av_get_sample_fmt_name(tgt.fmt), tgt.channels);
            swr_free(&vs->swr_ctx);
            av_channel_layout_uninit(&inLayout);
            av_channel_layout_uninit(&outLayout);
            return -1;
        }
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        vs->audio_src.channel_layout = dec_channel_layout;
        vs->audio_src.channels = channels;
        vs->audio_src.freq = af->sample_rate;
        vs->audio_src.fmt = fmt;
    }

    if (differsFromTgt && vs->swr_ctx) {
        const uint8_t** in = const_cast<const uint8_t**>(af->extended_data);
        int out_count = int(int64_t(af->nb_samples) * tgt.freq / af->sample_rate + 256);
        int out_size = av_samples_get_buffer_size(nullptr, tgt.channels, out_count, tgt.fmt, 0);
        if (out_size < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : av_samples_get_buffer_size() failed.\n", svDev->portNum, playHeadIndex);
            return -1;
        }
        av_fast_malloc(&vs->audio_own_bufs[slot], &vs->audio_own_sizes[slot], size_t(out_size));
        if (!vs->audio_own_bufs[slot]) {
            vs->audio_own_sizes[slot] = 0;
            vs->audio_bufs[slot] = nullptr;
            vs->audio_buf_indices[slot] = 0;
            return AVERROR(ENOMEM);
        }
        uint8_t** out = &vs->audio_own_bufs[slot];
        int len2 = swr_convert(vs->swr_ctx, out, out_count, in, af->nb_samples);
        if (len2 < 0) {
            MsgToLog(L_ERROR, "Port %i:%i : swr_convert() failed.\n", svDev->portNum, playHeadIndex);
            return -1;
        }
        if (len2 == out_count) {
            MsgToLog(L_WARN, "Port %i:%i : audio buffer is probably too small.\n", svDev->portNum, playHeadIndex);
            if (swr_init(vs->swr_ctx) < 0) swr_free(&vs->swr_ctx);
        }
        vs->audio_bufs[slot] = vs->audio_own_bufs[slot];
        vs->audio_buf_indices[slot] = 1;
        vs->audio_buf_sizes[slot] = unsigned(len2 * tgt.channels * av_get_bytes_per_sample(tgt.fmt));
    } else if (differsFromTgt) {
        return -1;
    } else {
        // Already in the device's format: the frame's own samples are used.
        vs->audio_bufs[slot] = af->data[0];
        vs->audio_buf_indices[slot] = 0;
        vs->audio_buf_sizes[slot] = unsigned(data_size);
    }
    return 0;
}

int PlayHead::audio_decode_frame(std::chrono::steady_clock::time_point deadline)
{
    VideoState* vs = clip;
    if (vs->paused) return -1;
    const int nb = vs->nb_audStreams;
    if (nb <= 0) return -1;

    // Every slot (and the set queue) must have its next frame before any is
    // taken, so that a slot that cannot deliver never leaves the others a
    // frame ahead. A slot whose stream ended makes the sound end (-1); one
    // that is only late says so (EAGAIN).
    Frame* frames[MAX_AUDIO_STREAMS] = {};
    for (int i = 0; i < nb; i++) {
        if (!(frames[i] = audio_slot_frame(i, deadline))) return audio_slot_ended(i) ? -1 : AVERROR(EAGAIN);
    }
    if (mix_audio) {
        if (!audio_set_entry(deadline)) {
            for (int i = 0; i < nb; i++)
                if (!audio_slot_ended(i)) return AVERROR(EAGAIN);
            return -1;
        }
    }
    // Sound goes by its time stamps: a hole before the next frame is silence
    // for exactly its length, and the frame stays queued until it is due.
    const Frame* lead = frames[0];
    if (lead->serial == vs->audio_next_serial && !std::isnan(lead->pts) && vs->audio_tgt.freq > 0) {
        const int64_t missing = std::llround((lead->pts - vs->audio_next_pts) * vs->audio_tgt.freq);
        if (double(missing) > kHoleThreshold * vs->audio_tgt.freq) return audio_gap_silence(missing);
    }
    if (mix_audio) frame_queue_next(&vs->resSampQ);
    if (!std::isnan(lead->pts)) {
        vs->audio_next_pts = lead->pts + lead->duration;
        vs->audio_next_serial = lead->serial;
    }
    for (int i = 0; i < nb; i++) {
        // The frame becomes the queue's kept last entry and stays referenced
        // until the slot's next frame is taken.
        frame_queue_next(vs->audSmpQueues[i]);
        int r = audio_convert_slot(i, frames[i]->frame);
        if (r < 0) return r;
    }

    if (!mix_audio) {
        vs->audio_buf = vs->audio_bufs[0];
        return int(vs->audio_buf_sizes[0]);
    }

    const int bps = av_get_bytes_per_sample(vs->audio_tgt.fmt);
    const int chans = int(svDev->sChannels);
    if (bps <= 0 || chans <= 0) return -1;
    const unsigned int block = vs->audio_buf_sizes[0] * unsigned(chans);
    av_fast_malloc(&vs->mix_buf, &vs->mix_buf_alloc, block);
    if (!vs->mix_buf) {
        vs->mix_buf_alloc = 0;
        return AVERROR(ENOMEM);
    }
    memset(vs->mix_buf, 0, block);
    const int step = bps * chans;
    const int blockSamples = int(block) / step;
    for (int j = 0; j < nb && j < chans; j++) {
        if (!vs->audio_bufs[j]) continue;
        int samples = std::min(int(vs->audio_buf_sizes[j]) / bps, blockSamples);
        const uint8_t* from = vs->audio_bufs[j];
        uint8_t* to = vs->mix_buf + j * bps;
        for (int k = 0; k < samples; k++) memcpy(to + ptrdiff_t(k) * step, from + ptrdiff_t(k) * bps, size_t(bps));
    }
    vs->audio_buf = vs->mix_buf;
    return int(block);
}

int PlayHead::audio_gap_silence(int64_t missing)
{
    VideoState* vs = clip;
    const int bps = av_get_bytes_per_sample(vs->audio_tgt.fmt);
    const int chans = mix_audio ? int(svDev->sChannels) : vs->audio_tgt.channels;
    if (bps <= 0 || chans <= 0) return -1;
    // A long hole goes out a bounded block at a time.
    const int64_t samples = std::min<int64_t>(missing, kGapBlockSamples);
    const unsigned int block = unsigned(samples) * unsigned(chans * bps);
    av_fast_malloc(&vs->mix_buf, &vs->mix_buf_alloc, block);
    if (!vs->mix_buf) {
        vs->mix_buf_alloc = 0;
        return AVERROR(ENOMEM);
    }
    memset(vs->mix_buf, 0, block);
    vs->audio_buf = vs->mix_buf;
    vs->audio_next_pts += double(samples) / vs->audio_tgt.freq;
    return int(block);
}

int PlayHead::GetAudioFrame(uint8_t* stream, int len)
{
    if (len < 0) len = 0;
    auto silence = [&](int bytes) {
        if (stream && bytes > 0) memset(stream, 0, size_t(bytes));
    };
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_delivery(lk)) {
        // Sound that should have gone with a picture that did is owed, and
        // skipped once the lock is had, or the sound would trail the pictures
        // by a frame from now on.
        if (!pictureLockedOut.exchange(false)) soundLockedOut += len;
        silence(len);
        return 0;
    }
    VideoState* vs = clip;
    if (!vs || audio_disable || vs->cue_failed || vs->ended) {
        silence(len);
        return 0;
    }
    if (vs->audio_tgt.freq == 0) return 0;
    // The picture was held (the decoder late, or the lock busy): so is the sound.
    if (vs->video_held || pictureLockedOut.exchange(false)) {
        vs->video_held = 0;
        silence(len);
        return len;
    }
    vs->audio_debt += soundLockedOut.exchange(0);
    if (variSpeed.load() != 0 && !vs->paused) {
        // A variable speed is silent; the sound of the pictures left out is
        // dropped so that the decoders keep up with the pictures.
        audio_skip_to(lastShownPts);
        silence(len);
        return len;
    }

    const int deviceFrame = std::max(av_get_bytes_per_sample(vs->audio_tgt.fmt) * int(svDev->sChannels), 1);
    const auto deadline = std::chrono::steady_clock::now() + kAudioBudget;
    int total = 0;
    try {
        while (len > 0) {
            if (vs->audio_buf_index >= int(vs->audio_buf_size)) {
                int audio_size = audio_decode_frame(deadline);
                if (audio_size < 0) {
                    // Nothing more in time (or the sound ended, or the clip is
                    // paused): the rest of this frame is silence. Sound that
                    // was only late is owed, and skipped once it comes.
                    if (audio_size == AVERROR(EAGAIN)) vs->audio_debt += len;
                    vs->audio_buf = nullptr;
                    vs->audio_buf_size = 0;
                    vs->audio_buf_index = 0;
                    silence(len);
                    total += len;
                    break;
                }
                vs->audio_buf_size = unsigned(audio_size);
                vs->audio_buf_index = 0;
                if (vs->audio_debt > 0) {
                    int skip = int(std::min<int64_t>(vs->audio_debt, audio_size) / deviceFrame * deviceFrame);
                    vs->audio_buf_index = skip;
                    vs->audio_debt -= skip;
                    if (vs->audio_debt < deviceFrame) vs->audio_debt = 0;
                }
                continue;
            }
            int len1 = std::min(int(vs->audio_buf_size) - vs->audio_buf_index, len);
            if (stream) {
                if (vs->muted || !vs->audio_buf)
                    memset(stream, 0, size_t(len1));
                else
                    memcpy(stream, vs->audio_buf + vs->audio_buf_index, size_t(len1));
                stream += len1;
            }
            len -= len1;
            vs->audio_buf_index += len1;
            total += len1;
        }
    } catch (...) {
        // Nothing in here throws by design; should it, the rest is silence.
        silence(len);
        total += len;
    }
    return total;
}

bool PlayHead::SoundReady()
{
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return true;
    VideoState* vs = clip;
    if (!vs || audio_disable || vs->cue_failed || vs->ended || vs->paused || vs->audio_tgt.freq == 0) return true;
    if (vs->audio_buf_index < int(vs->audio_buf_size)) return true;
    for (int i = 0; i < vs->nb_audStreams; i++) {
        if (audio_slot_ended(i)) return true;
        if (frame_queue_nb_remaining(vs->audSmpQueues[i]) <= 0) return false;
    }
    return !mix_audio || frame_queue_nb_remaining(&vs->resSampQ) > 0;
}

// The playhead's cue checks: once the read-ahead is full (or the input read),
// the pictures and audio frames before the cue point are dropped until both
// queues start at it; a cue that cannot succeed is given up once.

#include "media/PlayHead.h"

#include "media/MediaDevice.h"
#include "shell/Log.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// A picture or audio frame counts as at the cue point within this many seconds.
constexpr double kCueTolerance = 0.01;
// Leading pictures a cue from the clip's start may lose without failing:
// the B pictures before the first I picture of an open GOP (up to 6 at 25 fps).
constexpr double kFirstPictureSlack = 0.25;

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
    VideoState* vs = clip;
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
    VideoState* vs = clip;
    ReadLock lk(readLock, std::defer_lock);
    if (!lock_read(lk)) return false;
    // A clip being closed, or one that ended on air, reports nothing more.
    if (!waitForCue || vs->abort_request || vs->ended) return false;
    if (cueHook) {
        lk.unlock();
        cueHook();
        if (!lock_read(lk) || !waitForCue || vs->abort_request || vs->ended) return false;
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
    VideoState* vs = clip;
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

// The playhead's video decoder: the thread that decodes the clip's pictures,
// converts them to the device's layout and queues them for delivery, holding
// the last good picture in place of a damaged or missing one.

#include "media/PlayHead.h"

#include "media/PictureFit.h"
#include "shell/ThreadBody.h"

#include "media/MediaDevice.h"
#include "shell/Log.h"
#include "shell/Utility.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <cmath>

namespace {

// Longest run of missing pictures filled with the last good one (10 s at 25
// fps); a longer jump of the time stamps is a discontinuity, not a gap.
constexpr int kMaxHeldPictures = 250;

bool IsInterlaced(AVFieldOrder order)
{
    return order == AV_FIELD_TT || order == AV_FIELD_BB || order == AV_FIELD_TB || order == AV_FIELD_BT;
}

}  // namespace

int PlayHead::video_thread(void* arg)
{
    PlayHead* ph = static_cast<PlayHead*>(arg);
    NameThisThread("ph-video");
    const int ret = RunThreadBody("PlayHead::video_thread", [ph] { return ph->video_thread_local(); });
    ph->clip->viddec.exited = true;
    return ret;
}

bool PlayHead::push_picture(PictureFit& fit, AVFrame* frame, double pts, double duration)
{
    VideoState* vs = clip;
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
    VideoState* vs = clip;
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

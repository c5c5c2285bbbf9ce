// The playhead's reverse play. A long-GOP clip decodes only forward from a
// key frame, so the frames before the one on air are asked for a window at a
// time: the read thread seeks to the key frame at or before the window's
// first frame (queues flushed, as for a cue), the decoder decodes forward,
// and delivery keeps the window's pictures (references to the decoded,
// already converted pictures) and hands them out last first. While one
// window is shown the one before it is decoded. Everything here runs on the
// delivering thread with readLock held and never waits: a picture that is
// not decoded in time is the held picture.

#include "media/PlayHead.h"

#include "media/MediaDevice.h"

#include <algorithm>
#include <cmath>

namespace {

// Frames in one reverse window: at least the longest GOP of the house
// formats (12 at 25 fps, 15 at 29.97), so that a window costs at most twice
// its length in decoding (the part of its GOP before it, and itself).
constexpr int64_t kReverseWindow = 24;

}  // namespace

void PlayHead::reverse_release(ReverseWindow& w)
{
    for (auto& p : w.pictures) av_frame_free(&p.second);
    w = ReverseWindow();
}

void PlayHead::reverse_reset()
{
    reverse_release(revCur);
    reverse_release(revNext);
    revStarted = false;
}

void PlayHead::reverse_ask(ReverseWindow& w, int64_t lo, int64_t hi)
{
    VideoState* vs = clip;
    const double fps = svDev->frameRate;
    reverse_release(w);
    const int64_t first = std::max<int64_t>(std::llround(markInPts * fps), 0);
    w.lo = std::max(lo, first);
    w.hi = hi;
    w.asked = true;
    if (w.lo >= w.hi || !(fps > 0)) {
        w.complete = true;   // nothing before the clip's first frame
        return;
    }
    w.serialAtAsk = vs->videoq.serial;
    reverseFlush = true;
    // The key frame at or before the window's first frame, never after it.
    vs->seek_rel = -2;
    vs->seek_pos = std::llround(double(w.lo) * 1000000.0 / fps);
    vs->seek_req = 1;
    if (vs->continue_read_thread) vs->continue_read_thread->notify_one();
}

void PlayHead::reverse_collect()
{
    VideoState* vs = clip;
    const double fps = svDev->frameRate;
    ReverseWindow* w = nullptr;
    if (revCur.asked && !revCur.complete)
        w = &revCur;
    else if (revNext.asked && !revNext.complete)
        w = &revNext;
    while (frame_queue_nb_remaining(&vs->pictq) > 0) {
        Frame* vp = frame_queue_peek(&vs->pictq);
        const bool stale = vp->serial != vs->videoq.serial || (w && vp->serial == w->serialAtAsk);
        // Nothing is being filled: the pictures wait, and so does the decoder.
        if (!stale && !w) break;
        if (!stale && !std::isnan(vp->pts)) {
            const int64_t idx = std::llround(vp->pts * fps);
            if (idx >= w->hi) {
                w->complete = true;
                break;
            }
            if (idx >= w->lo) {
                AVFrame* ref = av_frame_clone(vp->frame);
                if (ref) w->pictures.push_back({idx, ref});
            }
        }
        frame_queue_next(&vs->pictq);
        vp->uploaded = 1;
    }
    // The window reaches past the end of the input.
    if (w && !w->complete && vs->videoq.serial != w->serialAtAsk && frame_queue_nb_remaining(&vs->pictq) == 0 &&
        video_ended())
        w->complete = true;
}

double PlayHead::take_reverse(VideoState* vs, double speed, uint8_t* pixels, int pitch, SharedPicture* shared)
{
    const double fps = svDev->frameRate;
    if (!(fps > 0)) return -1.0;
    auto index = [fps](double pts) { return int64_t(std::llround(pts * fps)); };
    const int64_t first = std::max<int64_t>(index(markInPts), 0);
    if (variSeen != variGen.load()) {
        // A new speed counts from the picture on air (frame n = 0).
        variSeen = variGen;
        reverse_reset();
        const double shown = lastShownPts;
        variBase = index(std::isnan(shown) ? cuePointPts.load() : shown);
        variCount = 0;
        reverse_ask(revCur, variBase - kReverseWindow, variBase);
    }
    reverse_collect();
    if (!revStarted) {
        // The cadence starts once the first window is decoded; until then
        // the picture on air holds.
        if (!revCur.complete) return -1.0;
        revStarted = true;
    }
    if (!revNext.asked && revCur.lo > first) reverse_ask(revNext, revCur.lo - kReverseWindow, revCur.lo);

    ++variCount;
    // Reverse play stops on the clip's first frame and holds it.
    const int64_t target = std::max(variBase - int64_t(std::floor(double(variCount) * -speed + 1e-9)), first);
    const double shown = lastShownPts;
    if (!std::isnan(shown) && index(shown) == target) return -1.0;
    if (target < revCur.lo && revNext.complete) {
        std::swap(revCur, revNext);
        reverse_release(revNext);
        if (revCur.lo > first) reverse_ask(revNext, revCur.lo - kReverseWindow, revCur.lo);
    }
    // The target's picture (or, should it be missing, the nearest before it
    // in the window).
    const std::pair<int64_t, AVFrame*>* pick = nullptr;
    for (auto it = revCur.pictures.rbegin(); it != revCur.pictures.rend(); ++it) {
        if (it->first <= target) {
            pick = &*it;
            break;
        }
    }
    if (!pick || target < revCur.lo) {
        // Not decoded in time: the picture on air holds.
        vs->video_held = 1;
        pictureLate.store(true, std::memory_order_relaxed);
        return -1.0;
    }
    if (!std::isnan(shown) && index(shown) == pick->first) return -1.0;
    vs->force_refresh = 1;
    return upload_frame(pick->second, double(pick->first) / fps, pixels, pitch, shared);
}

// VDCPSignalPort: the motion commands of a playback port (Step, Jog,
// Vari-play). They act on the clip on air, never on a clip only cued behind
// it. A jog seeks the head frame-exactly (as a cue finds its start frame)
// and stills it there through the port's still: the device thread takes the
// target picture when the head has it and holds the picture before it until
// then. A variable speed is the head's own cadence (PlayHead::SetSpeed).
// Sound during all of them is silence.
#include "vdcp/VDCPSignalPort.h"

#include "media/PlayHead.h"
#include "shell/Log.h"

#include <algorithm>
#include <cmath>

namespace {
using Guard = std::lock_guard<std::recursive_mutex>;
using Plain = std::lock_guard<std::mutex>;
}  // namespace

PlayHead* VDCPSignalPort::OnAirHead(bool& stillPending)
{
    stillPending = false;
    PortRoute route;
    PlayHead* pending;
    {
        Plain lk(routeLock);
        route = portRoute;
        pending = stillHead;
    }
    if (route == pr_routeA || route == pr_routeB) {
        PlayHead* h = route == pr_routeA ? headA : headB;
        return h->State() == PlayHead::ph_Playback || h->State() == PlayHead::ph_Paused ? h : nullptr;
    }
    if (route != pr_routeStill) return nullptr;
    if (pending) {
        stillPending = true;
        return pending;
    }
    if (headA->State() == PlayHead::ph_Paused) return headA;
    if (headB->State() == PlayHead::ph_Paused) return headB;
    return nullptr;
}

void VDCPSignalPort::EndVariPlay(PlayHead* head)
{
    if (head) head->SetSpeed(0.0);
    Plain lk(routeLock);
    variActive = false;
}

bool VDCPSignalPort::Jog(int frames, bool step)
{
    Guard control(controlLock);
    const char* what = step ? "STEP" : "JOG";
    if (!isOpened) return Refuse(what, ps3_InvalidPort, "the port is not open");
    if (isInput) return Refuse(what, ps3_InvalidPort, "a recording port does not play");
    bool pending = false;
    PlayHead* head = OnAirHead(pending);
    if (!head) return Refuse(what, ps3_PortNotActive, "no clip is on air");
    const int index = head == headA ? 0 : 1;

    // The marks of the clip on air bound the move.
    cTime som, dur;
    {
        Plain lk(idDataLock);
        som = playSom;
        dur = playDur;
    }
    const TimecodeRule rule = Timecode();
    const int64_t first = std::max<int64_t>(rule.Frames(som), 0);
    const int64_t length = rule.Frames(dur);
    if (length <= 0) return Refuse(what, ps3_CueOrOperationFailed, "the clip's length is not known");
    const int64_t last = first + length - 1;

    // Playing (at any speed): frozen first, on the picture on air.
    if (!pending && head->State() == PlayHead::ph_Playback) head->SetToPause();
    EndVariPlay(head);

    // Where the clip stands: the still still to be taken is its cue point
    // (or an earlier jog's target); otherwise the picture on air.
    double at = pending ? head->CuePoint() : head->LastPictureTime();
    if (std::isnan(at)) at = head->CuePoint();
    const int64_t current = std::llround(at * frameRate);
    const int64_t target = std::min(std::max(current + frames, first), last);

    if (target != current) {
        // The end point a hair after the last frame's picture, so that the
        // last frame itself can be sought (and a clip cued to its end has one).
        const int64_t endUs = rule.FramesToMicroseconds(last) + int64_t(500000.0 / frameRate);
        seekPending[index] = true;
        if (!head->UpdateEndTime(endUs) || !head->GoToTime(rule.FramesToMicroseconds(target), false)) {
            seekPending[index] = false;
            return Refuse(what, ps3_CueOrOperationFailed, "the clip cannot be moved");
        }
        // The head plays just long enough for the device thread to take the
        // target picture (it holds the picture on air until the seek has
        // found it), then the still pauses it.
        if (!pending) head->SetToPlay();
        Plain lk(routeLock);
        portRoute = pr_routeStill;
        stillHead = head;
        cleanAudioBuff = true;
        curTc = int(target - first) - 1;   // the still's picture counts one
        ++routeGen;
    } else if (!pending) {
        // Already there (or held at a mark): a still on the picture on air.
        Plain lk(routeLock);
        if (portRoute != pr_routeStill) {
            portRoute = pr_routeStill;
            cleanAudioBuff = true;
            ++routeGen;
        }
    }
    MsgToLog(L_DEBUG, "VDCPSignalPort %i: %s %+d: frame %lld to %lld.\n", portNum, what, frames, (long long)current,
             (long long)target);
    Guard state(stateLock);
    portStatus.ps1 = step ? BYTE(ps1_Still) : BYTE(ps1_Still | ps1_Jog);
    return true;
}

bool VDCPSignalPort::VariPlay(double speed)
{
    Guard control(controlLock);
    if (!isOpened) return Refuse("VARI PLAY", ps3_InvalidPort, "the port is not open");
    if (isInput) return Refuse("VARI PLAY", ps3_InvalidPort, "a recording port does not play");
    if (speed == 0.0) return Pause();
    bool pending = false;
    PlayHead* head = OnAirHead(pending);
    if (!head) return Refuse("VARI PLAY", ps3_PortNotActive, "no clip is on air");
    cTime som;
    {
        Plain lk(idDataLock);
        som = playSom;
    }
    const int64_t first = std::max<int64_t>(Timecode().Frames(som), 0);
    // The speed first, then playing: the first picture already follows it.
    head->SetSpeed(speed);
    if (!pending && head->State() == PlayHead::ph_Paused) head->SetToPlay();
    {
        Plain lk(routeLock);
        portRoute = head == headA ? pr_routeA : pr_routeB;
        stillHead = nullptr;
        variActive = true;
        variSom = first;
        ++routeGen;
    }
    MsgToLog(L_DEBUG, "VDCPSignalPort %i: VARI PLAY at %.4f times play speed.\n", portNum, speed);
    Guard state(stateLock);
    portStatus.ps1 = ps1_VarPlay;
    return true;
}

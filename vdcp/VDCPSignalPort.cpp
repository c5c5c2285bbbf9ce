#include "vdcp/VDCPSignalPort.h"

#include "channels/OutputLoop.h"
#include "vdcp/VDCPRecordPort.h"
#include "media/PlayHead.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/Utility.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
using Plain = std::lock_guard<std::mutex>;

// Between two frames, and between two tries while the device has no free
// buffer: the device's own queue paces the loop, this only yields the core.
constexpr auto kLoopSleep = std::chrono::milliseconds(10);
// How long one wait for a free output buffer may last before it is retried.
constexpr int kSelectTimeoutMs = 2000;

// The head a new cue goes to: one ready to cue (A first), else one that is
// not `busy` (on air, recording); null when both are.
template <class Head, class HeadState>
Head* ChooseHead(Head* a, Head* b, HeadState busy)
{
    if (a->ReadyToCue()) return a;
    if (b->ReadyToCue()) return b;
    if (a->State() != busy) return a;
    if (b->State() != busy) return b;
    return nullptr;
}

}  // namespace

VDCPSignalPort::VDCPSignalPort()
{
    portStatus.Clean();
    portStatus.ps3 = ps3_InvalidPort;
    MsgToLog(L_DEBUG, "VDCPSignalPort %i created.\n", portNum);
}

VDCPSignalPort::VDCPSignalPort(BYTE num, const char* devName, bool openNow) : VDCPSignalPort()
{
    portNum = num;
    portStatus.portNum = num;
    if (openNow) OpenPort(num, devName);
}

VDCPSignalPort::~VDCPSignalPort()
{
    Withdraw();
    ClosePort();
    closer.reset();   // its thread stops heads: gone before they are
    delete headA;
    delete headB;
    headA = headB = nullptr;
    recPort.reset();
    MsgToLog(L_DEBUG, "VDCPSignalPort %i destroyed.\n", portNum);
}

bool VDCPSignalPort::OpenPort(BYTE num, const char* devName)
{
    Guard control(controlLock);
    if (isOpened) return num == portNum;
    return OpenPortInt(num, devName);
}

bool VDCPSignalPort::OpenPortInt(BYTE num, const char* devName)
{
    Guard control(controlLock);
    {
        Guard state(stateLock);
        MsgToLog(L_DEBUG, "Opening port %i ...\n", num);
        if ((num & 0x7F) == 0) {
            portStatus.SetPs3(ps3_InvalidPort);
            MsgToLog(L_ERROR, "ERROR: Invalid port number.\n");
        }
        if (!OpenDevice(devName, (num & 0x80) != 0)) return false;
        portStatus.Clean();
        portStatus.SetPs1(ps1_Idle);
        portStatus.portNum = num;
    }
    portNum = num;
    portName = devName;
    if (!isInput) {
        if (!headA) headA = new PlayHead(this, 0);
        if (!headB) headB = new PlayHead(this, 1);
        if (!closer)
            closer = std::make_unique<HeadCloser>([this](int i) { Head(i)->Stop(); },
                                                  "VDCPSignalPort " + std::to_string(int(num)));
    } else if (!recPort) {
        recPort.reset(new VDCPRecordPort(*this));
    }
    {
        Plain route(routeLock);
        portRoute = pr_noRoute;
        ++routeGen;
    }
    Publish();
    inProgress = true;
    portThread = new std::thread(isInput ? PortRecThread : PortPlayThread, this);
    return true;
}

void VDCPSignalPort::ClosePort()
{
    Guard control(controlLock);
    // The thread is joined without stateLock: it takes stateLock at the end of a clip.
    if (portThread) {
        {
            Plain rest(restLock);
            inProgress = false;
        }
        restWake.notify_all();
        portThread->join();
        delete portThread;
        portThread = nullptr;
    }
    for (int i = 0; i < 2 && closer; ++i) {
        auto claim = closer->Claim(i);
        Head(i)->Stop();
    }
    // A prepared file is finished and closed with the port: it stays a clip.
    if (recPort) recPort->Close();
    {
        Plain id(idDataLock);
        cueId.clear();
    }
    {
        Plain route(routeLock);
        portRoute = pr_noRoute;
        stillHead = nullptr;
        ++routeGen;
    }
    portName.clear();
    Guard state(stateLock);
    portStatus.Clean();
    portStatus.SetPs3(ps3_InvalidPort);
}

void VDCPSignalPort::SetStatus3(uint64_t bits)
{
    Guard state(stateLock);
    portStatus.SetPs3(bits);
}

bool VDCPSignalPort::Refuse(const char* what, uint64_t bits, const char* why)
{
    if (bits) SetStatus3(bits);
    MsgToLog(L_WARN, "VDCPSignalPort %i: %s refused: %s.\n", portNum, what, why);
    return false;
}

void VDCPSignalPort::CueToPlayLocked()
{
    Plain id(idDataLock);
    playId = cueId;
    playSom = cueSom;
    playDur = cueDur;
    cueId.clear();
}

PortRoute VDCPSignalPort::Route()
{
    Plain route(routeLock);
    return portRoute;
}

void VDCPSignalPort::DrainCloser()
{
    if (closer) closer->Drain();
}

// ---- transport ----

bool VDCPSignalPort::CueMedia(std::string& mediaPath, cTime som, cTime dur)
{
    Guard control(controlLock);
    if (!isOpened) return Refuse("CUE", ps3_InvalidPort, "the port is not open");
    if (isInput) return Refuse("CUE", ps3_InvalidPort, "a recording port does not play");
    PlayHead* head = ChooseHead(headA, headB, PlayHead::ph_Playback);
    if (!head) {
        MsgToLog(L_ERROR, "VDCPSignalPort %i: abnormal playheads condition.\n", portNum);
        return false;
    }
    // Marks that name no frame (a drop-frame label that is skipped, a unit
    // out of range) are refused rather than read as some other frame.
    const TimecodeRule rule = Timecode();
    const int64_t somFrames = rule.Frames(som), durFrames = rule.Frames(dur);
    if (somFrames < 0 || durFrames < 0) {
        const std::string why = "mark " + rule.Text(somFrames < 0 ? som : dur) + " is not a timecode of this port";
        return Refuse("CUE", ps3_IllegalValue, why.c_str());
    }
    CueStarted();
    const int64_t start = rule.FramesToMicroseconds(somFrames);
    // The playhead's end point is the time of the last picture, a frame
    // before the end of the duration. A one-frame duration ends on its first
    // picture: it must not come out as 0, which means "to the clip's end".
    int64_t length = 0;
    if (durFrames > 0)
        length = std::max<int64_t>(rule.FramesToMicroseconds(somFrames + durFrames - 1) - start, 1);
    {
        // Emptied before the load, not after: the cue may complete (and go on
        // air as a still) before LoadFile returns, and must not take an
        // earlier cue's ID with it.
        Plain id(idDataLock);
        cueId.clear();
        stillAwaitingId = -1;
    }
    const int index = head == headA ? 0 : 1;
    bool loaded;
    {
        // Claimed: a stop the closer still owes this head's last clip must
        // not fall on the new cue.
        auto claim = closer->Claim(index);
        seekPending[index] = false;
        head->Stop();
        stats->NoteCueStarted(index);
        loaded = head->LoadFile(mediaPath, start, length);
    }
    if (loaded) return true;
    stats->NoteCueFailed(index);
    return CueFailed(mediaPath);
}

void VDCPSignalPort::CueStarted()
{
    Guard state(stateLock);
    portStatus.SetPs1(ps1_CueInit);
    portStatus.ClearPs1(ps1_CueInitDone);
}

bool VDCPSignalPort::CueFailed(const std::string& mediaPath)
{
    {
        Guard state(stateLock);
        portStatus.SetPs3(ps3_CueOrOperationFailed | ps3_SystemError);
        portStatus.ClearPs1(ps1_CueInit);
    }
    MsgToLog(L_ERROR, "VDCPSignalPort %i: error cueing media: %s.\n", portNum, mediaPath.c_str());
    return false;
}

bool VDCPSignalPort::Play()
{
    Guard control(controlLock);
    if (!isOpened) return Refuse("PLAY", ps3_InvalidPort, "the port is not open");
    if (isInput) return Refuse("PLAY", ps3_InvalidPort, "a recording port does not play");
    PlayHead* work = nullptr;
    if (headA->State() == PlayHead::ph_Cued)
        work = headA;
    else if (headB->State() == PlayHead::ph_Cued)
        work = headB;
    bool still;
    {
        Guard state(stateLock);
        still = portStatus.ps1 & ps1_Still;
    }
    bool vari;
    {
        Plain route(routeLock);
        vari = variActive;
    }
    // From a still, and from a variable speed, Play goes on at play speed.
    if (!work && (still || vari)) return Continue();
    if (!work) {
        {
            Guard state(stateLock);
            portStatus.SetPs3(ps3_CueNotDone);
            portStatus.ClearPs1(ps1_CueInit | ps1_CueInitDone);
        }
        MsgToLog(L_ERROR, "VDCPSignalPort %i: cannot start playback - no playheads cued.\n", portNum);
        return false;
    }
    // Playing first, then routed: the device thread's next picture comes
    // from the new head, so the switch falls on a frame boundary.
    work->SetToPlay();
    {
        Guard state(stateLock);
        {
            Plain route(routeLock);
            portRoute = work == headA ? pr_routeA : pr_routeB;
            stillHead = nullptr;
            curTc = -1;
            variActive = false;
            ++routeGen;
            CueToPlayLocked();
        }
        portStatus.ps1 = ps1_PlayRecord;
    }
    {
        const int other = work == headA ? 1 : 0;
        auto claim = closer->Claim(other);
        Head(other)->Stop();
    }
    return true;
}

bool VDCPSignalPort::Pause()
{
    Guard control(controlLock);
    if (!isOpened) return Refuse("STILL", ps3_InvalidPort, "the port is not open");
    // Still holds a recording; the port records nothing (a prepared clip
    // waits for its recording), so there is nothing to hold.
    if (isInput) return Refuse("STILL", ps3_PortNotActive, "nothing is recording");
    {
        bool frozen;
        {
            Plain route(routeLock);
            frozen = portRoute == pr_routeStill;
        }
        if (frozen) {
            // Still after a jog: the port leaves jog mode, the picture stays.
            Guard state(stateLock);
            portStatus.ClearPs1(ps1_Jog);
            return false;
        }
    }
    PlayHead* work = nullptr;
    PlayHead* take = nullptr;
    if (headA->State() == PlayHead::ph_Playback)
        work = headA;
    else if (headB->State() == PlayHead::ph_Playback)
        work = headB;
    if (work) {
        work->SetToPause();
        work->SetSpeed(0.0);
    } else {
        if (headA->State() == PlayHead::ph_Cued)
            work = headA;
        else if (headB->State() == PlayHead::ph_Cued)
            work = headB;
        if (work) {
            work->SetToPlay();
            take = work;
        }
    }
    {
        Plain route(routeLock);
        cleanAudioBuff = true;
        portRoute = pr_routeStill;
        variActive = false;
        ++routeGen;
        stillHead = take;
        if (take) {
            CueToPlayLocked();
            curTc = -1;
        }
    }
    if (!work) return Refuse("STILL", ps3_PortNotActive, "nothing is playing or cued");
    Guard state(stateLock);
    portStatus.ps1 = ps1_Still;
    return true;
}

bool VDCPSignalPort::Stop()
{
    Guard control(controlLock);
    if (!isOpened) return Refuse("STOP", ps3_InvalidPort, "the port is not open");
    if (isInput) {
        // Stop ends a recording (the head finishes its file before Stop
        // returns). A clip prepared by Record Init stays prepared, with its
        // file, ID and duration, for the recording to come.
        if (recPort) recPort->Stop();
        return true;
    }
    {
        Plain route(routeLock);
        portRoute = pr_noRoute;
        curTc = -1;
        stillHead = nullptr;
        variActive = false;
        ++routeGen;
        Plain id(idDataLock);
        playId.clear();
        stillAwaitingId = -1;
    }
    for (int i = 0; i < 2; ++i) {
        auto claim = closer->Claim(i);
        Head(i)->Stop();
    }
    Guard state(stateLock);
    portStatus.ps1 = ps1_Idle;
    return true;
}

bool VDCPSignalPort::Continue()
{
    Guard control(controlLock);
    if (!isOpened) return Refuse("CONTINUE", ps3_InvalidPort, "the port is not open");
    if (isInput) return Refuse("CONTINUE", ps3_InvalidPort, "a recording port does not play");
    PortRoute route;
    PlayHead* pending;
    {
        Plain lk(routeLock);
        route = portRoute;
        pending = stillHead;
    }
    if (route == pr_noRoute) return Play();
    if (route != pr_routeStill) {
        // Playing already; from a variable speed, at play speed again.
        bool vari;
        {
            Plain lk(routeLock);
            vari = variActive;
        }
        if (vari) {
            EndVariPlay(route == pr_routeA ? headA : headB);
            Guard state(stateLock);
            portStatus.ps1 = ps1_PlayRecord;
        }
        return true;
    }
    PlayHead* head = nullptr;
    if (pending) {
        // The still's picture has not been taken yet: the head already plays,
        // so it only needs routing.
        head = pending;
    } else if (headA->State() == PlayHead::ph_Paused) {
        head = headA;
    } else if (headB->State() == PlayHead::ph_Paused) {
        head = headB;
    }
    if (!head) return Refuse("CONTINUE", 0, "no paused clip to continue");
    if (!pending) head->SetToPlay();
    {
        Plain lk(routeLock);
        portRoute = head == headA ? pr_routeA : pr_routeB;
        stillHead = nullptr;
        ++routeGen;
    }
    Guard state(stateLock);
    portStatus.ps1 = ps1_PlayRecord;
    return true;
}

bool VDCPSignalPort::PrepareToRecord(std::string& mediaPath, cTime dur, std::string* id, cTime start)
{
    Guard control(controlLock);
    if (!isOpened || !isInput || !recPort) {
        SetStatus3(ps3_InvalidPort);
        return false;
    }
    return recPort->PrepareToRecord(mediaPath, dur, id, start);
}

bool VDCPSignalPort::Record()
{
    Guard control(controlLock);
    if (!isOpened || !isInput || !recPort) {
        SetStatus3(ps3_InvalidPort);
        return false;
    }
    return recPort->Record();
}

void VDCPSignalPort::ReportRecordEnded(int recHeadIndex, int how)
{
    if (recPort) recPort->RecordEnded(recHeadIndex, how);
}

void VDCPSignalPort::ReportRecordDropped(int recHeadIndex)
{
    if (recPort) recPort->RecordDropped(recHeadIndex);
}

bool VDCPSignalPort::HasCue() const
{
    // A recording port's cue is the clip a record head has prepared.
    if (isInput) return recPort && recPort->HasCue();
    if (!headA) return false;
    auto cueing = [](PlayHead* h) {
        PlayHead::PlayheadState s = h->State();
        return s == PlayHead::ph_CueInProgress || s == PlayHead::ph_Cued;
    };
    return cueing(headA) || cueing(headB);
}

// ---- clip data ----

bool VDCPSignalPort::SetCuedData(std::string& id, cTime som, cTime dur)
{
    if (id.empty()) return false;
    if (!isInput && headA) {
        Plain lk(idDataLock);
        if (stillAwaitingId >= 0) {
            // The cue went on air as a still before its ID arrived.
            playId = id;
            playSom = som;
            playDur = dur;
            stillAwaitingId = -1;
            return true;
        }
    }
    if (!HasCue()) return false;
    Plain lk(idDataLock);
    cueId = id;
    cueSom = som;
    cueDur = dur;
    return true;
}

bool VDCPSignalPort::GetCuedData(std::string& id, cTime& som, cTime& dur)
{
    if (!HasCue()) return false;
    Plain lk(idDataLock);
    if (cueId.empty()) return false;
    id = cueId;
    som = cueSom;
    dur = cueDur;
    return true;
}

bool VDCPSignalPort::GetPlaybackData(std::string& id, cTime& som, cTime& dur, int& curFrames)
{
    if (isInput) {
        // A recording: the time recorded so far.
        const int64_t recorded = recPort ? recPort->FramesRecorded() : -1;
        if (recorded < 0) return false;
        Plain lk(idDataLock);
        if (playId.empty()) return false;
        id = playId;
        som = playSom;
        dur = playDur;
        curFrames = int(recorded);
        return true;
    }
    // curTc is read apart from the ID data: the two locks are never nested here.
    {
        Plain lk(idDataLock);
        if (playId.empty()) return false;
        id = playId;
        som = playSom;
        dur = playDur;
    }
    Plain lk(routeLock);
    if (portRoute == pr_noRoute) return false;
    curFrames = curTc;
    return true;
}

void VDCPSignalPort::OverlayPortStatus(PORTSTATUS* ps)
{
    if (!ps) return;
    Guard state(stateLock);
    ps->ps1 |= portStatus.ps1;
    ps->ps2 |= portStatus.ps2;
    ps->ps3 |= portStatus.ps3;
    ps->ps4 |= portStatus.ps4;
    ps->portNum = portNum;
    portStatus.ps3 = 0;
}

bool VDCPSignalPort::DescribeState(DeviceSnapshot& s)
{
    uint64_t ps1;
    {
        Guard state(stateLock);
        ps1 = portStatus.ps1;
        s.portNumber = portStatus.portNum;
    }
    if (ps1 == 0) return false;   // closed, or never opened
    s.protocol = "VDCP";
    s.input = isInput;
    s.frameRate = frameRate;
    int frames;
    PortRoute route;
    {
        Plain lk(routeLock);
        frames = curTc;
        route = portRoute;
    }
    cTime som, dur;
    {
        Plain lk(idDataLock);
        s.clipId = route == pr_noRoute ? std::string() : playId;
        s.cuedId = cueId;
        som = playSom;
        dur = playDur;
    }
    if (isInput) {
        const bool recording = recPort && recPort->IsRecording();
        s.state = recording ? "recording" : HasCue() ? "cued" : "idle";
        s.framesDropped = recPort ? recPort->FramesDropped() : 0;
        return true;
    }
    if (ps1 & ps1_PlayRecord)
        s.state = "playing";
    else if (ps1 & ps1_Still)
        s.state = "still";
    else if (ps1 & ps1_VarPlay)
        s.state = "variable speed";
    else if (HasCue())
        s.state = "cued";
    if (!s.clipId.empty()) {
        // Counted as the VDCP position counts them.
        const TimecodeRule rule = Timecode();
        const int64_t elapsed = frames > 0 ? frames : 0;
        s.hasTime = true;
        s.dropFrame = rule.DropFrame();
        s.position = rule.Label(std::max<int64_t>(rule.Frames(som), 0) + elapsed);
        const int64_t left = rule.Frames(dur) - elapsed;
        s.timeLeft = rule.Label(left > 0 ? left : 0);
    }
    return true;
}

// ---- playhead callbacks ----

void VDCPSignalPort::ReportCueDone(int playheadIndex)
{
    // A jog's seek found its frame: the port's still takes it.
    if (playheadIndex >= 0 && playheadIndex < 2 && seekPending[playheadIndex].exchange(false)) return;
    stats->NoteCueDone(playheadIndex);
    PlayHead* head = Head(playheadIndex);
    Guard state(stateLock);
    portStatus.ClearPs1(ps1_CueInit);
    portStatus.SetPs1(ps1_CueInitDone);
    if ((portStatus.ps1 & ps1_Idle) && head) {
        // Nothing on air: the cued clip's first picture goes out as a still.
        // Either head is set playing for that one picture (headB as well as
        // headA), so the still always shows the clip's first picture.
        if (head->State() == PlayHead::ph_Cued) head->SetToPlay();
        {
            Plain route(routeLock);
            portRoute = pr_routeStill;
            ++routeGen;
            stillHead = head;
            cleanAudioBuff = true;
            curTc = -1;
            Plain id(idDataLock);
            playId = cueId;
            playSom = cueSom;
            playDur = cueDur;
            if (cueId.empty()) stillAwaitingId = playheadIndex;
            cueId.clear();
        }
        portStatus.ClearPs1(ps1_Idle);
        portStatus.SetPs1(ps1_Still);
    }
}

void VDCPSignalPort::ReportStreamClosed(int playheadIndex)
{
    // Called inside GetVideoPicture with the head's readLock held: only noted
    // here; the device thread handles it once the head has returned.
    closedHead = playheadIndex;
}

void VDCPSignalPort::ReportCueFailed(int playheadIndex, const std::string& reason)
{
    stats->NoteCueFailed(playheadIndex);
    {
        Guard state(stateLock);
        portStatus.SetPs3(ps3_CueOrOperationFailed);
        portStatus.ClearPs1(ps1_CueInit);
    }
    MsgToLog(L_ERROR, "VDCPSignalPort %i: cue failed on playhead %i: %s\n", portNum, playheadIndex, reason.c_str());
}

bool VDCPSignalPort::HandleStreamClosed(int playheadIndex)
{
    PlayHead* other = Head(1 - playheadIndex);
    if (other && other->State() == PlayHead::ph_Playback) return true;   // playback has moved on to it
    // The read thread's ReportCueDone holds stateLock across a head's SetToPlay.
    std::unique_lock<std::recursive_mutex> state(stateLock, std::try_to_lock);
    if (!state) return false;
    {
        Plain route(routeLock);
        variActive = false;
        Plain id(idDataLock);
        playId.clear();
    }
    portStatus.ClearPs1(ps1_PlayRecord | ps1_VarPlay);
    portStatus.SetPs1(ps1_Idle);
    return true;
}

// ---- device thread ----

void VDCPSignalPort::RunThread(const char* name, void (VDCPSignalPort::*loop)())
{
    const std::string where = std::string("VDCPSignalPort::") + name;
    RunThreadBody(where.c_str(), [this, loop] { (this->*loop)(); });
}

void VDCPSignalPort::Rest()
{
    std::unique_lock<std::mutex> lk(restLock);
    restWake.wait_for(lk, kLoopSleep, [this] { return !inProgress; });
}

void VDCPSignalPort::PortPlayThread(VDCPSignalPort* port)
{
    port->RunThread("PortPlayThread", &VDCPSignalPort::PlayLoop);
}

bool VDCPSignalPort::TakeFromHead(PlayHead* head, SharedPicture& picture, uint8_t* audio, size_t audioBytes)
{
    // The generation the closer must see unchanged to stop this head, should
    // this very call end its clip.
    const int index = head == headA ? 0 : 1;
    askedGen[index] = closer->Generation(index);
    const double t = head->GetVideoPicture(picture);
    // A picture without a timestamp (NaN) is a picture all the same.
    const bool got = !(t < 0.0) && picture;
    if (!got) picture.Reset();
    // A clip without audio leaves the buffer as it was: it must not send the
    // last clip's sound again.
    if (head->GetAudioFrame(audio, int(audioBytes)) <= 0) memset(audio, 0, audioBytes);
    return got;
}

bool VDCPSignalPort::TakeFrame(OutputFrame& frame)
{
    uint8_t* audio = frame.audio;
    const size_t audioBytes = frame.audioBytes;
    SharedPicture fresh;   // this frame's new picture, if any
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_lock<std::mutex> route(routeLock);
        const PortRoute r = portRoute;
        const unsigned gen = routeGen;
        if (r == pr_noRoute) {
            frame.idle = true;
            memset(audio, 0, audioBytes);
            break;
        }
        if (r == pr_routeA || r == pr_routeB) {
            PlayHead* head = r == pr_routeA ? headA : headB;
            route.unlock();
            const bool got = TakeFromHead(head, fresh, audio, audioBytes);
            route.lock();
            if (gen == routeGen) {
                if (got && variActive) {
                    // At a variable speed the position is the frame on air.
                    const double t = head->LastPictureTime();
                    if (!std::isnan(t)) curTc = int(std::llround(t * frameRate) - variSom);
                } else if (got)
                    ++curTc;
                else
                    frame.late = head->PictureLate();
                break;
            }
            // The route changed while the head was asked: a picture from the
            // old head is the last one it shows; without one, this frame
            // comes from the new route.
            if (got) break;
            continue;
        }
        // pr_routeStill
        if (stillHead) {
            route.unlock();
            // Never waits on the control path: a control operation that
            // holds controlLock may be stopping a head. The still is then
            // taken at the next frame.
            std::unique_lock<std::recursive_mutex> control(controlLock, std::try_to_lock);
            if (control) {
                route.lock();
                PlayHead* head = stillHead;
                route.unlock();
                if (head && TakeFromHead(head, fresh, audio, audioBytes)) {
                    head->SetToPause();
                    route.lock();
                    if (stillHead == head) {
                        stillHead = nullptr;
                        ++curTc;
                    }
                    route.unlock();
                }
            }
            route.lock();
        }
        if (cleanAudioBuff) {
            memset(audio, 0, audioBytes);
            // While the still's picture is still to come (a jog's seek), each
            // frame's sound from the head is silenced as well.
            if (!stillHead) cleanAudioBuff = false;
        }
        break;
    }

    // The end of a clip, noted while a head was delivering: the head is
    // stopped off air, the status turns idle as soon as stateLock is free.
    const int closed = closedHead.exchange(-1);
    if (closed >= 0) {
        closer->RequestStop(closed, askedGen[closed]);
        endPending = closed;
    }
    if (endPending >= 0 && HandleStreamClosed(endPending)) endPending = -1;
    frame.picture = std::move(fresh);
    return true;
}

void VDCPSignalPort::PlayLoop()
{
    NameThisThread("vdcp-play");
    endPending = -1;
    const std::string prefix = "VDCPSignalPort " + std::to_string(int(portNum)) + ": ";
    OutputLoop(*this, *this, prefix).Run(inProgress, [this] { Rest(); });
}

void VDCPSignalPort::PortRecThread(VDCPSignalPort* port)
{
    port->RunThread("PortRecThread", &VDCPSignalPort::RecLoop);
}

void VDCPSignalPort::RecLoop()
{
    if (recPort) recPort->CaptureLoop();
}

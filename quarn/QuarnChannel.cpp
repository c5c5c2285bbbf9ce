#include "quarn/QuarnChannel.h"

#include "quarn/QuarnComPort.h"

#include "channels/OutputLoop.h"
#include "shell/ThreadBody.h"
#include "shell/Log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

namespace {

// After queueing a picture the device thread rests this long; the next buffer
// cannot come back sooner than a frame period later anyway.
constexpr auto kRestAfterQueue = std::chrono::milliseconds(10);
// The device thread reports that it is alive every this many frames.
constexpr int kReportEveryFrames = 1500;

// What the device thread takes from the channel in one frame.
enum class Take {
    Black,          // no head: the idle picture and silence
    FirstPicture,   // a cued head's first picture, shown as a still
    Silence,        // the picture on air stays, with silence
    Play,           // the next picture and sound of the head on air
};

// Logs the exception being handled, which ended the channel operation `op`
// at `step`. Call inside a catch block only.
void LogOperationException(const char* op, int step)
{
    try {
        throw;
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in QuarnChannel::%s on step=%d, what='%s' !!!!!\n\n", op, step,
                 e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in QuarnChannel::%s on step=%d !!!!!\n\n", op, step);
    }
}

}  // namespace

bool QuarnChannel::CheckHead(int head)
{
    if (ValidHead(head)) return true;
    lastError = errInvalidPortIndex;
    return false;
}

void QuarnChannel::RefuseInState(int index)
{
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    const char* state = "not cued";
    if (playHeadsId[index].waitCuedPlay) {
        state = "waiting to play after the other head";
    } else {
        switch (HeadState(index)) {
        case PlayHead::ph_CueInProgress: state = "cueing"; break;
        case PlayHead::ph_Cued: state = "cued"; break;
        case PlayHead::ph_Paused: state = "paused"; break;
        case PlayHead::ph_Playback: state = "playing"; break;
        default: break;
        }
    }
    lastError = std::string(errInvalidPortState) + " Head " + std::to_string(index + 1) + " is " + state + ".";
}

QuarnChannel::QuarnChannel(QuarnComPort* comport, const char* devName, uint8_t port) : comPort(comport)
{
    portNum = port;
    OpenChannelInt(devName);
}

QuarnChannel::~QuarnChannel()
{
    Withdraw();
    CloseChannel();
}

bool QuarnChannel::OpenChannelInt(const char* devName)
{
    wantedDevName = devName ? devName : "";
    lastOpenTry = std::chrono::steady_clock::now();
    if (!OpenDevice(devName, false)) return false;
    framePeriod100ns = uint64_t(Timecode().FramesTo100ns(1));
    Publish();
    // A head is made by its first cue, before any stop of it can be asked for.
    closer = std::make_unique<HeadCloser>(
        [this](int i) {
            if (playHeads[i]) playHeads[i]->Stop();
        },
        "Channel " + vidDevName);
    inProgress = true;
    chThread = new std::thread(ChannelThread, this);
    return true;
}

bool QuarnChannel::RetryOpen()
{
    // No device thread runs while the device is closed: nothing else touches
    // the device fields that the open sets.
    if (isOpened || wantedDevName.empty()) return false;
    if (std::chrono::steady_clock::now() - lastOpenTry < kReopenInterval) return false;
    MsgToLog(L_DEBUG, "Channel %s: device is not opened, trying again.\n", wantedDevName.c_str());
    const std::string name = wantedDevName;
    if (!OpenChannelInt(name.c_str())) return false;
    MsgToLog(L_MSG, "Channel %s: device opened on a later try.\n", vidDevName.c_str());
    return true;
}

void QuarnChannel::CloseChannel()
{
    if (chThread) {
        inProgress = false;
        if (chThread->joinable()) chThread->join();
        delete chThread;
        chThread = nullptr;
    }
    // No request comes any more: what the closer has not stopped yet goes
    // with the playheads below.
    closer.reset();
    // No command thread and no device thread is left; the playheads' own
    // threads end with them.
    for (PlayHead*& ph : playHeads) {
        delete ph;
        ph = nullptr;
    }
    CloseDevice();
}

bool QuarnChannel::CheckDeviceReady()
{
    if (!isOpened) {
        lastError = "Device is not opened.";
        return false;
    }
    if (isInput) {
        lastError = "Device doesn't support playback.";
        return false;
    }
    lastError.clear();
    return true;
}

// ---------------------------------------------------------------- timed list

void QuarnChannel::PushTimedComm(int index, uint64_t time, tag_CommandType type)
{
    std::lock_guard<std::recursive_mutex> lk(timedComLock);
    timedQueue.push_back(TimedComm{time, index, type});
    // list::sort is stable: equal times keep their order of arrival.
    timedQueue.sort([](const TimedComm& a, const TimedComm& b) { return a.time < b.time; });
}

void QuarnChannel::EraseAllTimedComms(int index)
{
    std::lock_guard<std::recursive_mutex> lk(timedComLock);
    timedQueue.remove_if([index](const TimedComm& c) { return c.headIndex == index; });
}

void QuarnChannel::EraseTimedComms(int index, tag_CommandType type)
{
    std::lock_guard<std::recursive_mutex> lk(timedComLock);
    timedQueue.remove_if([index, type](const TimedComm& c) { return c.headIndex == index && c.CommandType == type; });
}

// -------------------------------------------------------------- head search

int QuarnChannel::GetPlayHead(int skip)
{
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    for (int i = 0; i < 2; ++i)
        if (i != skip && HeadState(i) == PlayHead::ph_Playback) return i;
    return -1;
}

int QuarnChannel::GetCuedHead(int skip)
{
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    for (int i = 0; i < 2; ++i) {
        if (i == skip) continue;
        PlayHead::PlayheadState s = HeadState(i);
        if (s == PlayHead::ph_Cued || s == PlayHead::ph_Paused) return i;
    }
    return -1;
}

int QuarnChannel::GetDelayedHead(int skip)
{
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    int found = -1;
    for (int i = 0; i < 2; ++i) {
        if (i == skip || !playHeadsId[i].waitCuedPlay) continue;
        if (found < 0 || playHeadsId[i].lastPlay < playHeadsId[found].lastPlay) found = i;
    }
    return found;
}

PlayHead::PlayheadState QuarnChannel::HeadState(int index)
{
    if (!playHeads[index] || Closing(index)) return PlayHead::ph_NotCued;
    if (index == startingHead) return PlayHead::ph_Playback;
    if (index == stillHead) return stillHeadState;
    return playHeads[index]->State();
}

void QuarnChannel::RequestClose(int index)
{
    // Stopped only if nobody has cued or stopped it since the device thread
    // last saw it: a cue landing before the closer runs survives.
    closer->RequestStop(index, askedGen[index]);
}

void QuarnChannel::NoteHeadSeen(int index) { askedGen[index] = closer->Generation(index); }

void QuarnChannel::StopHead(int index)
{
    if (!closer) return;   // no device, so no playhead either
    auto claim = closer->Claim(index);
    if (playHeads[index]) playHeads[index]->Stop();
}

void QuarnChannel::StartWaitingHead(int waiting)
{
    playHeadsId[waiting].waitCuedPlay = false;
    playHeadsId[waiting].lastPlay = 0;
    PushTimedComm(waiting, 0, ct_Play);
}

void QuarnChannel::ResetHeadInfo(int index)
{
    PlayheadInfo& info = playHeadsId[index];
    info.curId.clear();
    info.pts = 0;
    info.lastPlay = 0;
    info.waitCuedPlay = false;
    info.firstShown = false;
    info.endPts = -1.0;
}

// ------------------------------------------------------------ command thread

bool QuarnChannel::CueHead(int head, std::string path, int64_t som, int64_t dur, uint64_t operation)
{
    int step = 1;
    try {
        if (!CheckDeviceReady()) return false;
        if (!CheckHead(head)) return false;
        const int index = head - 1;
        PlayHead* ph;
        {
            std::lock_guard<std::recursive_mutex> lk(headsLock);
            step = 2;
            if (!playHeads[index]) playHeads[index] = new PlayHead(this, index);
            ph = playHeads[index];
            switch (HeadState(index)) {
            case PlayHead::ph_CueInProgress:
                lastError = "Port is already cueing another media.";
                return false;
            case PlayHead::ph_Playback:
                RefuseInState(index);
                return false;
            default:
                break;
            }
            playHeadsId[index].firstShown = false;
            playHeadsId[index].endPts = dur > 0 ? double(som + dur) / 1000000.0 : -1.0;
        }
        // The old clip is closed and the new one loaded without headsLock:
        // both wait for playhead threads, and the device thread must not.
        step = 3;
        auto claim = closer->Claim(index);
        ph->Stop();
        {
            // A completion of the clip just closed must not be taken for the new one's.
            std::lock_guard<std::mutex> ev(cueEventsLock);
            cueEvents &= ~(1u << index);
            cueOperation[index] = operation;
        }
        step = 4;
        stats->NoteCueStarted(index);
        if (!ph->LoadFile(path, som, dur)) {
            stats->NoteCueFailed(index);
            lastError = "Cannot cue ID.";
            return false;
        }
        return true;
    } catch (...) {
        LogOperationException("CueHead", step);
    }
    lastError = errUnknownException;
    return false;
}

bool QuarnChannel::SetCuedData(int head, std::string id)
{
    if (!ValidHead(head)) return false;
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    playHeadsId[head - 1].curId = id;
    return true;
}

bool QuarnChannel::UsesClip(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    for (const PlayheadInfo& info : playHeadsId)
        if (!info.curId.empty() && info.curId == id) return true;
    return false;
}

bool QuarnChannel::Play(int head, uint64_t time, bool& willCuedPlay)
{
    willCuedPlay = false;
    int step = 1;
    try {
        if (!CheckHead(head)) return false;
        const int index = head - 1;
        PlayHead* otherHead = nullptr;
        uint64_t otherStart = 0;
        {
            std::lock_guard<std::recursive_mutex> lk(headsLock);
            step = 2;
            const PlayHead::PlayheadState s = HeadState(index);
            if (s != PlayHead::ph_Cued && s != PlayHead::ph_Paused) {
                RefuseInState(index);
                return false;
            }
            step = 3;
            EraseTimedComms(index, ct_Play);
            step = 4;
            PlayheadInfo& info = playHeadsId[index];
            const int other = GetPlayHead(index);
            if (other < 0) {
                info.waitCuedPlay = false;
                info.lastPlay = 0;
                PushTimedComm(index, time, ct_Play);
                return true;
            }
            step = 5;
            otherHead = playHeads[other];
            otherStart = playHeadsId[other].lastPlay;
            info.lastPlay = time;
            info.waitCuedPlay = true;
            willCuedPlay = true;
        }
        // Duration waits for the other head's readLock: asked with headsLock released.
        const double otherEnd = double(otherStart) + otherHead->Duration() * 10000000.0;
        MsgToLog(L_DEBUG, " !!!!!!! Channel %s [Head%d] DELAYED PLAY with time offset %.3f sec !!!!!!!\n",
                 vidDevName.c_str(), index, (otherEnd - double(time)) / 10000000.0);
        return true;
    } catch (...) {
        LogOperationException("Play", step);
    }
    willCuedPlay = false;
    lastError = errInvalidPortState;
    return false;
}

std::shared_ptr<QuarnCommand> QuarnChannel::WithdrawTimedStart(int head)
{
    if (!ValidHead(head) || !comPort) return nullptr;
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    std::lock_guard<std::recursive_mutex> tl(timedComLock);
    std::shared_ptr<QuarnCommand> waiting = comPort->ExtractDelayedCommand(head, "Player_Play");
    if (waiting) EraseTimedComms(head - 1, ct_Play);
    return waiting;
}

bool QuarnChannel::Stop(int head)
{
    int step = 1;
    try {
        if (!CheckHead(head)) return false;
        const int index = head - 1;
        int onAir = -1, waiting = -1;
        {
            std::lock_guard<std::recursive_mutex> lk(headsLock);
            step = 2;
            if (HeadState(index) != PlayHead::ph_Playback) {
                RefuseInState(index);
                return false;
            }
            step = 3;
            onAir = curHead;
            waiting = GetDelayedHead(index);
            if (waiting >= 0)
                StartWaitingHead(waiting);
            else
                ChannelState = cs_Paused;
        }
        if (waiting >= 0) MsgToLog(L_DEBUG, "QuarnChannel::Stop[#%d] -> Start [#%d]\n", onAir + 1, waiting + 1);
        step = 4;
        StopHead(index);
        return true;
    } catch (...) {
        LogOperationException("Stop", step);
    }
    lastError = errInvalidPortState;
    return false;
}

bool QuarnChannel::Eject(int head)
{
    if (!CheckHead(head)) return false;
    const int index = head - 1;
    int step = 1;
    try {
        bool stop = false;
        char note[96] = "";
        {
            std::lock_guard<std::recursive_mutex> lk(headsLock);
            step = 2;
            EraseAllTimedComms(index);
            step = 3;
            if (playHeads[index]) {
                if (index == curHead) {
                    const int waiting = GetDelayedHead(index);
                    if (waiting >= 0) {
                        snprintf(note, sizeof(note), "QuarnChannel::Eject[#%d] -> Start [#%d]\n", curHead + 1,
                                 waiting + 1);
                        StartWaitingHead(waiting);
                    } else {
                        const int old = curHead;
                        curHead = GetCuedHead(index);
                        snprintf(note, sizeof(note), "QuarnChannel::Eject[#%d] -> switch to cued #%d\n", old + 1,
                                 curHead + 1);
                        ChannelState = cs_Idle;
                    }
                }
                stop = true;
            }
            {
                std::lock_guard<std::mutex> ev(cueEventsLock);
                cueEvents &= ~(1u << index);
            }
            ResetHeadInfo(index);
        }
        if (note[0]) MsgToLog(L_DEBUG, "%s", note);
        step = 4;
        if (stop) StopHead(index);
    } catch (...) {
        LogOperationException("Eject", step);
        lastError = errUnknownException;
    }
    return true;
}

bool QuarnChannel::UpdateHeadEndTime(int head, int64_t time)
{
    if (!CheckHead(head)) return false;
    PlayHead* ph;
    {
        std::lock_guard<std::recursive_mutex> lk(headsLock);
        ph = playHeads[head - 1];
        if (!ph || Closing(head - 1)) {
            RefuseInState(head - 1);
            return false;
        }
    }
    // Playhead calls wait for its readLock: made with headsLock released. A
    // playhead, once made, lives as long as the channel.
    if (!ph->UpdateEndTime(time)) {
        lastError = "Playhead is not cued.";
        return false;
    }
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    playHeadsId[head - 1].endPts = double(time) / 1000000.0;
    return true;
}

bool QuarnChannel::GoTo(int head, int64_t time)
{
    if (!CheckHead(head)) return false;
    const int index = head - 1;
    PlayHead* ph;
    bool reCue;
    {
        std::lock_guard<std::recursive_mutex> lk(headsLock);
        ph = playHeads[index];
        // A cue under way belongs to its request: a seek now would take its completion.
        if (!ph || Closing(index) || HeadState(index) == PlayHead::ph_CueInProgress) {
            RefuseInState(index);
            return false;
        }
        reCue = index == curHead && ChannelState == cs_Paused;
    }
    // The seek completes as a cue does; that completion is no request's.
    uint64_t before;
    {
        std::lock_guard<std::mutex> ev(cueEventsLock);
        before = cueOperation[index];
        cueOperation[index] = kSeekOperation;
    }
    if (!ph->GoToTime(time, reCue)) {
        std::lock_guard<std::mutex> ev(cueEventsLock);
        if (cueOperation[index] == kSeekOperation) cueOperation[index] = before;
        RefuseInState(index);
        return false;
    }
    return true;
}

bool QuarnChannel::GetStatus(int head, ChannelStatus& status)
{
    if (!CheckHead(head)) return false;
    const int index = head - 1;
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    status.source = 0;
    status.speed = 1;
    PlayHead* ph = playHeads[index];
    if (!ph) {
        status.position = 0;
        status.mediaId.clear();
        status.status = "Idle";
        status.lastPlay = 0;
        return true;
    }
    const PlayheadInfo& info = playHeadsId[index];
    // pts is -1 between a start and its first picture: no position yet.
    status.position = info.pts > 0 ? uint64_t(info.pts * 10000000.0) : 0;
    status.mediaId = info.curId;
    status.lastPlay = info.lastPlay;
    const PlayHead::PlayheadState s = HeadState(index);
    if (info.waitCuedPlay)
        status.status = "CuedPlay";
    else if (s == PlayHead::ph_NotCued && index == curHead)
        status.status = "Stop";
    else if (s == PlayHead::ph_NotCued || s == PlayHead::ph_CueInProgress)
        status.status = "Idle";
    else if (s == PlayHead::ph_Cued || s == PlayHead::ph_Paused)
        status.status = "Cued";
    else
        status.status = "Play";
    return true;
}

bool QuarnChannel::GetPortMediaInfo(int head, std::string& id, double& pts)
{
    if (!CheckHead(head)) return false;
    const int index = head - 1;
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    const PlayHead::PlayheadState s = HeadState(index);
    if (s == PlayHead::ph_NotCued || s == PlayHead::ph_CueInProgress) {
        RefuseInState(index);
        return false;
    }
    id = playHeadsId[index].curId;
    pts = playHeadsId[index].pts;
    return true;
}

// ------------------------------------------------------------------ reports

void QuarnChannel::ReportCueDone(int index)
{
    if (index < 0 || index > 1) return;
    stats->NoteCueDone(index);
    uint64_t operation;
    {
        std::lock_guard<std::mutex> ev(cueEventsLock);
        cueEvents |= 1u << index;
        operation = cueOperation[index];
    }
    if (comPort) comPort->ReportCueDone(index + 1, operation);
}

void QuarnChannel::ReportCueFailed(int index, const std::string& reason)
{
    if (index < 0 || index > 1) return;
    stats->NoteCueFailed(index);
    MsgToLog(L_ERROR, "Channel %s: cue of head #%d failed: %s\n", vidDevName.c_str(), index + 1, reason.c_str());
    uint64_t operation;
    {
        std::lock_guard<std::mutex> ev(cueEventsLock);
        operation = cueOperation[index];
    }
    if (comPort) comPort->ReportCueFailed(index + 1, reason, operation);
}

bool QuarnChannel::DescribeState(DeviceSnapshot& s)
{
    s.protocol = "Quarn";
    s.portNumber = portNum;
    s.frameRate = frameRate;
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    const int on = curHead;
    if (on >= 0 && ChannelState != cs_Idle) {
        s.state = ChannelState == cs_Playback ? "playing" : "still";
        const PlayheadInfo& info = playHeadsId[on];
        s.clipId = info.curId;
        if (info.pts >= 0) {
            const TimecodeRule rule = Timecode();
            s.hasTime = true;
            s.dropFrame = rule.DropFrame();
            s.position = rule.Label(rule.MicrosecondsToFrames(std::llround(info.pts * 1e6)));
            const double left = info.endPts >= 0 ? info.endPts - info.pts : 0.0;
            s.timeLeft = rule.Label(left > 0 ? rule.MicrosecondsToFrames(std::llround(left * 1e6)) : 0);
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (i == on && ChannelState != cs_Idle) continue;
        const PlayHead::PlayheadState st = HeadState(i);
        if (st == PlayHead::ph_Cued || st == PlayHead::ph_CueInProgress) {
            s.cuedId = playHeadsId[i].curId;
            if (s.state == "idle") s.state = "cued";
            break;
        }
    }
    return true;
}

void QuarnChannel::ReportPlayDone(int index)
{
    std::lock_guard<std::recursive_mutex> lk(headsLock);
    curHead = index;
    if (comPort) comPort->ReportPlayDone(index + 1);
}

void QuarnChannel::ReportStreamClosed(int index)
{
    // Inside GetVideoPicture with the head's readLock held, on the device
    // thread: only noted; the device thread handles it once the head has returned.
    if (index >= 0 && index <= 1) closedHead = index;
}

void QuarnChannel::HandleStreamClosed(int index, std::string& note)
{
    char line[96];
    if (index == curHead && ChannelState == cs_Playback) {
        const int waiting = GetDelayedHead(index);
        if (waiting >= 0) {
            snprintf(line, sizeof(line), "QuarnChannel::ReportStreamClosed[#%d] -> Start [#%d]\n", index + 1,
                     waiting + 1);
            note += line;
            StartWaitingHead(waiting);
            return;
        }
    }
    ChannelState = cs_Paused;
    // The playhead closed its clip already; what is left of stopping it
    // waits for its threads, which the closer does off air.
    if (playHeads[index]) RequestClose(index);
    snprintf(line, sizeof(line), "QuarnChannel::ReportStreamClosed[#%d]  curHead #%d\n", index + 1, curHead + 1);
    note += line;
}

// ------------------------------------------------------------- device thread

void QuarnChannel::ApplyCueEvents()
{
    unsigned events;
    {
        std::lock_guard<std::mutex> ev(cueEventsLock);
        events = cueEvents;
        cueEvents = 0;
    }
    for (int i = 0; i < 2; ++i) {
        if (!(events & (1u << i))) continue;
        // A head stopped or cued again since it reported has nothing to show.
        const PlayHead::PlayheadState s = HeadState(i);
        if (s != PlayHead::ph_Cued && s != PlayHead::ph_Paused) continue;
        if (i == curHead && ChannelState == cs_Paused) {
            ChannelState = cs_Idle;
            NoteHeadSeen(i);
        } else if (ChannelState == cs_Idle) {
            curHead = i;
            NoteHeadSeen(i);
        }
    }
}

PlayHead* QuarnChannel::RunDueTimedCommand(uint64_t onAirNow, std::string& note)
{
    std::lock_guard<std::recursive_mutex> tl(timedComLock);
    if (timedQueue.empty()) return nullptr;
    const TimedComm cmd = timedQueue.front();
    const int index = cmd.headIndex;
    // The start time is when the clip's first picture goes on air. A head
    // whose first picture already stands on air as a still goes on with its
    // second picture, which belongs one frame after the start.
    const uint64_t lead = playHeadsId[index].firstShown ? framePeriod100ns : 0;
    if (cmd.time != 0 && onAirNow + framePeriod100ns / 2 < cmd.time + lead) return nullptr;
    timedQueue.pop_front();
    char line[128];
    snprintf(line, sizeof(line), "QuarnChannel(%s)::ChannelThread exec command %d[head=%d] NOW\n",
             vidDevName.c_str(), int(cmd.CommandType), index);
    note += line;
    if (cmd.CommandType != ct_Play) return nullptr;
    ChannelState = cs_Playback;
    if (curHead >= 0 && curHead != index) {
        // Closing it waits for its threads: the closer does that, off air.
        if (playHeads[curHead]) RequestClose(curHead);
        ResetHeadInfo(curHead);
    }
    curHead = index;
    ReportPlayDone(index);
    curTc = -1;
    PlayheadInfo& info = playHeadsId[index];
    info.pts = -1.0;
    info.lastPlay = onAirNow - lead;
    info.waitCuedPlay = false;
    info.firstShown = false;
    if (!playHeads[index]) return nullptr;
    startingHead = index;
    return playHeads[index];
}

void QuarnChannel::StartWaitingHeadAtEnd(double pts, std::string& note)
{
    const PlayheadInfo& info = playHeadsId[curHead];
    if (info.endPts < 0 || pts < info.endPts - 0.5 / frameRate) return;
    const int waiting = GetDelayedHead(curHead);
    if (waiting < 0) return;
    char line[128];
    snprintf(line, sizeof(line), "QuarnChannel(%s): head #%d gave its last picture -> Start [#%d]\n",
             vidDevName.c_str(), curHead + 1, waiting + 1);
    note += line;
    StartWaitingHead(waiting);
}

void QuarnChannel::ChannelThread(QuarnChannel* ch)
{
    RunThreadBody("QuarnChannel::ChannelThread", [ch] { ch->ChannelThreadLocal(); });
}

void QuarnChannel::ChannelThreadLocal()
{
    const char* dev = vidDevName.c_str();
    NameThisThread("quarn-play");
    MsgToLog(L_DEBUG, "Channel %s: Video ID=%d.\n", dev, portDesc);
    MsgToLog(L_DEBUG, "Channel %s: Audio %dspf, %dch, format=%d  sample_size=%d\n", dev, int(samplesPerFrame),
             int(sChannels), int(audioFormat), int(sampleSize));
    OutputLoop(*this, *this, "Channel " + vidDevName + ": ").Run(inProgress, [] {
        // The next buffer cannot come back sooner than a frame period later anyway.
        std::this_thread::sleep_for(kRestAfterQueue);
    });
}

void QuarnChannel::OutputStarted(size_t buffers)
{
    // Every buffer the device gives back is filled with the picture taken in
    // the turn before and queued behind the others, so a picture goes on air
    // `buffers` frame periods after the previous buffer came back.
    latencyFrames = int(buffers);
    MsgToLog(L_DEBUG, "Channel %s: output latency %d frames (%.1f ms): timed starts are taken that much early.\n",
             vidDevName.c_str(), int(buffers), double(buffers) * double(framePeriod100ns) / 10000.0);
    curTc = -1;
    iterations = 0;
}

bool QuarnChannel::TakeFrame(OutputFrame& frame)
{
    const uint64_t onAirNow = frame.onAirAt;
    uint8_t* const audio = frame.audio;
    const size_t audioBytes = frame.audioBytes;
    bool skipOutput = false;
    std::string note;
    // ---- what this frame takes, decided under headsLock
    Take take;
    int head;
    PlayHead* ph;
    PlayHead* starting;
    {
        std::lock_guard<std::recursive_mutex> lk(headsLock);
        startingHead = -1;   // a start of the turn before is over, even one that threw
        stillHead = -1;
        if (++iterations >= kReportEveryFrames) {
            size_t pending;
            {
                std::lock_guard<std::recursive_mutex> tl(timedComLock);
                pending = timedQueue.size();
            }
            char line[160];
            snprintf(line, sizeof(line),
                     "QuarnChannel(%s)::ChannelThread still working %d frames  state=%d  curHead=%d  cmdInQueue=%d\n",
                     vidDevName.c_str(), iterations, int(ChannelState), curHead, int(pending));
            note += line;
            iterations = 0;
        }
        ApplyCueEvents();
        starting = RunDueTimedCommand(onAirNow, note);
        head = curHead;
        ph = head >= 0 ? playHeads[head] : nullptr;
        if (ChannelState == cs_Idle)
            take = ph ? Take::FirstPicture : Take::Black;
        else if (ChannelState == cs_Playback && ph)
            take = Take::Play;
        else
            take = Take::Silence;
        if (take == Take::FirstPicture) {
            stillHeadState = ph->State();
            stillHead = head;
        }
        if (ph && (take == Take::FirstPicture || take == Take::Play)) NoteHeadSeen(head);
    }
    // ---- the playhead is asked with no channel lock held
    if (!note.empty()) {
        MsgToLog(L_DEBUG, "%s", note.c_str());
        note.clear();
    }
    if (starting) starting->SetToPlay();
    SharedPicture fresh;   // this turn's new picture, if any
    double pts = -1.0;
    if (take == Take::Black) {
        frame.idle = true;
        memset(audio, 0, audioBytes);
    } else if (take == Take::FirstPicture) {
        ph->SetToPlay();
        pts = ph->GetVideoPicture(fresh);
        if (pts < 0.0) fresh.Reset();
        ph->GetAudioFrame(audio, int(audioBytes));
        memset(audio, 0, audioBytes);
        ph->SetToPause();
    } else if (take == Take::Silence) {
        memset(audio, 0, audioBytes);
    } else {
        pts = ph->GetVideoPicture(fresh);
        if (pts < 0.0) {
            fresh.Reset();
            frame.late = ph->PictureLate();
        }
    }
    // ---- the result, recorded under headsLock if the head is still on air
    if (take == Take::FirstPicture || take == Take::Play) {
        std::lock_guard<std::recursive_mutex> lk(headsLock);
        startingHead = -1;   // its SetToPlay has returned
        stillHead = -1;      // its SetToPause has returned
        const int closed = closedHead.exchange(-1);
        if (closed >= 0) HandleStreamClosed(closed, note);
        if (take == Take::FirstPicture) {
            if (head == curHead && ChannelState == cs_Idle) {
                if (pts >= 0) {
                    playHeadsId[head].pts = pts;
                    playHeadsId[head].firstShown = true;
                    ++curTc;
                }
                ChannelState = cs_Paused;
            }
        } else if (pts >= 0) {
            if (head == curHead && ChannelState == cs_Playback) {
                playHeadsId[head].pts = pts;
                ++curTc;
                StartWaitingHeadAtEnd(pts, note);
            }
        } else {
            // The clip ended and a start is due: carry it out now rather
            // than spend a buffer on the old picture.
            std::lock_guard<std::recursive_mutex> tl(timedComLock);
            skipOutput = !timedQueue.empty() &&
                         (timedQueue.front().time == 0 || onAirNow + framePeriod100ns / 2 >= timedQueue.front().time);
        }
    }
    if (!note.empty()) MsgToLog(L_DEBUG, "%s", note.c_str());
    if (skipOutput) return false;
    if (take == Take::Play) {
        const int got = ph->GetAudioFrame(audio, int(audioBytes));
        if (got < int(audioBytes)) memset(audio + std::max(got, 0), 0, audioBytes - size_t(std::max(got, 0)));
    }
    frame.picture = std::move(fresh);
    return true;
}

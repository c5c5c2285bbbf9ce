// QuarnComPort: the seven player commands of the command table. They run on
// the port's command thread, one at a time; the channel's last error has been
// cleared before each.
#include "quarn/QuarnComPort.h"

#include "vdcp/ClipCatalogue.h"
#include "shell/Log.h"

#include <sys/time.h>

#include <ctime>

namespace {

// Microseconds of a clip duration counted by the channel's timecode; 0 when
// it names no frame count there.
int64_t DurationMicroseconds(cTime duration, const TimecodeRule& rule)
{
    const int64_t us = rule.Microseconds(duration);
    return us > 0 ? us : 0;
}

}  // namespace

QuarnCommandPtr QuarnComPort::Player_CueFile(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    MsgToLog(L_DEBUG, "Player_CueFile command exec [#%d]\n", head);
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);

    uint64_t markIn = 0, markOut = 0;
    if (!com->GetTimeMircoS("mark_in", &markIn) || !com->GetTimeMircoS("mark_out", &markOut))
        return com->MakeResponse(false, errWrongTimeFormat);
    if (int64_t(markIn) < 0 || int64_t(markOut) < 0) return com->MakeResponse(false, "TC values is out of range.");
    if (markIn >= markOut) return com->MakeResponse(false, "Mark In value is bigger than Mark Out.");

    std::string id = com->GetParam("media_id");
    std::string path;
    cTime duration = 0;
    if (!catalogue || !catalogue->QueryMediaPath(id, path)) return com->MakeResponse(false, "Media ID not found in DB.");
    if (!catalogue->QueryIdSize(id, duration)) return com->MakeResponse(false, errCannotGetIdDur);
    if (uint64_t(DurationMicroseconds(duration, quarnCh->Timecode())) < markOut - markIn)
        return com->MakeResponse(false, "Playback duration is bigger than ID duration.");

    // mark_out is where the clip stops: the playhead's end point is
    // inclusive, so it ends one frame earlier (at least one picture plays).
    int64_t length = int64_t(markOut - markIn) - FrameMicroseconds();
    if (length < 1) length = 1;

    // Waiting before the cue starts: the playhead may complete it at once,
    // on its own thread, and its report must find the request. The number
    // ties the request to this cue alone: a completion of anything the head
    // did before (a seek, an earlier cue) does not answer it.
    const uint64_t operation = ++lastCueOperation;
    PushDelayedCommand(com, operation);
    if (!quarnCh->CueHead(head, path, int64_t(markIn), length, operation)) {
        if (!RemoveDelayedCommand(com)) return nullptr;
        return com->MakeResponse(false, quarnCh->GetLastError());
    }
    quarnCh->SetCuedData(head, id);
    return nullptr;
}

QuarnCommandPtr QuarnComPort::Player_Play(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    MsgToLog(L_DEBUG, "Player_Play command exec [#%d]\n", head);
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);

    uint64_t time = 0;
    if (!QuarnCommand::ParseUnsigned(com->GetParam("time"), time)) time = 0;
    if (time == 0) return com->MakeResponse(false, errWrongTimeFormat);

    // The earlier start is taken out of the channel together with its
    // request, and only then answered "Cancelled": whether or not the new
    // start below is accepted, the head never starts for a request its
    // client was told is cancelled.
    if (QuarnCommandPtr previous = quarnCh->WithdrawTimedStart(head)) {
        MsgToLog(L_DEBUG, "Player_Play [#%d] - detected previous play => cancel current play !!!\n", head);
        PutResponse(previous->MakeResponse(false, "Cancelled"));
    }

    // As for a cue: the device thread may start the head before Play returns.
    PushDelayedCommand(com);
    bool willCuedPlay = false;
    if (!quarnCh->Play(head, time, willCuedPlay)) {
        if (!RemoveDelayedCommand(com)) return nullptr;
        return com->MakeResponse(false, quarnCh->GetLastError());
    }

    timeval tv;
    gettimeofday(&tv, nullptr);
    const time_t startSec = time_t(time / 10000000);
    struct tm local;
    localtime_r(&startSec, &local);
    MsgToLog(L_DEBUG, "Player_Play [#%d] - prepare to play after %d sec  Start(local)=%d-%02d-%02d_%02d:%02d:%02d !!!\n",
             head, int32_t(int64_t(startSec) - int64_t(tv.tv_sec)), local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    if (willCuedPlay) {
        // A back-to-back start is answered now; its start later answers nothing.
        if (!RemoveDelayedCommand(com)) return nullptr;
        return com->MakeResponse(true, nullptr);
    }
    return nullptr;
}

QuarnCommandPtr QuarnComPort::Player_Stop(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    MsgToLog(L_DEBUG, "Player_Stop command exec [#%d]\n", head);
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);
    if (!quarnCh->Stop(head)) return com->MakeResponse(false, quarnCh->GetLastError());
    return com->MakeResponse(true, nullptr);
}

QuarnCommandPtr QuarnComPort::Player_Eject(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    MsgToLog(L_DEBUG, "Player_Eject command exec [#%d]\n", head);
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);
    if (!quarnCh->Eject(head)) return com->MakeResponse(false, quarnCh->GetLastError());
    // Nothing the ejected head was waiting for can come any more.
    CancelDelayed(head);
    return com->MakeResponse(true, nullptr);
}

QuarnCommandPtr QuarnComPort::Player_GetStatus(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);
    ChannelStatus status;
    if (!quarnCh->GetStatus(head, status)) return com->MakeResponse(false, quarnCh->GetLastError());
    return com->GenerateStatus(status);
}

QuarnCommandPtr QuarnComPort::CheckClipTime(const QuarnCommandPtr& com, int head, const char* param,
                                            const char* beyondClip, uint64_t& micro)
{
    if (!com->GetTimeMircoS(param, &micro)) return com->MakeResponse(false, errWrongTimeFormat);
    std::string id;
    double pts = 0;
    if (!quarnCh->GetPortMediaInfo(head, id, pts)) return com->MakeResponse(false, quarnCh->GetLastError());
    cTime duration = 0;
    if (!catalogue || !catalogue->QueryIdSize(id, duration)) return com->MakeResponse(false, errCannotGetIdDur);
    if (micro >= uint64_t(DurationMicroseconds(duration, quarnCh->Timecode())))
        return com->MakeResponse(false, beyondClip);
    return nullptr;
}

QuarnCommandPtr QuarnComPort::Player_SetOutParams(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    MsgToLog(L_DEBUG, "Player_SetOutParams command exec [#%d]\n", head);
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);

    uint64_t markOut = 0;
    if (QuarnCommandPtr refused =
            CheckClipTime(com, head, "mark_out", "Cannot set Mark Out bigger than media duration.", markOut))
        return refused;
    // As for a cue: the clip stops at mark_out, its last picture is the one before.
    int64_t endPoint = int64_t(markOut) - FrameMicroseconds();
    if (endPoint < 0) endPoint = 0;
    if (!quarnCh->UpdateHeadEndTime(head, endPoint)) return com->MakeResponse(false, quarnCh->GetLastError());
    return com->MakeResponse(true, nullptr);
}

QuarnCommandPtr QuarnComPort::Player_GoTo(QuarnCommandPtr com)
{
    const int head = com->GetPortId();
    MsgToLog(L_DEBUG, "Player_GoTo command exec [#%d]\n", head);
    if (head != 1 && head != 2) return com->MakeResponse(false, errWrongPortId);

    uint64_t position = 0;
    if (QuarnCommandPtr refused =
            CheckClipTime(com, head, "position", "Seek position is out of media duration.", position))
        return refused;
    if (!quarnCh->GoTo(head, int64_t(position))) return com->MakeResponse(false, quarnCh->GetLastError());
    return com->MakeResponse(true, nullptr);
}

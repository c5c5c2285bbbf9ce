// VDCPComPort: the transport commands (Stop, Play, Record, Still, Continue,
// Play Cue, Cue With Data). Every one is answered with ACK; success and failure show
// in the status words.
#include "vdcp/VDCPComPort.h"

#include "vdcp/VDCPSignalPort.h"
#include "vdcp/ClipCatalogue.h"
#include "shell/Log.h"

VDCPSignalPort* VDCPComPort::TransportTarget(const char* what)
{
    if (!selPort) {
        stat.SetPs2(ps2_PortDown);
        stat.SetPs3(ps3_InvalidPort);
        MsgToLog(L_WARN, "%s refused: no port is selected.\n", what);
    }
    return selPort;
}

int VDCPComPort::Stop(VDCPCommand&)
{
    std::unique_lock<std::recursive_mutex> lk(portsLock);
    VDCPSignalPort* p = TransportTarget("STOP");
    if (!p) return 0;
    // Stopping a recording finishes its file: done without portsLock, under
    // the port's own control lock (taken first), which keeps it from closing.
    std::unique_lock<std::recursive_mutex> control;
    if (p->IsRecPort()) {
        control = p->HoldControl();
        lk.unlock();
    }
    p->Stop();
    return 0;
}

int VDCPComPort::Play(VDCPCommand&)
{
    if (VDCPSignalPort* p = TransportTarget("PLAY")) p->Play();
    return 0;
}

int VDCPComPort::Record(VDCPCommand&)
{
    // A playback port refuses it itself (ps3_InvalidPort).
    if (VDCPSignalPort* p = TransportTarget("RECORD")) p->Record();
    return 0;
}

int VDCPComPort::Still(VDCPCommand&)
{
    if (VDCPSignalPort* p = TransportTarget("STILL")) p->Pause();
    return 0;
}

int VDCPComPort::Continue(VDCPCommand&)
{
    if (VDCPSignalPort* p = TransportTarget("CONTINUE")) p->Continue();
    return 0;
}

VDCPSignalPort* VDCPComPort::CueTarget(const std::string& id, std::string& path, bool portDownToo, const char* what)
{
    if (!catalogue) {
        stat.SetPs3(ps3_SystemError);
        MsgToLog(L_ERROR, "%s: no clip catalogue.\n", what);
        return nullptr;
    }
    if (!selPort) {
        if (portDownToo) stat.SetPs2(ps2_PortDown);
        stat.SetPs3(ps3_InvalidPort);
        MsgToLog(L_WARN, "%s refused: no port is selected.\n", what);
        return nullptr;
    }
    if (selPort->IsRecPort()) {
        stat.SetPs3(ps3_InvalidPort);
        MsgToLog(L_WARN, "Port %i: %s refused: a recording port does not play.\n", selPort->GetPortNum(), what);
        return nullptr;
    }
    // An ID that could name a path outside the storage folder names no clip.
    std::string query = id;
    if (!IsSafeClipId(id) || !catalogue->QueryMediaPath(query, path)) {
        stat.SetPs3(ps3_InvalidId | ps3_IdNotFound);
        MsgToLog(L_WARN, "Port %i: %s refused: ID \"%s\" not found.\n", selPort->GetPortNum(), what,
                 IdForLog(id).c_str());
        return nullptr;
    }
    return selPort;
}

bool VDCPComPort::ReadCueId(const VDCPCommand& com, std::string& id, int& next)
{
    if (!ReadId(com, 0, id, next)) return false;
    // An automation echoing an ID from a fixed-form list sends it blank-padded.
    if (!(com.cmd1 & 0x80) && catalogue) idLists.ResolveFixedId(id);
    return true;
}

int VDCPComPort::PlayCue(VDCPCommand& com)
{
    std::string id, path;
    int next = 0;
    if (!ReadCueId(com, id, next)) id.clear();
    VDCPSignalPort* port = CueTarget(id, path, false, "PLAY CUE");
    if (!port) return 0;
    if (!port->CueMedia(path, 0, 0)) return 0;
    cTime clipDur = 0;
    catalogue->QueryIdSize(id, clipDur);
    port->SetCuedData(id, 0, clipDur);
    return 0;
}

int VDCPComPort::CueWithData(VDCPCommand& com)
{
    std::string id, path;
    int next = 0;
    if (!ReadCueId(com, id, next)) id.clear();
    VDCPSignalPort* port = CueTarget(id, path, true, "CUE WITH DATA");
    if (!port) return 0;
    const int portNum = port->GetPortNum();
    if (next + 8 > VdcpDataLength(com)) {
        stat.SetPs3(ps3_IllegalValue);   // the marks are missing
        MsgToLog(L_WARN, "Port %i: CUE WITH DATA refused: ID \"%s\" without its SOM and duration.\n", portNum,
                 IdForLog(id).c_str());
        return 0;
    }
    cTime som = VdcpTimeToCTime(VdcpData(com, next));
    cTime dur = VdcpTimeToCTime(VdcpData(com, next + 4));
    const TimecodeRule rule = port->Timecode();
    const int64_t somFrames = rule.Frames(som);
    if (somFrames < 0 || !rule.IsLabel(dur)) {
        // A label drop-frame skips, or a unit out of range: no frame of the clip.
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: CUE WITH DATA refused: SOM %s or duration %s is not a timecode.\n", portNum,
                 rule.Text(som).c_str(), rule.Text(dur).c_str());
        return 0;
    }
    cTime clipDur = 0;
    if (!catalogue->QueryIdSize(id, clipDur)) {
        // Not probed yet: nothing to cue against.
        MsgToLog(L_WARN, "Port %i: CUE WITH DATA refused: ID \"%s\" has no duration yet.\n", portNum,
                 IdForLog(id).c_str());
        return 0;
    }
    const int64_t clipFrames = rule.Frames(clipDur);
    if (clipFrames < 0) {
        // A clip of another rate counts its length in labels this port has not.
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: CUE WITH DATA refused: the length %s of ID \"%s\" is not a timecode of this port.\n",
                 portNum, rule.Text(clipDur).c_str(), IdForLog(id).c_str());
        return 0;
    }
    if (somFrames >= clipFrames) {
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "Port %i: CUE WITH DATA refused: SOM %s is not inside ID \"%s\" (%s).\n", portNum,
                 rule.Text(som).c_str(), IdForLog(id).c_str(), rule.Text(clipDur).c_str());
        return 0;
    }
    if (!port->CueMedia(path, som, dur)) return 0;
    // A duration of 0 plays to the end of the clip: that is the duration the
    // cue reports, so that the time remaining counts down to the clip's end.
    if (dur == 0) dur = rule.Label(clipFrames - somFrames);
    port->SetCuedData(id, som, dur);
    return 0;
}

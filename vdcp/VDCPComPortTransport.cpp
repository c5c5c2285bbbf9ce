// VDCPComPort: the transport commands (Stop, Play, Record, Still, Continue,
// Play Cue, Cue With Data). Every one is answered with ACK; success and failure show
// in the status words.
#include "vdcp/VDCPComPort.h"

#include "vdcp/VDCPSignalPort.h"
#include "vdcp/ClipCatalogue.h"

VDCPSignalPort* VDCPComPort::TransportTarget()
{
    if (!selPort) {
        stat.SetPs2(ps2_PortDown);
        stat.SetPs3(ps3_InvalidPort);
    }
    return selPort;
}

int VDCPComPort::Stop(VDCPCommand&)
{
    std::unique_lock<std::recursive_mutex> lk(portsLock);
    VDCPSignalPort* p = TransportTarget();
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
    if (VDCPSignalPort* p = TransportTarget()) p->Play();
    return 0;
}

int VDCPComPort::Record(VDCPCommand&)
{
    // A playback port refuses it itself (ps3_InvalidPort).
    if (VDCPSignalPort* p = TransportTarget()) p->Record();
    return 0;
}

int VDCPComPort::Still(VDCPCommand&)
{
    if (VDCPSignalPort* p = TransportTarget()) p->Pause();
    return 0;
}

int VDCPComPort::Continue(VDCPCommand&)
{
    if (VDCPSignalPort* p = TransportTarget()) p->Continue();
    return 0;
}

VDCPSignalPort* VDCPComPort::CueTarget(const std::string& id, std::string& path, bool portDownToo)
{
    if (!catalogue) {
        stat.SetPs3(ps3_SystemError);
        return nullptr;
    }
    if (!selPort) {
        if (portDownToo) stat.SetPs2(ps2_PortDown);
        stat.SetPs3(ps3_InvalidPort);
        return nullptr;
    }
    if (selPort->IsRecPort()) {
        stat.SetPs3(ps3_InvalidPort);
        return nullptr;
    }
    // An ID that could name a path outside the storage folder names no clip.
    std::string query = id;
    if (!IsSafeClipId(id) || !catalogue->QueryMediaPath(query, path)) {
        stat.SetPs3(ps3_InvalidId | ps3_IdNotFound);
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
    VDCPSignalPort* port = CueTarget(id, path, false);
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
    VDCPSignalPort* port = CueTarget(id, path, true);
    if (!port) return 0;
    if (next + 8 > VdcpDataLength(com)) {
        stat.SetPs3(ps3_IllegalValue);   // the marks are missing
        return 0;
    }
    cTime som = VdcpTimeToCTime(VdcpData(com, next));
    cTime dur = VdcpTimeToCTime(VdcpData(com, next + 4));
    cTime clipDur = 0;
    if (!catalogue->QueryIdSize(id, clipDur)) return 0;   // not probed yet: nothing to cue against
    if (som >= clipDur) {
        stat.SetPs3(ps3_IllegalValue);
        return 0;
    }
    if (!port->CueMedia(path, som, dur)) return 0;
    // A duration of 0 plays to the end of the clip: that is the duration the
    // cue reports, so that the time remaining counts down to the clip's end.
    if (dur == 0) {
        const int fps = int(port->GetFrameRate()) > 0 ? int(port->GetFrameRate()) : 25;
        dur = FramesToCTime(CTimeToFrames(clipDur, fps) - CTimeToFrames(som, fps), fps);
    }
    port->SetCuedData(id, som, dur);
    return 0;
}

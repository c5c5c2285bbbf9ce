#include "vdcp/VDCPRecordPort.h"

#include "vdcp/VDCPSignalPort.h"
#include "shell/Log.h"

#include <errno.h>

#include <algorithm>

#include <vector>

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;
using Plain = std::lock_guard<std::mutex>;

// How long one wait for a captured picture may last before it is retried.
constexpr int kSelectTimeoutMs = 2000;
// Pictures the device dropped whose sound is skipped to keep the sound in
// step with the pictures; a longer gap is not made up.
constexpr uint32_t kMaxSkippedFrames = 8;

}  // namespace

VDCPRecordPort::VDCPRecordPort(VDCPSignalPort& owner) : port(owner), recA(&owner, 0), recB(&owner, 1) {}

VDCPRecordPort::~VDCPRecordPort() = default;

bool VDCPRecordPort::HasCue() const { return recA.State() == rh_Cued || recB.State() == rh_Cued; }

bool VDCPRecordPort::IsRecording() const { return recA.State() == rh_Record || recB.State() == rh_Record; }

int64_t VDCPRecordPort::FramesRecorded() const
{
    RecordHead* r = recording.load();
    return r ? r->FramesCaptured() : -1;
}

int64_t VDCPRecordPort::FramesDropped() const
{
    RecordHead* r = recording.load();
    return droppedBefore + (r ? r->FramesDropped() : 0);
}

bool VDCPRecordPort::PrepareToRecord(std::string& mediaPath, cTime dur, std::string* id, cTime start)
{
    // The head a new clip goes to: one ready to cue (A first), else one that
    // does not record.
    RecordHead* head = recA.ReadyToCue()                ? &recA
                       : recB.ReadyToCue()              ? &recB
                       : recA.State() != rh_Record      ? &recA
                       : recB.State() != rh_Record      ? &recB
                                                        : nullptr;
    if (!head) {
        MsgToLog(L_ERROR, "VDCPSignalPort %i: abnormal recording heads condition.\n", port.portNum);
        return false;
    }
    port.CueStarted();
    head->Stop();
    // Record Init has refused a duration that names no frame count.
    const int64_t frames = std::max<int64_t>(port.Timecode().Frames(dur), 0);
    const std::string startText = start ? port.Timecode().Text(start) : std::string();
    if (!head->RecordFile(mediaPath, frames, startText)) return port.CueFailed(mediaPath);
    {
        Plain lk(port.idDataLock);
        port.cueId.clear();
    }
    MsgToLog(L_DEBUG, "VDCPSignalPort %i: %s prepared for a recording of %lld frames.\n", port.portNum,
             mediaPath.c_str(), (long long)frames);
    if (id) port.SetCuedData(*id, start, dur);
    return true;
}

bool VDCPRecordPort::Record()
{
    RecordHead* head = recA.State() == rh_Cued ? &recA : (recB.State() == rh_Cued ? &recB : nullptr);
    if (!head) {
        port.SetStatus3(ps3_NotInCueInitState);
        MsgToLog(L_ERROR, "VDCPSignalPort %i: cannot record - no clip prepared by Record Init.\n", port.portNum);
        return false;
    }
    if (!head->Record()) {
        port.SetStatus3(ps3_CueOrOperationFailed | ps3_SystemError);
        MsgToLog(L_ERROR, "VDCPSignalPort %i: cannot record %s.\n", port.portNum, head->FilePath().c_str());
        return false;
    }
    {
        Plain id(port.idDataLock);
        port.playId = port.cueId;
        port.playSom = port.cueSom;
        port.playDur = port.cueDur;
        port.cueId.clear();
    }
    {
        Guard state(port.stateLock);
        port.portStatus.ps1 = BYTE(ps1_PlayRecord | (HasCue() ? ps1_CueInit : 0));
    }
    // From the next captured frame on the new head takes the pictures; the
    // status is set first, so that an end reported at once is not undone.
    RecordHead* old = recording.exchange(head);
    if (old && old != head) old->Stop();
    return true;
}

void VDCPRecordPort::Stop()
{
    if (RecordHead* r = recording.load()) r->Stop();
}

void VDCPRecordPort::Close()
{
    for (RecordHead* rec : {&recA, &recB}) {
        rec->Stop();
        rec->ReleaseFile();
    }
    droppedBefore = 0;
}

void VDCPRecordPort::RecordEnded(int recHeadIndex, int how)
{
    RecordHead* head = recHeadIndex == 0 ? &recA : &recB;
    droppedBefore += head->FramesDropped();
    // A head that ended because another one took over leaves the port to it.
    const bool current = recording.compare_exchange_strong(head, nullptr);
    {
        Guard state(port.stateLock);
        // A recording cut short is a failed operation; a full disk says why.
        if (how == RecordHead::re_DiskFull) port.portStatus.SetPs3(ps3_DiskFull | ps3_CueOrOperationFailed);
        if (how == RecordHead::re_Failed) port.portStatus.SetPs3(ps3_CueOrOperationFailed);
        if (current) port.portStatus.ps1 = BYTE(ps1_Idle | (HasCue() ? ps1_CueInit : 0));
    }
    if (current) {
        Plain id(port.idDataLock);
        port.playId.clear();
    }
}

void VDCPRecordPort::RecordDropped(int) { port.SetStatus3(ps3_CueOrOperationFailed); }

void VDCPRecordPort::CaptureLoop()
{
    const int portNum = port.portNum;
    MsgToLog(L_DEBUG, "VDCPSignalPort %i: Main Recording Thread started.\n", portNum);
    NameThisThread("vdcp-capture");
    // A capture that falls behind loses pictures at the device: the capture
    // thread runs ahead of the encoder as the playback thread does of the decoders.
    port.RaiseDevicePriority();
    std::vector<SvBuffer> bufList;
    // Period n of the device carries the sound cadence's count for n
    // (1602, 1601, ... at 29.97), n being the buffer's sequence number.
    const SoundCadence cadence = port.Cadence();
    std::vector<uint8_t> audio(port.MaxAudioBytesPerFrame());
    std::vector<uint8_t> skipped(port.MaxAudioBytesPerFrame());
    bool first = true;
    uint32_t lastSequence = 0;
    if (port.PrepareDevice(bufList, unsigned(port.PictureBytes())) > 0) {
        while (port.inProgress) {
            // ---- take: the next captured picture and its sound
            v4l2_buffer buf;
            const int r = port.WaitAndDequeue(buf, kSelectTimeoutMs);
            if (r == 0) continue;
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) MsgToLog(L_ERROR, "VDCPSignalPort %i: VIDIOC_DQBUF error: %i\n", portNum, errno);
                port.Rest();
                continue;
            }
            if (buf.index < bufList.size()) {
                // The sound is read every frame, recording or not, one frame
                // of it per picture, so that it stays in step with the
                // pictures; a picture the device dropped takes its sound with it.
                if (!first && buf.sequence > lastSequence + 1) {
                    for (uint32_t k = lastSequence + 1; k < buf.sequence && k < lastSequence + kMaxSkippedFrames; ++k)
                        port.ReadAudioFrame(skipped.data(), cadence.SamplesOf(k));
                }
                first = false;
                lastSequence = buf.sequence;
                const uint32_t samples = cadence.SamplesOf(buf.sequence);
                port.ReadAudioFrame(audio.data(), samples);
                // ---- hand on: a copy into the recording head's queue, never a wait
                if (RecordHead* rec = recording.load())
                    rec->PutFrame(static_cast<const uint8_t*>(bufList[buf.index].start), audio.data(), samples);
            } else {
                MsgToLog(L_ERROR, "VDCPSignalPort %i: buffer index is greater than buffers size.\n", portNum);
            }
            // ---- give the buffer back to the device
            if (!port.QueuePicture(buf, bufList, nullptr, 0))
                MsgToLog(L_ERROR, "VDCPSignalPort %i: VIDIOC_QBUF error: %i\n", portNum, errno);
            port.Rest();
        }
    }
    port.CleanDevice(bufList);
    MsgToLog(L_DEBUG, "VDCPSignalPort %i: Main Thread terminated.\n", portNum);
}

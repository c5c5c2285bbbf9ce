// VDCPRecordPort: the recording side of a VDCP port opened on an input
// device, owned by its VDCPSignalPort (which keeps the port's status words,
// clip data, device and thread, and hands the recording commands and the
// capture loop to this class). It owns the two record heads, recA and recB:
// Record Init prepares a new clip's file on one (PrepareToRecord), Record
// starts it, and the capture loop hands the recording head every captured
// picture with its sound; the head encodes on a thread of its own. Stop
// ends a recording.
//
// Threads that enter: the thread that runs the port's commands (a command
// port's connection thread: PrepareToRecord, Record, Stop, Close), the
// port's device thread (CaptureLoop), each record head's encoder thread
// (RecordEnded, RecordDropped), and any thread reading the port's state.
//
// Locks: none of its own. File work (preparing and finishing a clip) and
// the heads are touched under the port's controlLock only, never with
// another port lock held and never under a command port's portsLock, so
// another port's commands never wait for a disk; the status words and the
// clip data are set under the port's stateLock and idDataLock, in the
// port's order (controlLock -> stateLock -> idDataLock). The capture loop
// takes no lock at all: it hands frames on through `recording`.
#pragma once

#include "media/RecordHead.h"
#include "shell/Utility.h"

#include <atomic>
#include <string>

class VDCPSignalPort;

class VDCPRecordPort {
public:
    // `port` is the owner; it must be opened on an input device and outlive this.
    explicit VDCPRecordPort(VDCPSignalPort& port);
    ~VDCPRecordPort();
    VDCPRecordPort(const VDCPRecordPort&) = delete;
    VDCPRecordPort& operator=(const VDCPRecordPort&) = delete;

    // Record Init (caller holds the port's controlLock): a record head
    // prepares the new clip's file at `mediaPath` for a recording of `dur`;
    // with `id`, the port's cue data are set as well. `start` is the timecode
    // of the recording's first frame: the file's start timecode and the cue
    // data's SOM (0: 00:00:00:00, no timecode written).
    bool PrepareToRecord(std::string& mediaPath, cTime dur, std::string* id, cTime start = 0);
    // Record (controlLock held): the prepared head records from the next
    // captured frame for the duration given to Record Init (a recording
    // under way on the other head ends at that frame).
    bool Record();
    // Stop (controlLock held): ends a recording; the head finishes its file
    // before this returns. A clip prepared by Record Init stays prepared.
    void Stop();
    // The port closes (controlLock held, the device thread joined): a
    // recording ends and a prepared file is finished; both stay clips.
    void Close();

    // The record heads' reports, from their encoder threads.
    void RecordEnded(int recHeadIndex, int how);
    void RecordDropped(int recHeadIndex);

    // The port's device thread while the port is open.
    void CaptureLoop();

    // A record head holds a prepared file.
    bool HasCue() const;
    bool IsRecording() const;
    // Frames captured so far by the recording under way; -1: none records.
    int64_t FramesRecorded() const;
    // Captured frames dropped since the port opened (counted again from 0
    // at each opening), because the encoder fell behind.
    int64_t FramesDropped() const;

private:
    VDCPSignalPort& port;
    RecordHead recA;
    RecordHead recB;
    // The record head the capture loop feeds; null: none records. Set by
    // Record, cleared when that head's recording ends.
    std::atomic<RecordHead*> recording{nullptr};
    // Dropped frames of the recordings that have ended.
    std::atomic<int64_t> droppedBefore{0};
};

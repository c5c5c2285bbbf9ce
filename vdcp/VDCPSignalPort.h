// VDCPSignalPort: one VDCP port, one video channel of the board. A playback
// port (an output device) owns two playheads, A and B, so that the next clip
// is cued while the current one plays, and a device thread that each frame
// takes a picture and its audio from the head routed to the output (or builds
// the idle picture) and hands both to the V4L2 and ALSA devices. A port on an
// input device is a recording port: its recording side (VDCPRecordPort: the
// record heads, Record Init, Record and Stop of a recording, the capture
// loop its device thread runs) is a class of its own that the port owns.
//
// Threads that enter: the command port's connection thread (open, close,
// transport, clip data, status), the port's own device thread, and each
// playhead's read thread (ReportCueDone, ReportCueFailed). All public
// operations are safe to call from any of them.
//
// Locks, in the order in which they are taken:
//   controlLock -> (closer) stopLock -> stateLock -> routeLock -> idDataLock -> logMtx
// Calls into a playhead that can wait for its read thread (Stop, LoadFile,
// the destructor), and into the recording side, which writes files, are made
// holding controlLock only (and, for a playhead, the closer's claim of it):
// the read thread's ReportCueDone takes stateLock and routeLock.
//
// The playback device thread (OutputLoop, asking this port as its
// FrameSource) waits on nothing that anyone holds across a file, a decoder,
// a client or a playhead's Stop/LoadFile:
//   routeLock    - blocking, held by everyone for bookkeeping only, never
//                  across a call into a playhead;
//   controlLock  - try only (for a still's picture); held across Stop/LoadFile;
//   stateLock    - try only (the end of a clip; retried next frame);
//                  ReportCueDone holds it across a head's SetToPlay;
//   the closer's requestLock - a leaf, a few stores;
//   DeviceStats, PictureTap - atomics, and a try-lock for a thumbnail swap.
// It calls into the playhead on air with no port lock held. The end of a
// clip, reported from inside GetVideoPicture with the head's readLock held, is
// only noted there; the device thread then updates the status and hands the
// head to the closer (HeadCloser), whose thread stops it off air.
#pragma once

#include "channels/FrameSource.h"
#include "channels/HeadCloser.h"
#include "channels/IdlePicture.h"
#include "channels/SelvoDev.h"
#include "shell/TimecodeRule.h"
#include "shell/Utility.h"
#include "vdcp/VDCP_Definitions.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class PlayHead;
class VDCPRecordPort;

typedef enum tag_PortRoute {
    pr_noRoute = 0,      // the idle (white) picture and silence
    pr_routeA = 1,       // headA
    pr_routeB = 2,       // headB
    pr_routeStill = 3,   // a frozen picture with silence
} PortRoute;

class VDCPSignalPort : public SelvoDev, private FrameSource {
public:
    VDCPSignalPort();
    VDCPSignalPort(BYTE portNum, const char* devName, bool openNow);
    ~VDCPSignalPort() override;
    VDCPSignalPort(const VDCPSignalPort&) = delete;
    VDCPSignalPort& operator=(const VDCPSignalPort&) = delete;

    void ReportCueDone(int playheadIndex) override;
    void ReportStreamClosed(int playheadIndex) override;
    void ReportCueFailed(int playheadIndex, const std::string& reason) override;
    void ReportRecordEnded(int recHeadIndex, int how) override;
    void ReportRecordDropped(int recHeadIndex) override;
    bool DescribeState(DeviceSnapshot& s) override;

    bool OpenPort(BYTE portNum, const char* devName);
    bool OpenPortInt(BYTE portNum, const char* devName);
    void ClosePort();

    bool IsPortOpened() const { return isOpened; }
    BYTE GetPortNum() const { return portNum; }
    bool IsRecPort() const { return isInput; }
    double GetFrameRate() const { return frameRate; }
    // How this port's timecodes count its frames (the house's drop-frame
    // setting at the device's rate).
    TimecodeRule Timecode() const { return TimecodeRule::House(frameRate); }

    // Transport (the command port's connection thread).
    bool CueMedia(std::string& mediaPath, cTime som, cTime dur);
    bool Play();
    bool Pause();   // the VDCP Still
    bool Stop();
    bool Continue();
    // Motion (VDCPSignalPortMotion.cpp). Jog moves the clip on air `frames`
    // frames (negative: back), clamped to its marks, and stills it on that
    // frame; Step is a jog of one frame forward. VariPlay plays the clip on
    // air at `speed` times play speed (forward; 0 stills it).
    bool Jog(int frames, bool step);
    bool VariPlay(double speed);
    // Record Init on a recording port: a record head prepares the new clip's
    // file at `mediaPath` for a recording of `dur`; with `id`, the cue data
    // (SetCuedData(id, 0, dur)) are set in the same hold of the port, so a
    // caller need not keep the port from closing between the two.
    // `start`: the timecode of the recording's first frame (Record Init With
    // Data), which the file carries and the cue data's SOM holds, so that
    // position requests count from it.
    bool PrepareToRecord(std::string& mediaPath, cTime dur, std::string* id = nullptr, cTime start = 0);
    // Record: the prepared record head records from the next captured frame
    // for the duration given to Record Init (a recording under way on the
    // other head ends at that frame). Stop ends a recording.
    bool Record();

    // Holds the port's control lock, which its transport operations take and
    // its destructor takes (ClosePort) before it frees anything: a port held
    // cannot close. Lets a command port let go of its own lock before a long
    // operation on the port (file work) and still know the port is there.
    std::unique_lock<std::recursive_mutex> HoldControl() { return std::unique_lock<std::recursive_mutex>(controlLock); }

    // Clip data.
    bool SetCuedData(std::string& id, cTime som, cTime dur);
    bool GetCuedData(std::string& id, cTime& som, cTime& dur);
    bool GetPlaybackData(std::string& id, cTime& som, cTime& dur, int& curFrames);

    // ORs the port's status words into `ps`, sets its port number, and clears
    // the port's own error bits (they are reported once).
    void OverlayPortStatus(PORTSTATUS* ps);

    // For tests: what feeds the output right now.
    PortRoute Route();
    // For tests: waits until the heads handed to the closer have been stopped.
    void DrainCloser();

private:
    // The recording side works on the port's status words, clip data and device.
    friend class VDCPRecordPort;

    static void PortPlayThread(VDCPSignalPort* port);
    void PlayLoop();
    static void PortRecThread(VDCPSignalPort* port);
    void RecLoop();
    // The device loop's rest between frames; a close ends it at once.
    void Rest();
    // Runs a device loop as a thread body: an exception is logged, never let out.
    void RunThread(const char* name, void (VDCPSignalPort::*loop)());
    // FrameSource (the device thread): the picture of the route on air.
    Pacing TakePacing() const override { return Pacing::WhenBufferFree; }
    uint8_t IdleLuma() const override { return IdlePicture::Luma(IdlePicture::kWhiteLuma); }
    bool TakeFrame(OutputFrame& frame) override;
    // One frame from `head`: its next picture, by reference, into `picture`
    // (left empty when there is none) and its sound into `audio`; true with
    // a new picture. A clip without audio gives silence.
    bool TakeFromHead(PlayHead* head, SharedPicture& picture, uint8_t* audio, size_t audioBytes);
    // The end of a clip noted by ReportStreamClosed, handled on the device
    // thread: the status turns idle. False when stateLock was busy (try again
    // next frame).
    bool HandleStreamClosed(int playheadIndex);
    PlayHead* Head(int index) const { return index == 0 ? headA : headB; }
    void SetStatus3(uint64_t bits);
    // Sets `bits` (when any) and logs the refusal of `what` for `why`
    // (WARN); returns false, the refused operation's result.
    bool Refuse(const char* what, uint64_t bits, const char* why);
    // A head holds a cue: a playhead cueing or cued, or on a recording port a
    // record head with a prepared file.
    bool HasCue() const;
    // A cue (or a record preparation) has started / has failed on `mediaPath`:
    // status words and log line. CueFailed returns false.
    void CueStarted();
    bool CueFailed(const std::string& mediaPath);
    // Moves the cue data to the play data (caller holds routeLock).
    void CueToPlayLocked();
    // The head whose clip is on air (playing, paused or taking its still),
    // or null; `stillPending` tells whether its still has yet to be taken.
    PlayHead* OnAirHead(bool& stillPending);
    // Leaves a variable speed (on `head` when given): normal cadence again.
    void EndVariPlay(PlayHead* head);

    std::string cueId;
    std::string playId;
    cTime cueSom = 0;
    cTime playSom = 0;
    cTime cueDur = 0;
    cTime playDur = 0;
    // The head whose cue went on air as a still before the command port
    // recorded the cue's ID; SetCuedData then fills the play data. -1: none.
    int stillAwaitingId = -1;
    std::mutex idDataLock;   // guards the ID and mark fields above and stillAwaitingId

    // Serialises open, close and the transport operations, which may come
    // from two connection threads while a port moves between command ports;
    // held across playhead Stop and LoadFile.
    std::recursive_mutex controlLock;
    std::recursive_mutex stateLock;   // guards portStatus
    PORTSTATUS portStatus;
    std::atomic<bool> inProgress{false};
    std::mutex restLock;                   // leaf: orders the end of inProgress with the rest's wake-up
    std::condition_variable restWake;
    std::thread* portThread = nullptr;
    PlayHead* headA = nullptr;
    PlayHead* headB = nullptr;
    PlayHead* stillHead = nullptr;   // guarded by routeLock
    // A recording port's recording side, made when the port first opens on
    // an input; commands call into it under controlLock only (its state
    // may be read anywhere).
    std::unique_ptr<VDCPRecordPort> recPort;
    int curTc = -1;                  // guarded by routeLock
    PortRoute portRoute = pr_noRoute;   // guarded by routeLock
    // Bumped on every route change, so the device thread can tell that the
    // head it has just asked is no longer the one on air.
    unsigned routeGen = 0;           // guarded by routeLock
    // A variable speed is on air: curTc follows the head's frames, counted
    // from the clip's start mark variSom (frames).
    bool variActive = false;         // guarded by routeLock
    int64_t variSom = 0;             // guarded by routeLock
    std::mutex routeLock;            // guards portRoute, routeGen, curTc, stillHead, cleanAudioBuff, variActive, variSom
    bool cleanAudioBuff = false;
    std::string portName;
    // Head index whose stream closed inside GetVideoPicture; -1: none.
    std::atomic<int> closedHead{-1};
    // A head's seek asked by a jog: its completion, which the head reports
    // as a cue's, is not a cue and leaves the status alone.
    std::atomic<bool> seekPending[2] = {{false}, {false}};
    // Device thread only: a head's end whose status update waits for
    // stateLock (-1: none), and each head's closer generation when it was
    // last asked for a picture.
    int endPending = -1;
    uint64_t askedGen[2] = {0, 0};
    // Stops ended heads off the device thread; made with the playheads, and
    // gone before them.
    std::unique_ptr<HeadCloser> closer;
};

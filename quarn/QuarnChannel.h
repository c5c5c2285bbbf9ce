// QuarnChannel: the playout channel behind a QuarnComPort: one output device
// with two playheads. Heads are numbered 1 and 2 in every public operation,
// 0 and 1 inside. The device thread sends one picture and one frame of audio
// for every buffer the device gives back, taken from the current head by the
// channel state, and carries out the timed starts.
//
// Threads that enter: the port's command thread (every public operation), the
// device thread (timed starts, pictures and audio, ReportStreamClosed inside
// GetVideoPicture) and each playhead's read thread (ReportCueDone,
// ReportCueFailed).
//
// Locks of the Quarn side, in the order in which they are taken:
//   headsLock -> timedComLock -> (port) delCommLock -> (port) respLock
//   (closer) stopLock -> (closer) requestLock
// cueEventsLock is a leaf; the closer's requestLock is a leaf that may be
// taken under headsLock; its stopLock (a claim) is never taken together with
// headsLock.
// headsLock is the device thread's every frame, so it is held for the
// channel's own bookkeeping only: nobody calls into a playhead (each call may
// wait for the head's readLock, which its read thread holds while it cues)
// or writes the log while holding it. The device thread takes what it needs
// under headsLock, asks the playhead with no channel lock held, and takes
// headsLock again to record the result, checking the head is still on air.
// Stopping or loading a playhead waits for its threads, so it is done under
// the closer's claim of the head only, off the device thread. A head replaced
// on air, or whose clip ended, is handed by the device thread to the closer
// (HeadCloser), whose thread stops it; a cue claimed since is left alone.
//
// The device thread (OutputLoop, asking this channel as its FrameSource)
// waits on: headsLock (bookkeeping only, twice a frame), timedComLock (list
// operations), cueEventsLock, the closer's requestLock (leaves), the port's
// delCommLock and respLock when a timed start is answered (queue operations),
// DeviceStats and PictureTap (atomics, a try-lock). Nobody holds any of them
// across a file, a decoder, a client, a log write or a playhead call.
// The playhead's reports never take headsLock: the read thread's (cue done)
// because stopping a playhead waits for that thread, and ReportStreamClosed
// because it comes with the head's readLock held. Both are recorded
// (cueEvents, closedHead) and applied by the device thread.
#pragma once

#include "channels/FrameSource.h"
#include "channels/HeadCloser.h"
#include "channels/IdlePicture.h"
#include "channels/SelvoDev.h"
#include "media/PlayHead.h"
#include "quarn/QuarnCommand.h"
#include "shell/TimecodeRule.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class QuarnComPort;

typedef enum tag_ChannelState {
    cs_Idle = 0,
    cs_Paused = 1,
    cs_Playback = 2,
} ChannelState_t;

typedef enum tag_CommandType {
    ct_Play = 0,
} CommandType;

// A timed command: `time` in 100 ns units since 1970-01-01 UTC; 0 is at once.
typedef struct tag_TimedComm {
    uint64_t time;
    int headIndex;
    tag_CommandType CommandType;
} TimedComm;

typedef struct tag_PlayheadInfo {
    std::string curId;           // clip cued on the head
    double pts = 0;              // seconds: last picture taken; -1.0 from a start until the first picture
    uint64_t lastPlay = 0;       // 100 ns since the epoch: start of the head, or the requested back-to-back start
    bool waitCuedPlay = false;   // starts when the other head's clip ends
    std::string lastError;
    bool firstShown = false;     // its first picture is on air as a still
    double endPts = -1.0;        // seconds: time of the clip's last picture; -1 when unknown
} PlayheadInfo;

class QuarnChannel : public SelvoDev, private FrameSource {
public:
    static constexpr const char* errInvalidPortIndex = "Invalid port index.";
    static constexpr const char* errInvalidPortState = "Invalid port state.";
    static constexpr const char* errUnknownException = "Unknown Exception.";

    // Opens `devName` for output and starts the device thread; a device that
    // does not open leaves a channel that refuses cues.
    QuarnChannel(QuarnComPort* comport, const char* devName, uint8_t portNum);
    ~QuarnChannel() override;
    QuarnChannel(const QuarnChannel&) = delete;
    QuarnChannel& operator=(const QuarnChannel&) = delete;

    std::string GetDeviceName() const { return vidDevName; }
    double GetFramerate() const { return frameRate; }
    // How this channel's timecodes count its frames (the house's drop-frame
    // setting at the device's rate).
    TimecodeRule Timecode() const { return TimecodeRule::House(frameRate); }
    // Periods between taking a picture and its going on air (the device's
    // buffer queue); 0 until the device thread has prepared the device.
    int OutputLatencyFrames() const { return latencyFrames.load(); }

    // Command-thread operations (one caller at a time).
    // A channel whose device did not open tries to open it again, at most
    // once every kReopenInterval; true when the device has just opened.
    bool RetryOpen();
    // `operation` names the cue in the reports of its completion or failure
    // (0: a cue started without a request of its own).
    bool CueHead(int head, std::string path, int64_t som, int64_t dur, uint64_t operation = 0);
    bool SetCuedData(int head, std::string id);
    // True when a head holds clip `id`: cued, on air, or ended and not yet
    // ejected or replaced. Takes headsLock for the look alone.
    bool UsesClip(const std::string& id);
    bool Play(int head, uint64_t time, bool& willCuedPlay);
    // Takes the head's timed start out of the queue together with the
    // Player_Play request waiting for it, in one step against the device
    // thread (which carries out a start and answers its request under the
    // same locks). The request, or null when none was waiting.
    std::shared_ptr<QuarnCommand> WithdrawTimedStart(int head);
    bool Stop(int head);
    bool Eject(int head);
    bool UpdateHeadEndTime(int head, int64_t time);
    bool GoTo(int head, int64_t time);
    bool GetStatus(int head, ChannelStatus& status);
    bool GetPortMediaInfo(int head, std::string& id, double& pts);
    const char* GetLastError() const { return lastError.c_str(); }
    void ClearError() { lastError.clear(); }

    // Playhead reports.
    void ReportCueDone(int index) override;
    void ReportStreamClosed(int index) override;
    void ReportCueFailed(int index, const std::string& reason) override;
    bool DescribeState(DeviceSnapshot& s) override;
    // A timed start was carried out (device thread, headsLock and timedComLock held).
    void ReportPlayDone(int index);

private:
    bool OpenChannelInt(const char* devName);
    void CloseChannel();
    bool CheckDeviceReady();
    void PushTimedComm(int index, uint64_t time, tag_CommandType type);
    void EraseAllTimedComms(int index);
    void EraseTimedComms(int index, tag_CommandType type);
    int GetPlayHead(int skip);
    int GetCuedHead(int skip);
    int GetDelayedHead(int skip);
    static void ChannelThread(QuarnChannel* ch);
    void ChannelThreadLocal();
    // FrameSource (the device thread): the picture and sound the channel
    // state calls for, and the timed starts that fall due.
    Pacing TakePacing() const override { return Pacing::Ahead; }
    uint8_t IdleLuma() const override { return IdlePicture::Luma(IdlePicture::kBlackLuma); }
    void OutputStarted(size_t buffers) override;
    bool TakeFrame(OutputFrame& frame) override;
    // Device thread, headsLock held: the cue completions recorded since the last frame.
    void ApplyCueEvents();
    // Device thread, headsLock held: carries out the first timed command if
    // its picture, taken now, would go on air no earlier than half a frame
    // before its time. `onAirNow` is when a picture taken now goes on air.
    // Returns the playhead to set playing (after headsLock is released), or
    // null; `note` gets the log line to write then.
    PlayHead* RunDueTimedCommand(uint64_t onAirNow, std::string& note);
    // Device thread, headsLock held: the clip of head `index` ended.
    void HandleStreamClosed(int index, std::string& note);
    void ResetHeadInfo(int index);
    // headsLock held: the head waiting back-to-back starts at the next frame.
    void StartWaitingHead(int waiting);
    // headsLock held: the head's playhead state; a head waiting to be closed
    // counts as not cued.
    PlayHead::PlayheadState HeadState(int index);
    // Device thread: hands the stop of a head replaced on air to the closer.
    void RequestClose(int index);
    // Device thread: head `index` is about to be asked for a picture, or has
    // become the head on air: what the closer stops is what it sees now.
    void NoteHeadSeen(int index);
    // A stop of the head is pending with the closer.
    bool Closing(int index) const { return closer && closer->StopPending(index); }
    // Command thread, headsLock not held: stops a head (and cancels a stop
    // handed to the closer).
    void StopHead(int index);
    // Device thread, headsLock held: the current head has just given the
    // picture at `pts`. When that is its last one and a head waits for a
    // back-to-back start, the start is queued for the very next frame: the
    // playhead itself would find the end only with the picture after it,
    // which its decoder may not have ready in time, and the last picture
    // would then be shown twice.
    void StartWaitingHeadAtEnd(double pts, std::string& note);
    static bool ValidHead(int head) { return head == 1 || head == 2; }
    // ValidHead, leaving "Invalid port index." in lastError when it is not.
    bool CheckHead(int head);
    // headsLock held: leaves "Invalid port state." in lastError with the
    // head's state after it ("Invalid port state. Head 1 is playing."): the
    // operator sees why, and a client that looks for the sentence still
    // finds it at the start.
    void RefuseInState(int index);

    QuarnComPort* comPort;
    std::recursive_mutex timedComLock;      // guards timedQueue
    std::list<TimedComm> timedQueue;        // ascending time
    std::atomic<bool> inProgress{false};
    std::thread* chThread = nullptr;
    std::string lastError;                  // command thread only
    int curTc = -1;                         // device thread only
    std::recursive_mutex headsLock;         // guards playHeadsId, playHeads, curHead, ChannelState
    PlayheadInfo playHeadsId[2];
    PlayHead* playHeads[2] = {nullptr, nullptr};
    int curHead = -1;
    ChannelState_t ChannelState = cs_Idle;
    // Started by the device thread, which sets its playhead playing once
    // headsLock is released: counts as playing until then.
    int startingHead = -1;
    // A cued head whose first picture the device thread is taking (it plays
    // the head for that one picture with headsLock released): commands see
    // the state it had before, not that passing play.
    int stillHead = -1;
    PlayHead::PlayheadState stillHeadState = PlayHead::ph_Cued;
    std::mutex cueEventsLock;               // guards cueEvents, cueOperation
    unsigned cueEvents = 0;                 // bit i: head i completed a cue
    // The operation of the cue each head runs now: CueHead's `operation`,
    // or kSeekOperation for a seek, whose completion answers no request.
    uint64_t cueOperation[2] = {0, 0};
    static constexpr uint64_t kSeekOperation = UINT64_MAX;
    std::atomic<int> latencyFrames{0};
    std::atomic<int> closedHead{-1};        // a clip ended inside GetVideoPicture; device thread handles it
    // Stops heads off the device thread; made at open, gone before the playheads.
    std::unique_ptr<HeadCloser> closer;
    uint64_t askedGen[2] = {0, 0};          // device thread: each head's closer generation as last seen
    int iterations = 0;                     // device thread: frames since the last "still working" line
    uint64_t framePeriod100ns = 400000;     // set from the frame rate at open
    // Command thread only: the device to open, and when that was last tried.
    std::string wantedDevName;
    std::chrono::steady_clock::time_point lastOpenTry{};
    // Between two tries to open a device that was not there: often enough
    // for a device that appears, rarely enough not to fill the log with a
    // client that polls.
    static constexpr std::chrono::seconds kReopenInterval{1};
};

// QuarnComPort: the Quarn command port of one output device. It owns the
// device's QuarnChannel and runs one command thread that executes the
// requests of every connection to the device, one at a time in arrival
// order, and routes each answer to the response queue of the socket the
// request came from. A request answered only later (a cue that completes, a
// timed start) waits in the delayed list until the channel reports it.
//
// Every public operation is safe to call from any thread.
//
// Locks, in the order in which they are taken (after the channel's headsLock
// and timedComLock, see QuarnChannel.h):
//   mxCommand -> commLock;  delCommLock -> respLock
// No operation holds a port lock while it calls into the channel.
#pragma once

#include "quarn/QuarnChannel.h"
#include "quarn/QuarnCommand.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>

class ClipCatalogue;
class QuarnComPort;
class QuarnPortRegistry;

using QuarnCommandPtr = std::shared_ptr<QuarnCommand>;

typedef struct tag_ResponseQueue {
    int socket;
    std::queue<QuarnCommandPtr> respQueue;
} ResponseQueue;

typedef struct tag_QuarnTableRow {
    char commType[32];
    QuarnCommandPtr (QuarnComPort::*func)(QuarnCommandPtr);
} QuarnTableRow;

class QuarnComPort {
public:
    static constexpr const char* errWrongPortId = "Wrong port id.";
    static constexpr const char* errWrongTimeFormat = "Wrong time format.";
    static constexpr const char* errCannotGetIdDur = "Cannot obtain ID duration from DB.";
    static constexpr const char* errInvalidFormat = "Invalid command format.";
    static constexpr int kCommands = 7;

    // `registry` may be null: a port outside any server, with no catalogue.
    QuarnComPort(QuarnPortRegistry* registry, const char* devName);
    ~QuarnComPort();
    QuarnComPort(const QuarnComPort&) = delete;
    QuarnComPort& operator=(const QuarnComPort&) = delete;

    bool IsChannelAttached() const { return refCount != 0; }
    std::string GetDeviceName() const { return devName; }
    // The channel, for diagnostics and tests.
    QuarnChannel* Channel() const { return quarnCh; }
    // True when the port's channel holds clip `id` (QuarnChannel::UsesClip).
    bool UsesClip(const std::string& id) { return quarnCh && quarnCh->UsesClip(id); }

    // Connection threads.
    bool PutCommand(QuarnCommandPtr com);
    bool GetResponse(QuarnCommandPtr& resp, int socket);
    size_t GetResponsesCount(int socket);
    void RegisterRecvThread(int socket);
    void UnregisterRecvThread(int socket);

    // Command thread and channel. An "Error" answer is logged (WARN) with
    // its reason on its way.
    void PutResponse(QuarnCommandPtr resp);
    // A cue of `head` completed. `operation` is the cue operation it belongs
    // to (see PushDelayedCommand): only the request of that operation is
    // answered, so a seek's completion never answers a cue request.
    void ReportCueDone(int head, uint64_t operation = 0);
    void ReportPlayDone(int head);
    // A cue the playhead took on cannot complete: the request of its
    // operation is answered "Error".
    void ReportCueFailed(int head, const std::string& reason, uint64_t operation = 0);
    QuarnCommandPtr ExecQuarnCommand(QuarnCommandPtr com);
    // ExecQuarnCommand for the command thread: a request whose handler throws
    // (a "type" or "params" of the wrong form) is logged and answered "Error".
    QuarnCommandPtr RunCommand(const QuarnCommandPtr& com);
    // Parks a request until its event. A Player_CueFile request carries the
    // operation number its cue was started with (QuarnChannel::CueHead);
    // other requests carry 0.
    void PushDelayedCommand(QuarnCommandPtr com, uint64_t operation = 0);
    // The oldest parked request of `head` and `type`: with `operation`, the
    // oldest started as that operation; without, whatever its operation.
    QuarnCommandPtr ExtractDelayedCommand(int head, const char* type, const uint64_t* operation = nullptr);
    // Takes `com` itself out of the delayed list; false when it is no longer
    // there (its answer has been queued already).
    bool RemoveDelayedCommand(const QuarnCommandPtr& com);

    static void CommandThread(QuarnComPort* port);

    // The handlers of the command table (QuarnPlayerCommands.cpp).
    QuarnCommandPtr Player_CueFile(QuarnCommandPtr com);
    QuarnCommandPtr Player_Play(QuarnCommandPtr com);
    QuarnCommandPtr Player_Stop(QuarnCommandPtr com);
    QuarnCommandPtr Player_Eject(QuarnCommandPtr com);
    QuarnCommandPtr Player_GetStatus(QuarnCommandPtr com);
    QuarnCommandPtr Player_SetOutParams(QuarnCommandPtr com);
    QuarnCommandPtr Player_GoTo(QuarnCommandPtr com);

private:
    struct DelayedCommand {
        QuarnCommandPtr com;
        uint64_t operation;
    };

    void CommandThreadLocal();
    // Answers "Cancelled" to the requests of `head` waiting for a cue or a start.
    void CancelDelayed(int head);
    // Reads the time `param` (microseconds into `micro`) of a request for the
    // clip on `head` and checks that it lies inside the clip. The refusal
    // answer, or null when the time is good.
    QuarnCommandPtr CheckClipTime(const QuarnCommandPtr& com, int head, const char* param, const char* beyondClip,
                                  uint64_t& micro);
    // One frame of the channel in microseconds.
    int64_t FrameMicroseconds() const;

    int refCount = 0;
    QuarnPortRegistry* const registry;   // not owned; may be null
    ClipCatalogue* const catalogue;      // the registry's; null without one
    QuarnChannel* quarnCh = nullptr;
    std::string devName;
    std::atomic<bool> inProgress{true};
    std::thread* comThread = nullptr;
    std::mutex mxCommand;                        // the command thread waits with it; see PutCommand
    std::condition_variable commWait;            // a request was queued, or the port is closing
    std::recursive_mutex commLock;               // guards commQueue
    std::queue<QuarnCommandPtr> commQueue;
    std::recursive_mutex delCommLock;            // guards delayedCommQueue
    std::list<DelayedCommand> delayedCommQueue;  // oldest first
    uint64_t lastCueOperation = 0;               // command thread only: numbers the cues of requests
    std::recursive_mutex respLock;               // guards respList
    std::list<ResponseQueue> respList;
    QuarnTableRow commTable[kCommands];
};

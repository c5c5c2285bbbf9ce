#include "quarn/QuarnComPort.h"

#include "quarn/QuarnPortRegistry.h"
#include "vdcp/ClipCatalogue.h"
#include "shell/Log.h"

#include <strings.h>

#include <cmath>
#include <exception>

namespace {

const QuarnTableRow kCommandTable[QuarnComPort::kCommands] = {
    {"Player_CueFile", &QuarnComPort::Player_CueFile},
    {"Player_Play", &QuarnComPort::Player_Play},
    {"Player_Stop", &QuarnComPort::Player_Stop},
    {"Player_Eject", &QuarnComPort::Player_Eject},
    {"Player_GetStatus", &QuarnComPort::Player_GetStatus},
    {"Player_SetOutParams", &QuarnComPort::Player_SetOutParams},
    {"Player_GoTo", &QuarnComPort::Player_GoTo},
};

std::string DumpBody(const YAML::Node& node)
{
    try {
        return YAML::Dump(node);
    } catch (const std::exception&) {
        return std::string();
    }
}

// A scalar as it stands, anything else as flow YAML (a client's "_id" may be a mapping).
std::string Text(const YAML::Node& node)
{
    if (!node.IsDefined()) return std::string();
    if (node.IsScalar()) return node.Scalar();
    YAML::Emitter out;
    out << YAML::Flow << node;
    return out.c_str();
}

// An "Error" answer is a refusal: the operators see it, with its reason.
void LogRefusal(const std::string& device, const QuarnCommand& answer)
{
    try {
        const YAML::Node& body = answer.Body();
        if (!body.IsMap()) return;
        const YAML::Node status = body["status"];
        if (!status.IsDefined() || !status.IsScalar() || status.Scalar() != "Error") return;
        MsgToLog(L_WARN, "QuarnComPort(%s): %s (_id %s) refused: %s\n", device.c_str(), Text(body["type"]).c_str(),
                 Text(body["_id"]).c_str(), Text(body["message"]).c_str());
    } catch (const std::exception&) {
        // An answer that cannot be read for the log still goes out.
    }
}

}  // namespace

QuarnComPort::QuarnComPort(QuarnPortRegistry* reg, const char* dev)
    : registry(reg), catalogue(reg ? reg->Catalogue() : nullptr), devName(dev ? dev : "")
{
    for (int i = 0; i < kCommands; ++i) commTable[i] = kCommandTable[i];
    quarnCh = new QuarnChannel(this, devName.c_str(), 1);
    if (catalogue && quarnCh->isOpened) catalogue->NoteChannelFrameRate(quarnCh->GetFramerate());
    if (registry) registry->RegisterComPort(this);
    comThread = new std::thread(CommandThread, this);
}

QuarnComPort::~QuarnComPort()
{
    if (registry) registry->UnregisterComPort(this);
    inProgress = false;
    if (comThread) {
        if (comThread->joinable()) {
            {
                // Taken so that the wake-up cannot fall between the thread's
                // look at inProgress and its wait.
                std::lock_guard<std::mutex> lk(mxCommand);
            }
            commWait.notify_all();
            comThread->join();
        }
        delete comThread;
        comThread = nullptr;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(commLock);
        commQueue = std::queue<QuarnCommandPtr>();
    }
    {
        std::lock_guard<std::recursive_mutex> lk(delCommLock);
        delayedCommQueue.clear();
    }
    // The channel's playheads may still report while they close; the port's
    // lists are empty and its locks alive until the channel is gone.
    delete quarnCh;
    quarnCh = nullptr;
    MsgToLog(L_DEBUG, "QuarnComPort destroyed.\n");
}

// ---------------------------------------------------------------- requests

bool QuarnComPort::PutCommand(QuarnCommandPtr com)
{
    if (!com) return false;
    {
        std::lock_guard<std::recursive_mutex> lk(commLock);
        commQueue.push(std::move(com));
    }
    {
        // The command thread looks at the queue under mxCommand before it
        // waits: taking it here means the request is either seen by that look
        // or queued before the wait begins, and the signal below reaches it.
        std::lock_guard<std::mutex> lk(mxCommand);
    }
    commWait.notify_one();
    return true;
}

void QuarnComPort::CommandThread(QuarnComPort* port) { port->CommandThreadLocal(); }

void QuarnComPort::CommandThreadLocal()
{
    MsgToLog(L_DEBUG, "QuarnComPort Command Thread started.\n");
    auto queueEmpty = [this] {
        std::lock_guard<std::recursive_mutex> lk(commLock);
        return commQueue.empty();
    };
    while (inProgress) {
        for (;;) {
            QuarnCommandPtr com;
            {
                std::lock_guard<std::recursive_mutex> lk(commLock);
                if (commQueue.empty()) break;
                com = commQueue.front();
                commQueue.pop();
            }
            PutResponse(RunCommand(com));
        }
        std::unique_lock<std::mutex> lk(mxCommand);
        commWait.wait(lk, [&] { return !inProgress || !queueEmpty(); });
    }
    MsgToLog(L_DEBUG, "QuarnComPort Command Thread terminated.\n");
}

QuarnCommandPtr QuarnComPort::RunCommand(const QuarnCommandPtr& com)
{
    try {
        return ExecQuarnCommand(com);
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in QuarnComPort(%s)::CommandThread  what='%s' !!!!!\n\n",
                 devName.c_str(), e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in QuarnComPort(%s)::CommandThread !!!!!\n\n", devName.c_str());
    }
    // A request that cannot be read is still answered: its client would
    // otherwise wait for an answer that never comes. Its _id and type are
    // there (the connection checked), whatever their form.
    try {
        if (com) return com->MakeResponse(false, errInvalidFormat);
    } catch (const std::exception&) {
    }
    return nullptr;
}

QuarnCommandPtr QuarnComPort::ExecQuarnCommand(QuarnCommandPtr com)
{
    if (!com) return nullptr;
    const std::string type = com->GetType();
    // A device that was not there when the port was made (not plugged in,
    // its driver not loaded yet) is looked for again: the port lives as long
    // as the server, and its clients would otherwise be refused for good.
    if (quarnCh->RetryOpen() && catalogue) catalogue->NoteChannelFrameRate(quarnCh->GetFramerate());
    for (const QuarnTableRow& row : commTable) {
        if (strcasecmp(type.c_str(), row.commType) == 0) {
            quarnCh->ClearError();
            return (this->*row.func)(com);
        }
    }
    MsgToLog(L_ERROR, "Invalid command[%s] format: %s\n", type.c_str(), DumpBody(com->Body()).c_str());
    return com->MakeResponse(false, "Command not implemented.");
}

// --------------------------------------------------------------- responses

void QuarnComPort::PutResponse(QuarnCommandPtr resp)
{
    if (!resp) return;
    LogRefusal(devName, *resp);
    std::lock_guard<std::recursive_mutex> lk(respLock);
    for (ResponseQueue& q : respList) {
        if (q.socket == resp->Socket()) {
            q.respQueue.push(std::move(resp));
            return;
        }
    }
    // The connection is gone: nobody is left to read the answer.
}

bool QuarnComPort::GetResponse(QuarnCommandPtr& resp, int socket)
{
    std::lock_guard<std::recursive_mutex> lk(respLock);
    for (ResponseQueue& q : respList) {
        if (q.socket == socket && !q.respQueue.empty()) {
            resp = std::move(q.respQueue.front());
            q.respQueue.pop();
            return true;
        }
    }
    return false;
}

size_t QuarnComPort::GetResponsesCount(int socket)
{
    std::lock_guard<std::recursive_mutex> lk(respLock);
    for (ResponseQueue& q : respList)
        if (q.socket == socket) return q.respQueue.size();
    return 0;
}

void QuarnComPort::RegisterRecvThread(int socket)
{
    std::lock_guard<std::recursive_mutex> lk(respLock);
    respList.push_back(ResponseQueue{socket, {}});
}

void QuarnComPort::UnregisterRecvThread(int socket)
{
    std::lock_guard<std::recursive_mutex> lk(respLock);
    for (auto it = respList.begin(); it != respList.end(); ++it) {
        if (it->socket == socket) {
            respList.erase(it);
            return;
        }
    }
}

// ------------------------------------------------------------ delayed list

void QuarnComPort::PushDelayedCommand(QuarnCommandPtr com, uint64_t operation)
{
    if (!com) return;
    std::lock_guard<std::recursive_mutex> lk(delCommLock);
    delayedCommQueue.push_back(DelayedCommand{std::move(com), operation});
}

QuarnCommandPtr QuarnComPort::ExtractDelayedCommand(int head, const char* type, const uint64_t* operation)
{
    std::lock_guard<std::recursive_mutex> lk(delCommLock);
    for (auto it = delayedCommQueue.begin(); it != delayedCommQueue.end(); ++it) {
        if (operation && it->operation != *operation) continue;
        QuarnCommandPtr com = it->com;
        try {
            if (com->GetPortId() == head && strcasecmp(com->GetType().c_str(), type) == 0) {
                delayedCommQueue.erase(it);
                return com;
            }
        } catch (const std::exception&) {
            // Only requests that passed their handler are here; they read well.
        }
    }
    return nullptr;
}

bool QuarnComPort::RemoveDelayedCommand(const QuarnCommandPtr& com)
{
    std::lock_guard<std::recursive_mutex> lk(delCommLock);
    for (auto it = delayedCommQueue.begin(); it != delayedCommQueue.end(); ++it) {
        if (it->com == com) {
            delayedCommQueue.erase(it);
            return true;
        }
    }
    return false;
}

void QuarnComPort::ReportCueDone(int head, uint64_t operation)
{
    QuarnCommandPtr com = ExtractDelayedCommand(head, "Player_CueFile", &operation);
    if (com) PutResponse(com->MakeResponse(true, nullptr));
}

void QuarnComPort::ReportPlayDone(int head)
{
    QuarnCommandPtr com = ExtractDelayedCommand(head, "Player_Play");
    if (com) PutResponse(com->MakeResponse(true, nullptr));
}

void QuarnComPort::ReportCueFailed(int head, const std::string& reason, uint64_t operation)
{
    QuarnCommandPtr com = ExtractDelayedCommand(head, "Player_CueFile", &operation);
    if (com) PutResponse(com->MakeResponse(false, reason.c_str()));
}

void QuarnComPort::CancelDelayed(int head)
{
    for (const char* type : {"Player_CueFile", "Player_Play"}) {
        while (QuarnCommandPtr com = ExtractDelayedCommand(head, type)) PutResponse(com->MakeResponse(false, "Cancelled"));
    }
}

int64_t QuarnComPort::FrameMicroseconds() const
{
    return quarnCh->GetFramerate() > 0 ? quarnCh->Timecode().FramesToMicroseconds(1) : 0;
}

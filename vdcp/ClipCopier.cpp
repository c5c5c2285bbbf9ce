#include "vdcp/ClipCopier.h"

#include "media/SubClipWriter.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "vdcp/VDCPComPort.h"   // IdForLog

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

ClipCopier::~ClipCopier()
{
    {
        std::lock_guard<std::mutex> lk(lock);
        stopping = true;
        abort = true;
    }
    wake.notify_all();
    if (worker.joinable()) worker.join();
    for (const Job& j : jobs)
        MsgToLog(L_WARN, "NEW COPY of \"%s\" to \"%s\" abandoned: the server stops.\n",
                 IdForLog(j.sourceId).c_str(), IdForLog(j.newId).c_str());
}

std::string ClipCopier::TemporaryPath(const std::string& targetPath)
{
    const size_t slash = targetPath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : targetPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    // Hidden, and without the clip extension at its end: the folder watch
    // takes it for no clip.
    return dir + "." + name + ".copying";
}

void ClipCopier::Start(const Job& job)
{
    {
        std::lock_guard<std::mutex> lk(lock);
        jobs.push_back(job);
        pending.insert(job.newId);
        if (!worker.joinable()) worker = std::thread(&ClipCopier::Worker, this);
    }
    wake.notify_all();
}

bool ClipCopier::Pending(const std::string& newId)
{
    std::lock_guard<std::mutex> lk(lock);
    return pending.count(newId) != 0;
}

void ClipCopier::Worker()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lk(lock);
            wake.wait(lk, [this] { return stopping || !jobs.empty(); });
            if (stopping) return;
            job = jobs.front();
            jobs.pop_front();
        }
        // A copy that throws (no memory) is logged and the next one runs.
        RunThreadBody("ClipCopier::Worker", [this, &job] { RunJob(job); });
        std::lock_guard<std::mutex> lk(lock);
        pending.erase(job.newId);
    }
}

bool ClipCopier::MoveIntoPlace(const std::string& temp, const std::string& target)
{
    if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a hard link fails just
    // as surely when the name is taken.
    if (link(temp.c_str(), target.c_str()) != 0) return false;
    unlink(temp.c_str());
    return true;
}

void ClipCopier::RunJob(const Job& job)
{
    const std::string temp = TemporaryPath(job.targetPath);
    const std::string from = IdForLog(job.sourceId), to = IdForLog(job.newId);
    MsgToLog(L_MSG, "NEW COPY: \"%s\" from frame %lld, %lld frames, to \"%s\" ...\n", from.c_str(),
             (long long)job.somFrames, (long long)job.durFrames, to.c_str());
    std::string error;
    if (!SubClipWriter::Write(job.sourcePath, temp, job.somFrames, job.durFrames, abort, error)) {
        if (abort) {
            MsgToLog(L_WARN, "NEW COPY of \"%s\" to \"%s\" abandoned: the server stops.\n", from.c_str(), to.c_str());
            return;
        }
        MsgToLog(L_ERROR, "NEW COPY of \"%s\" to \"%s\" failed: %s.\n", from.c_str(), to.c_str(), error.c_str());
        return;
    }
    // Into place only where nothing is: a clip recorded or copied in under
    // that name meanwhile is never replaced.
    if (!MoveIntoPlace(temp, job.targetPath)) {
        const int err = errno;
        unlink(temp.c_str());
        MsgToLog(L_ERROR, "NEW COPY of \"%s\" to \"%s\" failed: %s.\n", from.c_str(), to.c_str(),
                 err == EEXIST ? "the new ID appeared meanwhile" : strerror(err));
        return;
    }
    MsgToLog(L_MSG, "NEW COPY: \"%s\" made from \"%s\".\n", to.c_str(), from.c_str());
}

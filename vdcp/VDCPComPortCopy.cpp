// VDCPComPort: New Copy. The request is checked here, on the connection's
// thread; the copy itself is written by the port's ClipCopier. Refusals are
// answered with ACK and shown in the status words, as every other command's.
#include "vdcp/VDCPComPort.h"

#include "vdcp/ClipCopier.h"
#include "vdcp/VDCPSignalPort.h"
#include "shell/Log.h"
#include "shell/TimecodeRule.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxVariableId = 79;   // longest ID of the variable form
constexpr double kDefaultFps = 25.0;    // before any channel has opened

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace

int VDCPComPort::NewCopy(VDCPCommand& com)
{
    ClipCopier* copier = registry ? registry->Copier() : nullptr;
    if (!catalogue || !copier) {
        stat.SetPs3(ps3_SystemError);
        MsgToLog(L_ERROR, "NEW COPY: no clip catalogue.\n");
        return 0;
    }
    // The source ID, the new ID, the SOM in the source and the duration.
    std::string from, to;
    int next = 0, end = 0;
    if (!ReadCatalogueId(com, 0, from, next) || !ReadId(com, next, to, end) || end + 8 > VdcpDataLength(com)) {
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "NEW COPY refused: the IDs, the SOM or the duration are missing.\n");
        return 0;
    }
    // A fixed-form new ID is padded to its 8 bytes: the padding is no part
    // of the name it gives.
    if (!(com.cmd1 & 0x80)) {
        const size_t last = to.find_last_not_of(std::string(" \0", 2));
        to.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (!IsSafeClipId(to) || to.size() > kMaxVariableId) {
        stat.SetPs3(ps3_InvalidId);
        MsgToLog(L_WARN, "NEW COPY refused: new ID \"%s\" cannot name a clip.\n", IdForLog(to).c_str());
        return 0;
    }
    std::string sourcePath, sourceQuery = from;
    if (!IsSafeClipId(from) || !catalogue->QueryMediaPath(sourceQuery, sourcePath)) {
        stat.SetPs3(ps3_InvalidId | ps3_IdNotFound);
        MsgToLog(L_WARN, "NEW COPY refused: ID \"%s\" not found.\n", IdForLog(from).c_str());
        return 0;
    }
    // The marks count frames from the source's first, in the labels of the
    // house's channels.
    double fps = selPort ? selPort->GetFrameRate() : 0.0;
    if (!(fps > 0)) {
        StorageTotals totals;
        if (catalogue->QueryStorageTotals(totals)) fps = totals.channelFps;
    }
    const TimecodeRule rule = TimecodeRule::House(fps > 0 ? fps : kDefaultFps);
    const cTime som = VdcpTimeToCTime(VdcpData(com, end));
    const cTime dur = VdcpTimeToCTime(VdcpData(com, end + 4));
    cTime clipDur = 0;
    std::string sizeQuery = from;
    if (!catalogue->QueryIdSize(sizeQuery, clipDur) || rule.Frames(clipDur) <= 0) {
        stat.SetPs3(ps3_IdNotTransferred);
        MsgToLog(L_WARN, "NEW COPY refused: ID \"%s\" has no duration yet.\n", IdForLog(from).c_str());
        return 0;
    }
    const int64_t somFrames = rule.Frames(som), clipFrames = rule.Frames(clipDur);
    int64_t durFrames = rule.Frames(dur);
    // A duration of 0 copies to the source's end, as a cue plays it.
    if (durFrames == 0 && somFrames >= 0) durFrames = clipFrames - somFrames;
    if (somFrames < 0 || durFrames <= 0 || somFrames + durFrames > clipFrames) {
        stat.SetPs3(ps3_IllegalValue);
        MsgToLog(L_WARN, "NEW COPY refused: SOM %s and duration %s are not inside ID \"%s\" (%s).\n",
                 rule.Text(som).c_str(), rule.Text(dur).c_str(), IdForLog(from).c_str(), rule.Text(clipDur).c_str());
        return 0;
    }
    // The new clip's file: neither catalogued nor there, nor being copied.
    std::string targetPath, targetQuery = to;
    const bool catalogued = catalogue->QueryMediaPath(targetQuery, targetPath);
    const std::string temp = targetPath.empty() ? std::string() : ClipCopier::TemporaryPath(targetPath);
    const bool pending = copier->Pending(to);
    // A temporary file that no copy writes was left by a server that
    // stopped without finishing it (a crash, a power cut): it is no clip.
    if (!pending && !temp.empty() && Exists(temp)) {
        MsgToLog(L_WARN, "NEW COPY: removing %s, left by a copy that never finished.\n", temp.c_str());
        unlink(temp.c_str());
    }
    if (catalogued || targetPath.empty() || Exists(targetPath) || pending) {
        stat.SetPs3(targetPath.empty() ? ps3_SystemError : ps3_IdAlreadyExists);
        MsgToLog(L_WARN, "NEW COPY refused: new ID \"%s\" already exists.\n", IdForLog(to).c_str());
        return 0;
    }
    const std::string folder = targetPath.substr(0, targetPath.rfind('/') + 1);
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        stat.SetPs3(ps3_SystemError | ps3_CueOrOperationFailed);
        MsgToLog(L_ERROR, "NEW COPY refused: the storage folder %s cannot be written.\n", folder.c_str());
        return 0;
    }
    ClipCopier::Job job;
    job.sourceId = from;
    job.newId = to;
    job.sourcePath = sourcePath;
    job.targetPath = targetPath;
    job.somFrames = somFrames;
    job.durFrames = durFrames;
    copier->Start(job);
    return 0;
}

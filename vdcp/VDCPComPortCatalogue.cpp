// VDCPComPort: the catalogue and identity commands: Local Disable / Enable,
// Delete Protect / Unprotect, Rename ID, Delete ID, Device Type Request and
// System Status Request. Failures are answered with ACK and shown in the
// status words, as every other command's.
#include "vdcp/VDCPComPort.h"

#include "media/MxfWriter.h"
#include "vdcp/VDCPSignalPort.h"
#include "shell/Log.h"
#include "shell/TimecodeRule.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMaxVariableId = 79;   // longest ID of the variable form
constexpr double kDefaultFps = 25.0;    // before any channel has opened
// 99:59:59, the largest time a 4-byte timecode holds (frames or'ed in).
constexpr cTime kMaxTimecode = 0x99595900;

void WriteTimecode(BYTE* at, cTime t)
{
    at[0] = BYTE(t);
    at[1] = BYTE(t >> 8);
    at[2] = BYTE(t >> 16);
    at[3] = BYTE(t >> 24);
}

// `bytes` of storage as recording time in the house's timecode at `fps`
// frames a second, held at the largest timecode.
cTime StorageTime(uint64_t bytes, double fps)
{
    const TimecodeRule rule = TimecodeRule::House(fps);
    const int64_t perSecond = MxfWriter::HdBytesPerSecond();
    const int64_t frames = int64_t((long double)bytes * rule.RateNumerator() / rule.RateDenominator() / perSecond);
    const int lastLabel = rule.LabelsPerSecond() - 1;
    const int64_t most = rule.Frames(kMaxTimecode | cTime(((lastLabel / 10) << 4) | (lastLabel % 10)));
    return rule.Label(std::min(frames, most));
}

}  // namespace

void VDCPComPort::RaisePs3(uint64_t bits)
{
    std::lock_guard<std::recursive_mutex> lk(portsLock);
    stat.SetPs3(bits);
}

bool VDCPComPort::ReadCatalogueId(const VDCPCommand& com, int at, std::string& id, int& next)
{
    if (!ReadId(com, at, id, next)) return false;
    // An automation echoing an ID from a fixed-form list sends it blank-padded.
    if (!(com.cmd1 & 0x80) && catalogue) idLists.ResolveFixedId(id);
    return true;
}

uint64_t VDCPComPort::EditRefusalBits(ClipEdit result)
{
    switch (result) {
    case ce_Done: return 0;
    case ce_NotFound: return ps3_InvalidId | ps3_IdNotFound;
    case ce_Protected: return ps3_IdDeleteProtected;
    case ce_Exists: return ps3_IdAlreadyExists;
    case ce_InvalidId: return ps3_InvalidId;
    case ce_Failed:
    case ce_NoStorage: return ps3_SystemError;
    }
    return ps3_SystemError;
}

IdUse VDCPComPort::UseOfId(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lk(portsLock);
    IdUse use = iu_NotInUse;
    for (VDCPSignalPort* p : signalPorts) {
        std::string onAir, cued;
        cTime som = 0, dur = 0;
        int frames = 0;
        const bool playing = p->GetPlaybackData(onAir, som, dur, frames) && onAir == id;
        const bool isCued = p->GetCuedData(cued, som, dur) && cued == id;
        if (!playing && !isCued) continue;
        if (p->IsRecPort()) return iu_Recording;
        use = iu_Playing;
    }
    return use;
}

bool VDCPComPort::MayChangeId(const std::string& id, const char* what)
{
    if (!registry->AllowDelete()) {
        RaisePs3(ps3_NotSupported);
        MsgToLog(L_WARN, "%s refused: ID \"%s\": deleting and renaming are turned off (vdcp: allow-delete).\n", what,
                 IdForLog(id).c_str());
        return false;
    }
    BYTE flags[2];
    std::string query = id;
    if (!IsSafeClipId(id) || catalogue->QueryIdFlags(query, flags) == 0) {
        RaisePs3(ps3_InvalidId | ps3_IdNotFound);
        MsgToLog(L_WARN, "%s refused: ID \"%s\" not found.\n", what, IdForLog(id).c_str());
        return false;
    }
    switch (registry->FindIdUse(id)) {
    case iu_NotInUse: return true;
    case iu_Recording:
        RaisePs3(ps3_IdStillRecording);
        MsgToLog(L_WARN, "%s refused: ID \"%s\" is being recorded.\n", what, IdForLog(id).c_str());
        return false;
    case iu_Playing:
        RaisePs3(ps3_IdStillPlaying);
        MsgToLog(L_WARN, "%s refused: ID \"%s\" is on air or cued.\n", what, IdForLog(id).c_str());
        return false;
    }
    return false;
}

// ---- system commands ----

int VDCPComPort::LocalDisable(VDCPCommand&)
{
    if (registry) registry->SetLocalDisabled(true);
    return 0;
}

int VDCPComPort::LocalEnable(VDCPCommand&)
{
    if (registry) registry->SetLocalDisabled(false);
    return 0;
}

int VDCPComPort::DeleteProtect(VDCPCommand& com) { return SetProtection(com, true); }
int VDCPComPort::DeleteUnprotect(VDCPCommand& com) { return SetProtection(com, false); }

int VDCPComPort::SetProtection(VDCPCommand& com, bool protect)
{
    const char* what = protect ? "DELETE PROTECT" : "DELETE UNPROTECT";
    if (!catalogue) {
        stat.SetPs3(ps3_SystemError);
        MsgToLog(L_ERROR, "%s: no clip catalogue.\n", what);
        return 0;
    }
    std::string id;
    int next = 0;
    if (!ReadCatalogueId(com, 0, id, next)) {
        stat.SetPs3(ps3_InvalidId);
        MsgToLog(L_WARN, "%s refused: the ID does not fit in the frame.\n", what);
        return 0;
    }
    const ClipEdit r = IsSafeClipId(id) ? catalogue->ProtectId(id, protect) : ce_NotFound;
    if (r != ce_Done) {
        stat.SetPs3(EditRefusalBits(r));
        MsgToLog(L_WARN, "%s refused: ID \"%s\" not found.\n", what, IdForLog(id).c_str());
    }
    return 0;
}

// ---- ID changes ----

int VDCPComPort::DeleteId(VDCPCommand& com)
{
    if (!catalogue) {
        RaisePs3(ps3_SystemError);
        MsgToLog(L_ERROR, "DELETE ID: no clip catalogue.\n");
        return 0;
    }
    std::string id;
    int next = 0;
    if (!ReadCatalogueId(com, 0, id, next)) {
        RaisePs3(ps3_InvalidId);
        MsgToLog(L_WARN, "DELETE ID refused: the ID does not fit in the frame.\n");
        return 0;
    }
    if (!MayChangeId(id, "DELETE ID")) return 0;
    // A port may cue the clip between the look above and the delete: the
    // playhead then holds the file open and plays it to its end.
    const ClipEdit r = catalogue->DeleteId(id);
    if (r != ce_Done) {
        RaisePs3(EditRefusalBits(r));
        MsgToLog(L_WARN, "DELETE ID refused: ID \"%s\"%s.\n", IdForLog(id).c_str(),
                 r == ce_Protected ? " is delete-protected" : r == ce_NotFound ? " not found" : ": storage failure");
    }
    return 0;
}

int VDCPComPort::RenameId(VDCPCommand& com)
{
    if (!catalogue) {
        RaisePs3(ps3_SystemError);
        MsgToLog(L_ERROR, "RENAME ID: no clip catalogue.\n");
        return 0;
    }
    std::string from, to;
    int next = 0, end = 0;
    if (!ReadCatalogueId(com, 0, from, next) || !ReadId(com, next, to, end)) {
        RaisePs3(ps3_InvalidId);
        MsgToLog(L_WARN, "RENAME ID refused: the old and the new ID do not fit in the frame.\n");
        return 0;
    }
    // A fixed-form new ID is padded to its 8 bytes: the padding is no part
    // of the name it gives.
    if (!(com.cmd1 & 0x80)) {
        const size_t last = to.find_last_not_of(std::string(" \0", 2));
        to.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (!IsSafeClipId(to) || to.size() > kMaxVariableId) {
        RaisePs3(ps3_InvalidId);
        MsgToLog(L_WARN, "RENAME ID refused: new ID \"%s\" cannot name a clip.\n", IdForLog(to).c_str());
        return 0;
    }
    if (!MayChangeId(from, "RENAME ID")) return 0;
    const ClipEdit r = catalogue->RenameId(from, to);
    if (r != ce_Done) {
        RaisePs3(EditRefusalBits(r));
        MsgToLog(L_WARN, "RENAME ID refused: \"%s\" to \"%s\": %s.\n", IdForLog(from).c_str(), IdForLog(to).c_str(),
                 r == ce_Protected  ? "the ID is delete-protected"
                 : r == ce_Exists   ? "the new ID exists"
                 : r == ce_NotFound ? "the ID is not found"
                 : r == ce_InvalidId ? "the new ID cannot name a clip"
                                     : "storage failure");
    }
    return 0;
}

// ---- identity and storage ----

int VDCPComPort::DeviceTypeRequest(VDCPCommand& com)
{
    std::string text = registry ? registry->DeviceType() : std::string(kDefaultDeviceType);
    if (text.size() > kDeviceTypeMax) text.resize(kDeviceTypeMax);
    memcpy(VdcpData(com, 0), text.data(), text.size());
    return com.SetResponse(BYTE(text.size()));
}

int VDCPComPort::SystemStatusRequest(VDCPCommand& com)
{
    StorageTotals totals;
    if (!catalogue || !catalogue->QueryStorageTotals(totals)) {
        // Still answered, with no storage: an automation polls this and
        // must not lose step with the server.
        stat.SetPs3(ps3_SystemError);
        MsgToLog(L_ERROR, "SYSTEM STATUS REQUEST: the storage cannot be measured.\n");
        totals = StorageTotals();
        if (catalogue) totals.ids = catalogue->QueryIdListSize();
    }
    double fps = selPort ? selPort->GetFrameRate() : totals.channelFps;
    if (!(fps > 0)) fps = kDefaultFps;
    BYTE* d = VdcpData(com, 0);
    WriteTimecode(d, StorageTime(totals.totalBytes, fps));
    WriteTimecode(d + 4, StorageTime(totals.freeBytes, fps));
    const size_t ids = std::min<size_t>(totals.ids, 65535);
    d[8] = BYTE(ids >> 8);
    d[9] = BYTE(ids & 0xFF);
    return com.SetResponse(10);
}

// VDCPComPort: Prepare ID to Play. The clip's file is opened and read ahead
// on the prepared-clips cache's own thread, so that its later cue on any
// port of the server starts without the open. Answered with ACK at once;
// an ID that names no clip is refused in the status words, as every ID
// command's. A prepare that cannot open its file is logged by the cache and
// changes nothing: the later cue opens the file itself and fails as it
// would have.
#include "vdcp/VDCPComPort.h"

#include "media/PreparedClips.h"
#include "vdcp/ClipCatalogue.h"
#include "shell/Log.h"

int VDCPComPort::PrepareIdToPlay(VDCPCommand& com)
{
    if (!catalogue) {
        stat.SetPs3(ps3_SystemError);
        MsgToLog(L_ERROR, "PREPARE ID TO PLAY: no clip catalogue.\n");
        return 0;
    }
    std::string id, path;
    int next = 0;
    if (!ReadCatalogueId(com, 0, id, next)) {
        stat.SetPs3(ps3_InvalidId);
        MsgToLog(L_WARN, "PREPARE ID TO PLAY refused: the ID does not fit in the frame.\n");
        return 0;
    }
    // An ID that could name a path outside the storage folder names no clip.
    std::string query = id;
    if (!IsSafeClipId(id) || !catalogue->QueryMediaPath(query, path)) {
        stat.SetPs3(ps3_InvalidId | ps3_IdNotFound);
        MsgToLog(L_WARN, "PREPARE ID TO PLAY refused: ID \"%s\" not found.\n", IdForLog(id).c_str());
        return 0;
    }
    PreparedClips* cache = PreparedClips::Installed();
    if (!cache) {
        // Nothing is lost: the cue opens the clip as it always does.
        MsgToLog(L_WARN, "PREPARE ID TO PLAY: ID \"%s\" not prepared: clips are not prepared ahead here.\n",
                 IdForLog(id).c_str());
        return 0;
    }
    if (cache->Prepare(path))
        MsgToLog(L_DEBUG, "PREPARE ID TO PLAY: ID \"%s\" is being prepared.\n", IdForLog(id).c_str());
    return 0;
}

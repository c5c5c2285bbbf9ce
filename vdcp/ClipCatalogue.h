// ClipCatalogue: what a command port asks of the clip catalogue: the IDs it
// lists, and the path, duration and status flags of one clip. Implemented
// by the network server's storage facade (VDCPServer), which hands every
// call to the storage watcher and answers empty, zero or false while there
// is none.
//
// Called from VDCP connection threads (command handlers), the listener
// thread (a reused command port's InitIDList), a Quarn port's command
// thread and the status page's threads. Every operation is safe from any
// thread: the storage watcher takes its own catalogue lock, so a caller may
// hold its command port's locks, never the catalogue's.
#pragma once

#include "shell/Utility.h"
#include "vdcp/VDCP_Definitions.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The outcome of a change an automation asks of the catalogue (Delete ID,
// Rename ID, Delete Protect / Unprotect).
typedef enum tag_ClipEdit {
    ce_Done = 0,
    ce_NotFound,     // the ID (the old ID of a rename) is not catalogued
    ce_Protected,    // delete-protected: neither deleted nor renamed
    ce_Exists,       // a rename's new ID is catalogued, or its file is there
    ce_InvalidId,    // the new ID cannot name a clip file in the storage folder
    ce_Failed,       // the file system refused (logged with its reason)
    ce_NoStorage,    // no storage is configured
} ClipEdit;

// What the storage holds, for System Status Request.
typedef struct tag_StorageTotals {
    uint64_t totalBytes = 0;   // size of the file system the storage folder is on
    uint64_t freeBytes = 0;    // what an unprivileged writer may still use of it
    size_t ids = 0;            // catalogued IDs
    double channelFps = 0.0;   // the channels' frame rate; 0 before one opened
} StorageTotals;

class ClipCatalogue {
public:
    virtual size_t QueryIdListSize() = 0;
    // Every catalogued ID / the IDs whose probe has finished and whose
    // added report has reached the ports.
    virtual void QueryIdList(std::vector<VdcpId>& list) = 0;
    virtual void QueryProcessedIdList(std::vector<VdcpId>& list) = 0;
    // The ID's VDCP status flags; 0 when it is not catalogued.
    virtual int QueryIdFlags(std::string& id, BYTE* flags) = 0;
    virtual bool QueryIdSizeBCD(std::string& id, BYTE* bcdTC) = 0;
    virtual bool QueryIdSize(std::string& id, cTime& time) = 0;
    virtual bool QueryMediaPath(std::string& id, std::string& mediaPath) = 0;
    // A channel opened at `fps` frames a second: the catalogue names the
    // clips it probes from then on whose rate differs.
    virtual void NoteChannelFrameRate(double fps) = 0;

    // Deletes the clip's file and its catalogue entry (reported deleted to
    // every port); refused for an unknown or delete-protected ID.
    virtual ClipEdit DeleteId(const std::string& id) = 0;
    // Renames the clip's file; the catalogue entry keeps its facts under the
    // new ID (the old one reported deleted, the new one added once ready).
    virtual ClipEdit RenameId(const std::string& from, const std::string& to) = 0;
    // Sets or clears the delete protection of a catalogued ID; it is kept
    // in the media database across restarts.
    virtual ClipEdit ProtectId(const std::string& id, bool protect) = 0;
    // False when no storage is configured or its folder cannot be measured.
    virtual bool QueryStorageTotals(StorageTotals& totals) = 0;

protected:
    // Never deleted through this interface: its implementer owns itself.
    ~ClipCatalogue() = default;
};

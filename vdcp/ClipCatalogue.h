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
#include <string>
#include <vector>

class ClipCatalogue {
public:
    virtual size_t QueryIdListSize() = 0;
    // Every catalogued ID / the IDs whose probe has finished.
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

protected:
    // Never deleted through this interface: its implementer owns itself.
    ~ClipCatalogue() = default;
};

// CatalogueReports: where the storage watcher reports the clips that enter
// and leave the catalogue. Implemented by the network server (VDCPServer),
// which hands every report to each VDCP command port's ID lists; a test may
// stand in for it.
//
// Called from the storage watcher's threads (folder events, the media
// inspector, a storage folder change), never with the watcher's
// storageLock held: the implementation takes its port registry lock and
// then each port's ID-list lock, which come before storageLock.
#pragma once

#include "vdcp/VDCP_Definitions.h"

#include <vector>

class CatalogueReports {
public:
    virtual void ReportIdAdded(VdcpId& id) = 0;
    virtual void ReportIdAddedList(std::vector<VdcpId>& list) = 0;
    virtual void ReportIdDeleted(VdcpId& id) = 0;
    virtual void ReportIdDeletedList(std::vector<VdcpId>& list) = 0;

protected:
    ~CatalogueReports() = default;
};

// VdcpPortRegistry: what a VDCP command port asks of the registry that keeps
// it: to be listed for the life of the port (so that storage reports and new
// connections find it), the device behind a port number, and to take over a
// signal port another command port holds. Implemented by the network server
// (VDCPServer).
//
// Threads: a command port's constructor and destructor (the listener thread,
// or whoever deletes a surplus port) register and unregister; a VDCP
// connection thread moves a signal port and looks up devices while it opens
// a port. Every operation is safe from any thread. Lock order (written once
// with the server's locks, VDCPServer.h): the registry's lock before any
// command port's portsLock, so TryMoveSignalPort is called without the
// caller's portsLock held.
#pragma once

#include "shell/Utility.h"

#include <mutex>
#include <string>

class ClipCatalogue;
class ClipCopier;
class VDCPComPort;

// What Device Type Request answers unless the configuration says otherwise.
constexpr const char* kDefaultDeviceType = "zezeruviv";
// The longest device type text a reply carries.
constexpr size_t kDeviceTypeMax = 16;

// How a clip is used by the ports (FindIdUse).
typedef enum tag_IdUse {
    iu_NotInUse = 0,
    iu_Playing,     // on air or cued on a playback port
    iu_Recording,   // prepared or recording on a recording port
} IdUse;

class VdcpPortRegistry {
public:
    // Return the new count of VDCP command ports / whether the port was listed.
    virtual int RegisterComPort(VDCPComPort* vdcpPort) = 0;
    virtual bool UnregisterComPort(VDCPComPort* vdcpPort) = 0;
    // Device path for a VDCP port number (bit 7: input list; bits 0-6:
    // 1-based index), or null. The text belongs to the registry.
    virtual const char* GetDevNameByPortNum(BYTE portNum) = 0;
    // Takes signal port `portNum` from whichever command port holds it and
    // gives it to `moveTo`: true when `moveTo` received it (or held it
    // already), false when no command port holds it. No pointer to the port
    // comes back: once the locks are released another connection may take
    // it back or close it, so `moveTo` looks it up under its own portsLock.
    virtual bool TryMoveSignalPort(VDCPComPort* moveTo, BYTE portNum) = 0;
    // Held by Open Port from its look for the port's holder to the port's
    // creation, so that two connections opening a port nobody holds cannot
    // both open the device. Taken with no command port lock held (it is the
    // registry's lock, first in the order).
    virtual std::unique_lock<std::recursive_mutex> HoldPortMoves() = 0;
    // The catalogue the port's ID and cue commands read; never null.
    virtual ClipCatalogue* Catalogue() = 0;
    // The server's writer of New Copy sub-clips, shared by every command
    // port, so that a copy outlives the connection that asked for it; never
    // null. Safe from any thread.
    virtual ClipCopier* Copier() = 0;

    // Whether clip `id` is on air or cued on any VDCP port of the registry:
    // iu_NotInUse, or how it is used (a recording wins over playback).
    // Takes the registry's lock and each command port's portsLock: called
    // without the caller's portsLock held.
    virtual IdUse FindIdUse(const std::string& id) = 0;
    // "vdcp: allow-delete": whether automation may delete and rename IDs.
    virtual bool AllowDelete() = 0;
    // "vdcp: device-type": the text Device Type Request answers.
    virtual std::string DeviceType() = 0;
    // Local Disable / Local Enable: the automation's lock-out of local
    // control, shown on the status page. Server-wide: the last command wins.
    virtual void SetLocalDisabled(bool disabled) = 0;

protected:
    ~VdcpPortRegistry() = default;
};

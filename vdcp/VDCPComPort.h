// VDCPComPort: the protocol engine behind one VDCP control connection. The
// connection's receiving thread hands it each complete, check-summed frame;
// it finds the handler for the frame's command bytes and runs it, and the
// handler either writes its reply into the same buffer or asks for a plain
// ACK. It owns the signal ports its connection opened, remembers the
// selected one and keeps its own status words. A command port outlives its
// connection: it waits, detached, with its ports for the next one.
//
// Threads that enter: the connection's receiving thread (ExecVDCPCommand, one
// frame at a time); through the registry, the listener thread (reuse,
// InitIDList), another connection's Open Port (MoveSignalPort) and the
// storage watcher (PutIDsAdded, PutIDsDeleted).
//
// Locks: portsLock guards signalPorts and selPort, and is held by every
// handler but Open Port for the whole command (Record Init and Stop on a
// recording port: until they hold the port, below), so that a port cannot
// be moved or closed under a handler that uses it. Order (binding with the
// registry's, VDCPServer.h):
//   registry mxPorts -> the giving and the receiving port's portsLock (taken
//   together, std::lock) -> the signal port's locks
//   registry mxPorts -> portsLock -> the ID lists' idLock -> storageLock
// Open Port takes the registry's lock (HoldPortMoves), asks for the move,
// then takes its own portsLock and uses the port only as it finds it again
// there: a signal port is never used through a pointer kept past the
// release of the lock of the command port that holds it.
// Record Init and Stop on a recording port do file work (a new clip's header,
// a recording's trailer): they take the port's control lock under portsLock,
// then let portsLock go for the file work, so that nothing waiting for
// portsLock (a port move, the server's registry) waits for a disk.
#pragma once

#include "vdcp/ClipCatalogue.h"
#include "vdcp/VDCPIdLists.h"
#include "vdcp/VdcpPortRegistry.h"
#include "vdcp/VDCP_Definitions.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class ClipCatalogue;
class VdcpPortRegistry;
class VDCPComPort;
class VDCPSignalPort;

typedef int (VDCPComPort::*vdcpFunc)(VDCPCommand& com);

typedef struct tag_VDCPTableRow {
    BYTE cmd1;
    BYTE cmd2;
    vdcpFunc func;
} VDCPTableRow;

constexpr int VDCP_TABLE_ROWS = 35;

class VDCPComPort {
public:
    // `registry` may be null: a port outside any server, with no catalogue
    // and no devices.
    explicit VDCPComPort(VdcpPortRegistry* registry);
    ~VDCPComPort();
    VDCPComPort(const VDCPComPort&) = delete;
    VDCPComPort& operator=(const VDCPComPort&) = delete;

    // Runs one frame: the length of the reply built in `com`, or 0 for ACK.
    int ExecVDCPCommand(VDCPCommand& com);

    // Read without the lock (the registry's look for a free command port).
    size_t SignalPortsCount() const { return portsCount; }
    VDCPSignalPort* GetSignalPort(BYTE portNum, size_t* index);
    bool CloseSignalPort(BYTE portNum);
    // Hands the owned port `portNum` to `moveTo`. Called by the registry
    // under its lock. A detached command port that gives away its last
    // port deletes itself: the caller must not touch it afterwards.
    bool MoveSignalPort(VDCPComPort* moveTo, BYTE portNum);

    // ID lists: the catalogue's view kept for this port's client.
    void InitIDList();
    void PutIDsAdded(const std::vector<VdcpId>& list);
    void PutIDsDeleted(const std::vector<VdcpId>& list);

    // The selected port, for tests.
    VDCPSignalPort* SelectedPort() const { return selPort; }

    std::atomic<bool> isRecvThreadAttached{false};

    // ---- handlers (the dispatch table's rows), each returning the reply
    // length or 0 for ACK
    int Stop(VDCPCommand& com);
    int Play(VDCPCommand& com);
    int Still(VDCPCommand& com);
    int Continue(VDCPCommand& com);
    int SortMode(VDCPCommand& com);
    int ClosePort(VDCPCommand& com);
    int SelectPort(VDCPCommand& com);
    int RecordInit(VDCPCommand& com);
    int RecordInitWithData(VDCPCommand& com);  // 20 2C
    int Record(VDCPCommand& com);
    int PlayCue(VDCPCommand& com);
    int CueWithData(VDCPCommand& com);
    int OpenPort(VDCPCommand& com);
    int Next(VDCPCommand& com);
    int PortStatusRequest(VDCPCommand& com);
    int PositionRequest(VDCPCommand& com);
    int ActiveIdRequest(VDCPCommand& com);
    int IdList(VDCPCommand& com);
    int IdSizeRequest(VDCPCommand& com);
    int IdRequest(VDCPCommand& com);
    int IdsAddedList(VDCPCommand& com);
    int IdsDeletedList(VDCPCommand& com);
    // The catalogue and identity commands (VDCPComPortCatalogue.cpp).
    int LocalDisable(VDCPCommand& com);        // 00 0C
    int LocalEnable(VDCPCommand& com);         // 00 0D
    int DeleteProtect(VDCPCommand& com);       // 00 15
    int DeleteUnprotect(VDCPCommand& com);     // 00 16
    int RenameId(VDCPCommand& com);            // 20 1D
    int DeleteId(VDCPCommand& com);            // 20 26
    int DeviceTypeRequest(VDCPCommand& com);   // 30 08
    int SystemStatusRequest(VDCPCommand& com); // 30 10
    // The motion commands (VDCPComPortMotion.cpp).
    int Step(VDCPCommand& com);                // 10 05
    int Jog(VDCPCommand& com);                 // 10 07
    int VariPlay(VDCPCommand& com);            // 10 08
    // Opening a clip ahead of its cue (VDCPComPortPrepare.cpp).
    int PrepareIdToPlay(VDCPCommand& com);     // 50 66
    // New Copy (VDCPComPortCopy.cpp).
    int NewCopy(VDCPCommand& com);             // 20 1F

    // How clip `id` is used by this command port's signal ports (on air or
    // cued; a recording wins). Takes portsLock: called by the registry.
    IdUse UseOfId(const std::string& id);

private:
    // Sets ps3 bits in the command port's status under portsLock, for the
    // handlers that run without it.
    void RaisePs3(uint64_t bits);
    // The ID of a catalogue command at data byte `at`; a fixed-form one
    // resolved as the ID lists do. False when the frame is too short.
    bool ReadCatalogueId(const VDCPCommand& com, int at, std::string& id, int& next);
    // Refuses a delete or rename when automation may not make them or the
    // clip is in use; sets the status bits and logs. Without portsLock.
    bool MayChangeId(const std::string& id, const char* what);
    // Record Init, and Record Init With Data (`withStart`: the first
    // frame's timecode precedes the duration).
    int PrepareRecording(VDCPCommand& com, bool withStart);
    // Delete Protect and Delete Unprotect.
    int SetProtection(VDCPCommand& com, bool protect);
    // The status bits of a refused catalogue change.
    static uint64_t EditRefusalBits(ClipEdit result);
    // A command this server does not carry out: reported once as not supported.
    int Unsupported(VDCPCommand& com);
    // Reads the clip ID at data byte `at` in the form CMD-1 bit 7 chooses;
    // `next` receives the data byte after it. False when the frame is too short.
    static bool ReadId(const VDCPCommand& com, int at, std::string& id, int& next);
    // The clip ID of a cue command, a fixed-form one resolved as the ID lists do.
    bool ReadCueId(const VDCPCommand& com, std::string& id, int& next);
    // Writes `id` at data byte `at` in the form `variable` chooses; returns
    // the data bytes written.
    static int WriteId(VDCPCommand& com, int at, const std::string& id, bool variable);
    // Shared opening of Play Cue and Cue With Data: the selected playback
    // port and the clip's media path, or null with the status set and the
    // refusal of `what` logged.
    VDCPSignalPort* CueTarget(const std::string& id, std::string& path, bool portDownToo, const char* what);
    // The selected port for a transport command, or null with the status set
    // and the refusal of `what` logged.
    VDCPSignalPort* TransportTarget(const char* what);

    VdcpPortRegistry* const registry;   // not owned; may be null
    ClipCatalogue* const catalogue;     // the registry's; null without one
    // The catalogue as this port's client reads it. Destroyed after the
    // destructor has unregistered the port, so no storage report reaches it
    // while it goes; its destructor joins its sort thread.
    VDCPIdLists idLists;
    std::recursive_mutex portsLock;   // guards signalPorts, portsCount, selPort
    std::vector<VDCPSignalPort*> signalPorts;
    std::atomic<size_t> portsCount{0};
    VDCPSignalPort* selPort = nullptr;
    PORTSTATUS stat;                  // written by handlers under portsLock
    VDCPTableRow commTable[VDCP_TABLE_ROWS];
};

// Number of data bytes of a frame (BC - 2; 0 for a shorter count).
int VdcpDataLength(const VDCPCommand& com);
// Pointer to data byte `i` of a frame (the frame spans a whole receive buffer).
BYTE* VdcpData(VDCPCommand& com, int i);
const BYTE* VdcpData(const VDCPCommand& com, int i);
// A clip ID from a client names a clip only when it cannot name a path
// outside the storage folder: not empty, no '/', no NUL, not "." or "..".
bool IsSafeClipId(const std::string& id);
// A clip ID from a client as a log line shows it: printable ASCII as it is,
// any other byte as \xNN, so that no client can break or forge a log line.
std::string IdForLog(const std::string& id);

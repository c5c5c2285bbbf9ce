// VDCPServer: the one central object of the process. It finds the board's
// capture and output devices, runs the TCP listeners with one receiving
// thread per connection, keeps the registry of command ports, and is the
// facade through which ports reach media storage (and storage reports its
// changes back to the ports). The command ports and the storage watcher see
// it only through the small interfaces it implements: VdcpPortRegistry,
// QuarnPortRegistry, ClipCatalogue and CatalogueReports.
//
// Lock order of the network server, binding on everything that reaches it:
//   mxServer (listener list; never held together with the others)
//   mxPorts -> a command port's portsLock (when a signal port moves, the
//   giving and the receiving port's together, by std::lock) -> its idLock -> the storage
//   watcher's storageLock -> logMtx
//   mxPorts -> mxAnnounced (a leaf: nothing is taken under it)
//   mxPorts -> a Quarn channel's headsLock (FindIdUse)
// A VDCP handler runs holding its command port's portsLock and may take a
// signal port's locks (VDCPSignalPort.h) inside it.
// The storage watcher calls the Report operations without holding
// storageLock, and a command port calls TryMoveSignalPort without holding its
// own port lock. Open Port holds mxPorts (HoldPortMoves) from the move to the
// opening of a new signal port, so the device is opened under it.
#pragma once

#include "quarn/QuarnPortRegistry.h"
#include "server/VDCPError.h"
#include "shell/Utility.h"
#include "storage/CatalogueReports.h"
#include "vdcp/ClipCatalogue.h"
#include "vdcp/ClipCopier.h"
#include "vdcp/VDCP_Definitions.h"
#include "vdcp/VdcpPortRegistry.h"

#include <atomic>
#include <unordered_set>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class VDCPComPort;
class QuarnComPort;
class StorageWatcher;

typedef enum tag_SrvProtocol {
    protoVDCP = 0,
    protoQuarn = 1,
} SrvProtocol;

// One accepted connection, owned by its listener.
typedef struct tag_RECVDATA {
    std::atomic<bool> inProgress{true};   // the thread clears it when it ends; the listener to stop it
    std::atomic<VDCPError> error{vdNoError};
    char* errMsg = nullptr;               // heap, freed with the record
    std::atomic<SOCKET> socket{-1};       // -1 once taken for closing
    union {
        VDCPComPort* vdcpPort;
        QuarnComPort* quarnPort;
    } comPort{nullptr};
    std::thread* recvThread = nullptr;
    // The server's count of open connections of this protocol: counted
    // before the thread starts, and left by the thread itself as it ends, so
    // that a closed connection is not counted while it waits to be reaped.
    std::atomic<int>* openCount = nullptr;
} RECVDATA;

class VDCPServer;

// One listener, owned by the server's list.
typedef struct tag_SRVDATA {
    DWORD ip = 0;
    int port = 0;
    SrvProtocol protocol = protoVDCP;
    std::string devName;                  // Quarn: the output device its connections drive
    std::atomic<bool> inProgress{true};
    std::atomic<VDCPError> error{vdNoError};
    char* errMsg = nullptr;               // written by the listener thread before it reports or ends
    std::atomic<SOCKET> sock{-1};
    VDCPServer* srvPtr = nullptr;
    std::thread* srvThread = nullptr;
    std::vector<RECVDATA*> receivers;     // touched only by the listener thread
    // Start handshake, both guarded by the server's mxServer.
    bool started = false;                 // the thread is listening
    bool abandoned = false;               // the creator gave up waiting: do not listen
} SRVDATA;

// One row of a listener table handed to a caller.
typedef struct tag_SRVINFO {
    char ip[32];
    int port;
    VDCPError error;
    char* errMsg;   // heap copy or null; the caller frees it
} SRVINFO;

class VDCPServer : public VdcpPortRegistry,
                   public QuarnPortRegistry,
                   public ClipCatalogue,
                   public CatalogueReports {
public:
    VDCPServer();
    virtual ~VDCPServer();
    VDCPServer(const VDCPServer&) = delete;
    VDCPServer& operator=(const VDCPServer&) = delete;

    // ---- listeners (main thread) ----
    static int GetInterfacesTable(char*** ptr);
    int StartVDCPServers(int port, SrvProtocol proto);
    bool StartServer(const char* ip, int port, SrvProtocol proto, const char* devName);
    bool CreateNetworkServer(DWORD ip, int port, SrvProtocol proto, const char* devName);
    int FindNetworkServer(DWORD ip, int port);
    bool DeleteServer(size_t index);
    void DeleteAllServers();
    int GetServersInfo(SRVINFO** table);
    bool GetServerInfo(int index, SRVINFO& info);
    int GetBadServersInfo(SRVINFO** table);
    void CleanupBadServers();
    size_t ServersCount() const { return servers.size(); }
    VDCPError GetError() const { return errorCode; }
    // Connections open now with `proto` clients (any thread).
    int ClientCount(SrvProtocol proto) const { return clientCount[proto == protoQuarn ? 1 : 0].load(); }
    const char* GetErrorText() const { return errMsg; }

    // ---- devices found at construction ----
    const std::vector<char*>& InputDevices() const { return inputDevs; }
    const std::vector<char*>& OutputDevices() const { return outputDevs; }
    const char* GetDevNameByPortNum(BYTE portNum) override;

    // ---- command port registry (VdcpPortRegistry, QuarnPortRegistry) ----
    int RegisterComPort(VDCPComPort* vdcpPort) override;
    int RegisterComPort(QuarnComPort* quarnPort) override;
    bool UnregisterComPort(VDCPComPort* vdcpPort) override;
    bool UnregisterComPort(QuarnComPort* quarnPort) override;
    // The command port for a new VDCP connection (marked attached); never null.
    VDCPComPort* GetFreeVDCPComPort();
    bool TryMoveSignalPort(VDCPComPort* moveTo, BYTE portNum) override;
    std::unique_lock<std::recursive_mutex> HoldPortMoves() override { return std::unique_lock<std::recursive_mutex>(mxPorts); }
    QuarnComPort* GetQuarnComPort(std::string& devName) override;
    ClipCatalogue* Catalogue() override { return this; }
    ClipCopier* Copier() override { return &copier; }
    IdUse FindIdUse(const std::string& id) override;
    bool AllowDelete() override { return allowDelete; }
    std::string DeviceType() override;
    void SetLocalDisabled(bool disabled) override;
    // Local control locked out by automation (the status page shows it).
    bool LocalDisabled() const { return localDisabled; }
    // The "vdcp" settings; set by main before the listeners start.
    void SetVdcpOptions(bool allowDeleting, const std::string& deviceTypeText);

    // ---- storage facade (ClipCatalogue) ----
    bool SetupStorage(const std::string& dbPath, const std::string& mediaPath, const std::string& ext);
    size_t QueryIdListSize() override;
    void QueryIdList(std::vector<VdcpId>& list) override;
    void QueryProcessedIdList(std::vector<VdcpId>& list) override;
    int QueryIdFlags(std::string& id, BYTE* flags) override;
    bool QueryIdSizeBCD(std::string& id, BYTE* bcdTC) override;
    bool QueryIdSize(std::string& id, cTime& time) override;
    bool QueryMediaPath(std::string& id, std::string& mediaPath) override;
    void NoteChannelFrameRate(double fps) override;
    ClipEdit DeleteId(const std::string& id) override;
    ClipEdit RenameId(const std::string& from, const std::string& to) override;
    ClipEdit ProtectId(const std::string& id, bool protect) override;
    bool QueryStorageTotals(StorageTotals& totals) override;
    // Storage changes (CatalogueReports), fanned out to every VDCP command
    // port. A test may override them to stand in for the ports.
    void ReportIdAdded(VdcpId& id) override;
    void ReportIdAddedList(std::vector<VdcpId>& list) override;
    void ReportIdDeleted(VdcpId& id) override;
    void ReportIdDeletedList(std::vector<VdcpId>& list) override;

    // ---- threads (static, the record names their server) ----
    static void ServerThread(SRVDATA* srvDat);
    static void VdcpReceivingThread(RECVDATA* rData);
    // Answers of the VDCP connection; a peer that has gone is ignored. Each
    // is logged once sent at DEBUG, as one line with `received` (the frame's
    // own text, if any) before it: one line per exchange.
    static void SendACK(SOCKET s, const char* received = nullptr);
    static void SendNAK(SOCKET s, BYTE nakFlags, const char* received = nullptr);
    // One frame's text for the log (received when inDir, else sent), data
    // bytes in hex, without a line end.
    static void FormatVdcpCommand(VDCPCommand& com, bool inDir, char (&text)[1024]);
    static void QuarnReceivingThread(RECVDATA* rData);

protected:
    std::mutex mxServer;                       // guards servers and the start handshake
    std::condition_variable startEvent;        // signalled when a listener is listening
    std::vector<SRVDATA*> servers;
    std::recursive_mutex mxPorts;              // guards vdcpComPorts and quarnComPorts
    std::vector<VDCPComPort*> vdcpComPorts;    // registration order
    std::vector<QuarnComPort*> quarnComPorts;  // registration order
    std::vector<char*> inputDevs;              // capture device paths, device-number order
    std::vector<char*> outputDevs;             // output device paths, device-number order
    StorageWatcher* sWatcher = nullptr;
    VDCPError errorCode = vdNoError;           // outcome of the last start request
    std::atomic<int> clientCount[2] = {{0}, {0}};   // VDCP, Quarn: connections whose threads run
    char* errMsg = nullptr;                    // text of the last failed listener start
    std::atomic<bool> allowDelete{true};       // "vdcp: allow-delete"
    std::atomic<bool> localDisabled{false};    // Local Disable / Local Enable
    std::mutex mxOptions;                      // guards deviceType; taken alone
    std::string deviceType = kDefaultDeviceType;
    // The IDs whose added report has reached the command ports, less those
    // reported deleted since: a port's fresh lists count as news only what
    // was announced, so a report still on its way is not news twice.
    // Written with mxPorts held (the ports are told under it too); taken
    // last, alone.
    std::mutex mxAnnounced;                    // guards announced
    std::unordered_set<std::string> announced;
    // New Copy's worker. Declared last: destroyed first, after the command
    // ports; a copy under way then is abandoned and leaves no file.
    ClipCopier copier;

private:
    // ---- the listener thread's parts ----
    // Ends a listener's start attempt with `why` and wakes its creator.
    static void FailListenerStart(SRVDATA* srvDat, const char* why);
    // A socket bound and listening on the listener's address, or -1 (start failed).
    static SOCKET OpenListenerSocket(SRVDATA* srvDat);
    // Hands `sock` to the record and wakes the creator; false (socket closed)
    // when the creator has given up waiting.
    static bool ReportListening(SRVDATA* srvDat, SOCKET sock);
    // Accepts until the listener is stopped or its socket fails for good.
    static void AcceptLoop(SRVDATA* srvDat, SOCKET sock);
    // Gives an accepted client its command port and receiving thread.
    static void StartConnection(SRVDATA* srvDat, SOCKET client);
    // Joins and frees the connections whose threads have ended.
    static void ReapConnections(SRVDATA* srvDat);
    // Stops, joins and frees every connection of a listener that is ending.
    static void StopConnections(SRVDATA* srvDat);

    void FillInfo(SRVDATA* s, SRVINFO& info);
    void DeleteComPorts();
    void DeleteQuarnComPorts();
    void DeleteStorage();
};

// Dotted text of the IPv4 address in the low 32 bits (thread-safe).
std::string GetIpString(DWORD ip);

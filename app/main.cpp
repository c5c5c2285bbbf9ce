// zezeruviv: start-up, configuration, and the wait for SIGINT.
//
// Start-up either gets everything the configuration asks for (the database
// to itself, every listener, the status page) or ends with a non-zero
// status and says why, on standard error and in the log: a server that runs
// with half its configuration looks healthy to its supervisor while the
// automation cannot reach it.
#include "app/ServerConfig.h"
#include "board/Board.h"
#include "channels/IdlePicture.h"
#include "media/DecoderThreads.h"
#include "media/PreparedClips.h"
#include "server/VDCPServer.h"
#include "shell/ConfigError.h"
#include "shell/Log.h"
#include "shell/TimecodeRule.h"
#include "shell/Utility.h"
#include "storage/DatabaseLock.h"
#include "web/StatusServer.h"

#include <boost/filesystem.hpp>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

namespace {

const char* const kDefaultConfigPath = "/etc/zezeruviv/config.yaml";
// Exit statuses. A configuration error stays until someone edits the file;
// a start failure (a port or the database taken by another process) may
// clear by itself, so a supervisor's restart can help.
constexpr int kExitStartFailed = 1;
constexpr int kExitConfiguration = 2;
// The default listener when the configuration names none.
constexpr int kDefaultVdcpPort = 4002;

}  // namespace

// The run flag: set just before SIGINT is caught, cleared by the handler.
// A lock-free atomic: safe in a signal handler, and the handler may run on
// any thread of the process, not only on the one that waits on the flag.
static std::atomic<int> inProgress{0};
static_assert(std::atomic<int>::is_always_lock_free, "the run flag is written in a signal handler");

static void ExitFunc(int /*status*/) { inProgress = 0; }

static void EnumerateServers(VDCPServer& srv)
{
    SRVINFO* table = nullptr;
    int count = srv.GetServersInfo(&table);
    if (count == 0) return;
    for (int i = 0; i < count; ++i) {
        MsgToLog(L_MSG, "%s port %i (%s)\n", table[i].ip, table[i].port,
                 table[i].errMsg ? table[i].errMsg : "NO ERRORS");
        free(table[i].errMsg);
    }
    delete[] table;
}

// A failure that ends start-up: into the log, which echoes it to standard
// error (main stops the log, writing it out, before the process ends).
// Before the log folder is known the line goes to standard error alone, so
// that no log appears in a folder nobody asked for.
static int StartFailure(bool logKnown, int status, const std::string& text)
{
    if (logKnown)
        MsgToLog(L_ERROR, "%s\n", text.c_str());
    else
        fprintf(stderr, "%s\n", text.c_str());
    return status;
}

static YAML::Node LoadConfigFile(const std::string& path)
{
    boost::system::error_code ec;
    if (fs::is_directory(path, ec)) throw ConfigError(0, "", "that is a folder, not a file");
    std::ifstream in(path);
    if (!in) throw ConfigError(0, "", std::string("the file cannot be read (") + strerror(errno) + ")");
    return YAML::Load(in);
}

// Why the server's last listener start failed, in words.
static std::string ListenerFailure(const VDCPServer& server)
{
    switch (server.GetError()) {
    case vdServerExists: return "a listener is already there";
    case vdWrongSrvInitParams: return "invalid address or device";
    default: return server.GetErrorText() ? server.GetErrorText() : "it did not start";
    }
}

// Starts every configured listener, or a VDCP listener on port 4002 of
// every host address when the configuration names none. The count started,
// or -1 with the reason in `failure` at the first that cannot start (those
// started before it stop with the server).
static int StartListeners(VDCPServer& server, const ServerConfig& cfg, std::string& failure)
{
    int started = 0;
    if (!cfg.interfaces.empty()) {
        for (const SRVSETTINGS& s : cfg.interfaces) {
            if (s.port == 0) continue;   // a serial line: recognised, not served
            const char* dev = s.proto == protoQuarn ? server.GetDevNameByPortNum(BYTE(s.devIndex)) : nullptr;
            if (!server.StartServer(s.ip.c_str(), s.port, s.proto, dev)) {
                failure = std::string("Cannot start the ") + (s.proto == protoQuarn ? "Quarn" : "VDCP") +
                          " listener on " + (s.ip.empty() ? "0.0.0.0" : s.ip) + ":" + std::to_string(s.port) +
                          ": " + ListenerFailure(server);
                return -1;
            }
            ++started;
        }
        return started;
    }
    char** table = nullptr;
    const int count = VDCPServer::GetInterfacesTable(&table);
    for (int i = 0; i < count; ++i) {
        if (failure.empty()) {
            if (server.StartServer(table[i], kDefaultVdcpPort, protoVDCP, nullptr))
                ++started;
            else if (server.GetError() != vdServerExists)   // one address on two interfaces
                failure = "Cannot start the VDCP listener on " + std::string(table[i]) + ":" +
                          std::to_string(kDefaultVdcpPort) + ": " + ListenerFailure(server);
        }
        free(table[i]);
    }
    free(table);
    if (failure.empty() && started == 0)
        failure = "Cannot start the VDCP listener on port " + std::to_string(kDefaultVdcpPort) +
                  ": the host has no IPv4 address";
    return failure.empty() ? started : -1;
}

// From the server's creation to its teardown after SIGINT; the exit status.
static int RunServer(const ServerConfig& cfg, const std::string& configPath)
{
    std::unique_ptr<VDCPServer> server(new VDCPServer());

    // A Quarn interface drives an output the board must have: checked
    // before anything listens.
    for (const SRVSETTINGS& s : cfg.interfaces) {
        if (s.proto != protoQuarn || s.port == 0 || server->GetDevNameByPortNum(BYTE(s.devIndex))) continue;
        const ConfigError e(s.line, "device-index",
                            "\"device-index\" " + std::to_string(s.devIndex) +
                                " names no output device: the board has " +
                                std::to_string(server->OutputDevices().size()) + " output(s)");
        return StartFailure(true, kExitConfiguration, e.Describe(configPath));
    }

    server->SetVdcpOptions(cfg.vdcpAllowDelete, cfg.vdcpDeviceType);
    server->SetupStorage(cfg.databasePath, cfg.storagePath, cfg.extension);

    std::string failure;
    const int started = StartListeners(*server, cfg, failure);
    if (started < 0) return StartFailure(true, kExitStartFailed, failure);

    // Started after the listeners and deleted before the server it reads.
    std::unique_ptr<StatusServer> status;
    if (cfg.httpWanted) {
        status.reset(new StatusServer(*server, cfg.httpIp, cfg.httpPort));
        if (!status->Start(failure)) return StartFailure(true, kExitStartFailed, failure);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    printf("Number of Network Servers: %i\n-----------------------------------\n", started);
    fflush(stdout);
    EnumerateServers(*server);
    printf("-----------------------------------\n");
    fflush(stdout);

    inProgress = 1;
    signal(SIGINT, ExitFunc);
    while (inProgress) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status.reset();
    return 0;
}

// The log's folder, assigned under the lock its readers take (the log's
// writer thread may already run).
static void UseLogDirectory(const std::string& dir)
{
    std::lock_guard<std::mutex> lk(logMtx);
    logDirectory = dir;
}

int main(int argc, char** argv)
{
    KeepFreedMemory();
    const bool pathGiven = argc > 1;
    const std::string configPath = pathGiven ? argv[1] : kDefaultConfigPath;
    ServerConfig cfg(fs::current_path().string());
    UseLogDirectory(cfg.logDirectory);

    // A client that vanishes must not take the process down with SIGPIPE;
    // sockets are also written with MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    printf("zezeruviv VDCP playout server, version %s\n", ZZ_VERSION);
    printf("Reading configuration from %s ... ", configPath.c_str());
    fflush(stdout);

    boost::system::error_code ec;
    if (!pathGiven && !fs::exists(configPath, ec)) {
        // Started by hand on a machine without a configuration: the
        // defaults. A file named on the command line must be there.
        printf("no such file: the defaults are used.\n");
        cfg.logDirectoryKnown = true;
    } else {
        try {
            cfg.Read([&configPath] { return LoadConfigFile(configPath); });
        } catch (const ConfigError& e) {
            printf("FAILED\n");
            fflush(stdout);
            UseLogDirectory(cfg.logDirectory);
            const int status = StartFailure(cfg.logDirectoryKnown, kExitConfiguration, e.Describe(configPath));
            StopLog();
            return status;
        }
    }
    UseLogDirectory(cfg.logDirectory);
    SetLogLevel(cfg.logLevel);

    printf("OK\n");
    fflush(stdout);
    MsgToLog(L_MSG, "-------------- INIT VDCP SERVER --------------\n");

    DecoderThreads::Set(cfg.decoderThreads);
    IdlePicture::Set(cfg.idlePicture);
    TimecodeRule::SetHouseDropFrame(cfg.dropFrame);

    int status;
    {
        // One server per database, for the life of the process: taken before
        // the database is opened or anything listens.
        DatabaseLock databaseLock;
        std::string lockError;
        if (!databaseLock.Acquire(cfg.databasePath, lockError)) {
            status = StartFailure(true, kExitStartFailed, lockError);
        } else {
            if (cfg.board) Board::Install(cfg.board);
            {
                // Outlives the server: the last playhead that may take a
                // prepared clip has gone before it is removed.
                PreparedClips prepared;
                PreparedClips::Install(&prepared);
                status = RunServer(cfg, configPath);
                PreparedClips::Install(nullptr);
            }
            Board::Install(nullptr);
        }
    }
    // Everything logged up to here reaches the file and standard error
    // before the process ends.
    StopLog();
    return status;
}

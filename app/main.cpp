// zezeruviv: start-up, configuration, and the wait for SIGINT.
#include "app/ServerConfig.h"
#include "board/Board.h"
#include "media/DecoderThreads.h"
#include "server/VDCPServer.h"
#include "shell/Log.h"
#include "shell/Utility.h"
#include "web/StatusServer.h"

#include <boost/filesystem.hpp>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;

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

int main(int argc, char** argv)
{
    KeepFreedMemory();
    std::string configPath = argc > 1 ? argv[1] : "/etc/zezeruviv/config.yaml";
    ServerConfig cfg(fs::current_path().string());
    logDirectory = cfg.logDirectory;

    // A client that vanishes must not take the process down with SIGPIPE;
    // sockets are also written with MSG_NOSIGNAL.
    signal(SIGPIPE, SIG_IGN);

    printf("zezeruviv VDCP playout server, version %s\n", ZZ_VERSION);
    printf("Reading configuration from %s ... ", configPath.c_str());
    fflush(stdout);

    cfg.Read([&configPath] { return YAML::LoadFile(configPath); }, configPath, stdout);
    logDirectory = cfg.logDirectory;
    SetLogLevel(cfg.logLevel);

    if (cfg.databasePath.empty()) {
        printf("Cannot initialize VDCPServer: DB path is not specified.\n");
        StopLog();
        return 0;
    }
    printf("OK\n");
    fflush(stdout);
    MsgToLog(L_MSG, "-------------- INIT VDCP SERVER --------------\n");

    DecoderThreads::Set(cfg.decoderThreads);
    if (cfg.board) Board::Install(cfg.board);
    {
        std::unique_ptr<VDCPServer> server(new VDCPServer());
        server->SetupStorage(cfg.databasePath, cfg.storagePath, cfg.extension);

        int started = 0;
        if (!cfg.interfaces.empty()) {
            for (const SRVSETTINGS& s : cfg.interfaces) {
                if (s.port == 0) continue;
                if (s.proto == protoQuarn) {
                    const char* dev = s.devIndex >= 0 ? server->GetDevNameByPortNum(BYTE(s.devIndex & 0xFF)) : nullptr;
                    if (!dev) {
                        MsgToLog(L_ERROR, "Invalid output device index for interface %s.\n", s.ip.c_str());
                        continue;
                    }
                    if (server->StartServer(s.ip.c_str(), s.port, protoQuarn, dev)) ++started;
                } else if (server->StartServer(s.ip.c_str(), s.port, s.proto, nullptr)) {
                    ++started;
                }
            }
        } else {
            started = server->StartVDCPServers(4002, protoVDCP);
        }

        // Started after the listeners and deleted before the server it reads.
        std::unique_ptr<StatusServer> status;
        if (cfg.httpWanted) {
            status.reset(new StatusServer(*server, cfg.httpIp, cfg.httpPort));
            if (!status->Start()) status.reset();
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
    }
    Board::Install(nullptr);
    // Everything logged up to here reaches the file before the process ends.
    StopLog();
    return 0;
}

// ServerConfig: what the configuration file says, read the way start-up
// reads it: every key optional, a folder for the log or the database created
// one level deep when missing, and a failure (a missing or malformed file, a
// value of the wrong kind) ending the reading where it happened with what
// was read before it kept. Progress and failures are printed to the stream
// given, as start-up prints them to standard output.
//
// Not thread-safe; used by main before any other thread runs.
#pragma once

#include "media/DecoderThreads.h"
#include "server/VDCPServer.h"
#include "shell/Log.h"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Board;

// One configured interface.
typedef struct tag_SRVSETTINGS {
    std::string ip;              // dotted IPv4 address, or the serial port name of a "com" entry
    int port = 0;                // 0: no TCP listener, never started
    SrvProtocol proto = protoVDCP;
    int devIndex = -1;           // Quarn: output device number; -1 when not given
} SRVSETTINGS;

class ServerConfig {
public:
    // Uses the folder when it exists, else creates one level of it; false
    // when neither works.
    using FolderCheck = std::function<bool(const std::string&)>;
    static bool EnsureDirectory(const std::string& dir);

    // Defaults: the log and the database in `workingDir`, no storage, ".mxf",
    // no interfaces, the Linux board.
    explicit ServerConfig(const std::string& workingDir);

    // Reads the document `load` gives (it may throw, as yaml-cpp's loaders
    // do). `path` names the file in the failure line.
    void Read(const std::function<YAML::Node()>& load, const std::string& path, FILE* out,
              const FolderCheck& ensureFolder = EnsureDirectory);

    std::string logDirectory;
    std::string databasePath;
    std::string storagePath;
    std::string extension = ".mxf";
    std::vector<SRVSETTINGS> interfaces;
    std::shared_ptr<Board> board;   // null: the Linux board
    bool httpWanted = false;        // "http" given: serve the status page
    std::string httpIp;             // empty: every address
    int httpPort = 8080;
    // Video decoder threads per clip (DecoderThreads): kMeasured unless
    // "decoder-threads" says "auto" or a count.
    int decoderThreads = DecoderThreads::kMeasured;
    // The least severe log entries written ("log-level": debug, info, warn, error).
    LogSeverity logLevel = L_MSG;
};

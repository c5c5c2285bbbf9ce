// ServerConfig: what the configuration file says. Every key is optional; a
// value that is there must be right. The first value start-up cannot run
// with (a file that cannot be read or parsed, a value of the wrong kind or
// out of range, an unknown name, a folder for the log or the database that
// does not exist and cannot be made) ends the reading with a ConfigError
// naming its line and key: the server does not start on a configuration it
// does not understand. A folder for the log or the database is created one
// level deep when missing.
//
// Not thread-safe; used by main before any other thread runs.
#pragma once

#include "channels/IdlePicture.h"
#include "media/DecoderThreads.h"
#include "server/VDCPServer.h"
#include "shell/Log.h"
#include "shell/ConfigError.h"

#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Board;

// One configured interface.
typedef struct tag_SRVSETTINGS {
    std::string ip;              // dotted IPv4 address (empty: every address), or the serial port name of a "com" entry
    int port = 0;                // 0: no TCP listener, never started
    SrvProtocol proto = protoVDCP;
    int devIndex = -1;           // Quarn: output device number; -1 when not given
    int line = 0;                // where the entry is in the file, for messages
} SRVSETTINGS;

class ServerConfig {
public:
    // Makes sure `dir` is a folder the server can write in, creating one
    // level of it when missing; false with the reason in `why`.
    using FolderCheck = std::function<bool(const std::string& dir, std::string& why)>;
    static bool EnsureDirectory(const std::string& dir, std::string& why);

    // Defaults: the log and the database in `workingDir`, no storage, ".mxf",
    // no interfaces, the Linux board.
    explicit ServerConfig(const std::string& workingDir);

    // Reads the document `load` gives. Throws ConfigError (its Describe adds
    // the file's path) on the first value start-up cannot run with, whatever
    // `load` or the reading throws; the members then hold what was read
    // before it.
    void Read(const std::function<YAML::Node()>& load, const FolderCheck& ensureFolder = EnsureDirectory);

    std::string logDirectory;
    // The log folder is settled: the file names one that is usable, or names
    // none. Until then a failure is not logged to a file (it would land in a
    // folder the operator did not ask for).
    bool logDirectoryKnown = false;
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
    // "vdcp": whether automation may delete and rename IDs ("allow-delete"),
    // and what Device Type Request answers ("device-type": 1 to 16
    // printable ASCII characters).
    bool vdcpAllowDelete = true;
    std::string vdcpDeviceType = kDefaultDeviceType;
    // "idle-picture": every output's idle picture, or each protocol's own.
    IdlePicture::Choice idlePicture = IdlePicture::kProtocol;
    // "timecode": drop-frame or non-drop-frame (the default). The VDCP wire
    // carries no flag: the house decides. It counts only at 29.97 and 59.94.
    bool dropFrame = false;

private:
    void ReadDocument(const YAML::Node& config, const FolderCheck& ensureFolder);
    void ReadInterfaces(const YAML::Node& list);
};

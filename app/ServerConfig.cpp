#include "app/ServerConfig.h"

#include "board/SimBoard.h"
#include "board/SimBoardConfig.h"
#include "media/DecoderThreads.h"

#include <boost/filesystem.hpp>

#include <strings.h>

#include <stdexcept>

namespace fs = boost::filesystem;

bool ServerConfig::EnsureDirectory(const std::string& dir)
{
    boost::system::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    return fs::create_directory(dir, ec) && !ec;
}

ServerConfig::ServerConfig(const std::string& workingDir) : logDirectory(workingDir), databasePath(workingDir) {}

void ServerConfig::Read(const std::function<YAML::Node()>& load, const std::string& path, FILE* out,
                        const FolderCheck& ensureFolder)
{
    try {
        YAML::Node config = load();

        // The board first: the interfaces' device indices refer to its devices.
        if (YAML::Node boardNode = config["board"]) {
            std::string type = boardNode["type"] ? boardNode["type"].as<std::string>() : "linux";
            if (type == "simulated")
                board = std::make_shared<SimBoard>(SimBoardConfig::FromYaml(boardNode));
            else if (type != "linux")
                throw std::invalid_argument("unknown board type \"" + type + "\"");
        }

        if (config["log-files-path"]) {
            std::string logPath = config["log-files-path"].as<std::string>();
            if (ensureFolder(logPath))
                logDirectory = logPath;
            else
                fprintf(out, "Log directory cannot be created. Using current working directory.\n");
        }
        if (YAML::Node level = config["log-level"]) {
            if (!ParseLogLevel(level.as<std::string>(), logLevel))
                throw std::invalid_argument("log-level \"" + level.as<std::string>() + "\" is not debug, info, warn or error");
        }
        if (YAML::Node storage = config["storage"]) {
            if (storage["path"]) storagePath = storage["path"].as<std::string>();
            if (storage["extension"]) extension = storage["extension"].as<std::string>();
        }
        if (YAML::Node database = config["database"]) {
            if (database["path"]) {
                std::string dbPath = database["path"].as<std::string>();
                if (ensureFolder(dbPath))
                    databasePath = dbPath;
                else
                    fprintf(out, "FAILED\nDatabase path does not exist and cannot be created.");
            }
        }
        if (YAML::Node http = config["http"]) {
            httpWanted = true;
            if (http["ip"]) httpIp = http["ip"].as<std::string>();
            if (http["port"]) httpPort = http["port"].as<int>();
        }
        if (YAML::Node threads = config["decoder-threads"]) {
            const std::string text = threads.as<std::string>();
            if (!DecoderThreads::Parse(text, decoderThreads))
                fprintf(out, "decoder-threads \"%s\" is not \"auto\", \"measured\" or a count from 1 to %d: "
                             "the measured default is used.\n",
                        text.c_str(), DecoderThreads::kMaxThreads);
        }
        if (YAML::Node list = config["interfaces"]) {
            SRVSETTINGS entry;   // the working record, carried from entry to entry
            for (const YAML::Node& item : list) {
                if (!item["type"]) continue;
                std::string type = item["type"].as<std::string>();
                if (type == "tcpip") {
                    entry.ip = item["ip"] ? item["ip"].as<std::string>() : std::string();
                    entry.port = item["port"] ? item["port"].as<int>() : 6000;
                    entry.proto = protoVDCP;
                    if (item["protocol"] && strcasecmp(item["protocol"].as<std::string>().c_str(), "quarn") == 0) {
                        entry.proto = protoQuarn;
                        entry.devIndex = item["device-index"] ? item["device-index"].as<int>() : -1;
                    }
                } else if (type == "com" && item["port-name"]) {
                    entry.ip = item["port-name"].as<std::string>();
                    entry.port = 0;
                } else {
                    // Neither a listener nor a serial line: nothing to list.
                    continue;
                }
                interfaces.push_back(entry);
            }
        }
    } catch (const std::exception& e) {
        fprintf(out, "FAILED\nCannot load configuartion from %s: %s\n", path.c_str(), e.what());
    }
}

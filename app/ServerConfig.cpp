#include "app/ServerConfig.h"

#include "board/SimBoard.h"
#include "board/SimBoardConfig.h"
#include "shell/ConfigValue.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cerrno>
#include <cstring>

namespace fs = boost::filesystem;

namespace {

const char* const kPortExpected = "a TCP port number (1-65535)";
const char* const kIpExpected = "a dotted IPv4 address, or \"\" for every address";

// A listening address: a dotted IPv4 address or empty (every address);
// `addr` gets it in network byte order.
std::string ListenAddress(const YAML::Node& n, in_addr_t& addr)
{
    addr = htonl(INADDR_ANY);
    if (n.IsNull()) return std::string();
    const std::string ip = ConfigValue::Text(n, "ip", kIpExpected);
    in_addr parsed;
    if (!ip.empty()) {
        if (inet_pton(AF_INET, ip.c_str(), &parsed) != 1) ConfigValue::Fail(n, "ip", kIpExpected);
        addr = parsed.s_addr;
    }
    return ip;
}

std::string AddressWords(const std::string& ip) { return ip.empty() ? "every address" : ip; }

// A folder for the log or the database, made usable or refused.
std::string Folder(const YAML::Node& n, const std::string& key, const ServerConfig::FolderCheck& ensureFolder)
{
    const std::string dir = ConfigValue::Text(n, key, "a folder");
    if (dir.empty()) ConfigValue::Fail(n, key, "a folder");
    std::string why;
    if (!ensureFolder(dir, why))
        throw ConfigError(ConfigValue::Line(n), key, "\"" + key + "\" folder \"" + dir + "\" " + why);
    return dir;
}

}  // namespace

bool ServerConfig::EnsureDirectory(const std::string& dir, std::string& why)
{
    boost::system::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (fs::exists(dir, ec)) {
            why = "is not a folder";
            return false;
        }
        // One level only: a path whose parent is missing is more likely a
        // typing error than a wish for a new tree.
        if (!fs::create_directory(dir, ec) || ec) {
            why = "does not exist and cannot be created (" + ec.message() + ")";
            return false;
        }
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        why = std::string("cannot be written (") + strerror(errno) + ")";
        return false;
    }
    return true;
}

ServerConfig::ServerConfig(const std::string& workingDir) : logDirectory(workingDir), databasePath(workingDir) {}

void ServerConfig::Read(const std::function<YAML::Node()>& load, const FolderCheck& ensureFolder)
{
    // Everything the libraries may throw becomes a ConfigError: the caller
    // has one kind of failure to report, always with the file's name.
    try {
        YAML::Node config = load();
        ReadDocument(config, ensureFolder);
    } catch (const ConfigError&) {
        throw;
    } catch (const YAML::ParserException& e) {
        throw ConfigError(e.mark.line >= 0 ? e.mark.line + 1 : 0, "", "the file is not valid YAML: " + e.msg);
    } catch (const YAML::BadFile&) {
        throw ConfigError(0, "", "the file cannot be read");
    } catch (const YAML::Exception& e) {
        throw ConfigError(e.mark.line >= 0 ? e.mark.line + 1 : 0, "", e.msg);
    } catch (const std::exception& e) {
        throw ConfigError(0, "", e.what());
    }
}

void ServerConfig::ReadDocument(const YAML::Node& config, const FolderCheck& ensureFolder)
{
    // An empty file is a configuration of defaults.
    if (config.IsNull()) {
        logDirectoryKnown = true;
        return;
    }
    if (!config.IsMap())
        throw ConfigError(ConfigValue::Line(config), "",
                          "the file must be a YAML mapping of settings, found " + ConfigValue::Found(config));

    // The log folder first, so that a fault further down is logged where
    // the operator will look for it.
    if (YAML::Node n = config["log-files-path"]) logDirectory = Folder(n, "log-files-path", ensureFolder);
    logDirectoryKnown = true;

    if (YAML::Node n = config["log-level"])
        ParseLogLevel(ConfigValue::Choice(n, "log-level", {"debug", "info", "warn", "error"}, true), logLevel);

    // The board next: the interfaces' device indices refer to its devices.
    if (YAML::Node boardNode = config["board"]) {
        ConfigValue::RequireMapping(boardNode, "board");
        std::string type = "linux";
        if (YAML::Node n = boardNode["type"]) type = ConfigValue::Choice(n, "type", {"linux", "simulated"});
        if (type == "simulated") board = std::make_shared<SimBoard>(SimBoardConfig::FromYaml(boardNode));
    }
    if (YAML::Node storage = config["storage"]) {
        ConfigValue::RequireMapping(storage, "storage");
        if (YAML::Node n = storage["path"]) storagePath = ConfigValue::Text(n, "path", "a folder");
        if (YAML::Node n = storage["extension"])
            extension = ConfigValue::Text(n, "extension", "a file extension such as \".mxf\"");
    }
    if (YAML::Node database = config["database"]) {
        ConfigValue::RequireMapping(database, "database");
        if (YAML::Node n = database["path"]) databasePath = Folder(n, "path", ensureFolder);
    }
    if (YAML::Node http = config["http"]) {
        // "http:" alone asks for the page on the defaults.
        if (!http.IsNull()) ConfigValue::RequireMapping(http, "http");
        httpWanted = true;
        in_addr_t unused;
        if (YAML::Node n = http["ip"]) httpIp = ListenAddress(n, unused);
        if (YAML::Node n = http["port"]) httpPort = int(ConfigValue::Integer(n, "port", 1, 65535, kPortExpected));
    }
    if (YAML::Node n = config["decoder-threads"]) {
        const std::string expected = "\"auto\", \"measured\" or a count from 1 to " +
                                     std::to_string(DecoderThreads::kMaxThreads);
        if (!DecoderThreads::Parse(ConfigValue::Text(n, "decoder-threads", expected), decoderThreads))
            ConfigValue::Fail(n, "decoder-threads", expected);
    }
    if (YAML::Node vdcp = config["vdcp"]) {
        ConfigValue::RequireMapping(vdcp, "vdcp");
        if (YAML::Node n = vdcp["allow-delete"]) vdcpAllowDelete = ConfigValue::Flag(n, "allow-delete");
        if (YAML::Node n = vdcp["device-type"]) {
            const char* const expected = "1 to 16 printable ASCII characters naming maker and model";
            const std::string text = ConfigValue::Text(n, "device-type", expected);
            bool printable = !text.empty() && text.size() <= kDeviceTypeMax;
            for (unsigned char c : text) printable = printable && c >= 0x20 && c < 0x7F;
            if (!printable) ConfigValue::Fail(n, "device-type", expected);
            vdcpDeviceType = text;
        }
    }
    if (YAML::Node n = config["idle-picture"])
        idlePicture = ConfigValue::Choice(n, "idle-picture", {"black", "white"}) == std::string("black")
                          ? IdlePicture::kBlack
                          : IdlePicture::kWhite;
    if (YAML::Node n = config["timecode"])
        dropFrame = ConfigValue::Choice(n, "timecode", {"drop-frame", "non-drop-frame"}) == std::string("drop-frame");
    if (YAML::Node list = config["interfaces"]) ReadInterfaces(list);
}

void ServerConfig::ReadInterfaces(const YAML::Node& list)
{
    // "interfaces:" with no entries is the same as no key: the default listener.
    if (list.IsNull()) return;
    ConfigValue::RequireList(list, "interfaces");
    struct Listener {
        in_addr_t addr;
        std::string ip;
        int port;
        int line;
    };
    std::vector<Listener> bound;   // the listeners so far
    for (const YAML::Node& item : list) {
        if (!item.IsMap()) ConfigValue::Fail(item, "interfaces", "a list of mappings, one per interface");
        const YAML::Node typeNode = item["type"];
        if (!typeNode)
            throw ConfigError(ConfigValue::Line(item), "type",
                              "an interface needs a \"type\": \"tcpip\" or \"com\"");
        const std::string type = ConfigValue::Choice(typeNode, "type", {"tcpip", "com"});
        SRVSETTINGS entry;
        entry.line = ConfigValue::Line(item);
        if (type == "com") {
            // Serial lines are recognised but not served: listed, never started.
            if (!item["port-name"]) continue;
            entry.ip = ConfigValue::Text(item["port-name"], "port-name", "a serial port name");
            entry.port = 0;
            interfaces.push_back(entry);
            continue;
        }
        in_addr_t addr = htonl(INADDR_ANY);
        if (YAML::Node n = item["ip"]) entry.ip = ListenAddress(n, addr);
        entry.port = 6000;
        YAML::Node portNode = item["port"];
        if (portNode) entry.port = int(ConfigValue::Integer(portNode, "port", 1, 65535, kPortExpected));
        if (YAML::Node n = item["protocol"])
            entry.proto = ConfigValue::Choice(n, "protocol", {"vdcp", "quarn"}, true) == std::string("quarn")
                              ? protoQuarn
                              : protoVDCP;
        if (entry.proto == protoQuarn) {
            const YAML::Node n = item["device-index"];
            if (!n)
                throw ConfigError(entry.line, "device-index",
                                  "a Quarn interface needs a \"device-index\": the output it drives, 1 for the first");
            entry.devIndex = int(ConfigValue::Integer(n, "device-index", 1, 127,
                                                      "an output device number (1 for the first output)"));
        }
        // Every address on a port includes each single address on it: the
        // second listener could never bind.
        const YAML::Node at = portNode ? portNode : item;
        for (const Listener& b : bound) {
            if (b.port != entry.port || (b.addr != addr && b.addr != htonl(INADDR_ANY) && addr != htonl(INADDR_ANY)))
                continue;
            throw ConfigError(ConfigValue::Line(at), "port",
                              "\"port\" " + std::to_string(entry.port) + " on " + AddressWords(entry.ip) +
                                  " clashes with the listener on " + AddressWords(b.ip) + " at line " +
                                  std::to_string(b.line));
        }
        bound.push_back(Listener{addr, entry.ip, entry.port, entry.line});
        interfaces.push_back(entry);
    }
}

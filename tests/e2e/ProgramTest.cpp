// The program itself, run as a process on loopback.
#include "fixtures/FrameLog.h"
#include "fixtures/LogCapture.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kRule = "-----------------------------------\n";

// Start-up is over once the closing rule follows the count line.
bool WaitUntilRunning(ServerProcess& p)
{
    return p.WaitForStdout("Number of Network Servers:", 20s) &&
           p.WaitForStdout(kRule + "-----------------------------------\n", 20s);
}

// The log file once it shows every one of `needles`: the server writes its
// log on a thread of its own, a moment after a line is logged.
std::string LogShowing(const std::string& path, std::initializer_list<std::string> needles)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::string text = ReadFileText(path);
        bool all = true;
        for (const std::string& n : needles) all = all && text.find(n) != std::string::npos;
        if (all || std::chrono::steady_clock::now() > deadline) return text;
        std::this_thread::sleep_for(10ms);
    }
}

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!boost::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string Entry(const std::string& body) { return "  - type: tcpip\n    ip: 127.0.0.1\n" + body; }

const std::string kSmallBoard = "board:\n  type: simulated\n  outputs: 2\n  inputs: 1\n  width: 64\n  height: 36\n";

// A server that should not start: its exit status within a generous limit,
// -1 when it kept running.
int ExitStatus(ServerProcess& p)
{
    int status = -1;
    if (!p.Wait(30s, status)) return -1;
    return status;
}

// One server's configuration: a VDCP listener, its log and database in
// folders of their own, optionally the status page.
std::string ServerConfig(const TempDir& dir, const std::string& name, int vdcpPort, int httpPort,
                         const std::string& database)
{
    return "log-files-path: " + dir / (name + "-logs") + "\n"
           "database:\n  path: " + database + "\n"
           "storage:\n  path: " + dir.Path() + "\n" +
           kSmallBoard +
           "interfaces:\n" + Entry("    port: " + std::to_string(vdcpPort) + "\n") +
           (httpPort ? "http:\n  ip: 127.0.0.1\n  port: " + std::to_string(httpPort) + "\n" : std::string());
}

bool AnswersVdcp(int port)
{
    VDCPClient c;
    return c.Connect("127.0.0.1", port) && c.QueryStatus().ok;
}

int HttpStatus(int port, const std::string& path)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(10);
    c.set_read_timeout(10);
    auto r = c.Get(path.c_str());
    return r ? r->status : -1;
}

}  // namespace

TEST(Program, StartsTheConfiguredListenersAndStopsCleanlyOnSigint)
{
    TempDir dir;
    int vdcp = FreeLoopbackPort(), quarn = FreeLoopbackPort();
    while (quarn == vdcp) quarn = FreeLoopbackPort();
    std::string config =
        "log-files-path: " + dir / "logs" + "\n"
        "log-level: debug\n"
        "database:\n  path: " + dir / "db" + "\n" +
        "storage:\n  path: " + dir.Path() + "\n" +
        kSmallBoard +
        "interfaces:\n" +
        Entry("    port: " + std::to_string(vdcp) + "\n    protocol: vdcp\n") +
        Entry("    port: " + std::to_string(quarn) + "\n    protocol: QuArN\n    device-index: 1\n") +
        "  - type: com\n    port-name: /dev/ttyS0\n";   // recognised, never served
    std::string path = dir.Write("config.yaml", config);

    ServerProcess p(dir.Path(), path);
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(WaitUntilRunning(p)) << p.Stdout() << p.Stderr();

    std::string out = p.Stdout();
    EXPECT_NE(std::string::npos, out.find("0.7.5"));
    EXPECT_EQ(0u, out.find("zezeruviv"));
    EXPECT_NE(std::string::npos, out.find("Reading configuration from " + path + " ... OK\n"));
    EXPECT_NE(std::string::npos, out.find("Number of Network Servers: 2\n" + kRule));

    std::string logFile = TodaysLogFile(dir / "logs");
    // The listener table is the last of start-up's lines.
    std::string log = LogShowing(logFile, {"INFO : 127.0.0.1 port " + std::to_string(vdcp) + " (NO ERRORS)\n",
                                           "INFO : 127.0.0.1 port " + std::to_string(quarn) + " (NO ERRORS)\n"});
    EXPECT_NE(std::string::npos, log.find("INFO : -------------- INIT VDCP SERVER --------------\n"));
    EXPECT_NE(std::string::npos, log.find("INFO : 127.0.0.1 port " + std::to_string(vdcp) + " (NO ERRORS)\n"));
    EXPECT_NE(std::string::npos, log.find("INFO : 127.0.0.1 port " + std::to_string(quarn) + " (NO ERRORS)\n"));
    EXPECT_NE(std::string::npos, log.find("(QUARN) Network Server started."));
    EXPECT_EQ(std::string::npos, log.find("ERROR: ")) << log;
    EXPECT_TRUE(WaitForFile(dir / "db/Storage.db", 20s));
    // Nothing of the server's lands in its working folder.
    EXPECT_FALSE(boost::filesystem::exists(dir / "Logs"));
    EXPECT_FALSE(boost::filesystem::exists(dir / "Storage.db"));

    int quarnClient = ConnectLoopback(quarn);
    EXPECT_GE(quarnClient, 0);
    int silent = ConnectLoopback(vdcp);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(p.WaitForStderr("VDCP Recv Thread started", 10s));

    p.Interrupt();
    int status = -1;
    ASSERT_TRUE(p.Wait(30s, status)) << "the silent client held the server up";
    EXPECT_EQ(0, status);
    log = ReadFileText(logFile);
    std::string v = "127.0.0.1:" + std::to_string(vdcp);
    EXPECT_TRUE(AppearsInOrder(log, v + " Connection interrupted.\n", v + " Network Server finished.\n")) << log;
    EXPECT_NE(std::string::npos, log.find("VDCP Recv Thread finished on socket"));
    char b;
    EXPECT_EQ(0, recv(silent, &b, 1, 0));
    close(silent);
    close(quarnClient);
}

// A configuration the server cannot run with stops it before it listens on
// anything or touches a database, with status 2 and one line on standard
// error (and in the log, once the file has said where that is) naming the
// file, the line and the key.
TEST(Program, ABrokenConfigurationIsRefusedBeforeAnythingListens)
{
    TempDir dir;
    const int port = FreeLoopbackPort();
    const std::string P = std::to_string(port);
    // Line numbers below count in this text.
    const std::string base = "log-files-path: " + dir / "logs" + "\n"   // 1
                             "database:\n"                               // 2
                             "  path: " + dir / "db" + "\n"              // 3
                             "board:\n"                                  // 4
                             "  type: simulated\n"                       // 5
                             "  outputs: 2\n"                            // 6
                             "  width: 64\n"                             // 7
                             "  height: 36\n"                            // 8
                             "interfaces:\n"                             // 9
                             "  - type: tcpip\n"                         // 10
                             "    ip: 127.0.0.1\n"                       // 11
                             "    port: " + P + "\n"                     // 12
                             "    protocol: vdcp\n";                     // 13
    struct Case {
        std::string from, to;               // one change to the good text
        std::vector<std::string> report;    // what standard error says after "... in <file>"
        bool logged = true;                 // the log folder is known by then
        bool readOk = false;                // the file reads, the fault shows against the board
    };
    const std::string second = "  - type: tcpip\n    ip: 127.0.0.1\n";
    const std::vector<Case> cases = {
        {"protocol: vdcp\n", "protocol: vdcp\n" + second + "    port: 40O2\n",
         {" line 16: \"port\" must be a TCP port number (1-65535), found \"40O2\"\n"}},
        {"  height: 36\n", "  height: 36\n  frame-rate: 25fps\n",
         {" line 9: \"frame-rate\" must be a frame rate such as 25, 29.97, 59.94 or 30000/1001",
          "found \"25fps\""}},
        {"type: simulated", "type: simulted", {" line 5: \"type\" must be \"linux\" or \"simulated\", found \"simulted\""}},
        {"  width: 64\n", "  width: sixty\n", {" line 7: \"width\" must be a whole number from 2 to 8192"}},
        {"path: " + dir / "db", "path: " + dir / "no/db",
         {" line 3: \"path\" folder \"" + dir / "no/db" + "\" does not exist and cannot be created"}},
        {"log-files-path: " + dir / "logs", "log-files-path: " + dir / "no/logs",
         {" line 1: \"log-files-path\" folder \"" + dir / "no/logs" + "\" does not exist and cannot be created"},
         false},
        {"ip: 127.0.0.1", "ip: 127.0.0.300", {" line 11: \"ip\" must be a dotted IPv4 address"}},
        {"protocol: vdcp", "protocol: qaurn",
         {" line 13: \"protocol\" must be \"vdcp\" or \"quarn\", found \"qaurn\""}},
        {"protocol: vdcp", "protocol: quarn", {" line 10: a Quarn interface needs a \"device-index\""}},
        {"protocol: vdcp", "protocol: quarn\n    device-index: 3",
         {" line 10: \"device-index\" 3 names no output device: the board has 2 output(s)"}, true, true},
        {"protocol: vdcp\n", "protocol: vdcp\n" + second + "    port: " + P + "\n",
         {" line 16: \"port\" " + P + " on 127.0.0.1 clashes with the listener on 127.0.0.1 at line 10"}},
        {"protocol: vdcp\n", "protocol: vdcp\n  - ip: 127.0.0.1\n", {" line 14: an interface needs a \"type\""}},
        {"protocol: vdcp\n", "protocol: vdcp\ndecoder-threads: many\n",
         {" line 14: \"decoder-threads\" must be \"auto\", \"measured\" or a count from 1 to 64, found \"many\""}},
        {"protocol: vdcp\n", "protocol: vdcp\nlog-level: loud\n",
         {" line 14: \"log-level\" must be \"debug\", \"info\", \"warn\" or \"error\", found \"loud\""}},
        {"protocol: vdcp\n", "protocol: vdcp\nidle-picture: grey\n",
         {" line 14: \"idle-picture\" must be \"black\" or \"white\", found \"grey\""}},
        {"protocol: vdcp\n", "protocol: vdcp\ntimecode: df\n",
         {" line 14: \"timecode\" must be \"drop-frame\" or \"non-drop-frame\", found \"df\""}},
        {"  height: 36\n", "  height: [36\n", {" line ", ": the file is not valid YAML"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        boost::filesystem::remove_all(dir / "logs");
        boost::filesystem::remove_all(dir / "db");
        std::string text = base;
        ASSERT_NE(std::string::npos, text.find(c.from));
        text.replace(text.find(c.from), c.from.size(), c.to);
        const std::string path = dir.Write("config.yaml", text);

        ServerProcess p(dir.Path(), path);
        ASSERT_TRUE(p.Start());
        EXPECT_EQ(2, ExitStatus(p));
        const std::string err = p.Stderr(), out = p.Stdout();
        const size_t at = err.find("Configuration error in " + path);
        ASSERT_NE(std::string::npos, at) << err;
        for (const std::string& r : c.report)
            EXPECT_NE(std::string::npos, err.find(r, at)) << err;
        EXPECT_NE(std::string::npos,
                  out.find("Reading configuration from " + path + (c.readOk ? " ... OK\n" : " ... FAILED\n")))
            << out;
        EXPECT_EQ(std::string::npos, out.find("Number of Network Servers")) << out;
        EXPECT_EQ(std::string::npos, err.find("Network Server started")) << err;
        EXPECT_FALSE(boost::filesystem::exists(dir / "db/Storage.db"));
        // Nothing falls back to the working folder.
        EXPECT_FALSE(boost::filesystem::exists(dir / "Logs"));
        EXPECT_FALSE(boost::filesystem::exists(dir / "Storage.db"));
        EXPECT_FALSE(boost::filesystem::exists(dir / "no"));
        if (c.logged) {
            EXPECT_NE(std::string::npos,
                      ReadFileText(TodaysLogFile(dir / "logs")).find("ERROR: Configuration error in " + path));
        }
        EXPECT_EQ(-1, ConnectLoopback(port));
    }

    // A file named on the command line must be there.
    const std::string absent = dir / "absent.yaml";
    ServerProcess p(dir.Path(), absent);
    ASSERT_TRUE(p.Start());
    EXPECT_EQ(2, ExitStatus(p));
    EXPECT_NE(std::string::npos, p.Stderr().find("Configuration error in " + absent +
                                                 ": the file cannot be read (No such file or directory)"))
        << p.Stderr();
    EXPECT_FALSE(boost::filesystem::exists(dir / "Logs"));
}

TEST(Program, WithoutAnArgumentOrDefaultFileListensOnPort4002OfEveryAddress)
{
    if (boost::filesystem::exists("/etc/zezeruviv/config.yaml")) GTEST_SKIP() << "this machine has a configuration";
    int probe = ConnectLoopback(4002);
    if (probe >= 0) {
        close(probe);
        GTEST_SKIP() << "something else listens on port 4002 here";
    }
    TempDir dir;
    ServerProcess p(dir.Path(), "");
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(WaitUntilRunning(p)) << p.Stdout() << p.Stderr();

    std::string out = p.Stdout();
    EXPECT_NE(std::string::npos, out.find("Reading configuration from /etc/zezeruviv/config.yaml ... no such file: "
                                          "the defaults are used.\nOK\n"));
    int c = ConnectLoopback(4002);
    EXPECT_GE(c, 0);
    // The log and the database go to the working directory.
    std::string log = LogShowing(TodaysLogFile(dir.Path()), {"127.0.0.1 port 4002 (NO ERRORS)\n"});
    EXPECT_NE(std::string::npos, log.find("127.0.0.1 port 4002 (NO ERRORS)\n"));

    p.Interrupt();
    int status = -1;
    ASSERT_TRUE(p.Wait(30s, status));
    EXPECT_EQ(0, status);
    if (c >= 0) close(c);
}

// A second server started on what the first holds (its VDCP port, its
// database, its status page port) stops at once with status 1 and says
// what is taken; the first goes on serving.
TEST(Program, ASecondServerOnTakenPortsOrDatabaseExitsAndTheFirstServesOn)
{
    TempDir dir;
    const int vdcp = FreeLoopbackPort();
    int http = FreeLoopbackPort(), other = FreeLoopbackPort();
    while (http == vdcp) http = FreeLoopbackPort();
    while (other == vdcp || other == http) other = FreeLoopbackPort();
    const std::string firstDb = dir / "first-db";

    // Each process in a working folder of its own (its standard output and error).
    boost::filesystem::create_directories(dir / "first-run");
    ServerProcess first(dir / "first-run", dir.Write("first.yaml", ServerConfig(dir, "first", vdcp, http, firstDb)));
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(WaitUntilRunning(first)) << first.Stdout() << first.Stderr();
    ASSERT_TRUE(AnswersVdcp(vdcp));
    ASSERT_EQ(200, HttpStatus(http, "/status"));

    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> report;
    };
    const std::vector<Case> cases = {
        {"same VDCP port", ServerConfig(dir, "port", vdcp, 0, dir / "port-db"),
         {"Cannot start the VDCP listener on 127.0.0.1:" + std::to_string(vdcp) +
          ": Error binding socket with code 98 (address already in use)"}},
        {"same database", ServerConfig(dir, "db", other, 0, firstDb),
         {"The database " + firstDb + "/Storage.db is in use by another server (process " +
              std::to_string(first.Pid()) + ", ",
          "zezeruviv), which holds its lock " + firstDb + "/Storage.db.lock"}},
        {"same status page port", ServerConfig(dir, "http", other, http, dir / "http-db"),
         {"Status page: cannot listen on 127.0.0.1:" + std::to_string(http) + ": address already in use"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boost::filesystem::create_directories(dir / (c.name + "-run"));
        ServerProcess second(dir / (c.name + "-run"), dir.Write(c.name + ".yaml", c.config));
        ASSERT_TRUE(second.Start());
        EXPECT_EQ(1, ExitStatus(second));
        for (const std::string& r : c.report) EXPECT_NE(std::string::npos, second.Stderr().find(r)) << second.Stderr();
        EXPECT_EQ(std::string::npos, second.Stdout().find("Number of Network Servers")) << second.Stdout();

        EXPECT_TRUE(first.Running());
        EXPECT_TRUE(AnswersVdcp(vdcp));
        // Every poll reaches the first server, not one of two sharing the port.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(200, HttpStatus(http, "/status"));
    }
    EXPECT_EQ(std::string::npos, first.Stderr().find("ERROR: ")) << first.Stderr();

    first.Interrupt();
    int status = -1;
    ASSERT_TRUE(first.Wait(30s, status));
    EXPECT_EQ(0, status);
}

// The idle picture chosen in the configuration goes to air on every output,
// whatever the protocol's own idle picture.
TEST(Program, IdlePictureSettingPaintsTheIdleOutputs)
{
    const auto all = [](const FrameRecord& r, uint8_t luma) {
        return std::all_of(std::begin(r.thumb), std::end(r.thumb), [luma](uint8_t y) { return y == luma; });
    };
    // What the output showed once its loop ran: the buffers queued at
    // streaming start go out first as they were mapped (all zero).
    const auto IdleRecords = [&all](std::vector<FrameRecord> recs) {
        auto first = std::find_if(recs.begin(), recs.end(), [&all](const FrameRecord& r) { return !all(r, 0); });
        recs.erase(recs.begin(), first);
        return recs;
    };
    {
        // A VDCP port idles white of its own.
        PlayoutServer::Options o;
        o.idlePicture = "black";
        PlayoutServer server(o);
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        auto client = server.Connect();
        ASSERT_TRUE(client->Connected());
        ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(1).data);
        const std::string log = server.FrameLogPath(0);
        ASSERT_TRUE(WaitFor([&] { return IdleRecords(ReadFrameLog(log)).size() >= 10; }, 30s));
        for (const FrameRecord& r : IdleRecords(ReadFrameLog(log))) EXPECT_TRUE(all(r, 0x10)) << "period " << r.period;
        EXPECT_TRUE(server.Stop());
    }
    {
        // A Quarn channel idles black of its own.
        PlayoutServer::Options o;
        o.idlePicture = "white";
        o.quarnOutput = 2;
        PlayoutServer server(o);
        std::string error;
        ASSERT_TRUE(server.Start(error)) << error;
        int quarn = ConnectLoopback(server.QuarnPort());
        ASSERT_GE(quarn, 0);
        const std::string log = server.FrameLogPath(1);
        ASSERT_TRUE(WaitFor([&] { return IdleRecords(ReadFrameLog(log)).size() >= 10; }, 30s));
        for (const FrameRecord& r : IdleRecords(ReadFrameLog(log))) EXPECT_TRUE(all(r, 0xEB)) << "period " << r.period;
        close(quarn);
        EXPECT_TRUE(server.Stop());
    }
}

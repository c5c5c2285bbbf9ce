#include "server/VDCPServer.h"

#include "board/SimBoard.h"
#include "fixtures/LogCapture.h"
#include "fixtures/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Runs f on another thread; false if it has not returned within `limit`.
template <typename F>
bool FinishesWithin(F f, std::chrono::seconds limit)
{
    auto done = std::async(std::launch::async, f);
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST(ServerDevices, EnumeratesOutputsAndInputsOfTheBoard)
{
    SimBoardConfig cfg;
    cfg.outputs = 2;
    cfg.inputs = 1;
    ScopedBoard board(std::make_shared<SimBoard>(cfg));
    VDCPServer srv;
    ASSERT_EQ(2u, srv.OutputDevices().size());
    ASSERT_EQ(1u, srv.InputDevices().size());
    EXPECT_STREQ("/dev/video0", srv.OutputDevices()[0]);
    EXPECT_STREQ("/dev/video2", srv.InputDevices()[0]);

    EXPECT_STREQ("/dev/video1", srv.GetDevNameByPortNum(2));
    EXPECT_STREQ("/dev/video2", srv.GetDevNameByPortNum(0x81));
    EXPECT_EQ(nullptr, srv.GetDevNameByPortNum(0));
    EXPECT_EQ(nullptr, srv.GetDevNameByPortNum(0x80));
    EXPECT_EQ(nullptr, srv.GetDevNameByPortNum(3));
    EXPECT_EQ(nullptr, srv.GetDevNameByPortNum(0x82));
}

TEST(ServerDevices, ScanStopsAtTheFirstMissingNode)
{
    SimBoardConfig cfg;
    cfg.outputs = 3;
    cfg.inputs = 1;
    auto sim = std::make_shared<SimBoard>(cfg);
    sim->RemoveNode(0);
    ScopedBoard board(sim);
    VDCPServer srv;
    EXPECT_TRUE(srv.OutputDevices().empty());
    EXPECT_TRUE(srv.InputDevices().empty());
}

TEST(ServerListeners, StartListAndRefuseDuplicates)
{
    LogCapture log;
    VDCPServer srv;
    int port = FreeLoopbackPort();
    ASSERT_TRUE(srv.StartServer("127.0.0.1", port, protoVDCP, nullptr));
    EXPECT_EQ(vdNoError, srv.GetError());
    EXPECT_FALSE(srv.StartServer("127.0.0.1", port, protoVDCP, nullptr));
    EXPECT_EQ(vdServerExists, srv.GetError());
    EXPECT_FALSE(srv.StartServer("127.0.0.1", port + 1, protoQuarn, nullptr));
    EXPECT_EQ(vdWrongSrvInitParams, srv.GetError());
    EXPECT_FALSE(srv.StartServer("not-an-address", port + 1, protoVDCP, nullptr));
    EXPECT_EQ(1u, srv.ServersCount());

    SRVINFO* table = nullptr;
    ASSERT_EQ(1, srv.GetServersInfo(&table));
    EXPECT_STREQ("127.0.0.1", table[0].ip);
    EXPECT_EQ(port, table[0].port);
    EXPECT_EQ(nullptr, table[0].errMsg);
    delete[] table;
    EXPECT_EQ(0, srv.GetBadServersInfo(&table));
    EXPECT_EQ(nullptr, table);

    int client = ConnectLoopback(port);
    EXPECT_GE(client, 0);
    EXPECT_TRUE(log.WaitFor("VDCP Recv Thread started on socket", 5s));
    close(client);
    EXPECT_TRUE(log.WaitFor("VDCP Recv Thread finished on socket", 5s));
    EXPECT_TRUE(log.Text().find("127.0.0.1:" + std::to_string(port) + " (VDCP) Network Server started.\n") !=
                std::string::npos);

    EXPECT_FALSE(srv.DeleteServer(5));
    EXPECT_TRUE(srv.DeleteServer(0));
    EXPECT_EQ(0u, srv.ServersCount());
    EXPECT_EQ(-1, ConnectLoopback(port));
}

TEST(ServerListeners, PortInUseFailsWithTheBindError)
{
    LogCapture log;
    PortHolder other;
    VDCPServer srv;
    EXPECT_FALSE(srv.StartServer("127.0.0.1", other.port, protoVDCP, nullptr));
    EXPECT_EQ(vdSystemError, srv.GetError());
    ASSERT_NE(nullptr, srv.GetErrorText());
    EXPECT_STREQ("Error binding socket with code 98 (address already in use)", srv.GetErrorText());
    EXPECT_NE(std::string::npos, log.Text().find("127.0.0.1:" + std::to_string(other.port) +
                                                 " Error binding socket with code 98 (address already in use)\n"));
    EXPECT_EQ(0u, srv.ServersCount());
}

TEST(ServerListeners, SilentClientsDoNotDelayTeardown)
{
    LogCapture log;
    std::string quarnDev = "/dev/video0";
    int vdcpPort = FreeLoopbackPort();
    int quarnPort = FreeLoopbackPort();
    int c1 = -1, c2 = -1;
    {
        VDCPServer srv;
        ASSERT_TRUE(srv.StartServer("127.0.0.1", vdcpPort, protoVDCP, nullptr));
        ASSERT_TRUE(srv.StartServer("127.0.0.1", quarnPort, protoQuarn, quarnDev.c_str()));
        c1 = ConnectLoopback(vdcpPort);
        c2 = ConnectLoopback(quarnPort);
        ASSERT_GE(c1, 0);
        ASSERT_GE(c2, 0);
        ASSERT_TRUE(log.WaitFor("Quarn Recv Thread started", 5s));
        ASSERT_TRUE(log.WaitFor("VDCP Recv Thread started", 5s));
        EXPECT_TRUE(FinishesWithin([&] { srv.DeleteAllServers(); }, std::chrono::seconds(20)));
        EXPECT_EQ(0u, srv.ServersCount());
    }
    std::string text = log.Text();
    std::string v = "127.0.0.1:" + std::to_string(vdcpPort);
    std::string q = "127.0.0.1:" + std::to_string(quarnPort);
    EXPECT_TRUE(AppearsInOrder(text, v + " Terminating Server...\n", v + " Connection interrupted.\n"));
    EXPECT_TRUE(AppearsInOrder(text, v + " Connection interrupted.\n", v + " Network Server finished.\n"));
    EXPECT_TRUE(AppearsInOrder(text, q + " Connection interrupted.\n", q + " Network Server finished.\n"));
    EXPECT_NE(std::string::npos, text.find("Quarn Recv Thread terminated on socket"));
    // The server closed both connections: the clients read end of stream.
    char b;
    EXPECT_EQ(0, recv(c1, &b, 1, 0));
    EXPECT_EQ(0, recv(c2, &b, 1, 0));
    close(c1);
    close(c2);
}

TEST(ServerListeners, EveryHostAddressGetsAListener)
{
    char** table = nullptr;
    int n = VDCPServer::GetInterfacesTable(&table);
    ASSERT_GT(n, 0);
    bool loopback = false;
    for (int i = 0; i < n; ++i) {
        loopback |= std::string(table[i]) == "127.0.0.1";
        free(table[i]);
    }
    free(table);
    EXPECT_TRUE(loopback);

    VDCPServer srv;
    int port = FreeLoopbackPort();
    EXPECT_EQ(n, srv.StartVDCPServers(port, protoQuarn));
    int c = ConnectLoopback(port);
    EXPECT_GE(c, 0);
    close(c);
}

TEST(ServerListeners, StopWinsAtEveryMomentOfTheAcceptLoop)
{
    LogCapture log;
    VDCPServer srv;
    int port = FreeLoopbackPort();
    // Clients arrive while the listener is stopped, so the stop lands on
    // every point of the loop (listen, wait, accept, reaping) over the runs.
    for (int i = 0; i < 12; i++) {
        ASSERT_TRUE(srv.StartServer("127.0.0.1", port, protoVDCP, nullptr));
        std::atomic<bool> knocking{true};
        std::thread knocker([&] {
            while (knocking) {
                int c = ConnectLoopback(port);
                if (c >= 0) close(c);
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        bool finished = FinishesWithin([&] { srv.DeleteServer(0); }, std::chrono::seconds(20));
        knocking = false;
        knocker.join();
        ASSERT_TRUE(finished) << "DeleteServer hangs on run " << i;
    }
    EXPECT_EQ(0u, srv.ServersCount());
}

TEST(ServerListeners, AcceptWithoutDescriptorsBacksOffAndRecovers)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's own thread opens and closes files now and then, so the
    // process cannot be held out of descriptors reliably.
    GTEST_SKIP();
#endif
    LogCapture log;
    VDCPServer srv;
    int port = FreeLoopbackPort();
    ASSERT_TRUE(srv.StartServer("127.0.0.1", port, protoVDCP, nullptr));
    // The listener's last log line before it waits: from here on it opens no
    // file (the log) that could leave a free descriptor behind when closed.
    ASSERT_TRUE(log.WaitFor("(VDCP) Network Server started.", 10s));

    // Client sockets are made first: under the lowered limit the process
    // can make no descriptor at all, so the listener's accept fails (EMFILE).
    int clients[1];   // one: the listen backlog holds one pending connection
    for (int& c : clients) ASSERT_GE(c = socket(AF_INET, SOCK_STREAM, 0), 0);
    rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    // The lowest free descriptor number: with the limit there, none can be made.
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int c : clients) connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // The log itself cannot open its file meanwhile: the listener table
    // tells. It is read over and over while the listener keeps failing.
    int seen = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         seen < 20 && std::chrono::steady_clock::now() < deadline;) {
        SRVINFO info;
        ASSERT_TRUE(srv.GetServerInfo(0, info));
        if (info.errMsg) {
            EXPECT_STREQ("Error accepting connection with code: 24", info.errMsg);
            EXPECT_EQ(vdSystemError, info.error);
            seen++;
        }
        free(info.errMsg);
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(20, seen);
    EXPECT_TRUE(log.WaitFor("Accepting connections again.", 10s));
    EXPECT_TRUE(log.WaitFor("VDCP Recv Thread started on socket", 10s));
    for (int c : clients) close(c);
    EXPECT_TRUE(FinishesWithin([&] { srv.DeleteServer(0); }, std::chrono::seconds(20)));
}

// A site reconnecting all its automation clients at the same moment: the
// kernel completes every handshake at once instead of dropping SYNs that
// the clients would only retry a second or more later.
TEST(ServerListeners, ManyClientsConnectingAtOnceAreAllTakenAtOnce)
{
    LogCapture log;
    VDCPServer srv;
    const int port = FreeLoopbackPort();
    ASSERT_TRUE(srv.StartServer("127.0.0.1", port, protoVDCP, nullptr));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> clients;
    for (int i = 0; i < 32; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        clients.push_back({s, POLLOUT, 0});
    }
    // A dropped SYN is first retried after one second: every connection must
    // be established well before that.
    size_t connected = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 800ms;
         connected < clients.size() && std::chrono::steady_clock::now() < deadline;) {
        poll(clients.data(), clients.size(), 50);
        connected = 0;
        for (pollfd& c : clients) {
            int err = -1;
            socklen_t len = sizeof(err);
            if ((c.revents & POLLOUT) && getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
                ++connected;
                c.events = 0;   // done: poll no more for it
            } else if (c.events == 0) {
                ++connected;
            }
        }
    }
    EXPECT_EQ(clients.size(), connected);
    for (const pollfd& c : clients) close(c.fd);
}

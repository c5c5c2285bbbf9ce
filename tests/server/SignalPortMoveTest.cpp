// Open Port moving a signal port between the command ports of two
// connections, with the other connection acting at the worst moment.
#include "server/VDCPServer.h"

#include "board/SimBoard.h"
#include "fixtures/LogCapture.h"
#include "vdcp/VDCPComPort.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

namespace {

constexpr BYTE kOpenPort[2] = {0x30, 0x01};
constexpr BYTE kClosePort[2] = {0x20, 0x21};
constexpr BYTE kSelectPort[2] = {0x20, 0x22};

// Runs one frame on `port`: the reply's first data byte for a reply, -1 for ACK.
int Exec(VDCPComPort& port, const BYTE (&cmd)[2], BYTE portNum)
{
    BYTE buf[VDCP_RECV_BUFFER] = {VDCP_STX, 3, cmd[0], cmd[1], portNum};
    VDCPCommand& com = *reinterpret_cast<VDCPCommand*>(buf);
    com.CalcCS();
    return port.ExecVDCPCommand(com) > 0 ? buf[4] : -1;
}

// A server that lets a test act as another connection right after a move
// has been made and before the command port that asked for it goes on.
class MoveHookServer : public VDCPServer {
public:
    std::function<void()> afterMove;   // runs once

    bool TryMoveSignalPort(VDCPComPort* moveTo, BYTE portNum) override
    {
        const bool moved = VDCPServer::TryMoveSignalPort(moveTo, portNum);
        if (moved && afterMove) {
            std::function<void()> f = std::move(afterMove);
            afterMove = nullptr;
            f();
        }
        return moved;
    }
};

struct TwoClients : ::testing::Test {
    TwoClients() : board(MakeBoard()), a(*srv.GetFreeVDCPComPort()), b(*srv.GetFreeVDCPComPort()) {}

    static std::shared_ptr<SimBoard> MakeBoard()
    {
        SimBoardConfig cfg;
        cfg.outputs = 1;
        cfg.inputs = 0;
        return std::make_shared<SimBoard>(cfg);
    }

    LogCapture log;
    ScopedBoard board;
    MoveHookServer srv;
    VDCPComPort& a;   // both attached, owned by the server
    VDCPComPort& b;
};

}  // namespace

TEST_F(TwoClients, OpenPortTakesThePortFromTheOtherConnection)
{
    ASSERT_EQ(1, Exec(b, kOpenPort, 1));
    ASSERT_EQ(-1, Exec(b, kSelectPort, 1));
    ASSERT_NE(nullptr, b.SelectedPort());

    EXPECT_EQ(1, Exec(a, kOpenPort, 1));
    EXPECT_EQ(1u, a.SignalPortsCount());
    EXPECT_EQ(0u, b.SignalPortsCount());
    EXPECT_EQ(nullptr, b.SelectedPort());   // the giver no longer reaches it
    EXPECT_EQ(1, Exec(a, kOpenPort, 1));    // held already: nothing moves
    EXPECT_EQ(1u, a.SignalPortsCount());
}

// The other connection takes the port back and closes it between the move
// and the answer to the first: the first must neither use the closed port
// nor grant a port it does not hold.
TEST_F(TwoClients, PortTakenBackAndClosedBeforeTheGrantIsNotGranted)
{
    ASSERT_EQ(1, Exec(b, kOpenPort, 1));
    srv.afterMove = [this] {
        ASSERT_EQ(1, Exec(b, kOpenPort, 1));
        ASSERT_EQ(-1, Exec(b, kClosePort, 1));
        ASSERT_EQ(0u, b.SignalPortsCount());
    };
    EXPECT_EQ(0, Exec(a, kOpenPort, 1));
    EXPECT_EQ(0u, a.SignalPortsCount());
    EXPECT_EQ(nullptr, a.SelectedPort());
    EXPECT_NE(std::string::npos, log.Text().find("Port 1: OPEN PORT: taken by another connection before it was granted.\n"));
    // The device is free again: a later Open Port opens it anew.
    EXPECT_EQ(1, Exec(a, kOpenPort, 1));
    EXPECT_EQ(1u, a.SignalPortsCount());
}

// Two connections fighting over one port, opening, selecting and closing it
// as fast as they can: every command finds a port it holds or none, never
// one that has gone (run under AddressSanitizer to see a stale use), and the
// device is never opened by both at once (its sound card refuses a second
// open).
TEST_F(TwoClients, ConnectionsFightingOverOnePortNeverUseAGonePort)
{
    constexpr int kRounds = 60;
    auto fight = [](VDCPComPort& port) {
        for (int i = 0; i < kRounds; ++i) {
            const int grant = Exec(port, kOpenPort, 1);
            EXPECT_TRUE(grant == 0 || grant == 1);
            Exec(port, kSelectPort, 1);
            if (i % 3 == 2) Exec(port, kClosePort, 1);
        }
    };
    std::thread other([&] { fight(b); });
    fight(a);
    other.join();
    EXPECT_LE(a.SignalPortsCount() + b.SignalPortsCount(), 1u);
    EXPECT_FALSE(log.Contains("Cannot open audio device"));
}

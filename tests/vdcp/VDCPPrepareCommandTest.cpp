// Prepare ID to Play on a command port of its own (no server): answered
// ACK in both ID forms, and a port with no catalogue says so once.
#include "vdcp/VDCPComPort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

VDCPCommand& Build(BYTE* buf, BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data)
{
    buf[0] = VDCP_STX;
    buf[1] = BYTE(2 + data.size());
    buf[2] = cmd1;
    buf[3] = cmd2;
    if (!data.empty()) memcpy(buf + 4, data.data(), data.size());
    VDCPCommand& com = *reinterpret_cast<VDCPCommand*>(buf);
    com.CalcCS();
    return com;
}

uint64_t Ps3(VDCPComPort& port)
{
    BYTE buf[VDCP_RECV_BUFFER] = {};
    VDCPCommand& com = Build(buf, 0x30, 0x05, {0x24});
    EXPECT_GT(port.ExecVDCPCommand(com), 0);
    uint64_t ps3 = 0;
    for (int i = 0; i < 5; ++i) ps3 |= uint64_t(buf[5 + i]) << (8 * i);
    return ps3;
}

}  // namespace

TEST(VDCPPrepareCommand, WithoutACatalogueBothFormsAnswerAckAndReportASystemErrorOnce)
{
    VDCPComPort port(nullptr);
    struct Case {
        BYTE cmd1;
        std::vector<BYTE> data;
    } cases[] = {{0x50, {'P', 'R', 'E', 'P', '0', '0', '0', '1'}}, {0xD0, {4, 'P', 'R', 'E', 'P'}}};
    for (const Case& c : cases) {
        BYTE buf[VDCP_RECV_BUFFER] = {};
        EXPECT_EQ(port.ExecVDCPCommand(Build(buf, c.cmd1, 0x66, c.data)), 0);
        EXPECT_EQ(Ps3(port), uint64_t(ps3_SystemError));
        EXPECT_EQ(Ps3(port), 0u);
    }
}

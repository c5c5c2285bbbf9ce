// The frames of the catalogue and identity commands on a command port of
// its own (no server): reply layouts, and the status bits of frames that
// are too short or reach no catalogue.
#include "vdcp/VDCPComPort.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Frame {
    BYTE buf[VDCP_RECV_BUFFER] = {};
    Frame(BYTE cmd1, BYTE cmd2, const std::vector<BYTE>& data = {})
    {
        buf[0] = VDCP_STX;
        buf[1] = BYTE(2 + data.size());
        buf[2] = cmd1;
        buf[3] = cmd2;
        if (!data.empty()) memcpy(buf + 4, data.data(), data.size());
        Com().CalcCS();
    }
    VDCPCommand& Com() { return *reinterpret_cast<VDCPCommand*>(buf); }
    std::vector<BYTE> Data() const { return std::vector<BYTE>(buf + 4, buf + 4 + (buf[1] - 2)); }
};

uint64_t Ps3(VDCPComPort& port)
{
    Frame f(0x30, 0x05, {0x24});   // status 3 with its extension
    EXPECT_GT(port.ExecVDCPCommand(f.Com()), 0);
    const std::vector<BYTE> d = f.Data();
    uint64_t ps3 = 0;
    for (size_t i = 0; i < 5 && i + 1 < d.size(); ++i) ps3 |= uint64_t(d[i + 1]) << (8 * i);
    return ps3;
}

}  // namespace

TEST(VDCPCatalogueCommands, DeviceTypeNamesTheServerInItsReply)
{
    VDCPComPort port(nullptr);
    for (BYTE cmd1 : {BYTE(0x30), BYTE(0x3F)}) {
        Frame f(cmd1, 0x08);
        const int n = port.ExecVDCPCommand(f.Com());
        ASSERT_EQ(n, int(std::strlen(kDefaultDeviceType)) + 5);
        EXPECT_EQ(f.buf[2], cmd1);
        EXPECT_EQ(f.buf[3], 0x88);
        EXPECT_TRUE(f.Com().IsCSValid());
        const std::vector<BYTE> d = f.Data();
        EXPECT_EQ(std::string(d.begin(), d.end()), kDefaultDeviceType);
    }
    EXPECT_EQ(Ps3(port), 0u);
}

TEST(VDCPCatalogueCommands, SystemStatusAnswersItsTenBytesEvenWithoutStorage)
{
    VDCPComPort port(nullptr);
    Frame f(0x30, 0x10, {0x03});   // a request byte some automations send: ignored
    ASSERT_EQ(port.ExecVDCPCommand(f.Com()), 15);
    EXPECT_EQ(f.buf[3], 0x90);
    EXPECT_TRUE(f.Com().IsCSValid());
    EXPECT_EQ(f.Data(), std::vector<BYTE>(10, 0));
    EXPECT_EQ(Ps3(port), uint64_t(ps3_SystemError));
}

TEST(VDCPCatalogueCommands, ChangesWithoutACatalogueOrWithShortFramesAreRefused)
{
    VDCPComPort port(nullptr);
    struct Case {
        const char* what;
        BYTE cmd1, cmd2;
        std::vector<BYTE> data;
        uint64_t bits;
    } cases[] = {
        {"delete without a catalogue", 0x20, 0x26, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, ps3_SystemError},
        {"rename without a catalogue", 0xA0, 0x1D, {1, 'A', 1, 'B'}, ps3_SystemError},
        {"protect without a catalogue", 0x80, 0x15, {1, 'A'}, ps3_SystemError},
        {"unprotect without a catalogue", 0x00, 0x16, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, ps3_SystemError},
        {"local disable", 0x00, 0x0C, {}, 0},
        {"local enable", 0x00, 0x0D, {}, 0},
        {"new copy without a catalogue", 0xA0, 0x1F, {1, 'A', 1, 'B', 0, 0, 0, 0, 1, 0, 0, 0}, ps3_SystemError},
        // Still not carried out here: answered ACK and reported once.
        {"freeze", 0x10, 0x03, {}, ps3_NotSupported},
        {"get from archive", 0x20, 0x27, {}, ps3_NotSupported},
    };
    for (const Case& c : cases) {
        Frame f(c.cmd1, c.cmd2, c.data);
        EXPECT_EQ(port.ExecVDCPCommand(f.Com()), 0) << c.what;
        EXPECT_EQ(Ps3(port), c.bits) << c.what;
        EXPECT_EQ(Ps3(port), 0u) << c.what << ": reported once";
    }
}

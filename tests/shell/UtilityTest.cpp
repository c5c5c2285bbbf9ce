#include "shell/Utility.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

TEST(Bcd, ConvertsAndRefusesOutOfRange)
{
    EXPECT_EQ(-1, BCDToInt(0x9A));
    EXPECT_EQ(-1, BCDToInt(0xA0));
    EXPECT_EQ(99, BCDToInt(0x99));
    EXPECT_EQ(0, BCDToInt(0x00));
    EXPECT_EQ(0x42, IntToBCD(42));
    EXPECT_EQ(0xFF, IntToBCD(100));
    EXPECT_EQ(0xFF, IntToBCD(-1));
}

TEST(Timecode, FromText)
{
    const std::pair<const char*, cTime> cases[] = {
        {"1:2:3:4", 0x01020304},
        {"10:00:00;00", 0x10000000},
        {"10:00:00", 0},
        {"100:00:00:00", 0},
        {"10:00:00:00:05", 0x10000000},
        {"00:75:00:00", 0x00750000},      // fields are not compared with 59
        {"::1:", 0x00000100},             // empty fields are 0, the last one too
        {"", 0},
        {"n/a", 0},
        {"-1:00:00:00", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, CharToCTime(c.first)) << c.first;
    EXPECT_EQ(0u, CharToCTime(nullptr));
}

TEST(Timecode, FromWire)
{
    BYTE wire[4] = {0x12, 0x34, 0x56, 0x10};
    EXPECT_EQ(0x10563412u, VdcpTimeToCTime(wire));
}

TEST(ErrorText, CopyAndReplace)
{
    EXPECT_EQ(nullptr, CopyParam(nullptr));
    EXPECT_EQ(nullptr, CopyParam(""));
    char* text = nullptr;
    CreateErrorMsg(&text, "Error binding socket with code %i", 98);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("Error binding socket with code 98", text);
    CreateErrorMsg(&text, "%s", "");
    EXPECT_EQ(nullptr, text);
    std::string longText(5000, 'x');
    CreateErrorMsg(&text, "%s", longText.c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(1023u, strlen(text));
    free(text);
    CreateErrorMsg(nullptr, "ignored");
}

namespace {

// The calling thread's time slice in ns as the kernel reports it; 0 where it does not.
long long OwnSlice()
{
    std::ifstream f("/proc/thread-self/sched");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("se.slice ", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
    return 0;
}

}  // namespace

// A connection thread asks for a short slice; a clip's decoders, started from
// it, must not inherit it.
TEST(ShortTimeSlice, HoldsForTheThreadOnlyNotForThreadsItStarts)
{
    long long before = 0, own = 0, child = 0;
    bool asked = false;
    std::thread t([&] {
        before = OwnSlice();
        asked = AskShortTimeSlice();
        own = OwnSlice();
        std::thread([&] { child = OwnSlice(); }).join();
    });
    t.join();
    ASSERT_TRUE(asked);
    if (before == 0 || before == own) GTEST_SKIP() << "this kernel keeps its own slices (before 6.12)";
    EXPECT_EQ(100000, own);
    EXPECT_EQ(before, child);
}

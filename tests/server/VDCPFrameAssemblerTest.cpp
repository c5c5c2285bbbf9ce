// The frame assembler with the time of each piece given as data: the limit
// between pieces of one frame is checked to the nanosecond, without sleeps.
#include "server/VDCPFrameAssembler.h"

#include "vdcp/VDCPClient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace std::chrono_literals;
using Step = VDCPFrameAssembler::Step;

namespace {

struct Piece {
    std::vector<BYTE> bytes;
    std::chrono::nanoseconds at;   // since the first piece
};

struct AssemblyCase {
    const char* name;
    std::vector<Piece> pieces;
    Step last;
    BYTE nak;   // flags of a refusal
};

const std::vector<BYTE> kStatus = VDCPClient::Frame(0x30, 0x05, {0x7F});
std::vector<BYTE> Part(size_t from, size_t to) { return {kStatus.begin() + long(from), kStatus.begin() + long(to)}; }

class Assembly : public ::testing::TestWithParam<AssemblyCase> {};

}  // namespace

TEST_P(Assembly, EndsAsExpected)
{
    VDCPFrameAssembler a;
    const auto t0 = VDCPFrameAssembler::Clock::time_point{} + 1h;
    Step step = Step::More;
    for (const Piece& p : GetParam().pieces) {
        ASSERT_EQ(Step::More, step) << "a piece after the frame was settled";
        const size_t n = std::min(p.bytes.size(), a.SpaceLeft());
        memcpy(a.Space(), p.bytes.data(), n);
        step = a.Received(n, t0 + p.at);
    }
    EXPECT_EQ(GetParam().last, step);
    if (step == Step::Refuse) {
        EXPECT_EQ(GetParam().nak, a.NakFlags());
    }
    if (step == Step::Frame) {
        EXPECT_EQ(0x05, a.Frame().cmd2);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Assembly,
    ::testing::Values(
        AssemblyCase{"whole", {{kStatus, 0ms}}, Step::Frame, 0},
        AssemblyCase{"two_pieces_in_time", {{Part(0, 3), 0ms}, {Part(3, kStatus.size()), 10ms}}, Step::Frame, 0},
        AssemblyCase{"two_pieces_late",
                     {{Part(0, 3), 0ms}, {Part(3, kStatus.size()), 10ms + 1ns}}, Step::Refuse, vdNakTimeout},
        AssemblyCase{"third_piece_late_counts_from_the_first",
                     {{Part(0, 2), 0ms}, {Part(2, 4), 6ms}, {Part(4, kStatus.size()), 11ms}}, Step::Refuse, vdNakTimeout},
        AssemblyCase{"no_stx", {{{0x55, 0x02, 0x03}, 0ms}}, Step::Refuse, vdNakUndefinedErr},
        AssemblyCase{"bc_below_two", {{{0x02, 0x00, 0x00}, 0ms}}, Step::Refuse, vdNakChecksumErr},
        AssemblyCase{"bad_checksum", {{{0x02, 0x03, 0x30, 0x05, 0x7F, 0x00}, 0ms}}, Step::Refuse, vdNakChecksumErr},
        AssemblyCase{"longest_frame", {{VDCPClient::Frame(0x30, 0x05, std::vector<BYTE>(252, 0)), 0ms}}, Step::Frame, 0},
        AssemblyCase{"incomplete", {{Part(0, kStatus.size() - 1), 0ms}}, Step::More, 0},
        AssemblyCase{"overrun", {{std::vector<BYTE>{0x02, 0xFF}, 0ms}, {std::vector<BYTE>(256, 0), 1ms}}, Step::Refuse,
                     vdNakOverrunErr}),
    [](const ::testing::TestParamInfo<AssemblyCase>& i) { return std::string(i.param.name); });

TEST(Assembly, AfterARefusalOrAnAnswerTheNextFrameStartsAfresh)
{
    VDCPFrameAssembler a;
    const auto t0 = VDCPFrameAssembler::Clock::time_point{} + 1h;
    memcpy(a.Space(), kStatus.data(), 3);
    ASSERT_EQ(Step::More, a.Received(3, t0));
    // Late: refused, and the late piece goes with it.
    memcpy(a.Space(), kStatus.data() + 3, kStatus.size() - 3);
    ASSERT_EQ(Step::Refuse, a.Received(kStatus.size() - 3, t0 + 50ms));
    // The timer starts again with the next piece, however much later.
    memcpy(a.Space(), kStatus.data(), kStatus.size());
    ASSERT_EQ(Step::Frame, a.Received(kStatus.size(), t0 + 10s));
    a.Discard();
    EXPECT_EQ(size_t(VDCP_RECV_BUFFER), a.SpaceLeft());
}

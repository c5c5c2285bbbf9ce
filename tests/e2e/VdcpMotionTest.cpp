// Step, Jog and Vari-play end to end: the server process on a simulated
// board, driven over TCP, and the exact frames on air read back from the
// board's as-run frame log.
#include "fixtures/ClipMaker.h"
#include "fixtures/FrameLog.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"
#include "fixtures/ToolRun.h"
#include "shell/TimecodeRule.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;

namespace {

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }

bool Acked(const Answer& a) { return a.kind == VDCPClient::ans_Ack; }

int Mark(const FrameRecord& r) { return ReadFrameNumberFromThumb(r.thumb); }

// The clip frames of the frame log from record `from` on (pictures without a
// mark left out).
std::vector<int> MarksFrom(const std::string& path, size_t from)
{
    std::vector<int> marks;
    std::vector<FrameRecord> all = ReadFrameLog(path);
    for (size_t i = from; i < all.size(); ++i)
        if (Mark(all[i]) >= 0) marks.push_back(Mark(all[i]));
    return marks;
}

// Frames of a position reply (type byte, then a wire-order timecode).
int PositionFrames(const Answer& a)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return -1;
    return int(TimecodeRule(25.0, false).Frames(VdcpTimeToCTime(const_cast<BYTE*>(&a.data[1]))));
}

class VdcpMotion : public PlayoutSuite<VdcpMotion> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 1;
        ClipSpec longGop;
        longGop.frames = 250;
        longGop.audioTracks = {1};
        // Long, open GOPs as XDCAM HD422 has them (IBBP, 12 pictures): a seek
        // lands on a key frame and must decode on to its frame.
        longGop.gop = 12;
        longGop.bFrames = 2;
        o.clips = {{"MOTION01", longGop, ""}};
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(1).data);
        ASSERT_TRUE(Acked(client->SelectPort(1)));
        ASSERT_TRUE(Acked(client->Stop()));
        client->QueryStatus();
        log = server->FrameLogPath(0);
        ASSERT_TRUE(WaitFor([&] { return !ReadFrameLog(log).empty(); }, 10s));
    }

    // Cues MOTION01 and waits for its first picture as a still.
    void CueStill(const std::vector<BYTE>& som, const std::vector<BYTE>& dur, int first)
    {
        mark = ReadFrameLog(log).size();
        ASSERT_TRUE(Acked(client->CueWithData("MOTION01", som, dur, false)));
        ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_Still; }, 30s));
        ASSERT_TRUE(WaitOnAir(first));
    }

    // Waits until `frame` has gone to air (since `mark`).
    bool WaitSeen(int frame)
    {
        return WaitFor(
            [&] {
                for (int f : MarksFrom(log, mark))
                    if (f == frame) return true;
                return false;
            },
            30s);
    }

    // Waits until `frame` is the picture on air (a still).
    bool WaitOnAir(int frame)
    {
        return WaitFor(
            [&] {
                std::vector<int> m = MarksFrom(log, mark);
                return !m.empty() && m.back() == frame;
            },
            30s);
    }

    // Sends a motion command and checks that the picture goes from the one
    // on air straight to `frame` and stays there, silent, and that the
    // position request answers it.
    void ExpectMovesTo(const std::function<Answer()>& send, int frame, BYTE ps1)
    {
        const std::vector<int> before = MarksFrom(log, mark);
        ASSERT_FALSE(before.empty());
        const int from = before.back();
        mark = ReadFrameLog(log).size();
        ASSERT_TRUE(Acked(send()));
        EXPECT_EQ(0u, client->QueryStatus().ps3);
        ASSERT_TRUE(WaitOnAir(frame)) << "from " << from << ": " << ::testing::PrintToString(MarksFrom(log, mark));
        std::this_thread::sleep_for(1200ms);   // the board writes its log out once a second
        for (int f : MarksFrom(log, mark)) EXPECT_TRUE(f == from || f == frame) << f << " on air";
        std::vector<FrameRecord> recs = ReadFrameLog(log);
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(frame, Mark(recs.back()));
        EXPECT_EQ(0.0f, recs.back().rms[0]);
        EXPECT_EQ(frame, PositionFrames(client->Position(2)));
        EXPECT_EQ(ps1, client->QueryStatus().ps1);
    }

    std::string log;
    size_t mark = 0;
};

}  // namespace

TEST_F(VdcpMotion, StepAndJogShowExactlyTheTargetFrameAndStopAtTheMarks)
{
    // Frames 50 to 149.
    CueStill(Tc(0, 0, 2, 0), Tc(0, 0, 4, 0), 50);
    const BYTE jog = ps1_Still | ps1_Jog;
    ExpectMovesTo([&] { return client->Step(); }, 51, ps1_Still);
    ExpectMovesTo([&] { return client->Jog(10); }, 61, jog);
    ExpectMovesTo([&] { return client->Jog(-7); }, 54, jog);   // back across a key frame (48, 60)
    ExpectMovesTo([&] { return client->Jog(-20); }, 50, jog);  // held at the start mark
    ExpectMovesTo([&] { return client->Jog(127); }, 149, jog); // held at the last frame
    ExpectMovesTo([&] { return client->Step(); }, 149, ps1_Still);
    ExpectMovesTo([&] { return client->Jog(-5); }, 144, jog);

    // Continue plays on from the frame the jog left, with sound again.
    mark = ReadFrameLog(log).size();
    ASSERT_TRUE(Acked(client->Continue()));
    EXPECT_EQ(ps1_PlayRecord, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_Idle; }, 30s));
    std::this_thread::sleep_for(1200ms);
    std::vector<int> played = MarksFrom(log, mark);
    ASSERT_FALSE(played.empty());
    size_t i = 0;
    while (i < played.size() && played[i] == 144) ++i;
    ASSERT_LT(i, played.size());
    for (int expect = 145; expect <= 149; ++expect, ++i) {
        ASSERT_LT(i, played.size());
        EXPECT_EQ(expect, played[i]);
    }
}

TEST_F(VdcpMotion, StepFromPlayFreezesOnTheNextFrame)
{
    CueStill(Tc(0, 0, 0, 0), Tc(0, 0, 0, 0), 0);
    ASSERT_TRUE(Acked(client->Play()));
    ASSERT_TRUE(WaitSeen(40));
    ASSERT_TRUE(Acked(client->Step()));
    std::this_thread::sleep_for(1500ms);
    std::vector<FrameRecord> recs = ReadFrameLog(log);
    const int held = Mark(recs.back());
    EXPECT_EQ(held, Mark(recs[recs.size() - 10])) << "the picture is still";
    EXPECT_EQ(held, PositionFrames(client->Position(2)));
    EXPECT_EQ(ps1_Still, client->QueryStatus().ps1);
    // It froze one frame after a picture that went out while playing.
    std::vector<int> marks = MarksFrom(log, mark);
    bool found = false;
    for (size_t i = 0; i + 1 < marks.size() && !found; ++i)
        found = marks[i + 1] == held && marks[i] == held - 1;
    EXPECT_TRUE(found);
    client->Stop();
}

TEST_F(VdcpMotion, VariPlayForwardKeepsTheCadenceAtSlowAndFastSpeeds)
{
    CueStill(Tc(0, 0, 0, 0), Tc(0, 0, 0, 0), 0);

    // Half speed from frame 0: output frame n shows frame floor(n / 2).
    mark = ReadFrameLog(log).size();
    ASSERT_TRUE(Acked(client->VariPlay(0.5)));
    EXPECT_EQ(ps1_VarPlay, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitSeen(30)) << ::testing::PrintToString(MarksFrom(log, mark));
    ASSERT_TRUE(Acked(client->Still()));
    EXPECT_EQ(ps1_Still, client->QueryStatus().ps1);
    std::this_thread::sleep_for(1200ms);
    std::vector<int> slow = MarksFrom(log, mark);
    size_t i = 0;
    while (i < slow.size() && slow[i] == 0) ++i;
    for (int f = 1; f <= 29; ++f) {
        ASSERT_LT(i + 1, slow.size());
        EXPECT_EQ(f, slow[i]) << "frame " << f;
        EXPECT_EQ(f, slow[i + 1]) << "frame " << f << " twice";
        i += 2;
    }
    const int frozen = MarksFrom(log, mark).back();
    EXPECT_EQ(frozen, PositionFrames(client->Position(2)));

    // Twice play speed from the still: every other frame.
    mark = ReadFrameLog(log).size();
    ASSERT_TRUE(Acked(client->VariPlay(2.0)));
    ASSERT_TRUE(WaitSeen(frozen + 60)) << ::testing::PrintToString(MarksFrom(log, mark));
    ASSERT_TRUE(Acked(client->Still()));
    std::this_thread::sleep_for(1200ms);
    std::vector<int> fast = MarksFrom(log, mark);
    const int held = fast.back();
    i = 0;
    while (i < fast.size() && fast[i] == frozen) ++i;
    for (int f = frozen; i < fast.size() && fast[i] != held; f = fast[i++]) EXPECT_EQ(f + 2, fast[i]) << "after " << f;
    ASSERT_LT(i, fast.size());
    EXPECT_EQ(0, (held - frozen) % 2);

    // Continue goes on at play speed from the frame after it.
    mark = ReadFrameLog(log).size();
    ASSERT_TRUE(Acked(client->Continue()));
    EXPECT_EQ(ps1_PlayRecord, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitSeen(held + 20)) << ::testing::PrintToString(MarksFrom(log, mark));
    std::vector<int> normal = MarksFrom(log, mark);
    i = 0;
    while (i < normal.size() && normal[i] == held) ++i;
    for (int f = held + 1; f <= held + 20; ++f, ++i) {
        ASSERT_LT(i, normal.size());
        EXPECT_EQ(f, normal[i]);
    }

    // At three times play speed to the clip's end: the port turns idle on
    // its last picture shown.
    ASSERT_TRUE(Acked(client->Stop()));
    CueStill(Tc(0, 0, 8, 0), Tc(0, 0, 0, 0), 200);
    ASSERT_TRUE(Acked(client->VariPlay(3.0)));
    ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 == ps1_Idle; }, 10s));
    std::this_thread::sleep_for(1200ms);
    std::vector<int> toEnd = MarksFrom(log, mark);
    ASSERT_FALSE(toEnd.empty());
    EXPECT_EQ(248, toEnd.back()) << ::testing::PrintToString(toEnd);   // 200 + 16 x 3
    client->Stop();
}

TEST_F(VdcpMotion, ReversePlayShowsEveryFrameBackwardsOnALongGopClip)
{
    CueStill(Tc(0, 0, 0, 0), Tc(0, 0, 0, 0), 0);
    ExpectMovesTo([&] { return client->Jog(100); }, 100, ps1_Still | ps1_Jog);

    // Play speed backwards: 99, 98, ... 0 one a frame, across 9 GOPs, and
    // held on the clip's first frame.
    mark = ReadFrameLog(log).size();
    ASSERT_TRUE(Acked(client->VariPlay(-1.0)));
    EXPECT_EQ(ps1_VarPlay, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitOnAir(0)) << ::testing::PrintToString(MarksFrom(log, mark));
    std::this_thread::sleep_for(1200ms);
    std::vector<int> back = MarksFrom(log, mark);
    size_t i = 0;
    while (i < back.size() && back[i] == 100) ++i;
    for (int f = 99; f >= 0; --f, ++i) {
        ASSERT_LT(i, back.size());
        ASSERT_EQ(f, back[i]) << ::testing::PrintToString(back);
    }
    for (; i < back.size(); ++i) EXPECT_EQ(0, back[i]) << "held on the first frame";
    EXPECT_EQ(0, PositionFrames(client->Position(2)));

    // Continue plays forward again from the frame after the one on air.
    mark = ReadFrameLog(log).size();
    ASSERT_TRUE(Acked(client->Continue()));
    EXPECT_EQ(ps1_PlayRecord, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitSeen(30)) << ::testing::PrintToString(MarksFrom(log, mark));
    std::vector<int> fwd = MarksFrom(log, mark);
    i = 0;
    while (i < fwd.size() && fwd[i] == 0) ++i;
    for (int f = 1; f <= 30; ++f, ++i) {
        ASSERT_LT(i, fwd.size());
        EXPECT_EQ(f, fwd[i]);
    }
    client->Stop();
}

TEST_F(VdcpMotion, RefusalsAnswerAckAndShowInTheStatus)
{
    struct Case {
        const char* what;
        std::function<Answer()> send;
        uint64_t ps3;
    };
    const std::vector<Case> nothingOnAir = {
        {"step", [&] { return client->Step(); }, ps3_PortNotActive},
        {"jog", [&] { return client->Jog(3); }, ps3_PortNotActive},
        {"vari", [&] { return client->VariPlay(0.5); }, ps3_PortNotActive},
    };
    for (const Case& c : nothingOnAir) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Acked(c.send()));
        EXPECT_EQ(c.ps3, client->QueryStatus().ps3);
    }

    CueStill(Tc(0, 0, 0, 0), Tc(0, 0, 0, 0), 0);
    const std::vector<Case> badData = {
        {"jog without its byte", [&] { return client->Send(0x10, 0x07); }, ps3_IllegalValue},
        {"vari with two bytes", [&] { return client->Send(0x10, 0x08, {0x01, 0x00}); }, ps3_IllegalValue},
        {"vari beyond three times", [&] { return client->VariPlay(3.5); }, ps3_IllegalValue},
    };
    for (const Case& c : badData) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Acked(c.send()));
        EXPECT_EQ(c.ps3, client->QueryStatus().ps3);
        EXPECT_EQ(ps1_Still | ps1_CueInitDone, client->QueryStatus().ps1) << "nothing moved";
    }
    EXPECT_EQ(0, PositionFrames(client->Position(2)));
    client->Stop();

    // A recording port does not play; a connection with no port selected.
    ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(0x81).data);
    ASSERT_TRUE(Acked(client->SelectPort(0x81)));
    for (auto send : {std::function<Answer()>([&] { return client->Step(); }),
                      std::function<Answer()>([&] { return client->Jog(-1); }),
                      std::function<Answer()>([&] { return client->VariPlay(1.0); })}) {
        EXPECT_TRUE(Acked(send()));
        EXPECT_TRUE(client->QueryStatus().ps3 & ps3_InvalidPort);
    }
    client->ClosePort(0x81);
    std::unique_ptr<VDCPClient> other = server->Connect();
    ASSERT_TRUE(other->Connected());
    EXPECT_TRUE(Acked(other->Jog(1)));
    VDCPClient::Status s = other->QueryStatus();
    EXPECT_TRUE(s.ps3 & ps3_InvalidPort);
    EXPECT_TRUE(s.ps2 & ps2_PortDown);
    EXPECT_TRUE(server->LogShows("WARN : VDCPSignalPort 1: STEP refused: no clip is on air.\n"));
}

TEST_F(VdcpMotion, VdcpctlSendsTheMotionCommands)
{
    TempDir dir;
    auto vdcpctl = [&](const std::string& args) {
        return RunTool(dir, "vdcpctl", "127.0.0.1:" + std::to_string(server->Port()) + " " + args);
    };
    CueStill(Tc(0, 0, 0, 0), Tc(0, 0, 0, 0), 0);
    auto r = vdcpctl("open 1 select 1 jog -3 status 0x01 step status 0x01 vari 0.5 status 0x01 vari -1 still");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("open 1: granted\n"
              "select: ACK\n"
              "jog -3: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x01  ps1 0x18 [Still Jog]\n"
              "step: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x01  ps1 0x08 [Still]\n"
              "vari 0.5000: ACK\n"
              "status: bitmap 0x01\n"
              "  port 0x01  ps1 0x20 [VarPlay]\n"
              "vari -1.0000: ACK\n"
              "still: ACK\n",
              r.out);
    // The speed field on the wire: signed, high byte first, 0x010000 for play speed.
    EXPECT_EQ((std::vector<BYTE>{0xFF, 0x80, 0x00}), VDCPClient::SpeedField(-0.5));
    EXPECT_EQ((std::vector<BYTE>{0x03, 0x00, 0x00}), VDCPClient::SpeedField(3.0));
    for (const char* bad : {"jog", "jog 200", "jog two", "vari", "vari fast"}) EXPECT_EQ(2, vdcpctl(bad).status) << bad;
    client->Stop();
}

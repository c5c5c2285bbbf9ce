// The Quarn command port and channel on their own, on the simulated board.
#include "quarn/QuarnComPort.h"

#include "board/SimBoard.h"
#include "channels/DeviceRegistry.h"
#include "fixtures/ClipMaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr int kSocket = 5;

class QuarnPort : public ::testing::Test {
protected:
    QuarnPort()
    {
        SimBoardConfig cfg;
        cfg.outputs = 1;
        cfg.inputs = 0;
        cfg.width = 64;
        cfg.height = 36;
        board = std::make_shared<SimBoard>(cfg);
        scope = std::make_unique<ScopedBoard>(board);
    }

    static QuarnCommandPtr Command(const std::string& yaml)
    {
        return std::make_shared<QuarnCommand>(YAML::Load(yaml), kSocket);
    }

    static QuarnCommandPtr WaitResponse(QuarnComPort& port, std::chrono::milliseconds limit = 10s)
    {
        QuarnCommandPtr r;
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(1ms))
            if (port.GetResponse(r, kSocket)) return r;
        return nullptr;
    }

    // What the status page sees of `node`: its state, "" while it is not open.
    static std::string NodeState(const std::string& node)
    {
        for (const DeviceSnapshot& s : DeviceRegistry::Instance().Describe())
            if (s.node == node) return s.state;
        return "";
    }

    static bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(10ms))
            if (cond()) return true;
        return cond();
    }

    std::shared_ptr<SimBoard> board;
    std::unique_ptr<ScopedBoard> scope;
};

}  // namespace

TEST_F(QuarnPort, EveryRequestIsAnsweredWhenQueuedJustAsTheThreadGoesToWait)
{
    QuarnComPort port(nullptr, "/dev/video0");
    port.RegisterRecvThread(kSocket);
    // One request at a time: each arrives just as the command thread has
    // finished the one before and turns to wait.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(port.PutCommand(Command("{_id: " + std::to_string(i) +
                                            ", type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}")));
        QuarnCommandPtr r = WaitResponse(port);
        ASSERT_TRUE(r) << "request " << i << " was left waiting";
        EXPECT_EQ(std::to_string(i), r->Body()["_id"].Scalar());
    }
    EXPECT_FALSE(port.PutCommand(nullptr));
}

TEST_F(QuarnPort, ACueThatCannotCompleteIsAnsweredWithTheReason)
{
    QuarnComPort port(nullptr, "/dev/video0");
    port.RegisterRecvThread(kSocket);
    port.PushDelayedCommand(Command("{_id: c, type: Player_CueFile, params: {port_id: Player1, head_id: 2}}"));
    port.Channel()->ReportCueFailed(0, "wrong head");   // head 1: nothing waits there
    EXPECT_EQ(0u, port.GetResponsesCount(kSocket));
    port.Channel()->ReportCueFailed(1, "the file does not open");
    QuarnCommandPtr r = WaitResponse(port, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ("Error", r->Body()["status"].Scalar());
    EXPECT_EQ("the file does not open", r->Body()["message"].Scalar());
    EXPECT_FALSE(port.ExtractDelayedCommand(2, "Player_CueFile"));
}

TEST_F(QuarnPort, AnswersForAGoneConnectionAreDroppedAndClosingWithWaitingRequestsDoesNotHang)
{
    auto port = std::make_unique<QuarnComPort>(nullptr, "/dev/video0");
    port->RegisterRecvThread(kSocket);
    port->PushDelayedCommand(Command("{_id: w, type: Player_Play, params: {port_id: Player1, head_id: 1}}"));
    port->UnregisterRecvThread(kSocket);
    port->ReportPlayDone(1);
    EXPECT_EQ(0u, port->GetResponsesCount(kSocket));
    for (int i = 0; i < 50; ++i)
        port->PutCommand(Command("{_id: " + std::to_string(i) + ", type: Player_Eject, params: {port_id: Player1, head_id: 1}}"));
    port.reset();
}

TEST_F(QuarnPort, AChannelWhoseDeviceDidNotOpenRefusesCuesAndReportsIdle)
{
    QuarnChannel ch(nullptr, "/dev/video7", 1);
    EXPECT_FALSE(ch.CueHead(1, "/nowhere.mxf", 0, 1000000));
    EXPECT_STREQ("Device is not opened.", ch.GetLastError());
    bool cuedPlay = true;
    EXPECT_FALSE(ch.Play(1, 1, cuedPlay));
    EXPECT_FALSE(cuedPlay);
    EXPECT_STREQ("Invalid port state. Head 1 is not cued.", ch.GetLastError());
    ChannelStatus st;
    ASSERT_TRUE(ch.GetStatus(2, st));
    EXPECT_EQ("Idle", st.status);
    EXPECT_TRUE(ch.Eject(1));
    EXPECT_FALSE(ch.Stop(3));
    EXPECT_STREQ("Invalid port index.", ch.GetLastError());
}

TEST_F(QuarnPort, ARequestThatCannotBeReadIsAnsweredWithAnError)
{
    QuarnComPort port(nullptr, "/dev/video0");
    port.RegisterRecvThread(kSocket);
    // A "type" that is no text, and "params" that are no mapping: the handler
    // cannot read them, and the client still hears back.
    for (const char* body : {"{_id: t, type: {a: 1}}", "{_id: p, type: Player_Stop, params: 5}"}) {
        ASSERT_TRUE(port.PutCommand(Command(body)));
        QuarnCommandPtr r = WaitResponse(port);
        ASSERT_TRUE(r) << body;
        EXPECT_EQ("Error", r->Body()["status"].Scalar()) << body;
        EXPECT_EQ("Invalid command format.", r->Body()["message"].Scalar()) << body;
        EXPECT_EQ(YAML::Load(body)["_id"].Scalar(), r->Body()["_id"].Scalar());
    }
}

// What the status page reads of a channel: through the registry, for exactly
// the life of an open channel.
TEST_F(QuarnPort, AnOpenChannelDescribesItselfToTheStatusPageForItsLifeOnly)
{
    DeviceRegistry& registry = DeviceRegistry::Instance();
    auto find = [&](const std::string& node, DeviceSnapshot& out) {
        for (const DeviceSnapshot& s : registry.Describe())
            if (s.node == node) {
                out = s;
                return true;
            }
        return false;
    };
    DeviceSnapshot s;
    {
        QuarnChannel closed(nullptr, "/dev/video7", 1);
        EXPECT_FALSE(find("/dev/video7", s));
    }
    {
        QuarnChannel ch(nullptr, "/dev/video0", 1);
        ASSERT_TRUE(find("/dev/video0", s));
        EXPECT_EQ(s.protocol, "Quarn");
        EXPECT_EQ(s.portNumber, 1);
        EXPECT_EQ(s.state, "idle");
        EXPECT_EQ(s.clipId, "");
        EXPECT_FALSE(s.hasTime);

        // A cue that cannot succeed is counted on the node's counters.
        std::shared_ptr<DeviceStats> stats = registry.FindStats("/dev/video0");
        ASSERT_TRUE(stats);
        const uint64_t failedBefore = stats->Read().cuesFailed;
        const uint64_t framesBefore = stats->Read().framesPlayed;
        ch.CueHead(1, "/nowhere/at/all.mxf", 0, 1000000);
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             stats->Read().cuesFailed == failedBefore && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(stats->Read().cuesFailed, failedBefore + 1);
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             stats->Read().framesPlayed == framesBefore && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_GT(stats->Read().framesPlayed, framesBefore) << "the idle picture goes out too";
    }
    EXPECT_FALSE(find("/dev/video0", s));
}

TEST_F(QuarnPort, APortWhoseDeviceDidNotOpenOpensItOnALaterRequest)
{
    // The first two opens fail (the device is not there yet), the third finds it.
    board->InjectFault(0, SimBoard::VideoOp::GFmt, 1, EIO, 2);
    QuarnComPort port(nullptr, "/dev/video0");
    port.RegisterRecvThread(kSocket);
    EXPECT_EQ("", NodeState("/dev/video0"));
    int requests = 0;
    EXPECT_TRUE(WaitUntil([&] {
        port.PutCommand(Command("{_id: " + std::to_string(++requests) +
                                ", type: Player_GetStatus, params: {port_id: Player1, head_id: 1}}"));
        if (!WaitResponse(port)) return false;
        return NodeState("/dev/video0") == "idle";
    }))
        << "the device was never opened again";
    // Open for good: its frames go out, and a cue is no longer refused for the device.
    EXPECT_TRUE(board->WaitForPeriods(0, 3, 10s));
    EXPECT_FALSE(port.Channel()->CueHead(1, "/nowhere/at/all.mxf", -1, 0));
    EXPECT_STRNE("Device is not opened.", port.Channel()->GetLastError());
}

TEST_F(QuarnPort, AWaitingCueIsAnsweredOnlyByTheCompletionOfItsOwnCue)
{
    ClipSpec spec;
    spec.width = 64;
    spec.height = 36;
    spec.frames = 50;
    std::string err;
    const std::string clip = ClipMaker::Get(spec, &err);
    ASSERT_FALSE(clip.empty()) << err;

    QuarnComPort port(nullptr, "/dev/video0");
    port.RegisterRecvThread(kSocket);
    QuarnChannel* ch = port.Channel();
    ASSERT_TRUE(ch->CueHead(1, clip, 0, 1800000));
    ASSERT_TRUE(WaitUntil([] { return NodeState("/dev/video0") == "still"; }));

    // A cue request waits, as the command thread parks one just before its
    // cue starts, while a seek of the same head completes.
    port.PushDelayedCommand(Command("{_id: cue, type: Player_CueFile, params: {port_id: Player1, head_id: 1}}"));
    ASSERT_TRUE(ch->GoTo(1, 1000000));
    EXPECT_FALSE(WaitResponse(port, 2s)) << "answered by the seek's completion";

    ASSERT_TRUE(ch->CueHead(1, clip, 400000, 1000000));
    QuarnCommandPtr r = WaitResponse(port);
    ASSERT_TRUE(r) << "its own cue's completion did not answer it";
    EXPECT_EQ("cue", r->Body()["_id"].Scalar());
    EXPECT_EQ("ok", r->Body()["status"].Scalar());
}

// The recording side of a VDCP port in the whole server, in this process so
// that its file work can be held up as on a slow disk: while one port's
// Record Init or recording Stop waits in file work, the command port that
// owns it still hands out its other ports, and the held command completes
// with its usual answer once the disk comes back. And the frames a recording
// loses while its encoder is held up are counted where the status page
// reads them, and logged.
#include "vdcp/VDCPSignalPort.h"

#include "board/SimBoard.h"
#include "channels/DeviceSnapshot.h"
#include "fixtures/LogCapture.h"
#include "fixtures/MarkReader.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/ServerProcess.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"
#include "media/MxfWriter.h"
#include "media/RecordHead.h"
#include "server/VDCPServer.h"
#include "vdcp/VDCPClient.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;

namespace {

constexpr BYTE kInput = 0x81;

// Holds every file work of one kind ("prepare", "finish") until Release.
class HeldDisk {
public:
    explicit HeldDisk(std::string kind) : kind(std::move(kind))
    {
        MxfWriter::SetFileWorkHook([this](const char* what, const std::string&) {
            if (this->kind != what) return;
            std::unique_lock<std::mutex> lk(lock);
            entered = true;
            wake.notify_all();
            wake.wait(lk, [this] { return released; });
        });
    }
    ~HeldDisk()
    {
        Release();
        MxfWriter::SetFileWorkHook(nullptr);
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lk(lock);
        return wake.wait_for(lk, 30s, [this] { return entered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(lock);
        released = true;
        wake.notify_all();
    }

private:
    std::string kind;
    std::mutex lock;
    std::condition_variable wake;
    bool entered = false;
    bool released = false;
};

class RecordPortInServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimBoardConfig c;
        c.outputs = 2;
        c.inputs = 1;
        c.width = 320;
        c.height = 180;
        board.reset(new ScopedBoard(std::make_shared<SimBoard>(c)));
        srv.reset(new VDCPServer);
        ASSERT_TRUE(srv->SetupStorage(db.Path(), media.Path(), ".mxf"));
        port = FreeLoopbackPort();
        ASSERT_TRUE(srv->StartServer("127.0.0.1", port, protoVDCP, nullptr));
        first = Connect();
        ASSERT_TRUE(first->Connected());
        for (BYTE p : {BYTE(1), BYTE(2), kInput}) ASSERT_EQ(std::vector<BYTE>{1}, first->OpenPort(p).data);
        ASSERT_EQ(VDCPClient::ans_Ack, first->SelectPort(kInput).kind);
        first->QueryStatus();
    }
    void TearDown() override
    {
        first.reset();
        srv.reset();
        board.reset();
    }
    std::unique_ptr<VDCPClient> Connect()
    {
        auto c = std::make_unique<VDCPClient>();
        c->Connect("127.0.0.1", port);
        return c;
    }
    // While `held` (a command on the first connection) waits in file work of
    // `kind`, a second connection takes output port `other` from the first
    // connection's command port and drives it. Returns the held command's answer.
    Answer HeldWhileAnotherConnectionTakesAPort(const std::string& kind, const std::function<Answer()>& held,
                                                BYTE other)
    {
        HeldDisk disk(kind);
        auto answer = std::async(std::launch::async, held);
        EXPECT_TRUE(disk.WaitEntered()) << "no " << kind << " file work";
        auto second = Connect();
        EXPECT_TRUE(second->Connected());
        second->SetTimeout(10000);
        EXPECT_EQ(std::vector<BYTE>{1}, second->OpenPort(other).data) << "answered while the file work waits";
        EXPECT_EQ(VDCPClient::ans_Ack, second->SelectPort(other).kind);
        EXPECT_EQ(VDCPClient::ans_Ack, second->Stop().kind);
        EXPECT_EQ(std::future_status::timeout, answer.wait_for(0s)) << "the held command waits for its disk";
        disk.Release();
        EXPECT_EQ(std::future_status::ready, answer.wait_for(30s));
        return answer.get();
    }
    std::string PathOf(const std::string& id) const { return media / (id + ".mxf"); }

    LogCapture log;
    TempDir media, db;
    std::unique_ptr<ScopedBoard> board;
    std::unique_ptr<VDCPServer> srv;
    int port = 0;
    std::unique_ptr<VDCPClient> first;
};

// A small board of one output and one input at `num`/`den` frames a second.
SimBoardConfig OneInput(unsigned num, unsigned den)
{
    SimBoardConfig c;
    c.outputs = 1;
    c.inputs = 1;
    c.width = 320;
    c.height = 180;
    c.frameRateNum = num;
    c.frameRateDen = den;
    return c;
}

}  // namespace

TEST_F(RecordPortInServer, RecordInitAndStopWaitingOnTheDiskHoldUpNoOtherPort)
{
    first->SetTimeout(60000);
    const Answer init = HeldWhileAnotherConnectionTakesAPort(
        "prepare", [&] { return first->RecordInit("HELDREC", VDCPClient::Timecode(0, 0, 20, 0), true); }, 1);
    EXPECT_EQ(VDCPClient::ans_Ack, init.kind);
    VDCPClient::Status s = first->QueryStatus();
    EXPECT_EQ(ps1_Idle | ps1_CueInit, s.ps1);
    EXPECT_EQ(0u, s.ps3);
    struct stat st;
    EXPECT_EQ(0, stat(PathOf("HELDREC").c_str(), &st));

    ASSERT_EQ(VDCPClient::ans_Ack, first->Record().kind);
    ASSERT_TRUE(WaitFor([&] { return first->QueryStatus().ps1 & ps1_PlayRecord; }));
    ASSERT_TRUE(WaitFor([&] {
        const Answer a = first->Position(1);
        return a.kind == VDCPClient::ans_Reply && a.data.size() == 5 && (a.data[1] || a.data[2]);
    })) << "frames recorded";
    const Answer stop = HeldWhileAnotherConnectionTakesAPort("finish", [&] { return first->Stop(); }, 2);
    EXPECT_EQ(VDCPClient::ans_Ack, stop.kind);
    s = first->QueryStatus();
    EXPECT_EQ(ps1_Idle, s.ps1) << "Stop returns with the recording finished";
    EXPECT_EQ(0u, s.ps3);
}

TEST(RecordPortDrops, FramesLostWhileTheEncoderIsHeldAreCountedInTheSnapshotAndLogged)
{
    LogCapture log;
    TempDir storage;
    ScopedBoard board(std::make_shared<SimBoard>(OneInput(25, 1)));
    VDCPSignalPort port(kInput, "/dev/video1", true);
    ASSERT_TRUE(port.IsRecPort());
    std::string path = storage / "DROPS.mxf", id = "DROPS";
    ASSERT_TRUE(port.PrepareToRecord(path, 0x00000200, &id));   // two seconds: 50 frames
    auto status = [&] {
        PORTSTATUS ps;
        ps.Clean();
        port.OverlayPortStatus(&ps);
        return ps;
    };
    {
        // The encoder waits at the start of the file: the queue fills, and
        // what comes after it is lost.
        HeldDisk disk("restart");
        ASSERT_TRUE(port.Record());
        ASSERT_TRUE(disk.WaitEntered());
        ASSERT_TRUE(WaitFor([&] {
            std::string got;
            cTime som, dur;
            int frames = 0;
            return port.GetPlaybackData(got, som, dur, frames) && frames >= RecordHead::kQueueFrames + 10;
        }));
    }
    uint64_t ps3 = 0;
    ASSERT_TRUE(WaitFor([&] {
        const PORTSTATUS s = status();
        ps3 |= s.ps3;
        return !(s.ps1 & ps1_PlayRecord);
    }));
    EXPECT_EQ(uint64_t(ps3_CueOrOperationFailed), ps3) << "lost frames fail the operation";

    DeviceSnapshot snap;
    ASSERT_TRUE(port.DescribeState(snap));
    EXPECT_EQ("idle", snap.state);
    EXPECT_GE(snap.framesDropped, 10);
    EXPECT_LE(snap.framesDropped, 50 - RecordHead::kQueueFrames);
    EXPECT_TRUE(log.Contains("Port 129:0 : Recording '" + path + "': " + std::to_string(snap.framesDropped) +
                             " of 50 captured frames dropped in all.\n"))
        << log.Text();
    ClipMarks marks;
    ASSERT_TRUE(ReadClipMarks(path, port.Cadence(), marks));
    EXPECT_EQ(size_t(50 - snap.framesDropped), marks.pictures.size()) << "every frame kept is in the file";
}

namespace {

// Sample frames in each packet of audio stream `index` of an MXF file (24-bit
// mono PCM: 3 bytes a sample) in file order.
std::vector<int> AudioPacketSamples(const std::string& path, int index)
{
    std::vector<int> sizes;
    AVFormatContext* ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0) return sizes;
    if (avformat_find_stream_info(ic, nullptr) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        while (pkt && av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index == index) sizes.push_back(pkt->size / 3);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ic);
    return sizes;
}

}  // namespace

// At 29.97 each recorded frame carries its count of the five-frame sequence
// (1602, 1601, 1602, 1601, 1602 from the file's first frame), and the
// recording holds exactly the sound of its pictures: 120 frames, 192,192
// samples on every track.
TEST(RecordPortNtsc, ARecordingAt2997CarriesTheFiveFrameSoundSequence)
{
    LogCapture log;
    TempDir storage;
    ScopedBoard board(std::make_shared<SimBoard>(OneInput(30000, 1001)));
    VDCPSignalPort port(kInput, "/dev/video1", true);
    ASSERT_TRUE(port.IsRecPort());
    const SoundCadence cadence = port.Cadence();
    std::string path = storage / "NTSC.mxf", id = "NTSC";
    ASSERT_TRUE(port.PrepareToRecord(path, 0x00000800, &id));   // 8 seconds: more than is recorded here
    ASSERT_TRUE(port.Record());
    ASSERT_TRUE(WaitFor([&] {
        std::string got;
        cTime som, dur;
        int frames = 0;
        return port.GetPlaybackData(got, som, dur, frames) && frames >= 130;
    }));
    // The capture's own count of periods is not the file's: whatever frame
    // the recording began on, the file's sequence starts from its first frame.
    ASSERT_TRUE(port.Stop());
    ClipMarks marks;
    ASSERT_TRUE(ReadClipMarks(path, cadence, marks));
    const size_t frames = marks.pictures.size();
    ASSERT_GE(frames, 120u);
    ASSERT_EQ(4u, marks.audioSamples.size());
    for (int64_t samples : marks.audioSamples) EXPECT_EQ(int64_t(cadence.SamplesBefore(frames)), samples);
    const std::vector<int> packets = AudioPacketSamples(path, 1);
    ASSERT_EQ(frames, packets.size());
    for (size_t n = 0; n < packets.size(); ++n) ASSERT_EQ(int(cadence.SamplesOf(n)), packets[n]) << "frame " << n;
    int first120 = 0;
    for (size_t n = 0; n < 120; ++n) first120 += packets[n];
    EXPECT_EQ(192192, first120);
}

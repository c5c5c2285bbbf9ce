// VDCP playout end to end: the server process on a simulated board, driven
// over TCP as an automation system drives it, and what went to air read
// back from the board's as-run frame log.
#include "fixtures/ClipMaker.h"
#include "fixtures/FrameLog.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "shell/TimecodeRule.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;

namespace {

const std::vector<BYTE> kReply1 = {1};

ClipSpec Clip(int frames, std::vector<int> tracks)
{
    ClipSpec s;
    s.frames = frames;
    s.audioTracks = std::move(tracks);
    return s;
}

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }

bool WaitPs1(VDCPClient& c, BYTE bits, std::chrono::milliseconds limit = 30s)
{
    return WaitFor([&] { return (c.QueryStatus().ps1 & bits) == bits; }, limit);
}

// Records of a frame log from index `from` on.
std::vector<FrameRecord> RecordsFrom(const std::string& path, size_t from)
{
    std::vector<FrameRecord> all = ReadFrameLog(path);
    if (from >= all.size()) return {};
    return std::vector<FrameRecord>(all.begin() + long(from), all.end());
}

bool WaitOnAir(const std::string& path, size_t from, int frame, std::chrono::milliseconds limit = 30s)
{
    return WaitFor(
        [&] {
            for (const FrameRecord& r : RecordsFrom(path, from))
                if (ReadFrameNumberFromThumb(r.thumb) == frame) return true;
            return false;
        },
        limit);
}

int Mark(const FrameRecord& r) { return ReadFrameNumberFromThumb(r.thumb); }

// Frames of a position reply (type byte, then a wire-order timecode).
int PositionFrames(const Answer& a)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return -1;
    return int(TimecodeRule(25.0, false).Frames(VdcpTimeToCTime(const_cast<BYTE*>(&a.data[1]))));
}

bool IsWhite(const FrameRecord& r)
{
    return std::all_of(std::begin(r.thumb), std::end(r.thumb), [](uint8_t y) { return y >= 230 && y <= 240; });
}

class VdcpPlayout : public PlayoutSuite<VdcpPlayout> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.clips = {{"CLIP0001", Clip(1500, {1, 1})},
                   {"CLIP0002", Clip(250, {1})},
                   {"NOAUDIO1", Clip(100, {})},
                   {"SHORT", Clip(50, {1})}};
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        // The first output, opened (or taken over from an earlier test's
        // connection) and idle.
        ASSERT_EQ(kReply1, client->OpenPort(1).data);
        ASSERT_EQ(VDCPClient::ans_Ack, client->SelectPort(1).kind);
        ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
        client->QueryStatus();   // error bits of earlier tests are reported and gone
        // The catalogue read whole, as an automation does on connecting: the
        // news of a fresh connection is taken, so the status words show only
        // what the tests do.
        VDCPClient::IdListReply ids = VDCPClient::DecodeIdList(client->IdList(true));
        ASSERT_TRUE(ids.ok);
        ASSERT_EQ(0, ids.remaining);
        log = server->FrameLogPath(0);
        ASSERT_TRUE(WaitFor([&] { return !ReadFrameLog(log).empty() && IsWhite(LastFrameRecord(log)); }, 10s));
        mark = ReadFrameLog(log).size();
    }

    std::string log;
    size_t mark = 0;
};

// Segments of consecutive clip frames in what went to air during play: the
// held frames of a still or of a clip's end collapse into one.
std::vector<std::pair<int, int>> Runs(const std::vector<FrameRecord>& recs)
{
    std::vector<std::pair<int, int>> runs;
    for (const FrameRecord& r : recs) {
        int f = Mark(r);
        if (f < 0) continue;
        if (!runs.empty() && runs.back().second == f) continue;
        if (!runs.empty() && runs.back().second + 1 == f)
            runs.back().second = f;
        else
            runs.push_back({f, f});
    }
    return runs;
}

}  // namespace

TEST_F(VdcpPlayout, CueWithDataPutsTheMarkedFramesOnAirAndEndsIdleOnTheLastPictureWithSilence)
{
    // CLIP0001 is a minute long; from 5 s for 10 s: frames 125 to 374.
    ASSERT_EQ(VDCPClient::ans_Ack, client->CueWithData("CLIP0001", Tc(0, 0, 5, 0), Tc(0, 0, 10, 0), false).kind);
    ASSERT_TRUE(WaitPs1(*client, ps1_CueInitDone | ps1_Still));
    ASSERT_TRUE(WaitOnAir(log, mark, 125));

    // Cued on an idle port: on air as a still, and the clip is the active ID.
    Answer id = client->ActiveId(false);
    ASSERT_EQ(VDCPClient::ans_Reply, id.kind);
    EXPECT_EQ(0x87, id.cmd2);
    EXPECT_TRUE(id.checksumOk);
    EXPECT_EQ((std::vector<BYTE>{1, 'C', 'L', 'I', 'P', '0', '0', '0', '1'}), id.data);
    EXPECT_EQ(0, PositionFrames(client->Position(1)));
    EXPECT_EQ(250, PositionFrames(client->Position(0)));
    EXPECT_EQ(125, PositionFrames(client->Position(2)));

    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    EXPECT_TRUE(client->QueryStatus().ps1 & ps1_PlayRecord);
    ASSERT_TRUE(WaitOnAir(log, mark, 150));
    int elapsed = PositionFrames(client->Position(1));
    int inFile = PositionFrames(client->Position(2));
    int remaining = PositionFrames(client->Position(0));
    EXPECT_GT(elapsed, 0);
    EXPECT_GE(inFile, 125 + elapsed);
    EXPECT_LE(remaining, 250 - elapsed);

    ASSERT_TRUE(WaitPs1(*client, ps1_Idle));
    EXPECT_FALSE(client->QueryStatus().ps1 & ps1_PlayRecord);
    // A few periods of the held picture (the board writes its log out once a second).
    EXPECT_TRUE(WaitFor([&] { return Mark(LastFrameRecord(log)) == 374 && LastFrameRecord(log).rms[0] == 0.0f; }, 5s));
    EXPECT_EQ(std::vector<BYTE>{0}, client->ActiveId(false).data);

    std::vector<FrameRecord> recs = RecordsFrom(log, mark);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{125, 374}}), Runs(recs));
    size_t first = 0;
    while (first < recs.size() && Mark(recs[first]) != 125) ++first;
    ASSERT_LT(first, recs.size());
    int previous = -1;
    for (size_t i = first; i < recs.size(); ++i) {
        const FrameRecord& r = recs[i];
        const int f = Mark(r);
        EXPECT_FALSE(r.Repeat()) << "period " << r.period;
        if (f == 125 || f == 374) {
            // The still before Play and the picture held after the end: silent.
            if (f == previous) {
                EXPECT_EQ(0.0f, r.rms[0]) << "period " << r.period;
            }
        } else {
            EXPECT_EQ(previous + 1, f) << "period " << r.period;
            AudioMark a = DecodeAudioMarkFromRms(r.rms[0]);
            EXPECT_TRUE(a.valid && a.frame == f) << "frame " << f << " audio " << a.frame;
        }
        previous = f;
    }
    EXPECT_EQ(374, Mark(recs.back()));
    EXPECT_EQ(0.0f, recs.back().rms[0]);
    EXPECT_EQ(0.0f, recs.back().rms[1]);
}

TEST_F(VdcpPlayout, CueWithDataOfOneFramePlaysThatFrameAlone)
{
    // The shortest durations: one frame must not become "to the end of the
    // clip", and two frames are two pictures.
    struct Case {
        int seconds;
        int frames;
        std::pair<int, int> aired;
    } cases[] = {{2, 1, {50, 50}}, {4, 2, {100, 101}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        ASSERT_EQ(VDCPClient::ans_Ack,
                  client->CueWithData("CLIP0002", Tc(0, 0, c.seconds, 0), Tc(0, 0, 0, c.frames), false).kind);
        ASSERT_TRUE(WaitPs1(*client, ps1_CueInitDone | ps1_Still));
        ASSERT_TRUE(WaitOnAir(log, mark, c.aired.first));
        ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
        ASSERT_TRUE(WaitPs1(*client, ps1_Idle, 5s)) << "the clip plays on past its duration";
        // The board writes its log out once a second.
        std::this_thread::sleep_for(1500ms);
        std::vector<FrameRecord> recs = RecordsFrom(log, mark);
        EXPECT_EQ((std::vector<std::pair<int, int>>{c.aired}), Runs(recs));
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(c.aired.second, Mark(recs.back()));
        // Back to the white picture before the next case.
        ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
        ASSERT_TRUE(WaitFor([&] { return IsWhite(LastFrameRecord(log)); }, 10s));
        mark = ReadFrameLog(log).size();
    }
}

TEST_F(VdcpPlayout, PlaySwitchesToTheCuedClipOnTheExactFrameAndAClipWithoutSoundIsSilent)
{
    ASSERT_EQ(VDCPClient::ans_Ack, client->PlayCue("CLIP0002", true).kind);
    ASSERT_TRUE(WaitPs1(*client, ps1_CueInitDone));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    ASSERT_TRUE(WaitOnAir(log, mark, 10));

    // From 40 s for 3 s: frames 1000 to 1074 of CLIP0001, cued on the other head.
    ASSERT_EQ(VDCPClient::ans_Ack, client->CueWithData("CLIP0001", Tc(0, 0, 40, 0), Tc(0, 0, 3, 0), true).kind);
    ASSERT_TRUE(WaitPs1(*client, ps1_CueInitDone));
    EXPECT_TRUE(client->QueryStatus().ps1 & ps1_PlayRecord);
    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    Answer id = client->ActiveId(true);
    EXPECT_EQ((std::vector<BYTE>{1, 8, 'C', 'L', 'I', 'P', '0', '0', '0', '1'}), id.data);
    EXPECT_EQ(0xB0, id.cmd1);   // CMD-1 echoed as sent

    ASSERT_EQ(VDCPClient::ans_Ack, client->PlayCue("NOAUDIO1", false).kind);
    ASSERT_TRUE(WaitPs1(*client, ps1_CueInitDone));
    ASSERT_TRUE(WaitOnAir(log, mark, 1040));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    ASSERT_TRUE(WaitPs1(*client, ps1_Idle));
    ASSERT_TRUE(WaitOnAir(log, mark, 99));

    std::vector<FrameRecord> recs = RecordsFrom(log, mark);
    std::vector<std::pair<int, int>> runs = Runs(recs);
    ASSERT_EQ(3u, runs.size()) << ::testing::PrintToString(runs);
    EXPECT_EQ(0, runs[0].first);
    EXPECT_LT(runs[0].second, 249);   // cut off before its end
    EXPECT_EQ(1000, runs[1].first);
    EXPECT_GE(runs[1].second, 1040);
    EXPECT_LT(runs[1].second, 1074);
    EXPECT_EQ((std::pair<int, int>{0, 99}), runs[2]);

    // Between the first picture of CLIP0002 and the last of NOAUDIO1 every
    // period showed a new picture; after the switch the sound is silence.
    bool started = false, sawSecond = false, silentClip = false;
    for (const FrameRecord& r : recs) {
        const int f = Mark(r);
        if (f == 1) started = true;   // Play after the still of frame 0
        if (!started) continue;
        if (silentClip && f == 99) break;
        EXPECT_FALSE(r.Repeat()) << "period " << r.period;
        if (f >= 1000) sawSecond = true;
        if (sawSecond && f >= 0 && f < 100) silentClip = true;   // NOAUDIO1 has no sound at all
        if (silentClip) {
            EXPECT_EQ(0.0f, r.rms[0]) << "frame " << f;
        }
    }
}

TEST_F(VdcpPlayout, StillFreezesWithSilenceContinueResumesAndStopReturnsTheWhitePicture)
{
    ASSERT_EQ(VDCPClient::ans_Ack, client->CueWithData("CLIP0002", Tc(0, 0, 0, 0), Tc(0, 0, 0, 0), false).kind);
    ASSERT_TRUE(WaitPs1(*client, ps1_CueInitDone));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    ASSERT_TRUE(WaitOnAir(log, mark, 20));

    ASSERT_EQ(VDCPClient::ans_Ack, client->Still().kind);
    EXPECT_EQ(ps1_Still, client->QueryStatus().ps1);
    std::this_thread::sleep_for(300ms);
    const int frozenAt = PositionFrames(client->Position(1));
    std::this_thread::sleep_for(1500ms);   // the board writes its log out once a second
    EXPECT_EQ(frozenAt, PositionFrames(client->Position(1)));
    const FrameRecord frozen = LastFrameRecord(log);
    EXPECT_EQ(0.0f, frozen.rms[0]);

    ASSERT_EQ(VDCPClient::ans_Ack, client->Continue().kind);
    EXPECT_EQ(ps1_PlayRecord, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitOnAir(log, mark, Mark(frozen) + 10));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
    EXPECT_EQ(ps1_Idle, client->QueryStatus().ps1);
    ASSERT_TRUE(WaitFor([&] { return IsWhite(LastFrameRecord(log)); }, 5s));
    EXPECT_EQ(0.0f, LastFrameRecord(log).rms[0]);
    EXPECT_EQ(std::vector<BYTE>{0}, client->ActiveId(true).data);

    // The picture resumed where it froze: one run from 0, held during the still.
    std::vector<std::pair<int, int>> runs = Runs(RecordsFrom(log, mark));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(0, runs[0].first);
    EXPECT_GE(runs[0].second, Mark(frozen) + 10);
    EXPECT_EQ(1u, runs.size()) << ::testing::PrintToString(runs);
}

TEST_F(VdcpPlayout, FailuresAnswerAckAndShowOnceInTheStatus)
{
    struct Case {
        const char* what;
        std::function<Answer(VDCPClient&)> send;
        uint64_t ps3;
    };
    const std::vector<Case> cases = {
        {"command not in the table", [](VDCPClient& c) { return c.Send(0x40, 0x01); }, ps3_NotSupported},
        {"freeze, not carried out here", [](VDCPClient& c) { return c.Send(0x10, 0x03); }, ps3_NotSupported},
        {"ID not in storage", [](VDCPClient& c) { return c.PlayCue("NOSUCHID", false); }, ps3_InvalidId | ps3_IdNotFound},
        {"ID with a path", [](VDCPClient& c) { return c.PlayCue("../media/CLIP0001", true); }, ps3_InvalidId | ps3_IdNotFound},
        {"ID ..", [](VDCPClient& c) { return c.PlayCue("..", true); }, ps3_InvalidId | ps3_IdNotFound},
        {"ID with a NUL", [](VDCPClient& c) { return c.PlayCue(std::string("CLIP\0" "001", 8), false); },
         ps3_InvalidId | ps3_IdNotFound},
        {"SOM at the clip's end",
         [](VDCPClient& c) { return c.CueWithData("CLIP0002", Tc(0, 0, 10, 0), Tc(0, 0, 1, 0), false); },
         ps3_IllegalValue},
        {"Play with nothing cued", [](VDCPClient& c) { return c.Play(); }, ps3_CueNotDone},
        {"Still with nothing on air", [](VDCPClient& c) { return c.Still(); }, ps3_PortNotActive},
        {"Position with nothing on air", [](VDCPClient& c) { return c.Position(1); }, ps3_PortNotActive},
        {"Close of a port not owned", [](VDCPClient& c) { return c.ClosePort(2); }, ps3_InvalidPort},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (std::string(k.what) == "Still with nothing on air") client->Stop();
        EXPECT_EQ(VDCPClient::ans_Ack, k.send(*client).kind);
        VDCPClient::Status s = client->QueryStatus();
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(k.ps3, s.ps3);
        EXPECT_EQ(1, s.portNum);
        EXPECT_EQ(0u, client->QueryStatus().ps3) << "reported once";
    }
    client->Stop();

    // Open Port: no index, no such device.
    for (BYTE port : {BYTE(0x00), BYTE(0x80), BYTE(0x05)}) {
        Answer a = client->OpenPort(port);
        EXPECT_EQ(0x81, a.cmd2);
        EXPECT_EQ(std::vector<BYTE>{0}, a.data) << int(port);
        EXPECT_EQ(uint64_t(ps3_InvalidPort), client->QueryStatus().ps3) << int(port);
    }

    // Every refusal is a WARN line with its reason; a refused cue names its ID.
    for (const char* line : {"WARN : Port 1: PLAY CUE refused: ID \"NOSUCHID\" not found.\n",
                             "WARN : Port 1: PLAY CUE refused: ID \"CLIP\\x00001\" not found.\n",
                             "WARN : Port 1: CUE WITH DATA refused: SOM 00:00:10:00 is not inside ID \"CLIP0002\"",
                             "WARN : VDCPSignalPort 1: STILL refused: nothing is playing or cued.\n",
                             "WARN : Port 2: CLOSE PORT refused: the port is not open on this connection.\n",
                             "WARN : Port 0: OPEN PORT refused: no port number.\n",
                             "WARN : Port 5: OPEN PORT refused: no device for this port number.\n"})
        EXPECT_TRUE(server->LogShows(line)) << line;

    // A connection without a selected port.
    std::unique_ptr<VDCPClient> other = server->Connect();
    ASSERT_TRUE(other->Connected());
    for (auto send : std::vector<std::function<Answer(VDCPClient&)>>{
             [](VDCPClient& c) { return c.Play(); }, [](VDCPClient& c) { return c.Stop(); },
             [](VDCPClient& c) { return c.Position(0); }, [](VDCPClient& c) { return c.ActiveId(false); },
             [](VDCPClient& c) { return c.SelectPort(1); }}) {
        EXPECT_EQ(VDCPClient::ans_Ack, send(*other).kind);
        VDCPClient::Status s = other->QueryStatus();
        EXPECT_TRUE(s.ps3 & ps3_InvalidPort);
        EXPECT_TRUE(s.ps2 & ps2_PortDown);
        EXPECT_EQ(0, s.portNum);
    }
    EXPECT_TRUE(server->LogShows("WARN : PLAY refused: no port is selected.\n"));
}

// Each VDCP exchange is one DEBUG line of the log, the frame and its answer,
// ended; a refused frame is a WARN line with the reason.
TEST_F(VdcpPlayout, EachExchangeIsOneLineOfTheLog)
{
    ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);
    Answer status = client->PortStatus(0x01);
    ASSERT_EQ(VDCPClient::ans_Reply, status.kind);
    std::vector<BYTE> badSum = VDCPClient::Frame(0x30, 0x05, {0x01});
    badSum.back() ^= 0x01;
    ASSERT_EQ(VDCPClient::ans_Nak, client->SendRaw(badSum).kind);
    ASSERT_EQ(VDCPClient::ans_Ack, client->Stop().kind);

    char reply[64];
    snprintf(reply, sizeof(reply), "--> VDCP Command: [30 85] 01 %02X 01 \n", status.data[1]);
    EXPECT_TRUE(server->LogShows("DEBUG: <-- VDCP Command: [30 05] 01 " + std::string(reply)));
    EXPECT_TRUE(server->LogShows("DEBUG: <-- VDCP Command: [10 00] --> ACK\n"));
    EXPECT_TRUE(server->LogShows("DEBUG: --> NAK\n"));
    EXPECT_TRUE(server->LogShows(" with NAK 04: bad checksum or byte count.\n"));
    // No entry runs into another: one label a line.
    const std::string text = server->LogText();
    size_t lines = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find("VDCP Command") == std::string::npos && line.find("--> NAK") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(std::string::npos, line.find("DEBUG:", 21)) << line;   // past its own label
    }
    EXPECT_GE(lines, 4u);
}

// A fixed-form ID list pads short IDs with blanks; an automation that echoes
// one back, blank- or NUL-padded, cues that clip.
TEST_F(VdcpPlayout, AFixedFormIdEchoedWithItsPaddingCuesTheClip)
{
    for (const std::string& id : {std::string("SHORT   "), std::string("SHORT\0\0\0", 8)}) {
        client->Stop();
        client->QueryStatus();
        ASSERT_EQ(VDCPClient::ans_Ack, client->PlayCue(id, false).kind);
        EXPECT_TRUE(WaitPs1(*client, ps1_CueInitDone));
        EXPECT_EQ(0u, client->QueryStatus().ps3);
        Answer active = client->ActiveId(true);
        ASSERT_EQ(VDCPClient::ans_Reply, active.kind);
        EXPECT_NE(std::string::npos, std::string(active.data.begin(), active.data.end()).find("SHORT"));
    }
    client->Stop();
}

TEST_F(VdcpPlayout, PortStatusRepliesByteForByte)
{
    // Bitmap 0x7F: echo, ps1 and port, ps2 low and high, ps3 six bytes, ps4, one 0.
    Answer all = client->Send(0x3F, 0x05, {0x7F});   // the low nibble plays no part in the match
    ASSERT_EQ(VDCPClient::ans_Reply, all.kind);
    EXPECT_TRUE(all.checksumOk);
    EXPECT_EQ(0x3F, all.cmd1);
    EXPECT_EQ(0x85, all.cmd2);
    EXPECT_EQ((std::vector<BYTE>{0x7F, ps1_Idle, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), all.data);
    EXPECT_EQ(std::vector<BYTE>{0x40}, client->Send(0xB0, 0x05, {0x40}).data);
    EXPECT_EQ((std::vector<BYTE>{0x05, ps1_Idle, 1, 0, 0, 0}), client->PortStatus(0x05).data);
    EXPECT_EQ(VDCPClient::ans_Ack, client->Send(0x00, 0x05, {0x01}).kind);   // 0x00 matches no row
    EXPECT_EQ(uint64_t(ps3_NotSupported), client->QueryStatus().ps3);
}

TEST_F(VdcpPlayout, FramingErrorsDrawNaksAndTheConnectionGoesOn)
{
    const std::vector<BYTE> status = VDCPClient::Frame(0x30, 0x05, {0x01});
    auto expectAlive = [&] {
        Answer a = client->SendRaw(status);
        EXPECT_EQ(VDCPClient::ans_Reply, a.kind);
        EXPECT_EQ((std::vector<BYTE>{0x01, ps1_Idle, 1}), a.data);
    };

    // Two pieces 5 ms apart make one frame.
    ASSERT_TRUE(client->Write({status.begin(), status.begin() + 3}));
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(VDCPClient::ans_Reply, client->SendRaw({status.begin() + 3, status.end()}).kind);
    // 20 ms apart: timeout, and both pieces are gone.
    ASSERT_TRUE(client->Write({status.begin(), status.begin() + 3}));
    std::this_thread::sleep_for(20ms);
    Answer late = client->SendRaw({status.begin() + 3, status.end()});
    EXPECT_EQ(VDCPClient::ans_Nak, late.kind);
    EXPECT_EQ(vdNakTimeout, late.nakFlags);
    expectAlive();

    struct Case {
        const char* what;
        std::vector<BYTE> bytes;
        BYTE nak;
    };
    std::vector<BYTE> badSum = status;
    badSum.back() ^= 0x01;
    std::vector<BYTE> bc255(258, 0x00);
    bc255[0] = 0x02;
    bc255[1] = 0xFF;
    const std::vector<Case> cases = {
        {"bad checksum", badSum, vdNakChecksumErr},
        {"byte count 0", {0x02, 0x00, 0x00}, vdNakChecksumErr},
        {"stray byte before STX", {0x7E, 0x02, 0x03, 0x30, 0x05, 0x01, 0xCA}, vdNakUndefinedErr},
        {"byte count 255", bc255, vdNakOverrunErr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Answer a = client->SendRaw(k.bytes);
        EXPECT_EQ(VDCPClient::ans_Nak, a.kind);
        EXPECT_EQ(k.nak, a.nakFlags);
        expectAlive();
    }

    // Byte count 254 is the longest frame: a status request padded to it.
    std::vector<BYTE> pad(252, 0x00);
    pad[0] = 0x01;
    Answer longest = client->SendRaw(VDCPClient::Frame(0x30, 0x05, pad));
    EXPECT_EQ(VDCPClient::ans_Reply, longest.kind);
    EXPECT_EQ((std::vector<BYTE>{0x01, ps1_Idle, 1}), longest.data);

    // Two frames in one segment: only the first is answered.
    std::vector<BYTE> two = VDCPClient::Frame(0x10, 0x00, {});
    two.insert(two.end(), status.begin(), status.end());
    EXPECT_EQ(VDCPClient::ans_Ack, client->SendRaw(two).kind);
    client->SetTimeout(300);
    EXPECT_EQ(VDCPClient::ans_None, client->Read().kind);
    client->SetTimeout(5000);
    expectAlive();
}

// A server of its own: which detached command port a new connection gets
// depends on every connection before it.
TEST(VdcpPorts, AReconnectingClientGetsItsPortsBackAndASecondClientTakesAPortOver)
{
    PlayoutServer server(PlayoutServer::Options{});
    std::string err;
    ASSERT_TRUE(server.Start(err)) << err;
    std::unique_ptr<VDCPClient> a = server.Connect();
    ASSERT_EQ(kReply1, a->OpenPort(2).data);
    ASSERT_EQ(VDCPClient::ans_Ack, a->SelectPort(2).kind);
    a.reset();
    ASSERT_TRUE(server.Process().WaitForStderr("VDCP Recv Thread finished", 10s));

    std::unique_ptr<VDCPClient> b = server.Connect();
    VDCPClient::Status s = b->QueryStatus();
    EXPECT_EQ(2, s.portNum);
    EXPECT_EQ(ps1_Idle, s.ps1);
    EXPECT_FALSE(s.ps2 & ps2_PortDown);
    EXPECT_EQ(kReply1, b->OpenPort(2).data);   // already its own

    std::unique_ptr<VDCPClient> c = server.Connect();
    EXPECT_EQ(VDCPClient::ans_Ack, c->SelectPort(2).kind);
    s = c->QueryStatus();
    EXPECT_TRUE(s.ps3 & ps3_InvalidPort);
    EXPECT_TRUE(s.ps2 & ps2_PortDown);
    EXPECT_EQ(kReply1, c->OpenPort(2).data);   // moves it from b
    EXPECT_EQ(VDCPClient::ans_Ack, c->SelectPort(2).kind);
    s = c->QueryStatus();
    EXPECT_EQ(2, s.portNum);
    EXPECT_EQ(0u, s.ps3);
    EXPECT_TRUE(server.LogShows("Moving signal port 2\n"));

    s = b->QueryStatus();
    EXPECT_EQ(0, s.portNum) << "b lost the port and its selection";
    EXPECT_EQ(VDCPClient::ans_Ack, b->ClosePort(2).kind);
    EXPECT_TRUE(b->QueryStatus().ps3 & ps3_InvalidPort);
    EXPECT_TRUE(server.Stop());
}

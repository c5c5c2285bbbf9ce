// Record Init With Data end to end: the server process on a simulated board
// with one input, driven over TCP. The recording's file carries the given
// start timecode, and the record port's positions count from it.
#include "fixtures/MediaProbe.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/WaitFor.h"
#include "shell/TimecodeRule.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;
namespace fs = boost::filesystem;

namespace {

constexpr BYTE kInput = 0x81;

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }

int PositionFrames(const Answer& a)
{
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 5) return -1;
    return int(TimecodeRule(25, false).Frames(VdcpTimeToCTime(const_cast<BYTE*>(&a.data[1]))));
}

// The start timecode an MXF file carries, as libavformat reads it: the
// file's "timecode" tag, else its first stream's; empty without one.
std::string FileTimecode(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return "open failed";
    std::string tc;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const AVDictionaryEntry* e = av_dict_get(ctx->metadata, "timecode", nullptr, 0);
        for (unsigned i = 0; !e && i < ctx->nb_streams; ++i) e = av_dict_get(ctx->streams[i]->metadata, "timecode", nullptr, 0);
        if (e) tc = e->value;
    }
    avformat_close_input(&ctx);
    return tc;
}

class VdcpRecordInitWithData : public PlayoutSuite<VdcpRecordInitWithData> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 1;
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(kInput).data);
        ASSERT_EQ(VDCPClient::ans_Ack, client->SelectPort(kInput).kind);
        client->QueryStatus();
    }
    void TearDown() override
    {
        if (client && client->Connected()) client->ClosePort(kInput);
    }
    std::string PathOf(const std::string& id) const { return server->MediaDir() + "/" + id + ".mxf"; }
};

}  // namespace

TEST_F(VdcpRecordInitWithData, TheRecordingCarriesItsStartTimecodeAndPositionsCountFromIt)
{
    struct Case {
        const char* id;
        bool variable;
        int h, m, s, f;
        const char* text;
    };
    const Case cases[] = {{"TCFIXED1", false, 10, 0, 0, 0, "10:00:00:00"},
                          {"TC VARIABLE FORM", true, 9, 59, 58, 13, "09:59:58:13"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const int startFrames = ((c.h * 60 + c.m) * 60 + c.s) * 25 + c.f;
        ASSERT_EQ(VDCPClient::ans_Ack,
                  client->RecordInitWithData(c.id, Tc(c.h, c.m, c.s, c.f), Tc(0, 0, 2, 0), c.variable).kind);
        VDCPClient::Status s = client->QueryStatus();
        ASSERT_EQ(0u, s.ps3);
        EXPECT_EQ(ps1_Idle | ps1_CueInit, s.ps1);
        // Prepared: in the file the recording starts at its timecode, with
        // all of its duration to go.
        EXPECT_EQ(startFrames, PositionFrames(client->Position(2)));
        EXPECT_EQ(50, PositionFrames(client->Position(0)));
        EXPECT_EQ(c.text, FileTimecode(PathOf(c.id)));

        ASSERT_EQ(VDCPClient::ans_Ack, client->Record().kind);
        // While it records, the position in the file is the start plus the
        // frames recorded so far.
        const int elapsed = PositionFrames(client->Position(1));
        const int inFile = PositionFrames(client->Position(2));
        EXPECT_GE(elapsed, 0);
        EXPECT_GE(inFile, startFrames + elapsed);
        EXPECT_LE(inFile, startFrames + 50);
        ASSERT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_Idle; }, 20s));
        EXPECT_TRUE(MxfIsComplete(PathOf(c.id)));
        EXPECT_EQ(c.text, FileTimecode(PathOf(c.id)));
    }
    // Plain Record Init still starts its clips at zero.
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInit("TCPLAIN1", Tc(0, 0, 1, 0), false).kind);
    EXPECT_EQ(0u, client->QueryStatus().ps3);
    EXPECT_EQ(0, PositionFrames(client->Position(2)));
    const std::string plain = FileTimecode(PathOf("TCPLAIN1"));
    EXPECT_TRUE(plain.empty() || plain == "00:00:00:00") << plain;
}

TEST_F(VdcpRecordInitWithData, BadStartsLengthsAndIdsAreRefusedWithNothingWritten)
{
    struct Case {
        const char* what;
        std::string id;
        std::vector<BYTE> start, dur;
        uint64_t ps3;
    };
    const Case cases[] = {
        {"a start that is no timecode", "TCBADSTART", {0x00, 0x60, 0x00, 0x00}, Tc(0, 0, 1, 0), ps3_IllegalValue},
        {"frames past the rate", "TCBADFRAME", {0x25, 0x00, 0x00, 0x10}, Tc(0, 0, 1, 0), ps3_IllegalValue},
        {"a duration that is no timecode", "TCBADDUR", Tc(1, 0, 0, 0), {0x2A, 0, 0, 0}, ps3_IllegalValue},
        {"no duration", "TCSHORT", Tc(1, 0, 0, 0), {}, ps3_IllegalValue},
        {"an ID out of the folder", "../TCESCAPE", Tc(1, 0, 0, 0), Tc(0, 0, 1, 0), ps3_InvalidId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInitWithData(c.id, c.start, c.dur, true).kind);
        VDCPClient::Status s = client->QueryStatus();
        EXPECT_EQ(c.ps3, s.ps3);
        EXPECT_FALSE(s.ps1 & ps1_CueInit);
        boost::system::error_code ec;
        EXPECT_FALSE(fs::exists(PathOf(c.id), ec));
    }
    EXPECT_FALSE(fs::exists(fs::path(server->MediaDir()).parent_path() / "TCESCAPE.mxf"));

    // An ID that exists is refused as by Record Init, its file untouched.
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInitWithData("TCTWICE", Tc(1, 0, 0, 0), Tc(0, 0, 1, 0), true).kind);
    ASSERT_EQ(0u, client->QueryStatus().ps3);
    ASSERT_EQ(VDCPClient::ans_Ack, client->RecordInitWithData("TCTWICE", Tc(2, 0, 0, 0), Tc(0, 0, 1, 0), true).kind);
    EXPECT_EQ(uint64_t(ps3_IdAlreadyExists), client->QueryStatus().ps3);
    EXPECT_EQ("01:00:00:00", FileTimecode(PathOf("TCTWICE")));
}

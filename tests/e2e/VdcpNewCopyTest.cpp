// New Copy end to end: the server process on a simulated board, driven over
// TCP. A sub-clip holds exactly the source's frames from the SOM for the
// duration (read back from the marks ClipMaker burns into every picture and
// every frame of sound), is catalogued and listed as added, plays on air
// exactly; what is refused leaves no file behind.
#include "fixtures/ClipMaker.h"
#include "fixtures/FrameLog.h"
#include "fixtures/MarkReader.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/ReadOnlyDir.h"
#include "fixtures/WaitFor.h"
#include "shell/SoundCadence.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <numeric>
#include <set>
#include <string>

using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;
namespace fs = boost::filesystem;

namespace {

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }
std::vector<BYTE> Frames(int n) { return Tc(n / 90000, n / 1500 % 60, n / 25 % 60, n % 25); }

ClipSpec Clip(int frames, int gop, std::vector<int> tracks)
{
    ClipSpec s;
    s.frames = frames;
    s.gop = gop;
    s.audioTracks = std::move(tracks);
    return s;
}

uint64_t Ps3(VDCPClient& c) { return c.QueryStatus().ps3 & ~uint64_t(ps3ext_PvwReady); }

// The ID's status flags, or -1 when the server does not know the ID.
int Flags(VDCPClient& c, const std::string& id)
{
    Answer a = c.IdRequest(id, true);
    if (a.kind != VDCPClient::ans_Reply || a.data.size() != 2) return -1;
    return a.data[0] | a.data[1] << 8;
}

std::vector<std::string> ReadAdded(VDCPClient& c)
{
    std::vector<std::string> ids;
    VDCPClient::IdListReply r = VDCPClient::DecodeIdList(c.IdsAdded(true));
    for (int guard = 0; r.ok; ++guard) {
        ids.insert(ids.end(), r.ids.begin(), r.ids.end());
        if (r.remaining == 0 || guard > 1000) break;
        r = VDCPClient::DecodeIdList(c.NextIds(true));
    }
    return ids;
}

std::vector<int> Range(int from, int count)
{
    std::vector<int> v(size_t(count), 0);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Names in the storage folder.
std::set<std::string> Listing(const std::string& dir)
{
    std::set<std::string> names;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.insert(it->path().filename().string());
    return names;
}

bool IsWhite(const FrameRecord& r)
{
    return std::all_of(std::begin(r.thumb), std::end(r.thumb), [](uint8_t y) { return y >= 230 && y <= 240; });
}

class VdcpNewCopy : public PlayoutSuite<VdcpNewCopy> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 0;
        // An intra-only source and a long-GOP one, whose SOM below falls
        // between its intra pictures.
        o.clips = {{"SOURCE01", Clip(100, 1, {1, 1}), ""}, {"LONGGOP1", Clip(75, 12, {1}), ""}};
        return o;
    }

protected:
    std::string File(const std::string& id) const { return server->MediaDir() + "/" + id + ".mxf"; }
};

}  // namespace

TEST_F(VdcpNewCopy, TheCopyHoldsExactlyTheMarkedFramesIsListedAddedAndPlaysExactly)
{
    ReadAdded(*client);
    struct Case {
        const char* source;
        const char* copy;
        bool variable;
        int som, dur;
        size_t tracks;
    };
    const Case cases[] = {{"SOURCE01", "SUB00001", false, 7, 20, 2},
                          {"LONGGOP1", "LONG GOP SUB-CLIP", true, 17, 30, 1},
                          // to the source's end (a duration of 0)
                          {"LONGGOP1", "TAIL0001", false, 50, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy);
        ASSERT_EQ(VDCPClient::ans_Ack, client->NewCopy(c.source, c.copy, Frames(c.som), Frames(c.dur), c.variable).kind);
        ASSERT_EQ(0u, Ps3(*client));
        // Catalogued once renamed into place, and probed.
        ASSERT_TRUE(WaitFor([&] { return client->IdSizeRequest(c.copy, true).kind == VDCPClient::ans_Reply; }, 60s));
        client->QueryStatus();   // the error bits of the asks before it was there
        const int frames = c.dur ? c.dur : 75 - c.som;
        ClipMarks marks;
        std::string error;
        ASSERT_TRUE(ReadClipMarks(File(c.copy), SoundCadence(25, 1), marks, &error)) << error;
        EXPECT_EQ(Range(c.som, frames), marks.pictures);
        ASSERT_EQ(c.tracks, marks.audio.size());
        for (size_t t = 0; t < c.tracks; ++t) {
            EXPECT_EQ(Range(c.som, frames), marks.audio[t]) << "track " << t;
            EXPECT_EQ(frames * 1920, marks.audioSamples[t]) << "track " << t;
        }
        EXPECT_EQ(Frames(frames), client->IdSizeRequest(c.copy, true).data);
        EXPECT_GE(Flags(*client, c.copy), 0);
    }
    // Each is listed added (its report may still be on its way).
    std::vector<std::string> added;
    const auto allAdded = [&] {
        const std::vector<std::string> more = ReadAdded(*client);
        added.insert(added.end(), more.begin(), more.end());
        for (const Case& c : cases)
            if (std::find(added.begin(), added.end(), c.copy) == added.end()) return false;
        return true;
    };
    EXPECT_TRUE(WaitFor(allAdded, 30s));
    // Nothing but the clips: no temporary file is left.
    EXPECT_EQ((std::set<std::string>{"SOURCE01.mxf", "LONGGOP1.mxf", "SUB00001.mxf", "LONG GOP SUB-CLIP.mxf",
                                     "TAIL0001.mxf"}),
              Listing(server->MediaDir()));

    // On air: the sub-clip's frames, in order, every one once.
    ASSERT_EQ(std::vector<BYTE>{1}, client->OpenPort(1).data);
    ASSERT_EQ(VDCPClient::ans_Ack, client->SelectPort(1).kind);
    // What went to air, read as it goes (the log starts anew whenever the
    // output starts streaming again), a held picture counted once.
    const std::string log = server->FrameLogPath(0);
    size_t seen = 0;
    std::vector<int> aired;
    const auto poll = [&] {
        const std::vector<FrameRecord> recs = ReadFrameLog(log);
        if (recs.size() < seen) seen = 0;
        for (; seen < recs.size(); ++seen) {
            const int f = ReadFrameNumberFromThumb(recs[seen].thumb);
            if (f >= 0 && (aired.empty() || aired.back() != f)) aired.push_back(f);
        }
    };
    ASSERT_TRUE(WaitFor([&] { const std::vector<FrameRecord> r = ReadFrameLog(log); return !r.empty() && IsWhite(r.back()); }, 10s));
    poll();
    ASSERT_EQ(VDCPClient::ans_Ack, client->PlayCue("LONG GOP SUB-CLIP", true).kind);
    ASSERT_TRUE(WaitFor([&] { poll(); return client->QueryStatus().ps1 & ps1_CueInitDone; }));
    ASSERT_EQ(VDCPClient::ans_Ack, client->Play().kind);
    ASSERT_TRUE(WaitFor([&] { poll(); return !aired.empty() && aired.back() >= 46; }, 30s));
    ASSERT_TRUE(WaitFor([&] { poll(); return client->QueryStatus().ps1 & ps1_Idle; }, 10s));
    poll();
    EXPECT_EQ(Range(17, 30), aired);
    client->ClosePort(1);
}

TEST_F(VdcpNewCopy, RefusalsSayWhyAndLeaveNoFile)
{
    const std::set<std::string> before = Listing(server->MediaDir());
    struct Case {
        const char* what;
        std::string source, copy;
        std::vector<BYTE> som, dur;
        uint64_t ps3;
    };
    const Case cases[] = {
        {"an unknown source", "NOSUCHID", "NEWCOPY1", Frames(0), Frames(10), ps3_InvalidId | ps3_IdNotFound},
        {"a source outside the folder", "../SOURCE01", "NEWCOPY1", Frames(0), Frames(10), ps3_InvalidId | ps3_IdNotFound},
        {"a new ID that exists", "SOURCE01", "LONGGOP1", Frames(0), Frames(10), ps3_IdAlreadyExists},
        {"a new ID outside the folder", "SOURCE01", "../ESCAPE", Frames(0), Frames(10), ps3_InvalidId},
        {"a new ID with a NUL", "SOURCE01", std::string("NUL\0ID", 6), Frames(0), Frames(10), ps3_InvalidId},
        {"marks past the end", "SOURCE01", "NEWCOPY1", Frames(90), Frames(11), ps3_IllegalValue},
        {"a SOM past the end", "SOURCE01", "NEWCOPY1", Frames(100), Frames(0), ps3_IllegalValue},
        {"a SOM that is no timecode", "SOURCE01", "NEWCOPY1", {0x00, 0x00, 0x60, 0x00}, Frames(10), ps3_IllegalValue},
        {"no duration", "SOURCE01", "NEWCOPY1", Frames(0), {}, ps3_IllegalValue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(VDCPClient::ans_Ack, client->NewCopy(c.source, c.copy, c.som, c.dur, true).kind);
        EXPECT_EQ(c.ps3, Ps3(*client));
    }
    EXPECT_TRUE(server->LogShows("NEW COPY refused: ID \"NOSUCHID\" not found.\n"));
    // What a copy cut short by a crash left behind is no clip and is no
    // obstacle to a new copy under that name.
    const std::string leftover = server->MediaDir() + "/.LEFTOVER.mxf.copying";
    { std::ofstream(leftover) << "half a copy"; }
    ASSERT_EQ(VDCPClient::ans_Ack, client->NewCopy("SOURCE01", "LEFTOVER", Frames(0), Frames(5), true).kind);
    EXPECT_EQ(0u, Ps3(*client));
    ASSERT_TRUE(WaitFor([&] { return client->IdSizeRequest("LEFTOVER", true).kind == VDCPClient::ans_Reply; }, 60s));
    EXPECT_FALSE(fs::exists(leftover));
    client->QueryStatus();
    {
        ReadOnlyDir readOnly(server->MediaDir());
        if (readOnly.Effective()) {
            ASSERT_EQ(VDCPClient::ans_Ack, client->NewCopy("SOURCE01", "NEWCOPY1", Frames(0), Frames(10), true).kind);
            EXPECT_EQ(uint64_t(ps3_SystemError | ps3_CueOrOperationFailed), Ps3(*client));
        }
    }
    std::set<std::string> expected = before;
    expected.insert("LEFTOVER.mxf");
    EXPECT_EQ(expected, Listing(server->MediaDir()));
    EXPECT_FALSE(fs::exists(fs::path(server->MediaDir()).parent_path() / "ESCAPE.mxf"));
}

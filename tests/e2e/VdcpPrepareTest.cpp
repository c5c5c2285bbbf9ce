// Prepare ID to Play end to end: the server process on a simulated board,
// driven over TCP. A prepared clip goes to air frame for frame as an
// unprepared one, a prepared clip whose file is replaced plays the new file,
// and IDs that name no clip are refused in the status words.
#include "fixtures/ClipMaker.h"
#include "fixtures/FrameLog.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"
#include "fixtures/ToolRun.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Answer = VDCPClient::Answer;

namespace {

ClipSpec Clip(int frames, std::vector<int> tracks)
{
    ClipSpec s;
    s.frames = frames;
    s.gop = 12;   // long GOPs: a cue inside one decodes from its intra picture
    s.audioTracks = std::move(tracks);
    return s;
}

std::vector<BYTE> Tc(int h, int m, int s, int f) { return VDCPClient::Timecode(h, m, s, f); }

uint64_t Ps3(VDCPClient& c) { return c.QueryStatus().ps3 & ~uint64_t(ps3ext_PvwReady); }

bool Acked(const Answer& a) { return a.kind == VDCPClient::ans_Ack; }

bool IsWhite(const FrameRecord& r)
{
    for (uint8_t y : r.thumb)
        if (y < 230 || y > 240) return false;
    return true;
}

// Now on the clock of the frame log's times (CLOCK_MONOTONIC).
uint64_t MonotonicNs()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// What went to air from time `from` on (the log's own clock: its record
// numbers start again when the output restarts its streaming): each
// period's clip frame (-1 for none) and its audio mark (-1 for silence or
// none).
std::vector<std::pair<int, int>> Aired(const std::string& log, uint64_t from)
{
    std::vector<std::pair<int, int>> out;
    std::vector<FrameRecord> all = ReadFrameLog(log);
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].time < from) continue;
        const AudioMark a = DecodeAudioMarkFromRms(all[i].rms[0]);
        out.push_back({ReadFrameNumberFromThumb(all[i].thumb), a.valid && all[i].rms[0] > 0 ? a.frame : -1});
    }
    return out;
}

// A copy of the made clip of `spec` of this process's own. The server's
// folder links the clips it is given, and a link made or removed by a test
// in another process changes the file's status time, which a prepared clip
// rightly takes for a change of its file.
std::string PrivateCopy(const ClipSpec& spec, const std::string& name)
{
    static TempDir copies;
    const std::string made = ClipMaker::Get(spec);
    if (made.empty()) return "";
    boost::system::error_code ec;
    fs::copy_file(made, copies / name, fs::copy_option::overwrite_if_exists, ec);
    return ec ? "" : copies / name;
}

class VdcpPrepare : public PlayoutSuite<VdcpPrepare> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 1;
        o.inputs = 0;
        for (const auto& [id, spec] : {std::pair<const char*, ClipSpec>{"PREP0001", Clip(250, {1})},
                                       {"PREPARED-LONG-NAME", Clip(250, {1})},
                                       {"REPLACE1", Clip(100, {1})},
                                       {"SILENT01", Clip(100, {})}})
            o.clips.push_back({id, spec, PrivateCopy(spec, std::string(id) + ".mxf")});
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(client->OpenPort(1).data, std::vector<BYTE>{1});
        ASSERT_TRUE(Acked(client->SelectPort(1)));
        ASSERT_TRUE(Acked(client->Stop()));
        client->QueryStatus();
        log = server->FrameLogPath(0);
        ASSERT_TRUE(WaitFor([&] { return !ReadFrameLog(log).empty() && IsWhite(LastFrameRecord(log)); }, 10s));
    }

    std::string File(const std::string& id) const { return server->MediaDir() + "/" + id + ".mxf"; }

    // Prepares `id` and waits until the server has it ready.
    bool PrepareAndWait(const std::string& id, bool variable)
    {
        if (!Acked(client->PrepareId(id, variable)) || Ps3(*client) != 0) return false;
        return server->LogShows("Prepare: " + File(id) + " prepared in");
    }

    // Cues `id` from `som` for `dur`, plays it to its end (clip frame
    // `last`) and returns what went to air from the cue on, the white
    // picture before it left out.
    std::vector<std::pair<int, int>> CueAndPlay(const std::string& id, bool variable, const std::vector<BYTE>& som,
                                                const std::vector<BYTE>& dur, int last)
    {
        // From the white picture of a stopped port: no picture of an
        // earlier clip is held.
        EXPECT_TRUE(Acked(client->Stop()));
        EXPECT_TRUE(WaitFor([&] { return !ReadFrameLog(log).empty() && IsWhite(LastFrameRecord(log)); }, 10s));
        const uint64_t from = MonotonicNs();
        EXPECT_TRUE(Acked(client->CueWithData(id, som, dur, variable)));
        EXPECT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_CueInitDone; }, 30s));
        EXPECT_TRUE(Acked(client->Play()));
        EXPECT_TRUE(WaitFor([&] { return client->QueryStatus().ps1 & ps1_Idle; }, 30s));
        // The board writes its log out once a second: until the last frame
        // shows there, and a moment longer for what follows it.
        WaitFor(
            [&] {
                for (const auto& period : Aired(log, from))
                    if (period.first == last) return true;
                return false;
            },
            30s);
        std::this_thread::sleep_for(1500ms);
        // The silent still of the cue and the silent picture held after the
        // end last as long as the waits were: left out, with repeats.
        std::vector<std::pair<int, int>> aired;
        raw.clear();
        for (const auto& period : Aired(log, from)) {
            if (period.first >= 0 && (raw.empty() || raw.back() != period)) raw.push_back(period);
            if (period.first < 0) continue;
            if (!aired.empty() && aired.back().first == period.first) {
                // The still of the cue goes on air silent; the same
                // picture may then play once with its sound.
                if (aired.back().second < 0) aired.back().second = period.second;
                continue;
            }
            aired.push_back(period);
        }
        return aired;
    }

    // The server's log lines that hold `needle`, for a failure's message.
    std::string LogLines(const std::string& needle) const
    {
        std::string text = server->LogText(), lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (line.find(needle) != std::string::npos || line.find("CUEING") != std::string::npos) lines += line + "\n";
            at = end + 1;
        }
        return lines;
    }

    std::string log;
    std::vector<std::pair<int, int>> raw;   // the last CueAndPlay's pictures, silent ones too
};

}  // namespace

TEST_F(VdcpPrepare, APreparedClipGoesToAirFrameForFrameAsAnUnpreparedOne)
{
    // From inside a GOP (frame 57) for 40 frames, in both ID forms.
    struct Case {
        const char* id;
        bool variable;
    } cases[] = {{"PREP0001", false}, {"PREPARED-LONG-NAME", true}};
    for (const Case& c : cases) {
        const std::vector<BYTE> som = Tc(0, 0, 2, 7), dur = Tc(0, 0, 1, 15);
        std::vector<std::pair<int, int>> plain = CueAndPlay(c.id, c.variable, som, dur, 96);
        ASSERT_TRUE(PrepareAndWait(c.id, c.variable)) << c.id;
        std::vector<std::pair<int, int>> prepared = CueAndPlay(c.id, c.variable, som, dur, 96);
        EXPECT_TRUE(server->LogShows(std::string(File(c.id)) + " was prepared: cued without a new open"))
            << c.id << "\n" << LogLines("Prepare");

        // Frames 57 to 96, each once and with its own sound; the first
        // picture is the cue's still, and may go on air silent only.
        std::vector<std::pair<int, int>> marked;
        for (int f = 57; f <= 96; ++f) marked.push_back({f, f});
        for (std::vector<std::pair<int, int>>* aired : {&plain, &prepared})
            if (!aired->empty() && aired->front() == std::make_pair(57, -1)) aired->front().second = 57;
        EXPECT_EQ(plain, marked) << c.id;
        EXPECT_EQ(prepared, marked) << c.id;
    }
}

TEST_F(VdcpPrepare, APreparedClipWhoseFileIsReplacedPlaysTheNewFile)
{
    ASSERT_TRUE(PrepareAndWait("REPLACE1", false));
    // The same pictures, without sound: the sound tells the files apart.
    fs::copy_file(File("SILENT01"), File("REPLACE1") + ".tmp");
    fs::rename(File("REPLACE1") + ".tmp", File("REPLACE1"));
    // The catalogue may take the replaced file for a moment as in transfer.
    std::vector<std::pair<int, int>> aired;
    ASSERT_TRUE(WaitFor(
        [&] {
            client->Stop();
            CueAndPlay("REPLACE1", false, Tc(0, 0, 0, 0), Tc(0, 0, 2, 0), 49);
            aired = raw;
            return !aired.empty() && aired.front().first == 0;
        },
        60s));
    EXPECT_TRUE(server->LogShows(File("REPLACE1") + " changed"));
    EXPECT_EQ(aired.back().first, 49);
    for (const auto& [picture, sound] : aired) EXPECT_EQ(sound, -1) << "frame " << picture << " has the old file's sound";
}

TEST_F(VdcpPrepare, IdsThatNameNoClipAreRefused)
{
    struct Case {
        const char* what;
        std::string id;
        bool variable;
    } cases[] = {
        {"unknown, fixed form", "NOSUCHID", false},
        {"unknown, variable form", "NO-SUCH-CLIP-AT-ALL", true},
        {"a path out of the folder", "../PREP0001", true},
        {"a path into the folder", "./PREP0001", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Acked(client->PrepareId(c.id, c.variable))) << c.what;
        EXPECT_EQ(Ps3(*client), uint64_t(ps3_InvalidId | ps3_IdNotFound)) << c.what;
        EXPECT_EQ(Ps3(*client), 0u) << c.what << ": reported once";
    }
    // A variable-form ID longer than its frame.
    Answer a = client->Send(0xD0, 0x66, {40, 'A', 'B'});
    EXPECT_TRUE(Acked(a));
    EXPECT_EQ(Ps3(*client), uint64_t(ps3_InvalidId));
}

TEST_F(VdcpPrepare, VdcpctlPreparesAnIdAndShowsARefusal)
{
    TempDir dir;
    const std::string at = "127.0.0.1:" + std::to_string(server->Port());
    const ToolRun r =
        RunTool(dir, "vdcpctl", "-v " + at + " prepare PREPARED-LONG-NAME status 0x04 prepare NOSUCHID status 0x04");
    const std::string& out = r.out;
    EXPECT_EQ(5, r.status) << out;   // the status after the unknown ID shows its error bits
    EXPECT_EQ("prepare \"PREPARED-LONG-NAME\": ACK\n"
              "status: bitmap 0x04\n"
              "  ps3 0x0000000000 []\n"
              "prepare \"NOSUCHID\": ACK\n"
              "status: bitmap 0x04\n"
              "  ps3 0x0000000300 [InvalidId IdNotFound]\n",
              out);
    EXPECT_TRUE(server->LogShows("Prepare: " + File("PREPARED-LONG-NAME") + " prepared in"));
}

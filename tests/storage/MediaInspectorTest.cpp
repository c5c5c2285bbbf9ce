// The media inspector on real clips: settling, probing, restoring from the
// database, and the catalogue's answers to the server along the way. These
// tests wait for the inspector's own 5-second size checks.
#include "StorageTestKit.h"
#include "fixtures/TempDir.h"

#include "storage/StorageWatcher.h"

#include "fixtures/ClipMaker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include <atomic>
#include <boost/filesystem.hpp>
#include <fstream>
#include <set>
#include <thread>

namespace fs = boost::filesystem;

namespace {

constexpr cTime kOneSecond = 0x00000100;   // 00:00:01:00

// The ID status word as GetIdFlags writes it (low byte first).
int Flags(StorageWatcher* sw, const std::string& id)
{
    BYTE f[2] = {0, 0};
    if (sw->GetIdFlags(id, f) != 2) return -1;
    return f[0] | (f[1] << 8);
}

constexpr int kInTransfer = id_InDisk | id_TransferInProgress | id_NotReadyToPlay | id_NotReadyToTransfer |
                            id_NotReadyToArchive;

cTime Duration(StorageWatcher* sw, const std::string& id)
{
    cTime t = 0;
    return sw->GetIdSize(id, t) ? t : 0;
}

std::set<std::string> Processed(StorageWatcher* sw)
{
    std::vector<VdcpId> list;
    sw->GetProcessedContent(list);
    std::set<std::string> ids;
    for (const VdcpId& v : list) ids.insert(v.first);
    return ids;
}

// A storage set-up with the short pass period the tests use.
void StartStorage(RecordingServer& srv, const std::string& db, const std::string& media)
{
    srv.SetupStorage(db, media, ".mxf");
    srv.Watcher()->SetInspectorTimeout(1);
}

// Writes the test clip from scratch in 40 steps 200 ms apart: growth well
// inside each 5-second size check, for longer than one check. Notes whether
// the ID was reported added before the writer was done.
class SlowWriter {
public:
    SlowWriter(const fs::path& file, std::string id) : file(file), id(std::move(id)), bytes(FileBytes(VideoClip())) {}
    // Before the storage starts: every added report is looked at.
    void Watch(RecordingServer& srv)
    {
        srv.onAdded = [this](const VdcpId& v) {
            if (v.first == id && writing) early = true;
        };
    }
    // Creates the file with the first step.
    void Begin()
    {
        out.open(file.string(), std::ios::binary | std::ios::trunc);
        Step(0);
    }
    // Writes the other steps and closes the file.
    void Finish()
    {
        for (size_t i = 1; i < kSteps; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            Step(i);
        }
        out.close();
        writing = false;
    }
    bool ReportedEarly() const { return early; }

private:
    static constexpr size_t kSteps = 40;
    void Step(size_t i)
    {
        const size_t from = bytes.size() * i / kSteps, to = bytes.size() * (i + 1) / kSteps;
        out.write(bytes.data() + from, long(to - from));
        out.flush();
    }
    fs::path file;
    std::string id;
    std::string bytes;
    std::ofstream out;
    std::atomic<bool> writing{true};
    std::atomic<bool> early{false};
};

}  // namespace

TEST(MediaInspector, ProbesNewClipsOnceAndARestartTakesTheirFactsFromTheDatabase)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    const std::string cafe = "Caf\xc3\xa9";
    CopyFileTo(VideoClip(), media / "clip.mxf");
    CopyFileTo(VideoClip(), media / (cafe + ".mxf"));
    CopyFileTo(AudioOnlyClip(), media / "audio.mxf");
    {
        RecordingServer srv;
        StartStorage(srv, db.Path(), media.Path());
        StorageWatcher* sw = srv.Watcher();
        ASSERT_TRUE(srv.WaitAdded("clip"));
        ASSERT_TRUE(srv.WaitAdded(cafe));
        ASSERT_TRUE(srv.WaitAdded("audio"));

        EXPECT_EQ(id_InDisk, Flags(sw, "clip"));
        EXPECT_EQ(kOneSecond, Duration(sw, "clip"));
        BYTE bcd[4] = {0, 0, 0, 0};
        ASSERT_TRUE(sw->GetIdSizeBCD("clip", bcd));
        EXPECT_EQ(0x00, bcd[0]);   // frames first
        EXPECT_EQ(0x01, bcd[1]);
        EXPECT_EQ(kOneSecond, Duration(sw, cafe));
        // No video: processed, but not ready to play.
        EXPECT_EQ(id_InDisk | id_NotReadyToPlay, Flags(sw, "audio"));
        EXPECT_EQ((std::set<std::string>{"clip", cafe}), Processed(sw));

        // The database follows on the writer thread.
        ASSERT_TRUE(WaitFor([&] { return ReadRows(db.Path())["audio"].sampleRate == 48000; }));
        auto rows = ReadRows(db.Path());
        const StorageRow& clip = rows["clip"];
        EXPECT_EQ(FileTime(media / "clip.mxf"), clip.modDate);
        EXPECT_EQ("00:00:01:00", clip.duration);
        EXPECT_EQ("MPEG Video", clip.format);
        EXPECT_EQ("16:9", clip.aspect);
        EXPECT_DOUBLE_EQ(25.0, clip.frameRate);
        EXPECT_EQ(48000, clip.sampleRate);
        EXPECT_EQ(1, clip.available);
        EXPECT_EQ(0, clip.transferInProgress);
        EXPECT_EQ(0, rows["audio"].transferInProgress);
        EXPECT_EQ(48000, rows["audio"].sampleRate);

        // The clip without a duration is not probed again while it stays as
        // it is: a clip that arrives later is settled and probed, and the
        // old one is left alone meanwhile.
        const int probed = CountOf(LogText(logs.Path()), "Media Inspector: analyzing audio ...");
        CopyFileTo(VideoClip(), media / "later.mxf");
        ASSERT_TRUE(srv.WaitAdded("later"));
        EXPECT_EQ(probed, CountOf(LogText(logs.Path()), "Media Inspector: analyzing audio ..."));
        EXPECT_EQ(1, srv.AddedCount("audio"));

        // Once it changes it is probed again, and the protection set from
        // outside comes into the catalogue and survives the probe.
        ASSERT_TRUE(ExecSql(db.Path(), "UPDATE Storage SET protect = 1 WHERE id = 'audio';"));
        SetFileTime(media / "audio.mxf", FileTime(media / "audio.mxf") + 10);
        ASSERT_TRUE(WaitFor([&] {
            return (Flags(sw, "audio") & id_DeleteProtect) &&
                   CountOf(LogText(logs.Path()), "Media Inspector: analyzing audio ...") == probed + 1;
        }));
        EXPECT_EQ(1, ReadRows(db.Path())["audio"].protect);
        ASSERT_TRUE(WaitFor([&] { return !(Flags(sw, "audio") & id_TransferInProgress); }));
        EXPECT_EQ(id_InDisk | id_NotReadyToPlay | id_DeleteProtect, Flags(sw, "audio"));
        EXPECT_EQ(1, srv.AddedCount("clip"));
    }

    // A duration only the database knows proves that the restart looked it up
    // instead of probing the unchanged file.
    ASSERT_TRUE(ExecSql(db.Path(), "UPDATE Storage SET duration = '00:00:07:00' WHERE id = 'clip';"));
    const size_t logBefore = LogText(logs.Path()).size();
    {
        RecordingServer srv;
        StartStorage(srv, db.Path(), media.Path());
        StorageWatcher* sw = srv.Watcher();
        EXPECT_EQ(kInTransfer, Flags(sw, "clip"));
        ASSERT_TRUE(srv.WaitAdded("clip"));
        ASSERT_TRUE(srv.WaitAdded(cafe));
        EXPECT_EQ(cTime(0x00000700), Duration(sw, "clip"));
        EXPECT_EQ(id_InDisk, Flags(sw, "clip"));
        const std::string log = LogText(logs.Path()).substr(logBefore);
        EXPECT_EQ(0, CountOf(log, "analyzing clip ..."));
        EXPECT_EQ(0, CountOf(log, "analyzing " + cafe + " ..."));
        EXPECT_EQ(1, srv.AddedCount("clip"));
    }
}

TEST(MediaInspector, AGrowingFileIsProbedOnlyOnceTwoReadingsAgree)
{
    TempDir media, db;
    SlowWriter writer(media / "grow.mxf", "grow");
    RecordingServer srv;
    writer.Watch(srv);
    StartStorage(srv, db.Path(), media.Path());
    writer.Begin();
    writer.Finish();
    EXPECT_EQ(kInTransfer, Flags(srv.Watcher(), "grow"));
    ASSERT_TRUE(srv.WaitAdded("grow"));
    EXPECT_FALSE(writer.ReportedEarly());
    EXPECT_EQ(kOneSecond, Duration(srv.Watcher(), "grow"));
    // Written from scratch and closed: never reported as deleted.
    EXPECT_EQ(0, srv.DeletedCount("grow"));
}

// A restart takes the scan's reading of each file as the first of its two
// size readings: a clip probed by the last run and now written again from
// scratch, through the restart's scan and past its size check, is neither
// restored from its old facts nor probed before its writer is done.
TEST(MediaInspector, ARestartNeverSettlesAFileStillBeingWritten)
{
    TempDir media, db;
    CopyFileTo(VideoClip(), media / "grow.mxf");
    {
        RecordingServer srv;
        StartStorage(srv, db.Path(), media.Path());
        ASSERT_TRUE(srv.WaitAdded("grow"));
    }
    SlowWriter writer(media / "grow.mxf", "grow");
    writer.Begin();
    RecordingServer srv;
    writer.Watch(srv);
    StartStorage(srv, db.Path(), media.Path());
    writer.Finish();
    ASSERT_TRUE(srv.WaitAdded("grow"));
    EXPECT_FALSE(writer.ReportedEarly());
    EXPECT_EQ(kOneSecond, Duration(srv.Watcher(), "grow"));
}

TEST(MediaInspector, RenamesAndRewritesOfProcessedClips)
{
    TempDir media, db;
    CopyFileTo(VideoClip(), media / "a.mxf");
    CopyFileTo(VideoClip(), media / "r.mxf");
    RecordingServer srv;
    StartStorage(srv, db.Path(), media.Path());
    StorageWatcher* sw = srv.Watcher();
    ASSERT_TRUE(srv.WaitAdded("a"));
    ASSERT_TRUE(srv.WaitAdded("r"));

    // Renamed inside the folder: the old ID goes, the new one starts over.
    fs::rename(media / "a.mxf", media / "b.mxf");
    ASSERT_TRUE(srv.WaitDeleted("a"));
    EXPECT_EQ(-1, Flags(sw, "a"));
    EXPECT_TRUE(WaitFor([&] { return Flags(sw, "b") == kInTransfer; }));
    ASSERT_TRUE(srv.WaitAdded("b"));
    EXPECT_EQ(id_InDisk, Flags(sw, "b"));

    // Renamed to a name that is no clip: the ID goes.
    fs::rename(media / "b.mxf", media / "b.mxf.old");
    ASSERT_TRUE(srv.WaitDeleted("b"));
    EXPECT_EQ(-1, Flags(sw, "b"));

    // Rewritten in place: withdrawn, in transfer, then back.
    {
        const std::string bytes = FileBytes(VideoClip());
        std::ofstream out(media / "r.mxf", std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), long(bytes.size()));
    }
    ASSERT_TRUE(srv.WaitDeleted("r"));
    EXPECT_EQ(kInTransfer, Flags(sw, "r"));
    ASSERT_TRUE(srv.WaitAdded("r", 2));
    EXPECT_EQ(id_InDisk, Flags(sw, "r"));
    EXPECT_EQ(1, srv.DeletedCount("r"));
    EXPECT_EQ((std::set<std::string>{"r"}), Processed(sw));

    // A file written elsewhere and renamed over the clip replaces it the same way.
    CopyFileTo(VideoClip(), media / "incoming.part");
    fs::rename(media / "incoming.part", media / "r.mxf");
    ASSERT_TRUE(srv.WaitDeleted("r", 2));
    ASSERT_TRUE(srv.WaitAdded("r", 3));
    EXPECT_EQ(id_InDisk, Flags(sw, "r"));
}

TEST(MediaInspector, AFolderMissingAtStartIsPickedUpAndTheRescanCatchesSilentDeletions)
{
    TempDir base, db;
    const std::string media = base / "media";
    RecordingServer srv;
    EXPECT_FALSE(srv.SetupStorage(db.Path(), media, ".mxf"));
    srv.Watcher()->SetInspectorTimeout(1);
    EXPECT_EQ(0u, srv.QueryIdListSize());

    // No watch on a folder that did not exist: only the rescan sees it.
    fs::create_directory(media);
    CopyFileTo(VideoClip(), media + "/late.mxf");
    ASSERT_TRUE(srv.WaitAdded("late"));
    EXPECT_EQ(kOneSecond, Duration(srv.Watcher(), "late"));

    fs::remove(media + "/late.mxf");
    ASSERT_TRUE(srv.WaitDeleted("late"));
    EXPECT_EQ(0u, srv.QueryIdListSize());
}

TEST(MediaInspector, AnUnreadableDatabaseLeavesTheCatalogueWorkingFromMemory)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    const std::string junk(4096, 'j');
    std::ofstream(db / "Storage.db", std::ios::binary) << junk;
    CopyFileTo(VideoClip(), media / "clip.mxf");

    RecordingServer srv;
    StartStorage(srv, db.Path(), media.Path());
    ASSERT_TRUE(srv.WaitAdded("clip"));
    EXPECT_EQ(kOneSecond, Duration(srv.Watcher(), "clip"));
    EXPECT_NE(std::string::npos, LogText(logs.Path()).find("Cannot open or create MediaDB at: " + db.Path()));
    EXPECT_EQ(junk, FileBytes(db / "Storage.db"));
}

TEST(MediaInspector, AFileRewrittenWhileProbedIsProbedAgainBeforeItIsAnnounced)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    ClipSpec twoSeconds;
    twoSeconds.frames = 50;
    twoSeconds.audioTracks = {1};
    std::string err;
    const std::string longer = ClipMaker::Get(twoSeconds, &err);
    ASSERT_FALSE(longer.empty()) << err;
    CopyFileTo(VideoClip(), media / "a.mxf");

    RecordingServer srv;
    std::atomic<int> probes{0};
    srv.SetupStorage(db.Path(), media.Path(), ".mxf");
    StorageWatcher* sw = srv.Watcher();
    // The first probe of "a" is overtaken by a new copy of the file written
    // between the probe and the storing of its facts.
    sw->SetProbeHook([&](const std::string& id) {
        if (id == "a" && probes++ == 0) CopyFileTo(longer, media / "a.mxf");
    });
    sw->SetInspectorTimeout(1);
    ASSERT_TRUE(srv.WaitAdded("a"));
    EXPECT_EQ(2, probes.load());
    EXPECT_EQ(cTime(0x00000200), Duration(sw, "a")) << "the facts of the file that was replaced";
    ASSERT_TRUE(WaitFor([&] { return ReadRows(db.Path())["a"].transferInProgress == 0; }));
    EXPECT_EQ("00:00:02:00", ReadRows(db.Path())["a"].duration);
    EXPECT_EQ(1, srv.AddedCount("a"));
    EXPECT_NE(std::string::npos,
              LogText(logs.Path()).find("Media Inspector: a changed while it was analyzed; analyzed again once settled."));
    sw->SetProbeHook(nullptr);
}

// A file cut short by truncate(2) gives no close-write for the watch to see:
// the rescan catches it by its time, or, when its time was set back as a copy
// tool that keeps times would set it, by its size.
struct RescanCase {
    const char* name;
    int64_t timeShift;   // seconds added to the file's time after the cut
};

void PrintTo(const RescanCase& c, std::ostream* os) { *os << c.name; }

class RescanOfAFileChangedWithoutAClose : public ::testing::TestWithParam<RescanCase> {};

TEST_P(RescanOfAFileChangedWithoutAClose, SettlesItAgain)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    CopyFileTo(VideoClip(), media / "a.mxf");
    RecordingServer srv;
    StartStorage(srv, db.Path(), media.Path());
    ASSERT_TRUE(srv.WaitAdded("a"));
    const int64_t before = FileTime(media / "a.mxf");
    const std::string data = FileBytes(media / "a.mxf");
    ASSERT_EQ(0, truncate((media / "a.mxf").c_str(), off_t(data.size() / 2)));
    SetFileTime(media / "a.mxf", before + GetParam().timeShift);
    ASSERT_TRUE(srv.WaitDeleted("a")) << "withdrawn while it settles again";
    ASSERT_TRUE(srv.WaitAdded("a", 2));
    EXPECT_TRUE(WaitFor([&] { return ReadRows(db.Path())["a"].modDate == FileTime(media / "a.mxf"); }));
}

INSTANTIATE_TEST_SUITE_P(Changes, RescanOfAFileChangedWithoutAClose,
                         ::testing::Values(RescanCase{"NewTime", 5}, RescanCase{"TimeKeptSizeChanged", 0}),
                         [](const ::testing::TestParamInfo<RescanCase>& p) { return std::string(p.param.name); });

TEST(MediaInspector, AClipAtAnotherRateThanTheChannelsKeepsItsRateAndTheLogNamesIt)
{
    TempDir media, db, logs;
    LogInto(logs.Path());
    ClipSpec fifty;
    fifty.frameRate = AVRational{50, 1};
    fifty.frames = 50;
    fifty.audioTracks = {1};
    std::string err;
    const std::string fiftyClip = ClipMaker::Get(fifty, &err);
    ASSERT_FALSE(fiftyClip.empty()) << err;
    CopyFileTo(fiftyClip, media / "fifty.mxf");
    CopyFileTo(VideoClip(), media / "pal.mxf");
    RecordingServer srv;
    StartStorage(srv, db.Path(), media.Path());
    ASSERT_TRUE(srv.WaitAdded("fifty"));
    ASSERT_TRUE(srv.WaitAdded("pal"));
    double fps = 0;
    ASSERT_TRUE(srv.Watcher()->GetIdFrameRate("fifty", fps));
    EXPECT_DOUBLE_EQ(50.0, fps);
    EXPECT_TRUE(WaitFor([&] { return ReadRows(db.Path())["fifty"].frameRate == 50.0; }));
    EXPECT_EQ(0, CountOf(LogText(logs.Path()), "runs at")) << "no channel open yet";

    // The first channel opens at 25 fps: the clip probed before is named now,
    // and one probed later as it is probed.
    srv.NoteChannelFrameRate(25.0);
    srv.NoteChannelFrameRate(25.0);
    CopyFileTo(fiftyClip, media / "later.mxf");
    ASSERT_TRUE(srv.WaitAdded("later"));
    const std::string log = LogText(logs.Path());
    EXPECT_EQ(1, CountOf(log, "fifty runs at 50.000 fps, the channels at 25.000 fps")) << log;
    EXPECT_EQ(1, CountOf(log, "later runs at 50.000 fps, the channels at 25.000 fps")) << log;
    EXPECT_EQ(0, CountOf(log, "pal runs at")) << log;
}

// The catalogue on MXF files written by other tools: a clip is ready only when
// FFmpeg can decode it, and it gets the length it really holds.
#include "StorageTestKit.h"
#include "fixtures/MediaSamples.h"
#include "fixtures/TempDir.h"

#include "shell/Utility.h"
#include "storage/DecodeCheck.h"
#include "storage/StorageWatcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace {

std::string Id(const MediaSample& s) { return fs::path(s.file).stem().string(); }

}  // namespace

// MediaInfoLib leaks inside its own parsers on some of these files (blocks it
// allocates while reading their headers and never frees); the leak checker
// of the sanitizer build is told so, and only of that library.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmediainfo.so\n"; }

TEST(MediaSamplesCatalogue, EveryClipIsReadyOnlyWhenItPlaysAndHasTheLengthItHolds)
{
    const std::string dir = MediaSamplesDir();
    ASSERT_FALSE(dir.empty()) << "shared/media-samples not found beside the repository";
    size_t files = 0;
    for (fs::directory_iterator it(dir); it != fs::directory_iterator(); ++it)
        files += it->path().extension() == ".mxf";
    ASSERT_EQ(MediaSamples().size(), files) << "a sample without a row in the table";

    TempDir media, db, logs;
    LogInto(logs.Path());
    for (const MediaSample& s : MediaSamples())
        ASSERT_EQ(0, symlink((fs::path(dir) / s.file).c_str(), (media / s.file).c_str())) << s.file;
    RecordingServer srv;
    srv.SetupStorage(db.Path(), media.Path(), ".mxf");
    srv.Watcher()->SetInspectorTimeout(1);
    StorageWatcher* sw = srv.Watcher();
    for (const MediaSample& s : MediaSamples()) ASSERT_TRUE(srv.WaitAdded(Id(s))) << s.file;

    const std::string log = LogText(logs.Path());
    for (const MediaSample& s : MediaSamples()) {
        SCOPED_TRACE(s.file);
        BYTE flags[2] = {0, 0};
        ASSERT_EQ(2, sw->GetIdFlags(Id(s), flags));
        const int status = flags[0] | (flags[1] << 8);
        EXPECT_EQ(s.ready, (status & id_NotReadyToPlay) == 0);
        EXPECT_NE(0, status & id_InDisk);
        cTime length = 0;
        if (s.ready) {
            ASSERT_TRUE(sw->GetIdSize(Id(s), length));
            EXPECT_EQ(CharToCTime(s.duration), length);
        } else {
            // The log names the reason.
            EXPECT_TRUE(log.find("Media Inspector: " + Id(s) + " cannot be played: ") != std::string::npos ||
                        log.find("Media Inspector: Cannot analyze ID: " + Id(s)) != std::string::npos);
        }
    }
    // The clip whose header lies is called out.
    EXPECT_NE(std::string::npos,
              log.find("Media Inspector: avid-opatom-dnxhr-uhd-cut holds 0.040 s of pictures, less than its header "
                       "states (00:00:30:00)."));
}

TEST(MediaSamplesCatalogue, TheDecodeCheckTellsWhy)
{
    const std::string dir = MediaSamplesDir();
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* file;
        const char* reason;
    };
    for (const Case& c : {Case{"imf-htj2k-1080p5994-80f.mxf", "its first picture cannot be decoded (jpeg2000: "},
                          Case{"imf-aces-uhd-4f.mxf", "FFmpeg cannot open it ("},
                          Case{"imf-pcm-2ch-1s.mxf", "no video stream"}}) {
        DecodeCheck check = CheckClipDecodes(dir + "/" + c.file);
        EXPECT_FALSE(check.playable) << c.file;
        EXPECT_EQ(0u, check.reason.find(c.reason)) << c.file << ": " << check.reason;
    }
    DecodeCheck cut = CheckClipDecodes(dir + "/avid-opatom-dnxhr-uhd-cut.mxf", 30.0);
    EXPECT_TRUE(cut.playable);
    EXPECT_NEAR(0.04, cut.heldSeconds, 1e-6);
    DecodeCheck whole = CheckClipDecodes(dir + "/d10-imx50-pal-2f-4pcm.mxf", 0.08);
    EXPECT_TRUE(whole.playable);
    EXPECT_LT(whole.heldSeconds, 0.0);
}

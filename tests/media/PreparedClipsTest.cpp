// The prepared-clips cache on its own: what it hands out, when it refuses to
// (a file that changed, one that does not open), and its bounds.
#include "media/PreparedClips.h"

#include "fixtures/ClipMaker.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"
#include "media/ClipOpen.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

ClipSpec Spec(int frames, std::vector<int> tracks)
{
    ClipSpec s;
    s.frames = frames;
    s.gop = 12;
    s.audioTracks = std::move(tracks);
    return s;
}

class PreparedClipsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        const std::string a = ClipMaker::Get(Spec(50, {1}), &error);
        const std::string b = ClipMaker::Get(Spec(75, {}), &error);
        ASSERT_FALSE(a.empty() || b.empty()) << error;
        for (const char* name : {"A", "B", "C"}) fs::copy_file(a, dir / (std::string(name) + ".mxf"));
        fs::copy_file(b, dir / "OTHER.mxf");
    }

    std::string Path(const std::string& id) const { return dir / (id + ".mxf"); }

    static bool Prepared(PreparedClips& cache, const std::string& path)
    {
        return cache.Prepare(path) && cache.WaitIdle(30s);
    }

    // Whether `path` is handed out, an open file at its start with its
    // streams found.
    static bool TakesOpen(PreparedClips& cache, const std::string& path, int streams)
    {
        std::shared_ptr<ClipOpen> open = cache.Take(path);
        if (!open || !open->ic) return false;
        EXPECT_EQ(int(open->ic->nb_streams), streams) << path;
        return true;
    }

    TempDir dir;
};

}  // namespace

TEST_F(PreparedClipsTest, APreparedClipIsHandedOutOnceAndOnlyForItsPath)
{
    PreparedClips cache;
    ASSERT_TRUE(Prepared(cache, Path("A")));
    EXPECT_EQ(cache.Snapshot().entries, 1u);
    EXPECT_GT(cache.Snapshot().bytes, 0);
    EXPECT_EQ(cache.Take(Path("B")), nullptr);
    EXPECT_TRUE(TakesOpen(cache, Path("A"), 2));
    EXPECT_EQ(cache.Take(Path("A")), nullptr) << "handed out twice";
    const PreparedClips::Stats s = cache.Snapshot();
    EXPECT_EQ(s.entries, 0u);
    EXPECT_EQ(s.bytes, 0);
    EXPECT_EQ(s.opened, 1u);
    EXPECT_EQ(s.taken, 1u);

    // Asked for twice before it is cued: one open.
    ASSERT_TRUE(Prepared(cache, Path("B")));
    ASSERT_TRUE(Prepared(cache, Path("B")));
    EXPECT_EQ(cache.Snapshot().opened, 2u);
    cache.Forget(Path("B"));
    EXPECT_EQ(cache.Take(Path("B")), nullptr);
}

TEST_F(PreparedClipsTest, AFileThatChangedAfterItsPrepareIsNeverHandedOut)
{
    struct Case {
        const char* what;
        void (*change)(const std::string& path, const std::string& other);
    } cases[] = {
        {"replaced by a rename", [](const std::string& p, const std::string& o) { fs::copy_file(o, p + ".new"); fs::rename(p + ".new", p); }},
        {"rewritten in place", [](const std::string& p, const std::string&) {
             FILE* f = fopen(p.c_str(), "ab");
             ASSERT_NE(f, nullptr);
             fputc(0, f);
             fclose(f);
         }},
        {"deleted", [](const std::string& p, const std::string&) { fs::remove(p); }},
    };
    PreparedClips cache;
    for (const Case& c : cases) {
        fs::copy_file(Path("A"), Path("X"), fs::copy_options::overwrite_existing);
        ASSERT_TRUE(Prepared(cache, Path("X"))) << c.what;
        ASSERT_EQ(cache.Snapshot().entries, 1u) << c.what;
        c.change(Path("X"), Path("OTHER"));
        EXPECT_EQ(cache.Take(Path("X")), nullptr) << c.what;
        EXPECT_EQ(cache.Snapshot().entries, 0u) << c.what;
    }
    // Changed while nobody cues it: the worker lets it go by itself.
    fs::copy_file(Path("A"), Path("Y"));
    ASSERT_TRUE(Prepared(cache, Path("Y")));
    fs::copy_file(Path("OTHER"), Path("Y"), fs::copy_options::overwrite_existing);
    EXPECT_TRUE(WaitFor([&] { return cache.Snapshot().entries == 0; }, 30s));
}

TEST_F(PreparedClipsTest, FilesThatDoNotOpenAreNotPrepared)
{
    PreparedClips cache;
    const std::string text = dir.Write("TEXT.mxf", "not a clip at all\n");
    for (const std::string& p : {text, Path("NOSUCH"), dir.Path()}) {
        ASSERT_TRUE(Prepared(cache, p)) << p;
        EXPECT_EQ(cache.Take(p), nullptr) << p;
    }
    EXPECT_EQ(cache.Snapshot().failed, 3u);
    EXPECT_EQ(cache.Snapshot().entries, 0u);
}

TEST_F(PreparedClipsTest, TheBoundsHold)
{
    {
        PreparedClips::Limits l;
        l.maxEntries = 2;
        PreparedClips cache(l);
        for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(Prepared(cache, Path(id)));
        EXPECT_EQ(cache.Snapshot().entries, 2u);
        EXPECT_EQ(cache.Take(Path("A")), nullptr) << "the oldest goes first";
        EXPECT_TRUE(TakesOpen(cache, Path("B"), 2));
        EXPECT_TRUE(TakesOpen(cache, Path("C"), 2));
    }
    {
        // Room for one clip's open and not two.
        PreparedClips probe;
        ASSERT_TRUE(Prepared(probe, Path("A")));
        const int64_t one = probe.Snapshot().bytes;
        PreparedClips::Limits l;
        l.maxBytes = one + one / 2;
        PreparedClips cache(l);
        for (const char* id : {"A", "B"}) ASSERT_TRUE(Prepared(cache, Path(id)));
        EXPECT_EQ(cache.Snapshot().entries, 1u);
        EXPECT_LE(cache.Snapshot().bytes, l.maxBytes);
        EXPECT_TRUE(TakesOpen(cache, Path("B"), 2));
    }
    {
        PreparedClips::Limits l;
        l.maxAge = 0ms;
        PreparedClips cache(l);
        ASSERT_TRUE(Prepared(cache, Path("A")));
        EXPECT_TRUE(WaitFor([&] { return cache.Snapshot().entries == 0; }, 30s)) << "never expired";
    }
    {
        PreparedClips::Limits l;
        l.maxQueued = 1;
        l.warmBytes = 0;
        PreparedClips cache(l);
        // The worker may have taken the first already; never more than one waits.
        int accepted = 0;
        for (int i = 0; i < 10; ++i) accepted += cache.Prepare(Path(i % 2 ? "A" : "B")) ? 1 : 0;
        EXPECT_LT(accepted, 10);
        EXPECT_TRUE(cache.WaitIdle(30s));
    }
}

// ClipCopier: a copy appears under its final name only when complete, never
// over a file that is there, and one abandoned at shutdown leaves nothing.
#include "vdcp/ClipCopier.h"

#include "fixtures/ClipMaker.h"
#include "fixtures/MarkReader.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"
#include "shell/SoundCadence.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

using namespace std::chrono_literals;

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Source(int frames)
{
    ClipSpec s;
    s.frames = frames;
    s.gop = 12;
    s.audioTracks = {1};
    std::string error;
    const std::string path = ClipMaker::Get(s, &error);
    EXPECT_FALSE(path.empty()) << error;
    return path;
}

ClipCopier::Job Job(const std::string& source, const std::string& target, int64_t som, int64_t dur)
{
    ClipCopier::Job j;
    j.sourceId = "SOURCE";
    j.newId = target.substr(target.rfind('/') + 1);
    j.sourcePath = source;
    j.targetPath = target;
    j.somFrames = som;
    j.durFrames = dur;
    return j;
}

}  // namespace

TEST(ClipCopier, ACopyAppearsUnderItsNameOnlyWhenCompleteAndNeverOverAFile)
{
    const std::string src = Source(50);
    ASSERT_FALSE(src.empty());
    TempDir dir;
    ClipCopier copier;
    const std::string target = dir / "COPY.mxf";
    copier.Start(Job(src, target, 5, 10));
    EXPECT_TRUE(copier.Pending("COPY.mxf"));
    ASSERT_TRUE(WaitFor([&] { return !copier.Pending("COPY.mxf"); }, 60s));
    ClipMarks marks;
    std::string error;
    ASSERT_TRUE(ReadClipMarks(target, SoundCadence(25, 1), marks, &error)) << error;
    EXPECT_EQ((std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}), marks.pictures);
    EXPECT_FALSE(Exists(ClipCopier::TemporaryPath(target)));

    // A file that arrived under the name meanwhile stays as it is.
    const std::string taken = dir / "TAKEN.mxf";
    { std::ofstream(taken) << "recorded meanwhile"; }
    copier.Start(Job(src, taken, 0, 10));
    ASSERT_TRUE(WaitFor([&] { return !copier.Pending("TAKEN.mxf"); }, 60s));
    EXPECT_EQ("recorded meanwhile", ReadFileText(taken));
    EXPECT_FALSE(Exists(ClipCopier::TemporaryPath(taken)));

    // A source that cannot be copied leaves nothing.
    const std::string bad = dir / "BAD.mxf";
    copier.Start(Job(dir / "MISSING.mxf", bad, 0, 10));
    ASSERT_TRUE(WaitFor([&] { return !copier.Pending("BAD.mxf"); }, 60s));
    EXPECT_FALSE(Exists(bad));
    EXPECT_FALSE(Exists(ClipCopier::TemporaryPath(bad)));
}

TEST(ClipCopier, CopiesAbandonedAtShutdownLeaveNoFile)
{
    const std::string src = Source(1500);
    ASSERT_FALSE(src.empty());
    TempDir dir;
    const std::string first = dir / "FIRST.mxf", second = dir / "SECOND.mxf";
    {
        ClipCopier copier;
        copier.Start(Job(src, first, 0, 1500));
        copier.Start(Job(src, second, 0, 1500));
        // Under way: the first copy's file is being written.
        ASSERT_TRUE(WaitFor([&] { return Exists(ClipCopier::TemporaryPath(first)); }, 60s));
    }
    EXPECT_FALSE(Exists(first));
    EXPECT_FALSE(Exists(ClipCopier::TemporaryPath(first)));
    EXPECT_FALSE(Exists(second));
    EXPECT_FALSE(Exists(ClipCopier::TemporaryPath(second)));
}

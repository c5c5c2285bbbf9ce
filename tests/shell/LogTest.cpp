#include "shell/Log.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace {

// Read by the log's writer too (the time of a drop count written by itself).
std::atomic<time_t> fakeNow{0};
time_t FakeClock() { return fakeNow.load(); }

time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t;
    memset(&t, 0, sizeof(t));
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;
    return mktime(&t);
}

std::string Stamp(time_t when)
{
    char stamp[32];
    struct tm lt;
    localtime_r(&when, &lt);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &lt);
    return stamp;
}

// Standard error as a stalled journal: a pipe that is full and that nobody
// reads, put on descriptor 2 until Restore.
class StalledStderr {
public:
    StalledStderr()
    {
        if (pipe(fds) != 0) return;
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        char junk[4096] = {};
        while (write(fds[1], junk, sizeof(junk)) > 0) {
        }
        while (write(fds[1], junk, 1) > 0) {
        }
        fcntl(fds[1], F_SETFL, 0);   // full, and a write to it would wait
        saved = dup(STDERR_FILENO);
        ok = saved >= 0 && dup2(fds[1], STDERR_FILENO) == STDERR_FILENO;
    }
    ~StalledStderr() { Restore(); }
    bool Ok() const { return ok; }
    // Puts the real standard error back and empties the pipe, so nothing
    // stays stuck on it.
    void Restore()
    {
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
            saved = -1;
        }
        if (fds[1] >= 0) {
            close(fds[1]);
            fds[1] = -1;
            char buf[65536];
            while (read(fds[0], buf, sizeof(buf)) > 0) {
            }
            close(fds[0]);
            fds[0] = -1;
        }
    }

private:
    int fds[2] = {-1, -1};
    int saved = -1;
    bool ok = false;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedDir = logDirectory;
        logDirectory = dir.Path();
        SetLogClock(FakeClock);
        savedLevel = GetLogLevel();
        SetLogLevel(L_DEBUG);
    }
    void TearDown() override
    {
        SetLogLevel(savedLevel);
        SetLogClock(nullptr);
        logDirectory = savedDir;
    }
    TempDir dir;
    std::string savedDir;
    LogSeverity savedLevel = L_MSG;
};

}  // namespace

TEST_F(LogTest, EntriesLandInDailyFilesSplitAtMidnight)
{
    fakeNow = LocalTime(2023, 4, 7, 23, 59, 59);
    EXPECT_EQ(1, MsgToLog(L_ERROR, "before %s\n", "midnight"));
    fakeNow = LocalTime(2023, 4, 8, 0, 0, 1);
    EXPECT_EQ(1, MsgToLog(L_WARN, "after\n"));
    FlushLog();

    EXPECT_EQ("2023-04-07 23:59:59 ERROR: before midnight\n", ReadFileText(dir / "Logs/2023-04-07.log"));
    EXPECT_EQ("2023-04-08 00:00:01 WARN : after\n", ReadFileText(dir / "Logs/2023-04-08.log"));
}

TEST_F(LogTest, LabelsAndUnterminatedEntries)
{
    fakeNow = LocalTime(2024, 1, 2, 3, 4, 5);
    LogSrvMessage("--> ACK", L_DEBUG);
    MsgToLog(L_MSG, "plain\n");
    MsgToLog(LogSeverity(3), "odd severity\n");
    EXPECT_EQ(0, LogSrvMessage(nullptr, L_MSG));
    FlushLog();
    EXPECT_EQ("2024-01-02 03:04:05 DEBUG: --> ACK"
              "2024-01-02 03:04:05 INFO : plain\n"
              "2024-01-02 03:04:05 INFO : odd severity\n",
              ReadFileText(dir / "Logs/2024-01-02.log"));
}

TEST_F(LogTest, LongMessageIsTruncatedNotOverrun)
{
    fakeNow = LocalTime(2024, 1, 3, 0, 0, 0);
    std::string big(10000, 'y');
    EXPECT_EQ(1, MsgToLog(L_MSG, "%s", big.c_str()));
    FlushLog();
    std::string text = ReadFileText(dir / "Logs/2024-01-03.log");
    EXPECT_EQ(strlen("2024-01-03 00:00:00 INFO : ") + strlen("%s") + 4095, text.size());
}

TEST_F(LogTest, EmptyDirectoryMeansWorkingDirectory)
{
    fakeNow = LocalTime(2024, 2, 2, 12, 0, 0);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    ASSERT_EQ(0, chdir(dir.Path().c_str()));
    logDirectory.clear();
    MsgToLog(L_MSG, "here\n");
    ASSERT_EQ(0, chdir(cwd));   // the folder was taken at the call, not when written
    FlushLog();
    EXPECT_NE(std::string::npos, ReadFileText(dir / "Logs/2024-02-02.log").find("INFO : here\n"));
}

TEST_F(LogTest, UnwritableDirectoryReportsOnStderrAndStillEchoes)
{
    fakeNow = LocalTime(2024, 3, 3, 0, 0, 0);
    // A regular file where the log directory should be: neither the Logs
    // folder nor the file can be made, whoever runs the test.
    logDirectory = dir.Write("not-a-dir", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, MsgToLog(L_ERROR, "lost?\n"));
    FlushLog();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Cannot create Logs Directory at \"" + logDirectory + "/Logs\".\nError:  "));
    EXPECT_NE(std::string::npos, err.find("Cannot create log file at " + logDirectory + "/Logs/2024-03-03.log.\nError :  "));
    EXPECT_NE(std::string::npos, err.find("2024-03-03 00:00:00 ERROR: lost?\n"));
}

// The day's file is kept open between entries; one moved away or deleted
// mid-day (by logrotate or an operator) is made again, not written into
// where it went.
TEST_F(LogTest, FileMovedAwayOrDeletedMidDayIsRecreated)
{
    for (bool moved : {true, false}) {
        SCOPED_TRACE(moved ? "moved away" : "deleted");
        fakeNow = LocalTime(2024, 5, 6, 10, 0, moved ? 0 : 30);
        const std::string file = dir / "Logs/2024-05-06.log";
        boost::system::error_code ec;
        boost::filesystem::remove(file, ec);
        MsgToLog(L_MSG, "first\n");
        FlushLog();
        ASSERT_TRUE(boost::filesystem::exists(file));
        const std::string away = dir / "Logs/rotated.log";
        if (moved)
            boost::filesystem::rename(file, away);
        else
            boost::filesystem::remove(file);
        fakeNow += 1;
        MsgToLog(L_WARN, "second\n");
        FlushLog();
        EXPECT_EQ(Stamp(fakeNow) + " WARN : second\n", ReadFileText(file));
        if (moved) {
            EXPECT_EQ(std::string::npos, ReadFileText(away).find("second"));
        }
    }
}

// A stalled standard error never holds a caller: with the writer stuck on it,
// the queue fills, further lines are dropped and counted, and once standard
// error takes lines again the count is written where the gap is. A gap
// closed by a line queued after it is noted before that line, with its time;
// the last gap, with nothing logged after it, is a WARN entry of its own
// stamped with the time room returned.
TEST_F(LogTest, StalledStandardErrorNeverHoldsTheCallerAndDropsAreCounted)
{
    fakeNow = LocalTime(2024, 6, 1, 12, 0, 0);
    FlushLog();
    StalledStderr stalled;
    ASSERT_TRUE(stalled.Ok());
    // Logs until 1000 lines have been dropped. The writer takes whatever was
    // queued when it woke (late, on a busy machine: then a full queue's worth
    // and a gap) and then sticks on standard error while the queue fills again.
    auto caller = std::async(std::launch::async, [] {
        std::vector<bool> taken;
        int dropped = 0;
        while (dropped < 1000 && taken.size() < 100 * kLogQueueEntries) {
            taken.push_back(MsgToLog(L_MSG, "line %d\n", int(taken.size())) == 1);
            dropped += taken.back() ? 0 : 1;
        }
        return taken;
    });
    const bool returned = caller.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    fakeNow += 5;
    stalled.Restore();
    ASSERT_TRUE(returned) << "a caller waited on standard error";
    const std::vector<bool> taken = caller.get();
    const auto queued = std::count(taken.begin(), taken.end(), true);
    EXPECT_GE(queued, long(kLogQueueEntries));
    ASSERT_EQ(1000, long(taken.size()) - queued);

    FlushLog();   // the queue drained: room again
    MsgToLog(L_ERROR, "after\n");
    FlushLog();
    std::string expected;
    const std::string first = Stamp(LocalTime(2024, 6, 1, 12, 0, 0));
    int gap = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        if (!taken[i]) {
            ++gap;
            continue;
        }
        if (gap > 0) expected += first + " WARN : " + std::to_string(gap) + " log lines dropped\n";
        gap = 0;
        expected += first + " INFO : line " + std::to_string(i) + "\n";
    }
    ASSERT_GT(gap, 0);
    expected += Stamp(fakeNow) + " WARN : " + std::to_string(gap) + " log lines dropped\n";
    expected += Stamp(fakeNow) + " ERROR: after\n";
    const std::string got = ReadFileText(dir / "Logs/2024-06-01.log");
    EXPECT_TRUE(expected == got) << "expected " << expected.size() << " bytes, got " << got.size()
                                 << "; they part at byte "
                                 << std::mismatch(expected.begin(), expected.end(), got.begin(), got.end()).first -
                                        expected.begin();
}

// A process that ends through exit(), from any thread and with standard
// error stalled, still has every line it logged in its file, in order.
TEST_F(LogTest, ExitWritesEverythingQueued)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The child runs this test again from the start: it logs into the
    // folder the parent reads.
    const char* inherited = getenv("ZZ_LOG_EXIT_DIR");
    const std::string target = inherited ? inherited : dir.Path();
    setenv("ZZ_LOG_EXIT_DIR", target.c_str(), 1);
    fakeNow = LocalTime(2024, 7, 1, 9, 30, 0);
    EXPECT_EXIT(
        {
            logDirectory = target;
            StalledStderr stalled;
            for (int i = 0; i < 500; ++i) MsgToLog(L_DEBUG, "entry %d\n", i);
            std::thread([] { exit(0); }).join();
        },
        testing::ExitedWithCode(0), "");
    unsetenv("ZZ_LOG_EXIT_DIR");
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += Stamp(fakeNow) + " DEBUG: entry " + std::to_string(i) + "\n";
    EXPECT_EQ(expected, ReadFileText(dir / "Logs/2024-07-01.log"));
}

// Each level writes its own severity and the more severe ones; a severity
// outside the four counts as INFO.
TEST_F(LogTest, LevelLeavesOutLessSevereEntries)
{
    struct Case {
        LogSeverity level;
        int day;
        const char* written;
    } cases[] = {
        {L_DEBUG, 1, "DEBUG: d\nINFO : i\nINFO : odd\nWARN : w\nERROR: e\n"},
        {L_MSG, 2, "INFO : i\nINFO : odd\nWARN : w\nERROR: e\n"},
        {L_WARN, 3, "WARN : w\nERROR: e\n"},
        {L_ERROR, 4, "ERROR: e\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.day);
        fakeNow = LocalTime(2024, 8, c.day, 8, 0, 0);
        SetLogLevel(c.level);
        EXPECT_EQ(c.level == L_DEBUG ? 1 : 0, MsgToLog(L_DEBUG, "d\n"));
        MsgToLog(L_MSG, "i\n");
        MsgToLog(LogSeverity(3), "odd\n");
        MsgToLog(L_WARN, "w\n");
        EXPECT_EQ(1, MsgToLog(L_ERROR, "e\n"));
        FlushLog();
        std::string text = ReadFileText(dir / ("Logs/2024-08-0" + std::to_string(c.day) + ".log"));
        const std::string stamp = Stamp(fakeNow) + " ";
        for (size_t at = 0; (at = text.find(stamp, at)) != std::string::npos;) text.erase(at, stamp.size());
        EXPECT_EQ(c.written, text);
    }
}

TEST(LogLevelSetting, NamesTheFourLevelsInAnyCaseAndNothingElse)
{
    const std::pair<const char*, LogSeverity> good[] = {
        {"debug", L_DEBUG}, {"INFO", L_MSG}, {"Warn", L_WARN}, {"error", L_ERROR}};
    for (const auto& [text, level] : good) {
        LogSeverity got = LogSeverity(99);
        EXPECT_TRUE(ParseLogLevel(text, got)) << text;
        EXPECT_EQ(level, got) << text;
    }
    for (const char* text : {"", "verbose", "info ", "warning", "2", "debugging"}) {
        LogSeverity got = L_ERROR;
        EXPECT_FALSE(ParseLogLevel(text, got)) << '"' << text << '"';
        EXPECT_EQ(L_ERROR, got) << "untouched";
    }
}

// framelog, the frame-log reader, on a log written by the board's own writer.
#include "board/SimFrameLog.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

ToolRun Framelog(const TempDir& dir, const std::string& args)
{
    const std::string cmd = std::string(ZZ_TOOLS_DIR) + "/framelog " + args + " >" + (dir / "out.txt") + " 2>" +
                            (dir / "err.txt");
    const int rc = system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ReadFileText(dir / "out.txt"), ReadFileText(dir / "err.txt")};
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::vector<std::string> Words(const std::string& line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Writes a frame log of 25 fps periods: {period, luma of the whole picture,
// flags}, channel 1 at half scale, the others silent. Then `trailing` bytes
// of a record not yet whole.
std::string WriteLog(const TempDir& dir, const std::vector<std::vector<unsigned>>& periods, size_t trailing)
{
    const std::string path = dir / "video0.frames";
    {
        SimFrameLog log;
        EXPECT_TRUE(log.Open(path));
        for (const std::vector<unsigned>& p : periods) {
            uint8_t thumb[SimFrameLog::kThumbWidth * SimFrameLog::kThumbHeight];
            memset(thumb, int(p[1]), sizeof(thumb));
            const float rms[4] = {0.5f, 0.0f, 0.0f, 0.0f};
            log.Append(p[0], 1000000000ull + uint64_t(p[0]) * 40000000ull, p[2], rms, thumb);
        }
    }
    FILE* f = fopen(path.c_str(), "ab");
    EXPECT_TRUE(f);
    for (size_t i = 0; i < trailing; ++i) fputc(0x55, f);
    fclose(f);
    return path;
}

}  // namespace

TEST(Framelog, PrintsEveryPeriodWithItsPictureAndMarksRepeatsAndGaps)
{
    TempDir dir;
    const unsigned repeat = SimFrameLog::kFlagRepeat, audioOff = SimFrameLog::kFlagAudioOff;
    // Period 1 repeats the picture of period 0; periods 3 and 4 never reached the log.
    const std::string log = WriteLog(dir, {{0, 100, 0}, {1, 100, repeat}, {2, 200, 0}, {5, 200, audioOff}}, 100);

    ToolRun r = Framelog(dir, log);
    ASSERT_EQ(0, r.status) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(1u + 4u + 5u, lines.size()) << r.out;
    std::vector<std::vector<std::string>> rec;
    for (size_t i = 1; i <= 4; ++i) rec.push_back(Words(lines[i]));
    // period, time s, +ms, picture, Y, four levels, notes
    EXPECT_EQ((std::vector<std::string>{"0", "0.000000", "-"}), std::vector<std::string>(rec[0].begin(), rec[0].begin() + 3));
    EXPECT_EQ((std::vector<std::string>{"5", "0.200000", "120.00"}),
              std::vector<std::string>(rec[3].begin(), rec[3].begin() + 3));
    EXPECT_EQ("100", rec[0][4]);
    EXPECT_EQ("200", rec[2][4]);
    EXPECT_EQ(rec[0][3], rec[1][3]) << "a repeat shows the same picture";
    EXPECT_NE(rec[1][3], rec[2][3]);
    EXPECT_EQ((std::vector<std::string>{"-6.0", "-inf", "-inf", "-inf"}),
              std::vector<std::string>(rec[0].begin() + 5, rec[0].begin() + 9));
    EXPECT_EQ(9u, rec[0].size()) << "no notes on a plain period: " << lines[1];
    EXPECT_EQ("repeat", rec[1].back());
    EXPECT_NE(std::string::npos, lines[4].find("audio off, gap: 2 periods missing")) << lines[4];

    EXPECT_EQ("frames: 4 (periods 0 to 5, 0.200 s on air)\n"
              "repeats: 1\n"
              "gaps: 1 (2 periods missing)\n"
              "audio off: 1\n"
              "trailing: 100 bytes (part of a record: the log is being written, or was cut)\n",
              r.out.substr(r.out.find("frames:")));

    // The summary alone.
    r = Framelog(dir, "-s " + log);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("frames: 4 ")) << r.out;
    EXPECT_EQ(5u, Lines(r.out).size()) << r.out;
}

TEST(Framelog, AnEmptyLogIsReadAMissingOneIsNotAndUsageIsChecked)
{
    TempDir dir;
    const std::string empty = WriteLog(dir, {}, 0);
    ToolRun r = Framelog(dir, "-s " + empty);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("frames: 0\nrepeats: 0\ngaps: 0 (0 periods missing)\naudio off: 0\n", r.out);

    r = Framelog(dir, dir / "nothing.frames");
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("cannot open")) << r.err;

    EXPECT_EQ(2, Framelog(dir, "").status);
    EXPECT_EQ(2, Framelog(dir, "-x " + empty).status);
    EXPECT_EQ(2, Framelog(dir, empty + " " + empty).status);
    r = Framelog(dir, "--help");
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("exit codes")) << r.out;
}

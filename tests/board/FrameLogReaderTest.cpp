// The frame log as the board writes it and as tests and tools read it back.
#include "board/FrameLogReader.h"
#include "board/SimFrameLog.h"

#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

TEST(FrameLogReader, ReadsBackEveryFieldTheWriterWroteAndStopsBeforeAPartRecord)
{
    TempDir dir;
    const std::string path = dir / "video0.frames";
    uint8_t thumb[FrameLogRecord::kThumbWidth * FrameLogRecord::kThumbHeight];
    for (size_t i = 0; i < sizeof(thumb); ++i) thumb[i] = uint8_t(i * 7);
    const float rms[4] = {0.25f, 1.0f, 0.0f, 0.7071f};
    {
        SimFrameLog log;
        ASSERT_TRUE(log.Open(path));
        log.Append(0, 0x0123456789ABCDEFull, 0, rms, thumb);
        log.Append(0xFEDCBA9876543210ull, 42, FrameLogRecord::kFlagRepeat | FrameLogRecord::kFlagAudioOff, rms, thumb);
    }
    FILE* f = fopen(path.c_str(), "ab");
    ASSERT_TRUE(f);
    fwrite("partial", 1, 7, f);
    fclose(f);

    FrameLogReader reader;
    ASSERT_TRUE(reader.Open(path)) << reader.Error();
    FrameLogRecord a, b, c;
    ASSERT_TRUE(reader.Next(a));
    ASSERT_TRUE(reader.Next(b));
    EXPECT_FALSE(reader.Next(c));
    EXPECT_EQ(7u, reader.TrailingBytes());
    EXPECT_EQ("", reader.Error());

    EXPECT_EQ(0u, a.period);
    EXPECT_EQ(0x0123456789ABCDEFull, a.time);
    EXPECT_FALSE(a.Repeat());
    EXPECT_FALSE(a.AudioOff());
    EXPECT_EQ(0xFEDCBA9876543210ull, b.period);
    EXPECT_EQ(42u, b.time);
    EXPECT_TRUE(b.Repeat());
    EXPECT_TRUE(b.AudioOff());
    EXPECT_EQ(0u, b.reserved);
    EXPECT_EQ(0, memcmp(rms, b.rms, sizeof(rms)));
    EXPECT_EQ(0, memcmp(thumb, b.thumb, sizeof(thumb)));
    EXPECT_EQ(thumb[3 * 32 + 5], b.Luma(5, 3));

    // The layout itself, as other programs read it: little-endian at fixed offsets.
    uint8_t raw[FrameLogRecord::kBytes];
    b.Encode(raw);
    EXPECT_EQ(0x10, raw[0]);
    EXPECT_EQ(0xFE, raw[7]);
    EXPECT_EQ(42, raw[8]);
    EXPECT_EQ(3, raw[16]);
    EXPECT_EQ(0, raw[20]);
    EXPECT_EQ(0x80, raw[24 + 4 + 2]);   // 1.0f is 0x3F800000
    EXPECT_EQ(0x3F, raw[24 + 4 + 3]);
    EXPECT_EQ(thumb[575], raw[615]);

    EXPECT_FALSE(reader.Open(dir / "missing.frames"));
    EXPECT_NE(std::string::npos, reader.Error().find("missing.frames")) << reader.Error();
}

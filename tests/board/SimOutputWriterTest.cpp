// The simulated outputs' frame logs and previews are written off the clock:
// a disk that stops answering costs records, never periods.
#include "board/SimBoard.h"

#include "fixtures/FrameLog.h"
#include "fixtures/LogCapture.h"
#include "fixtures/TempDir.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kPeriodNs = 10000000;   // 100 frames a second

SimBoardConfig LoggedOutput(const TempDir& dir, size_t queue)
{
    SimBoardConfig c;
    c.outputs = 1;
    c.inputs = 0;
    c.width = 64;
    c.height = 36;
    c.field = V4L2_FIELD_NONE;
    c.frameRateNum = 100;
    c.frameLog = dir / "frames";
    c.preview = dir / "preview";
    c.outputQueue = queue;
    return c;
}

// Opens output 0, queues two buffers and starts streaming; returns the descriptor.
int StartOutput(SimBoard& board)
{
    const int fd = board.Open("/dev/video0", O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    req.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(0, board.Ioctl(fd, VIDIOC_REQBUFS, &req));
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = req.type;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        EXPECT_EQ(0, board.Ioctl(fd, VIDIOC_QBUF, &buf));
    }
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(0, board.Ioctl(fd, VIDIOC_STREAMON, &type));
    return fd;
}

int StopOutput(SimBoard& board, int fd)
{
    int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    return board.Ioctl(fd, VIDIOC_STREAMOFF, &type);
}

TEST(SimOutputWriter, AStalledWriterCostsRecordsNeverPeriodsAndKeepsWhatItQueuedInOrder)
{
    LogCapture logs;
    TempDir dir;
    constexpr size_t kQueue = 8;
    SimBoard board(LoggedOutput(dir, kQueue));
    board.HoldOutputWriter(true);
    const int fd = StartOutput(board);

    // The clock runs far past what the queue holds while nothing is written.
    ASSERT_TRUE(board.WaitForPeriods(0, 4 * kQueue, 10s)) << "the clock waited for the writer";
    EXPECT_TRUE(ReadFrameLog(dir / "frames/video0.frames").empty()) << "the clock wrote the file itself";
    EXPECT_GE(board.Stats(0).frameLogDropped, 2 * kQueue);

    board.HoldOutputWriter(false);
    const uint64_t released = board.Stats(0).periods;
    ASSERT_TRUE(board.WaitForPeriods(0, released + 10, 10s));
    ASSERT_EQ(0, StopOutput(board, fd));

    const SimBoard::NodeStats st = board.Stats(0);
    const std::vector<FrameRecord> log = ReadFrameLog(dir / "frames/video0.frames");
    ASSERT_EQ(st.periods - st.frameLogDropped, log.size());
    ASSERT_GT(log.size(), kQueue);
    // What was queued before the queue filled lands first, in order; then
    // one gap (the records dropped), then every period to the last.
    for (size_t i = 0; i < kQueue; ++i) EXPECT_EQ(i, log[i].period);
    EXPECT_EQ(kQueue + st.frameLogDropped, log[kQueue].period);
    for (size_t i = kQueue + 1; i < log.size(); ++i) EXPECT_EQ(log[i - 1].period + 1, log[i].period);
    EXPECT_EQ(st.periods - 1, log.back().period);
    // On-air times still follow the periods exactly, across the gap too.
    for (size_t i = 1; i < log.size(); ++i)
        EXPECT_EQ((log[i].period - log[i - 1].period) * kPeriodNs, log[i].time - log[i - 1].time) << "record " << i;
    EXPECT_TRUE(logs.Contains("Device /dev/video0: " + std::to_string(st.frameLogDropped) +
                              " frame-log records dropped"))
        << logs.Text();
    // The preview taken while the writer was held was written once it went on.
    EXPECT_TRUE(boost::filesystem::exists(dir / "preview/video0.png"));
    board.Close(fd);
}

// However streaming ends, whoever reads the frame log next sees every
// period, even when the writer was behind at that moment.
TEST(SimOutputWriter, EveryEndOfStreamingWaitsForTheLogToReachTheDisk)
{
    enum class End { StreamOff, CloseDescriptor, DestroyBoard };
    for (End end : {End::StreamOff, End::CloseDescriptor, End::DestroyBoard}) {
        SCOPED_TRACE(int(end));
        TempDir dir;
        auto board = std::make_unique<SimBoard>(LoggedOutput(dir, 4096));
        std::atomic<uint64_t> shown{0};
        board->SetTap(0, [&](const SimBoard::ShownFrame&) { ++shown; });
        board->HoldOutputWriter(true);
        const int fd = StartOutput(*board);
        ASSERT_TRUE(board->WaitForPeriods(0, 20, 10s));
        if (end == End::DestroyBoard) {
            // Still held: going away must release the writer and wait for it.
            board.reset();
        } else {
            // The disk answers again a little after the stop has begun.
            std::thread release([&] {
                std::this_thread::sleep_for(100ms);
                board->HoldOutputWriter(false);
            });
            if (end == End::StreamOff)
                EXPECT_EQ(0, StopOutput(*board, fd));
            else
                EXPECT_EQ(0, board->Close(fd));
            release.join();
        }
        const std::vector<FrameRecord> log = ReadFrameLog(dir / "frames/video0.frames");
        ASSERT_GE(log.size(), 20u);
        EXPECT_EQ(shown.load(), log.size());
        for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(i, log[i].period);
        if (end == End::StreamOff) board->Close(fd);
    }
}

}  // namespace

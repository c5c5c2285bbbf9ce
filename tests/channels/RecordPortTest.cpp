// The recording side of the VDCP signal port in process on the simulated
// board: PrepareToRecord's status words, its cue data, and what closing the
// port does to a prepared file.
#include "channels/VDCPSignalPort.h"

#include "board/SimBoard.h"
#include "fixtures/LogCapture.h"
#include "fixtures/MediaProbe.h"
#include "fixtures/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

PORTSTATUS Status(VDCPSignalPort& p)
{
    PORTSTATUS s;
    p.OverlayPortStatus(&s);
    return s;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class RecordPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimBoardConfig cfg;
        cfg.outputs = 1;
        cfg.inputs = 1;
        cfg.width = 320;
        cfg.height = 180;
        board = std::make_shared<SimBoard>(cfg);
        scope = std::make_unique<ScopedBoard>(board);
    }

    LogCapture log;
    TempDir storage;
    std::shared_ptr<SimBoard> board;
    std::unique_ptr<ScopedBoard> scope;
};

TEST_F(RecordPort, PreparesAClipHoldsItsCueDataAndFinishesItOnClose)
{
    VDCPSignalPort port(0x81, "/dev/video1", true);
    ASSERT_TRUE(port.IsRecPort());
    std::string path = storage / "NEWREC.mxf", id = "NEWREC";
    const cTime tenSeconds = 0x00001000;
    ASSERT_TRUE(port.PrepareToRecord(path, tenSeconds));
    ASSERT_TRUE(port.SetCuedData(id, 0, tenSeconds));
    PORTSTATUS s = Status(port);
    EXPECT_EQ(ps1_Idle | ps1_CueInit, s.ps1);
    EXPECT_EQ(0u, s.ps3);
    EXPECT_TRUE(log.Contains("VDCPSignalPort 129: " + path + " prepared for a recording of 250 frames.\n"));

    std::string gotId;
    cTime som = 1, dur = 0;
    ASSERT_TRUE(port.GetCuedData(gotId, som, dur));
    EXPECT_EQ("NEWREC", gotId);
    EXPECT_EQ(0u, som);
    EXPECT_EQ(tenSeconds, dur);

    port.ClosePort();
    EXPECT_FALSE(port.GetCuedData(gotId, som, dur));
    MediaInfoProbe mi(path);
    EXPECT_EQ(4u, mi.Count(MediaInfoLib::Stream_Audio));
    EXPECT_NE(std::string::npos, mi.Get(MediaInfoLib::Stream_General, 0, "Format_Settings").find("Complete"));
}

TEST_F(RecordPort, FailuresShowInTheStatusAndLeaveNoCue)
{
    // A playback port has no record heads.
    VDCPSignalPort output(1, "/dev/video0", true);
    std::string path = storage / "ONOUTPUT.mxf";
    EXPECT_FALSE(output.PrepareToRecord(path, 0x00001000));
    EXPECT_EQ(uint64_t(ps3_InvalidPort), Status(output).ps3);
    EXPECT_FALSE(Exists(path));

    VDCPSignalPort input(0x81, "/dev/video1", true);
    std::string nowhere = storage / "missing/CLIP.mxf", id = "CLIP";
    EXPECT_FALSE(input.PrepareToRecord(nowhere, 0x00001000));
    EXPECT_FALSE(input.SetCuedData(id, 0, 0x00001000));
    PORTSTATUS s = Status(input);
    EXPECT_EQ(uint64_t(ps3_CueOrOperationFailed | ps3_SystemError), s.ps3);
    EXPECT_EQ(ps1_Idle, s.ps1);
    EXPECT_TRUE(log.Contains("VDCPSignalPort 129: error cueing media: " + nowhere + ".\n")) << log.Text();
}

}  // namespace

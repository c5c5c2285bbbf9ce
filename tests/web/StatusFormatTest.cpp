// /status and /metrics as text, and the thumbnail's JPEG.
#include "web/JpegEncoder.h"
#include "web/StatusFormat.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace {

StationStatus OneOutput()
{
    StationStatus st;
    st.version = "1.2.3";
    st.catalogueSize = 7;
    st.probeQueue = 2;
    st.vdcpClients = 1;
    ChannelView v;
    v.number = 1;
    v.open = true;
    v.state.node = "/dev/video0";
    v.state.protocol = "VDCP";
    v.state.portNumber = 1;
    v.state.state = "playing";
    v.state.clipId = "A\"B\\C\n";
    v.state.hasTime = true;
    v.state.position = 0x00010203;
    v.state.timeLeft = 0x00000010;
    v.counts.framesPlayed = 99;
    v.counts.cueBuckets[0] = 1;
    v.counts.cueBuckets[3] = 2;
    v.counts.cueSlower = 1;
    v.counts.cueSecondsSum = 12.5;
    v.counts.lastRepeatMs = 86400000;
    v.counts.latenessBuckets[0] = 90;   // within 0.5 ms
    v.counts.latenessBuckets[4] = 8;    // within 10 ms
    v.counts.latenessSlower = 1;
    v.counts.latenessSecondsSum = 0.25;
    st.outputs.push_back(v);
    return st;
}

TEST(StatusFormatTest, JsonEscapesIdsAndWritesTimesAsTimecode)
{
    const std::string json = StatusFormat::Json(OneOutput());
    EXPECT_NE(json.find(R"("clipId":"A\"B\\C\n")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("position":"00:01:02:03","timeLeft":"00:00:00:10")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("lastRepeat":"1970-01-02T00:00:00.000Z")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("catalogue":{"clips":7})"), std::string::npos) << json;
    EXPECT_EQ(StatusFormat::JsonString(std::string("\x01", 1)), "\"\\u0001\"");
    EXPECT_NE(json.find(R"("timecode":"non-drop-frame")"), std::string::npos) << json;
}

TEST(StatusFormatTest, DropFrameTimesCarryTheSemicolon)
{
    StationStatus st = OneOutput();
    st.dropFrame = true;
    st.outputs[0].state.dropFrame = true;
    st.outputs[0].state.position = 0x00010002;
    const std::string json = StatusFormat::Json(st);
    EXPECT_NE(json.find(R"("position":"00:01:00;02","timeLeft":"00:00:00;10")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("timecode":"drop-frame")"), std::string::npos) << json;
}

TEST(StatusFormatTest, AnInputGivesTheFramesItsRecordingsDropped)
{
    StationStatus st = OneOutput();
    ChannelView in;
    in.number = 1;
    in.open = true;
    in.state.node = "/dev/video2";
    in.state.input = true;
    in.state.state = "recording";
    in.state.framesDropped = 17;
    st.inputs.push_back(in);
    const std::string json = StatusFormat::Json(st);
    const size_t input = json.find(R"("device":"/dev/video2")");
    ASSERT_NE(input, std::string::npos) << json;
    EXPECT_NE(json.find(R"("framesDropped":17)", input), std::string::npos) << json;
    EXPECT_EQ(json.find(R"("framesDropped")"), json.find(R"("framesDropped")", input)) << "outputs have none";
}

TEST(StatusFormatTest, MetricsHistogramIsCumulativeWithMatchingCount)
{
    const std::string m = StatusFormat::Metrics(OneOutput());
    const std::string l = R"({output="1",device="/dev/video0")";
    for (const std::string& line : {
             "zezeruviv_frames_played_total" + l + "} 99",
             "zezeruviv_cue_ready_seconds_bucket" + l + R"(,le="0.02"} 1)",
             "zezeruviv_cue_ready_seconds_bucket" + l + R"(,le="0.1"} 1)",
             "zezeruviv_cue_ready_seconds_bucket" + l + R"(,le="0.2"} 3)",
             "zezeruviv_cue_ready_seconds_bucket" + l + R"(,le="10"} 3)",
             "zezeruviv_cue_ready_seconds_bucket" + l + R"(,le="+Inf"} 4)",
             "zezeruviv_cue_ready_seconds_count" + l + "} 4",
             "zezeruviv_cue_ready_seconds_sum" + l + "} 12.5",
             "zezeruviv_output_lateness_seconds_bucket" + l + R"(,le="0.0005"} 90)",
             "zezeruviv_output_lateness_seconds_bucket" + l + R"(,le="0.005"} 90)",
             "zezeruviv_output_lateness_seconds_bucket" + l + R"(,le="0.01"} 98)",
             "zezeruviv_output_lateness_seconds_bucket" + l + R"(,le="0.04"} 98)",
             "zezeruviv_output_lateness_seconds_bucket" + l + R"(,le="+Inf"} 99)",
             "zezeruviv_output_lateness_seconds_count" + l + "} 99",
             "zezeruviv_output_lateness_seconds_sum" + l + "} 0.25",
             std::string("# TYPE zezeruviv_output_lateness_seconds histogram"),
             "zezeruviv_output_playing" + l + "} 1",
             std::string("zezeruviv_probe_queue 2"),
             std::string("# TYPE zezeruviv_cue_ready_seconds histogram"),
         })
        EXPECT_NE(m.find(line + "\n"), std::string::npos) << line << "\n" << m;
}

TEST(JpegEncoderTest, LimitedRangeGreyComesOutAsFullRangeGrey)
{
    Thumbnail t;
    t.width = 64;
    t.height = 36;
    t.y.assign(64 * 36, 126);   // video mid grey
    t.cb.assign(64 * 36, 128);
    t.cr.assign(64 * 36, 128);
    std::string jpeg;
    ASSERT_TRUE(JpegEncoder::Encode(t, jpeg));
    tjhandle h = tjInitDecompress();
    std::vector<unsigned char> rgb(64 * 36 * 3);
    ASSERT_EQ(tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), rgb.data(), 64, 0, 36,
                            TJPF_RGB, 0),
              0);
    tjDestroy(h);
    EXPECT_NEAR(rgb[0], 128, 3);
    EXPECT_NEAR(rgb[1], 128, 3);
    EXPECT_NEAR(rgb[2], 128, 3);

    Thumbnail empty;
    EXPECT_FALSE(JpegEncoder::Encode(empty, jpeg));
}

}  // namespace

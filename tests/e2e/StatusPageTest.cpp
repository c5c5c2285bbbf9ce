// The status page end to end: the server process on a simulated board with
// its HTTP side on, a clip played over VDCP, and what /status, /metrics, the
// thumbnails and a real browser (headless Chromium) show of it.
#include "fixtures/FrameLog.h"
#include "fixtures/PlayoutServer.h"
#include "fixtures/PlayoutSuite.h"
#include "fixtures/Shell.h"
#include "fixtures/TempDir.h"
#include "fixtures/WaitFor.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <png.h>
#include <turbojpeg.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

const char* const kClip = "WEBCLIP1";

struct HttpAnswer {
    int status = -1;
    std::string type;
    std::string body;
};

HttpAnswer Get(int port, const std::string& path)
{
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(30);
    c.set_read_timeout(30);
    HttpAnswer a;
    if (auto r = c.Get(path.c_str())) {
        a.status = r->status;
        a.type = r->get_header_value("Content-Type");
        a.body = r->body;
    }
    return a;
}

// Prometheus text exposition: every line a HELP or TYPE comment or a sample
// of a family whose TYPE came before it. Samples by "name{labels}".
bool ParsePrometheus(const std::string& text, std::map<std::string, double>& samples, std::string& bad)
{
    static const std::regex comment(R"(# (HELP|TYPE) ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    static const std::regex kinds("counter|gauge|histogram|summary|untyped");
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:\\.|[^"\\])*"(?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:\\.|[^"\\])*")*\})? ([-+]?(?:[0-9]+(?:\.[0-9]*)?(?:[eE][-+]?[0-9]+)?|Inf)|NaN))");
    std::map<std::string, std::string> types;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, comment)) {
            if (m[1] == "TYPE") {
                if (!std::regex_match(m[3].str(), kinds) || types.count(m[2])) {
                    bad = line;
                    return false;
                }
                types[m[2]] = m[3];
            }
            continue;
        }
        if (!std::regex_match(line, m, sample)) {
            bad = line;
            return false;
        }
        std::string family = m[1];
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (!types.count(family) && family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0)
                family = family.substr(0, family.size() - s.size());
        }
        if (!types.count(family)) {
            bad = "no TYPE before: " + line;
            return false;
        }
        samples[m[1].str() + m[2].str()] = std::stod(m[3].str() == "Inf" ? "inf" : m[3].str());
    }
    return !samples.empty();
}

double Sample(const std::map<std::string, double>& s, const std::string& key)
{
    auto it = s.find(key);
    return it == s.end() ? -1.0 : it->second;
}

// Mean luma of a JPEG; -1 when it does not decode.
double JpegMeanLuma(const std::string& jpeg, int& width, int& height)
{
    tjhandle h = tjInitDecompress();
    int sub = 0, space = 0;
    auto data = reinterpret_cast<const unsigned char*>(jpeg.data());
    double mean = -1;
    if (tjDecompressHeader3(h, data, jpeg.size(), &width, &height, &sub, &space) == 0) {
        std::vector<unsigned char> gray(size_t(width) * size_t(height));
        if (tjDecompress2(h, data, jpeg.size(), gray.data(), width, 0, height, TJPF_GRAY, 0) == 0) {
            double sum = 0;
            for (unsigned char v : gray) sum += v;
            mean = sum / double(gray.size());
        }
    }
    tjDestroy(h);
    return mean;
}

class StatusPageTest : public PlayoutSuite<StatusPageTest> {
public:
    static PlayoutServer::Options ServerOptions()
    {
        PlayoutServer::Options o;
        o.outputs = 2;
        o.inputs = 1;
        o.http = true;
        o.logLevel.clear();   // the server's own default
        PlayoutClip clip;
        clip.id = kClip;
        clip.spec.frames = 1500;   // a minute: long enough for a browser on a loaded machine
        clip.spec.audioTracks = {2};
        o.clips.push_back(clip);
        return o;
    }

protected:
    void SetUp() override
    {
        PlayoutSuite::SetUp();
        if (HasFatalFailure()) return;
        http = server->HttpPort();
    }

    // Cues the test clip on output 1 and plays it.
    void PlayOnOutput1()
    {
        ASSERT_EQ(client->OpenPort(1).data, std::vector<BYTE>{1});
        ASSERT_EQ(client->SelectPort(1).kind, VDCPClient::ans_Ack);
        ASSERT_EQ(client->CueWithData(kClip, VDCPClient::Timecode(0, 0, 0, 0), VDCPClient::Timecode(0, 1, 0, 0), false)
                      .kind,
                  VDCPClient::ans_Ack);
        ASSERT_TRUE(WaitFor([&] { return (client->QueryStatus().ps1 & ps1_CueInitDone) != 0; }, 30s));
        ASSERT_EQ(client->Play().kind, VDCPClient::ans_Ack);
        ASSERT_TRUE(WaitFor([&] { return (client->QueryStatus().ps1 & ps1_PlayRecord) != 0; }, 30s));
    }

    void TearDown() override
    {
        if (client && client->Connected()) {
            client->Stop();
            client->ClosePort(1);
        }
    }

    int http = 0;
};

TEST_F(StatusPageTest, StatusAndMetricsFollowThePlayingClip)
{
    PlayOnOutput1();
    ASSERT_FALSE(HasFatalFailure());

    HttpAnswer st;
    ASSERT_TRUE(WaitFor(
        [&] {
            st = Get(http, "/status");
            return st.body.find("\"clipId\":\"WEBCLIP1\"") != std::string::npos;
        },
        30s))
        << st.body;
    EXPECT_EQ(st.status, 200);
    EXPECT_EQ(st.type, "application/json");
    EXPECT_NE(st.body.find("\"number\":1,\"device\":\"/dev/video0\",\"open\":true,\"protocol\":\"VDCP\",\"port\":1,"
                           "\"state\":\"playing\""),
              std::string::npos)
        << st.body;
    EXPECT_NE(st.body.find("\"number\":2,\"device\":\"/dev/video1\",\"open\":false"), std::string::npos) << st.body;
    EXPECT_NE(st.body.find("\"inputs\":[{\"number\":1,\"device\":\"/dev/video2\""), std::string::npos) << st.body;
    EXPECT_NE(st.body.find("\"catalogue\":{\"clips\":1}"), std::string::npos) << st.body;
    EXPECT_TRUE(std::regex_search(st.body, std::regex(R"("clients":\{"vdcp":[1-9][0-9]*,"quarn":0\})"))) << st.body;
    EXPECT_TRUE(std::regex_search(st.body, std::regex(R"("position":"\d\d:\d\d:\d\d:\d\d","timeLeft":"\d\d:\d\d:\d\d:\d\d")")))
        << st.body;

    // The frame counter grows with the output's clock: 25 a second.
    const std::string frames = "zezeruviv_frames_played_total{output=\"1\",device=\"/dev/video0\"}";
    std::map<std::string, double> first, second;
    std::string bad;
    HttpAnswer m = Get(http, "/metrics");
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(m.status, 200);
    EXPECT_EQ(m.type.rfind("text/plain; version=0.0.4", 0), 0u) << m.type;
    ASSERT_TRUE(ParsePrometheus(m.body, first, bad)) << bad;
    std::this_thread::sleep_for(4s);
    m = Get(http, "/metrics");
    const auto t2 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ParsePrometheus(m.body, second, bad)) << bad;
    const double seconds = std::chrono::duration<double>(t2 - t1).count();
    const double rate = (Sample(second, frames) - Sample(first, frames)) / seconds;
    // The device's buffer queue may shift a few pictures between the two looks.
    EXPECT_NEAR(rate, 25.0, 2.0) << "over " << seconds << " s";
    // Output 2 is closed: its count stands (the start-up check cued on it).
    const std::string frames2 = "zezeruviv_frames_played_total{output=\"2\",device=\"/dev/video1\"}";
    EXPECT_GE(Sample(first, frames2), 0);
    EXPECT_EQ(Sample(second, frames2), Sample(first, frames2));

    const std::string out1 = "{output=\"1\",device=\"/dev/video0\"";
    EXPECT_GE(Sample(second, "zezeruviv_cues_done_total" + out1 + "}"), 1);
    EXPECT_EQ(Sample(second, "zezeruviv_cue_ready_seconds_count" + out1 + "}"),
              Sample(second, "zezeruviv_cue_ready_seconds_bucket" + out1 + ",le=\"+Inf\"}"));
    EXPECT_GE(Sample(second, "zezeruviv_cue_ready_seconds_count" + out1 + "}"), 1);
    EXPECT_GT(Sample(second, "zezeruviv_cue_ready_seconds_sum" + out1 + "}"), 0);
    EXPECT_EQ(Sample(second, "zezeruviv_output_playing" + out1 + "}"), 1);
    // Every picture queued to the output is timed for its lateness, and the
    // histogram's buckets are cumulative.
    const std::string late = "zezeruviv_output_lateness_seconds";
    // A picture is counted as played inside the queueing, its lateness once
    // the queueing has returned: a look in between sees it in one count only.
    const double timed = Sample(second, late + "_count" + out1 + "}");
    EXPECT_LE(timed, Sample(second, frames));
    EXPECT_GE(timed, Sample(second, frames) - 1);
    EXPECT_EQ(Sample(second, late + "_bucket" + out1 + ",le=\"+Inf\"}"), Sample(second, late + "_count" + out1 + "}"));
    EXPECT_LE(Sample(second, late + "_bucket" + out1 + ",le=\"0.0005\"}"),
              Sample(second, late + "_bucket" + out1 + ",le=\"0.04\"}"));
    EXPECT_GT(Sample(second, late + "_sum" + out1 + "}"), 0);
    EXPECT_EQ(Sample(second, "zezeruviv_catalogue_clips"), 1);
    EXPECT_EQ(Sample(second, "zezeruviv_probe_queue"), 0);
    EXPECT_GE(Sample(second, "zezeruviv_clients{protocol=\"vdcp\"}"), 1);
}

// "Clients" are the connections open now: one that closes leaves the count
// at once, with no other connection arriving to make the server look.
TEST_F(StatusPageTest, ClientsCountsOnlyTheConnectionsOpenNow)
{
    const std::regex vdcpClients(R"("clients":\{"vdcp":(\d+),)");
    auto clients = [&] {
        std::smatch m;
        const std::string body = Get(http, "/status").body;
        return std::regex_search(body, m, vdcpClients) ? std::stoi(m[1]) : -1;
    };
    auto metric = [&] {
        std::map<std::string, double> samples;
        std::string bad;
        ParsePrometheus(Get(http, "/metrics").body, samples, bad);
        return Sample(samples, "zezeruviv_clients{protocol=\"vdcp\"}");
    };
    // Earlier connections of the suite have ended; this test's own is open.
    ASSERT_TRUE(WaitFor([&] { return clients() == 1; }, 20s)) << clients();
    std::unique_ptr<VDCPClient> a = server->Connect(), b = server->Connect();
    ASSERT_TRUE(a->Connected() && b->Connected());
    ASSERT_TRUE(a->QueryStatus().ok && b->QueryStatus().ok);   // both served
    EXPECT_TRUE(WaitFor([&] { return clients() == 3; }, 20s)) << clients();
    EXPECT_EQ(3, metric());
    a.reset();
    b.reset();
    EXPECT_TRUE(WaitFor([&] { return clients() == 1; }, 20s)) << clients();
    EXPECT_EQ(1, metric());
}

// Without a log-level setting the server logs at INFO: its start and
// refusals, none of its DEBUG lines.
TEST_F(StatusPageTest, TheLogIsAtInfoByDefault)
{
    client->SelectPort(2);   // not open on this connection: refused
    EXPECT_TRUE(server->LogShows("ERROR: Invalid attepmt selecting port 2\n"));
    const std::string text = server->LogText();
    EXPECT_NE(std::string::npos, text.find("INFO : -------------- INIT VDCP SERVER --------------\n"));
    EXPECT_EQ(std::string::npos, text.find("DEBUG: ")) << text;
}

TEST_F(StatusPageTest, ThumbnailIsThePictureOnAir)
{
    // Nothing streams on output 2 and there is no output 7.
    EXPECT_EQ(Get(http, "/thumbnail/2.jpg").status, 404);
    EXPECT_EQ(Get(http, "/thumbnail/7.jpg").status, 404);
    EXPECT_EQ(Get(http, "/thumbnail/x.jpg").status, 404);

    PlayOnOutput1();
    ASSERT_FALSE(HasFatalFailure());
    // The test clip is mid grey with a strip of black and white marks: not
    // the black of an empty buffer, not the white of the idle picture that
    // the last thumbnail (taken about once a second) may still show.
    HttpAnswer t;
    int w = 0, h = 0;
    double mean = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
            t = Get(http, "/thumbnail/1.jpg");
            mean = t.status == 200 ? JpegMeanLuma(t.body, w, h) : -1;
            return mean > 90 && mean < 180;
        },
        30s))
        << "mean luma " << mean;
    EXPECT_EQ(t.type, "image/jpeg");
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
}

TEST_F(StatusPageTest, SlowAndHostileClientsNeitherStopTheAirNorThePage)
{
    PlayOnOutput1();
    ASSERT_FALSE(HasFatalFailure());
    const std::string log = server->FrameLogPath(0);
    ASSERT_TRUE(WaitFor([&] { return ReadFrameLog(log).size() > 50; }, 30s));
    const size_t before = ReadFrameLog(log).size();

    // Clients that connect and say nothing, and one that sends an endless header.
    std::vector<int> socks;
    for (int i = 0; i < 40; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(http));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socks.push_back(s);
    }
    std::this_thread::sleep_for(200ms);
    const std::string flood = "GET /status HTTP/1.1\r\nX-Long: " + std::string(100000, 'a');
    send(socks.back(), flood.data(), flood.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(3s);

    // Every frame period of the flood had its own picture of the clip, in order.
    std::vector<FrameRecord> during = ReadFrameLog(log);
    ASSERT_GT(during.size(), before + 50);
    for (size_t i = before + 1; i < during.size(); ++i) {
        EXPECT_EQ(during[i].flags & 1u, 0u) << "repeat at record " << i;
        EXPECT_EQ(ReadFrameNumberFromThumb(during[i].thumb), ReadFrameNumberFromThumb(during[i - 1].thumb) + 1)
            << "record " << i;
    }
    for (int s : socks) close(s);

    // The page answers again once the idle connections have timed out.
    HttpAnswer st;
    EXPECT_TRUE(WaitFor(
        [&] {
            st = Get(http, "/status");
            return st.status == 200;
        },
        60s));
    EXPECT_TRUE(server->Process().Running());
}

// ---- in a real browser

class Browser {
public:
    // False when no Chromium can run here.
    bool Available()
    {
        std::string out;
        return RunShell(Command("--dump-dom about:blank"), out) == 0 && out.find("<html") != std::string::npos;
    }
    bool DumpDom(const std::string& url, std::string& dom) { return RunShell(Command("--dump-dom " + url), dom) == 0; }
    bool Screenshot(const std::string& url, const std::string& png)
    {
        std::string out;
        return RunShell(Command("--window-size=1400,900 --screenshot=" + png + " " + url), out) == 0;
    }

private:
    std::string Command(const std::string& what) const
    {
        // The page reads /status at load and then once a second: a few
        // seconds of the page's own time let it fill in and load its pictures.
        return "timeout 180 chromium --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
               "--no-first-run --hide-scrollbars --user-data-dir=" +
               profile.Path() + " --virtual-time-budget=4000 " + what;
    }
    TempDir profile;
};

std::string Field(const std::string& dom, const std::string& id)
{
    std::smatch m;
    if (!std::regex_search(dom, m, std::regex("id=\"" + id + "\"[^>]*>([^<]*)<"))) return std::string();
    return m[1];
}

// Pixels of a PNG that are mid grey (the test clip's picture as the page shows it).
long GreyPixels(const std::string& path)
{
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return -1;
    img.format = PNG_FORMAT_RGB;
    std::vector<png_byte> px(PNG_IMAGE_SIZE(img));
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return -1;
    long grey = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3) {
        const int r = px[i], g = px[i + 1], b = px[i + 2];
        if (r >= 100 && r <= 160 && std::abs(r - g) < 12 && std::abs(r - b) < 12) ++grey;
    }
    return grey;
}

TEST_F(StatusPageTest, BrowserShowsTheClipItsMovingPositionAndItsPicture)
{
    Browser browser;
    if (!browser.Available()) GTEST_SKIP() << "no headless Chromium can run on this machine";
    PlayOnOutput1();
    ASSERT_FALSE(HasFatalFailure());
    const std::string url = "http://127.0.0.1:" + std::to_string(http) + "/";

    std::string dom1, dom2;
    ASSERT_TRUE(browser.DumpDom(url, dom1));
    EXPECT_EQ(Field(dom1, "clip-output-1"), kClip) << dom1;
    EXPECT_EQ(Field(dom1, "state-output-1"), "playing");
    EXPECT_EQ(Field(dom1, "state-output-2"), "closed");
    EXPECT_EQ(Field(dom1, "catalogue"), "1");
    const std::string pos1 = Field(dom1, "position-output-1");
    EXPECT_TRUE(std::regex_match(pos1, std::regex(R"(\d\d:\d\d:\d\d:\d\d)"))) << pos1;
    EXPECT_TRUE(std::regex_match(Field(dom1, "left-output-1"), std::regex(R"(\d\d:\d\d:\d\d:\d\d)")));
    EXPECT_NE(dom1.find("id=\"thumb-1\""), std::string::npos);

    ASSERT_TRUE(browser.DumpDom(url, dom2));
    const std::string pos2 = Field(dom2, "position-output-1");
    // Timecodes of the same clip compare as text.
    EXPECT_GT(pos2, pos1) << "the position did not move";

    TempDir shots;
    const std::string png = shots / "page.png";
    ASSERT_TRUE(browser.Screenshot(url, png));
    // The thumbnail (320 x 180) shows the clip's grey picture, not black.
    EXPECT_GT(GreyPixels(png), 30000);
}

}  // namespace

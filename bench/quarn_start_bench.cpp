// Quarn start accuracy on a real-time simulated output (1 output, 320 x 180,
// 25 fps, frame log on), driven through the Quarn command port as the
// connection threads drive it:
//
//  1. Timed starts: 100 times, cue head 1 between marks and start it at a
//     wall-clock time 300 ms ahead. From the frame log: the difference
//     between the requested start and the time the clip's picture for that
//     moment went on air (the cued first picture stands as a still, so the
//     second picture is due one frame after the start); mean, mean absolute
//     and worst.
//  2. Back-to-back starts: a chain of 20-frame clips alternating between the
//     heads, each next one started back-to-back while the other plays, 100
//     joins. From the frame log: frames repeated or skipped at the joins.
//
// Usage: quarn_start_bench [starts] [joins]   (the log goes to ./Logs; run
// with 2>/dev/null to keep its echo off the terminal)

#include "board/SimBoard.h"
#include "fixtures/ClipMaker.h"
#include "fixtures/FrameLog.h"
#include "quarn/QuarnComPort.h"
#include "server/VDCPServer.h"
#include "shell/Log.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
constexpr int kSocket = 1;                 // the responses' queue; no real connection
constexpr double kFrameS = 0.04;
constexpr uint64_t kFrame100ns = 400000;
constexpr double kStartAheadS = 0.3;
constexpr int kJoinClipFrames = 20;

uint64_t QuarnNow()
{
    timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 10000000u + uint64_t(tv.tv_usec) * 10u;
}

int64_t ClockNs(clockid_t id)
{
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class Driver {
public:
    explicit Driver(QuarnComPort* p) : port(p) { port->RegisterRecvThread(kSocket); }
    ~Driver() { port->UnregisterRecvThread(kSocket); }

    void Send(const std::string& id, const std::string& type, const std::string& params)
    {
        YAML::Node n = YAML::Load("{_id: " + id + ", type: " + type + ", params: {" + params + "}}");
        port->PutCommand(std::make_shared<QuarnCommand>(n, kSocket));
    }
    // The answer's status ("ok", or "Error: <message>"); empty after the limit.
    std::string Wait(const std::string& id, std::chrono::milliseconds limit = 20s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
            QuarnCommandPtr r;
            while (port->GetResponse(r, kSocket)) {
                const YAML::Node& b = r->Body();
                std::string s = b["status"].Scalar();
                if (b["message"]) s += ": " + b["message"].Scalar();
                if (b["data"]) s = b["data"]["status"].Scalar();
                answers.emplace_back(b["_id"].Scalar(), s);
            }
            for (auto it = answers.begin(); it != answers.end(); ++it) {
                if (it->first == id) {
                    std::string s = it->second;
                    answers.erase(it);
                    return s;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        return "";
    }
    std::string Call(const std::string& type, const std::string& params)
    {
        const std::string id = "c" + std::to_string(++serial);
        Send(id, type, params);
        return Wait(id);
    }
    static std::string Head(int head, const std::string& more)
    {
        return "port_id: Player1, head_id: " + std::to_string(head) + (more.empty() ? "" : ", " + more);
    }
    std::string Cue(int head, int fromFrame, int frames)
    {
        return Call("Player_CueFile", Head(head, "media_id: clip, mark_in: " +
                                                     std::to_string(uint64_t(fromFrame) * kFrame100ns) + ", mark_out: " +
                                                     std::to_string(uint64_t(fromFrame + frames) * kFrame100ns)));
    }
    bool WaitStatus(int head, const std::string& want, std::chrono::milliseconds limit = 20s)
    {
        for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(5ms))
            if (Call("Player_GetStatus", Head(head, "")) == want) return true;
        return false;
    }

private:
    QuarnComPort* port;
    std::list<std::pair<std::string, std::string>> answers;
    int serial = 0;
};

// The frame log up to now (the board writes it out once a second).
std::vector<FrameRecord> LogUpToNow(const std::string& path)
{
    const uint64_t now = uint64_t(ClockNs(CLOCK_MONOTONIC));
    std::vector<FrameRecord> log;
    for (int i = 0; i < 400; ++i) {
        log = ReadFrameLog(path);
        if (!log.empty() && log.back().time >= now) break;
        std::this_thread::sleep_for(10ms);
    }
    return log;
}

}  // namespace

int main(int argc, char** argv)
{
    const int starts = argc > 1 ? atoi(argv[1]) : 100;
    const int joins = argc > 2 ? atoi(argv[2]) : 100;
    const std::string work = (std::filesystem::current_path() / "quarn-bench").string();
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/media");
    logDirectory = work;

    ClipSpec spec;
    spec.frames = 150;
    spec.audioTracks = {2};
    std::string err;
    const std::string clip = ClipMaker::Get(spec, &err);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip: %s\n", err.c_str());
        return 1;
    }
    std::filesystem::copy_file(clip, work + "/media/clip.mxf");

    SimBoardConfig cfg;
    cfg.outputs = 1;
    cfg.inputs = 0;
    cfg.width = 320;
    cfg.height = 180;
    cfg.field = V4L2_FIELD_NONE;
    cfg.frameLog = work + "/frames";
    std::filesystem::create_directories(cfg.frameLog);
    ScopedBoard scope(std::make_shared<SimBoard>(cfg));
    const std::string logPath = cfg.frameLog + "/video0.frames";

    VDCPServer server;
    server.SetupStorage(work, work + "/media", ".mxf");
    std::string id = "clip", dev = "/dev/video0";
    cTime duration = 0;
    for (int i = 0; i < 600 && !server.QueryIdSize(id, duration); ++i) std::this_thread::sleep_for(100ms);
    QuarnComPort* port = server.GetQuarnComPort(dev);
    Driver d(port);
    for (int i = 0; i < 500 && port->Channel()->OutputLatencyFrames() == 0; ++i) std::this_thread::sleep_for(10ms);
    printf("output latency: %d frames\n", port->Channel()->OutputLatencyFrames());

    // ---- 1. timed starts
    std::vector<uint64_t> requested;
    std::vector<int> firstMoving;
    for (int i = 0; i < starts; ++i) {
        const int markIn = 5 * (i % 20);
        if (d.Cue(1, markIn, 5) != "ok") {
            fprintf(stderr, "start %d: cue failed\n", i);
            continue;
        }
        std::this_thread::sleep_for(60ms);   // the still goes on air
        const uint64_t t = QuarnNow() + uint64_t(kStartAheadS * 1e7);
        if (d.Call("Player_Play", Driver::Head(1, "time: " + std::to_string(t))) != "ok") {
            fprintf(stderr, "start %d: play failed\n", i);
            continue;
        }
        d.WaitStatus(1, "Stop");
        requested.push_back(t);
        firstMoving.push_back(markIn + 1);
    }
    std::vector<FrameRecord> log = LogUpToNow(logPath);
    const int64_t offset = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC);
    double sum = 0, sumAbs = 0, worst = 0;
    int measured = 0, withinFrame = 0;
    size_t from = 0;
    for (size_t k = 0; k < requested.size(); ++k) {
        const int64_t due = int64_t(requested[k]) * 100 - offset + int64_t(kFrameS * 1e9);
        // The first record of the start's second picture after the previous start's.
        for (size_t i = from; i < log.size(); ++i) {
            if (ReadFrameNumberFromThumb(log[i].thumb) != firstMoving[k]) continue;
            if (int64_t(log[i].time) < due - 500000000) continue;
            const double e = double(int64_t(log[i].time) - due) / 1e6;
            sum += e;
            sumAbs += std::fabs(e);
            if (std::fabs(e) > std::fabs(worst)) worst = e;
            ++measured;
            if (std::fabs(e) < kFrameS * 1000) ++withinFrame;
            from = i + 1;
            break;
        }
    }
    printf("timed starts: %d measured of %d; on-air minus requested: mean %.2f ms, mean |error| %.2f ms, "
           "worst %.2f ms; %d within one frame\n",
           measured, starts, measured ? sum / measured : 0.0, measured ? sumAbs / measured : 0.0, worst, withinFrame);

    // ---- 2. back-to-back joins
    d.Call("Player_Eject", Driver::Head(1, ""));
    d.Call("Player_Eject", Driver::Head(2, ""));
    const size_t chainStart = LogUpToNow(logPath).size();
    auto clipStart = [](int n) { return (n % 2) ? 60 : 10; };
    if (d.Cue(1, clipStart(0), kJoinClipFrames) != "ok") return 1;
    d.Call("Player_Play", Driver::Head(1, "time: " + std::to_string(QuarnNow())));
    int chained = 0, broken = 0;
    for (int n = 1; n <= joins; ++n) {
        const int head = (n % 2) ? 2 : 1;
        const int other = 3 - head;
        if (!d.WaitStatus(other, "Play", 5s) || d.Cue(head, clipStart(n), kJoinClipFrames) != "ok") {
            ++broken;
            break;
        }
        std::string answer = d.Call("Player_Play", Driver::Head(head, "time: " + std::to_string(QuarnNow())));
        if (d.Call("Player_GetStatus", Driver::Head(head, "")) != "CuedPlay") {
            fprintf(stderr, "join %d: the other head ended before the start was set (%s)\n", n, answer.c_str());
            ++broken;
            break;
        }
        ++chained;
    }
    d.WaitStatus(chained % 2 ? 2 : 1, "Stop", 10s);
    log = LogUpToNow(logPath);
    int repeated = 0, skipped = 0, seen = 0;
    for (size_t i = chainStart + 1; i < log.size(); ++i) {
        const int prev = ReadFrameNumberFromThumb(log[i - 1].thumb);
        const int cur = ReadFrameNumberFromThumb(log[i].thumb);
        const bool prevIsEnd = prev == clipStart(0) + kJoinClipFrames - 1 || prev == clipStart(1) + kJoinClipFrames - 1;
        if (!prevIsEnd || cur == prev) continue;
        // A join: the last picture of one clip, then the next clip.
        ++seen;
        const int want = prev < 50 ? clipStart(1) : clipStart(0);
        if (cur != want) skipped += cur > want ? cur - want : 1;
        if (i >= 2 && ReadFrameNumberFromThumb(log[i - 2].thumb) == prev) ++repeated;
        if (log[i].Repeat()) ++repeated;
    }
    printf("back-to-back: %d joins chained (%d broken chains), %d joins seen on air: %d repeated frames, "
           "%d skipped frames\n",
           chained, broken, seen, repeated, skipped);

    return 0;
}

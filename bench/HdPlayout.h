// The playout server the VDCP benchmarks drive: 1080i25 outputs on a
// real-time simulated board playing the benchmark clip as HDCLIP01.
#pragma once

#include "BenchKit.h"
#include "fixtures/PlayoutServer.h"
#include "shell/TimecodeRule.h"
#include "shell/Utility.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchkit {

// The benchmarks' server: `outputs` 1080i outputs, no inputs.
inline PlayoutServer::Options HdOptions(int outputs, bool frameLog, bool http)
{
    PlayoutServer::Options o;
    o.outputs = outputs;
    o.inputs = 0;
    o.width = 1920;
    o.height = 1080;
    o.field = "interlaced";
    o.frameLog = frameLog;
    o.frameLogMeasures = false;   // the benchmarks count repeats; a real board makes no thumbnails
    o.http = http;
    return o;
}

// Started and with its clip catalogued; null (with the reason on standard
// error) when the clip cannot be made or the server does not start.
inline std::unique_ptr<PlayoutServer> StartHdPlayout(int outputs, bool frameLog, bool http = false,
                                                     const std::string& decoderThreads = "")
{
    std::string clip = MakeHdClip(20);
    if (clip.empty()) {
        fprintf(stderr, "cannot make the clip\n");
        return nullptr;
    }
    PlayoutServer::Options o = HdOptions(outputs, frameLog, http);
    o.decoderThreads = decoderThreads;
    o.clips = {{"HDCLIP01", ClipSpec(), clip}};
    auto server = std::make_unique<PlayoutServer>(o);
    std::string err;
    if (!server->Start(err)) {
        fprintf(stderr, "server: %s\n", err.c_str());
        return nullptr;
    }
    return server;
}

// Keeps outputs 1 and 2 playing HDCLIP01: cues it again whenever one goes idle.
inline void KeepPlaying(PlayoutServer& server, std::atomic<bool>& run)
{
    std::unique_ptr<VDCPClient> c = server.Connect();
    const std::vector<BYTE> zero = VDCPClient::Timecode(0, 0, 0, 0);
    for (BYTE port : {BYTE(1), BYTE(2)}) c->OpenPort(port);
    while (run) {
        for (BYTE port : {BYTE(1), BYTE(2)}) {
            c->SelectPort(port);
            BYTE ps1 = c->QueryStatus().ps1;
            if (ps1 & ps1_PlayRecord) continue;
            if (ps1 & ps1_CueInitDone)
                c->Play();
            else if (!(ps1 & ps1_CueInit))
                c->CueWithData("HDCLIP01", zero, zero, true);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// One look of an automation system playing clips back to back on the
// selected port, which it last saw as `ps1`: a port gone idle missed its
// switch (the clip cued since is played, or a new one cued); a port playing
// within `switchBeforeEnd` frames of its end with the next clip cued
// switches to it. After each Play the next clip is cued with `cueNext`.
enum class BackToBack { Playing, Missed, Switched };
inline BackToBack BackToBackTurn(VDCPClient& c, BYTE ps1, int switchBeforeEnd, const std::function<void()>& cueNext)
{
    if (!(ps1 & ps1_PlayRecord)) {
        if (ps1 & ps1_CueInitDone) {
            c.Play();
            cueNext();
        } else if (!(ps1 & ps1_CueInit)) {
            cueNext();
        }
        return BackToBack::Missed;
    }
    VDCPClient::Answer pos = c.Position(0);
    if (pos.kind != VDCPClient::ans_Reply || pos.data.size() != 5) return BackToBack::Playing;
    const int remaining = int(TimecodeRule(25.0, false).Frames(VdcpTimeToCTime(&pos.data[1])));
    if (remaining > switchBeforeEnd || !(ps1 & ps1_CueInitDone)) return BackToBack::Playing;
    c.Play();
    cueNext();
    return BackToBack::Switched;
}

// Round trips of a Port Status Request, `clients` connections each polling
// every `period` for `seconds`, spread over the period as independent
// automation systems would be. An automation system runs on a machine of its
// own; its stand-in here shares the server's cores, so with `shortSlice` the
// client threads ask for the same short time slice as the server's
// connection threads, and the time measured is the server's answer rather
// than this process waiting behind the decoders for a core.
struct StatusRtt {
    std::vector<double> ms;   // one entry per answered request
    int failed = 0;
    bool ok = true;           // every client connected and was answered once first
};

inline StatusRtt MeasureStatusRtt(PlayoutServer& server, int clients, std::chrono::milliseconds period, int seconds,
                                  BYTE bitmap, bool shortSlice)
{
    using Clock = std::chrono::steady_clock;
    StatusRtt r;
    std::mutex mx;   // guards r
    // Every client is connected and answered once before the clock runs: the
    // round trip of a steady connection is what is measured.
    std::vector<std::unique_ptr<VDCPClient>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(server.Connect());
        if (conns.back()->PortStatus(bitmap).kind != VDCPClient::ans_Reply) {
            fprintf(stderr, "client %d: no answer: %s\n", i, conns.back()->Error().c_str());
            r.ok = false;
            return r;
        }
    }
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    for (int i = 0; i < clients; ++i) {
        VDCPClient* c = conns[size_t(i)].get();
        const auto first = start + period * i / clients;
        threads.emplace_back([&, c, first] {
            if (shortSlice && !AskShortTimeSlice()) fprintf(stderr, "client: no short time slice\n");
            std::vector<double> mine;
            int bad = 0;
            for (auto next = first; next < end; next += period) {
                std::this_thread::sleep_until(next);
                const auto t0 = Clock::now();
                VDCPClient::Answer a = c->PortStatus(bitmap);
                const auto t1 = Clock::now();
                if (a.kind != VDCPClient::ans_Reply) {
                    ++bad;
                    continue;
                }
                mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
            std::lock_guard<std::mutex> lk(mx);
            r.ms.insert(r.ms.end(), mine.begin(), mine.end());
            r.failed += bad;
        });
    }
    for (std::thread& t : threads) t.join();
    return r;
}

}  // namespace benchkit

#include "board/SimFrameClock.h"

#include "board/SimFrameLog.h"
#include "board/SimLoopback.h"
#include "board/SimObservers.h"
#include "board/SimOutputWriter.h"
#include "board/SimPreview.h"
#include "board/SimSelect.h"
#include "board/SimSoundCard.h"
#include "board/SimSupport.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/Utility.h"

#include <boost/filesystem.hpp>

#include <string.h>

#include <algorithm>
#include <system_error>

using simboard::AtNs;
using simboard::kNsPerSecond;
using simboard::NowNs;

namespace {

constexpr uint64_t kPreviewIntervalNs = kNsPerSecond;
// How long stopping a stream waits for its frame log to reach the disk. A
// disk slower than that leaves the rest to the writer, which still writes
// it all.
constexpr std::chrono::seconds kLogCloseWait(10);

void MakeFolder(const std::string& path)
{
    boost::system::error_code ec;
    boost::filesystem::create_directories(path, ec);
}

}  // namespace

struct SimFrameClock::State {
    std::vector<int32_t> audio;       // the period of sound on air
    uint8_t thumb[576] = {};          // of the picture on air
    int thumbOf = -2;                 // buffer the thumbnail belongs to (-2: none yet)
    uint64_t thumbSeq = 0;            // ... and the QBUF that put that picture there
    uint64_t lastPreviewNs = 0;
    bool previewOffered = false;
    std::vector<uint8_t> loopPicture;   // capture: the period a loopback gives
    std::vector<int32_t> loopAudio;
};

SimFrameClock::SimFrameClock(const SimBoardConfig& c, const std::vector<std::unique_ptr<SimNode>>& n,
                             SimSelect& s, SimSoundCard& sc, SimLoopback& l, SimObservers& o, SimOutputWriter* w)
    : config(c), nodes(n), select(s), card(sc), loopback(l), observers(o), writer(w), threads(n.size())
{
}

SimFrameClock::~SimFrameClock()
{
    for (auto& np : nodes) {
        std::lock_guard<std::mutex> ctl(np->ctlMtx);
        Stop(*np);
    }
}

bool SimFrameClock::Start(SimNode& node)
{
    const bool log = node.output && writer && !config.frameLog.empty();
    if (log) {
        MakeFolder(config.frameLog);
        writer->OpenLog(node.number, config.frameLog + "/video" + std::to_string(node.number) + ".frames");
    } else if (writer) {
        writer->ResetCounts(node.number);
    }
    if (node.output && !config.preview.empty()) MakeFolder(config.preview);
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        node.frameLog = log;
        node.stop = false;
        node.virtualClock = config.clock == SimBoardConfig::Clock::Virtual;
    }
    try {
        threads[size_t(node.number)] = std::thread(&SimFrameClock::Thread, this, &node, NowNs());
    } catch (const std::system_error& e) {
        MsgToLog(L_ERROR, "SimBoard: cannot start the clock of /dev/video%d: %s\n", node.number, e.what());
        {
            std::lock_guard<std::mutex> lk(node.mtx);
            node.frameLog = false;
        }
        if (log) writer->CloseLog(node.number, std::chrono::milliseconds(0));
        return false;
    }
    return true;
}

void SimFrameClock::Stop(SimNode& node)
{
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        node.stop = true;
        node.cv.notify_all();
    }
    std::thread& t = threads[size_t(node.number)];
    if (t.joinable()) t.join();
    bool log;
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        log = node.frameLog;
        node.frameLog = false;
        node.stop = false;
    }
    // Whoever reads the frame log once streaming is off sees every period.
    if (log && !writer->CloseLog(node.number, kLogCloseWait))
        MsgToLog(L_ERROR, "Device /dev/video%d: frame log still being written after streaming stopped\n",
                 node.number);
}

// ---- the clock thread ----

void SimFrameClock::Thread(SimNode* node, uint64_t t0)
{
    NameThisThread("sim-clock");
    // A period that throws must not take the process down; the node then
    // stops giving buffers back, as a failed device would.
    RunThreadBody("SimBoard::ClockThread", [&] { Run(*node, t0); });
}

void SimFrameClock::Run(SimNode& node, uint64_t t0)
{
    State st;
    uint64_t n = 0;
    const bool freeRunning = config.clock == SimBoardConfig::Clock::FreeRunning;
    const bool virtualTime = config.clock == SimBoardConfig::Clock::Virtual;
    auto period = [&](uint64_t at) {
        if (node.output)
            OutputPeriod(node, n, at, st);
        else
            CapturePeriod(node, n, at, st);
    };
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(node.mtx);
            if (freeRunning)
                node.cv.wait(lk, [&] { return node.stop || !node.pending.empty(); });
            else if (virtualTime)
                // Time moves on only for an application that waits for a
                // buffer the next period will give it.
                node.cv.wait(lk, [&] {
                    return node.stop || (node.waiters > 0 && node.done.empty() && !node.pending.empty());
                });
            else
                node.cv.wait_until(lk, AtNs(config.PeriodStartNs(t0, n)), [&] { return node.stop; });
            if (node.stop) break;
        }
        const uint64_t now = NowNs();
        if (freeRunning) {
            period(now);
            ++n;
            continue;
        }
        if (virtualTime) {
            period(config.PeriodStartNs(t0, n));
            ++n;
            continue;
        }
        // Every period that has started runs, each at its own time, however
        // late this thread woke.
        for (uint64_t at = config.PeriodStartNs(t0, n); at <= now; at = config.PeriodStartNs(t0, ++n)) period(at);
    }
}

// ---- output ----

void SimFrameClock::OutputPeriod(SimNode& node, uint64_t n, uint64_t timeNs, State& st)
{
    SimShownFrame f;
    f.node = node.number;
    f.period = n;
    f.timeNs = timeNs;
    const Shown shown = TakeNextPicture(node, f, st);

    // The buffer on air belongs to the device until the next period, which
    // this thread runs: it can be read without the lock.
    f.width = config.width;
    f.lines = config.PictureLines();
    if (f.pictureBytes < size_t(2) * size_t(f.width) * size_t(f.lines))
        f.lines = int(f.pictureBytes / (2 * size_t(f.width)));
    f.audio = st.audio.empty() ? nullptr : st.audio.data();
    f.channels = SimSoundCard::kChannels;

    // The thumbnail and the levels are a pass over the picture and the sound:
    // made only for a frame log or a tap, which are what read them. A real
    // board does no such work, so a benchmark must not pay for it either.
    bool measured = false;
    if (shown.log) {
        // Without measures the record keeps the frame's zeros.
        if (config.frameLogMeasures) {
            Measure(f, shown, st);
            measured = true;
        }
        LogPeriod(node, f);
    }
    loopback.Record(node, f);
    observers.CallTap(node.number, f, [&](SimShownFrame& fr) {
        if (!measured) Measure(fr, shown, st);
    });
    OfferPreview(node, f, st);
}

SimFrameClock::Shown SimFrameClock::TakeNextPicture(SimNode& node, SimShownFrame& f, State& st)
{
    Shown shown;
    std::lock_guard<std::mutex> lk(node.mtx);
    if (!node.pending.empty()) {
        const unsigned next = node.pending.front();
        node.pending.pop_front();
        const int previous = node.onAir;
        node.onAir = int(next);
        node.bufs[next].state = SimNode::BufState::Busy;
        if (previous >= 0) {
            node.bufs[size_t(previous)].state = SimNode::BufState::Done;
            node.done.push_back(unsigned(previous));
        }
    } else {
        f.repeat = true;
    }
    shown.buffer = node.onAir;
    if (shown.buffer >= 0) {
        SimNode::Buffer& b = node.bufs[size_t(shown.buffer)];
        b.sequence = uint32_t(f.period);
        b.timeNs = f.timeNs;
        shown.queueSeq = b.queueSeq;
        f.picture = node.Pixels(unsigned(shown.buffer));
        f.pictureBytes = std::min<size_t>(b.bytesused, node.bufLen);
    }
    f.audioOff = !card.PlayPeriod(node, f.period, st.audio, f.audioFrames);
    ++node.stats.periods;
    if (f.repeat) ++node.stats.repeats;
    shown.log = node.frameLog;
    select.Notify(node);
    return shown;
}

void SimFrameClock::Measure(SimShownFrame& f, const Shown& shown, State& st) const
{
    // A repeated picture keeps its thumbnail: only a newly queued one is measured.
    if (shown.buffer != st.thumbOf || shown.queueSeq != st.thumbSeq) {
        SimFrameLog::Thumbnail(f.picture, f.width, f.lines, st.thumb);
        st.thumbOf = shown.buffer;
        st.thumbSeq = shown.queueSeq;
    }
    memcpy(f.thumb, st.thumb, sizeof(f.thumb));
    SimFrameLog::Rms(f.audio, f.audioFrames, f.channels, f.rms);
}

void SimFrameClock::LogPeriod(SimNode& node, const SimShownFrame& f) const
{
    SimOutputWriter::Record r;
    r.period = f.period;
    r.timeNs = f.timeNs;
    r.flags = (f.repeat ? SimFrameLog::kFlagRepeat : 0u) | (f.audioOff ? SimFrameLog::kFlagAudioOff : 0u);
    memcpy(r.rms, f.rms, sizeof(r.rms));
    memcpy(r.thumb, f.thumb, sizeof(r.thumb));
    // A full queue drops the record (counted by the writer); the clock goes on.
    writer->PushRecord(node.number, r);
}

void SimFrameClock::OfferPreview(SimNode& node, const SimShownFrame& f, State& st) const
{
    if (config.preview.empty() || !writer || !f.picture || f.lines <= 0) return;
    if (st.previewOffered && f.timeNs - st.lastPreviewNs < kPreviewIntervalNs) return;
    st.previewOffered = true;
    st.lastPreviewNs = f.timeNs;
    // Scaling is bounded work on a picture only this thread may read now;
    // encoding and writing the file are the writer's.
    if (writer->ClaimPreview(node.number))
        writer->PushPreview(node.number, config.preview + "/video" + std::to_string(node.number) + ".png",
                            SimPreview::Scale(f.picture, f.width, f.lines));
}

// ---- capture ----

void SimFrameClock::CapturePeriod(SimNode& node, uint64_t n, uint64_t timeNs, State& st)
{
    const bool looped = loopback.Take(node, timeNs, st.loopPicture, st.loopAudio);
    int index = -1;
    uint8_t* picture = nullptr;
    {
        std::lock_guard<std::mutex> lk(node.mtx);
        if (!node.pending.empty()) {
            index = int(node.pending.front());
            node.pending.pop_front();
            node.bufs[size_t(index)].state = SimNode::BufState::Busy;
            picture = node.Pixels(unsigned(index));
        } else {
            ++node.stats.dropped;
        }
        card.CapturePeriodAudio(node, n, looped ? &st.loopAudio : nullptr);
        ++node.stats.periods;
        if (index < 0) select.Notify(node);
    }
    if (index < 0) return;
    // The buffer is the device's until it is given back.
    if (looped)
        memcpy(picture, st.loopPicture.data(), std::min(st.loopPicture.size(), node.bufLen));
    else
        FillTestPicture(picture, n);
    std::lock_guard<std::mutex> lk(node.mtx);
    SimNode::Buffer& b = node.bufs[size_t(index)];
    b.state = SimNode::BufState::Done;
    b.sequence = uint32_t(n);
    b.timeNs = timeNs;
    b.bytesused = uint32_t(node.bufLen);
    node.done.push_back(unsigned(index));
    ++node.stats.filled;
    select.Notify(node);
}

void SimFrameClock::FillTestPicture(uint8_t* picture, uint64_t n) const
{
    const int width = config.width;
    const int lines = config.PictureLines();
    const size_t pitch = size_t(2) * size_t(width);
    // A luma ramp from black to white, with a white bar 16 pixels wide that
    // moves 8 pixels a period.
    const int barX = int((n * 8) % uint64_t(width));
    uint8_t* line = picture;
    for (int x = 0; x < width; ++x) {
        const bool bar = x >= barX && x < barX + 16;
        line[2 * x] = 128;   // U or V
        line[2 * x + 1] = bar ? 235 : uint8_t(16 + (int64_t(x) * 219) / width);
    }
    for (int y = 1; y < lines; ++y) memcpy(picture + size_t(y) * pitch, line, pitch);
}

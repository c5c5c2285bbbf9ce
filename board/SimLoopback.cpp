#include "board/SimLoopback.h"

#include <algorithm>

SimLoopback::SimLoopback(const SimBoardConfig& c) : config(c)
{
    if (config.loopback)
        for (int i = 0; i < std::min(config.outputs, config.inputs); ++i) loops.emplace_back(new Loop());
}

SimLoopback::Loop* SimLoopback::OfOutput(const SimNode& node) const
{
    return node.output && size_t(node.number) < loops.size() ? loops[size_t(node.number)].get() : nullptr;
}

SimLoopback::Loop* SimLoopback::OfInput(const SimNode& node) const
{
    const int i = node.number - config.outputs;
    return !node.output && i >= 0 && size_t(i) < loops.size() ? loops[size_t(i)].get() : nullptr;
}

void SimLoopback::Streaming(const SimNode& output, bool streaming)
{
    Loop* loop = OfOutput(output);
    if (!loop) return;
    {
        std::lock_guard<std::mutex> lk(loop->mtx);
        loop->streaming = streaming;
        if (streaming) {
            loop->recorded = 0;
            for (Frame& f : loop->slots) f.picture.clear();
        }
    }
    loop->cv.notify_all();
}

void SimLoopback::Record(const SimNode& output, const SimShownFrame& f)
{
    Loop* loop = OfOutput(output);
    if (!loop) return;
    {
        std::lock_guard<std::mutex> lk(loop->mtx);
        Frame& slot = loop->slots[loop->recorded % kSlots];
        slot.timeNs = f.timeNs;
        if (f.picture)
            slot.picture.assign(f.picture, f.picture + f.pictureBytes);
        else
            slot.picture.clear();
        if (f.audio)
            slot.audio.assign(f.audio, f.audio + f.audioFrames * f.channels);
        else
            slot.audio.clear();
        ++loop->recorded;
    }
    loop->cv.notify_all();
}

const SimLoopback::Frame* SimLoopback::Covering(const Loop& loop, uint64_t timeNs) const
{
    const bool freeRunning = config.clock == SimBoardConfig::Clock::FreeRunning;
    const uint64_t held = std::min<uint64_t>(loop.recorded, kSlots);
    for (uint64_t k = 0; k < held; ++k) {
        const Frame& f = loop.slots[(loop.recorded - 1 - k) % kSlots];
        if (freeRunning || f.timeNs <= timeNs) return &f;
    }
    return nullptr;
}

bool SimLoopback::Take(const SimNode& input, uint64_t timeNs, std::vector<uint8_t>& picture,
                       std::vector<int32_t>& audio)
{
    Loop* loop = OfInput(input);
    if (!loop) return false;
    // The output's clock may run its period a little after ours: wait for it
    // (bounded; a stalled output gives what it last showed).
    constexpr auto kLoopWait = std::chrono::milliseconds(250);
    const uint64_t period = config.PeriodNs();
    const bool freeRunning = config.clock == SimBoardConfig::Clock::FreeRunning;
    std::unique_lock<std::mutex> lk(loop->mtx);
    auto covered = [&] {
        if (!loop->streaming || freeRunning) return true;
        if (loop->recorded == 0) return false;
        return loop->slots[(loop->recorded - 1) % kSlots].timeNs + period > timeNs;
    };
    loop->cv.wait_for(lk, kLoopWait, covered);
    const Frame* best = Covering(*loop, timeNs);
    const size_t bytes = config.PictureBytes();
    if (best && best->picture.size() >= bytes) {
        picture.assign(best->picture.begin(), best->picture.begin() + long(bytes));
    } else {
        // No signal: black (UYVY: U and V 128, Y 16).
        picture.resize(bytes);
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            picture[i] = 128;
            picture[i + 1] = 16;
        }
    }
    if (best)
        audio = best->audio;
    else
        audio.clear();
    return true;
}

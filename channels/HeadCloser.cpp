#include "channels/HeadCloser.h"

#include "shell/ThreadBody.h"
#include "shell/Log.h"
#include "shell/Utility.h"

#include <utility>

HeadCloser::HeadCloser(std::function<void(int)> stop, std::string n)
    : stopHead(std::move(stop)), name(std::move(n)), thread([this] { Run(); })
{
}

HeadCloser::~HeadCloser()
{
    {
        std::lock_guard<std::mutex> lk(requestLock);
        quit = true;
    }
    wake.notify_all();
    thread.join();
}

uint64_t HeadCloser::Generation(int index) const
{
    std::lock_guard<std::mutex> lk(requestLock);
    return generation[index & 1];
}

void HeadCloser::RequestStop(int index, uint64_t gen)
{
    if (index < 0 || index > 1) return;
    {
        std::lock_guard<std::mutex> lk(requestLock);
        if (gen != generation[index]) return;   // claimed since: the new cue is not ours to stop
        pending[index] = true;
        pendingGeneration[index] = gen;
    }
    wake.notify_one();
}

bool HeadCloser::StopPending(int index) const
{
    std::lock_guard<std::mutex> lk(requestLock);
    return pending[index & 1];
}

std::unique_lock<std::mutex> HeadCloser::Claim(int index)
{
    std::unique_lock<std::mutex> stop(stopLock);
    std::lock_guard<std::mutex> lk(requestLock);
    ++generation[index & 1];
    pending[index & 1] = false;
    idle.notify_all();
    return stop;
}

void HeadCloser::Drain()
{
    std::unique_lock<std::mutex> lk(requestLock);
    idle.wait(lk, [this] { return quit || (!busy && !pending[0] && !pending[1]); });
}

void HeadCloser::Run()
{
    NameThisThread("head-closer");
    const std::string where = "HeadCloser(" + name + ")";
    std::unique_lock<std::mutex> lk(requestLock);
    for (;;) {
        wake.wait(lk, [this] { return quit || pending[0] || pending[1]; });
        if (quit) break;
        busy = true;
        lk.unlock();
        for (int i = 0; i < 2; ++i) {
            const bool done = RunThreadBody(where.c_str(), [&] {
                std::lock_guard<std::mutex> stop(stopLock);
                {
                    std::lock_guard<std::mutex> rq(requestLock);
                    // A claim since the request (a cue, a stop) has taken the head over.
                    if (!pending[i]) return;
                    if (pendingGeneration[i] != generation[i]) {
                        pending[i] = false;
                        return;
                    }
                }
                // Still pending while it stops: the head counts as closing
                // until its Stop has returned. No claim can come between:
                // it waits for stopLock.
                stopHead(i);
                {
                    std::lock_guard<std::mutex> rq(requestLock);
                    pending[i] = false;
                }
                MsgToLog(L_DEBUG, "%s: head #%d stopped off air.\n", name.c_str(), i + 1);
            });
            if (!done) {
                // A stop that threw is not tried again and again.
                std::lock_guard<std::mutex> rq(requestLock);
                pending[i] = false;
            }
        }
        lk.lock();
        busy = false;
        idle.notify_all();
    }
    busy = false;
    idle.notify_all();
}

#include "web/BoundedTaskQueue.h"

#include "shell/ThreadBody.h"
#include "shell/Log.h"
#include "web/StatusServer.h"

BoundedTaskQueue::BoundedTaskQueue(size_t workers, size_t pending) : maxPending(pending)
{
    for (size_t i = 0; i < workers; ++i) threads.emplace_back(&BoundedTaskQueue::Work, this);
}

BoundedTaskQueue::~BoundedTaskQueue() { shutdown(); }

void BoundedTaskQueue::enqueue(std::function<void()> fn)
{
    std::unique_lock<std::mutex> lk(mx);
    roomFree.wait(lk, [&] { return stopping || jobs.size() < maxPending; });
    // Every job owns an accepted socket that only running it closes: even
    // while stopping it is run (a worker drains the queue before it ends).
    jobs.push_back(std::move(fn));
    jobReady.notify_one();
}

void BoundedTaskQueue::shutdown()
{
    {
        std::lock_guard<std::mutex> lk(mx);
        if (stopping && threads.empty()) return;
        stopping = true;
    }
    jobReady.notify_all();
    roomFree.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
}

void BoundedTaskQueue::Work()
{
    StatusServer::LowerPriority();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lk(mx);
            jobReady.wait(lk, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;   // stopping, nothing left
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        roomFree.notify_one();
        RunThreadBody("StatusServer worker", job);
    }
}

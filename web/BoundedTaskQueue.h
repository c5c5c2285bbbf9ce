// BoundedTaskQueue: the HTTP server's connection workers. A fixed number of
// threads serve connections; at most `maxPending` more wait. When that many
// wait, the accepting thread waits too, so further clients stay in the
// kernel's listen backlog and cost this process no descriptor: a flood of
// connections cannot take the descriptors the channels need to open clips.
//
// Owned by the HTTP server, which calls enqueue from its accepting thread and
// shutdown once, after accepting has ended; shutdown joins the workers.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BoundedTaskQueue : public httplib::TaskQueue {
public:
    BoundedTaskQueue(size_t workers, size_t maxPending);
    ~BoundedTaskQueue() override;

    void enqueue(std::function<void()> fn) override;
    void shutdown() override;

private:
    void Work();

    const size_t maxPending;
    std::mutex mx;                   // guards jobs and stopping
    std::condition_variable jobReady;
    std::condition_variable roomFree;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
};

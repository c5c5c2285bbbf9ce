// Keeps every core of the machine from going idle while it lives: one thread
// per core, bound to it, spinning at the scheduler's idle policy, so that any
// other thread that wakes takes the core at once. It stands in for a playout
// machine whose cores never sleep (deep idle states off, as broadcast
// servers are usually set up): a virtual machine's halted core can take a
// millisecond to be woken by its host, which a round trip then measures.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace benchkit {

class CoreWaker {
public:
    CoreWaker()
    {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long c = 0; c < cores; ++c) threads.emplace_back([this, c] { Spin(int(c)); });
    }
    ~CoreWaker()
    {
        run = false;
        for (std::thread& t : threads) t.join();
    }
    CoreWaker(const CoreWaker&) = delete;
    CoreWaker& operator=(const CoreWaker&) = delete;

private:
    void Spin(int core)
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        while (run.load(std::memory_order_relaxed)) {
        }
    }

    std::atomic<bool> run{true};
    std::vector<std::thread> threads;   // one per core, joined by the destructor
};

}  // namespace benchkit

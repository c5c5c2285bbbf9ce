// DeviceRegistry: the process's channel devices, as the status page sees
// them. Each device node has its DeviceStats for the life of the process; a
// channel publishes itself once its device is open and its heads exist, and
// withdraws before it is torn down, so the registry only ever asks a whole,
// living channel to describe itself.
//
// All methods are safe from any thread.
// Lock order: mx -> a channel's own locks (taken inside DescribeState, each
// for a copy) -> logMtx. A channel never publishes or withdraws holding a
// lock that its DescribeState takes.
#pragma once

#include "channels/DeviceSnapshot.h"
#include "channels/DeviceStats.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SelvoDev;

class DeviceRegistry {
public:
    static DeviceRegistry& Instance();

    // The counters of `node`, made on first use.
    std::shared_ptr<DeviceStats> StatsFor(const std::string& node);
    // The counters of `node` if any channel ever opened it.
    std::shared_ptr<DeviceStats> FindStats(const std::string& node);

    void Publish(SelvoDev* dev, const std::string& node);
    // Returns once no snapshot of `dev` is being taken; no-op when not published.
    void Withdraw(SelvoDev* dev);

    // Every published channel that describes itself as open.
    std::vector<DeviceSnapshot> Describe();

    // Outputs make a thumbnail of their picture about once a second only
    // while someone shows them (a status page): otherwise the device thread
    // would scale pictures nobody looks at.
    void WantThumbnails(bool wanted) { thumbnails.store(wanted, std::memory_order_relaxed); }
    bool ThumbnailsWanted() const { return thumbnails.load(std::memory_order_relaxed); }

private:
    std::mutex mx;   // guards stats and devices; held across DescribeState calls
    std::map<std::string, std::shared_ptr<DeviceStats>> stats;
    std::map<SelvoDev*, std::string> devices;
    std::atomic<bool> thumbnails{false};
};

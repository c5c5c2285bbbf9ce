#include "channels/DeviceRegistry.h"

#include "channels/SelvoDev.h"

DeviceRegistry& DeviceRegistry::Instance()
{
    static DeviceRegistry registry;
    return registry;
}

std::shared_ptr<DeviceStats> DeviceRegistry::StatsFor(const std::string& node)
{
    std::lock_guard<std::mutex> lk(mx);
    std::shared_ptr<DeviceStats>& s = stats[node];
    if (!s) s = std::make_shared<DeviceStats>(node);
    return s;
}

std::shared_ptr<DeviceStats> DeviceRegistry::FindStats(const std::string& node)
{
    std::lock_guard<std::mutex> lk(mx);
    auto it = stats.find(node);
    return it == stats.end() ? nullptr : it->second;
}

void DeviceRegistry::Publish(SelvoDev* dev, const std::string& node)
{
    std::lock_guard<std::mutex> lk(mx);
    devices[dev] = node;
}

void DeviceRegistry::Withdraw(SelvoDev* dev)
{
    std::lock_guard<std::mutex> lk(mx);
    devices.erase(dev);
}

std::vector<DeviceSnapshot> DeviceRegistry::Describe()
{
    std::vector<DeviceSnapshot> out;
    std::lock_guard<std::mutex> lk(mx);
    for (auto& d : devices) {
        DeviceSnapshot s;
        s.node = d.second;
        if (d.first->DescribeState(s)) out.push_back(std::move(s));
    }
    return out;
}

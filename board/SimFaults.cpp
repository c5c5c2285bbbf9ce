#include "board/SimFaults.h"

#include <errno.h>

#include <algorithm>

SimFaults::SimFaults(int nodes) : videoFaults(size_t(std::max(0, nodes))), grantLimits(size_t(std::max(0, nodes)), 0)
{
}

void SimFaults::Inject(int node, SimVideoOp op, unsigned nth, int err, unsigned times)
{
    if (node < 0 || size_t(node) >= videoFaults.size() || nth == 0 || times == 0) return;
    std::lock_guard<std::mutex> lk(mtx);
    videoFaults[size_t(node)][op] = Fault{nth - 1, times, err};
}

bool SimFaults::Faulted(int node, SimVideoOp op)
{
    if (node < 0 || size_t(node) >= videoFaults.size()) return false;
    std::lock_guard<std::mutex> lk(mtx);
    auto& faults = videoFaults[size_t(node)];
    auto it = faults.find(op);
    if (it == faults.end()) return false;
    Fault& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    const int err = f.err;
    if (--f.times == 0) faults.erase(it);
    errno = err;
    return true;
}

void SimFaults::GrantBuffers(int node, unsigned count)
{
    if (node < 0 || size_t(node) >= grantLimits.size()) return;
    std::lock_guard<std::mutex> lk(mtx);
    grantLimits[size_t(node)] = count;
}

unsigned SimFaults::GrantLimit(int node) const
{
    if (node < 0 || size_t(node) >= grantLimits.size()) return 0;
    std::lock_guard<std::mutex> lk(mtx);
    return grantLimits[size_t(node)];
}

void SimFaults::SetUserPtrSupported(bool supported)
{
    std::lock_guard<std::mutex> lk(mtx);
    userPtrSupported = supported;
}

bool SimFaults::UserPtrSupported() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return userPtrSupported;
}

void SimFaults::RemoveNode(int nodeNumber)
{
    std::lock_guard<std::mutex> lk(mtx);
    removedNodes.insert(nodeNumber);
}

bool SimFaults::Removed(int nodeNumber) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return removedNodes.count(nodeNumber) != 0;
}

void SimFaults::InjectPcm(int device, SimPcmOp op, int err)
{
    std::lock_guard<std::mutex> lk(mtx);
    pcmFaults[std::make_pair(device, op)] = err < 0 ? err : -err;
}

void SimFaults::ClearPcm()
{
    std::lock_guard<std::mutex> lk(mtx);
    pcmFaults.clear();
}

bool SimFaults::PcmFaulted(int device, SimPcmOp op, int& err) const
{
    std::lock_guard<std::mutex> lk(mtx);
    auto it = pcmFaults.find(std::make_pair(device, op));
    if (it == pcmFaults.end()) return false;
    err = it->second;
    return true;
}

void SimFaults::SetSoundCardPresent(bool present)
{
    std::lock_guard<std::mutex> lk(mtx);
    cardPresent = present;
}

bool SimFaults::SoundCardPresent() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return cardPresent;
}

void SimFaults::SetGrantedPeriodSize(snd_pcm_uframes_t frames)
{
    std::lock_guard<std::mutex> lk(mtx);
    grantedPeriodSize = frames;
}

snd_pcm_uframes_t SimFaults::GrantedPeriodSize() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return grantedPeriodSize;
}

#include "board/SimDescriptorTable.h"

#include "board/SimFaults.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

SimDescriptorTable::SimDescriptorTable(int nodes, const SimFaults& f) : nodeCount(nodes), faults(f) {}

SimDescriptorTable::~SimDescriptorTable()
{
    std::lock_guard<std::mutex> lk(mtx);
    for (auto& f : files) ::close(f.first);
    files.clear();
}

int SimDescriptorTable::NodeOf(const char* path) const
{
    static const char prefix[] = "/dev/video";
    if (!path || strncmp(path, prefix, sizeof(prefix) - 1) != 0) return -1;
    const char* digits = path + sizeof(prefix) - 1;
    if (*digits == '\0') return -1;
    int n = 0;
    for (const char* p = digits; *p; ++p) {
        if (*p < '0' || *p > '9' || n > 1000) return -1;
        n = n * 10 + (*p - '0');
    }
    if (n >= nodeCount || faults.Removed(n)) return -1;
    return n;
}

int SimDescriptorTable::Add(int node, int flags, OpenFile& file)
{
    const int fd = memfd_create("simboard-video", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lk(mtx);
    file.fd = fd;
    file.node = node;
    file.openId = nextOpenId++;
    file.nonBlocking = (flags & O_NONBLOCK) != 0;
    files[fd] = file;
    return fd;
}

bool SimDescriptorTable::Lookup(int fd, OpenFile& file) const
{
    std::lock_guard<std::mutex> lk(mtx);
    auto it = files.find(fd);
    if (it == files.end()) {
        errno = EBADF;
        return false;
    }
    file = it->second;
    return true;
}

bool SimDescriptorTable::Remove(int fd, OpenFile& file)
{
    std::lock_guard<std::mutex> lk(mtx);
    auto it = files.find(fd);
    if (it == files.end()) {
        errno = EBADF;
        return false;
    }
    file = it->second;
    files.erase(it);
    return true;
}

void SimDescriptorTable::AddMapping(void* address, int node, uint64_t allocation)
{
    std::lock_guard<std::mutex> lk(mtx);
    appMappings[address] = std::make_pair(node, allocation);
}

bool SimDescriptorTable::RemoveMapping(void* address, int& node, uint64_t& allocation)
{
    std::lock_guard<std::mutex> lk(mtx);
    auto it = appMappings.find(address);
    if (it == appMappings.end()) return false;
    node = it->second.first;
    allocation = it->second.second;
    appMappings.erase(it);
    return true;
}

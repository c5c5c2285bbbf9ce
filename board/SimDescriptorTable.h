// SimDescriptorTable: the simulated board's open descriptors and the
// application's mappings of its buffers. Internal to board/.
//
// Every open gets a real descriptor of its own (a memfd), so descriptors
// never collide with other files of the process; the memfd also holds the
// node's mapped buffers when this open owns them.
//
// All methods are safe from any thread. mtx is a leaf of the board's lock
// order (SimNode.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class SimFaults;

class SimDescriptorTable {
public:
    // The table entry of one open.
    struct OpenFile {
        int fd = -1;
        int node = -1;
        uint64_t openId = 0;
        bool nonBlocking = false;
    };

    SimDescriptorTable(int nodes, const SimFaults& faults);
    // Closes every descriptor still open.
    ~SimDescriptorTable();
    SimDescriptorTable(const SimDescriptorTable&) = delete;
    SimDescriptorTable& operator=(const SimDescriptorTable&) = delete;

    // Node number of a path "/dev/video<N>" of this board, or -1 (also for a removed node).
    int NodeOf(const char* path) const;
    // A new descriptor of `node`; -1 with errno set when none can be made.
    int Add(int node, int flags, OpenFile& file);
    // The open behind `fd`; false (errno EBADF) when it is not one of ours.
    bool Lookup(int fd, OpenFile& file) const;
    // Takes `fd` out of the table (the caller closes it); false (errno EBADF) when unknown.
    bool Remove(int fd, OpenFile& file);

    // A mapping the application made of a buffer of `node`'s allocation `allocation`.
    void AddMapping(void* address, int node, uint64_t allocation);
    // Forgets the mapping at `address`; false when it is not one of ours.
    bool RemoveMapping(void* address, int& node, uint64_t& allocation);

private:
    const int nodeCount;
    const SimFaults& faults;

    mutable std::mutex mtx;   // guards everything below; a leaf
    std::map<int, OpenFile> files;   // by descriptor
    uint64_t nextOpenId = 1;
    std::map<void*, std::pair<int, uint64_t>> appMappings;   // address -> node, allocation
};

// SimSelect: select() over the simulated board's descriptors, and the
// wake-ups that every change of a node's queues sends to it. Internal to board/.
//
// select() serves this board's descriptors only (EBADF for any other) and,
// like videobuf2's poll, reports a node that does not stream as ready (DQBUF
// then fails with EINVAL). An output is ready for writing, a capture node for
// reading, when a buffer can be dequeued.
//
// Select may be called from any thread; Notify is called with the node's mtx
// held. mtx is a leaf of the board's lock order (SimNode.h).
#pragma once

#include "board/SimNode.h"

#include <sys/select.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class SimDescriptorTable;
class SimFaults;

class SimSelect {
public:
    SimSelect(const std::vector<std::unique_ptr<SimNode>>& nodes, const SimDescriptorTable& files,
              SimFaults& faults);

    int Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);
    // Wakes whoever waits on `node`: its own waiters and a select() across
    // nodes. node.mtx held.
    void Notify(SimNode& node);

private:
    struct Watch {
        int fd;
        SimNode* node;
        bool read, write;
    };
    // One call's watches, result sets and deadline.
    struct Call {
        std::vector<Watch> watches;
        fd_set outR, outW;
        bool forever = true;
        uint64_t deadline = 0;
    };

    // The descriptors asked about; false (errno set) for one that is not ours.
    bool Collect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, std::vector<Watch>& watches) const;
    // Adds `w` to the result sets when ready; returns how many it added. Its node's mtx held.
    static int Ready(Call& call, const Watch& w);
    // The answer once something is ready or the time is up; -1 to wait on.
    static int Answer(Call& call, int count, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                      struct timeval* timeout);
    // Descriptors of one node sleep on that node's own wake-ups, as a
    // driver's poll does: a board-wide wake-up would rouse every channel's
    // thread at every node's period.
    int WaitOnNode(SimNode& node, Call& call, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                   struct timeval* timeout);
    int WaitAcrossNodes(Call& call, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout);

    const std::vector<std::unique_ptr<SimNode>>& nodes;
    const SimDescriptorTable& files;
    SimFaults& faults;

    mutable std::mutex mtx;   // guards gen; a leaf
    std::condition_variable cv;
    uint64_t gen = 0;         // bumped by every Notify
};

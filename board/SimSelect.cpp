#include "board/SimSelect.h"

#include "board/SimDescriptorTable.h"
#include "board/SimFaults.h"
#include "board/SimSupport.h"

#include <algorithm>

using simboard::AtNs;
using simboard::Fail;
using simboard::kNsPerSecond;
using simboard::NowNs;

SimSelect::SimSelect(const std::vector<std::unique_ptr<SimNode>>& n, const SimDescriptorTable& f, SimFaults& fl)
    : nodes(n), files(f), faults(fl)
{
}

void SimSelect::Notify(SimNode& node)
{
    node.cv.notify_all();
    {
        std::lock_guard<std::mutex> lk(mtx);
        ++gen;
    }
    cv.notify_all();
}

bool SimSelect::Collect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                        std::vector<Watch>& watches) const
{
    for (int fd = 0; fd < nfds; ++fd) {
        const bool r = readfds && FD_ISSET(fd, readfds);
        const bool w = writefds && FD_ISSET(fd, writefds);
        const bool e = exceptfds && FD_ISSET(fd, exceptfds);
        if (!r && !w && !e) continue;
        SimDescriptorTable::OpenFile file;
        if (!files.Lookup(fd, file)) return false;   // this board serves only its own nodes
        watches.push_back(Watch{fd, nodes[size_t(file.node)].get(), r, w});
    }
    return true;
}

int SimSelect::Ready(Call& call, const Watch& w)
{
    // As videobuf2's poll: a queue that does not stream reports an error,
    // which select() shows as ready for reading and writing.
    const bool error = !w.node->streaming;
    const bool done = !w.node->done.empty();
    int count = 0;
    if (w.read && (error || (!w.node->output && done))) {
        FD_SET(w.fd, &call.outR);
        ++count;
    }
    if (w.write && (error || (w.node->output && done))) {
        FD_SET(w.fd, &call.outW);
        ++count;
    }
    return count;
}

int SimSelect::Answer(Call& call, int count, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                      struct timeval* timeout)
{
    const uint64_t now = NowNs();
    if (count == 0 && (call.forever || now < call.deadline)) return -1;
    if (readfds) *readfds = call.outR;
    if (writefds) *writefds = call.outW;
    if (exceptfds) FD_ZERO(exceptfds);
    if (timeout) *timeout = simboard::ToTimeval(now >= call.deadline ? 0 : call.deadline - now);
    return count;
}

int SimSelect::Select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, struct timeval* timeout)
{
    if (nfds < 0 || nfds > FD_SETSIZE) return Fail(EINVAL);
    if (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(EINVAL);
    Call call;
    if (!Collect(nfds, readfds, writefds, exceptfds, call.watches)) return -1;
    for (const Watch& w : call.watches) {
        std::lock_guard<std::mutex> lk(w.node->mtx);
        if (faults.Faulted(w.node->number, SimVideoOp::Select)) return -1;
    }
    call.forever = timeout == nullptr;
    if (!call.forever)
        call.deadline = NowNs() + uint64_t(timeout->tv_sec) * kNsPerSecond + uint64_t(timeout->tv_usec) * 1000ull;

    SimNode* only = call.watches.empty() ? nullptr : call.watches.front().node;
    for (const Watch& w : call.watches)
        if (w.node != only) only = nullptr;
    if (only) return WaitOnNode(*only, call, readfds, writefds, exceptfds, timeout);
    return WaitAcrossNodes(call, readfds, writefds, exceptfds, timeout);
}

namespace {

// Counts a select() as waiting on a node whose clock runs in virtual time,
// and wakes that clock: time moves on while someone waits. Node's mtx held
// at both ends.
class VirtualWait {
public:
    explicit VirtualWait(SimNode& n) : node(n), counted(n.virtualClock)
    {
        if (!counted) return;
        ++node.waiters;
        node.cv.notify_all();
    }
    ~VirtualWait()
    {
        if (counted) --node.waiters;
    }
    VirtualWait(const VirtualWait&) = delete;
    VirtualWait& operator=(const VirtualWait&) = delete;

private:
    SimNode& node;
    const bool counted;
};

}  // namespace

int SimSelect::WaitOnNode(SimNode& node, Call& call, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                          struct timeval* timeout)
{
    std::unique_lock<std::mutex> lk(node.mtx);
    VirtualWait waiting(node);
    for (;;) {
        FD_ZERO(&call.outR);
        FD_ZERO(&call.outW);
        int count = 0;
        for (const Watch& w : call.watches) count += Ready(call, w);
        const int r = Answer(call, count, readfds, writefds, exceptfds, timeout);
        if (r >= 0) return r;
        if (call.forever)
            node.cv.wait(lk);
        else
            node.cv.wait_until(lk, AtNs(call.deadline));
    }
}

int SimSelect::WaitAcrossNodes(Call& call, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                               struct timeval* timeout)
{
    // Each node in virtual time counts this call as waiting on it while it
    // lasts (once however many of its descriptors are watched).
    std::vector<SimNode*> waitedOn;
    for (const Watch& w : call.watches)
        if (std::find(waitedOn.begin(), waitedOn.end(), w.node) == waitedOn.end()) waitedOn.push_back(w.node);
    std::vector<std::unique_ptr<VirtualWait>> waits;
    for (SimNode* n : waitedOn) {
        std::lock_guard<std::mutex> lk(n->mtx);
        waits.push_back(std::make_unique<VirtualWait>(*n));
    }
    struct Release {
        std::vector<SimNode*>& nodes;
        std::vector<std::unique_ptr<VirtualWait>>& waits;
        ~Release()
        {
            for (size_t i = 0; i < waits.size(); ++i) {
                std::lock_guard<std::mutex> lk(nodes[i]->mtx);
                waits[i].reset();
            }
        }
    } release{waitedOn, waits};
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(mtx);
            seen = gen;
        }
        FD_ZERO(&call.outR);
        FD_ZERO(&call.outW);
        int count = 0;
        for (const Watch& w : call.watches) {
            std::lock_guard<std::mutex> lk(w.node->mtx);
            count += Ready(call, w);
        }
        const int r = Answer(call, count, readfds, writefds, exceptfds, timeout);
        if (r >= 0) return r;
        std::unique_lock<std::mutex> lk(mtx);
        if (call.forever)
            cv.wait(lk, [&] { return gen != seen; });
        else
            cv.wait_until(lk, AtNs(call.deadline), [&] { return gen != seen; });
    }
}

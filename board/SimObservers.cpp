#include "board/SimObservers.h"

#include "board/SimOutputWriter.h"

SimObservers::SimObservers(const std::vector<std::unique_ptr<SimNode>>& n, const SimOutputWriter* w)
    : nodes(n), writer(w)
{
    for (size_t i = 0; i < nodes.size(); ++i) taps.emplace_back(new Slot());
}

void SimObservers::SetTap(int node, SimTap tap)
{
    if (!Valid(node)) return;
    Slot& s = *taps[size_t(node)];
    std::lock_guard<std::mutex> lk(s.mtx);
    s.tap = std::move(tap);
}

SimNodeStats SimObservers::Stats(int node) const
{
    if (!Valid(node)) return SimNodeStats();
    const SimNode& n = *nodes[size_t(node)];
    SimNodeStats st;
    {
        std::lock_guard<std::mutex> lk(n.mtx);
        st = n.stats;
    }
    if (writer) {
        const SimOutputWriter::Dropped d = writer->DroppedOf(node);
        st.frameLogDropped = d.records;
        st.previewsDropped = d.previews;
    }
    return st;
}

bool SimObservers::WaitForPeriods(int node, uint64_t periods, std::chrono::milliseconds limit) const
{
    if (!Valid(node)) return false;
    SimNode& n = *nodes[size_t(node)];
    std::unique_lock<std::mutex> lk(n.mtx);
    return n.cv.wait_for(lk, limit, [&] { return n.stats.periods >= periods; });
}

int SimObservers::OpenCount(int node) const
{
    if (!Valid(node)) return 0;
    const SimNode& n = *nodes[size_t(node)];
    std::lock_guard<std::mutex> lk(n.mtx);
    return n.openCount;
}

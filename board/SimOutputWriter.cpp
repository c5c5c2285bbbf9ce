#include "board/SimOutputWriter.h"

#include "shell/Log.h"
#include "shell/ThreadBody.h"
#include "shell/Utility.h"

#include <system_error>

SimOutputWriter::SimOutputWriter(int nodes, size_t cap)
    : capacity(cap ? cap : 1),
      files(size_t(std::max(0, nodes))),
      ring(capacity + kControlSlack),
      previews(size_t(std::max(0, nodes))),
      counts(size_t(std::max(0, nodes)))
{
    try {
        thread = std::thread(&SimOutputWriter::Run, this);
        started = true;
    } catch (const std::system_error& e) {
        // Without its thread the writer drops everything (counted), and the
        // board goes on: the outputs themselves do not depend on it.
        MsgToLog(L_ERROR, "SimBoard: cannot start the frame-log writer: %s\n", e.what());
        std::lock_guard<std::mutex> lk(mtx);
        stopping = true;
    }
}

SimOutputWriter::~SimOutputWriter()
{
    {
        std::lock_guard<std::mutex> lk(mtx);
        stopping = true;
        held = false;
    }
    work.notify_all();
    if (thread.joinable()) thread.join();
}

void SimOutputWriter::Hold(bool h)
{
    {
        std::lock_guard<std::mutex> lk(mtx);
        held = h;
    }
    work.notify_all();
}

SimOutputWriter::Dropped SimOutputWriter::DroppedOf(int node) const
{
    std::lock_guard<std::mutex> lk(mtx);
    return node >= 0 && size_t(node) < counts.size() ? counts[size_t(node)].dropped : Dropped();
}

void SimOutputWriter::ResetCounts(int node)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (node >= 0 && size_t(node) < counts.size()) counts[size_t(node)] = NodeCounts();
}

// ---- the queue ----

void SimOutputWriter::Enqueue(Item&& item)
{
    ring[(head + count) % ring.size()] = std::move(item);
    ++count;
}

uint64_t SimOutputWriter::EnqueueControl(std::unique_lock<std::mutex>& lk, Item&& item)
{
    progress.wait(lk, [&] { return count < ring.size() || !started; });
    if (count >= ring.size()) return 0;   // no writer: nothing will be written
    item.ticket = ++nextTicket;
    const uint64_t ticket = item.ticket;
    Enqueue(std::move(item));
    work.notify_one();
    return ticket;
}

void SimOutputWriter::OpenLog(int node, const std::string& path)
{
    if (node < 0 || size_t(node) >= counts.size()) return;
    std::unique_lock<std::mutex> lk(mtx);
    counts[size_t(node)] = NodeCounts();
    if (stopping) return;
    Item item;
    item.kind = Kind::Open;
    item.node = node;
    item.path = path;
    EnqueueControl(lk, std::move(item));
}

bool SimOutputWriter::CloseLog(int node, std::chrono::milliseconds limit)
{
    if (node < 0 || size_t(node) >= counts.size()) return true;
    std::unique_lock<std::mutex> lk(mtx);
    if (!started) return true;
    Item item;
    item.kind = Kind::Close;
    item.node = node;
    item.droppedBefore = counts[size_t(node)].pendingDrops;
    counts[size_t(node)].pendingDrops = 0;
    const uint64_t ticket = EnqueueControl(lk, std::move(item));
    return progress.wait_for(lk, limit, [&] { return closedTicket >= ticket; });
}

bool SimOutputWriter::PushRecord(int node, const Record& record)
{
    if (node < 0 || size_t(node) >= counts.size()) return false;
    {
        std::lock_guard<std::mutex> lk(mtx);
        NodeCounts& c = counts[size_t(node)];
        if (records >= capacity || count >= ring.size() || stopping) {
            ++c.pendingDrops;
            ++c.dropped.records;
            return false;
        }
        // Filled in place: a slot is reused, so a record costs no allocation.
        Item& slot = ring[(head + count) % ring.size()];
        slot.kind = Kind::Record;
        slot.node = node;
        slot.droppedBefore = c.pendingDrops;
        slot.record = record;
        c.pendingDrops = 0;
        ++count;
        ++records;
    }
    work.notify_one();
    return true;
}

bool SimOutputWriter::ClaimPreview(int node)
{
    if (node < 0 || size_t(node) >= previews.size()) return false;
    std::lock_guard<std::mutex> lk(mtx);
    Preview& p = previews[size_t(node)];
    if (p.claimed || p.ready || stopping) {
        ++counts[size_t(node)].dropped.previews;
        return false;
    }
    p.claimed = true;
    return true;
}

void SimOutputWriter::PushPreview(int node, std::string path, SimPreview::Image image)
{
    if (node < 0 || size_t(node) >= previews.size()) return;
    {
        std::lock_guard<std::mutex> lk(mtx);
        Preview& p = previews[size_t(node)];
        p.claimed = false;
        if (image.Empty()) return;
        p.ready = true;
        p.path = std::move(path);
        p.image = std::move(image);
    }
    work.notify_one();
}

// ---- the writer thread ----

void SimOutputWriter::Run()
{
    NameThisThread("sim-writer");
    for (;;) {
        Item item;
        bool haveItem = false;
        int previewNode = -1;
        Preview preview;
        {
            std::unique_lock<std::mutex> lk(mtx);
            auto readyPreview = [&] {
                for (size_t n = 0; n < previews.size(); ++n)
                    if (previews[n].ready) return int(n);
                return -1;
            };
            work.wait(lk, [&] { return stopping || (!held && (count > 0 || readyPreview() >= 0)); });
            // A preview comes once a second: it goes first so that a long
            // queue of records does not keep the picture stale.
            previewNode = readyPreview();
            if (previewNode >= 0) {
                Preview& slot = previews[size_t(previewNode)];
                preview = std::move(slot);
                slot.ready = false;
                slot.image = SimPreview::Image();
            } else if (count > 0) {
                item = std::move(ring[head]);
                head = (head + 1) % ring.size();
                --count;
                if (item.kind == Kind::Record) --records;
                haveItem = true;
            } else if (stopping) {
                break;
            }
        }
        progress.notify_all();
        if (previewNode >= 0)
            RunThreadBody("SimOutputWriter::WritePreview", [&] { WritePreview(previewNode, preview); });
        if (!haveItem) continue;
        RunThreadBody("SimOutputWriter::Write", [&] { Write(item); });
        if (item.kind == Kind::Close) {
            {
                std::lock_guard<std::mutex> lk(mtx);
                closedTicket = item.ticket;
            }
            progress.notify_all();
        }
    }
    for (NodeFiles& f : files) f.log.reset();   // closes (and flushes) what is still open
}

void SimOutputWriter::LogDropped(int node, uint64_t n) const
{
    MsgToLog(L_WARN, "Device /dev/video%d: %llu frame-log records dropped (the disk did not keep up)\n", node,
             (unsigned long long)n);
}

void SimOutputWriter::Write(Item& item)
{
    NodeFiles& f = files[size_t(item.node)];
    switch (item.kind) {
    case Kind::Open:
        f.log.reset(new SimFrameLog());
        if (!f.log->Open(item.path)) f.log.reset();
        break;
    case Kind::Record:
        if (item.droppedBefore) LogDropped(item.node, item.droppedBefore);
        if (f.log) {
            const Record& r = item.record;
            f.log->Append(r.period, r.timeNs, r.flags, r.rms, r.thumb);
        }
        break;
    case Kind::Close:
        if (item.droppedBefore) LogDropped(item.node, item.droppedBefore);
        if (f.log) f.log->Close();
        f.log.reset();
        break;
    }
}

void SimOutputWriter::WritePreview(int node, Preview& preview)
{
    NodeFiles& f = files[size_t(node)];
    if (!SimPreview::WritePng(preview.path, preview.image)) {
        if (!f.previewFailed) MsgToLog(L_ERROR, "SimBoard: cannot write preview %s\n", preview.path.c_str());
        f.previewFailed = true;
    } else {
        f.previewFailed = false;
    }
}

// SimOutputWriter: writes the frame logs and the previews of a simulated
// board's outputs on a thread of its own. Internal to board/.
//
// A node's clock plays the hardware and must keep its frame period whatever
// the disk does, so it never writes a file: it hands each period's record
// and, once a second, a scaled preview to this writer and goes on. The queue
// is bounded. When it is full the clock drops the record (or the preview)
// and counts it; the writer logs "Device /dev/video<N>: <count> frame-log
// records dropped" once room has returned, before the next record of that
// node, so a gap in the periods of a frame log is always explained in the
// log. Records that are written keep their order.
//
// The board owns the writer: its thread starts with the writer and is joined
// when the writer goes, after everything queued has been written.
//
// Which thread calls what: PushRecord, ClaimPreview and PushPreview come from
// the clock threads and never wait on the writer (the queue lock is held only
// to copy an item in or out). OpenLog and CloseLog come from the threads
// that start and stop streaming, which may wait: CloseLog returns once the
// node's records are on disk and its file is closed.
#pragma once

#include "board/SimFrameLog.h"
#include "board/SimPreview.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SimOutputWriter {
public:
    // One period as the frame log records it.
    struct Record {
        uint64_t period = 0;
        uint64_t timeNs = 0;
        uint32_t flags = 0;
        float rms[4] = {0, 0, 0, 0};
        uint8_t thumb[SimFrameLog::kThumbWidth * SimFrameLog::kThumbHeight] = {};
    };

    // What one node lost to a full queue since its counts were last reset.
    struct Dropped {
        uint64_t records = 0;
        uint64_t previews = 0;
    };

    // `nodes`: the board's node count; `capacity`: records that may wait.
    SimOutputWriter(int nodes, size_t capacity);
    // Writes everything queued, closes every log and joins the thread.
    ~SimOutputWriter();
    SimOutputWriter(const SimOutputWriter&) = delete;
    SimOutputWriter& operator=(const SimOutputWriter&) = delete;

    // Streaming starts on `node`: its frame log is (re)created at `path` by the
    // writer, after whatever of an earlier session is still queued. Also
    // resets the node's drop counts.
    void OpenLog(int node, const std::string& path);
    // Streaming stopped on `node` (its clock has been joined): waits until
    // its records are written and the log closed, at most `limit`. False when
    // the disk has not caught up by then; the writer still closes the log
    // once it has.
    bool CloseLog(int node, std::chrono::milliseconds limit);
    // Resets the node's drop counts (a session without a frame log).
    void ResetCounts(int node);

    // Clock side. False when the queue is full: the record is dropped and counted.
    bool PushRecord(int node, const Record& record);
    // Whether a preview of `node` may be made now: false (counted as dropped)
    // while the previous one is still waiting to be written. A true answer
    // reserves the node's preview slot for the PushPreview that follows.
    bool ClaimPreview(int node);
    void PushPreview(int node, std::string path, SimPreview::Image image);

    Dropped DroppedOf(int node) const;

    // Tests: a held writer takes nothing from its queue, standing for a disk
    // that does not answer. Releasing it (or destroying the writer) lets it
    // go on with everything queued.
    void Hold(bool held);

private:
    enum class Kind { Record, Open, Close };
    struct Item {
        Kind kind = Kind::Record;
        int node = -1;
        uint64_t droppedBefore = 0;   // records of this node dropped just before this item
        uint64_t ticket = 0;          // Close: what CloseLog waits for
        std::string path;             // Open
        Record record;                // Record
    };
    struct Preview {
        bool claimed = false;         // reserved by ClaimPreview
        bool ready = false;           // filled by PushPreview, not yet written
        std::string path;
        SimPreview::Image image;
    };
    struct NodeCounts {
        uint64_t pendingDrops = 0;    // dropped since the last record admitted
        Dropped dropped;
    };
    // What only the writer thread touches.
    struct NodeFiles {
        std::unique_ptr<SimFrameLog> log;
        bool previewFailed = false;   // log a failing preview once, until it works again
    };

    // Control items may go past `capacity` by this much, so that starting or
    // stopping a stream never fails for a queue full of records.
    static constexpr size_t kControlSlack = 64;

    void Run();
    // Adds `item` to the ring. mtx held, room checked.
    void Enqueue(Item&& item);
    // Queues a control item, waiting for room if it must (application threads only).
    uint64_t EnqueueControl(std::unique_lock<std::mutex>& lk, Item&& item);
    void Write(Item& item);
    void WritePreview(int node, Preview& preview);
    void LogDropped(int node, uint64_t count) const;

    const size_t capacity;
    std::vector<NodeFiles> files;   // writer thread only

    // Lock: mtx is a leaf of the board's lock order (SimNode.h): held
    // only to move an item in or out of the queue, never across a file call.
    mutable std::mutex mtx;              // guards everything below
    std::condition_variable work;        // an item or a preview queued, hold released, stopping
    std::condition_variable progress;    // an item taken or a log closed
    std::vector<Item> ring;              // capacity + kControlSlack slots
    size_t head = 0;                     // oldest item
    size_t count = 0;                    // items queued
    size_t records = 0;                  // of which records (what `capacity` bounds)
    std::vector<Preview> previews;       // one slot per node
    std::vector<NodeCounts> counts;      // per node
    uint64_t nextTicket = 0;
    uint64_t closedTicket = 0;           // the last Close item done
    bool held = false;
    bool stopping = false;
    bool started = false;                // the thread runs; set once, by the constructor

    std::thread thread;   // last: starts once everything above exists
};

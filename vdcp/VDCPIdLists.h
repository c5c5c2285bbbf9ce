// VDCPIdLists: one VDCP command port's copy of the clip catalogue and its two
// change lists, with the commands that read them (ID List, IDs Added List,
// IDs Deleted List, Next, Sort Mode) and the per-clip queries (ID Request,
// ID Size Request). The command port owns one and forwards these commands and
// the registry's storage reports to it; Port Status Request takes its status
// bits through MergeStatus.
//
// Threads that enter: the connection's receiving thread (the handlers), the
// storage watcher's threads (PutIDsAdded, PutIDsDeleted, through the server),
// the listener thread (InitIDList when the port is handed to a connection),
// and the sort thread this object owns. All public methods are safe to call
// from any thread.
//
// Locks, in the order in which they are taken (within the server's order
// mxPorts -> portsLock -> idLock -> storageLock):
//   idLock -> the storage watcher's storageLock -> logMtx
// MergeStatus takes no lock: the status bits are atomics, so a Port Status
// Request answers at once even while a sort holds idLock.
#pragma once

#include "vdcp/VDCP_Definitions.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class ClipCatalogue;

// The list that Next continues.
typedef enum tag_ListType {
    lt_None = 0,
    lt_idList = 1,          // idTransmList: the catalogue as an ID List sends it
    lt_idAddedList = 2,
    lt_idDeletedList = 3,
} ListType;

class VDCPIdLists {
public:
    // `srv` may be null: the lists stay empty and the queries fail with
    // a system error. Nothing is read from storage until InitIDList.
    explicit VDCPIdLists(ClipCatalogue* catalogue);
    // Joins the sort thread; a sort never outlives its lists.
    ~VDCPIdLists();
    VDCPIdLists(const VDCPIdLists&) = delete;
    VDCPIdLists& operator=(const VDCPIdLists&) = delete;

    // Rebuilds the catalogue and the added list from storage (every ready
    // clip counts as added), empties the deleted list and goes back to the
    // FIFO order. The list being sent and the list Next continues survive,
    // so a connection that takes the port over can go on with Next.
    void InitIDList();
    // Storage reports, in the order storage made them.
    void PutIDsAdded(const std::vector<VdcpId>& list);
    void PutIDsDeleted(const std::vector<VdcpId>& list);

    // Command handlers: each returns the length of its reply frame, or 0 for
    // a plain ACK. Failures are reported through status bits only.
    int SortMode(VDCPCommand& com);        // 20 20
    int IdList(VDCPCommand& com);          // 30 11
    int IdsAddedList(VDCPCommand& com);    // 30 18
    int IdsDeletedList(VDCPCommand& com);  // 30 19
    int Next(VDCPCommand& com);            // 30 02
    int IdRequest(VDCPCommand& com);       // 30 16
    int IdSizeRequest(VDCPCommand& com);   // 30 14

    // ORs ps2_IdsAdded, ps2_IdsDeleted and ps1_PortBusy as they stand, and
    // the ps3 error bits raised since the previous call (reported once),
    // into `stat`.
    void MergeStatus(PORTSTATUS& stat);

    // A fixed-form ID that names no clip as received, but does once its
    // trailing blanks and NULs are cut, is taken in its cut form (the
    // fixed-form replies pad short IDs with blanks). Needs a catalogue.
    void ResolveFixedId(std::string& id);

private:
    // All below with idLock held.
    void RunIdSort();
    // Sorts the lists when a sort has been asked for and not yet done; true
    // when it sorted.
    bool SortIfPending();
    int PackIdList(VDCPCommand& com);
    void RemoveFromIdList(const std::unordered_set<std::string>& ids);
    // Takes the IDs the replies have sent off the front of the added and
    // deleted lists; before anything else reads or changes those lists.
    void DropSentHeads();
    // The whole ID List has been sent: the news it covered is news no more.
    void IdListSent();
    bool FindIdIndexByName(const std::string& id, size_t& index);
    bool FindIdIndexByName(const VdcpId& id, size_t& index);

    void SortingThread();
    // The ID of an ID query named `what`; false, with the error raised and
    // logged, when there is no catalogue to ask or the ID does not fit the frame.
    bool ReadQueryId(VDCPCommand& com, std::string& id, const char* what);
    // The ID field in the request's form; false when the frame is too short.
    bool ReadRequestId(VDCPCommand& com, std::string& id, const char* what);
    void RaiseError(uint64_t ps3Bits) { ps3Errors.fetch_or(ps3Bits); }
    void SetPs2(uint16_t bits, bool on);

    ClipCatalogue* const catalogue;   // not owned; may be null

    // Guards idList, idIndex, indexValid, idTransmList, transmNext,
    // idAddedList, addedHead, idDeletedList, deletedHead, addedAtTransm,
    // deletedAtTransm, transmCoversNews, curList, sOrder, sortPending,
    // sortRunning, sortThread and stopping. Recursive: the handlers that pack
    // a reply hold it across PackIdList.
    std::recursive_mutex idLock;
    std::vector<VdcpId> idList;          // the catalogue, in sOrder
    std::vector<VdcpId> idTransmList;    // what is left to send of an ID List
    std::vector<VdcpId> idAddedList;     // added, not yet read
    std::vector<VdcpId> idDeletedList;   // deleted, not yet read
    // The list replies send from the front of a list: these count what has
    // been sent and is not yet taken off the front. Only PackIdList moves
    // them; DropSentHeads takes the sent IDs off.
    size_t transmNext = 0;    // of idTransmList
    size_t addedHead = 0;     // of idAddedList
    size_t deletedHead = 0;   // of idDeletedList
    // ID -> its position in idList, so that a report finds each ID in
    // constant time; rebuilt on the first lookup after a sort or a removal.
    std::unordered_map<std::string, size_t> idIndex;
    bool indexValid = false;
    // The news that stood when the ID List under way was taken: what its
    // completion has told the client. Changes made while it is being sent
    // are not in it and stay news.
    std::vector<VdcpId> addedAtTransm;
    std::vector<VdcpId> deletedAtTransm;
    bool transmCoversNews = false;   // the ID List under way accounts for addedAtTransm/deletedAtTransm
    ListType curList = lt_None;
    SortOrder sOrder = sortFIFO;

    // One sort thread at a time; requests made while it runs are folded into
    // one further pass, which sorts the lists as they then stand.
    bool sortPending = false;   // a sort has been asked for and not done yet
    bool sortRunning = false;   // sortThread is in its loop
    bool stopping = false;      // the destructor has begun: no new pass
    std::thread sortThread;

    // Status for Port Status Request, written under idLock (ps3Errors from
    // the handlers), read without it.
    std::atomic<uint16_t> ps2Bits{0};     // ps2_IdsAdded, ps2_IdsDeleted
    std::atomic<bool> portBusy{false};    // a sort is pending or running
    std::atomic<uint64_t> ps3Errors{0};   // raised since the last MergeStatus
};

#include "vdcp/VDCPIdLists.h"

#include "vdcp/ClipCatalogue.h"
#include "shell/Log.h"
#include "shell/ThreadBody.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <system_error>
#include <unordered_map>

namespace {

// A list reply carries at most this many bytes of IDs after its 2-byte count.
constexpr size_t ID_REPLY_ROOM = 80;
// Longest ID a variable-form reply sends (its length byte plus the ID fill the room).
constexpr size_t VARIABLE_ID_MAX = 79;
// Every ID of a fixed-form reply or request takes exactly this many bytes.
constexpr size_t FIXED_ID_SIZE = 8;

constexpr BYTE VARIABLE_FORM = 0x80;   // CMD-1 bit: IDs carry a length byte

BYTE* Data(VDCPCommand& com) { return com.Bytes() + 4; }
int DataCount(const VDCPCommand& com) { return int(com.bc) - 2; }
bool IsVariableForm(const VDCPCommand& com) { return (com.cmd1 & VARIABLE_FORM) != 0; }

bool AlphaLess(const VdcpId& a, const VdcpId& b) { return a.first < b.first; }
// Oldest first; equal times fall back to the ID so that the order a client
// reads does not change from one sort to the next.
bool FifoLess(const VdcpId& a, const VdcpId& b)
{
    if (a.second != b.second) return a.second < b.second;
    return a.first < b.first;
}

// Lists are sorted after every report, and a report appends to a list in
// order: only what follows the sorted part is sorted, then merged in, so a
// report costs time in proportion to the list, not a whole sort of it.
// True when it changed the order.
bool SortList(std::vector<VdcpId>& list, bool (*less)(const VdcpId&, const VdcpId&))
{
    auto mid = std::is_sorted_until(list.begin(), list.end(), less);
    if (mid == list.end()) return false;
    std::sort(mid, list.end(), less);
    std::inplace_merge(list.begin(), mid, list.end(), less);
    return true;
}

}  // namespace

VDCPIdLists::VDCPIdLists(ClipCatalogue* cat) : catalogue(cat) {}

VDCPIdLists::~VDCPIdLists()
{
    std::thread t;
    {
        std::lock_guard<std::recursive_mutex> lk(idLock);
        stopping = true;
        t = std::move(sortThread);
    }
    if (t.joinable()) t.join();
}

// ---------------------------------------------------------------------------
// Lists from storage

void VDCPIdLists::InitIDList()
{
    std::lock_guard<std::recursive_mutex> lk(idLock);
    idList.clear();
    idDeletedList.clear();
    idAddedList.clear();
    addedHead = deletedHead = 0;
    indexValid = false;
    SetPs2(ps2_IdsDeleted, false);
    sOrder = sortFIFO;
    // An ID List under way may still be finished with Next, but it began
    // before these lists: finishing it must not wipe the news rebuilt here.
    addedAtTransm.clear();
    deletedAtTransm.clear();
    transmCoversNews = false;
    if (!catalogue) {
        SetPs2(ps2_IdsAdded, false);
        return;
    }
    catalogue->QueryIdList(idList);
    catalogue->QueryProcessedIdList(idAddedList);
    SetPs2(ps2_IdsAdded, !idAddedList.empty());
    RunIdSort();
}

void VDCPIdLists::PutIDsAdded(const std::vector<VdcpId>& list)
{
    if (list.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(idLock);
    DropSentHeads();
    idAddedList.reserve(idAddedList.size() + list.size());
    for (const VdcpId& id : list) {
        idAddedList.push_back(id);
        size_t at;
        if (FindIdIndexByName(id, at)) {
            idList[at] = id;
        } else {
            idIndex.emplace(id.first, idList.size());
            idList.push_back(id);
        }
    }
    RunIdSort();
    SetPs2(ps2_IdsAdded, true);
}

void VDCPIdLists::PutIDsDeleted(const std::vector<VdcpId>& list)
{
    if (list.empty()) return;
    std::lock_guard<std::recursive_mutex> lk(idLock);
    DropSentHeads();
    std::unordered_set<std::string> gone;
    for (const VdcpId& id : list) {
        idDeletedList.push_back(id);
        gone.insert(id.first);
    }
    RemoveFromIdList(gone);
    SetPs2(ps2_IdsDeleted, true);
}

void VDCPIdLists::RemoveFromIdList(const std::unordered_set<std::string>& ids)
{
    // The list being sent keeps them: an ID List under way may still carry
    // an ID deleted meanwhile, which the deleted list then also reports.
    auto named = [&ids](const VdcpId& v) { return ids.count(v.first) != 0; };
    idList.erase(std::remove_if(idList.begin(), idList.end(), named), idList.end());
    idAddedList.erase(std::remove_if(idAddedList.begin(), idAddedList.end(), named), idAddedList.end());
    indexValid = false;
}

void VDCPIdLists::DropSentHeads()
{
    idAddedList.erase(idAddedList.begin(), idAddedList.begin() + std::ptrdiff_t(addedHead));
    idDeletedList.erase(idDeletedList.begin(), idDeletedList.begin() + std::ptrdiff_t(deletedHead));
    addedHead = deletedHead = 0;
}

void VDCPIdLists::IdListSent()
{
    // The client now holds the catalogue as it stood when the list was
    // taken, so the news of that moment is old. A clip added or deleted
    // while the list was being sent is not reflected in what the client
    // holds: that change stays news. A further Next on the finished list
    // wipes nothing.
    DropSentHeads();
    if (transmCoversNews) {
        auto forget = [](std::vector<VdcpId>& news, const std::vector<VdcpId>& told) {
            std::multiset<VdcpId> left(told.begin(), told.end());
            news.erase(std::remove_if(news.begin(), news.end(),
                                      [&left](const VdcpId& v) {
                                          auto it = left.find(v);
                                          if (it == left.end()) return false;
                                          left.erase(it);
                                          return true;
                                      }),
                       news.end());
        };
        forget(idAddedList, addedAtTransm);
        forget(idDeletedList, deletedAtTransm);
        // A whole catalogue's worth after a restart: the memory goes back.
        std::vector<VdcpId>().swap(addedAtTransm);
        std::vector<VdcpId>().swap(deletedAtTransm);
        transmCoversNews = false;
    }
    SetPs2(ps2_IdsAdded, !idAddedList.empty());
    SetPs2(ps2_IdsDeleted, !idDeletedList.empty());
}

bool VDCPIdLists::FindIdIndexByName(const std::string& id, size_t& index)
{
    if (!indexValid) {
        // After a sort or a removal: one rebuild serves every lookup until the next.
        idIndex.clear();
        idIndex.reserve(idList.size());
        for (size_t i = 0; i < idList.size(); ++i) idIndex.emplace(idList[i].first, i);
        indexValid = true;
    }
    auto it = idIndex.find(id);
    if (it == idIndex.end()) return false;
    index = it->second;
    return true;
}

bool VDCPIdLists::FindIdIndexByName(const VdcpId& id, size_t& index)
{
    return FindIdIndexByName(id.first, index);
}

// ---------------------------------------------------------------------------
// Sorting

void VDCPIdLists::RunIdSort()
{
    // Lists already in order need no pass (an empty catalogue, a clip that
    // arrives newest in FIFO order): the port does not turn busy for nothing.
    auto less = sOrder == sortAlphabet ? AlphaLess : FifoLess;
    if (std::is_sorted(idList.begin(), idList.end(), less) &&
        std::is_sorted(idAddedList.begin(), idAddedList.end(), less) &&
        std::is_sorted(idDeletedList.begin(), idDeletedList.end(), less)) {
        sortPending = false;
        portBusy = false;
        return;
    }
    // The port reads busy from the request on: until the pass is done the
    // lists are not yet in the order asked for.
    sortPending = true;
    portBusy = true;
    if (sortRunning || stopping) return;
    // A previous thread has left its loop (sortRunning is false) and only
    // returns now; it no longer needs idLock.
    if (sortThread.joinable()) sortThread.join();
    try {
        sortThread = std::thread(&VDCPIdLists::SortingThread, this);
        sortRunning = true;
    } catch (const std::system_error& e) {
        // The sort stays pending: the next list command does it before it answers.
        MsgToLog(L_ERROR, "Cannot start the ID sort thread: %s\n", e.what());
    }
}

void VDCPIdLists::SortingThread()
{
    std::lock_guard<std::recursive_mutex> lk(idLock);
    RunThreadBody("VDCPIdLists::SortingThread", [this] {
        if (!stopping) SortIfPending();
    });
    sortRunning = false;
}

bool VDCPIdLists::SortIfPending()
{
    if (!sortPending) return false;
    MsgToLog(L_DEBUG, "Performing ID sort...\n");
    DropSentHeads();
    auto less = sOrder == sortAlphabet ? AlphaLess : FifoLess;
    // The index of idList survives a sort that left idList as it was (a
    // report of clips it already holds, as after a restart).
    if (SortList(idList, less)) indexValid = false;
    SortList(idAddedList, less);
    SortList(idDeletedList, less);
    sortPending = false;
    portBusy = false;
    return true;
}

// ---------------------------------------------------------------------------
// List commands

int VDCPIdLists::SortMode(VDCPCommand& com)
{
    if (DataCount(com) < 1) {
        RaiseError(ps3_IllegalValue);
        MsgToLog(L_ERROR, "Sort Mode without an order byte.\n");
        return 0;
    }
    const int value = Data(com)[0];
    if (value != sortAlphabet && value != sortFIFO) {
        RaiseError(ps3_IllegalValue);
        MsgToLog(L_ERROR, "Illegal Sort Mode: %i\n", value);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lk(idLock);
    if (SortOrder(value) != sOrder) {
        sOrder = SortOrder(value);
        RunIdSort();
    }
    return 0;
}

int VDCPIdLists::IdList(VDCPCommand& com)
{
    std::lock_guard<std::recursive_mutex> lk(idLock);
    SortIfPending();
    DropSentHeads();
    transmNext = 0;
    if (IsVariableForm(com)) {
        idTransmList = idList;
    } else {
        // A longer ID cannot be named in the fixed form, so it is not offered there.
        idTransmList.clear();
        for (const VdcpId& id : idList)
            if (id.first.size() <= FIXED_ID_SIZE) idTransmList.push_back(id);
    }
    addedAtTransm = idAddedList;
    deletedAtTransm = idDeletedList;
    transmCoversNews = true;
    curList = lt_idList;
    return PackIdList(com);
}

int VDCPIdLists::IdsAddedList(VDCPCommand& com)
{
    std::lock_guard<std::recursive_mutex> lk(idLock);
    curList = lt_idAddedList;
    return PackIdList(com);
}

int VDCPIdLists::IdsDeletedList(VDCPCommand& com)
{
    std::lock_guard<std::recursive_mutex> lk(idLock);
    curList = lt_idDeletedList;
    return PackIdList(com);
}

int VDCPIdLists::Next(VDCPCommand& com)
{
    return PackIdList(com);
}

int VDCPIdLists::PackIdList(VDCPCommand& com)
{
    BYTE* data = Data(com);
    const bool variable = IsVariableForm(com);
    std::lock_guard<std::recursive_mutex> lk(idLock);
    std::vector<VdcpId>* list = nullptr;
    size_t* head = nullptr;   // what the replies have sent of it so far
    switch (curList) {
    case lt_idList:
        list = &idTransmList;
        head = &transmNext;
        break;
    case lt_idAddedList:
        list = &idAddedList;
        head = &addedHead;
        break;
    case lt_idDeletedList:
        list = &idDeletedList;
        head = &deletedHead;
        break;
    case lt_None: break;
    }
    if (!list) {
        data[0] = 0;
        data[1] = 0;
        return com.SetResponse(2);
    }
    SortIfPending();

    size_t room = ID_REPLY_ROOM;
    BYTE* out = data + 2;
    size_t taken = *head;
    for (; taken < list->size(); ++taken) {
        const std::string& id = (*list)[taken].first;
        if (variable) {
            const size_t len = std::min(id.size(), VARIABLE_ID_MAX);
            if (room < len + 1) break;
            *out++ = BYTE(len);
            memcpy(out, id.data(), len);
            out += len;
            room -= len + 1;
        } else {
            if (room < FIXED_ID_SIZE) break;
            memset(out, ' ', FIXED_ID_SIZE);
            memcpy(out, id.data(), std::min(id.size(), FIXED_ID_SIZE));
            out += FIXED_ID_SIZE;
            room -= FIXED_ID_SIZE;
        }
    }
    // Sent IDs leave the list by moving its head: a reply costs the IDs it
    // carries, not a shift of everything behind them.
    *head = taken;
    if (*head == list->size()) {
        std::vector<VdcpId>().swap(*list);   // a sent catalogue gives its memory back
        *head = 0;
    }
    const size_t remaining = list->size() - *head;
    switch (curList) {
    case lt_idList:
        if (remaining == 0) IdListSent();
        break;
    case lt_idAddedList: SetPs2(ps2_IdsAdded, remaining > 0); break;
    case lt_idDeletedList: SetPs2(ps2_IdsDeleted, remaining > 0); break;
    case lt_None: break;
    }
    const size_t count = std::min<size_t>(remaining, 65535);
    data[0] = BYTE(count >> 8);
    data[1] = BYTE(count & 0xFF);
    return com.SetResponse(BYTE(2 + ID_REPLY_ROOM - room));
}

// ---------------------------------------------------------------------------
// ID queries

bool VDCPIdLists::ReadRequestId(VDCPCommand& com, std::string& id, const char* what)
{
    const int count = DataCount(com);
    const BYTE* data = Data(com);
    if (IsVariableForm(com)) {
        if (count >= 1 && count >= 1 + int(data[0])) {
            id.assign(reinterpret_cast<const char*>(data + 1), data[0]);
            return true;
        }
    } else if (count >= int(FIXED_ID_SIZE)) {
        id.assign(reinterpret_cast<const char*>(data), FIXED_ID_SIZE);
        ResolveFixedId(id);
        return true;
    }
    MsgToLog(L_ERROR, "%s: the ID does not fit in the frame.\n", what);
    RaiseError(ps3_InvalidId);
    return false;
}

void VDCPIdLists::ResolveFixedId(std::string& id)
{
    // Fixed-form replies pad short IDs with blanks, and many clients pad with
    // NULs; a client echoing such an ID must find its clip. An ID stored with
    // trailing blanks of its own still wins when it exists as received.
    const size_t end = id.find_last_not_of(std::string(" \0", 2));
    if (end == std::string::npos || end + 1 == id.size()) return;
    std::string cut = id.substr(0, end + 1);
    BYTE flags[2];
    if (catalogue->QueryIdFlags(id, flags) != 0) return;
    if (catalogue->QueryIdFlags(cut, flags) != 0) id = cut;
}

bool VDCPIdLists::ReadQueryId(VDCPCommand& com, std::string& id, const char* what)
{
    if (!catalogue) {
        MsgToLog(L_ERROR, "%s: Cannot access VDCPServer.\n", what);
        RaiseError(ps3_SystemError | ps3_InvalidId | ps3_IdNotFound);
        return false;
    }
    return ReadRequestId(com, id, what);
}

int VDCPIdLists::IdRequest(VDCPCommand& com)
{
    std::string id;
    if (!ReadQueryId(com, id, "ID Request")) return 0;
    const int n = catalogue->QueryIdFlags(id, Data(com));
    if (n <= 0) {
        RaiseError(ps3_InvalidId | ps3_IdNotFound);
        return 0;
    }
    return com.SetResponse(BYTE(n));
}

int VDCPIdLists::IdSizeRequest(VDCPCommand& com)
{
    std::string id;
    if (!ReadQueryId(com, id, "ID Size Request")) return 0;
    if (!catalogue->QueryIdSizeBCD(id, Data(com))) {
        RaiseError(ps3_InvalidId | ps3_IdNotFound);
        return 0;
    }
    return com.SetResponse(4);
}

// ---------------------------------------------------------------------------
// Status

void VDCPIdLists::SetPs2(uint16_t bits, bool on)
{
    if (on)
        ps2Bits.fetch_or(bits);
    else
        ps2Bits.fetch_and(uint16_t(~bits));
}

void VDCPIdLists::MergeStatus(PORTSTATUS& stat)
{
    stat.SetPs2(ps2Bits.load());
    if (portBusy) stat.SetPs1(ps1_PortBusy);
    stat.SetPs3(ps3Errors.exchange(0));
}

#include "core/handles.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

namespace skf {

// One live handle. Its parent's entry stays in the table as long as it
// does: a parent is closed with everything below it, and a child in use
// holds a use of its parent too.
struct HandleEntry {
    const void* record;
    uint32_t tag;
    uint64_t serial;
    HandleEntry* up;  // the parent's entry; null for a device
    uint32_t uses;    // calls holding this handle or one made under it
    bool closed;      // no use is taken any more; the last one frees
};

namespace {

// Chains are at most four deep (container, application, device).
constexpr int kMaxDepth = 8;

struct Table {
    std::mutex lock;
    std::unordered_map<const void*, HandleEntry> entries;  // nodes stay put: `up` points into them
    uint64_t nextSerial = 1;
};

// Made on first use, freed when the library stops (FreeHandleTable): the
// library's stop runs after static objects may already be gone at exit.
std::mutex g_tableMade;
std::atomic<Table*> g_table{nullptr};

Table& table() {
    Table* t = g_table.load(std::memory_order_acquire);
    if (t != nullptr) return *t;
    std::lock_guard<std::mutex> g(g_tableMade);
    t = g_table.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = new Table;
        g_table.store(t, std::memory_order_release);
    }
    return *t;
}

// Neither the entry nor a parent above it is closed. The caller holds the lock.
bool Open(const HandleEntry* e) {
    for (; e != nullptr; e = e->up)
        if (e->closed) return false;
    return true;
}

int Depth(const HandleEntry* e) {
    int d = 0;
    for (e = e->up; e != nullptr; e = e->up) ++d;
    return d;
}

bool Below(const HandleEntry* e, const HandleEntry* top) {
    for (e = e->up; e != nullptr; e = e->up)
        if (e == top) return true;
    return false;
}

struct Gone {
    const void* record;
    uint32_t tag;
    int depth;
};

// Takes the entries out of the table (the caller holds the lock).
void Erase(Table& t, const std::vector<Gone>& gone) {
    for (const Gone& g : gone) t.entries.erase(g.record);
}

// Frees the records whose entries left the table, children before their parents.
void ReleaseGone(std::vector<Gone>& gone) {
    std::stable_sort(gone.begin(), gone.end(),
                     [](const Gone& a, const Gone& b) { return a.depth > b.depth; });
    for (const Gone& g : gone) ReleaseRecord(const_cast<void*>(g.record), g.tag);
}

// Marks every entry below top closed and takes out those no call holds.
void CloseEntriesBelow(Table& t, const HandleEntry* top, std::vector<Gone>* gone) {
    for (auto& [record, e] : t.entries) {
        if (!Below(&e, top)) continue;
        e.closed = true;
        if (e.uses == 0) gone->push_back(Gone{record, e.tag, Depth(&e)});
    }
    Erase(t, *gone);
}

}  // namespace

ULONG RegisterHandle(const void* record, uint32_t tag, const void* parent) {
    if (record == nullptr || tag == 0) return SAR_FAIL;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    HandleEntry* up = nullptr;
    if (parent != nullptr) {
        auto it = t.entries.find(parent);
        if (it == t.entries.end() || !Open(&it->second)) return SAR_INVALIDHANDLEERR;
        up = &it->second;
    }
    try {
        auto [it, made] =
            t.entries.try_emplace(record, HandleEntry{record, tag, t.nextSerial, up, 0, false});
        if (!made) return SAR_FAIL;  // a record is entered once
    } catch (const std::bad_alloc&) {
        return SAR_MEMORYERR;
    }
    ++t.nextSerial;
    return SAR_OK;
}

bool IsLiveHandle(const void* handle, uint32_t tag) {
    if (handle == nullptr) return false;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(handle);
    return it != t.entries.end() && it->second.tag == tag && Open(&it->second);
}

HandleRef RefOf(const void* handle) {
    if (handle == nullptr) return {};
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || !Open(&it->second)) return {};
    return HandleRef{handle, it->second.serial};
}

void* HandleUse::TakeEntry(const void* handle, uint32_t tag, uint64_t serial, uint32_t* kind) {
    Drop();
    if (kind != nullptr) *kind = 0;
    if (handle == nullptr) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) return nullptr;
    HandleEntry* e = &it->second;
    if ((tag != 0 && e->tag != tag) || (serial != 0 && e->serial != serial) || !Open(e))
        return nullptr;
    for (HandleEntry* x = e; x != nullptr; x = x->up) ++x->uses;
    entry_ = e;
    if (kind != nullptr) *kind = e->tag;
    return const_cast<void*>(handle);
}

void* HandleUse::TakeDeviceOf(const void* handle) {
    Drop();
    if (handle == nullptr) return nullptr;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(handle);
    if (it == t.entries.end() || !Open(&it->second)) return nullptr;
    HandleEntry* top = &it->second;
    while (top->up != nullptr) top = top->up;
    if (top->tag != kTagDev) return nullptr;
    ++top->uses;
    entry_ = top;
    return const_cast<void*>(top->record);
}

void HandleUse::Drop() {
    if (entry_ == nullptr) return;
    HandleEntry* e = entry_;
    entry_ = nullptr;
    Gone gone[kMaxDepth];
    int n = 0;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        for (HandleEntry* x = e; x != nullptr; x = x->up) {
            if (--x->uses == 0 && x->closed && n < kMaxDepth)
                gone[n++] = Gone{x->record, x->tag, 0};
        }
        for (int i = 0; i < n; ++i) t.entries.erase(gone[i].record);
    }
    // The walk went upwards: children come first.
    for (int i = 0; i < n; ++i) ReleaseRecord(const_cast<void*>(gone[i].record), gone[i].tag);
}

bool HandleUse::Close() {
    if (entry_ == nullptr) return false;
    std::vector<Gone> gone;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        if (entry_->closed) return false;
        entry_->closed = true;
        CloseEntriesBelow(t, entry_, &gone);
    }
    ReleaseGone(gone);
    return true;
}

bool HandleUse::CloseAlone(uint32_t* othersInside) {
    if (entry_ == nullptr) return false;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (entry_->closed) return false;
    entry_->closed = true;
    *othersInside = entry_->uses - 1;
    return true;
}

void HandleUse::Reopen() {
    if (entry_ == nullptr) return;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    entry_->closed = false;
}

void HandleUse::CloseBelow() {
    if (entry_ == nullptr) return;
    std::vector<Gone> gone;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        CloseEntriesBelow(t, entry_, &gone);
    }
    ReleaseGone(gone);
}

bool CloseAllHandles() {
    Table* t = g_table.load(std::memory_order_acquire);
    if (t == nullptr) return true;
    std::vector<Gone> gone;
    bool empty;
    {
        std::lock_guard<std::mutex> g(t->lock);
        for (auto& [record, e] : t->entries) {
            e.closed = true;
            if (e.uses == 0) gone.push_back(Gone{record, e.tag, Depth(&e)});
        }
        Erase(*t, gone);
        empty = t->entries.empty();
    }
    ReleaseGone(gone);
    return empty;
}

void FreeHandleTable() {
    std::lock_guard<std::mutex> made(g_tableMade);
    Table* t = g_table.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    {
        std::lock_guard<std::mutex> g(t->lock);
        if (!t->entries.empty()) return;  // calls still inside go on using it
    }
    g_table.store(nullptr, std::memory_order_release);
    delete t;
}

void ForgetHandlesInChild() {
    new (&g_tableMade) std::mutex;
    g_table.store(nullptr, std::memory_order_release);
}

uint32_t LiveHandleCount() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return static_cast<uint32_t>(t.entries.size());
}

}  // namespace skf

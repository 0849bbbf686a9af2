#include "core/handles.h"

#include <mutex>
#include <algorithm>
#include <new>
#include <utility>
#include <vector>
#include <unordered_map>

namespace skf {
namespace {

struct Entry {
    uint32_t tag;
    uint64_t serial;
    const void* parent;
    uint64_t parentSerial;
};

struct Table {
    std::mutex lock;
    std::unordered_map<const void*, Entry> entries;
    uint64_t nextSerial = 1;
};

// Made on first use, freed when the library stops (FreeHandleTable): the
// library's stop runs after static objects may already be gone at exit.
std::mutex g_tableMade;
Table* g_table = nullptr;

Table& table() {
    std::lock_guard<std::mutex> g(g_tableMade);
    if (g_table == nullptr) g_table = new Table;
    return *g_table;
}

// Walks up the parent chain; the caller holds the lock.
bool ChainLive(const Table& t, const void* handle, uint32_t* tagOut) {
    const void* p = handle;
    for (int depth = 0; depth < 16; ++depth) {  // chains are at most four deep
        auto it = t.entries.find(p);
        if (it == t.entries.end()) return false;
        if (depth == 0 && tagOut) *tagOut = it->second.tag;
        if (it->second.parent == nullptr) return true;
        auto up = t.entries.find(it->second.parent);
        if (up == t.entries.end() || up->second.serial != it->second.parentSerial) return false;
        p = it->second.parent;
    }
    return false;
}

}  // namespace

bool RegisterHandle(const void* record, uint32_t tag, const void* parent) {
    if (record == nullptr || tag == 0) return false;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uint64_t parentSerial = 0;
    if (parent != nullptr) {
        auto up = t.entries.find(parent);
        if (up == t.entries.end() || !ChainLive(t, parent, nullptr)) return false;
        parentSerial = up->second.serial;
    }
    try {
        t.entries[record] = Entry{tag, t.nextSerial++, parent, parentSerial};
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void UnregisterHandle(const void* record) {
    if (record == nullptr) return;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.entries.erase(record);
}

bool IsLiveHandle(const void* handle, uint32_t tag) {
    if (handle == nullptr) return false;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uint32_t kind = 0;
    return ChainLive(t, handle, &kind) && kind == tag;
}

uint32_t LiveHandleKind(const void* handle) {
    if (handle == nullptr) return 0;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    uint32_t kind = 0;
    return ChainLive(t, handle, &kind) ? kind : 0;
}

HandleRef RefOf(const void* handle) {
    if (handle == nullptr) return {};
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (!ChainLive(t, handle, nullptr)) return {};
    return HandleRef{handle, t.entries.find(handle)->second.serial};
}

bool IsLiveRef(const HandleRef& ref, uint32_t tag) {
    if (ref.record == nullptr) return false;
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(ref.record);
    uint32_t kind = 0;
    return it != t.entries.end() && it->second.serial == ref.serial &&
           ChainLive(t, ref.record, &kind) && kind == tag;
}

namespace {

struct Found {
    const void* record;
    uint32_t tag;
    int depth;
};

// Hands the records taken out of the table to release, deepest first.
void ReleaseFound(std::vector<Found>& found, void (*release)(void* record, uint32_t tag)) {
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.depth > b.depth; });
    for (const Found& f : found) release(const_cast<void*>(f.record), f.tag);
}

}  // namespace

void ReleaseDescendants(const void* parent, void (*release)(void* record, uint32_t tag)) {
    if (parent == nullptr || release == nullptr) return;
    std::vector<Found> found;
    {
        Table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        auto top = t.entries.find(parent);
        if (top == t.entries.end()) return;
        const uint64_t topSerial = top->second.serial;
        for (const auto& [record, entry] : t.entries) {
            // Walk up until the parent (a descendant) or a break in the chain.
            const Entry* e = &entry;
            for (int depth = 1; depth < 16 && e->parent != nullptr; ++depth) {
                auto up = t.entries.find(e->parent);
                if (up == t.entries.end() || up->second.serial != e->parentSerial) break;
                if (e->parent == parent && e->parentSerial == topSerial) {
                    found.push_back(Found{record, entry.tag, depth});
                    break;
                }
                e = &up->second;
            }
        }
        for (const Found& f : found) t.entries.erase(f.record);
    }
    ReleaseFound(found, release);
}

void ReleaseAllHandles(void (*release)(void* record, uint32_t tag)) {
    if (release == nullptr) return;
    std::vector<Found> found;
    {
        std::lock_guard<std::mutex> made(g_tableMade);
        if (g_table == nullptr) return;
        Table& t = *g_table;
        std::lock_guard<std::mutex> g(t.lock);
        for (const auto& [record, entry] : t.entries) {
            // The length of the chain above the entry, as far as it is intact.
            int depth = 0;
            for (const Entry* e = &entry; depth < 16 && e->parent != nullptr; ++depth) {
                auto up = t.entries.find(e->parent);
                if (up == t.entries.end() || up->second.serial != e->parentSerial) break;
                e = &up->second;
            }
            found.push_back(Found{record, entry.tag, depth});
        }
        t.entries.clear();
    }
    ReleaseFound(found, release);
}

void FreeHandleTable() {
    std::lock_guard<std::mutex> g(g_tableMade);
    delete g_table;
    g_table = nullptr;
}

uint32_t LiveHandleCount() {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return static_cast<uint32_t>(t.entries.size());
}

}  // namespace skf

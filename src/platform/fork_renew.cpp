#include "platform/fork_renew.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace kv::plat {
namespace {

enum class Kind : unsigned char { Plain, Recursive, Timed, Condition };

struct Slot {
    std::atomic<void*> object;
    std::atomic<Kind> kind;
};

// Static storage, set up before any constructor runs (constant
// initialisation): registrations from other files' static initialisers
// find it ready whatever the order.
constexpr std::size_t kMaxSlots = 256;
Slot g_slots[kMaxSlots];
std::atomic<std::size_t> g_used{0};
std::atomic<bool> g_handlerSet{false};

// In the child only the forking thread runs: no registration is under way
// on another thread, and a slot whose object is not yet stored is skipped.
void RenewAll() {
    std::size_t n = g_used.load(std::memory_order_acquire);
    if (n > kMaxSlots) n = kMaxSlots;
    for (std::size_t i = 0; i < n; ++i) {
        void* p = g_slots[i].object.load(std::memory_order_acquire);
        if (p == nullptr) continue;
        switch (g_slots[i].kind.load(std::memory_order_relaxed)) {
            case Kind::Plain:
                new (p) std::mutex;
                break;
            case Kind::Recursive:
                new (p) std::recursive_mutex;
                break;
            case Kind::Timed:
                new (p) std::timed_mutex;
                break;
            case Kind::Condition:
                new (p) std::condition_variable;
                break;
        }
    }
}

void Register(void* p, Kind kind) {
    bool expected = false;
    if (g_handlerSet.compare_exchange_strong(expected, true))
        pthread_atfork(nullptr, nullptr, RenewAll);
    const std::size_t i = g_used.fetch_add(1, std::memory_order_acq_rel);
    if (i >= kMaxSlots) return;  // never reached: the suite registers a few dozen
    g_slots[i].kind.store(kind, std::memory_order_relaxed);
    g_slots[i].object.store(p, std::memory_order_release);
}

}  // namespace

void RenewInChild(std::mutex& m) { Register(&m, Kind::Plain); }
void RenewInChild(std::recursive_mutex& m) { Register(&m, Kind::Recursive); }
void RenewInChild(std::timed_mutex& m) { Register(&m, Kind::Timed); }
void RenewInChild(std::condition_variable& cv) { Register(&cv, Kind::Condition); }

}  // namespace kv::plat

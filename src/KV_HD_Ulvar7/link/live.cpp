// The token contexts that OpenToken gave out, with their uses: an entry
// holds its context from the handle check until it returns, and a close
// during it marks the context closed and leaves the freeing to the last use.
#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "KV_HD_Ulvar7/link/internal.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"

namespace {

struct Live {
    uint32_t uses = 0;
    bool closed = false;
};

using LiveTable = std::unordered_map<const UkTokenContext*, Live>;

std::mutex g_live_lock;
// Lasting: a call still inside when the process ends finds it as it was.
kv::plat::Lasting<LiveTable> g_live;

// A child made by fork holds none of its parent's tokens: it starts with an
// empty table (the parent's, which another thread of the parent may have been
// changing at the fork, is left as it was, unused) and a lock made anew.
void ForgetParentTokens() { new (&*g_live) LiveTable; }
const bool g_forkSafe = [] {
    kv::plat::RenewInChild(g_live_lock);
    return pthread_atfork(nullptr, nullptr, ForgetParentTokens) == 0;
}();

}  // namespace

bool AddLiveToken(UkTokenContext* h) {
    std::lock_guard<std::mutex> lock(g_live_lock);
    try {
        g_live->emplace(h, Live{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool IsLiveToken(const UkTokenContext* h) {
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_live_lock);
    auto it = g_live->find(h);
    return it != g_live->end() && !it->second.closed;
}

bool UseToken(UkTokenContext* h) {
    std::lock_guard<std::mutex> lock(g_live_lock);
    auto it = g_live->find(h);
    if (it == g_live->end() || it->second.closed) return false;
    ++it->second.uses;
    return true;
}

void UnuseToken(UkTokenContext* h) {
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        auto it = g_live->find(h);
        if (it == g_live->end() || it->second.uses == 0) return;
        if (--it->second.uses != 0 || !it->second.closed) return;
        g_live->erase(it);
    }
    FreeTokenContext(h);
}

bool CloseLiveToken(UkTokenContext* h) {
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        auto it = g_live->find(h);
        if (it == g_live->end() || it->second.closed) return false;
        it->second.closed = true;
        if (it->second.uses != 0) return true;
        g_live->erase(it);
    }
    FreeTokenContext(h);
    return true;
}

void FreeTokensLeft() {
    std::vector<UkTokenContext*> left;
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        left.reserve(g_live->size());
        for (const auto& [h, live] : *g_live) left.push_back(const_cast<UkTokenContext*>(h));
        g_live->clear();
    }
    for (UkTokenContext* h : left) FreeTokenContext(h, false);
}

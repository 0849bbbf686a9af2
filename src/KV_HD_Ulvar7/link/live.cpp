// The token contexts that OpenToken gave out, with their uses: an entry
// holds its context from the handle check until it returns, and a close
// during it marks the context closed and leaves the freeing to the last use.
#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_map>

#include "KV_HD_Ulvar7/link/internal.h"
#include "platform/fork_renew.h"

namespace {

struct Live {
    uint32_t uses = 0;
    bool closed = false;
};

std::mutex g_live_lock;
std::unordered_map<const UkTokenContext*, Live> g_live;

// A child made by fork holds none of its parent's tokens: it starts with an
// empty table (the parent's, which another thread of the parent may have been
// changing at the fork, is left as it was, unused) and a lock made anew.
void ForgetParentTokens() { new (&g_live) std::unordered_map<const UkTokenContext*, Live>; }
const bool g_forkSafe = [] {
    kv::plat::RenewInChild(g_live_lock);
    return pthread_atfork(nullptr, nullptr, ForgetParentTokens) == 0;
}();

}  // namespace

bool AddLiveToken(UkTokenContext* h) {
    std::lock_guard<std::mutex> lock(g_live_lock);
    try {
        g_live.emplace(h, Live{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool IsLiveToken(const UkTokenContext* h) {
    if (h == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_live_lock);
    auto it = g_live.find(h);
    return it != g_live.end() && !it->second.closed;
}

bool UseToken(UkTokenContext* h) {
    std::lock_guard<std::mutex> lock(g_live_lock);
    auto it = g_live.find(h);
    if (it == g_live.end() || it->second.closed) return false;
    ++it->second.uses;
    return true;
}

void UnuseToken(UkTokenContext* h) {
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        auto it = g_live.find(h);
        if (it == g_live.end() || it->second.uses == 0) return;
        if (--it->second.uses != 0 || !it->second.closed) return;
        g_live.erase(it);
    }
    FreeTokenContext(h);
}

bool CloseLiveToken(UkTokenContext* h) {
    {
        std::lock_guard<std::mutex> lock(g_live_lock);
        auto it = g_live.find(h);
        if (it == g_live.end() || it->second.closed) return false;
        it->second.closed = true;
        if (it->second.uses != 0) return true;
        g_live.erase(it);
    }
    FreeTokenContext(h);
    return true;
}

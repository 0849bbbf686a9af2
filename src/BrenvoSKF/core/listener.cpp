#include "core/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/device/device.h"
#include "platform/library_life.h"
#include "platform/waits.h"

namespace skf {
namespace {

constexpr std::size_t kMaxQueued = 64;  // the oldest event goes when nobody waits for long
constexpr uint32_t kLockSliceMs = 100;  // a locked token is retried in slices, so stop stays prompt
// The tokens present at the start are identified before the listener follows
// any event (and every call of the host waits for that): one that another
// process keeps locked longer than this is listed without its serial number,
// until a call reads it.
constexpr uint32_t kFirstListLockMs = 2000;

// A tracked token: its path, and its serial number once the listener or a
// call of the host has read it (empty until then).
struct DevListenSlot {
    bool used = false;
    std::string path;  // lower case
    std::string serial;
};

struct Event {
    uint32_t kind;
    std::string name;
};

struct Listener {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> events;
    bool cancelPending = false;
    bool stop = false;
    bool ready = false;
    bool running = false;
    std::unique_ptr<kv::plat::dev::DeviceWatch> watch;
    kv::plat::OwnThread thread;
    // Taken and freed by the listener thread; a serial number is filled in by
    // whichever thread reads it first. Under lock, never held across a token
    // exchange.
    DevListenSlot slots[kListenSlots];
};

// Made by StartDevListen and freed by StopDevListen once its thread has
// ended; a listener whose thread is left to the process's end (or a parent's,
// in a child made by fork) is never freed: its thread and the host's waiters
// may still use it. In a child made by fork it is made while other threads
// of the child may be in calls that look at it.
std::atomic<Listener*> g_listener{nullptr};
Listener& L() { return *g_listener.load(); }

// False from a listener's start until its thread has identified the tokens
// present then (or stopped, or could not start).
std::atomic<bool> g_firstListed{true};

// While set (steady-clock milliseconds), identifying a locked token gives up then.
std::atomic<int64_t> g_identifyDeadline{0};

// Set in a child made by fork whose parent had a listener: that listener's
// thread stayed with the parent, so the child starts its own at its first
// wait (never inside the fork handler).
std::atomic<bool> g_startInChild{false};
std::mutex g_startLock;

int64_t NowMs() { return static_cast<int64_t>(kv::plat::MonotonicMs()); }

bool StopRequested() {
    int64_t deadline = g_identifyDeadline.load();
    if (deadline != 0 && NowMs() >= deadline) return true;
    std::lock_guard<std::mutex> g(L().lock);
    return L().stop;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void Post(uint32_t kind, const std::string& name) {
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    if (l.events.size() >= kMaxQueued) l.events.pop_front();
    l.events.push_back(Event{kind, name});
    l.changed.notify_all();
}

// Opens the token at path, reads its serial number and closes it again.
// The token's DeviceMutex is taken first in slices, so that a token held
// locked by another process does not keep the listener from stopping.
// False when stopped meanwhile. *serial stays empty when it was not read.
bool IdentifyToken(const std::string& path, std::string* serial) {
    serial->clear();
    if (g_FuncList == nullptr) return true;
    bool abandoned = false;
    int taken = WaitDeviceMutexByPath(path.c_str(), kLockSliceMs, StopRequested, &abandoned);
    if (taken == 1) return false;
    DevCtx tmp{};
    uint32_t rc = DF_OpenDev(path.c_str(), &tmp);
    if (rc != 0) {
        SKF_MODLOG_F(kFileDevListen, LOG_ERROR, "DF_OpenDev err[0x%08x]", rc);
    } else {
        // Found abandoned: settled as soon as there is a token context.
        if (abandoned) DF_SettleAbandoned(&tmp);
        char sn[kSerialRoom] = {};
        rc = DF_GetDevSN(&tmp, sn);
        if (rc != 0)
            SKF_MODLOG_F(kFileDevListen, LOG_ERROR, "DF_GetDevSN err[0x%08x]", rc);
        else
            serial->assign(sn, ::strnlen(sn, sizeof sn));
        g_FuncList->CloseToken(tmp.pCtx);
    }
    if (taken == 0) ReleaseDeviceMutexByPath(path.c_str());
    return true;
}

// Under the listener's lock.
DevListenSlot* FreeSlot() {
    for (DevListenSlot& s : L().slots)
        if (!s.used) return &s;
    return nullptr;
}

// Under the listener's lock: a slot's serial number, read for its path now,
// unless the slot has one already or was freed or taken for another path
// meanwhile.
void FillSerial(DevListenSlot& s, const std::string& path, const std::string& serial) {
    if (s.used && s.path == path && s.serial.empty()) s.serial = serial;
}

// The tokens present when the listener starts: their paths only, so that
// starting (inside the library's load, under the system's loader lock) sends
// no token command. The listener thread identifies them before it follows
// any arrival or removal.
void ListPresentTokens() {
    char paths[kListenSlots][kDevPathSize];
    uint32_t count = 0;
    uint32_t rc = EnumTokenPaths(paths, kListenSlots, &count);
    std::lock_guard<std::mutex> g(L().lock);
    for (DevListenSlot& s : L().slots) s = DevListenSlot{};
    if (rc != 0) {
        SKF_MODLOG_F(kFileDevListen, LOG_ERROR, "UK_USB_EnumDevice err[%#x]", rc);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        DevListenSlot* s = FreeSlot();
        if (s == nullptr) break;
        s->used = true;
        s->path = Lower(std::string(paths[i], ::strnlen(paths[i], kDevPathSize)));
    }
}

// Reads the serial numbers of the tokens listed at the start, one after
// another. A token that another process keeps locked longer than
// kFirstListLockMs keeps no serial number until a call reads it; one gone
// meanwhile is reported gone with an empty name. The wait for the lock is
// all that is cut short: a token that answers late holds the listing up as
// long as the device library waits for it.
void IdentifyListedTokens() {
    Listener& l = L();
    for (DevListenSlot& s : l.slots) {
        std::string path;
        {
            std::lock_guard<std::mutex> g(l.lock);
            if (!s.used || !s.serial.empty()) continue;
            path = s.path;
        }
        g_identifyDeadline = NowMs() + kv::plat::WaitMs(kFirstListLockMs);
        std::string serial;
        const bool done = IdentifyToken(path, &serial);
        g_identifyDeadline = 0;
        if (!done && StopRequested()) return;
        std::lock_guard<std::mutex> g(l.lock);
        FillSerial(s, path, serial);
    }
}

void OnArrival(const std::vector<std::string>& paths) {
    if (paths.empty() || g_FuncList == nullptr) return;
    // The interface the device library opens: the first one (CD-ROM, HID, disk order).
    std::string path = Lower(paths.front());
    if (path.size() >= kDevPathSize) return;
    char buf[kDevPathSize] = {};
    std::memcpy(buf, path.data(), path.size());
    DWORD w1 = 0, w2 = 0;
    if (g_FuncList->IsSelfToken(buf, &w1, &w2) != 0) return;
    SKF_MODLOG_F(kFileDevListen, LOG_DEBUG, "Tovren UKey insert");
    Listener& l = L();
    DevListenSlot* s = nullptr;
    {
        std::lock_guard<std::mutex> g(l.lock);
        s = FreeSlot();
        if (s != nullptr) {
            s->used = true;
            s->path = path;
        }
    }
    std::string name = path;
    if (s != nullptr) {
        std::string serial;
        if (!IdentifyToken(path, &serial)) return;
        std::lock_guard<std::mutex> g(l.lock);
        FillSerial(*s, path, serial);
        name = s->serial;
    }
    Post(kDevEventInsert, name);
}

void OnRemoval(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
        std::string path = Lower(p);
        SKF_MODLOG_F(kFileDevListen, LOG_DEBUG, "Tovren UKey out %s", path.c_str());
        std::string serial;
        bool tracked = false;
        {
            std::lock_guard<std::mutex> g(L().lock);
            for (DevListenSlot& s : L().slots) {
                if (s.used && s.path == path) {
                    serial = std::move(s.serial);
                    s = DevListenSlot{};
                    tracked = true;
                    break;
                }
            }
        }
        if (tracked) {
            SKF_MODLOG_F(kFileDevListen, LOG_DEBUG, "szDevID=%s", serial.c_str());
            Post(kDevEventRemove, serial);
            return;
        }
    }
}

void ListenerThread() {
    Listener& l = L();
    {
        std::lock_guard<std::mutex> g(l.lock);
        l.ready = true;
    }
    IdentifyListedTokens();
    {
        std::lock_guard<std::mutex> g(l.lock);
        g_firstListed = true;
        l.changed.notify_all();
    }
    std::vector<kv::plat::dev::DeviceEvent> events;
    while (!StopRequested()) {
        if (l.watch == nullptr) {
            std::unique_lock<std::mutex> g(l.lock);
            l.changed.wait(g, [&] { return l.stop; });
            break;
        }
        if (!l.watch->Wait(kv::plat::kInfiniteWait, &events)) continue;
        for (const auto& e : events) {
            if (StopRequested()) break;
            if (e.kind == kv::plat::dev::DeviceEvent::Kind::kArrival)
                OnArrival(e.paths);
            else
                OnRemoval(e.paths);
        }
    }
}

}  // namespace

void StartDevListen() {
    if (g_listener.load() == nullptr) g_listener = new Listener;
    Listener& l = L();
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (l.running) return;
        l.stop = false;
        l.ready = false;
        l.cancelPending = false;
        l.events.clear();
    }
    // The watch is set up before the first listing, so no arrival falls
    // between them; the listing is done before the library has loaded, and
    // the thread reads the listed tokens' serial numbers before it takes the
    // first event, so every removal of a token present is told by its name.
    l.watch = kv::plat::dev::CreateDeviceWatch();
    ListPresentTokens();
    std::lock_guard<std::mutex> g(l.lock);
    g_firstListed = false;
    if (l.thread.Start(ListenerThread)) {
        l.running = true;
    } else {
        l.watch.reset();
        g_firstListed = true;
    }
}

bool StopDevListen() {
    if (g_listener.load() == nullptr) return true;
    Listener& l = L();
    bool running;
    {
        std::lock_guard<std::mutex> g(l.lock);
        running = l.running;
        l.stop = true;
        l.changed.notify_all();
    }
    if (running) {
        if (l.watch) l.watch->Cancel();
        // At the process's end a thread still busy with a token after the
        // short wait keeps its listener: nothing of it is freed.
        if (!l.thread.Finish()) return false;
    }
    l.watch.reset();
    delete g_listener.exchange(nullptr);
    return true;
}

void AwaitFirstListing() {
    if (g_firstListed.load() || g_listener.load() == nullptr) return;
    Listener& l = L();
    std::unique_lock<std::mutex> g(l.lock);
    l.changed.wait(g, [&] { return g_firstListed.load() || l.stop; });
}

void NoteTokenSerial(const char* devPath, const char* serial, std::size_t len) {
    if (devPath == nullptr || serial == nullptr || len == 0) return;
    Listener* l = g_listener.load();
    if (l == nullptr) return;
    // Device paths carry the token's serial number (platform/device), so
    // what was read at a tracked path is the tracked token's.
    const std::string path = Lower(std::string(devPath, ::strnlen(devPath, kDevPathSize)));
    const std::string name(serial, len);
    std::lock_guard<std::mutex> g(l->lock);
    for (DevListenSlot& s : l->slots) FillSerial(s, path, name);
}

bool DevListenReady() {
    if (g_listener.load() == nullptr) return false;
    std::lock_guard<std::mutex> g(L().lock);
    return L().ready;
}

void ForgetListenerInChild() {
    // The parent's listener (its thread, its queue, its watch) is left as it
    // was, unused: only the forking thread lives on here.
    g_startInChild = g_listener != nullptr;
    g_listener = nullptr;
    g_firstListed = true;
    g_identifyDeadline = 0;
    new (&g_startLock) std::mutex;
}

namespace {
// The flag is cleared once the listener has started, so that a thread that
// finds it clear finds the child's listener made.
void StartInChild() {
    if (!g_startInChild.load()) return;
    std::lock_guard<std::mutex> g(g_startLock);
    if (!g_startInChild.load()) return;
    StartDevListen();
    g_startInChild = false;
}
}  // namespace

uint32_t Dev_WaitForEvent(char* szDevName, uint32_t* pulDevNameLen, uint32_t* pulEvent) {
    StartInChild();
    if (g_listener == nullptr) return SAR_FAIL;
    Listener& l = L();
    Event e;
    {
        std::unique_lock<std::mutex> g(l.lock);
        l.changed.wait(g, [&] { return !l.events.empty() || l.cancelPending; });
        if (!l.events.empty()) {
            e = std::move(l.events.front());
            l.events.pop_front();
        } else {
            l.cancelPending = false;
            e.kind = kDevEventNone;
        }
    }
    if (e.kind == kDevEventNone) {
        kv::plat::DebugOutput("Dev_WaitForEvent cancel");
        SKF_MODLOG_F(kFileDevListen, LOG_DEBUG, "Dev_WaitForEvent cancel");
        *pulEvent = kDevEventNone;
        return 0;
    }
    const char* text =
        e.kind == kDevEventInsert ? "Dev_WaitForEvent Insert" : "Dev_WaitForEvent Remove";
    kv::plat::DebugOutput(text);
    SKF_MODLOG_F(kFileDevListen, LOG_DEBUG, "%s", text);
    *pulEvent = e.kind;
    uint32_t size = static_cast<uint32_t>(e.name.size() + 1);
    if (szDevName != nullptr && *pulDevNameLen < size) {
        *pulDevNameLen = size;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (szDevName != nullptr) std::memcpy(szDevName, e.name.c_str(), size);
    *pulDevNameLen = size;
    return 0;
}

void Dev_CancelWait() {
    StartInChild();
    if (g_listener == nullptr) return;
    Listener& l = L();
    std::lock_guard<std::mutex> g(l.lock);
    l.cancelPending = true;
    l.changed.notify_all();
}

}  // namespace skf

#include "platform/library_life.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>

#include "platform/waits.h"

// This library's own handle for exit handlers (each shared object has one),
// and the C runtime's registration of them.
extern "C" void* __dso_handle;
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace kv::plat {
namespace {

std::atomic<int> g_inside{0};
std::atomic<bool> g_closed{false};
// A child made by fork has only the forking thread, and a fork is the
// host's own act, made outside the library's calls (the library forks only
// to start another program at once): the calls that the parent's other
// threads were inside are none of the child's, and would otherwise keep its
// stop from ever freeing anything, even at its unload.
void ForgetParentsCalls() { g_inside.store(0, std::memory_order_seq_cst); }

// The end of the process is seen through an exit handler that belongs to the
// C library, not to this one: registered once the program runs, it runs when
// exit() begins, before the stops of the libraries that were loaded or first
// called after the program's start (exit handlers run last registered first).
// It posts a semaphore that the library made for it. A handler of this
// library's own could not be left registered: it would go with the library's
// code when the library is unloaded, while the process goes on. The semaphore
// outlives the library for the same reason: it has a page of its own that
// nothing unmaps (one per mark and load of the library). Not a heap block:
// once the library is gone, only the C library's list of exit handlers names
// it, and that list frees its blocks as it runs them, so a leak checker at
// exit would count a heap block lost.
//
// Two marks: one set when the stop is registered, which serves a library
// loaded while the program runs (dlopen) even when the host never calls it;
// one at the first host call, which serves a library the program was linked
// with (loaded, and its stop registered, before the program's start, where a
// mark would run only after the library's stop).
struct EndMark {
    std::atomic<sem_t*> sem{nullptr};
    std::once_flag once;
};
EndMark g_markAtStart;
EndMark g_markAtFirstCall;

void SetEndMark(EndMark& m) {
    void* page =
        ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    auto* mark = static_cast<sem_t*>(page);
    // sem_post takes a sem_t* and its result is dropped: called as an exit
    // handler with the semaphore as argument, it is the right shape on every
    // Linux calling convention.
    auto* post = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&::sem_post));
    if (::sem_init(mark, 0, 0) != 0 || __cxa_atexit(post, mark, nullptr) != 0) {
        ::munmap(page, sizeof(sem_t));
        return;
    }
    m.sem.store(mark, std::memory_order_release);
}

bool Posted(const EndMark& m) {
    sem_t* mark = m.sem.load(std::memory_order_acquire);
    int value = 0;
    return mark != nullptr && ::sem_getvalue(mark, &value) == 0 && value > 0;
}

void (*g_stop)() = nullptr;

// Whether addr lies in one of the object's loaded segments.
bool Holds(const dl_phdr_info& object, uintptr_t addr) {
    for (int i = 0; i < object.dlpi_phnum; ++i) {
        const ElfW(Phdr)& seg = object.dlpi_phdr[i];
        const uintptr_t start = object.dlpi_addr + seg.p_vaddr;
        if (seg.p_type == PT_LOAD && addr >= start && addr - start < seg.p_memsz) return true;
    }
    return false;
}

// Whether the loader mapped this library at the program's start (the
// program was linked with it, or it was preloaded). The loader lists the
// objects in the order it mapped them: at the start the program's own
// needs, the C library among them, and every object loaded later after all
// of those. So a library listed before the C library was mapped at the start;
// one listed after it was loaded later, or needed only by another library of
// the start (taken for one loaded later: the safe side, see NoteUnloading).
bool LoadedAtProgramStart() {
    struct Seen {
        uintptr_t self;
        uintptr_t clib;
        bool selfFirst;
    } seen{reinterpret_cast<uintptr_t>(&g_inside),
           reinterpret_cast<uintptr_t>(&::gnu_get_libc_version), false};
    ::dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* arg) {
            auto* s = static_cast<Seen*>(arg);
            if (Holds(*object, s->self)) s->selfFirst = true;
            return s->selfFirst || Holds(*object, s->clib) ? 1 : 0;
        },
        &seen);
    return seen.selfFirst;
}

// Set by RegisterStop. The loader never unloads a library it mapped at the
// program's start: its destructor functions run only from the loader's last
// work at the process's end, after every exit handler.
std::atomic<bool> g_loadedAtStart{false};

// Set as the library's unload begins. The C library runs a module's
// destructor functions, last first, before the exit handlers registered for
// the module (those of its static objects and the stop), which the first
// one it was linked with (the start files' own) runs: so when this library
// is unloaded the flag is set before the stop runs. At the process's end the
// exit handlers run first and the destructor functions of every module only
// after the last of them, so the flag is still clear while the stop runs:
// for a library loaded while the program runs, whose stop is an exit handler
// registered after the program's start. A library mapped at the start
// registered its stop before the program's own exit handlers (the loader's
// last work among them), so its stop runs from that last work, after its
// destructor functions; but such a library is never unloaded, and so its
// destructor functions mean the process's end. A library taken for one
// loaded later when it was not (see LoadedAtProgramStart) would take that
// end for an unload and wait for its own threads without limit: slow, never
// unsafe.
std::atomic<bool> g_unloading{false};
__attribute__((destructor)) void NoteUnloading() {
    if (!g_loadedAtStart.load(std::memory_order_seq_cst))
        g_unloading.store(true, std::memory_order_seq_cst);
}

// Set while the stop runs from exit(): the process is ending whatever the
// marks could tell.
std::atomic<bool> g_stopAtExit{false};

void RunStop(void*) {
    if (!g_unloading.load(std::memory_order_seq_cst))
        g_stopAtExit.store(true, std::memory_order_seq_cst);
    if (g_stop != nullptr) g_stop();
}

// The stop leaves something running: the library's code stays for the rest
// of the process, whoever unloads it later. Too late once an unload has
// begun (its code goes whatever is asked now); a stop run by an unload never
// leaves anything running.
void KeepCodeLoaded() {
    // Mapped at the program's start, the code is never unloaded anyway.
    if (g_unloading.load(std::memory_order_seq_cst) ||
        g_loadedAtStart.load(std::memory_order_seq_cst))
        return;
    Dl_info info{};
    if (::dladdr(&g_inside, &info) == 0 || info.dli_fname == nullptr) return;
    // RTLD_NOLOAD finds this very copy, never another file of that name; the
    // reference it takes is never given back. In a program (not a library
    // loaded at run time) it finds nothing and does nothing.
    ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

std::atomic<life_detail::LastingNode*> g_lasting{nullptr};

}  // namespace

HostCall::HostCall() noexcept {
    std::call_once(g_markAtFirstCall.once, SetEndMark, std::ref(g_markAtFirstCall));
    g_inside.fetch_add(1, std::memory_order_seq_cst);
    admitted_ = !g_closed.load(std::memory_order_seq_cst);
    if (!admitted_) g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

HostCall::~HostCall() {
    if (admitted_) g_inside.fetch_sub(1, std::memory_order_seq_cst);
}

void RegisterStop(void (*stop)()) {
    g_stop = stop;
    g_loadedAtStart.store(LoadedAtProgramStart(), std::memory_order_seq_cst);
    // Registered by this library, the handler goes with its unload.
    pthread_atfork(nullptr, nullptr, ForgetParentsCalls);
    __cxa_atexit(RunStop, nullptr, &__dso_handle);
    std::call_once(g_markAtStart.once, SetEndMark, std::ref(g_markAtStart));
}

// A call either sees the library closed, or is counted before the stop
// looks: both sides store, then load, in one total order.
bool CloseToHostCalls() {
    g_closed.store(true, std::memory_order_seq_cst);
    if (g_inside.load(std::memory_order_seq_cst) == 0) return true;
    KeepCodeLoaded();
    return false;
}

int HostCallsInside() { return g_inside.load(std::memory_order_seq_cst); }

bool ProcessEnding() {
    return g_stopAtExit.load(std::memory_order_seq_cst) || Posted(g_markAtStart) ||
           Posted(g_markAtFirstCall);
}

void ReleaseBoundLibrary(void* lib) {
    if (lib != nullptr && !ProcessEnding()) ::dlclose(lib);
}

OwnThread::~OwnThread() {
    if (thread_.joinable()) thread_.detach();
}

bool OwnThread::Start(std::function<void()> body) {
    {
        std::lock_guard<std::mutex> g(lock_);
        done_ = false;
    }
    try {
        thread_ = std::thread([this, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> g(lock_);
            done_ = true;
            ended_.notify_all();
        });
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool OwnThread::Finish() {
    if (!thread_.joinable()) return true;
    if (ProcessEnding() && !g_unloading.load(std::memory_order_seq_cst)) {
        std::unique_lock<std::mutex> g(lock_);
        if (!ended_.wait_for(g, std::chrono::milliseconds(WaitMs(kOwnThreadEndMs)),
                             [this] { return done_; })) {
            // Left to the process's end; this object stays as it is, and so
            // does the code the thread runs.
            g.unlock();
            KeepCodeLoaded();
            return false;
        }
    }
    thread_.join();
    return true;
}

namespace life_detail {
// Nodes are only ever added at the head (FreeLasting takes the whole list),
// so the walk sees a consistent list whatever other threads enlist.
void Enlist(LastingNode* node) {
    LastingNode* head = g_lasting.load(std::memory_order_acquire);
    for (LastingNode* n = head; n != nullptr; n = n->next)
        if (n == node) return;
    do {
        node->next = head;
    } while (!g_lasting.compare_exchange_weak(head, node, std::memory_order_acq_rel,
                                              std::memory_order_acquire));
}
}  // namespace life_detail

void FreeLasting() {
    life_detail::LastingNode* node = g_lasting.exchange(nullptr, std::memory_order_acq_rel);
    while (node != nullptr) {
        life_detail::LastingNode* next = node->next;
        node->destroy(node->object);
        node = next;
    }
}

}  // namespace kv::plat

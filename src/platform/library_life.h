// The life of one of the suite's libraries inside its host's process: the
// host's calls in progress, the library's stop, and what only that stop may
// free.
//
// A library ends in one of two ways: its host unloads it (dlclose), once the
// host's calls into it have returned; or the process ends (main returns, or
// some thread calls exit) with the library still loaded. In the second case
// the host's other threads go on running while exit() runs the libraries'
// stops and destroys their static objects: a thread may still be inside a
// call, waiting for a device event, a PIN, the token's lock or a token's
// answer. So each library of the suite:
//
//  - counts the host's calls in progress: every entry point holds a HostCall
//    for the whole call, made before it touches anything else; a call that
//    finds the library closed returns its failure at once;
//  - registers its stop with RegisterStop as the last step of its start, so
//    that the stop runs before the library's static objects are destroyed,
//    whether the library is unloaded or the process ends;
//  - begins its stop with CloseToHostCalls, and frees what it holds (and
//    waits for its own threads) only when that finds no call inside. With a
//    call inside, only the process's end can be under way (a host unloads a
//    library only once its calls have returned): the stop then leaves
//    everything as it is, and the end of the process frees it;
//  - keeps the objects with destructors that its calls and threads use in
//    Lasting storage, which exit() never destroys; FreeLasting, the last step
//    of a stop that found no call inside, destroys them.
//
// No code is unloaded while a thread may still run it. A stop that leaves
// something running (a call inside, or one of its own threads that did not
// end in time) runs only at the process's end, from exit() (a host unloads
// a library only once its calls have returned), and keeps its
// library's code loaded for the rest of the process: a later dlclose, by
// the host or by a library that bound this one, unmaps nothing. A stop run
// by an unload (dlclose) cannot keep the code: it waits for its own threads
// however long they take, even when the process is ending (a program's
// static destructor, or an exit handler, that unloads the library). A
// library the program was linked with is never unloaded: its stop runs at
// the process's end only (from the loader's last work, after the program's
// exit handlers), and gives its threads the same short wait as that of a
// library loaded with dlopen. And a library unbinds the
// libraries it bound (ReleaseBoundLibrary) only at an unload: at the
// process's end each bound library's own stop runs by itself, and keeps its
// code, and so every library it bound in turn, when it leaves something
// running.
//
// Each library has its own copy of this layer, so all of this is per library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>

namespace kv::plat {

// One call of the host into the library, counted while the object lives.
class HostCall {
public:
    HostCall() noexcept;
    ~HostCall();
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
    // False once the library's stop has begun: the call returns its failure
    // at once, touching nothing else of the library.
    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

// Registers the library's stop: it runs when the library is unloaded or the
// process ends, before the library's static objects are destroyed. Called
// once, as the last step of the library's start.
void RegisterStop(void (*stop)());

// The first step of the stop: no host call is admitted from now on. True
// when no call is inside, so that the stop may free what the library holds.
// False when one is inside: the library's code is then kept loaded for the
// rest of the process.
bool CloseToHostCalls();

// Host calls inside the library now (for tests and log lines). A child made
// by fork starts with none.
int HostCallsInside();

// True once the process has begun to end (main returned or exit was called),
// as far as the library can tell: known for a library loaded while the
// program runs, for one the program was linked with from its first host
// call on, when that call comes after the program's start (as every host's
// does), and always while the stop runs from exit().
bool ProcessEnding();

// Closes a library that this library loaded (a null handle is ignored).
// Closed only while the process is not ending: at the process's end the
// bound library stays loaded, since its own stop runs at the end by itself,
// and one that leaves a thread running there must keep its code.
void ReleaseBoundLibrary(void* lib);

// How long a stop at the end of the process waits for one of the library's
// own threads before it leaves the thread to the process's end (through
// WaitMs, platform/waits.h).
inline constexpr uint32_t kOwnThreadEndMs = 2000;

// A thread of the library's own, which the library's stop ends. The stop asks
// the thread to end (its own way: a flag, a cancelled wait) and then calls
// Finish: when the library is unloaded that waits for the thread's end
// without limit, since the library's code goes with the unload (also when
// the unload comes at the process's end); when the stop runs at the
// process's end, at most kOwnThreadEndMs, after which the thread is left
// running, the library's code stays loaded for the rest of the process, and
// the stop must leave everything the thread uses, this object included: keep
// it in Lasting or heap storage, never in a static that exit() destroys.
class OwnThread {
public:
    OwnThread() = default;
    ~OwnThread();  // a thread not finished is detached, never waited for
    OwnThread(const OwnThread&) = delete;
    OwnThread& operator=(const OwnThread&) = delete;

    // False when no thread could be made.
    bool Start(std::function<void()> body);
    // True once the thread has ended and been joined (or none was started).
    bool Finish();

private:
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;
};

namespace life_detail {
struct LastingNode {
    LastingNode* next;
    void* object;
    void (*destroy)(void*);
};
// Lists the node for FreeLasting; one already listed is left as it is.
void Enlist(LastingNode* node);
}  // namespace life_detail

// Static storage for an object that exit() does not destroy: made when the
// Lasting is initialised (a global, at the library's load), destroyed only
// by FreeLasting, in the reverse order of making. One made at its first use
// is a LastingOnce (platform/made_once.h), never a function-local static
// Lasting: a child made by fork could find that one's making half done.
template <class T>
class Lasting {
public:
    template <class... A>
    explicit Lasting(A&&... args) {
        static_assert(std::is_trivially_destructible_v<Lasting>);
        T* object = new (storage_) T(std::forward<A>(args)...);
        node_ = {nullptr, object, &Destroy};
        life_detail::Enlist(&node_);
    }
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() { return get(); }
    T* operator->() { return &get(); }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }

private:
    static void Destroy(void* object) { static_cast<T*>(object)->~T(); }

    alignas(T) unsigned char storage_[sizeof(T)];
    life_detail::LastingNode node_;
};

// Destroys every Lasting object of the library; the last step of a stop that
// found no call inside. Nothing of the library may use one afterwards.
void FreeLasting();

}  // namespace kv::plat

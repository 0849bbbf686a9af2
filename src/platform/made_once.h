// Objects made once per process, at their first use.
//
// A function-local static with a dynamic initialiser is made under a guard
// kept in the library's memory. A child made by fork while a thread of its
// parent was making one finds the guard taken, and no thread of the child
// ever gives it back: the child's first use of the object waits for ever.
// A library's setups reached by its callers (not at its load) are therefore
// made here, under std::call_once, which is the C library's pthread_once: a
// once under way at the fork starts over in the child (tests/platform checks
// this). The child then makes its own object over its parent's half-made
// one, which is never destroyed there.
//
// Neither class has a dynamic initialiser or a destructor: declare them
// `static constinit`, in a function or at namespace scope.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "platform/library_life.h"

namespace kv::plat {

namespace once_detail {

// The object's storage and its once; Made is called inside the once with
// the object just made.
template <class T>
class Storage {
public:
    constexpr Storage() noexcept = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // The object, made as make() (which returns a T) at the first call.
    template <class Make, class Made>
    T& Get(Make&& make, Made&& made) {
        if (T* object = object_.load(std::memory_order_acquire)) return *object;
        std::call_once(once_, [&] {
            T* object = new (storage_) T(std::forward<Make>(make)());
            made(object);
            object_.store(object, std::memory_order_release);
        });
        return *object_.load(std::memory_order_acquire);
    }
    // The object once made, else null (for a fork handler, which must not
    // make it: a child forked while it was being made has none yet).
    T* IfMade() const { return object_.load(std::memory_order_acquire); }

private:
    std::once_flag once_;
    std::atomic<T*> object_{nullptr};
    alignas(T) unsigned char storage_[sizeof(T)]{};
};

}  // namespace once_detail

// Never destroyed: for what is used to the very end of the process, by a
// fork handler or a thread left running, or stays mapped on purpose.
template <class T>
class MadeOnce {
public:
    constexpr MadeOnce() noexcept = default;

    template <class Make>
    T& Get(Make&& make) {
        return storage_.Get(std::forward<Make>(make), [](T*) {});
    }
    T* IfMade() const { return storage_.IfMade(); }

private:
    once_detail::Storage<T> storage_;
};

// In Lasting storage (library_life.h): destroyed by FreeLasting only, never
// by exit().
template <class T>
class LastingOnce {
public:
    constexpr LastingOnce() noexcept = default;

    template <class Make>
    T& Get(Make&& make) {
        return storage_.Get(std::forward<Make>(make), [this](T* object) {
            node_.object = object;
            node_.destroy = &Destroy;
            // A child making it again finds the node listed already when
            // its parent's thread got that far: listed once all the same.
            life_detail::Enlist(&node_);
        });
    }

private:
    static void Destroy(void* object) { static_cast<T*>(object)->~T(); }

    once_detail::Storage<T> storage_;
    life_detail::LastingNode node_{};
};

}  // namespace kv::plat

// A system call that a signal may cut short, made again until it ends for
// another reason.
#pragma once

#include <cerrno>

namespace kv::plat {

// Calls call() while it fails (returns -1) with EINTR; its last result, with
// errno as that call left it.
template <class Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

}  // namespace kv::plat

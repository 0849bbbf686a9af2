// The logging of the export shells.
//
// Every export logs its entry and arguments to the agent log, calls its
// entry of the SkfDispatchTable, and logs the failure or its outputs; what
// the caller receives is exactly what the implementation produced. How each
// parameter is logged follows from its type and name in
// include/skf_functions.h (handles "%#lx", counts and lengths "%d",
// algorithm ids "%#x", names "%s", input buffers dumped with their length,
// outputs after success), with a table of exceptions for the structures and
// for everything secret: PINs, keys, private-key blobs, plain text and file
// contents appear only as pointer and length.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

#include "skf_api.h"

namespace skf::shell {

// One argument as the logger sees it.
struct ArgVal {
    uint64_t num;
    const void* ptr;
};

template <class T>
ArgVal ToArg(T& v) {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_pointer_v<U>) {
        return ArgVal{0, static_cast<const void*>(v)};
    } else if constexpr (std::is_integral_v<U>) {
        return ArgVal{static_cast<uint64_t>(static_cast<std::make_unsigned_t<U>>(v)), nullptr};
    } else {
        return ArgVal{0, static_cast<const void*>(&v)};  // a structure passed by value
    }
}

// Fills the logging table of the exports; once, while the library loads.
void ClassifyShellEntries();

// The implementation's result as the caller gets it: a failure of a call on
// a handle whose token has been pulled out is SAR_DEVICE_REMOVED.
ULONG Settle(int entry, ULONG result, const ArgVal* args, int count);

// Entry line, argument line and the dumps of fixed-size input structures
// (before the call).
void Before(int entry, const ArgVal* args, int count);
// The input buffers the call took (InputTaken), then the failure line, or
// output values, output dumps and the return line.
void After(int entry, ULONG result, const ArgVal* args, int count);

template <class Fn, class... A>
ULONG Run(int entry, Fn fn, std::tuple<A&...> args) {
    ArgVal vals[sizeof...(A) + 1] = {};
    std::apply(
        [&](auto&... a) {
            int i = 0;
            ((vals[i++] = ToArg(a)), ...);
        },
        args);
    Before(entry, vals, static_cast<int>(sizeof...(A)));
    ULONG rc = Settle(entry, std::apply(fn, args), vals, static_cast<int>(sizeof...(A)));
    After(entry, rc, vals, static_cast<int>(sizeof...(A)));
    return rc;
}

}  // namespace skf::shell

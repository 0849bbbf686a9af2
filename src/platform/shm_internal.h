// Internal helpers shared by the named objects built on shared memory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
#include "platform/shm.h"

namespace kv::plat::detail {

// Where a named object lives: POSIX shared memory (dirfd < 0), or a file in
// a folder the caller opened and checked (dirfd >= 0). In such a folder only
// its writers can have made the file, so any owner is accepted; new files get
// the folder's group (gid, when not kNoGroup) so that every writer may open them.
struct Place {
    static constexpr gid_t kNoGroup = static_cast<gid_t>(-1);
    int dirfd = -1;
    gid_t gid = kNoGroup;
    bool InFolder() const { return dirfd >= 0; }
};

struct ShmAccess {
    enum class How { CreateOnly, OpenOnly, OpenOrCreate };

    // Creates and/or opens an object whose first 32-bit word is `magic` once
    // initialised. Initialisation (init(mem)) runs exactly once, by the
    // creator, under an exclusive flock on the object; openers wait for it,
    // never longer than a bounded time. An object left uninitialised by a
    // creator that died is initialised by the next opener after a grace
    // period. Every open object carries a shared flock while it is open, so
    // that RemoveIfUnused leaves it alone.
    static OpenResult OpenInitialised(const Place& place, std::string_view windowsName, char kind,
                                      size_t size, uint32_t mode, uint32_t owner,
                                      uint32_t expectedOwner, bool acceptRoot, How how,
                                      uint32_t magic, bool (*init)(void* mem, void* ctx), void* ctx,
                                      SharedMemory& out);

    // Removes the name unless some process has the object open (it holds the
    // shared flock then). True when the name is gone.
    static bool RemoveIfUnused(const Place& place, std::string_view windowsName, char kind);

    // Closes the descriptor but leaves the mapping in place for good.
    static void Forget(SharedMemory& m);

    static void Adopt(SharedMemory& m, int fd, void* data, size_t size) {
        m.Close();
        m.fd_ = fd;
        m.data_ = data;
        m.size_ = size;
    }
};

// Opens the folder of folder-placed objects: a folder that others may write
// is refused (anybody could have made or replaced its files). The
// descriptor in *place is the caller's to close. Refused, NotFound or Failed
// on error.
OpenResult OpenPlaceFolder(const std::string& folder, Place* place);

}  // namespace kv::plat::detail

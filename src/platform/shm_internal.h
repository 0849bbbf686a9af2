// Internal helpers shared by the named objects.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
#include "platform/shm.h"

namespace kv::plat::detail {

// A folder of named objects, opened and checked (OpenPlaceFolder). New files
// get the folder's group (gid, when not kNoGroup) so that every writer of a
// shared folder may open them.
struct Place {
    static constexpr gid_t kNoGroup = static_cast<gid_t>(-1);
    int dirfd = -1;
    gid_t gid = kNoGroup;
    uid_t owner = 0;      // the folder's owner
    mode_t mode = 0;      // and its permission bits
    bool shared = false;  // others than its owner may write it (its group, sticky)
    Place() = default;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();
};

// Opens a folder of named objects: a link in its place, a folder that
// others may write and one that its group may write without the sticky bit
// are refused. NotFound, Refused or Failed on error.
OpenResult OpenPlaceFolder(const std::string& folder, Place* place);

// Opens (O_NOFOLLOW, never blocking) the object `name` ("kvsoft.<kind>.…")
// of the place; -1 with errno on failure.
int PlaceOpen(const Place& place, const std::string& name, int flags, mode_t mode);

// Whether the name still stands for the object open as fd.
bool StillNamed(int fd, const Place& place, const std::string& name);

// The in-use mark (a shared flock), waited for a short while at most.
void MarkInUse(int fd);

// Gives a new object its owner, the place's group and its final mode (never
// writable by group or others unless mode says group).
bool SetOwnerAndMode(int fd, uint32_t mode, uint32_t owner, gid_t gid);

struct ShmAccess {
    enum class How { CreateOnly, OpenOnly, OpenOrCreate };

    // Creates and/or opens an object of the caller's own (in a folder only
    // the caller may write) whose first 32-bit word is `magic` once
    // initialised. Initialisation (init(mem)) runs exactly once, by the
    // creator, under an exclusive flock on the object; openers wait for it,
    // never longer than a bounded time. An object left uninitialised by a
    // creator that died is initialised by the next opener after a grace
    // period. Every open object carries a shared flock while it is open, so
    // that RemoveIfUnused leaves it alone. An existing object that is not
    // the caller's, or that group or others may write, is Refused.
    static OpenResult OpenInitialised(const Place& place, std::string_view windowsName, char kind,
                                      size_t size, uint32_t mode, How how, uint32_t magic,
                                      bool (*init)(void* mem, void* ctx), void* ctx,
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

}  // namespace kv::plat::detail

// Named objects of the suite: files in a folder that only their users may
// write (the caller's own object folder, a token's lock folder; see
// folders.h), mapped into memory where that is safe.
//
// Names: a Windows name such as "Global\Tovren_Kalvio_SRV_MAPFILE_X64" loses
// its "Global\" (or "Local\") prefix; the rest, when it is 1..100 characters
// of [A-Za-z0-9_.-], gives the file "kvsoft.<kind>.<rest>". Any other name
// gives "kvsoft.<kind>.<prefix>~<32 hex digits>": prefix = up to 24 leading
// characters of the rest with every character outside that set turned into
// '_', hex = a SHA-256 digest of the whole rest. <kind> keeps the kinds
// apart: 's' shared memory, 'm' mutex, 'w' the private half of a mutex that
// several users share. (ShmObjectName gives the name with a leading '/'.)
//
// Security: the folder is opened once, a link in its place refused, and so
// is a folder that others may write or that its group may write without the
// sticky bit; every object is opened relative to it without following a
// link and without waiting on a pipe. Objects are created exclusively with
// the mode asked for (never writable by others, whatever the umask); every
// opener checks the owner and refuses an object that group or others may
// write. Memory is mapped only from the caller's own objects: an object of
// another user (root working on a user's) is read and written with ReadAt
// and WriteAt, since its owner could shrink it under a mapping at any time.
//
// Lifetime: a name stays until it is removed, like any file; a mapping stays
// valid after its name went. Every process that has an object open holds a
// shared flock on it for as long as it keeps it (the in-use mark), so that
// RemoveIfUnused can tell whether anybody still uses an object, as a kernel
// object goes with its last handle. No call here waits without bound for
// another process's flock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::plat {

namespace detail {
struct ShmAccess;
}

// Owner value meaning "the caller's effective user id".
constexpr uint32_t kCallerUid = 0xFFFFFFFFu;

enum class ShmResult {
    Ok,
    Exists,    // Create: an object of that name exists already
    NotFound,  // Open: no such object (or no such folder)
    Refused,   // wrong owner or kind, writable by others, too small, or a refused folder
    Failed,    // any other system error
};

// "/kvsoft.<kind>.<name>" for a Windows object name; kind 's', 'm' or 'w'.
std::string ShmObjectName(std::string_view windowsName, char kind = 's');

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates a new object of size bytes (zero-filled) in folder. mode:
    // permission bits (group and others never get write). owner: kCallerUid,
    // or a uid to hand the object to (root only). The caller's own object is
    // mapped whole; one handed to another user is kept as a descriptor only.
    static ShmResult Create(const std::string& folder, std::string_view windowsName, size_t size,
                            uint32_t mode, SharedMemory& out, uint32_t owner = kCallerUid,
                            char kind = 's');

    // Opens an existing object of folder: a regular file of expectedOwner
    // (kCallerUid = the caller) that group and others may not write, at
    // least minSize bytes long. Mapped whole when it is the caller's own,
    // else kept as a descriptor only.
    static ShmResult Open(const std::string& folder, std::string_view windowsName, size_t minSize,
                          SharedMemory& out, uint32_t expectedOwner = kCallerUid, char kind = 's');

    // Removes the name whatever it stands for (mappings stay valid until
    // unmapped); true when it is gone.
    static bool Unlink(const std::string& folder, std::string_view windowsName, char kind = 's');
    // Removes the name only when no process has the object open (none holds
    // its in-use mark); true when the name is gone.
    static bool RemoveIfUnused(const std::string& folder, std::string_view windowsName,
                               char kind = 's');

    bool valid() const { return fd_ >= 0; }
    // The mapping; null for an object kept as a descriptor only.
    void* data() const { return data_; }
    size_t size() const { return size_; }
    int fd() const { return fd_; }  // the open object, for locking helpers

    // Reads or writes exactly n bytes at offset through the descriptor
    // (the way to an object that is not mapped); false on a short transfer.
    bool ReadAt(void* buf, size_t n, size_t offset) const;
    bool WriteAt(const void* buf, size_t n, size_t offset) const;

    // True while the object is still reachable by its name: false once it
    // has been removed (or removed and made anew), so that a holder can tell
    // that openers now get another object.
    bool StillLinked() const;

    // Unmaps and closes (also done by the destructor).
    void Close();

private:
    friend struct detail::ShmAccess;
    void* data_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
};

}  // namespace kv::plat

// Named shared memory (POSIX shm_open), named after the Windows object name.
//
// Object names: a Windows name such as "Global\Tovren_Kalvio_SRV_MAPFILE_X64"
// loses its "Global\" (or "Local\") prefix; the rest, when it is 1..100
// characters of [A-Za-z0-9_.-], gives "/kvsoft.<kind>.<rest>". Any other
// name gives "/kvsoft.<kind>.<prefix>~<32 hex digits>": prefix = up to 24
// leading characters of the rest with every character outside that set
// turned into '_', hex = a SHA-256 digest of the whole rest. <kind> keeps
// the kinds apart: 's' shared memory, 'm' mutex, 'e' event.
//
// Security: objects are created exclusively (O_CREAT|O_EXCL) with the mode
// asked for minus world-write (fchmod after creation, so the umask does not
// matter); every opener checks the object's owner and refuses a world-
// writable object.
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
    NotFound,  // Open: no such object
    Refused,   // Open: wrong owner, world-writable, or too small
    Failed,    // any other system error
};

// The shm_open name for a Windows object name; kind is 's', 'm' or 'e'.
std::string ShmObjectName(std::string_view windowsName, char kind = 's');

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(SharedMemory&& other) noexcept;
    SharedMemory& operator=(SharedMemory&& other) noexcept;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates a new object of size bytes (zero-filled) and maps it whole.
    // mode: permission bits (world-write is removed). owner: kCallerUid, or a
    // uid to hand the object to (fchown; needs the privilege).
    static ShmResult Create(std::string_view windowsName, size_t size, uint32_t mode,
                            SharedMemory& out, uint32_t owner = kCallerUid, char kind = 's');

    // Opens an existing object and maps it whole. It must be owned by
    // expectedOwner (kCallerUid = the caller), or by root when acceptRoot,
    // not be world-writable, and be at least minSize bytes long.
    static ShmResult Open(std::string_view windowsName, size_t minSize, SharedMemory& out,
                          uint32_t expectedOwner = kCallerUid, bool acceptRoot = false,
                          char kind = 's');

    // Removes the name (mappings stay valid until unmapped).
    static bool Unlink(std::string_view windowsName, char kind = 's');
    // Removes the name only when no process has the object open (none holds
    // its in-use mark); true when the name is gone.
    static bool RemoveIfUnused(std::string_view windowsName, char kind = 's');

    bool valid() const { return data_ != nullptr; }
    void* data() const { return data_; }
    size_t size() const { return size_; }
    int fd() const { return fd_; }  // the open object, for locking helpers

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

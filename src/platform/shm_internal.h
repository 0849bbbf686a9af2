// Internal helpers shared by the named objects built on shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/named_mutex.h"
#include "platform/shm.h"

namespace kv::plat::detail {

struct ShmAccess {
    enum class How { CreateOnly, OpenOnly, OpenOrCreate };

    // Creates and/or opens an object whose first 32-bit word is `magic` once
    // initialised. Initialisation (init(mem)) runs exactly once, by the
    // creator, under an exclusive flock on the object; openers wait for it.
    // An object left uninitialised by a creator that died is initialised by
    // the next opener after a grace period.
    static OpenResult OpenInitialised(std::string_view windowsName, char kind, size_t size,
                                      uint32_t mode, uint32_t owner, uint32_t expectedOwner,
                                      bool acceptRoot, How how, uint32_t magic,
                                      bool (*init)(void* mem, void* ctx), void* ctx,
                                      SharedMemory& out);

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

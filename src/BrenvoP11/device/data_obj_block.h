// DataObjInfoBlock: how the data objects name a data object to the token
// binding (file index, flags, label and identifier); 266 bytes.
#pragma once

#include <cstdint>

struct DataObjInfoBlock {
    std::uint8_t reserved0 = 0;
    std::uint8_t fileIndex = 0;
    std::uint8_t isPrivate = 0;
    std::uint8_t modifiable = 0;
    std::uint8_t reserved[6] = {};
    char label[128] = {};          // NUL-terminated
    std::uint8_t objId[128] = {};  // identifier, blank-filled to 32 bytes, zero after
};
static_assert(sizeof(DataObjInfoBlock) == 266);

// The largest value the token's data-object store holds (the SKF library's
// largest file): a length beyond it read from the token is damage, never an
// amount to allocate.
inline constexpr unsigned long kMaxDataValueLen = 0x1F000;

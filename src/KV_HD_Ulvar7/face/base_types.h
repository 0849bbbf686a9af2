// The word types of the device library's face and the token file
// identifier: what the face (face/api.h) and its records (keyobj/key_types.h,
// store/store_types.h) have in common.
#pragma once

#include <cstdint>

typedef uint8_t BYTE;
typedef uint32_t DWORD;

// A token file identifier: [type][index].
struct UkFid {
    BYTE type;
    BYTE index;
};

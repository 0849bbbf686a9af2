// Records of the object store: container records and data-object descriptors.
#pragma once

#include <cstddef>

#include "KV_HD_Ulvar7/face/base_types.h"

#pragma pack(push, 1)
// One record of the index file 05 09 (273 bytes): a container, its key pairs
// and the token files that hold its keys and certificates.
struct UkContainerRecord {
    BYTE inUse;         // 1 once created
    BYTE index;         // 0..3, also the record number
    BYTE algType;       // 1 RSA, 14 SM2
    BYTE exKeyLen;      // exchange pair: 0 none; RSA bits / 1024; SM2 1
    BYTE signKeyLen;    // signature pair, same coding
    UkFid exPubFid;     // 02 2i
    UkFid exPriFid;     // 03 2i
    UkFid exCertFid;    // 05 2i
    UkFid signPubFid;   // 02 2i+1
    UkFid signPriFid;   // 03 2i+1
    UkFid signCertFid;  // 05 2i+1
    char name[128];     // NUL-terminated, NUL-padded; at most 124 characters kept
    BYTE objIdLen;      // 0..127
    BYTE objId[127];
};

// A data object as the five data-object entries exchange it (266 bytes).
struct UkDataObjDescriptor {
    BYTE kind;      // entry kind as the layout stores it (output)
    BYTE reserved;  // 0 for delete, read and write
    BYTE isPrivate;
    BYTE isModifyable;
    BYTE location[2];  // create: start offset (big-endian); output: per layout
    BYTE size[4];      // big-endian
    char label[128];   // NUL-terminated; lookups compare the first 32 bytes
    BYTE objId[128];   // create/enumerate: [length][bytes]; lookup: the bytes themselves
};
#pragma pack(pop)

static_assert(sizeof(UkContainerRecord) == 273);
static_assert(offsetof(UkContainerRecord, exPubFid) == 5);
static_assert(offsetof(UkContainerRecord, signCertFid) == 15);
static_assert(offsetof(UkContainerRecord, name) == 17);
static_assert(offsetof(UkContainerRecord, objIdLen) == 145);
static_assert(offsetof(UkContainerRecord, objId) == 146);
static_assert(sizeof(UkDataObjDescriptor) == 266);
static_assert(offsetof(UkDataObjDescriptor, location) == 4);
static_assert(offsetof(UkDataObjDescriptor, size) == 6);
static_assert(offsetof(UkDataObjDescriptor, label) == 10);
static_assert(offsetof(UkDataObjDescriptor, objId) == 138);

// UkFieldMask bits of WriteContainer, ReadDataObj and WriteDataObj.
inline constexpr DWORD kUkMaskAttributes =
    0x10000;  // container bytes 2..4; object IsPrivate, IsModifyable
inline constexpr DWORD kUkMaskLabel = 0x20000;     // container name; object label
inline constexpr DWORD kUkMaskObjectId = 0x40000;  // object id
inline constexpr DWORD kUkMaskSecondValue =
    0x80000;                                     // second value area (record-7 layout) or the value
inline constexpr DWORD kUkMaskValue = 0x100000;  // the value

// FileSystemType: the data-object layout of a token.
inline constexpr int32_t kFstUndecided = 0;
inline constexpr int32_t kFstRecord7 = 1;
inline constexpr int32_t kFstDir74 = 2;
inline constexpr int32_t kFstDir76 = 3;
inline constexpr int32_t kFstDir74Files = 4;
inline constexpr int32_t kFstFat = 5;
inline constexpr int32_t kFstVelkan = 6;
inline constexpr int32_t kFstRecord7Velkan = 7;
inline constexpr int32_t kFstUnknown = -1;

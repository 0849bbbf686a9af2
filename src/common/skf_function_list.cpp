/*
 * Maps SKF export names onto fixed numbered slots of a pointer table and fills that table from a
 * loaded library. kNames gives each slot's export name, and three slot lists choose which slots
 * each binder resolves and in what order. BindSlots zeroes the table, stores the library handle in
 * slot 1 and resolves each listed name, counting hits and reporting misses through a callback;
 * Unbind releases that handle and zeroes the table again. SlotName and SlotOf translate between
 * numbers and names, and SuiteEntry resolves names outside the table against the handle kept in
 * slot 1.
 */
#include "common/skf_function_list.h"

#include <cstring>

#include "platform/library_life.h"

namespace kv::skf {
namespace {

// Export name of every slot; nullptr where no entry point is ever bound.
constexpr const char* kNames[kSlotCount] = {
    nullptr,  // 0
    nullptr,  // 1: module handle
    "SKF_WaitForDevEvent",
    "SKF_CancelWaitForDevEvent",
    "SKF_EnumDev",
    "SKF_ConnectDev",
    "SKF_DisConnectDev",
    "SKF_GetDevState",  // 2..7
    "SKF_SetLabel",
    "SKF_GetDevInfo",
    "SKF_LockDev",
    "SKF_UnlockDev",
    "SKF_Transmit",
    "SKF_ChangeDevAuthKey",
    "SKF_DevAuth",  // 8..14
    "SKF_ChangePIN",
    "SKF_GetPINInfo",
    "SKF_VerifyPIN",
    "SKF_UnblockPIN",
    "SKF_ClearSecureState",  // 15..19
    "SKF_CreateApplication",
    "SKF_EnumApplication",
    "SKF_DeleteApplication",
    "SKF_OpenApplication",
    "SKF_CloseApplication",  // 20..24
    "SKF_CreateFile",
    "SKF_DeleteFile",
    "SKF_EnumFiles",
    "SKF_GetFileInfo",
    "SKF_ReadFile",
    "SKF_WriteFile",  // 25..30
    "SKF_CreateContainer",
    "SKF_DeleteContainer",
    "SKF_OpenContainer",
    "SKF_CloseContainer",
    "SKF_EnumContainer",
    "SKF_GetContainerType",
    "SKF_ImportCertificate",
    "SKF_ExportCertificate",  // 31..38
    "SKF_GenRandom",
    "SKF_GenExtRSAKey",
    "SKF_GenRSAKeyPair",
    "SKF_ImportRSAKeyPair",
    "SKF_RSASignData",
    "SKF_RSAVerify",
    "SKF_RSAExportSessionKey",
    "SKF_ExtRSAPubKeyOperation",
    "SKF_ExtRSAPriKeyOperation",  // 39..47
    "SKF_GenECCKeyPair",
    "SKF_ImportECCKeyPair",
    "SKF_ECCSignData",
    "SKF_ECCVerify",
    "SKF_ECCExportSessionKey",
    "SKF_ExtECCEncrypt",
    "SKF_ExtECCDecrypt",
    "SKF_ExtECCSign",
    "SKF_ExtECCVerify",
    "SKF_GenerateAgreementDataWithECC",
    "SKF_GenerateAgreementDataAndKeyWithECC",
    "SKF_GenerateKeyWithECC",  // 48..59
    "SKF_ExportPublicKey",
    "SKF_ImportSessionKey",
    "SKF_SetSymmKey",
    "SKF_EncryptInit",
    "SKF_Encrypt",
    "SKF_EncryptUpdate",
    "SKF_EncryptFinal",
    "SKF_DecryptInit",
    "SKF_Decrypt",
    "SKF_DecryptUpdate",
    "SKF_DecryptFinal",  // 60..70
    "SKF_DigestInit",
    "SKF_Digest",
    "SKF_DigestUpdate",
    "SKF_DigestFinal",
    "SKF_MacInit",
    "SKF_Mac",
    "SKF_MacUpdate",
    "SKF_MacFinal",  // 71..78
    "SKFEX_RSADecrypt",
    "SKFEX_ECCDecrypt",
    "SKF_PrvKeyDecrypt",  // 79..81
    nullptr,              // 82
    "SKF_CloseHandle",    // 83
    nullptr,
    nullptr,
    nullptr,
    nullptr,  // 84..87
    "SKF_ECCDecrypt",
    "SKF_RSADecrypt",
    "SKF_ECCSignRawData",
    "SKF_RSASignRawData",
    "SKF_ImportSignKeyPairOn",
    "SKF_GenExtECCKey",
    "SKF_P11UseObjIDOn",
    "SKF_GetUKeyInfo",  // 88..95
};

// Provider: 2..78, 83, 88..93 in slot order.
constexpr std::uint8_t kProviderSlots[] = {
    2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
    65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 83, 88, 89, 90, 91, 92, 93};

// PKCS #11 library: 2..81, 83, 88..95 in its own order of look-up.
constexpr std::uint8_t kPkcs11Slots[] = {
    2,  3,  7,  4,  5,  9,  8,  10, 11, 12, 14, 13, 39, 40, 62, 71, 46, 47, 53, 54, 55, 56, 44,
    51, 21, 20, 22, 23, 6,  16, 17, 15, 18, 19, 27, 28, 25, 26, 29, 30, 35, 31, 32, 33, 24, 36,
    41, 42, 48, 49, 60, 43, 50, 37, 38, 57, 59, 58, 61, 45, 52, 34, 63, 64, 65, 66, 67, 68, 69,
    70, 75, 76, 77, 78, 72, 73, 74, 83, 80, 81, 79, 88, 89, 90, 91, 92, 93, 94, 95};

// Tool: 2..40, 42..44, 46..51, 53..56, 60, 62..66, 83, 88, 89 in slot order.
constexpr std::uint8_t kToolSlots[] = {
    2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 42, 43, 44,
    46, 47, 48, 49, 50, 51, 53, 54, 55, 56, 60, 62, 63, 64, 65, 66, 83, 88, 89};

// These counts pin each list to the sizes the Binder enum states (84, 89, 61), so adding or
// dropping a slot without updating the count stops the build. Every slot listed here must have a
// non-null name in kNames, because BindSlots passes kNames[s] straight to ResolveSymbol.
static_assert(sizeof kProviderSlots == 84);
static_assert(sizeof kPkcs11Slots == 89);
static_assert(sizeof kToolSlots == 61);

}  // namespace

// The bounds check guards the array index; slots 0, 1, 82 and 84..87 return nullptr from the table
// itself.
const char* SlotName(std::size_t slotNumber) {
    return slotNumber < kSlotCount ? kNames[slotNumber] : nullptr;
}

// Linear search of all 96 entries with strcmp; null entries are skipped so they never match. 0
// doubles as "not found" because slot 0 never carries a name. Example: "SKF_CloseHandle" matches
// at i = 83 and returns 83.
std::size_t SlotOf(const char* exportName) {
    if (exportName == nullptr) return 0;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        if (kNames[i] != nullptr && std::strcmp(kNames[i], exportName) == 0) return i;
    }
    return 0;
}

// Each case returns a span over a static array, so the span stays valid for the whole program. The
// empty span after the switch is reached only for a value outside the three enumerators.
std::span<const std::uint8_t> BoundSlots(Binder binder) {
    switch (binder) {
        case Binder::Provider:
            return kProviderSlots;
        case Binder::Pkcs11:
            return kPkcs11Slots;
        case Binder::Tool:
            return kToolSlots;
    }
    return {};
}

kv::plat::LibHandle LoadSkfLibrary(const void* addressInLoader) {
    // A null address skips the loader's own folder and loads by file name alone.
    if (addressInLoader == nullptr) return kv::plat::LoadLibraryFile(kSkfLibraryFile);
    return kv::plat::LoadLibraryBesideModule(kSkfLibraryFile, addressInLoader);
}

// Returns the count of resolved names only, not the module slot; e.g. Tool with two unresolved
// names returns 61 - 2 = 59.
std::size_t BindSlots(SKFFunctionList& list, kv::plat::LibHandle lib, Binder binder,
                      MissingNameFn onMissing, void* context) {
    // Zeroing first means a null lib, or any name that fails, leaves its slot null, which IsBound
    // treats as empty.
    std::memset(&list, 0, sizeof list);
    if (lib == nullptr) return 0;
    // Slot 1 keeps the handle so SuiteEntry and Unbind can reach the library from the table alone.
    list.slot[slot::Module] = lib;
    std::size_t bound = 0;
    for (std::uint8_t s : BoundSlots(binder)) {
        const char* name = kNames[s];
        void* entry = kv::plat::ResolveSymbol(lib, name);
        // Stored even when null; the slot then stays empty.
        list.slot[s] = entry;
        if (entry != nullptr) {
            ++bound;
        } else if (onMissing != nullptr) {
            // A missing name is only reported; the loop goes on binding the names after it.
            onMissing(context, name);
        }
    }
    return bound;
}

// Looks the name up in the library on every call; nothing is cached in the table.
void* SuiteEntry(const SKFFunctionList* list, const char* exportName) {
    if (list == nullptr || list->slot[slot::Module] == nullptr || exportName == nullptr)
        return nullptr;
    return kv::plat::ResolveSymbol(list->slot[slot::Module], exportName);
}

void Unbind(SKFFunctionList& list) {
    // The release must come before the memset, which would erase the only copy of the handle.
    kv::plat::ReleaseBoundLibrary(list.slot[slot::Module]);
    std::memset(&list, 0, sizeof list);
}

}  // namespace kv::skf

// SKFFunctionList: the run-time binding of the SKF library that the provider,
// the PKCS #11 library and the management tool share.
//
// 96 pointer slots: slot 0 always empty, slot 1 the module handle of the
// loaded SKF library, slots 2..95 the SKF entry points in one fixed order
// (2..78 the standard functions, 79..95 the suite's extensions; 82 and
// 84..87 are never bound). Each deliverable binds only its own set of slots;
// a name that does not resolve leaves its slot empty.
//
// Call rule: an empty slot is never called. The caller sets the thread's
// last error to ERROR_CALL_NOT_IMPLEMENTED (120) and carries on as if the SKF
// function had answered SAR_NOTSUPPORTYETERR (0x0A000003); closing calls
// whose result is not used only set the last error. Call()/CallClosing() and
// the KV_SKF_CALL/KV_SKF_CLOSE macros apply this rule.
//
// Each deliverable keeps its own log lines around the binding: BindSlots
// reports every name that does not resolve through a callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "platform/dynlib.h"
#include "platform/last_error.h"

namespace kv::skf {

inline constexpr std::size_t kSlotCount = 96;
// SAR_NOTSUPPORTYETERR: the answer of a call through an empty slot.
inline constexpr std::uint32_t kEmptySlotResult = 0x0A000003;
// The SKF library's file; loaded from the loader's own folder first.
inline constexpr const char* kSkfLibraryFile = "libTovren_Kalvio_RIRUV.so";

struct SKFFunctionList {
    void* slot[kSlotCount];
};
static_assert(sizeof(SKFFunctionList) == 768, "96 pointer slots of 8 bytes");

// Slot numbers, named like the export they hold.
namespace slot {
inline constexpr std::size_t Module = 1;
inline constexpr std::size_t SKF_WaitForDevEvent = 2;
inline constexpr std::size_t SKF_CancelWaitForDevEvent = 3;
inline constexpr std::size_t SKF_EnumDev = 4;
inline constexpr std::size_t SKF_ConnectDev = 5;
inline constexpr std::size_t SKF_DisConnectDev = 6;
inline constexpr std::size_t SKF_GetDevState = 7;
inline constexpr std::size_t SKF_SetLabel = 8;
inline constexpr std::size_t SKF_GetDevInfo = 9;
inline constexpr std::size_t SKF_LockDev = 10;
inline constexpr std::size_t SKF_UnlockDev = 11;
inline constexpr std::size_t SKF_Transmit = 12;
inline constexpr std::size_t SKF_ChangeDevAuthKey = 13;
inline constexpr std::size_t SKF_DevAuth = 14;
inline constexpr std::size_t SKF_ChangePIN = 15;
inline constexpr std::size_t SKF_GetPINInfo = 16;
inline constexpr std::size_t SKF_VerifyPIN = 17;
inline constexpr std::size_t SKF_UnblockPIN = 18;
inline constexpr std::size_t SKF_ClearSecureState = 19;
inline constexpr std::size_t SKF_CreateApplication = 20;
inline constexpr std::size_t SKF_EnumApplication = 21;
inline constexpr std::size_t SKF_DeleteApplication = 22;
inline constexpr std::size_t SKF_OpenApplication = 23;
inline constexpr std::size_t SKF_CloseApplication = 24;
inline constexpr std::size_t SKF_CreateFile = 25;
inline constexpr std::size_t SKF_DeleteFile = 26;
inline constexpr std::size_t SKF_EnumFiles = 27;
inline constexpr std::size_t SKF_GetFileInfo = 28;
inline constexpr std::size_t SKF_ReadFile = 29;
inline constexpr std::size_t SKF_WriteFile = 30;
inline constexpr std::size_t SKF_CreateContainer = 31;
inline constexpr std::size_t SKF_DeleteContainer = 32;
inline constexpr std::size_t SKF_OpenContainer = 33;
inline constexpr std::size_t SKF_CloseContainer = 34;
inline constexpr std::size_t SKF_EnumContainer = 35;
inline constexpr std::size_t SKF_GetContainerType = 36;
inline constexpr std::size_t SKF_ImportCertificate = 37;
inline constexpr std::size_t SKF_ExportCertificate = 38;
inline constexpr std::size_t SKF_GenRandom = 39;
inline constexpr std::size_t SKF_GenExtRSAKey = 40;
inline constexpr std::size_t SKF_GenRSAKeyPair = 41;
inline constexpr std::size_t SKF_ImportRSAKeyPair = 42;
inline constexpr std::size_t SKF_RSASignData = 43;
inline constexpr std::size_t SKF_RSAVerify = 44;
inline constexpr std::size_t SKF_RSAExportSessionKey = 45;
inline constexpr std::size_t SKF_ExtRSAPubKeyOperation = 46;
inline constexpr std::size_t SKF_ExtRSAPriKeyOperation = 47;
inline constexpr std::size_t SKF_GenECCKeyPair = 48;
inline constexpr std::size_t SKF_ImportECCKeyPair = 49;
inline constexpr std::size_t SKF_ECCSignData = 50;
inline constexpr std::size_t SKF_ECCVerify = 51;
inline constexpr std::size_t SKF_ECCExportSessionKey = 52;
inline constexpr std::size_t SKF_ExtECCEncrypt = 53;
inline constexpr std::size_t SKF_ExtECCDecrypt = 54;
inline constexpr std::size_t SKF_ExtECCSign = 55;
inline constexpr std::size_t SKF_ExtECCVerify = 56;
inline constexpr std::size_t SKF_GenerateAgreementDataWithECC = 57;
inline constexpr std::size_t SKF_GenerateAgreementDataAndKeyWithECC = 58;
inline constexpr std::size_t SKF_GenerateKeyWithECC = 59;
inline constexpr std::size_t SKF_ExportPublicKey = 60;
inline constexpr std::size_t SKF_ImportSessionKey = 61;
inline constexpr std::size_t SKF_SetSymmKey = 62;
inline constexpr std::size_t SKF_EncryptInit = 63;
inline constexpr std::size_t SKF_Encrypt = 64;
inline constexpr std::size_t SKF_EncryptUpdate = 65;
inline constexpr std::size_t SKF_EncryptFinal = 66;
inline constexpr std::size_t SKF_DecryptInit = 67;
inline constexpr std::size_t SKF_Decrypt = 68;
inline constexpr std::size_t SKF_DecryptUpdate = 69;
inline constexpr std::size_t SKF_DecryptFinal = 70;
inline constexpr std::size_t SKF_DigestInit = 71;
inline constexpr std::size_t SKF_Digest = 72;
inline constexpr std::size_t SKF_DigestUpdate = 73;
inline constexpr std::size_t SKF_DigestFinal = 74;
inline constexpr std::size_t SKF_MacInit = 75;
inline constexpr std::size_t SKF_Mac = 76;
inline constexpr std::size_t SKF_MacUpdate = 77;
inline constexpr std::size_t SKF_MacFinal = 78;
inline constexpr std::size_t SKFEX_RSADecrypt = 79;
inline constexpr std::size_t SKFEX_ECCDecrypt = 80;
inline constexpr std::size_t SKF_PrvKeyDecrypt = 81;
inline constexpr std::size_t SKF_CloseHandle = 83;
inline constexpr std::size_t SKF_ECCDecrypt = 88;
inline constexpr std::size_t SKF_RSADecrypt = 89;
inline constexpr std::size_t SKF_ECCSignRawData = 90;
inline constexpr std::size_t SKF_RSASignRawData = 91;
inline constexpr std::size_t SKF_ImportSignKeyPairOn = 92;
inline constexpr std::size_t SKF_GenExtECCKey = 93;
inline constexpr std::size_t SKF_P11UseObjIDOn = 94;
inline constexpr std::size_t SKF_GetUKeyInfo = 95;
}  // namespace slot

// The export name bound into a slot; nullptr for slots 0, 1, 82, 84..87 and
// numbers out of range.
const char* SlotName(std::size_t slotNumber);
// The slot of an export name; 0 when the name has no slot.
std::size_t SlotOf(const char* exportName);

// The three deliverables that bind the table.
enum class Binder {
    Provider,  // 84 names: 2..78, 83, 88..93
    Pkcs11,    // 89 names: 2..81, 83, 88..95
    Tool,      // 61 names: 2..40, 42..44, 46..51, 53..56, 60, 62..66, 83, 88, 89
};

// The slots a deliverable binds, in its order of look-up.
std::span<const std::uint8_t> BoundSlots(Binder binder);

// Loads the SKF library: from the folder of the module that holds
// addressInLoader when the file is there (nullptr: skip that folder), else
// by bare name. nullptr when it does not load (see kv::plat::LastLibraryError).
kv::plat::LibHandle LoadSkfLibrary(const void* addressInLoader);

// Called for each name of the set that does not resolve.
using MissingNameFn = void (*)(void* context, const char* exportName);

// Zeroes the table, stores lib in slot 1 and resolves the binder's names
// into their slots (a name that does not resolve leaves its slot empty and
// is reported; the names after it are still bound). Returns the number of
// names bound. lib == nullptr leaves every slot empty and returns 0.
std::size_t BindSlots(SKFFunctionList& list, kv::plat::LibHandle lib, Binder binder,
                      MissingNameFn onMissing = nullptr, void* context = nullptr);

// Frees the library held in slot 1 (when any; at the process's end it stays
// loaded, see kv::plat::ReleaseBoundLibrary) and zeroes the table.
void Unbind(SKFFunctionList& list);

// The call rule for an empty slot.
inline std::uint32_t EmptySlot() {
    kv::plat::SetLastErrorCode(kv::plat::ERROR_CALL_NOT_IMPLEMENTED);
    return kEmptySlotResult;
}

// True when the slot holds an entry point (list may be null).
inline bool IsBound(const SKFFunctionList* list, std::size_t slotNumber) {
    return list != nullptr && slotNumber > 1 && slotNumber < kSlotCount &&
           list->slot[slotNumber] != nullptr;
}

// Calls the entry point of slotNumber as Fn (the SKF function's pointer
// type), or applies the empty-slot rule. The SKF result as a 32-bit code.
template <typename Fn, typename... Args>
std::uint32_t Call(const SKFFunctionList* list, std::size_t slotNumber, Args&&... args) {
    if (!IsBound(list, slotNumber)) return EmptySlot();
    Fn fn = reinterpret_cast<Fn>(list->slot[slotNumber]);
    return static_cast<std::uint32_t>(fn(std::forward<Args>(args)...));
}

// A closing call whose result the caller does not use: an empty slot only
// sets the last error.
template <typename Fn, typename... Args>
void CallClosing(const SKFFunctionList* list, std::size_t slotNumber, Args&&... args) {
    if (!IsBound(list, slotNumber)) {
        kv::plat::SetLastErrorCode(kv::plat::ERROR_CALL_NOT_IMPLEMENTED);
        return;
    }
    Fn fn = reinterpret_cast<Fn>(list->slot[slotNumber]);
    (void)fn(std::forward<Args>(args)...);
}

// The SKF library's entries of the suite's own (skf_suite.h), outside the
// table: looked up by name in the library the table holds (slot 1). nullptr
// when the table holds no library or the library lacks the name.
void* SuiteEntry(const SKFFunctionList* list, const char* exportName);

// Calls the suite's own entry `name` as Fn, or applies the empty-slot rule
// when the library lacks it.
template <typename Fn, typename... Args>
std::uint32_t CallSuite(const SKFFunctionList* list, const char* name, Args&&... args) {
    void* entry = SuiteEntry(list, name);
    if (entry == nullptr) return EmptySlot();
    Fn fn = reinterpret_cast<Fn>(entry);
    return static_cast<std::uint32_t>(fn(std::forward<Args>(args)...));
}

}  // namespace kv::skf

// KV_SKF_SUITE_CALL(list, SKFEX_GenImportWrapKey, ...): the call of the
// suite's own entry of that name, typed by skf_suite.h (include it first).
#define KV_SKF_SUITE_CALL(list, name, ...) \
    ::kv::skf::CallSuite<decltype(&::name)>((list), #name __VA_OPT__(, ) __VA_ARGS__)

// KV_SKF_CALL(list, SKF_EnumDev, bPresent, buf, &size): the call through the
// slot of that name, typed by the prototype of the SKF library's public
// header (include it first).
#define KV_SKF_CALL(list, name, ...) \
    ::kv::skf::Call<decltype(&::name)>((list), ::kv::skf::slot::name __VA_OPT__(, ) __VA_ARGS__)
#define KV_SKF_CLOSE(list, name, ...)                 \
    ::kv::skf::CallClosing<decltype(&::name)>((list), \
                                              ::kv::skf::slot::name __VA_OPT__(, ) __VA_ARGS__)

// CUlvarDev: the device back end: token enumeration into the four slot
// rows, presence checks and the slot information.
#include "device/ulvar_dev.h"

#include <cstring>
#include <new>
#include <string>

#include "BrenvoSKF/include/skf_api.h"
#include "log/p11_log.h"

namespace {

// Copies a fixed text into a blank-padded field (no NUL).
void PutText(CK_UTF8CHAR* field, std::size_t width, const char* text) {
    // The whole field is blanked first, so a short text ends in spaces and a text longer than
    // width is cut to width bytes.
    std::memset(field, ' ', width);
    std::size_t n = std::strlen(text);
    std::memcpy(field, text, n < width ? n : width);
}

}  // namespace

CUlvarDev::CUlvarDev() = default;
CUlvarDev::~CUlvarDev() = default;

// Bind's result passes out unchanged, and the closing trace is logged only on success.
CK_RV CUlvarDev::InitDevEnv() {
    static constexpr const char* kLogFn = "CUlvarDev::InitDevEnv";
    P11LOG(LOG_TRACE, "in");
    // Bound once per process: a later C_Initialize keeps the table in use.
    const CK_RV rv = Bind(kLogFn);
    if (rv == CKR_OK) P11LOG(LOG_TRACE, "return");
    return rv;
}

CK_RV CUlvarDev::FinalDevEnv() {
    static constexpr const char* kLogFn = "CUlvarDev::FinalDevEnv";
    P11LOG(LOG_TRACE, "in");
    // Unbinds and reports CKR_OK in every case.
    Unbind();
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

// Splits the device name list from dev_EnumDev into at most rowCount rows. *count receives the
// rows filled, while n is the total number of names.
std::uint32_t CUlvarDev::dev_EnumToken(char (*rows)[kRowSize], CK_ULONG rowCount, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_EnumToken";
    char* list = nullptr;
    CK_ULONG size = 0, n = 0;
    std::uint32_t r = dev_EnumDev(&list, &size, &n);
    // An enumeration error passes out as the raw SKF code, and *count is not written.
    if (r != SAR_OK) return r;
    CK_ULONG taken = 0;
    if (list != nullptr) n = SplitNameList(list, size, rows, rowCount, &taken);
    delete[] list;
    // More tokens than rows: the first ones get rows, the others wait.
    if (n > taken)
        P11LOG(LOG_WARN, "---->need device count : %lu, input : %lu; the rest skipped", n,
               rowCount);
    *count = taken;
    return SAR_OK;
}

// Rebuilds the slot table. Without a bound function table it reports zero slots and succeeds.
// Otherwise it clears the rows it will use and fills them from the tokens present now.
CK_RV CUlvarDev::EnumDevSlot(DevSlotRow* slots, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::EnumDevSlot";
    P11LOG(LOG_TRACE, "in");
    if (FuncList() == nullptr) {
        *count = 0;
        P11LOG(LOG_TRACE, "return");
        return CKR_OK;
    }
    // A caller offering more than kMaxSlots rows gets kMaxSlots. _Slotsize keeps this count for
    // later rescans and presence checks.
    const CK_ULONG made = *count < kMaxSlots ? *count : kMaxSlots;
    for (CK_ULONG i = 0; i < made; ++i) slots[i] = DevSlotRow{};
    *count = made;
    _Slotsize = made;
    // Setting _CheckIndex to 0 makes the next CheckDevState call rescan before it answers.
    _CheckIndex = 0;
    for (CK_ULONG i = 0; i < kMaxSlots; ++i)
        P11LOG(LOG_DEBUG, "_devPathFlag[%lu]: %d, _devPathList[%lu]: %s", i, _devPathFlag[i], i,
               _devPathList[i]);

    // Clears earlier names and flags, so rows that find no token stay kRowEmpty.
    std::memset(_devPathList, 0, sizeof _devPathList);
    std::memset(_devPathFlag, 0, sizeof _devPathFlag);
    CK_ULONG found = 0;
    std::uint32_t r = dev_EnumToken(_devPathList, made, &found);
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "---->dev_EnumToken[%#x]", r);
        return CKR_GENERAL_ERROR;
    }
    P11LOG(LOG_DEBUG, "insize(%lu)", found);
    for (CK_ULONG j = 0; j < found && j < made; ++j) {
        P11LOG(LOG_DEBUG, "_devPathList[%lu]: %s", j, _devPathList[j]);
        // A name longer than kSlotDevNameMax still marks its row kRowKnown. The slot row, however,
        // keeps the empty name and state from DevSlotRow{}.
        if (std::strlen(_devPathList[j]) <= kSlotDevNameMax) {
            std::memcpy(slots[j].devName, _devPathList[j], std::strlen(_devPathList[j]));
            slots[j].state = CKS_T_EXIST;
        }
        // Rows filled here are kRowKnown, not kRowNew, so CheckDevState never reports them as
        // newly inserted.
        _devPathFlag[j] = kRowKnown;
    }
    P11LOG_HEX(LOG_DEBUG, "_devPathFlag", _devPathFlag, sizeof _devPathFlag);
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV CUlvarDev::ReEumToken() {
    static constexpr const char* kLogFn = "CUlvarDev::ReEumToken";
    char found[kMaxSlots][kRowSize] = {};
    CK_ULONG n = 0;
    std::uint32_t r = dev_EnumToken(found, _Slotsize, &n);
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "---->dev_EnumToken[%#x]", r);
        return CKR_GENERAL_ERROR;
    }
    P11LOG(LOG_DEBUG, "insize(%lu)", n);
    for (CK_ULONG j = 0; j < n; ++j) P11LOG(LOG_DEBUG, "devpath[%lu]: %s", j, found[j]);

    // Gone tokens leave their rows; found ones are accounted for.
    for (CK_ULONG i = 0; i < _Slotsize; ++i) {
        if (_devPathFlag[i] == kRowEmpty) continue;
        bool present = false;
        for (CK_ULONG j = 0; j < n; ++j) {
            // Each found name is cleared once matched, so one token cannot satisfy two rows, and
            // the names still set afterwards are exactly the new tokens.
            if (found[j][0] != '\0' && std::strcmp(found[j], _devPathList[i]) == 0) {
                found[j][0] = '\0';
                present = true;
                break;
            }
        }
        if (!present) {
            P11LOG(LOG_DEBUG, "_devPathFlag[%lu]:%d %s absent", i, _devPathFlag[i],
                   _devPathList[i]);
            _devPathFlag[i] = kRowEmpty;
            std::memset(_devPathList[i], 0, kRowSize);
        }
    }
    // New tokens take the first free rows.
    for (CK_ULONG j = 0; j < n; ++j) {
        // Example: rows [A, B] and found [B, C]. A's row is emptied, B matches, and C takes A's
        // old row flagged kRowNew. A new token with no free row is dropped until a later rescan.
        if (found[j][0] == '\0') continue;
        for (CK_ULONG i = 0; i < _Slotsize; ++i) {
            if (_devPathFlag[i] != kRowEmpty) continue;
            std::memcpy(_devPathList[i], found[j], kRowSize);
            _devPathFlag[i] = kRowNew;
            P11LOG(LOG_DEBUG, "_devPathFlag[%lu]:%d %s new insert", i, _devPathFlag[i],
                   _devPathList[i]);
            break;
        }
    }
    return CKR_OK;
}

// With a non-empty name, this reports whether any occupied row holds that name. With an empty
// name, it copies out the first kRowNew row and marks it kRowKnown, so each new token is reported
// once.
CK_ULONG CUlvarDev::CheckDevState(char* name) {
    static constexpr const char* kLogFn = "CUlvarDev::CheckDevState";
    if (_Slotsize == 0 || name == nullptr) return CKS_T_ABSENT;
    // Rescans only when _CheckIndex is 0. Each call advances it modulo _Slotsize, so with a
    // _Slotsize of 4 every fourth call rescans.
    if (_CheckIndex == 0 && ReEumToken() != CKR_OK) {
        P11LOG(LOG_ERROR, "ReEumToken");
        return CKR_GENERAL_ERROR;
    }
    P11LOG(LOG_DEBUG, "_CheckIndex(%lu) _Slotsize(%lu)", _CheckIndex, _Slotsize);
    for (CK_ULONG i = 0; i < kMaxSlots; ++i)
        P11LOG(LOG_DEBUG, "_devPathFlag[%lu]: %d, _devPathList[%lu]: %s", i, _devPathFlag[i], i,
               _devPathList[i]);
    _CheckIndex = (_CheckIndex + 1) % _Slotsize;

    if (name[0] != '\0') {
        for (CK_ULONG i = 0; i < _Slotsize; ++i) {
            if (_devPathFlag[i] != kRowEmpty && std::strcmp(_devPathList[i], name) == 0) {
                P11LOG(LOG_DEBUG, "return CKS_T_EXIST %s", name);
                return CKS_T_EXIST;
            }
        }
        P11LOG(LOG_DEBUG, "return CKS_T_ABSENT %s", name);
        return CKS_T_ABSENT;
    }
    for (CK_ULONG i = 0; i < _Slotsize; ++i) {
        if (_devPathFlag[i] != kRowNew) continue;
        // A new name longer than kSlotDevNameMax is not copied, yet the row becomes kRowKnown and
        // CKS_T_EXIST is returned with name still empty.
        if (std::strlen(_devPathList[i]) <= kSlotDevNameMax) {
            std::memset(name, 0, kSlotDevNameSize);
            std::memcpy(name, _devPathList[i], std::strlen(_devPathList[i]));
        }
        _devPathFlag[i] = kRowKnown;
        P11LOG(LOG_DEBUG, "return CKS_T_EXIST %s new insert", name);
        return CKS_T_EXIST;
    }
    P11LOG(LOG_DEBUG, "return CKS_T_ABSENT no new insert");
    return CKS_T_ABSENT;
}

// Tests whether name can be opened by connecting and immediately disconnecting.
bool CUlvarDev::IsSelfDev(const char* name) {
    static constexpr const char* kLogFn = "CUlvarDev::IsSelfDev";
    if (FuncList() == nullptr) {
        P11LOG(LOG_ERROR, "----->_FuncList == NULL");
        return false;
    }
    DEVHANDLE dev = nullptr;
    std::uint32_t r = KV_SKF_CALL(FuncList(), SKF_ConnectDev, const_cast<char*>(name), &dev);
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_ConnectDev %s [%#x]", name, r);
        return false;
    }
    KV_SKF_CLOSE(FuncList(), SKF_DisConnectDev, dev);
    return true;
}

CK_RV CUlvarDev::GetSlotInfo(const char* name, CK_SLOT_INFO* info) {
    static constexpr const char* kLogFn = "CUlvarDev::GetSlotInfo";
    P11LOG(LOG_TRACE, "in");
    // The whole struct is set to spaces. The text fields, flags and versions are then written over
    // it.
    std::memset(info, ' ', sizeof *info);
    PutText(info->slotDescription, sizeof info->slotDescription, "Brenvo Virtual Reader");
    PutText(info->manufacturerID, sizeof info->manufacturerID, "Brenvo Secure Token Co. Ltd.");
    // Token presence depends only on name being non-empty, and no device is queried.
    info->flags = name != nullptr && name[0] != '\0' ? CKF_TOKEN_PRESENT : 0;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

// Seed data is accepted and ignored.
CK_RV CUlvarDev::SeedRandom(DevTokenCtx*, const CK_BYTE*, CK_ULONG) { return CKR_OK; }

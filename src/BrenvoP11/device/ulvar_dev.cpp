// CUlvarDev: binding of the SKF library, token enumeration into the four
// slot rows, presence checks and the slot information.
#include "device/ulvar_dev.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "BrenvoSKF/include/skf_api.h"
#include "log/p11_log.h"
#include "platform/dynlib.h"
#include "slot/slot_token_obj.h"

namespace {

// The longest name list taken from the SKF library.
constexpr ULONG kMaxListSize = 1u << 20;

// The SKF library's path, set when the library is attached (before other
// files' globals exist, hence a function-local object).
struct SkfPath {
    std::mutex lock;
    std::string path = kv::skf::kSkfLibraryFile;
};

SkfPath& ThePath() {
    static SkfPath* p = new SkfPath();
    return *p;
}

void NoteMissing(void*, const char* name) {
    static constexpr const char* kLogFn = "CUlvarDev::InitDevEnv";
    P11LOG(LOG_ERROR, "---->GetProcAddress %s Err Code: 0x%08x", name,
           kv::plat::ERROR_CALL_NOT_IMPLEMENTED);
}

// Copies a fixed text into a blank-padded field (no NUL).
void PutText(CK_UTF8CHAR* field, std::size_t width, const char* text) {
    std::memset(field, ' ', width);
    std::size_t n = std::strlen(text);
    std::memcpy(field, text, n < width ? n : width);
}

}  // namespace

std::string P11_SkfLibraryPath() {
    SkfPath& p = ThePath();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.path;
}

void P11_SetSkfLibraryPath(const char* path) {
    SkfPath& p = ThePath();
    std::lock_guard<std::mutex> lock(p.lock);
    p.path = path != nullptr && *path != '\0' ? path : kv::skf::kSkfLibraryFile;
}

CK_ULONG SplitNameList(const char* list, std::size_t size, char (*rows)[CUlvarDev::kRowSize],
                       CK_ULONG rowCount, CK_ULONG* taken) {
    CK_ULONG names = 0;
    *taken = 0;
    std::size_t pos = 0;
    while (pos < size && list[pos] != '\0') {
        const void* end = std::memchr(list + pos, '\0', size - pos);
        const std::size_t len =
            end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - (list + pos))
                           : size - pos;
        if (rows != nullptr && *taken < rowCount) {
            std::memset(rows[*taken], 0, CUlvarDev::kRowSize);
            std::memcpy(rows[*taken], list + pos,
                        len < CUlvarDev::kRowSize - 1 ? len : CUlvarDev::kRowSize - 1);
            ++*taken;
        }
        ++names;
        pos += len + 1;
    }
    return names;
}

CUlvarDev::CUlvarDev() = default;
CUlvarDev::~CUlvarDev() = default;

CK_RV CUlvarDev::InitDevEnv() {
    static constexpr const char* kLogFn = "CUlvarDev::InitDevEnv";
    P11LOG(LOG_TRACE, "in");
    // Bound once per process: a later C_Initialize keeps the table in use.
    if (_FuncList) {
        P11LOG(LOG_TRACE, "return");
        return CKR_OK;
    }
    std::unique_ptr<kv::skf::SKFFunctionList> table(new (std::nothrow) kv::skf::SKFFunctionList{});
    if (!table) return DEV_RV_BINDING_FAILURE;

    const std::string path = P11_SkfLibraryPath();
    kv::plat::LibHandle lib = kv::plat::LoadLibraryFile(path);
    if (lib == nullptr) {
        P11LOG(LOG_ERROR, "---->CI_LoadLibrary(%s)[%s]", path.c_str(),
               kv::plat::LastLibraryError().c_str());
        return CKR_GENERAL_ERROR;
    }
    kv::skf::BindSlots(*table, lib, kv::skf::Binder::Pkcs11, &NoteMissing, nullptr);
    _module = lib;
    _FuncList = std::move(table);
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV CUlvarDev::FinalDevEnv() {
    static constexpr const char* kLogFn = "CUlvarDev::FinalDevEnv";
    P11LOG(LOG_TRACE, "in");
    if (_FuncList) {
        kv::skf::Unbind(*_FuncList);  // frees the library held in slot 1
        _FuncList.reset();
    }
    _module = nullptr;
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

std::uint32_t CUlvarDev::ListInto(std::size_t slot, void* handle, const char* member, char** list,
                                  CK_ULONG* size, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::ListInto";
    *list = nullptr;
    *size = 0;
    *count = 0;
    // SKF_EnumDev takes a flag first, the other listings a handle.
    auto call = [&](char* buf, ULONG* len) -> std::uint32_t {
        if (slot == kv::skf::slot::SKF_EnumDev)
            return KV_SKF_CALL(_FuncList.get(), SKF_EnumDev, TRUE, buf, len);
        if (slot == kv::skf::slot::SKF_EnumApplication)
            return KV_SKF_CALL(_FuncList.get(), SKF_EnumApplication, handle, buf, len);
        if (slot == kv::skf::slot::SKF_EnumContainer)
            return KV_SKF_CALL(_FuncList.get(), SKF_EnumContainer, handle, buf, len);
        return KV_SKF_CALL(_FuncList.get(), SKF_EnumFiles, handle, buf, len);
    };
    ULONG need = 0;
    std::uint32_t r = call(nullptr, &need);
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "---->%s. Error Code : 0x%08x", member, r);
        return r;
    }
    if (need == 0) return SAR_OK;
    if (need > kMaxListSize) {  // no listing of names comes near this
        P11LOG(LOG_ERROR, "---->malloc length : %u", need);
        return SAR_MEMORYERR;
    }
    // Two spare NUL bytes: a list without its closing NUL still ends here.
    char* buf = new (std::nothrow) char[static_cast<std::size_t>(need) + 2];
    if (buf == nullptr) {
        P11LOG(LOG_ERROR, "---->malloc length : %u", need);
        return SAR_MEMORYERR;
    }
    std::memset(buf, 0, static_cast<std::size_t>(need) + 2);
    ULONG got = need;
    r = call(buf, &got);
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "---->%s. Error Code : 0x%08x", member, r);
        delete[] buf;
        return r;
    }
    if (got > need) got = need;  // never trust a length beyond the buffer
    std::memset(buf + got, 0, static_cast<std::size_t>(need) + 2 - got);
    CK_ULONG taken = 0;
    const CK_ULONG n = SplitNameList(buf, got, nullptr, 0, &taken);
    *list = buf;
    *size = got;
    *count = n;
    return SAR_OK;
}

std::uint32_t CUlvarDev::dev_EnumDev(char** list, CK_ULONG* size, CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumDev, nullptr, "SKF_EnumDev", list, size, count);
}

std::uint32_t CUlvarDev::dev_EnumApp(void* device, char** list, CK_ULONG* size, CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumApplication, device, "SKF_EnumApplication", list, size,
                    count);
}

std::uint32_t CUlvarDev::dev_EnumFile(void* application, char** list, CK_ULONG* size,
                                      CK_ULONG* count) {
    return ListInto(kv::skf::slot::SKF_EnumFiles, application, "SKF_EnumFiles", list, size, count);
}

std::uint32_t CUlvarDev::dev_EnumToken(char (*rows)[kRowSize], CK_ULONG rowCount, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::dev_EnumToken";
    char* list = nullptr;
    CK_ULONG size = 0, n = 0;
    std::uint32_t r = dev_EnumDev(&list, &size, &n);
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

CK_RV CUlvarDev::EnumDevSlot(CSlotTokenObj** slots, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::EnumDevSlot";
    P11LOG(LOG_TRACE, "in");
    if (!_FuncList) {
        *count = 0;
        P11LOG(LOG_TRACE, "return");
        return CKR_OK;
    }
    const CK_ULONG made = *count < kMaxSlots ? *count : kMaxSlots;
    for (CK_ULONG i = 0; i < made; ++i) slots[i] = new (std::nothrow) CSlotTokenObj(this);
    *count = made;
    _Slotsize = made;
    _CheckIndex = 0;
    for (CK_ULONG i = 0; i < kMaxSlots; ++i)
        P11LOG(LOG_DEBUG, "_devPathFlag[%lu]: %d, _devPathList[%lu]: %s", i, _devPathFlag[i], i,
               _devPathList[i]);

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
        if (slots[j] != nullptr && std::strlen(_devPathList[j]) <= kSlotDevNameMax) {
            slots[j]->SetDevName(_devPathList[j]);
            slots[j]->SetState(CKS_T_EXIST);
        }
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

CK_ULONG CUlvarDev::CheckDevState(char* name) {
    static constexpr const char* kLogFn = "CUlvarDev::CheckDevState";
    if (_Slotsize == 0 || name == nullptr) return CKS_T_ABSENT;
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

bool CUlvarDev::IsSelfDev(const char* name) {
    static constexpr const char* kLogFn = "CUlvarDev::IsSelfDev";
    if (!_FuncList) {
        P11LOG(LOG_ERROR, "----->_FuncList == NULL");
        return false;
    }
    DEVHANDLE dev = nullptr;
    std::uint32_t r = KV_SKF_CALL(_FuncList.get(), SKF_ConnectDev, const_cast<char*>(name), &dev);
    if (r != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_ConnectDev %s [%#x]", name, r);
        return false;
    }
    KV_SKF_CLOSE(_FuncList.get(), SKF_DisConnectDev, dev);
    return true;
}

CK_RV CUlvarDev::GetSlotInfo(const char* name, CK_SLOT_INFO* info) {
    static constexpr const char* kLogFn = "CUlvarDev::GetSlotInfo";
    P11LOG(LOG_TRACE, "in");
    std::memset(info, ' ', sizeof *info);
    PutText(info->slotDescription, sizeof info->slotDescription, "Brenvo Virtual Reader");
    PutText(info->manufacturerID, sizeof info->manufacturerID, "Brenvo Secure Token Co. Ltd.");
    info->flags = name != nullptr && name[0] != '\0' ? CKF_TOKEN_PRESENT : 0;
    info->hardwareVersion = {1, 0};
    info->firmwareVersion = {1, 0};
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV CUlvarDev::SeedRandom(DevTokenCtx*, const CK_BYTE*, CK_ULONG) { return CKR_OK; }

// Provider contexts, the process-wide object lists and the uk_ routines of
// contexts, containers, provider parameters and the user PIN.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/csp_provider.h"
#include "BrenvoCSP/entry/csp_api.h"
#include "BrenvoCSP/csp_records.h"

// The 273-byte container record that selection and creation fill: byte 1
// index, 2 type (0 none, 1 RSA, 2 SM2), 3 exchange-key size code, 4
// signature-key size code, from 17 the container name.
struct CspContainerRecord {
    std::uint8_t bytes[273];
};
inline constexpr std::size_t kContRecType = 2, kContRecExch = 3, kContRecSign = 4,
                             kContRecName = 17;

struct CspProvCtx {
    std::uint32_t magic;
    std::uint32_t flags;
    CspContainerInfo info;
    std::uint32_t posEnumAlgs, posEnumAlgsEx, posEnumConts;
    CSP_HWND clientWnd;
    char containerName[128];
    std::uint32_t containerIndex;
    CspKeyObj signKey;
    CspKeyObj exchKey;
    std::uint32_t newKeySetState;
};

inline constexpr const char* kDefaultContainerName = "Brenvo CSP Container";
inline constexpr const char* kDefaultAppName = "REVA-Zuzivezudiz";
inline constexpr std::size_t kMaxContainerName = 128;

// One list of live objects with its own mutex: a handle is accepted only
// while its object is listed.
class CspObjectList {
public:
    CspObjectList() = default;
    ~CspObjectList() {
        delete items_;
        items_ = nullptr;
    }
    CspObjectList(const CspObjectList&) = delete;
    CspObjectList& operator=(const CspObjectList&) = delete;

    void Add(void* p) {
        std::lock_guard<std::mutex> g(m_);
        if (items_ == nullptr) items_ = new Items;
        items_->set.insert(p);
    }
    // True when p was listed (and is no longer).
    bool Remove(void* p) {
        std::lock_guard<std::mutex> g(m_);
        return items_ != nullptr && items_->set.erase(p) != 0;
    }
    bool Contains(const void* p) {
        std::lock_guard<std::mutex> g(m_);
        return items_ != nullptr && items_->set.count(const_cast<void*>(p)) != 0;
    }
    // Takes every object out of the list (for the final clean-up).
    std::unordered_set<void*> TakeAll() {
        std::lock_guard<std::mutex> g(m_);
        std::unordered_set<void*> out;
        if (items_ != nullptr) out.swap(items_->set);
        return out;
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> g(m_);
        return items_ != nullptr ? items_->set.size() : 0;
    }

    // In a child made by fork, from the provider's fork handler (only the
    // forking thread runs; nothing is allocated, nothing waited for): the
    // lock is made anew and the list starts empty. The parent's list, which
    // one of its threads may have been changing at the fork, is never read
    // again; it and its objects stay as they were, never freed, only kept
    // reachable. So no handle of the parent names an object in the child.
    void ForgetInChild() noexcept {
        new (&m_) std::mutex;
        if (items_ == nullptr) return;
        items_->older = forgotten_;
        forgotten_ = items_;
        items_ = nullptr;
    }

private:
    struct Items {
        std::unordered_set<void*> set;
        Items* older = nullptr;  // the list forgotten at the fork before
    };
    std::mutex m_;
    Items* items_ = nullptr;      // this process's, made at the first Add
    Items* forgotten_ = nullptr;  // the parent processes', the last one first
};

CspObjectList& CspProvList();
CspObjectList& CspKeyList();
CspObjectList& CspHashList();

// Lock A: acquisition, release, provider parameters and signing. A child
// made by fork finds it free, and the lists empty (see prov_context.cpp).
std::recursive_mutex& CspLockA();

// Process-wide enrollment state (under lock A).
extern bool g_PendingEnrollment;
extern char g_PendingEnrollmentContainer[128];

// The listed context behind a handle, or null (the caller answers
// NTE_BAD_UID). The record's magic is checked as well.
CspProvCtx* CspLookupProv(HCRYPTPROV h);
CspKeyObj* CspLookupKey(HCRYPTKEY h);
CspHashObj* CspLookupHash(HCRYPTHASH h);

// Frees every listed object, wiping each, and ends the contexts' use marks
// and closes their SKF devices, without waiting for a token's lock (the
// provider's stop, with no call inside).
void CspFreeAllObjects();

// A new key or hash object, listed; null when memory is short.
CspKeyObj* CspNewKey();
void CspFreeKey(CspKeyObj* key);  // unlisted, wiped and freed
void CspFreeHash(CspHashObj* hash);

// Called after each successful acquisition (under lock A); the watcher
// starts it once per process.
using CspAcquiredHook = void (*)();
void CspSetAcquiredHook(CspAcquiredHook hook);

// ---- the uk_ routines --------------------------------------------------------

std::uint32_t uk_AcquireContext(HCRYPTPROV* phProv, const char* pszContainer,
                                std::uint32_t dwFlags);
std::uint32_t uk_ReleaseContext(HCRYPTPROV hProv, std::uint32_t dwFlags);
std::uint32_t uk_GetProvParam(HCRYPTPROV hProv, std::uint32_t dwParam, std::uint8_t* pbData,
                              std::uint32_t* pcbDataLen, std::uint32_t dwFlags);
std::uint32_t uk_SetProvParam(HCRYPTPROV hProv, std::uint32_t dwParam, const std::uint8_t* pbData);
std::uint32_t uk_VerifyUserPin(CspProvCtx* ctx, bool allowCached);
std::uint32_t uk_GetUserKey(HCRYPTPROV hProv, std::uint32_t dwKeySpec, HCRYPTKEY* phUserKey);
std::uint32_t uk_DestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
std::uint32_t uk_CPGenRandom(HCRYPTPROV hProv, std::uint32_t len, std::uint8_t* buf);

// Application part of the container-name syntax: name NUL app NUL
// "MultApp" NUL. The bytes after the name's NUL are read only when the
// first of them is not 0, and never more than 33 bytes of the application
// part. Empty when absent or not well formed.
std::string ParseAppFromContainerName(const char* pszContainer);

// ---- containers ----------------------------------------------------------------

std::uint32_t ProcessAppNameByContainer(const char* name, std::uint32_t flags,
                                        CspContainerInfo* info);
std::uint32_t uk_SelectContainer(const char* name, std::uint32_t flags, CspContainerInfo* info,
                                 CspContainerRecord* rec);
std::uint32_t uk_CreateContainer(const char* name, std::uint32_t flags, CspContainerInfo* info,
                                 CspContainerRecord* rec);
// flags: the acquisition's (CRYPT_SILENT refuses the PIN dialog).
std::uint32_t uk_DeleteContainer(CspContainerInfo* info, CspContainerRecord* rec,
                                 std::uint32_t flags = 0);
// Removes the application's containers that hold no key and no certificate
// and that no provider context (of any process of the user) holds open.
std::uint32_t DeleteOtherContWithoutCert(CspContainerInfo* info, bool pendingEnrollment);
// Closes the handles and ends the record's use mark.
void CloseContHandles(CspContainerInfo* info);
// Ends the record's use mark only (when it holds one).
void DropContainerUseMark(CspContainerInfo* info);
// The record's use mark on this container of its token and application
// (kept in the record until CloseContHandles); best effort.
void CspMarkContainerInUse(CspContainerInfo* info, const char* container);

// ---- the provider's PIN-cache routines (lock B, one shared-record session) ------

bool CspPinCache_Lookup(CspContainerInfo* info);
void CspPinCache_Store(CspContainerInfo* info);
// kind 2: the slot of the record's application; kind 3: the whole entry of
// the named device (name given).
void CspPinCache_Remove(const char* deviceName, CspContainerInfo* info, int kind);
// Drops the entries whose serial number no present token has; adds none.
void CspPinCache_SyncSerials(const std::vector<std::string>& serials);

// ---- the provider name -------------------------------------------------------

// "BRENVO FOR Kalvio CSP v1.1.0" in wide characters with its zero.
void CspCopyName(CSP_WCHAR* out);
inline constexpr const char* kCspNameAnsi = kv::kCspProviderName;

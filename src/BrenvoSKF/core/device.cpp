/*
 * Opens and closes tokens through the device library's function list. On open it reads the token's
 * index area to choose between a one-app and a multi-app layout. It also sends APDUs, copies out
 * their answer data, and keeps one cross-process DeviceMutex per token name in a cache. The label,
 * serial, APDU and DF_ mutex calls all refuse a DevCtx whose pCtx is null, so DF_OpenDev must have
 * succeeded first. The cache is made on first use under g_cacheMade, kept until
 * CloseDeviceMutexes, and dropped in a forked child. RemovedOr turns unexpected errors into
 * SAR_DEVICE_REMOVED once the token is no longer listed.
 */
#include "core/device.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <strings.h>
#include <new>
#include <string>

#include "access/access_api.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "core/listener.h"
#include "platform/descriptors.h"
#include "platform/device/device_mutex.h"
#include "platform/named_mutex.h"
#include "platform/waits.h"

namespace skf {
namespace {

// These give the file and offset of the 576-byte area read on open. kBlockHeader is the exact
// first nine bytes that area must hold for the multi-app layout, and its bytes 1 and 2 equal
// kProductNid, the value DF_OpenDev compares first.
constexpr uint8_t kIndexFile[2] = {0x05, 0x09};
constexpr uint32_t kBlockOffset = 0x980;
constexpr uint32_t kBlockSize = 576;
constexpr uint8_t kBlockHeader[9] = {0x01, 0x28, 0x7A, 0x08, 0x08, 0x08, 'G', ' ', 0x00};
constexpr uint32_t kProductNid = 0x287A;
// Room for 1024 data bytes plus the two leading and two trailing bytes that CopyAnswerData strips.
constexpr uint32_t kAnswerRoom = 1024 + 4;

// The DeviceMutex objects opened by this library, one per name, kept open
// until the library stops (a thread may hold one across calls).
struct MutexCache {
    // lock guards byName; g_cacheMade guards only the creation of the cache itself.
    std::mutex lock;
    std::map<std::string, std::unique_ptr<kv::plat::NamedMutex>> byName;
};
std::mutex g_cacheMade;
MutexCache* g_cache = nullptr;  // freed by CloseDeviceMutexes when the library stops
// The cache is created lazily under g_cacheMade. The reference is used after that guard is
// dropped, so it stays valid only while CloseDeviceMutexes is not running.
MutexCache& Mutexes() {
    std::lock_guard<std::mutex> g(g_cacheMade);
    if (g_cache == nullptr) g_cache = new MutexCache;
    return *g_cache;
}

// These flags make DF_WaitMutex and DF_ReleaseMutex each log the mutex name on their first call
// only. exchange lets exactly one caller see true.
std::atomic<bool> g_firstWait{true};
std::atomic<bool> g_firstRelease{true};

// "Global\" and the device path from its sixth character: the name under
// which the device library keeps the token's DeviceMutex.
std::string MutexNameOfPath(const char* devPath) {
    std::size_t len = ::strnlen(devPath, kDevPathSize);
    std::string path(devPath, len);
    return "Global\\" + (path.size() > 5 ? path.substr(5) : std::string());
}
std::string MutexNameOf(const DevCtx* dev) { return MutexNameOfPath(dev->szDevPath); }

// The DeviceMutex of the token, opened (never created) on first use, where
// the device library keeps it (the token's lock folder).
kv::plat::NamedMutex* OpenDeviceMutex(const char* devPath, uint32_t* error) {
    // The full path goes to the platform opener, but the cache is keyed by the derived name. Two
    // paths that differ only in their first five characters therefore share one cached mutex.
    const std::string path(devPath, ::strnlen(devPath, kDevPathSize));
    const std::string name = MutexNameOfPath(devPath);
    MutexCache& c = Mutexes();
    // The whole find, open and insert sequence runs under c.lock, so two threads cannot both open
    // and insert the same name.
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.byName.find(name);
    if (it != c.byName.end()) return it->second.get();
    auto m = std::make_unique<kv::plat::NamedMutex>();
    kv::plat::OpenResult r = kv::plat::dev::OpenDeviceMutex(path, *m, false);
    if (r != kv::plat::OpenResult::Opened) {
        *error = static_cast<uint32_t>(r) + 1;
        return nullptr;
    }
    kv::plat::NamedMutex* p = m.get();
    // Ownership moves into the map, and the raw pointer returned stays valid until the cache is
    // deleted.
    c.byName.emplace(name, std::move(m));
    return p;
}

// An answer frame carries two leading and two trailing bytes around its data. For example,
// answerLen 10 copies 6 bytes from answer[2] to answer[7]. A null out or a short *outLen gets the
// needed size back in *outLen with SAR_BUFFER_TOO_SMALL. An answer shorter than 4 bytes is
// SAR_FAIL, and *outLen is left untouched.
uint32_t CopyAnswerData(const uint8_t* answer, uint32_t answerLen, uint8_t* out, uint32_t* outLen) {
    if (answerLen < 4) return SAR_FAIL;
    uint32_t n = answerLen - 4;
    if (out == nullptr || *outLen < n) {
        *outLen = n;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, answer + 2, n);
    *outLen = n;
    return 0;
}

}  // namespace

// The thread's pthread_t is widened to 64 bits; this value is compared with a device's lockOwner.
uint64_t CurrentThreadId() { return static_cast<uint64_t>(pthread_self()); }

// paths is passed to the library as one flat buffer of room slots, each kDevPathSize bytes long.
// The buffer is zeroed first so that unfilled slots read as empty strings. n carries the room in
// and the library's count out, and the count kept is capped at room.
uint32_t EnumTokenPaths(char (*paths)[kDevPathSize], uint32_t room, uint32_t* count) {
    *count = 0;
    if (g_FuncList == nullptr) return SAR_FAIL;
    DWORD n = room;
    std::memset(paths, 0, static_cast<std::size_t>(room) * kDevPathSize);
    uint32_t rc = g_FuncList->EnumToken(&paths[0][0], &n);
    if (rc != 0) return rc;
    *count = n > room ? room : n;
    return 0;
}

// Answers true whenever the listing cannot be trusted: no free descriptor, no memory, an
// enumeration error, or a full list of 32. Removal is therefore reported only from a complete
// listing that lacks the path. Paths are compared without regard to case.
bool TokenListed(const char* devPath) {
    // Without a free descriptor the listing misses tokens that are there.
    if (!kv::plat::DescriptorFree()) return true;
    constexpr uint32_t kRoom = 32;
    std::unique_ptr<char[][kDevPathSize]> paths(new (std::nothrow) char[kRoom][kDevPathSize]);
    if (!paths) return true;
    uint32_t count = 0;
    if (EnumTokenPaths(paths.get(), kRoom, &count) != 0) return true;
    if (count >= kRoom) return true;  // more than the room: not all were seen
    for (uint32_t i = 0; i < count; ++i)
        if (::strncasecmp(paths[i], devPath, kDevPathSize) == 0) return true;
    return false;
}

// Success, and the codes that describe the caller's input or a PIN state, pass through unchanged.
// Any other error is checked against the device behind handle. For example, SAR_FAIL on a handle
// whose path is no longer enumerated becomes SAR_DEVICE_REMOVED, while the same SAR_FAIL with the
// path still listed stays SAR_FAIL.
ULONG RemovedOr(ULONG rc, const void* handle) {
    switch (rc) {
        case SAR_OK:
        case SAR_DEVICE_REMOVED:
        case SAR_INVALIDHANDLEERR:
        case SAR_INVALIDPARAMERR:
        case SAR_NAMELENERR:
        case SAR_BUFFER_TOO_SMALL:
        case SAR_NOTSUPPORTYETERR:
        case SAR_PIN_INCORRECT:
        case SAR_PIN_LOCKED:
        case SAR_PIN_LEN_RANGE:
            return rc;
        default:
            break;
    }
    HandleUse use;
    const auto* dev = static_cast<const DevCtx*>(use.TakeDeviceOf(handle));
    // When no device is found for the handle, or its path is empty, rc is kept, since there is
    // nothing to look up.
    if (dev == nullptr || dev->szDevPath[0] == '\0' || TokenListed(dev->szDevPath)) return rc;
    SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "device %s removed, err[%#x] answered as [%#x]",
                 dev->szDevPath, rc, SAR_DEVICE_REMOVED);
    return SAR_DEVICE_REMOVED;
}

uint32_t DF_OpenDev(const char* szDevPath, DevCtx* dev) {
    if (dev == nullptr)
        return NullPointer("DF_OpenDev", "pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    SKF_MODLOG_F(kFileDevFunc, LOG_DEBUG, "%s start...", "DF_OpenDev");
    if (g_FuncList == nullptr || g_SelectReadFile == nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "device library not loaded err[%#x]...", SAR_FAIL);
        return SAR_FAIL;
    }
    // The path is truncated to one byte less than the field so it always ends in a terminator; a
    // null szDevPath gives an empty path.
    std::memset(dev->szDevPath, 0, sizeof dev->szDevPath);
    if (szDevPath != nullptr) std::strncpy(dev->szDevPath, szDevPath, sizeof dev->szDevPath - 1);
    uint32_t rc = g_FuncList->OpenToken(dev->szDevPath, &dev->pCtx);
    if (rc != 0) {
        dev->pCtx = nullptr;
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "g_FuncList[0]->OpenToken err[%#x]...", rc);
        return rc;
    }
    uint8_t block[kBlockSize] = {};
    uint32_t len = kBlockSize;
    // len carries the room in and the byte count out; the area is read only after OpenToken has
    // filled pCtx.
    rc = g_SelectReadFile(dev, 0, kIndexFile, kBlockOffset, block, &len);
    if (rc == 0 && len != kBlockSize) rc = SAR_FAIL;  // a short area is no area of ours
    if (rc != 0) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "g_SelectReadFile err[%#x]...", rc);
    } else if (block[1] == 0x28 && block[2] == 0x7A) {
        if (std::memcmp(block, kBlockHeader, sizeof kBlockHeader) != 0) {
            SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "app version support 0x%02x read is 0x%02x", 1,
                         block[0]);
            rc = SAR_FAIL;
        } else {
            dev->bOneApp = 0;
            rc = MultApp_UpdateBelongTo(dev, block, kBlockSize);
            if (rc != 0)
                SKF_MODLOG_F(kFileDevFunc, LOG_ERROR,
                             "Update Container and File Belong To App When Open Device err[%#x]...",
                             rc);
        }
    } else if (block[0] == kBlockHeader[0] && std::memcmp(block + 3, kBlockHeader + 3, 6) == 0) {
        // This branch is taken when the header matches apart from bytes 1 and 2, which means a
        // different product's area.
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "nid support 0x%04x read is 0x%02x%02x", kProductNid,
                     block[1], block[2]);
        rc = SAR_FAIL;
    } else {
        // When the first 32 bytes all equal byte 0 (all 0x00 or all 0xFF, for example), the area
        // is unused and the one-app layout is chosen; any other content fails.
        bool blank = true;
        for (int i = 1; i < 32; ++i) blank = blank && block[i] == block[0];
        if (blank) {
            SKF_MODLOG_F(kFileDevFunc, LOG_DEBUG, "as one app case");
            dev->bOneApp = 1;
        } else {
            SKF_MODLOG_F(
                kFileDevFunc, LOG_ERROR,
                "nid support 0x%04x read is 0x%02x%02x, app version support 0x%02x read is 0x%02x",
                kProductNid, block[1], block[2], 1, block[0]);
            rc = SAR_FAIL;
        }
    }
    // CloseToken's result is ignored here, so the caller gets the original failure code.
    if (rc != 0) {
        // The token was opened here: it is closed again here.
        g_FuncList->CloseToken(dev->pCtx);
        dev->pCtx = nullptr;
        return rc;
    }
    SKF_MODLOG_F(kFileDevFunc, LOG_DEBUG, "%s end...", "DF_OpenDev");
    return 0;
}

uint32_t DF_CloseDev(DevCtx* dev) {
    // A device that is absent or already closed counts as closed. pCtx is cleared only when
    // CloseToken succeeds, so a failed close can be tried again.
    if (dev == nullptr || dev->pCtx == nullptr) return 0;
    if (g_FuncList == nullptr) return SAR_FAIL;
    uint32_t rc = g_FuncList->CloseToken(dev->pCtx);
    if (rc == 0) dev->pCtx = nullptr;
    return rc;
}

uint32_t DF_CloseDevNoWait(DevCtx* dev) {
    // This follows the same rules as DF_CloseDev; only the library function used to close differs.
    if (dev == nullptr || dev->pCtx == nullptr) return 0;
    if (g_FuncList == nullptr) return SAR_FAIL;
    // A device library without it closes the token as its callers do.
    const uint32_t rc = g_CloseTokenNoWait != nullptr ? g_CloseTokenNoWait(dev->pCtx)
                                                      : g_FuncList->CloseToken(dev->pCtx);
    if (rc == 0) dev->pCtx = nullptr;
    return rc;
}

void FreeDevCtx(DevCtx* dev) {
    // This does not close the token, so the caller must run DF_CloseDev first, as ReleaseAtStop
    // does.
    if (dev == nullptr) return;
    dev->Tag = 0;
    delete dev;
}

uint32_t DF_SetDevLabel(DevCtx* dev, const char* szLabel) {
    if (dev == nullptr)
        return NullPointer("DF_SetDevLabel", "pDevCtx", __LINE__, SAR_INVALIDHANDLEERR,
                           kFileDevFunc);
    if (dev->pCtx == nullptr)
        return NullPointer("DF_SetDevLabel", "pDevCtx->pCtx", __LINE__, SAR_INVALIDHANDLEERR,
                           kFileDevFunc);
    if (szLabel == nullptr)
        return NullPointer("DF_SetDevLabel", "szLabel", __LINE__, SAR_INVALIDPARAMERR,
                           kFileDevFunc);
    // The scan stops at kLabelMax+1 characters, so a label of exactly kLabelMax characters passes
    // and anything longer gets SAR_NAMELENERR.
    std::size_t len = ::strnlen(szLabel, kLabelMax + 1);
    if (len > kLabelMax) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "len err");
        return SAR_NAMELENERR;
    }
    if (g_FuncList == nullptr) return SAR_FAIL;
    return g_FuncList->SetDevLabel(dev->pCtx, szLabel, static_cast<DWORD>(len));
}

uint32_t DF_GetDevLabel(DevCtx* dev, char* szLabel) {
    if (dev == nullptr)
        return NullPointer("DF_GetDevLabel", "pDevCtx", __LINE__, SAR_INVALIDHANDLEERR,
                           kFileDevFunc);
    if (dev->pCtx == nullptr)
        return NullPointer("DF_GetDevLabel", "pDevCtx->pCtx", __LINE__, SAR_INVALIDHANDLEERR,
                           kFileDevFunc);
    if (szLabel == nullptr)
        return NullPointer("DF_GetDevLabel", "szLabel", __LINE__, SAR_INVALIDPARAMERR,
                           kFileDevFunc);
    if (g_FuncList == nullptr) return SAR_FAIL;
    // szLabel must hold kLabelRoom bytes. The length the library writes back is not passed on.
    DWORD len = kLabelRoom;
    return g_FuncList->GetDevLabel(dev->pCtx, szLabel, &len);
}

uint32_t DF_SendApdu(DevCtx* dev, const uint8_t* apdu, uint32_t apduLen, uint8_t* data,
                     uint32_t* pulDataLen) {
    // A null data pointer is allowed: CopyAnswerData then reports the needed size with
    // SAR_BUFFER_TOO_SMALL. The answer buffer is wiped either way.
    if (dev == nullptr || dev->pCtx == nullptr || apdu == nullptr || pulDataLen == nullptr)
        return kNullContext;
    if (g_FuncList == nullptr) return SAR_FAIL;
    uint8_t answer[kAnswerRoom];
    DWORD answerLen = sizeof answer;
    uint32_t rc = g_FuncList->SendAPDUCmd(dev->pCtx, apdu, apduLen, answer, &answerLen);
    if (rc == 0) rc = CopyAnswerData(answer, answerLen, data, pulDataLen);
    std::memset(answer, 0, sizeof answer);
    return rc;
}

uint32_t DF_GetDevSN(DevCtx* dev, char* szSN) {
    if (dev == nullptr)
        return NullPointer("DF_GetDevSN", "pDevCtx", __LINE__, SAR_INVALIDHANDLEERR, kFileDevFunc);
    if (dev->pCtx == nullptr)
        return NullPointer("DF_GetDevSN", "pDevCtx->pCtx", __LINE__, SAR_INVALIDHANDLEERR,
                           kFileDevFunc);
    if (szSN == nullptr)
        return NullPointer("DF_GetDevSN", "szSN", __LINE__, SAR_INVALIDPARAMERR, kFileDevFunc);
    if (g_FuncList == nullptr) return SAR_FAIL;
    const uint8_t apdu[5] = {0xB0, 0x61, 0x00, 0x00, 0x3F};
    uint8_t answer[128];
    DWORD answerLen = sizeof answer;
    uint32_t rc = g_FuncList->SendAPDUCmd(dev->pCtx, apdu, sizeof apdu, answer, &answerLen);
    // An answer under 4 bytes is treated as a failure even when rc is 0.
    if (rc != 0 || answerLen < 4) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "SendAPDUCmd err[%#x]", rc);
        return SAR_FAIL;
    }
    // szSN must have room for kSerialMax bytes. The name passed to the listener is measured only
    // within the n bytes copied.
    uint32_t n = answerLen - 4;
    if (n > kSerialMax) n = kSerialMax;
    std::memcpy(szSN, answer + 2, n);
    // Whichever call reads a token's name first tells the listener, so that
    // the token's removal is told by it.
    NoteTokenSerial(dev->szDevPath, szSN, ::strnlen(szSN, n));
    return 0;
}

uint32_t DF_WaitMutex(DevCtx* dev, uint32_t ulTimeOut) {
    if (dev == nullptr)
        return NullPointer("DF_WaitMutex", "pDevCtx", __LINE__, SAR_INVALIDHANDLEERR, kFileDevFunc);
    if (dev->pCtx == nullptr)
        return NullPointer("DF_WaitMutex", "pDevCtx->pCtx", __LINE__, SAR_INVALIDHANDLEERR,
                           kFileDevFunc);
    std::string name = MutexNameOf(dev);
    if (g_firstWait.exchange(false))
        SKF_MODLOG_F(kFileDevFunc, LOG_DEBUG, "szMutexName:%s", name.c_str());
    uint32_t error = 0;
    kv::plat::NamedMutex* m = OpenDeviceMutex(dev->szDevPath, &error);
    if (m == nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "OpenMutex:%s ERR[%#x]", name.c_str(), error);
        return SAR_FAIL;
    }
    // A timeout and a failure both end in SAR_FAIL, and the two are told apart only in the log.
    kv::plat::WaitResult r = m->Wait(ulTimeOut);
    if (r == kv::plat::WaitResult::Acquired) return 0;
    if (r == kv::plat::WaitResult::Abandoned) {
        // Its holder died, or another user of the token wrote into the
        // mutex's file: it is ours now, taken over as the device library does
        // (a token's users cannot make each other fail).
        SKF_MODLOG_F(kFileDevFunc, LOG_INFO, "WaitForSingleObject:%s abandoned, taken over",
                     name.c_str());
        DF_SettleAbandoned(dev);
        return 0;
    }
    SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "WaitForSingleObject:%s err[%#x]", name.c_str(),
                 r == kv::plat::WaitResult::Timeout ? 0x102u : 0xFFFFFFFFu);
    return SAR_FAIL;
}

void DF_SettleAbandoned(DevCtx* dev) {
    // Only this waiter learns that the holder died, perhaps in the middle of
    // a store write: what it left is settled now, under this hold, by the
    // device library that keeps the store. A settling that fails (the token
    // pulled) is tried again at this process's next access to the records;
    // the caller's own call goes on and meets the token as it is.
    if (g_SettleAbandoned == nullptr) return;
    // The result is only logged, and the caller still holds the mutex.
    const uint32_t rc = g_SettleAbandoned(dev->pCtx);
    if (rc != 0) SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "ukSettleAbandoned err[%#x]", rc);
}

uint32_t DF_ReleaseMutex(DevCtx* dev) {
    if (dev == nullptr)
        return NullPointer("DF_ReleaseMutex", "pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    if (dev->pCtx == nullptr)
        return NullPointer("DF_ReleaseMutex", "pDevCtx->pCtx", __LINE__, kNullContext,
                           kFileDevFunc);
    std::string name = MutexNameOf(dev);
    if (g_firstRelease.exchange(false))
        SKF_MODLOG_F(kFileDevFunc, LOG_DEBUG, "szMutexName:%s", name.c_str());
    uint32_t error = 0;
    kv::plat::NamedMutex* m = OpenDeviceMutex(dev->szDevPath, &error);
    if (m == nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "OpenMutex:%s ERR[%#x]", name.c_str(), error);
        // Unlike DF_WaitMutex, this returns the open error itself rather than SAR_FAIL. The result
        // of Release is not checked.
        return error;
    }
    m->Release();
    return 0;
}

uint32_t DF_Transmit(DevCtx* dev, const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbData,
                     uint32_t* pulDataLen) {
    if (dev == nullptr || dev->pCtx == nullptr || pbCommand == nullptr || pbData == nullptr ||
        pulDataLen == nullptr)
        return kNullContext;
    // The command must be 4 to 1024 bytes long. Unlike DF_SendApdu, pbData must not be null, and
    // library errors are logged.
    if (ulCommandLen < 4 || ulCommandLen > 1024) return SAR_INDATALENERR;
    if (g_FuncList == nullptr) return SAR_FAIL;
    uint8_t answer[kAnswerRoom];
    DWORD answerLen = sizeof answer;
    uint32_t rc = g_FuncList->SendAPDUCmd(dev->pCtx, pbCommand, ulCommandLen, answer, &answerLen);
    if (rc != 0) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "SendAPDUCmd err[%#x]", rc);
    } else {
        rc = CopyAnswerData(answer, answerLen, pbData, pulDataLen);
    }
    std::memset(answer, 0, sizeof answer);
    return rc;
}

// One mapping per mutex in this library: a thread that takes it here and
// again deeper down goes through the same object.
int WaitDeviceMutexByPath(const char* devPath, uint32_t sliceMs, bool (*stop)(), bool* abandoned) {
    *abandoned = false;
    uint32_t error = 0;
    kv::plat::NamedMutex* m = OpenDeviceMutex(devPath, &error);
    if (m == nullptr) return 2;
    // The wait runs in slices of sliceMs so that stop() is polled between them. It returns 2 when
    // the mutex cannot be opened, and 0 on Acquired or Abandoned, with *abandoned set and the
    // settling left to the caller. It returns 1 on Failed or when stop() answers true after a
    // timed-out slice. For example, with a sliceMs of 100 and stop() true after the third timeout,
    // it returns 1 after about 300 ms.
    for (;;) {
        kv::plat::WaitResult r = m->Wait(sliceMs);
        *abandoned = r == kv::plat::WaitResult::Abandoned;
        if (r == kv::plat::WaitResult::Acquired || *abandoned) return 0;
        if (r == kv::plat::WaitResult::Failed || stop()) return 1;
    }
}

void ReleaseDeviceMutexByPath(const char* devPath) {
    uint32_t error = 0;
    // If the mutex cannot be opened, nothing is released and no error is reported.
    if (kv::plat::NamedMutex* m = OpenDeviceMutex(devPath, &error)) m->Release();
}

void ForgetDeviceMutexesInChild() {
    // The parent's cache is left as it was: another of its threads may have
    // been changing it at the fork. The child opens the mutexes anew.
    new (&g_cacheMade) std::mutex;
    g_cache = nullptr;
}

void CloseDeviceMutexes() {
    // Deleting the cache closes each cached NamedMutex through its unique_ptr. A later Mutexes()
    // call would make a new, empty cache.
    std::lock_guard<std::mutex> g(g_cacheMade);
    delete g_cache;
    g_cache = nullptr;
}

}  // namespace skf

// Device management: enumerate, connect, disconnect, state, label, device
// information, lock, unlock, raw commands and device events. Tokens are
// named by serial number here and by device path in the device library;
// these functions translate by opening every token in turn.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/client_settings.h"
#include "common/pin_cache.h"
#include "core/device.h"
#include "core/devlib.h"
#include "core/devmgmt_api.h"
#include "core/frame.h"
#include "core/listener.h"
#include "platform/text.h"

namespace {

using namespace skf;

constexpr uint32_t kEnumRoom = 16;     // SKF_EnumDev lists at most 16 tokens
constexpr uint32_t kConnectRoom = 32;  // connect and state look at up to 32

// Zero-filled heap record; null when memory runs out.
DevCtx* NewDevCtx() {
    auto* dev = new (std::nothrow) DevCtx;
    if (dev != nullptr) std::memset(dev, 0, sizeof *dev);
    return dev;
}

// Walks the tokens for connect and state: opens each in dev, reads its
// serial number behind its path in the entry (path NUL serial NUL, the
// PIN cache's device form), and stops with the token open when the name
// matches (stopOnMatch) or closes it. *found: the token matched.
uint32_t FindToken(const char* fn, const char* szName, DevCtx* dev, bool stopOnMatch, bool* found) {
    *found = false;
    std::vector<char> entries(static_cast<std::size_t>(kConnectRoom) * kDevPathSize, 0);
    auto* paths = reinterpret_cast<char(*)[kDevPathSize]>(entries.data());
    uint32_t count = 0;
    uint32_t rc = EnumTokenPaths(paths, kConnectRoom, &count);
    if (rc != 0) return SKF_FAILED_AS("DF_EnumDev err", rc, SAR_FAIL);
    for (uint32_t i = 0; i < count; ++i)
        SKF_MODLOG(LOG_DEBUG, "szDevList[%d][%s]", static_cast<int>(i), paths[i]);
    // A token that cannot be opened or read now is passed over, so that it
    // keeps nobody from the others; it fails the call only when the name
    // was not found elsewhere (it may be that token).
    uint32_t result = 0;
    for (uint32_t i = 0; i < count && !*found; ++i) {
        rc = DF_OpenDev(paths[i], dev);
        if (rc != 0) {
            SKF_MODLOG(LOG_ERROR, "DF_OpenDev err[%#x]", rc);
            result = SAR_FAIL;
            continue;
        }
        // The device library lower-cases the path it opens; the entry follows.
        std::memcpy(paths[i], dev->szDevPath, kDevPathSize);
        paths[i][kDevPathSize - 1] = 0;
        char sn[kSerialRoom] = {};
        rc = DF_GetDevSN(dev, sn);
        if (rc != 0) {
            SKF_MODLOG(LOG_ERROR, "DF_GetDevSN err[%#x]", rc);
            DF_CloseDev(dev);
            result = SAR_FAIL;
            continue;
        }
        // The serial number behind the path's NUL, within the entry.
        std::size_t pathLen = ::strnlen(paths[i], kDevPathSize);
        std::size_t snLen = ::strnlen(sn, sizeof sn);
        if (pathLen + 1 + snLen < kDevPathSize) std::memcpy(paths[i] + pathLen + 1, sn, snLen);
        bool match = kv::plat::AsciiEqualNoCase(szName, sn) ||
                     kv::plat::AsciiEqualNoCase(szName, dev->szDevPath);
        if (match) *found = true;
        if (!(match && stopOnMatch)) DF_CloseDev(dev);
    }
    (void)fn;
    PinCache_SyncDevices(entries.data(), count);
    return *found ? 0 : result;
}

}  // namespace

ULONG iSKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent) {
    SKF_CHECK_ARG(szDevName);
    SKF_CHECK_ARG(pulDevNameLen);
    SKF_CHECK_ARG(pulEvent);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "pulDevNameLen:[%d]", static_cast<int>(*pulDevNameLen));
    uint32_t rc = Dev_WaitForEvent(szDevName, pulDevNameLen, pulEvent);
    if (rc != 0) return SKF_FAILED("Dev_WaitForEvent err", rc);
    if (*pulEvent != kDevEventNone)
        SKF_MODLOG(LOG_DEBUG, "szDevName:[%s], pulDevNameLen:[%d], pulEvent:[%d]", szDevName,
                   static_cast<int>(*pulDevNameLen), static_cast<int>(*pulEvent));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_CancelWaitForDevEvent() {
    SKF_MODLOG_START();
    Dev_CancelWait();
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    SKF_CHECK_ARG(pulSize);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "bPresent:[%d], pulSize:[%d]", static_cast<int>(bPresent),
               static_cast<int>(*pulSize));
    char paths[kEnumRoom][kDevPathSize];
    uint32_t count = 0;
    uint32_t rc = EnumTokenPaths(paths, kEnumRoom, &count);
    if (rc != 0) return SKF_FAILED_AS("DF_EnumDev err", rc, SAR_FAIL);
    std::string list;
    // A token that cannot be opened or read now (stalled, busy with another
    // process, pulled meanwhile) is left out, so that it costs the others
    // nothing: listed absent until it answers again.
    for (uint32_t i = 0; i < count; ++i) {
        DevCtx tmp{};
        rc = DF_OpenDev(paths[i], &tmp);
        if (rc != 0) {
            SKF_MODLOG(LOG_ERROR, "DF_OpenDev err[%#x]", rc);
            continue;
        }
        char sn[kSerialRoom] = {};
        rc = DF_GetDevSN(&tmp, sn);
        DF_CloseDev(&tmp);
        if (rc != 0) {
            SKF_MODLOG(LOG_ERROR, "DF_GetDevSN err[%#x]", rc);
            continue;
        }
        SKF_MODLOG(LOG_DEBUG, "%s", sn);
        list.append(sn, ::strnlen(sn, sizeof sn));
        list.push_back('\0');
    }
    if (list.empty()) list.push_back('\0');
    list.push_back('\0');
    ULONG size = static_cast<ULONG>(list.size());
    if (szNameList == nullptr) {
        *pulSize = size;
        SKF_MODLOG(LOG_DEBUG, "%s end length[%d]...", __func__, static_cast<int>(size));
        return SAR_OK;
    }
    if (*pulSize < size) {
        *pulSize = size;
        SKF_MODLOG(LOG_ERROR, "data buffer too short");
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(szNameList, list.data(), size);
    *pulSize = size;
    SKF_MODLOG_HEX("szNameList", szNameList, size);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    SKF_CHECK_ARG(szName);
    SKF_CHECK_ARG(phDev);
    SKF_MODLOG_START();
    DevCtx* dev = NewDevCtx();
    if (dev == nullptr) return SKF_FAILED("malloc err", SAR_MEMORYERR);
    ClientIni_Load(&dev->Settings);
    bool found = false;
    uint32_t rc = FindToken(__func__, szName, dev, true, &found);
    if (rc != 0) {
        FreeDevCtx(dev);
        return rc;
    }
    if (!found) {
        SKF_MODLOG(LOG_ERROR, "devname %s not found err[%#x]", szName, 0u);
        FreeDevCtx(dev);
        return SAR_FAIL;
    }
    dev->Tag = kTagDev;
    if (RegisterHandle(dev, kTagDev) != SAR_OK) {
        DF_CloseDev(dev);
        FreeDevCtx(dev);
        SKF_MODLOG(LOG_ERROR, "malloc err[%#x]", SAR_MEMORYERR);
        return SAR_MEMORYERR;
    }
    *phDev = dev;
    SKF_MODLOG(LOG_DEBUG, "*phDev:[%#lx]", reinterpret_cast<unsigned long>(dev));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DisConnectDev(DEVHANDLE hDev) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%#lx]", reinterpret_cast<unsigned long>(hDev));
    if (dev->bLocked) {
        SKF_MODLOG(LOG_ERROR, "Locked device can't be disconnected");
        return SAR_FAIL;
    }
    // From here no call gets in on the device or a handle made under it.
    // The token is closed now when no other call is inside, so that a
    // failure leaves the handle as it was; else the last of those calls
    // closes it when it returns (their records stay valid until then).
    uint32_t inside = 0;
    if (!devUse.CloseAlone(&inside)) return HandleInvalid(__func__, __LINE__);
    if (inside == 0 && dev->pCtx != nullptr) {
        uint32_t rc = DF_CloseDev(dev);
        if (rc != 0) {
            devUse.Reopen();
            return SKF_FAILED_AS("DF_CloseDev err", rc, SAR_FAIL);
        }
    }
    devUse.CloseBelow();  // the record goes when this call returns, or with the last use
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    SKF_CHECK_ARG(szDevName);
    SKF_CHECK_ARG(pulDevState);
    SKF_MODLOG_START();
    DevCtx* dev = NewDevCtx();
    if (dev == nullptr) return SKF_FAILED("malloc err", SAR_MEMORYERR);
    ClientIni_Load(&dev->Settings);
    bool found = false;
    uint32_t rc = FindToken(__func__, szDevName, dev, false, &found);
    FreeDevCtx(dev);
    if (rc != 0) return rc;
    *pulDevState = found ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    SKF_MODLOG(LOG_DEBUG, "pulDevState:[%d]", static_cast<int>(*pulDevState));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(szLabel);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%#lx], szLabel:[%s]", reinterpret_cast<unsigned long>(hDev),
               szLabel);
    uint32_t rc = DF_SetDevLabel(dev, szLabel);
    // A label too long is named as such; every other failure is SAR_FAIL.
    if (rc != 0)
        return SKF_FAILED_AS("DF_SetDevLabel err", rc,
                             rc == SAR_NAMELENERR ? SAR_NAMELENERR : SAR_FAIL);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(pDevInfo);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%#lx]", reinterpret_cast<unsigned long>(hDev));
    if (g_FuncList == nullptr || dev->pCtx == nullptr) return SAR_FAIL;
    UkDevInfo info{};
    info.flags = 0x1F;
    uint32_t rc = g_FuncList->GetDevInfo(dev->pCtx, &info);
    if (rc != 0) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "GetDevInfo err[%#x]", rc);
        return SKF_FAILED("DF_GetDevInfo ERR", SAR_FAIL);
    }
    SKF_MODLOG_HEX("UkDevInfo", &info, sizeof info);
    SKF_MODLOG_HEX("version", info.version, sizeof info.version);
    DEVINFO out;
    std::memcpy(&out, pDevInfo, sizeof out);  // the shell has cleared it
    out.Version.major = 1;
    out.Version.minor = 0;
    static const char kMaker[] = "Tovren UKey";
    std::memset(out.Manufacturer, 0, sizeof out.Manufacturer);
    std::memcpy(out.Manufacturer, kMaker, sizeof kMaker);
    std::memset(out.Issuer, 0, sizeof out.Issuer);
    std::memcpy(out.Issuer, kMaker, sizeof kMaker);
    char label[kLabelRoom + 1] = {};
    rc = DF_GetDevLabel(dev, label);
    if (rc != 0) return SKF_FAILED_AS("DF_GetDevLabel ERR", rc, SAR_FAIL);
    // The first 32 bytes of each text; NUL-terminated only when shorter.
    std::size_t n = ::strnlen(label, kLabelRoom);
    std::memset(out.Label, 0, sizeof out.Label);
    std::memcpy(out.Label, label, n < sizeof out.Label ? n : sizeof out.Label);
    char sn[kSerialRoom] = {};
    rc = DF_GetDevSN(dev, sn);
    if (rc != 0) return SKF_FAILED_AS("DF_GetDevSN ERR", rc, SAR_FAIL);
    n = ::strnlen(sn, sizeof sn);
    std::memset(out.SerialNumber, 0, sizeof out.SerialNumber);
    std::memcpy(out.SerialNumber, sn, n < sizeof out.SerialNumber ? n : sizeof out.SerialNumber);
    out.HWVersion.major = info.version[0];
    out.HWVersion.minor = info.version[1];
    out.FirmwareVersion.major = info.version[2];
    out.FirmwareVersion.minor = info.version[3];
    out.AlgSymCap = 0x703;
    out.AlgAsymCap = 0x20E00;
    out.AlgHashCap = 7;
    out.DevAuthAlgId = SGD_SM4_ECB;
    out.TotalSpace = 0x30000;
    out.FreeSpace = 0x7800;
    out.MaxECCBufferSize = 128;
    out.MaxBufferSize = 0x40000000;
    std::memcpy(pDevInfo, &out, sizeof out);
    SKF_MODLOG_HEX("pDevInfo", pDevInfo, sizeof *pDevInfo);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%#lx], ulTimeOut:[%#x]", reinterpret_cast<unsigned long>(hDev),
               ulTimeOut);
    uint32_t rc = DF_WaitMutex(dev, ulTimeOut);
    if (rc != 0) return SKF_FAILED_AS("DF_WaitMutex ERR", rc, SAR_FAIL);
    // The mutex belongs to this thread now: nobody else can hold levels
    // through this handle, so the count and owner are this thread's.
    dev->ulLockCount += 1;
    dev->lockOwner = CurrentThreadId();
    dev->bLocked = 1;
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_UnlockDev(DEVHANDLE hDev) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_MODLOG_START();
    if (dev->ulLockCount == 0 || dev->lockOwner != CurrentThreadId())
        return SKF_FAILED("DF_ReleaseMutex ERR", SAR_FAIL);
    uint32_t rc = DF_ReleaseMutex(dev);
    if (rc != 0) return SKF_FAILED_AS("DF_ReleaseMutex ERR", rc, SAR_FAIL);
    dev->ulLockCount -= 1;
    if (dev->ulLockCount == 0) {
        dev->bLocked = 0;
        dev->lockOwner = 0;
    }
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                    ULONG* pulDataLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(pbCommand);
    SKF_CHECK_ARG(ulCommandLen);
    SKF_CHECK_ARG(pulDataLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%#lx]", reinterpret_cast<unsigned long>(hDev));
    SKF_MODLOG(LOG_DEBUG, "pbCommand[%d]:", static_cast<int>(ulCommandLen));
    SKF_MODLOG(LOG_DEBUG, "pulDataLen:[%d]", static_cast<int>(*pulDataLen));
    uint32_t rc = DF_Transmit(dev, pbCommand, ulCommandLen, pbData, pulDataLen);
    if (rc != 0) {
        const bool named = rc == SAR_BUFFER_TOO_SMALL || rc == SAR_INDATALENERR;
        return SKF_FAILED_AS("DF_Transmit ERR", rc, named ? rc : SAR_FAIL);
    }
    SKF_MODLOG(LOG_DEBUG, "pbData[%d]:", static_cast<int>(*pulDataLen));
    SKF_MODLOG_END();
    return SAR_OK;
}

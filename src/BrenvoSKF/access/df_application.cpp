// Applications of a token: created, listed, deleted, opened and closed.
//
// A one-application token has the single application of the token's own
// PINs; its deletion wipes the token back to the factory state. A
// multi-application token keeps up to four applications in its application
// block; creating and deleting one changes the block under the token's
// DeviceMutex from the read to the last write.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "access/devfunc_access.h"
#include "access/multapp.h"
#include "common/crypto/soft_error.h"
#include "common/pin_cache.h"
#include "common/suite_settings.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "store/token_records.h"

namespace skf {

namespace {

#define DEVLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

// Inclusive range 6..16. Callers measure with strnlen capped at kPinMaxLen + 1, so a PIN of 17 or
// more characters reads as 17 and fails here. A 5-character PIN fails on the lower bound.
bool PinLengthOk(std::size_t n) { return n >= kPinMinLen && n <= kPinMaxLen; }

// A new application record of dev, not yet a handle (null when memory runs out).
AppCtx* MakeAppCtx(DevCtx* dev, std::size_t slot, uint8_t secureState, const char* name,
                   std::size_t nameLen) {
    // nothrow makes a failed allocation return null instead of throwing. AppCtx{} zero-fills the
    // record, so the PIN fields, bVerified and bUseObjId start at 0, and szAppName is
    // NUL-terminated whenever the name is shorter than 32.
    AppCtx* app = new (std::nothrow) AppCtx{};
    if (app == nullptr) {
        DEVLOG(LOG_ERROR, "---->SKFAllocMemory......\n");
        return nullptr;
    }
    app->ulAppIndex = static_cast<uint32_t>(slot);
    app->bSecureState = secureState;
    // The copy is capped at the 32-byte field. A name of exactly 32 characters fills it with no
    // terminator.
    std::memcpy(app->szAppName, name, std::min(nameLen, sizeof app->szAppName));
    app->pCtx = dev;
    app->Tag = kTagApp;
    return app;
}

// Enters app as a live handle under dev and gives it to the caller; frees
// it when the table cannot take it. The last step of a call: from then on
// a disconnect on another thread may free the record at any time.
uint32_t HandOutApp(DevCtx* dev, AppCtx* app, AppCtx** out) {
    // On failure the record is wiped before it is freed, because DF_CreateApplication has already
    // copied the user PIN into it. The table's result code is passed back unchanged.
    if (uint32_t rc = RegisterHandle(app, kTagApp, dev); rc != SAR_OK) {
        soft_wipe(app, sizeof *app);
        delete app;
        if (rc == SAR_MEMORYERR) DEVLOG(LOG_ERROR, "---->SKFAllocMemory......\n");
        return rc;
    }
    *out = app;
    return 0;
}

// The enumerated form of a descriptor's object id ([length][bytes]) turned
// into the lookup form (the bytes themselves).
void ToLookupForm(UkDataObjDescriptor* d) {
    // The length byte is clamped to the array's capacity minus that byte. For example, objId[0] =
    // 5 moves bytes 1..5 down to 0..4 and zeroes the rest. A zero length leaves the descriptor as
    // it was.
    const std::size_t n = std::min<std::size_t>(d->objId[0], sizeof d->objId - 1);
    if (n == 0) return;
    std::memmove(d->objId, d->objId + 1, n);
    std::memset(d->objId + n, 0, sizeof d->objId - n);
}

uint32_t DeleteObject(DevCtx* dev, UkDataObjDescriptor* d, const char* failure) {
    DEVLOG(LOG_DEBUG, "DeleteDataObj %.32s %d", d->label, d->objId[0]);
    // The conversion happens in place, so the caller's descriptor is left in the lookup form.
    ToLookupForm(d);
    uint32_t rc = g_FuncList->DeleteDataObj(dev->pCtx, d);
    if (rc == 0) return 0;
    DEVLOG(LOG_ERROR, "%s ERR:[%#x]", failure, rc);
    // One device-library code maps to SAR_FILE_NOT_EXIST and every other nonzero result to
    // SAR_FAIL. failure only labels the log line.
    return rc == 0x80006A82u ? SAR_FILE_NOT_EXIST : SAR_FAIL;
}

uint32_t EnumContainers(DevCtx* dev, std::vector<UkContainerRecord>& records) {
    // Any nonzero result from the record enumeration collapses to SAR_FAIL.
    return EnumRecords(dev->pCtx, &records) != 0 ? SAR_FAIL : 0;
}

uint32_t EnumObjects(DevCtx* dev, std::vector<UkDataObjDescriptor>& objects) {
    // At most 8 descriptors are asked for. n goes in as the capacity and comes back as the count,
    // and the resize only ever shrinks the vector, so a larger reported count still yields 8
    // entries.
    objects.assign(8, UkDataObjDescriptor{});
    DWORD n = static_cast<DWORD>(objects.size());
    uint32_t rc = g_FuncList->EnumDataObj(dev->pCtx, objects.data(), &n);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "g_FuncList[0]->EnumDataObj ERR:[%#x]", rc);
        return SAR_FAIL;
    }
    objects.resize(std::min<std::size_t>(n, objects.size()));
    return 0;
}

// The same id fills both role arguments. WipeToken passes 2 for the login its log calls admin and
// 1 for the user login.
uint32_t LoginFactory(DevCtx* dev, uint8_t id, const std::string& pin) {
    return g_FuncList->Login(dev->pCtx, id, id, reinterpret_cast<const BYTE*>(pin.data()),
                             static_cast<DWORD>(pin.size()));
}

// The one-application wipe: factory PINs, no container, no data object,
// the factory label. Every failure ends it where it stands.
uint32_t WipeToken(DevCtx* dev) {
    const SuiteSettings& s = SuiteSettings_Get();
    DEVLOG(LOG_DEBUG, "delete app start");
    uint32_t rc = LoginFactory(dev, 2, s.factorySoPin);
    // One Login result gets its own log line. Both it and every other failure end the wipe with
    // SAR_FAIL.
    if (rc == 0x80006981u) {
        DEVLOG(LOG_ERROR, "not exist so pin (6981)");
        return SAR_FAIL;
    }
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "Login err[%#x]", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "Login admin ok");
    // The new user PIN travels under secure messaging.
    const std::string& user = s.factoryUserPin;
    // This check keeps the copy within the 16 bytes of PIN room in apdu. An empty factory user PIN
    // also stops the wipe. An 8-character PIN gives a 13-byte command whose fifth byte is 8.
    if (user.empty() || user.size() > kPinMaxLen) return SAR_FAIL;
    uint8_t apdu[5 + kPinMaxLen] = {0xB4, 0x22, 0x00, 0x01, static_cast<uint8_t>(user.size())};
    std::memcpy(apdu + 5, user.data(), user.size());
    uint8_t answer[16];
    uint32_t n = sizeof answer;
    rc = DF_SendApdu(dev, apdu, static_cast<uint32_t>(5 + user.size()), answer, &n);
    // The command carries the new PIN, so it is wiped whatever the result.
    soft_wipe(apdu, sizeof apdu);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "SendAPDUCmd err[%#x]", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "Unblock ok");
    // The user logs in before the containers go: only the user may overwrite
    // their keys, which the device library does before a record goes.
    if ((rc = LoginFactory(dev, 1, user)) != 0) {
        DEVLOG(LOG_ERROR, "g_FuncList[0]->Login user ERR:[%#x]", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "Login user ok");
    std::vector<UkContainerRecord> records;
    if ((rc = EnumContainers(dev, records)) != 0) return rc;
    DEVLOG(LOG_DEBUG, "EnumContainer %d ok", static_cast<int>(records.size()));
    // Deletion stops at the first failure, and containers already deleted stay deleted. A repeated
    // wipe re-enumerates and meets only what is left.
    for (auto& rec : records) {
        DEVLOG(LOG_DEBUG, "DeleteContainer %.128s %d", rec.name, rec.objIdLen);
        if ((rc = g_FuncList->DeleteContainer(dev->pCtx, &rec)) != 0) {
            DEVLOG(LOG_ERROR, "DeleteContainer ERR[%#x]", rc);
            return SAR_FAIL;
        }
    }
    std::vector<UkDataObjDescriptor> objects;
    if ((rc = EnumObjects(dev, objects)) != 0) return rc;
    DEVLOG(LOG_DEBUG, "EnumDataObj %d ok", static_cast<int>(objects.size()));
    for (auto& d : objects)
        if ((rc = DeleteObject(dev, &d, "g_FuncList[0]->DeleteDataObj")) != 0) return rc;
    // The label is set last, so a token showing the factory label has been through every earlier
    // step.
    if ((rc = g_FuncList->SetDevLabel(dev->pCtx, kFactoryLabel,
                                      static_cast<DWORD>(std::strlen(kFactoryLabel)))) != 0) {
        DEVLOG(LOG_ERROR, "g_FuncList[0]->SetDevLabel err[%#x]", rc);
        return SAR_FAIL;
    }
    DEVLOG(LOG_DEBUG, "SetDevLabel ok");
    return 0;
}

// Deletes application k of a multi-application token with its containers
// and files; its record and present flag go last, so a failed deletion can
// be repeated.
uint32_t DeleteMultApp(DevCtx* dev, MultAppBlock& block, std::size_t k) {
    // Block entries whose owner byte equals this value belong to application k.
    const uint8_t own = OwnerByte(k);
    std::vector<UkContainerRecord> records;
    uint32_t rc = EnumContainers(dev, records);
    if (rc != 0) return rc;
    // Containers are matched by record index equal to the block's container slot. Each owner byte
    // is written back as soon as its container goes, so an interruption leaves the block agreeing
    // with the token.
    for (std::size_t i = 0; i < block.conCount(); ++i) {
        if (block.conOwner(i) != own) continue;
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const UkContainerRecord& r) { return r.index == i; });
        if (it != records.end()) {
            if ((rc = g_FuncList->DeleteContainer(dev->pCtx, &*it)) != 0) {
                DEVLOG(LOG_ERROR, "DeleteContainer ERR[%#x]", rc);
                return SAR_FAIL;
            }
        } else {
            // A container the block lists but the device lacks still has its owner entry cleared.
            DEVLOG(LOG_WARN, "app container index %d exist but not in dev", static_cast<int>(i));
        }
        block.conOwner(i) = 0;
        if (WriteBlockPiece(dev, block, ConOwnerFileOffset(i), 1) != 0) return SAR_FAIL;
    }
    std::vector<UkDataObjDescriptor> objects;
    if ((rc = EnumObjects(dev, objects)) != 0) return rc;
    for (std::size_t j = 0; j < block.fileCount(); ++j) {
        if (block.fileOwner(j) != own) continue;
        auto it = std::find_if(objects.begin(), objects.end(), [&](const UkDataObjDescriptor& d) {
            // The label is compared up to its own length, capped at kNameSize.
            return StoredNameEquals(block.fileName(j), d.label,
                                    std::min(strnlen(d.label, sizeof d.label), kNameSize));
        });
        if (it != objects.end()) {
            if ((rc = DeleteObject(dev, &*it, "g_FuncList[0]->DeleteDataObj")) != 0) return rc;
        } else {
            DEVLOG(LOG_WARN, "app file %.32s exist but not in dev",
                   reinterpret_cast<const char*>(block.fileName(j)));
        }
        // The name and owner are cleared in memory, then both pieces are written. Either write
        // failing stops the deletion with SAR_FAIL.
        std::memset(block.fileName(j), 0, kNameSize);
        block.fileOwner(j) = 0;
        if (WriteBlockPiece(dev, block, FileNameFileOffset(j), kNameSize) != 0 ||
            WriteBlockPiece(dev, block, FileOwnerFileOffset(j), 1) != 0)
            return SAR_FAIL;
    }
    // The record is written before the present flag. If the flag write fails, the slot still reads
    // as present and findApp can locate it for another attempt.
    block.setPresent(k, false);
    std::memset(block.record(k), 0, kRecordSize);
    if (WriteBlockPiece(dev, block, RecordFileOffset(k), kRecordSize) != 0 ||
        WriteBlockPiece(dev, block, AppFlagFileOffset(k), 1) != 0)
        return SAR_FAIL;
    return 0;
}

}  // namespace

uint32_t DF_CreateApplication(DevCtx* dev, const char* szAppName, const char* szAdminPin,
                              uint32_t dwAdminPinRetryCount, const char* szUserPin,
                              uint32_t dwUserPinRetryCount, AppCtx** ppAppCtx) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    // A device handle with no device-library context, or no loaded function list, is refused
    // before any argument is examined.
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) return kNullContext;
    // The cap of 33 makes an over-long name read as 33. Both it and an empty name are refused.
    const std::size_t nameLen = strnlen(szAppName, kAppNameMax + 1);
    if (nameLen == 0 || nameLen > kAppNameMax) {
        DEVLOG(LOG_ERROR, "app name length %d invalid", static_cast<int>(nameLen));
        return SAR_NAMELENERR;
    }
    const std::size_t userLen = strnlen(szUserPin, kPinMaxLen + 1),
                      adminLen = strnlen(szAdminPin, kPinMaxLen + 1);
    if (!PinLengthOk(userLen)) {
        DEVLOG(LOG_ERROR, "user pin length %d invalid", static_cast<int>(userLen));
        return SAR_PIN_LEN_RANGE;
    }
    if (!PinLengthOk(adminLen)) {
        DEVLOG(LOG_ERROR, "admin pin length %d invalid", static_cast<int>(adminLen));
        return SAR_PIN_LEN_RANGE;
    }
    // Creating an application needs a device authenticated through this handle.
    if (dev->bDevAuth == 0) {
        DEVLOG(LOG_ERROR, "need auth dev");
        return SAR_FAIL;
    }
    std::size_t slot = 0;
    // On a one-application token no block is touched. The slot stays 0 and the handle takes the
    // name as given.
    if (dev->bOneApp == 0) {
        // The lock is held from the read to the last write and released when this scope ends,
        // after the block copy has been wiped.
        BlockLock lock(dev);
        if (lock.status() != 0) return SAR_FAIL;
        MultAppBlock block;
        if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
        int owned = 0;
        // This counts container slots owned by any application. At 4 or more, creation is refused
        // even when an application slot is free.
        for (std::size_t i = 0; i < block.conCount(); ++i) owned += block.conOwner(i) != 0 ? 1 : 0;
        if (owned >= 4) {
            DEVLOG(LOG_ERROR, "Container counter already reach max %d err[%#x]...", owned,
                   SAR_REACH_MAX_CONTAINER_COUNT);
            return SAR_REACH_MAX_CONTAINER_COUNT;
        }
        if (block.findApp(szAppName, nameLen) >= 0) {
            DEVLOG(LOG_ERROR, "App Name %.32s already exist err[%#x]...", szAppName,
                   SAR_APPLICATION_EXISTS);
            return SAR_APPLICATION_EXISTS;
        }
        const int present = block.presentApps();
        const int free = block.lowestFreeApp();
        // A full application table reuses the container-limit error code.
        if (present >= static_cast<int>(kMaxApps) || free < 0) {
            DEVLOG(LOG_ERROR, "Application counter already reach max %d err[%#x]...", present,
                   SAR_REACH_MAX_CONTAINER_COUNT);
            return SAR_REACH_MAX_CONTAINER_COUNT;
        }
        slot = static_cast<std::size_t>(free);
        // Retry counts keep only their low byte: 300 becomes 44 and 256 becomes 0.
        uint32_t rc = FillAppRecord(dev, &block, slot, szAppName, nameLen, szUserPin, userLen,
                                    static_cast<uint8_t>(dwUserPinRetryCount & 0xFF), szAdminPin,
                                    adminLen, static_cast<uint8_t>(dwAdminPinRetryCount & 0xFF));
        if (rc == 0) rc = WriteBlockPiece(dev, block, RecordFileOffset(slot), kRecordSize);
        if (rc == 0) rc = WriteBlockPiece(dev, block, AppFlagFileOffset(slot), 1);
        // The block copy holds the new PIN record, so it is wiped on success and failure alike,
        // including when FillAppRecord itself failed.
        soft_wipe(block.data(), kBlockSize);
        if (rc != 0) return SAR_FAIL;
    }
    // With a null ppAppCtx the application is still created and 0 is returned; only the handle is
    // skipped.
    if (ppAppCtx != nullptr) {
        AppCtx* app = MakeAppCtx(dev, slot, 0, szAppName, nameLen);
        if (app == nullptr) return SAR_MEMORYERR;
        // userLen is at most 16, so the PIN fits szPin, and the remaining bytes are already zero.
        std::memcpy(app->szPin, szUserPin, userLen);
        app->ulPinLength = static_cast<uint32_t>(userLen);
        // On a multi-application token the PIN is the one just recorded; on a
        // one-application token nothing checked it, so it is not cached.
        if (dev->bOneApp == 0) PinCache_Store(app);
        // When this fails on a multi-application token, the application already written to the
        // block stays. Only the handle is lost.
        if (uint32_t rc = HandOutApp(dev, app, ppAppCtx); rc != 0) return rc;
    }
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

uint32_t DF_EnumApplication(DevCtx* dev, char* szAppNameList, uint32_t* pulSize) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr || pulSize == nullptr)
        return kNullContext;
    std::string list;
    if (dev->bOneApp != 0) {
        // A one-application token lists its single fixed name.
        list.assign(kOneAppName);
        list.push_back('\0');
    } else {
        MultAppBlock block;
        if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
        // Each present slot contributes its stored name followed by a NUL. Absent slots are
        // skipped, so gaps in the table leave no empty entries.
        for (std::size_t k = 0; k < block.appCount(); ++k) {
            if (!block.present(k)) continue;
            list.append(reinterpret_cast<const char*>(block.appName(k)),
                        StoredNameLength(block.appName(k)));
            list.push_back('\0');
        }
        soft_wipe(block.data(), kBlockSize);
        // With no application the list is a single NUL, and the final terminator makes 2 bytes.
        // One application "AB" gives "AB\0\0", size 4.
        if (list.empty()) list.push_back('\0');
    }
    list.push_back('\0');
    const uint32_t size = static_cast<uint32_t>(list.size());
    // A null buffer is the size query: the needed size is returned with 0.
    if (szAppNameList == nullptr) {
        *pulSize = size;
        return 0;
    }
    // A short buffer is left untouched, and *pulSize reports the size needed.
    if (*pulSize < size) {
        DEVLOG(LOG_ERROR, "Data len too short...");
        *pulSize = size;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(szAppNameList, list.data(), size);
    *pulSize = size;
    DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return 0;
}

uint32_t DF_DeleteApplication(DevCtx* dev, const char* szAppName) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) return kNullContext;
    const std::size_t nameLen = strnlen(szAppName, kAppNameMax + 1);
    // An empty name is allowed here. On a one-application token the name is never looked at, so
    // any name up to 32 characters wipes the whole token.
    if (nameLen > kAppNameMax) {
        DEVLOG(LOG_ERROR, "app name too long");
        return SAR_FAIL;
    }
    if (dev->bDevAuth == 0) {
        DEVLOG(LOG_ERROR, "need auth dev");
        return SAR_FAIL;
    }
    uint32_t rc;
    if (dev->bOneApp != 0) {
        rc = WipeToken(dev);
    } else {
        // The lock covers the read and every write of DeleteMultApp.
        BlockLock lock(dev);
        if (lock.status() != 0) return SAR_FAIL;
        MultAppBlock block;
        if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
        const int k = block.findApp(szAppName, nameLen);
        if (k < 0) {
            DEVLOG(LOG_ERROR, "Application %.32s not exist err[%#x]...", szAppName,
                   SAR_APPLICATION_NOT_EXISTS);
            return SAR_APPLICATION_NOT_EXISTS;
        }
        rc = DeleteMultApp(dev, block, static_cast<std::size_t>(k));
        // The block copy is wiped whatever the deletion returned.
        soft_wipe(block.data(), kBlockSize);
    }
    if (rc == 0) DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return rc;
}

uint32_t DF_OpenApplication(DevCtx* dev, const char* szAppName, AppCtx** ppAppCtx) {
    DEVLOG(LOG_DEBUG, "%s start...", __func__);
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr || ppAppCtx == nullptr)
        return kNullContext;
    const std::size_t nameLen = strnlen(szAppName, kAppNameMax + 1);
    if (nameLen > kAppNameMax) {
        DEVLOG(LOG_ERROR, "app name too long");
        return SAR_FAIL;
    }
    std::size_t slot = 0;
    uint8_t state = 0;
    if (dev->bOneApp == 0) {
        MultAppBlock block;
        if (ReadBlock(dev, &block) != 0) return SAR_FAIL;
        const int k = block.findApp(szAppName, nameLen);
        if (k < 0) {
            DEVLOG(LOG_ERROR, "Application %.32s not exist err[%#x]...", szAppName,
                   SAR_APPLICATION_NOT_EXISTS);
            return SAR_APPLICATION_NOT_EXISTS;
        }
        slot = static_cast<std::size_t>(k);
        // The handle starts with the record's secure-state byte. On a one-application token it is
        // 0.
        state = block.record(slot)[kRecState];
        soft_wipe(block.data(), kBlockSize);
    }
    // An opened handle holds no PIN; ulPinLength stays 0 until a PIN is stored through it.
    AppCtx* app = MakeAppCtx(dev, slot, state, szAppName, nameLen);
    if (app == nullptr) return SAR_MEMORYERR;
    uint32_t rc = HandOutApp(dev, app, ppAppCtx);
    if (rc == 0) DEVLOG(LOG_DEBUG, "%s end...", __func__);
    return rc;
}

uint32_t DF_CloseApplication(AppCtx* app) {
    if (app == nullptr) return kNullContext;
    // The tag is cleared, then the whole record, including any held PIN, is wiped and freed. The
    // pointer must not be used after this call.
    app->Tag = 0;
    soft_wipe(app, sizeof *app);
    delete app;
    return 0;
}

}  // namespace skf

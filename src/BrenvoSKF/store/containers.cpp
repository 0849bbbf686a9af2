// Containers of an application: creation, deletion, opening (and the
// rename form of extended names), closing and the listing.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/multapp.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "store/listing.h"
#include "store/one_app_name.h"
#include "store/store_df.h"
#include "store/token_records.h"

namespace skf {
namespace {

#define DLOG(level, fmt, ...) SKF_MODLOG_F(kFileDevFunc, level, fmt, ##__VA_ARGS__)

// Object ids are length-prefixed: byte 0 is the count and the bytes follow, so an id
// {3,'a','b','c'} logs 3 and abc; a null id logs 0 and empty text.
void LogObjId(const char* label, const BYTE* id) {
    BYTE n = id != nullptr ? id[0] : 0;
    std::string text =
        id != nullptr ? std::string(reinterpret_cast<const char*>(id + 1), n) : std::string();
    DLOG(LOG_DEBUG, "Label=%s ObjectID[0]=%d ObjectID+1=%s", label, n, text.c_str());
}

bool NameIs(const UkContainerRecord& rec, const std::string& label) {
    return ContainerLabel(rec) == label;
}

// The first record named label whose object id equals id (any id when id is null).
const UkContainerRecord* FindRecord(const std::vector<UkContainerRecord>& recs,
                                    const std::string& label, const BYTE* id) {
    for (const auto& r : recs) {
        if (!NameIs(r, label)) continue;
        if (id == nullptr || SameObjectId(&r.objIdLen, id)) return &r;
    }
    return nullptr;
}

constexpr BYTE kTokenContainers = 4;  // records 0..3 of the index file

uint32_t NewConCtx(AppCtx* app, const UkContainerRecord& rec, ConCtx** out) {
    // The record is copied to the heap so the context keeps it after the caller's vector is gone;
    // if the context allocation fails, the copy is freed by its unique_ptr.
    auto copy = std::make_unique<UkContainerRecord>(rec);
    auto con = std::unique_ptr<ConCtx>(new (std::nothrow) ConCtx{});
    if (!con) {
        DLOG(LOG_ERROR, "malloc pConCtx err[%#x]", 0u);
        return SAR_MEMORYERR;
    }
    // On success the context owns the record copy, which DF_CloseContainer deletes, and refers to
    // application and device contexts it does not own; kTagCon is the tag the handle checks
    // compare.
    con->pDevCtx = app->pCtx;
    con->pContCtx = copy.release();
    con->pAppCtx = app;
    con->bImportSign = 0;
    con->wrapKeyLen = 0;
    con->Tag = kTagCon;
    *out = con.release();
    return SAR_OK;
}

// Name substitution at creation: the older container of the family goes.
void ReplaceOlderContainer(AppCtx* app, const char* label) {
    // The deletion's result is ignored, so creation goes on when no older container exists; names
    // other than the three listed replace nothing.
    const char* older = nullptr;
    if (std::strcmp(label, "sm2_container256") == 0) older = "sm2_container";
    if (std::strcmp(label, "rsa_container1024") == 0 ||
        std::strcmp(label, "rsa_container2048") == 0)
        older = "rsa_container";
    if (older != nullptr) DF_DeleteContainer(app, older);
}

}  // namespace

// Null when the application or its device context is missing; otherwise the device context's
// token.
UkTokenContext* AppToken(const AppCtx* app) {
    if (app == nullptr || app->pCtx == nullptr) return nullptr;
    return app->pCtx->pCtx;
}

// Dereferences app->pCtx without a check, so callers test pCtx first; in one-application mode no
// PIN is ever required.
bool NeedsPin(const AppCtx* app) { return app->pCtx->bOneApp == 0 && app->bVerified == 0; }

uint32_t DF_CreateContainer(AppCtx* app, const char* szContainerName, ConCtx** ppConCtx) {
    if (app->pCtx == nullptr)
        return NullPointer(__func__, "pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    UkTokenContext* token = AppToken(app);
    if (token == nullptr)
        return NullPointer(__func__, "pDevCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (NeedsPin(app)) {
        DLOG(LOG_ERROR, "Need Verify PIN");
        return SAR_USER_NOT_LOGGED_IN;
    }
    std::size_t labelLen = std::strlen(szContainerName);
    if (labelLen > kMaxContainerName) {
        DLOG(LOG_ERROR, "ContainerName too long...");
        return SAR_NAMELENERR;
    }
    OneAppName name = ReadOneAppName(szContainerName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    UkContainerRecord rec{};
    // The copy stops at the field size, so a label exactly as long as rec.name carries no
    // terminating zero within the field.
    std::memcpy(rec.name, szContainerName,
                labelLen < sizeof(rec.name) ? labelLen : sizeof(rec.name));
    if (name.objId != nullptr) {
        LogObjId(szContainerName, name.objId);
        // The stored id keeps its length in objIdLen and the id bytes, without the prefix, in
        // objId.
        rec.objIdLen = name.objId[0];
        std::memcpy(rec.objId, name.objId + 1, name.objId[0]);
    }
    // The older container is deleted before the device call, so it is gone even when the creation
    // below fails.
    ReplaceOlderContainer(app, szContainerName);
    if (g_FuncList == nullptr) return SAR_FAIL;
    // Multi-application mode: the owner byte of the slot the token will take
    // (the lowest free one) is set before the container is made, so that a
    // cut leaves an owner byte without container, which the next open
    // clears, never a container the next open would hand to an application
    // the user never made.
    const bool multi = app->pCtx->bOneApp == 0;
    UkContainerRecord slot = rec;
    bool ownedFirst = false;
    if (multi) {
        std::vector<UkContainerRecord> recs;
        // When the listing fails no slot is taken in advance; the owner byte is then set only
        // after creation, by the check that follows the device call.
        if (EnumRecords(token, &recs) == 0) {
            bool used[kTokenContainers] = {};
            for (const auto& r : recs)
                if (r.index < kTokenContainers) used[r.index] = true;
            // Only the lowest free index is tried, because the loop breaks after one attempt
            // whether or not the take succeeds. With records at indices 0 and 2, slot 1 is taken;
            // with all four used, nothing is.
            for (BYTE i = 0; i < kTokenContainers && !ownedFirst; ++i) {
                if (used[i]) continue;
                slot.index = i;
                ownedFirst = MultApp_OptContainer(app, &slot, kOptTake) == 0;
                break;
            }
        }
    }
    uint32_t rv = g_FuncList->CreateContainer(token, &rec);
    if (rv != 0) {
        DLOG(LOG_ERROR, "CreateContainer ERR[%#x]", rv);
        if (ownedFirst) MultApp_OptContainer(app, &slot, kOptRelease);
        // Every container slot taken (the device library's "object full"):
        // GM/T 0016's own code for it, as the token status mapping gives it.
        return rv == 0x20Eu ? SAR_REACH_MAX_CONTAINER_COUNT : DeviceError(rv, SAR_FAIL);
    }
    // This also covers a failed listing, a full index file or a failed take (ownedFirst false);
    // the index compared is the one rec holds after CreateContainer.
    if (multi && (!ownedFirst || slot.index != rec.index)) {
        // Another writer took that slot meanwhile: the owner follows the
        // container.
        if (ownedFirst) MultApp_OptContainer(app, &slot, kOptRelease);
        rv = MultApp_OptContainer(app, &rec, kOptTake);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Set Container Belong To App ERR[%#x]", rv);
            // No application could ever reach an unowned container: take it back.
            g_FuncList->DeleteContainer(token, &rec);
            return SAR_FAIL;
        }
    }
    // If the context cannot be allocated, the container stays on the token with its owner set.
    rv = NewConCtx(app, rec, ppConCtx);
    return rv;
}

// Checks run null contexts, null name, PIN, empty name, then the listing; a name with no matching
// record and a container owned by another application both answer SAR_FAIL.
uint32_t DF_DeleteContainer(AppCtx* app, const char* szContainerName) {
    if (app->pCtx == nullptr)
        return NullPointer(__func__, "pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    UkTokenContext* token = AppToken(app);
    if (token == nullptr)
        return NullPointer(__func__, "pDevCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (szContainerName == nullptr)
        return NullPointer(__func__, "szContainerName", __LINE__, kNullContext, kFileDevFunc);
    if (NeedsPin(app)) {
        DLOG(LOG_ERROR, "Need Verify PIN");
        return SAR_USER_NOT_LOGGED_IN;
    }
    if (szContainerName[0] == '\0') {
        DLOG(LOG_ERROR, "ContainerName len is 0");
        return SAR_INVALIDPARAMERR;
    }
    if (g_FuncList == nullptr) return SAR_FAIL;
    OneAppName name = ReadOneAppName(szContainerName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    std::vector<UkContainerRecord> recs;
    if (uint32_t listed = EnumRecords(token, &recs); listed != 0)
        return DeviceError(listed, SAR_FAIL);
    if (name.objId != nullptr) LogObjId(szContainerName, name.objId);
    const UkContainerRecord* found = FindRecord(recs, szContainerName, name.objId);
    if (found == nullptr) {
        DLOG(LOG_ERROR, "Not Found the cont[%s]", szContainerName);
        return SAR_FAIL;
    }
    bool multi = app->pCtx->bOneApp == 0;
    if (multi) {
        uint32_t rv = MultApp_OptContainer(app, found, kOptCheck);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Set Container Not Belong To App ERR[%#x]", rv);
            return SAR_FAIL;
        }
    }
    // The container goes before its owner byte: a cut in between leaves an
    // owner byte without container (cleared at the next open), never a
    // container that no application owns.
    UkContainerRecord rec = *found;
    uint32_t rv = g_FuncList->DeleteContainer(token, &rec);
    if (rv != 0) {
        DLOG(LOG_ERROR, "DeleteContainer ERR[%#x]", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    // A failed release only logs a warning; the deletion is still reported as SAR_OK.
    if (multi && MultApp_OptContainer(app, found, kOptRelease) != 0)
        DLOG(LOG_WARN, "Set Container Not Belong To App ERR: byte left for the next open");
    return SAR_OK;
}

// Null contexts answer SAR_INVALIDHANDLEERR and a null name SAR_INVALIDPARAMERR here, unlike
// creation and deletion, which report kNullContext.
uint32_t DF_OpenContainer(AppCtx* app, const char* szContainerName, ConCtx** ppConCtx) {
    if (app->pCtx == nullptr)
        return NullPointer(__func__, "pDevCtx", __LINE__, SAR_INVALIDHANDLEERR, kFileDevFunc);
    UkTokenContext* token = AppToken(app);
    if (token == nullptr)
        return NullPointer(__func__, "pDevCtx->pCtx", __LINE__, SAR_INVALIDHANDLEERR, kFileDevFunc);
    if (szContainerName == nullptr)
        return NullPointer(__func__, "szContainerName", __LINE__, SAR_INVALIDPARAMERR,
                           kFileDevFunc);
    if (szContainerName[0] == '\0') {
        DLOG(LOG_ERROR, "ContainerName len is 0");
        return SAR_INVALIDPARAMERR;
    }
    if (g_FuncList == nullptr) return SAR_FAIL;
    OneAppName name = ReadOneAppName(szContainerName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    std::vector<UkContainerRecord> recs;
    if (uint32_t listed = EnumRecords(token, &recs); listed != 0)
        return DeviceError(listed, SAR_FAIL);
    const std::string label = szContainerName;
    bool multi = app->pCtx->bOneApp == 0;

    // Only an extended name with an id and a second value of 9 renames; other extended names fall
    // through to a plain open by label and id.
    if (name.objId != nullptr && name.hasSecond && name.second == 9) {
        // Rename form: the container with index `first` takes the label and id.
        LogObjId(szContainerName, name.objId);
        if (label.size() > kMaxContainerName) {
            DLOG(LOG_ERROR, "ContainerName too long...");
            return SAR_NAMELENERR;
        }
        // A rename changes the container like a deletion would: same rules.
        if (NeedsPin(app)) {
            DLOG(LOG_ERROR, "Need Verify PIN");
            return SAR_USER_NOT_LOGGED_IN;
        }
        // The label-and-id pair must not already exist on any record, the target included.
        if (FindRecord(recs, label, name.objId) != nullptr) {
            std::string id(reinterpret_cast<const char*>(name.objId + 1), name.objId[0]);
            DLOG(LOG_ERROR, "Already exist the cont Label=%s ObjectID[0]=%d ObjectID+1=%s",
                 label.c_str(), name.objId[0], id.c_str());
            return SAR_FAIL;
        }
        UkContainerRecord* target = nullptr;
        // The first record whose index equals name.first becomes the target.
        for (auto& r : recs) {
            if (r.index == name.first) target = &r;
            if (target != nullptr) break;
        }
        if (target == nullptr) {
            DLOG(LOG_ERROR, "Not Found the cont by Index[%d]", name.first);
            return SAR_FAIL;
        }
        if (multi) {
            uint32_t rv = MultApp_OptContainer(app, target, kOptCheck);
            if (rv != 0) {
                DLOG(LOG_ERROR, "Container Not Belong To App ERR[%#x]", rv);
                return SAR_FAIL;
            }
        }
        // The terminating zero is copied only when it fits, so a label as long as the field is
        // stored without one, and bytes after the terminator keep the tail of the old name.
        std::memcpy(target->name, label.c_str(),
                    label.size() + (label.size() < sizeof(target->name) ? 1 : 0));
        // One block of objId[0]+1 bytes writes the length into objIdLen and the id bytes into the
        // storage after it.
        std::memcpy(&target->objIdLen, name.objId, std::size_t(name.objId[0]) + 1);
        // Only the label and object id fields named by the mask are written; a failure is reported
        // as SAR_FAIL without the device code.
        uint32_t rv = g_FuncList->WriteContainer(token, target, kUkMaskLabel | kUkMaskObjectId);
        if (rv != 0) {
            DLOG(LOG_ERROR, "WriteContainer ERR[%#x]", rv);
            return SAR_FAIL;
        }
        DLOG(LOG_DEBUG, "WriteContainer %s %d %s ok", label.c_str(), name.objId[0], "");
        // A rename opens nothing, so *ppConCtx is not set on this path.
        return SAR_OK;
    }

    if (name.objId != nullptr) LogObjId(szContainerName, name.objId);
    const UkContainerRecord* found = FindRecord(recs, label, name.objId);
    if (found == nullptr) {
        DLOG(LOG_ERROR, "Not Found the cont[%s]", szContainerName);
        return SAR_FAIL;
    }
    if (multi) {
        uint32_t rv = MultApp_OptContainer(app, found, kOptCheck);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Container Not Belong To App ERR[%#x]", rv);
            return SAR_FAIL;
        }
    }
    // The context gets its own copy of the listed record, since recs is freed on return.
    return NewConCtx(app, *found, ppConCtx);
}

uint32_t DF_CloseContainer(ConCtx* con) {
    if (con == nullptr)
        return NullPointer(__func__, "phContainer", __LINE__, SAR_INVALIDHANDLEERR, kFileDevFunc);
    // The tag is zeroed before the record and the context are freed; the caller's pointer is left
    // dangling and must not be used again.
    con->Tag = 0;
    delete ConRecord(con);
    con->pContCtx = nullptr;
    delete con;
    return SAR_OK;
}

uint32_t DF_EnumContainer(AppCtx* app, char* szNameList, ULONG* pulSize) {
    if (app->pCtx == nullptr)
        return NullPointer(__func__, "pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    UkTokenContext* token = AppToken(app);
    if (token == nullptr)
        return NullPointer(__func__, "pDevCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (g_FuncList == nullptr) return SAR_FAIL;
    std::vector<UkContainerRecord> recs;
    uint32_t rv = EnumRecords(token, &recs);
    // The token's failure is logged with its code; the caller sees a SAR code.
    if (rv != 0) return DeviceError(rv, SAR_FAIL);
    DLOG(LOG_DEBUG, "Enum Container Number[%d]", static_cast<int>(recs.size()));

    std::vector<const UkContainerRecord*> entries;
    std::size_t n = 0;
    // One-application mode lists every record; otherwise the owner list in abObjList holds a count
    // in byte 0, capped at 8, then one container index per byte.
    if (app->pCtx->bOneApp != 0) {
        for (const auto& r : recs) entries.push_back(&r);
        n = recs.size();
    } else {
        UkContainerRecord none{};
        rv = MultApp_OptContainer(app, &none, kOptList);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Enum Container From App ERR[%#x]", rv);
            return IsSar(rv) ? rv : DeviceError(rv, SAR_FAIL);
        }
        n = app->abObjList[0] <= 8 ? app->abObjList[0] : 8;
        DLOG(LOG_DEBUG, "Enum Application Container Number[%d]", static_cast<int>(n));
        modlog_PrintHex(LOG_DEBUG, app->abObjList + 1, n);
        // Owned indices with no record on the token are skipped, so entries can be fewer than n
        // while the bound still counts n.
        for (std::size_t i = 0; i < n; ++i) {
            for (const auto& r : recs) {
                if (r.index == app->abObjList[1 + i]) {
                    entries.push_back(&r);
                    break;
                }
            }
        }
    }
    const bool useObjId =
        std::atomic_ref<uint32_t>(app->bUseObjId).load(std::memory_order_relaxed) != 0;
    // The bound is n times the per-entry bound of the chosen format, plus two closing zeros: with
    // n of 3 it is 3*kContainerEntryBound+2 bytes.
    const ULONG bound =
        ULONG(n) * (useObjId ? kContainerEntryBoundObjId : kContainerEntryBound) + 2;
    // A size query returns before bUseObjId is reset, so the call that follows formats the entries
    // the same way.
    if (szNameList == nullptr) {
        *pulSize = bound;
        return SAR_OK;
    }
    std::string list;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        DLOG(LOG_DEBUG, "容器[%d]名称[%s]", static_cast<int>(i),
             ContainerLabel(*entries[i]).c_str());
        list += ContainerListEntry(*entries[i], useObjId);
        list.push_back('\0');
    }
    // Each entry ends in a zero and the list in one more, and an empty list gets a second one:
    // entries a and b give a, zero, b, zero, zero (5 bytes), and no entries give two zero bytes,
    // matching the bound of 2.
    list.push_back('\0');
    if (entries.empty()) list.push_back('\0');
    // The bound is what a size query answers; a list longer than the bound
    // (names the token holds beyond this library's rules) asks for its length.
    const ULONG needed = list.size() > bound ? ULONG(list.size()) : bound;
    if (*pulSize < needed) {
        DLOG(LOG_ERROR, "Data len too short...");
        *pulSize = needed;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(szNameList, list.data(), list.size());
    *pulSize = ULONG(list.size());
    // The object-id format is reset only after a successful copy; a buffer that is too small keeps
    // it for the retry.
    std::atomic_ref<uint32_t>(app->bUseObjId).store(0, std::memory_order_relaxed);
    DLOG(LOG_DEBUG, "容器名称::%s", szNameList);
    return SAR_OK;
}

}  // namespace skf

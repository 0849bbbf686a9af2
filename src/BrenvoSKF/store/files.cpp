// SKF files kept as the token's data objects, with their owner entries in
// multi-application mode.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/multapp.h"
#include "common/crypto/soft_error.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "store/listing.h"
#include "store/one_app_name.h"
#include "store/store_df.h"

namespace skf {
namespace {

#define DLOG(level, fmt, ...) SKF_MODLOG_F(kFileDevFunc, level, fmt, ##__VA_ARGS__)

constexpr uint32_t kNoSuchObject = uklr::UKLR_FILE_NO_EXISTS;
// The device library's answer to a second object of one name.
constexpr uint32_t kNameExists = uklr::UKLR_FILE_EXISTS;
// Start offsets of the data-object area are 16-bit values.
constexpr uint64_t kMaxStart = 0xFFFF;
// Owner-entry operations on files.
constexpr int kOptAdd = kOptTake;
// Files reuse the container owner operations under their own names for adding and removing an
// owner entry.
constexpr int kOptRemove = kOptRelease;

// Big-endian read of four bytes: {0x00,0x00,0x01,0x2C} gives 300.
uint32_t Be32(const BYTE* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
// Writes v most significant byte first, the layout Be32 reads back.
void PutBe32(BYTE* b, uint32_t v) {
    b[0] = BYTE(v >> 24);
    b[1] = BYTE(v >> 16);
    b[2] = BYTE(v >> 8);
    b[3] = BYTE(v);
}

// The file named kP11AttrFile is exempt from the PIN rule in Prologue and from the bUseObjId reset
// in DF_DeleteFile.
bool IsP11Attr(const char* label) { return std::strcmp(label, kP11AttrFile) == 0; }

// Turns a length-prefixed id into its bytes as text; a null id gives an empty string.
std::string IdText(const BYTE* id) {
    return id != nullptr ? std::string(reinterpret_cast<const char*>(id + 1), id[0])
                         : std::string();
}

void LogObjId(const char* label, const BYTE* id) {
    if (id != nullptr)
        DLOG(LOG_DEBUG, "Label=%s ObjectID[0]=%d ObjectID+1=%s", label, id[0], IdText(id).c_str());
}

// The steps every file function starts with. 0 to go on.
uint32_t Prologue(const char* function, AppCtx* app, const char* label, bool pinRule) {
    // The order fixes which error is seen: missing contexts, then the PIN rule, then the name
    // length, then the device function list; pinRule false lets DF_GetFileInfo skip the PIN.
    if (app->pCtx == nullptr)
        return NullPointer(function, "Dev", __LINE__, kNullContext, kFileDevFunc);
    if (app->pCtx->pCtx == nullptr)
        return NullPointer(function, "Dev->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (pinRule && NeedsPin(app) && !IsP11Attr(label)) {
        DLOG(LOG_ERROR, "Need Verify PIN");
        return SAR_USER_NOT_LOGGED_IN;
    }
    // strnlen stops at kMaxFileName+1, enough to tell an overlong name without scanning all of it;
    // an empty name also answers SAR_NAMELENERR.
    std::size_t len = strnlen(label, kMaxFileName + 1);
    if (len == 0 || len > kMaxFileName) {
        DLOG(LOG_ERROR, "szFileName ERR:[%d]......", static_cast<int>(std::strlen(label)));
        return SAR_NAMELENERR;
    }
    if (g_FuncList == nullptr) return SAR_FAIL;
    return 0;
}

// The lookup form of a caller's name: label, then the id bytes from 138 on.
UkDataObjDescriptor LookupFromName(const char* label, const BYTE* id) {
    // The id is copied without its length byte, so a caller id {3,'a','b','c'} becomes objId
    // 'a','b','c' followed by zeros; the label goes, up to kMaxFileName bytes, into a zeroed
    // descriptor.
    UkDataObjDescriptor d{};
    std::memcpy(d.label, label, strnlen(label, kMaxFileName));
    if (id != nullptr) std::memcpy(d.objId, id + 1, id[0]);
    return d;
}

// The lookup form of an enumerated descriptor: its id moved over its length byte.
UkDataObjDescriptor LookupFromEnumerated(const UkDataObjDescriptor& e) {
    UkDataObjDescriptor d = e;
    // Enumerated descriptors keep the id length-prefixed; the shift and the zero fill turn
    // {3,'a','b','c'} into 'a','b','c',0, the form LookupFromName builds, and reserved is cleared
    // for the lookup.
    d.reserved = 0;
    BYTE n = d.objId[0];
    if (n != 0) {
        // A length byte larger than the field allows is capped at the field size less one.
        if (n > sizeof(d.objId) - 1) n = sizeof(d.objId) - 1;
        std::memmove(d.objId, d.objId + 1, n);
        std::memset(d.objId + n, 0, sizeof(d.objId) - n);
    }
    return d;
}

uint32_t EnumObjects(UkTokenContext* token, std::vector<UkDataObjDescriptor>* out) {
    // The vector starts with kDataObjRoom zeroed descriptors and count passes that capacity in; on
    // success it is cut to the returned count, capped at the room, and on failure the zeroed
    // entries stay.
    out->assign(kDataObjRoom, UkDataObjDescriptor{});
    DWORD count = kDataObjRoom;
    uint32_t rv = g_FuncList->EnumDataObj(token, out->data(), &count);
    if (rv != 0) return rv;
    out->resize(count <= kDataObjRoom ? count : kDataObjRoom);
    return 0;
}

bool LabelIs(const UkDataObjDescriptor& d, const char* label) { return DataObjLabel(d) == label; }

// The first object with the label and, when id is given, the same id.
const UkDataObjDescriptor* FindObject(const std::vector<UkDataObjDescriptor>& objs,
                                      const char* label, const BYTE* id) {
    for (const auto& o : objs) {
        if (!LabelIs(o, label)) continue;
        // Enumerated ids keep their length prefix, as the caller's id does, so SameObjectId
        // compares ids of one form.
        if (id == nullptr || SameObjectId(o.objId, id)) return &o;
    }
    return nullptr;
}

// A descriptor naming only the label (the owner entries know labels only).
UkDataObjDescriptor OwnerRecord(const char* label) {
    // The owner calls see only the label, so ownership checks treat every object of one label
    // alike.
    UkDataObjDescriptor d{};
    std::memcpy(d.label, label, strnlen(label, kMaxFileName));
    return d;
}

struct WipedBuffer {
    std::unique_ptr<BYTE[]> b;
    std::size_t n;
    // The buffer is allocated without throwing and zero-filled, so callers test b for failure; the
    // destructor wipes all n bytes whether or not they were filled, so file contents read into it
    // do not outlive the call.
    explicit WipedBuffer(std::size_t size) : b(new (std::nothrow) BYTE[size]()), n(size) {}
    ~WipedBuffer() {
        if (b) soft_wipe(b.get(), n);
    }
};

}  // namespace

uint32_t DF_CreateFile(AppCtx* app, const char* szFileName, ULONG ulFileSize) {
    uint32_t rv = Prologue(__func__, app, szFileName, true);
    if (rv != 0) return rv;
    UkTokenContext* token = AppToken(app);
    OneAppName name = ReadOneAppName(szFileName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    UkDataObjDescriptor d{};
    if (name.extended) {
        // Extended names carry the private and modifiable flags in first and second; other names
        // create with both flags zero.
        d.isPrivate = name.first;
        d.isModifyable = name.second;
    }
    DLOG(LOG_DEBUG, "IsPrivate=%d IsModifyable=%d", d.isPrivate, d.isModifyable);
    // The size limit is checked only after the PIN and name checks, so those errors come first.
    if (ulFileSize > kMaxFileSize) {
        DLOG(LOG_ERROR, "ulFileSize ERR:[%#x]......", ulFileSize);
        return SAR_NO_ROOM;
    }
    std::vector<UkDataObjDescriptor> objs;
    rv = EnumObjects(token, &objs);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->EnumDataObj ERR:[%#x]...", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    DLOG(LOG_DEBUG, "Enum File Count %d", static_cast<int>(objs.size()));
    uint64_t sum = 0;
    bool labelTaken = false;
    for (const auto& o : objs) {
        LogObjId(DataObjLabel(o).c_str(), o.objId[0] != 0 ? o.objId : nullptr);
        bool sameLabel = LabelIs(o, szFileName);
        labelTaken = labelTaken || sameLabel;
        // A name without an id clashes with any object of that label; with an id, only an object
        // with the same label and id clashes, and objects of the label with other ids only set
        // labelTaken.
        if (sameLabel && (name.objId == nullptr || SameObjectId(o.objId, name.objId))) {
            DLOG(LOG_ERROR, "SAR_FILE_ALREADY_EXIST %s %s...", szFileName,
                 IdText(name.objId).c_str());
            return SAR_FILE_ALREADY_EXIST;
        }
        // Sizes are summed in 64 bits over every listed object, so that the new value is placed
        // after all of them.
        sum += Be32(o.size);
    }
    // Ownership goes by label: a label another application owns is not shared.
    if (labelTaken && app->pCtx->bOneApp == 0) {
        UkDataObjDescriptor owner = OwnerRecord(szFileName);
        if (MultApp_OptFile(app, &owner, kOptCheck) != 0) {
            DLOG(LOG_ERROR, "SAR_FILE_ALREADY_EXIST %s...", szFileName);
            return SAR_FILE_ALREADY_EXIST;
        }
    }
    // The new value is asked behind all others (the sum of the sizes, never
    // wrapped at 64 KiB). A listing tells no start offsets (its location
    // field is the slot), so the device library, which sees where the values
    // really lie, takes another place when that one is not free.
    const uint64_t start = sum < kMaxStart ? sum : kMaxStart;
    d.location[0] = BYTE(start >> 8);
    d.location[1] = BYTE(start);
    PutBe32(d.size, ulFileSize);
    // Prologue has already bounded the label length; unlike LookupFromName, the id is stored with
    // its length byte.
    std::memcpy(d.label, szFileName, std::strlen(szFileName));
    if (name.objId != nullptr) std::memcpy(d.objId, name.objId, std::size_t(name.objId[0]) + 1);
    // Multi-application mode: the owner entry goes first. A cut before the
    // object is made leaves an entry without object, which the next open
    // clears; never an object without owner, which the next open would hand
    // to an application the user never made.
    const bool multi = app->pCtx->bOneApp == 0;
    UkDataObjDescriptor owner = OwnerRecord(szFileName);
    if (multi) {
        rv = MultApp_OptFile(app, &owner, kOptAdd);
        // If the owner entry cannot be added, nothing is created and SAR_FAIL is returned.
        if (rv != 0) {
            DLOG(LOG_ERROR, "Create File Belong To App ERR:[%#x]...", rv);
            return SAR_FAIL;
        }
    }
    rv = g_FuncList->CreateDataObj(token, &d);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->SendAPDUCmd ERR:[%#x]...", rv);
        // The owner entry added above is removed on any creation failure; the removal's result is
        // not checked.
        if (multi) MultApp_OptFile(app, &owner, kOptRemove);
        // Made meanwhile by another process: the name exists.
        if (rv == kNameExists) return SAR_FILE_ALREADY_EXIST;
        // The device status that DF_CreateContainer maps to SAR_REACH_MAX_CONTAINER_COUNT means no
        // room here.
        return rv == 0x20Eu ? SAR_NO_ROOM : DeviceError(rv, SAR_FAIL);
    }
    return SAR_OK;
}

uint32_t DF_DeleteFile(AppCtx* app, const char* szFileName) {
    // In multi-application mode the object-id listing format is switched off at once, before any
    // check, except for the kP11AttrFile name, and it stays off even if the deletion then fails.
    if (app->pCtx != nullptr && app->pCtx->bOneApp == 0 && !IsP11Attr(szFileName) &&
        std::atomic_ref<uint32_t>(app->bUseObjId).load(std::memory_order_relaxed) != 0)
        std::atomic_ref<uint32_t>(app->bUseObjId).store(0, std::memory_order_relaxed);
    uint32_t rv = Prologue(__func__, app, szFileName, true);
    if (rv != 0) return rv;
    UkTokenContext* token = AppToken(app);
    OneAppName name = ReadOneAppName(szFileName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    LogObjId(szFileName, name.objId);
    // No listing is made: the device call finds the object from the label and id, and answers
    // kNoSuchObject when there is none.
    UkDataObjDescriptor lookup = LookupFromName(szFileName, name.objId);
    const bool multi = app->pCtx->bOneApp == 0;
    UkDataObjDescriptor owner = OwnerRecord(szFileName);
    if (multi) {
        // An object owned by another application is reported as absent, SAR_FILE_NOT_EXIST, rather
        // than as a permission error.
        rv = MultApp_OptFile(app, &owner, kOptCheck);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Delete File Belong To App ERR:[%#x]...", rv);
            return SAR_FILE_NOT_EXIST;
        }
    }
    // The object goes before its owner entry: a cut in between leaves an
    // entry without object (cleared at the next open), never an object that
    // no application owns.
    rv = g_FuncList->DeleteDataObj(token, &lookup);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->DeleteDataObj ERR:[%#x]....", rv);
        return rv == kNoSuchObject ? SAR_FILE_NOT_EXIST : DeviceError(rv, SAR_FAIL);
    }
    if (multi && MultApp_OptFile(app, &owner, kOptRemove) != 0)
        DLOG(LOG_WARN, "Delete File Belong To App ERR: entry left for the next open");
    return SAR_OK;
}

// No PIN is required (pinRule false); the object is found in a listing first, and its ownership is
// checked afterwards.
uint32_t DF_GetFileInfo(AppCtx* app, const char* szFileName, FILEATTRIBUTE* pFileInfo) {
    uint32_t rv = Prologue(__func__, app, szFileName, false);
    if (rv != 0) return rv;
    OneAppName name = ReadOneAppName(szFileName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    LogObjId(szFileName, name.objId);
    std::vector<UkDataObjDescriptor> objs;
    rv = EnumObjects(AppToken(app), &objs);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->EnumDataObj ERR:[%#x]......\n", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    const UkDataObjDescriptor* o = FindObject(objs, szFileName, name.objId);
    if (o == nullptr) {
        DLOG(LOG_ERROR, "%s %s NO FILE", szFileName, IdText(name.objId).c_str());
        return SAR_FILE_NOT_EXIST;
    }
    if (app->pCtx->bOneApp == 0) {
        UkDataObjDescriptor owner = OwnerRecord(szFileName);
        rv = MultApp_OptFile(app, &owner, kOptCheck);
        if (rv != 0) {
            DLOG(LOG_ERROR, "GetFileInfo File Belong To App ERR:[%#x]...", rv);
            // Ownership failures pass through DeviceError with SAR_FILE_NOT_EXIST as the fallback,
            // unlike delete and write, which answer SAR_FILE_NOT_EXIST directly.
            return DeviceError(rv, SAR_FILE_NOT_EXIST);
        }
    }
    // The structure is zeroed first, so a label shorter than FileName ends in a zero and a longer
    // one is cut at the field size.
    std::memset(pFileInfo, 0, sizeof(*pFileInfo));
    std::string label = DataObjLabel(*o);
    std::memcpy(
        pFileInfo->FileName, label.data(),
        label.size() < sizeof(pFileInfo->FileName) ? label.size() : sizeof(pFileInfo->FileName));
    pFileInfo->FileSize = Be32(o->size);
    // The rights are fixed values and are not taken from the object's isPrivate or isModifyable
    // flags.
    pFileInfo->ReadRights = SECURE_ANYONE_ACCOUNT;
    pFileInfo->WriteRights = SECURE_USER_ACCOUNT;
    return SAR_OK;
}

// No PIN or name check applies here, unlike the other file functions, so listing works without a
// verified PIN.
uint32_t DF_EnumFiles(AppCtx* app, char* szFileList, ULONG* pulSize) {
    if (app->pCtx == nullptr)
        return NullPointer(__func__, "Dev", __LINE__, kNullContext, kFileDevFunc);
    if (app->pCtx->pCtx == nullptr)
        return NullPointer(__func__, "Dev->pCtx", __LINE__, kNullContext, kFileDevFunc);
    if (g_FuncList == nullptr) return SAR_FAIL;
    std::vector<UkDataObjDescriptor> objs;
    uint32_t rv = EnumObjects(AppToken(app), &objs);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->EnumDataObj ERR:[%#x]...", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    std::vector<const UkDataObjDescriptor*> entries;
    if (app->pCtx->bOneApp != 0) {
        for (const auto& o : objs) entries.push_back(&o);
    } else {
        UkDataObjDescriptor none{};
        rv = MultApp_OptFile(app, &none, kOptList);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Enum File Belong To App ERR:[%#x]...", rv);
            return DeviceError(rv, SAR_FAIL);
        }
        // The owner list holds a count in byte 0, capped at 8, then one 32-byte label slot per
        // entry, each read up to its first zero.
        std::size_t n = app->abObjList[0] <= 8 ? app->abObjList[0] : 8;
        for (std::size_t i = 0; i < n; ++i) {
            const char* slot = reinterpret_cast<const char*>(app->abObjList + 1 + 32 * i);
            std::string owned(slot, strnlen(slot, 32));
            // Each owner label adds the first object of that label not yet listed, so two objects
            // sharing a label need two owner entries for both to appear.
            for (const auto& o : objs) {
                bool taken = false;
                for (auto* e : entries) taken = taken || e == &o;
                if (!taken && DataObjLabel(o) == owned) {
                    entries.push_back(&o);
                    break;
                }
            }
        }
    }
    const bool useObjId =
        std::atomic_ref<uint32_t>(app->bUseObjId).load(std::memory_order_relaxed) != 0;
    std::string list;
    for (auto* e : entries) {
        list += FileListEntry(*e, useObjId);
        if (useObjId) {
            DLOG(LOG_DEBUG, "%s %s %s %d %s IsPrivate=%d IsModifyable=%d", __func__, list.c_str(),
                 DataObjLabel(*e).c_str(), e->objId[0],
                 IdText(e->objId[0] != 0 ? e->objId : nullptr).c_str(), e->isPrivate,
                 e->isModifyable);
        }
        list.push_back('\0');
    }
    // Each entry ends in a zero and the list in one more: entries a and b give a, zero, b, zero,
    // zero (5 bytes), and an empty list is a single zero byte.
    list.push_back('\0');
    const ULONG size = ULONG(list.size());
    // The size query answers the exact list length and leaves bUseObjId set for the call that
    // follows.
    if (szFileList == nullptr) {
        *pulSize = size;
        return SAR_OK;
    }
    if (*pulSize < size) {
        *pulSize = size;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(szFileList, list.data(), size);
    *pulSize = size;
    // The object-id format is reset only after a successful copy.
    std::atomic_ref<uint32_t>(app->bUseObjId).store(0, std::memory_order_relaxed);
    return SAR_OK;
}

uint32_t DF_WriteFile(AppCtx* app, const char* szFileName, ULONG ulOffset, const BYTE* pbData,
                      ULONG ulSize) {
    uint32_t rv = Prologue(__func__, app, szFileName, true);
    if (rv != 0) return rv;
    UkTokenContext* token = AppToken(app);
    OneAppName name = ReadOneAppName(szFileName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    // The name is parsed twice: once for the label and id that select the object, once for a
    // rename request carrying a new label or id.
    OneAppRename rename = ReadOneAppRename(szFileName);
    if (rename.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppRename err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    // A new label over the limit answers SAR_NAMELENERR before the token is listed.
    if (rename.labelTooLong) {
        DLOG(LOG_ERROR, "szFileName ERR:[%d]......", static_cast<int>(kMaxFileName + 1));
        return SAR_NAMELENERR;
    }
    DLOG(LOG_DEBUG, "pObjID=%p pNewLabel=%p pNewID=%p", static_cast<const void*>(name.objId),
         static_cast<const void*>(rename.newLabel), static_cast<const void*>(rename.newObjId));
    std::vector<UkDataObjDescriptor> objs;
    rv = EnumObjects(token, &objs);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->EnumDataObj ERR:[%#x]...", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    LogObjId(szFileName, name.objId);
    const UkDataObjDescriptor* o = FindObject(objs, szFileName, name.objId);
    if (o == nullptr) {
        DLOG(LOG_ERROR, "SAR_FILE_NOT_EXIST-%s %s", szFileName, IdText(name.objId).c_str());
        return SAR_FILE_NOT_EXIST;
    }
    // The lookup takes the listed object's id, so a name without an id still addresses the first
    // object of its label, using that object's stored id.
    UkDataObjDescriptor lookup = LookupFromEnumerated(*o);
    const bool multi = app->pCtx->bOneApp == 0;
    if (multi) {
        UkDataObjDescriptor owner = OwnerRecord(szFileName);
        rv = MultApp_OptFile(app, &owner, kOptCheck);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Write File Belong To App ERR:[%#x]...", rv);
            // Another application's file is reported as absent.
            return SAR_FILE_NOT_EXIST;
        }
    }

    // A rename request ignores ulOffset, pbData and ulSize; only the label and id fields named in
    // mask are written.
    if (rename.present && (rename.newLabel != nullptr || rename.newObjId != nullptr)) {
        UkDataObjDescriptor values{};
        DWORD mask = 0;
        if (rename.newLabel != nullptr) {
            DLOG(LOG_DEBUG, "pNewLabel=%s", rename.newLabel);
            std::memcpy(values.label, rename.newLabel, std::strlen(rename.newLabel));
            mask |= kUkMaskLabel;
        }
        if (rename.newObjId != nullptr) {
            DLOG(LOG_DEBUG, "pNewID[0]=%d pNewID+1=%s", rename.newObjId[0],
                 IdText(rename.newObjId).c_str());
            std::memcpy(values.objId, rename.newObjId, std::size_t(rename.newObjId[0]) + 1);
            mask |= kUkMaskObjectId;
        }
        // The name a rename leads to must be free.
        const char* newLabel = rename.newLabel != nullptr ? rename.newLabel : szFileName;
        // With an old object id the new label and id (the old id when none is
        // given) must be free; without one a new label must be free whatever
        // the ids, a new id alone must be free under the label.
        const BYTE* newId = rename.newObjId;
        // With an old id and only a new label, newId is the old id, so another object of the new
        // label with that id clashes. With no old id and a new label, any object of the new label
        // clashes. With only a new id, an object of the same label with that id clashes.
        if (name.objId != nullptr && newId == nullptr) newId = o->objId;
        if (name.objId == nullptr && rename.newLabel != nullptr) newId = nullptr;
        bool clash = false;
        for (const auto& other : objs) {
            // The object being renamed never clashes with itself.
            if (&other == o || !LabelIs(other, newLabel)) continue;
            if (newId == nullptr || SameObjectId(other.objId, newId)) clash = true;
        }
        if (clash) {
            DLOG(LOG_ERROR, "SAR_FILE_EXIST-pNewLabel=%s pNewID[0]=%d pNewID+1=%s", newLabel,
                 newId != nullptr ? newId[0] : 0, IdText(newId).c_str());
            return SAR_FILE_ALREADY_EXIST;
        }
        if (multi && rename.newLabel != nullptr && std::strcmp(rename.newLabel, szFileName) != 0) {
            // A label owned by another application is not taken over.
            bool elsewhere = false;
            // This matters only when another object already holds the new label; a label no object
            // uses can be taken freely.
            for (const auto& other : objs)
                elsewhere = elsewhere || (&other != o && LabelIs(other, newLabel));
            UkDataObjDescriptor owner = OwnerRecord(newLabel);
            if (elsewhere && MultApp_OptFile(app, &owner, kOptCheck) != 0) {
                DLOG(LOG_ERROR, "SAR_FILE_EXIST-pNewLabel=%s pNewID[0]=%d pNewID+1=%s", newLabel, 0,
                     "");
                return SAR_FILE_ALREADY_EXIST;
            }
        }
        // Multi-application mode, a new label: the application owns the new
        // label before the object takes it and gives up the old one after,
        // so that a cut leaves the object owned under either name (the entry
        // without object is cleared at the next open). With every owner slot
        // taken, the entry is renamed after the object, as always.
        const bool relabel =
            multi && rename.newLabel != nullptr && std::strcmp(rename.newLabel, szFileName) != 0;
        UkDataObjDescriptor oldOwner = OwnerRecord(szFileName), newOwner = OwnerRecord(newLabel);
        // If adding the new owner entry fails, for example with every owner slot taken, ownedFirst
        // is false and the entry is renamed after the write instead.
        const bool ownedFirst = relabel && MultApp_OptFile(app, &newOwner, kOptAdd) == 0;
        rv = g_FuncList->WriteDataObj(token, &lookup, mask, reinterpret_cast<const BYTE*>(&values),
                                      sizeof(values));
        if (rv != 0) {
            DLOG(LOG_ERROR, "g_FuncList[0]->WriteDataObj ERR:[%#x]...", rv);
            // The new owner entry is dropped on failure, and the old entry stays untouched.
            if (ownedFirst) MultApp_OptFile(app, &newOwner, kOptRemove);
            return rv == kNameExists ? SAR_FILE_ALREADY_EXIST : DeviceError(rv, SAR_FAIL);
        }
        if (ownedFirst) {
            if (MultApp_OptFile(app, &oldOwner, kOptRemove) != 0)
                DLOG(LOG_WARN, "Write File Belong To App ERR: entry left for the next open");
        } else if (relabel) {
            // The old owner record keeps the old label in its label field and gets the new label
            // in the bytes from 138 on, where LookupFromName places id bytes, so the rename
            // operation receives both names in one descriptor.
            std::memcpy(reinterpret_cast<BYTE*>(&oldOwner) + 138, rename.newLabel,
                        std::strlen(rename.newLabel));
            rv = MultApp_OptFile(app, &oldOwner, kOptRename);
            // By this point the object already carries the new label; only the owner rename has
            // failed.
            if (rv != 0) {
                DLOG(LOG_ERROR, "Write File Belong To App ERR:[%#x]...", rv);
                return SAR_FILE_NOT_EXIST;
            }
        }
        return SAR_OK;
    }

    const uint32_t size = Be32(o->size);
    // The sum is formed in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with size 0x20 gives
    // 0x100000010, which exceeds any 32-bit size.
    if (uint64_t(ulOffset) + ulSize > size) {
        DLOG(LOG_ERROR, "Write file is too big...");
        return SAR_WRITEFILEERR;
    }
    if (size > kMaxFileSize) {
        // Larger than any file this library makes: never rewritten piecewise.
        DLOG(LOG_ERROR, "Write file is too big...");
        return SAR_WRITEFILEERR;
    }
    // The whole value is read, patched in memory and written back at its full size; a write of 0
    // bytes rewrites it unchanged.
    WipedBuffer area(kReadArea);
    if (!area.b) return SAR_MEMORYERR;
    DWORD len = kReadArea;
    rv = g_FuncList->ReadDataObj(token, &lookup, kUkMaskValue, area.b.get(), &len);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->ReadDataObj ERR:[%#x]...", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    std::memcpy(area.b.get() + ulOffset, pbData, ulSize);
    // The write-back uses the same lookup, so it replaces the object's value as one block.
    rv = g_FuncList->WriteDataObj(token, &lookup, kUkMaskValue, area.b.get(), size);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->WriteDataObj ERR:[%#x]...", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    return SAR_OK;
}

uint32_t DF_ReadFile(AppCtx* app, const char* szFileName, ULONG ulOffset, ULONG ulSize,
                     BYTE* pbOutData, ULONG* pulOutLen) {
    // Reading needs the PIN unless the name is kP11AttrFile, unlike DF_GetFileInfo.
    uint32_t rv = Prologue(__func__, app, szFileName, true);
    if (rv != 0) return rv;
    OneAppName name = ReadOneAppName(szFileName);
    if (name.unknown) {
        DLOG(LOG_ERROR, "ReadOneAppName err[%#x]", SAR_FAIL);
        return SAR_FAIL;
    }
    LogObjId(szFileName, name.objId);
    // No listing is made: the lookup is built from the caller's label and id.
    UkDataObjDescriptor lookup = LookupFromName(szFileName, name.objId);
    WipedBuffer area(kReadArea);
    if (!area.b) return SAR_MEMORYERR;
    DWORD len = kReadArea;
    rv = g_FuncList->ReadDataObj(AppToken(app), &lookup, kUkMaskValue, area.b.get(), &len);
    if (rv != 0) {
        DLOG(LOG_ERROR, "g_FuncList[0]->ReadDataObj ERR:[%#x]....", rv);
        return rv == kNoSuchObject ? SAR_FILE_NOT_EXIST : DeviceError(rv, SAR_FAIL);
    }
    // A reported length above the buffer is clamped to kReadArea so the bounds checked below stay
    // inside it.
    if (len > kReadArea) len = kReadArea;
    if (app->pCtx->bOneApp == 0) {
        UkDataObjDescriptor owner = OwnerRecord(szFileName);
        // Ownership is checked only after a successful read; another application's file then
        // answers through DeviceError with SAR_FILE_NOT_EXIST as the fallback.
        rv = MultApp_OptFile(app, &owner, kOptCheck);
        if (rv != 0) {
            DLOG(LOG_ERROR, "Read File Belong To App ERR:[%#x]...", rv);
            return DeviceError(rv, SAR_FILE_NOT_EXIST);
        }
    }
    // With a 100-byte value, offset 90 and size 20 reach 110 and fail, while offset 100 with size
    // 0 passes and reads nothing.
    if (ulOffset > len || uint64_t(ulOffset) + ulSize > len) {
        DLOG(LOG_ERROR, "Read File offset or size too big ERR:[%#x]...", SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
    }
    // The size query answers the requested size, not the object's length.
    if (pbOutData == nullptr) {
        *pulOutLen = ulSize;
        return SAR_OK;
    }
    if (*pulOutLen < ulSize) {
        DLOG(LOG_ERROR, "Data Len Too small[%#x][%#x]...", *pulOutLen, ulSize);
        *pulOutLen = ulSize;
        return SAR_BUFFER_TOO_SMALL;
    }
    // Only the requested range leaves the buffer; the rest is wiped with it on return.
    std::memcpy(pbOutData, area.b.get() + ulOffset, ulSize);
    *pulOutLen = ulSize;
    // File contents stay out of the log: the length only.
    DLOG(LOG_DEBUG, "pbOutData[%d]: ", static_cast<int>(ulSize));
    return SAR_OK;
}

}  // namespace skf

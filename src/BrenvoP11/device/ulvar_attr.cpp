// CUlvarDev: the attribute store's three homes (the context in object-id
// mode, the token file "P11_Attr_V1", the per-user temporary file) and its
// reconcile with the containers and files the token holds, at every open.
#include <cctype>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "device/hidden_names.h"
#include "device/p11_attr_image.h"
#include "device/skf_name.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "log/p11_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"

using p11attr::P11AttrImage;

namespace {

// Returns a reference to the context slot that caches the image for the current mode: objIdImage
// in object-id mode, attrFileImage otherwise (temporary-file mode included). Callers assign
// through this reference to replace the cached image.
P11AttrImage*& ImageOf(DevTokenCtx* ctx) {
    return reinterpret_cast<P11AttrImage*&>(ctx->objIdMode != 0 ? ctx->objIdImage
                                                                : ctx->attrFileImage);
}

// Names of a list as the SKF listings give them.
std::vector<std::string> Names(const char* list, CK_ULONG size) {
    // Stops at an empty name, at size bytes, or when the list is null. strnlen is bounded by what
    // remains, so a last name without a NUL ends at the list's end. Example: "a\0bc\0\0" with size
    // 6 gives "a" and "bc".
    std::vector<std::string> out;
    for (std::size_t pos = 0; list != nullptr && pos < size && list[pos] != '\0';) {
        const std::size_t n = ::strnlen(list + pos, size - pos);
        out.emplace_back(list + pos, n);
        pos += n + 1;
    }
    return out;
}

}  // namespace

// The path is built per user and per token from the uid and the device serial number. If
// SKF_GetDevInfo fails the serial is empty, and every such token of this user shares the name
// ending "_.img".
std::string CUlvarDev::AttrTempPath(DevTokenCtx* ctx) {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    std::string serial;
    if (KV_SKF_CALL(_FuncList.get(), SKF_GetDevInfo, ctx->hDev, &info) == SAR_OK) {
        static const char kHex[] = "0123456789abcdef";
        // The serial number is the token's text: only plain characters reach
        // the file name, the rest as hex.
        for (std::size_t i = 0; i < sizeof info.SerialNumber && info.SerialNumber[i] != '\0'; ++i) {
            const unsigned char c = static_cast<unsigned char>(info.SerialNumber[i]);
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '-')
                serial += static_cast<char>(c);
            else
                (serial += kHex[c >> 4]) += kHex[c & 15];
        }
    }
    return kv::plat::TempFolder() + "/kvp11a_347a_1007_287a_" + std::to_string(::getuid()) + "_" +
           serial + ".img";
}

// Searches every application for the attribute file and records the first application that holds
// it and whose name fits attrAppName together with its NUL. Applications that fail to open or list
// are passed over. When nothing is found the result is DEV_RV_BINDING_FAILURE, which ReadAttrImage
// takes to mean that no file exists yet.
CK_RV CUlvarDev::FindAttrFile(DevTokenCtx* ctx) {
    static constexpr const char* kLogFn = "CUlvarDev::FindP11AttrFile";
    const kv::skf::SKFFunctionList* t = _FuncList.get();
    char* apps = nullptr;
    CK_ULONG size = 0, count = 0;
    std::uint32_t e = dev_EnumApp(ctx->hDev, &apps, &size, &count);
    if (e != SAR_OK) return DevResult(e);
    const std::vector<std::string> names = Names(apps, size);
    delete[] apps;
    for (const std::string& app : names) {
        HAPPLICATION h = nullptr;
        if (KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, const_cast<char*>(app.c_str()), &h) !=
            SAR_OK)
            continue;
        char* files = nullptr;
        e = dev_EnumFile(h, &files, &size, &count);
        // The application is closed before the listing result is checked, so a failed listing
        // still releases the handle.
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
        if (e != SAR_OK) continue;
        bool found = false;
        for (const std::string& f : Names(files, size))
            found = found || f == p11attr::kAttrFileName;
        delete[] files;
        // A name of 32 characters or more cannot be kept with its NUL, so that application is
        // skipped and the search goes on.
        if (found && app.size() < sizeof ctx->attrAppName) {
            std::memset(ctx->attrAppName, 0, sizeof ctx->attrAppName);
            std::memcpy(ctx->attrAppName, app.data(), app.size());
            return CKR_OK;
        }
    }
    P11LOG(LOG_DEBUG, "not found %s", p11attr::kAttrFileName);
    return DEV_RV_BINDING_FAILURE;
}

// The image is reset first, so every early return gives a valid empty image. Object-id mode keeps
// nothing stored. Attribute-file mode reads the token file. Any other mode reads the per-user
// temporary file.
CK_RV CUlvarDev::ReadAttrImage(DevTokenCtx* ctx, P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::ReadObjAttr";
    p11attr::NewImage(image);
    std::vector<std::uint8_t> bytes;
    if (ctx->objIdMode != 0) return CKR_OK;  // rebuilt from the names at every open
    if (ctx->attrFileMode != 0) {
        // When no application holds the file, the image stays empty; the first WriteAttrImage
        // creates the file.
        if (FindAttrFile(ctx) != CKR_OK) return CKR_OK;  // made by the first write
        const kv::skf::SKFFunctionList* t = _FuncList.get();
        HAPPLICATION h = nullptr;
        std::uint32_t e = KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->attrAppName, &h);
        if (e != SAR_OK) return DevResult(e);
        bytes.assign(p11attr::kImageSize, 0);
        ULONG got = p11attr::kImageSize;
        e = KV_SKF_CALL(t, SKF_ReadFile, h, const_cast<char*>(p11attr::kAttrFileName), 0,
                        static_cast<ULONG>(p11attr::kImageSize), bytes.data(), &got);
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->Read P11 Attribute File [%#x]", e);
            return DevResult(e);
        }
        // On a short read the buffer is shrunk to what arrived, so CheckImage judges the real
        // length.
        if (got < bytes.size()) bytes.resize(got);
    } else {
        // A missing file is a new image.
        std::string raw;
        // The read limit is one byte more than an image, so a longer file reaches CheckImage with
        // a length other than kImageSize instead of being cut to fit. A file the read refuses, or
        // a missing one, gives a new image.
        if (!kv::plat::ReadTrustedFile(AttrTempPath(ctx), static_cast<std::uint32_t>(::getuid()),
                                       raw, p11attr::kImageSize + 1))
            return CKR_OK;
        bytes.assign(raw.begin(), raw.end());
    }
    // An image that fails the check fails the open rather than being replaced by an empty one,
    // which would drop every record.
    const p11attr::Check c = p11attr::CheckImage(bytes.data(), bytes.size());
    if (c != p11attr::Check::Ok) {
        P11LOG(LOG_ERROR, "attribute image refused (%s, length %zu)",
               c == p11attr::Check::ForeignHeader ? "header" : "tables", bytes.size());
        return DEV_RV_BINDING_FAILURE;
    }
    std::memcpy(&image, bytes.data(), sizeof image);
    return CKR_OK;
}

// Always stores the whole image. In object-id mode nothing is stored, because the names carry it.
// The temporary file is replaced atomically with mode 0600, so another process of the user reads
// either the old image or the new one. The token file is created on the first write.
CK_RV CUlvarDev::WriteAttrImage(DevTokenCtx* ctx, const P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteObjAttr";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&image);
    if (ctx->objIdMode != 0) return CKR_OK;
    if (ctx->attrFileMode == 0) {
        if (!kv::plat::ReplaceFileAtomic(AttrTempPath(ctx), bytes, sizeof image, 0600)) {
            P11LOG(LOG_ERROR, "----->temporary attribute file not written");
            return DEV_RV_BINDING_FAILURE;
        }
        return CKR_OK;
    }
    const kv::skf::SKFFunctionList* t = _FuncList.get();
    std::uint32_t e;
    if (ctx->attrAppName[0] == '\0') {
        // Creating the file goes through OpenApp, which presents the logged-in roles' PINs.
        // Writing it later opens the application directly.
        CK_RV rv = OpenApp(ctx);
        if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
        e = KV_SKF_CALL(t, SKF_CreateFile, ctx->hApp, const_cast<char*>(p11attr::kAttrFileName),
                        static_cast<ULONG>(sizeof image), 0xFFu, 0xFFu);
        CloseApp(ctx);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "SKF_CreateFile %s 0x%08x", p11attr::kAttrFileName, e);
            return DevResult(e);
        }
        // The file now lives in the token application, so later reads and writes find it under
        // that name without a FindAttrFile search.
        std::memcpy(ctx->attrAppName, ctx->tokenAppName, sizeof ctx->attrAppName - 1);
    }
    HAPPLICATION h = nullptr;
    e = KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->attrAppName, &h);
    if (e == SAR_OK) {
        e = KV_SKF_CALL(t, SKF_WriteFile, h, const_cast<char*>(p11attr::kAttrFileName), 0,
                        const_cast<std::uint8_t*>(bytes), static_cast<ULONG>(sizeof image));
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
    }
    if (e != SAR_OK) P11LOG(LOG_ERROR, "SKF_WriteFile %s 0x%08x", p11attr::kAttrFileName, e);
    return DevResult(e);
}

// Runs at open: reads the image, reconciles it with the token, then caches it in the mode's slot.
// On failure the new image is freed and the slot keeps its earlier value.
CK_RV CUlvarDev::CheckVersion(DevTokenCtx* ctx) {
    static constexpr const char* kLogFn = "CUlvarDev::CheckVersion";
    auto* image = new (std::nothrow) P11AttrImage();
    if (image == nullptr) return DEV_RV_BINDING_FAILURE;
    CK_RV rv = ReadAttrImage(ctx, *image);
    if (rv == CKR_OK) rv = Reconcile(ctx, *image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->CheckVersion[%#lx]", rv);
        delete image;
        return rv;
    }
    ImageOf(ctx) = image;
    return CKR_OK;
}

// Frees both slots whatever the mode and nulls them, so a second call deletes null pointers and
// does nothing.
void CUlvarDev::ReleaseAttrImages(DevTokenCtx* ctx) {
    delete reinterpret_cast<P11AttrImage*>(ctx->objIdImage);
    delete reinterpret_cast<P11AttrImage*>(ctx->attrFileImage);
    ctx->objIdImage = ctx->attrFileImage = nullptr;
}

const P11AttrImage* CUlvarDev::AttrImage(DevTokenCtx* ctx) {
    return ctx != nullptr ? ImageOf(ctx) : nullptr;
}

// Gathers every container and file of every application, removes records whose object is gone,
// adds records for objects that have none, then stores the image at most once.
CK_RV CUlvarDev::Reconcile(DevTokenCtx* ctx, P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::P11Attr_UpdateBelongTo";
    const kv::skf::SKFFunctionList* t = _FuncList.get();
    struct Listed {
        std::string name, app;
    };
    std::vector<Listed> conts, files;
    char* apps = nullptr;
    CK_ULONG size = 0, count = 0;
    std::uint32_t e = dev_EnumApp(ctx->hDev, &apps, &size, &count);
    if (e != SAR_OK) return DevResult(e);
    const std::vector<std::string> appNames = Names(apps, size);
    delete[] apps;
    for (const std::string& app : appNames) {
        HAPPLICATION h = nullptr;
        e = KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, const_cast<char*>(app.c_str()), &h);
        // A token that fails under the listing fails it: an application or a
        // list it could not read is never taken as empty.
        if (IsDeviceFailure(e)) return DevResult(e);
        // An application that refuses to open for any reason other than a device failure is
        // skipped.
        if (e != SAR_OK) continue;
        // The object-id switch holds for one listing.
        if (ctx->objIdMode != 0) KV_SKF_CALL(t, SKF_P11UseObjIDOn, h);
        char* list = nullptr;
        // Only a successful container listing leads on to the file listing; both end up in the
        // check below.
        e = ListInto(kv::skf::slot::SKF_EnumContainer, h, "SKF_EnumContainer", &list, &size,
                     &count);
        if (e == SAR_OK)
            for (std::string& n : Names(list, size)) conts.push_back({std::move(n), app});
        delete[] list;
        list = nullptr;
        if (e == SAR_OK) {
            // Switched on again because the container listing used up the first switch.
            if (ctx->objIdMode != 0) KV_SKF_CALL(t, SKF_P11UseObjIDOn, h);
            e = dev_EnumFile(h, &list, &size, &count);
            if (e == SAR_OK)
                for (std::string& n : Names(list, size))
                    if (n != p11attr::kAttrFileName) files.push_back({std::move(n), app});
            delete[] list;
        }
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
        // A listing failure in any opened application fails the whole reconcile. The deletion pass
        // therefore never runs against a partial listing, which would drop records of objects that
        // still exist.
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "App %s not listed [%#x]", app.c_str(), e);
            return IsDeviceFailure(e) ? DevResult(e) : CKR_DEVICE_ERROR;
        }
    }
    P11LOG(LOG_DEBUG, "ctCont=%zu ctFile=%zu", conts.size(), files.size());

    bool changed = false;
    // Records of objects that are gone.
    for (std::size_t i = 0; i < image.contCount; ++i) {
        if (image.contUsed[i] != 1) continue;
        const std::string name = p11attr::FieldText(image.conts[i].name);
        const std::string app = p11attr::FieldText(image.conts[i].app);
        bool there = false;
        for (const Listed& l : conts) there = there || (l.name == name && l.app == app);
        // The delete is called before the OR, so it runs even when changed is already true.
        if (!there) changed = p11attr::DeleteCont(image, name, app) || changed;
    }
    for (std::size_t i = 0; i < image.fileCount; ++i) {
        if (image.fileUsed[i] != 1) continue;
        const std::string name = p11attr::FieldText(image.files[i].name);
        const std::string app = p11attr::FieldText(image.files[i].app);
        bool there = false;
        for (const Listed& l : files) there = there || (l.name == name && l.app == app);
        if (!there) changed = p11attr::DeleteFile(image, name, app) || changed;
    }
    // Objects made elsewhere get records from their names; beyond the tables
    // they are logged and not listed.
    for (const Listed& l : conts) {
        p11attr::ContRecord r{};
        // Outside object-id mode the listed name serves as both label and identifier.
        std::string name = l.name, id = l.name;
        if (ctx->objIdMode != 0) {
            // The listed name is split into label, identifier and two numbers. The first number
            // becomes tokenIndex, which ModifyDevObj later writes back into a rename.
            const p11attr::ListedName p = p11attr::ParseListedName(l.name.data(), l.name.size());
            name = p.label;
            id = p.id;
            r.tokenIndex = p.first;
        }
        // Containers still being made, and other processes' session key
        // pairs, get no record; this process's session pairs keep theirs.
        if (p11hidden::IsHidden(name) && p11hidden::SessionOwner(name) != kv::plat::ProcessId())
            continue;
        // A container already recorded under this name and application is left as it is.
        if (p11attr::FindCont(image, name, l.app) >= 0) continue;
        p11attr::PutField(r.name, name);
        p11attr::PutField(r.app, l.app);
        p11attr::PutField(r.label, name);
        // The identifier is cut to the record's id field.
        r.idLen = static_cast<std::uint8_t>(id.size() < sizeof r.id ? id.size() : sizeof r.id);
        std::memcpy(r.id, id.data(), r.idLen);
        if (p11attr::CreateCont(image, r) < 0) {
            P11LOG(LOG_WARN, "container of App %s not listed: the table is full", l.app.c_str());
            continue;
        }
        changed = true;
    }
    for (const Listed& l : files) {
        p11attr::FileRecord r{};
        std::string name = l.name, id = l.name;
        // Outside object-id mode a new data object counts as modifiable and not private. In
        // object-id mode both flags come from the name's numbers, where any nonzero value sets the
        // flag.
        r.modifiable = 1;
        if (ctx->objIdMode != 0) {
            const p11attr::ListedName p = p11attr::ParseListedName(l.name.data(), l.name.size());
            name = p.label;
            id = p.id;
            r.isPrivate = p.first != 0 ? 1 : 0;
            r.modifiable = p.second != 0 ? 1 : 0;
        }
        // A file still being written is no data object yet.
        if (p11hidden::IsHidden(name)) continue;
        // In object-id mode one label may carry several identifiers.
        bool known = false;
        // Outside object-id mode, name and application are enough to match. In object-id mode the
        // identifier must match too, so one label with two identifiers gets two records.
        for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles && !known; ++i) {
            const p11attr::FileRecord& f = image.files[i];
            known = image.fileUsed[i] == 1 && p11attr::FieldText(f.name) == name &&
                    p11attr::FieldText(f.app) == l.app &&
                    (ctx->objIdMode == 0 ||
                     (f.idLen == id.size() &&
                      std::memcmp(f.id, id.data(),
                                  id.size() < sizeof f.id ? id.size() : sizeof f.id) == 0));
        }
        if (known) continue;
        p11attr::PutField(r.name, name);
        p11attr::PutField(r.app, l.app);
        p11attr::PutField(r.label, name);
        r.idLen = static_cast<std::uint8_t>(id.size() < sizeof r.id ? id.size() : sizeof r.id);
        std::memcpy(r.id, id.data(), r.idLen);
        if (p11attr::CreateFile(image, r) < 0) {
            P11LOG(LOG_WARN, "file of App %s not listed: the table is full", l.app.c_str());
            continue;
        }
        changed = true;
    }
    // One whole-image write carries every change of the reconcile.
    if (changed && ctx->objIdMode == 0 && ctx->tokenAppName[0] != '\0') {
        // A failed store is only logged. The reconcile still succeeds, and the caller keeps the
        // reconciled image in memory.
        CK_RV rv = WriteAttrImage(ctx, image);
        if (rv != CKR_OK) P11LOG(LOG_WARN, "reconciled image not stored[%#lx]", rv);
    }
    return CKR_OK;
}

// Reconciles outside an open. The result replaces the cached image only when one is cached.
CK_RV CUlvarDev::ReconcileNow(DevTokenCtx* ctx) {
    auto image = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
    if (image == nullptr) return DEV_RV_BINDING_FAILURE;
    CK_RV rv = CurrentImage(ctx, *image);
    if (rv == CKR_OK) rv = Reconcile(ctx, *image);
    if (rv != CKR_OK) return rv;
    P11AttrImage*& held = ImageOf(ctx);
    if (held == nullptr) return CKR_OK;  // read afresh at every use
    delete held;
    held = image.release();
    return CKR_OK;
}

// In object-id or attribute-file mode the cached image is copied out. With nothing cached, or in
// temporary-file mode, the image is read through ReadAttrImage; object-id mode then gets an empty
// image.
CK_RV CUlvarDev::CurrentImage(DevTokenCtx* ctx, P11AttrImage& image) {
    const P11AttrImage* held = ImageOf(ctx);
    // The temporary file may have been changed by another process of this
    // user: it is read afresh; the other homes are this context's own.
    if (held != nullptr && (ctx->objIdMode != 0 || ctx->attrFileMode != 0)) {
        std::memcpy(&image, held, sizeof image);
        return CKR_OK;
    }
    return ReadAttrImage(ctx, image);
}

// Every piece is checked before any byte changes, so one bad piece writes nothing. The pieces are
// applied to a copy of the current image, the whole image is stored, and only then is the cache
// replaced.
CK_RV CUlvarDev::WriteAttrPieces(DevTokenCtx* ctx, const AttrPiece* pieces, std::size_t count) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteObjAttr";
    for (std::size_t i = 0; i < count; ++i) {
        // Comparing the length with what remains after the offset avoids overflowing offset plus
        // length. An offset equal to kImageSize with a length of 0 passes.
        if (pieces[i].offset > p11attr::kImageSize ||
            pieces[i].length > p11attr::kImageSize - pieces[i].offset ||
            (pieces[i].data == nullptr && pieces[i].length != 0)) {
            P11LOG(LOG_ERROR, "----->offset=%zu len=%zu outside the image", pieces[i].offset,
                   pieces[i].length);
            return DEV_RV_BINDING_FAILURE;
        }
        P11LOG(LOG_DEBUG, "in offset=%zu len=%zu", pieces[i].offset, pieces[i].length);
    }
    auto copy = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
    if (copy == nullptr) return DEV_RV_BINDING_FAILURE;
    CK_RV rv = CurrentImage(ctx, *copy);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->Read P11 Attr");
        return rv | DEV_RV_SKF_FLAG;
    }
    auto* bytes = reinterpret_cast<std::uint8_t*>(copy.get());
    // Pieces are applied in order, so where they overlap a later piece wins.
    for (std::size_t i = 0; i < count; ++i)
        if (pieces[i].length != 0)
            std::memcpy(bytes + pieces[i].offset, pieces[i].data, pieces[i].length);
    // In object-id mode only the cached copy changes.
    if (ctx->objIdMode == 0) {
        rv = WriteAttrImage(ctx, *copy);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "----->Write P11 Attr File");
            return rv | DEV_RV_SKF_FLAG;
        }
    }
    // The context's copy follows only what was stored.
    P11AttrImage*& held = ImageOf(ctx);
    delete held;
    held = copy.release();
    P11LOG(LOG_DEBUG, "return");
    return CKR_OK;
}

// A single-piece form of WriteAttrPieces.
CK_RV CUlvarDev::WriteObjAttr(DevTokenCtx* ctx, std::size_t offset, const void* data,
                              std::size_t length) {
    const AttrPiece piece{offset, data, length};
    return WriteAttrPieces(ctx, &piece, 1);
}

namespace {

// One record operation over the container table (Rec = ContRecord, N = 4) or
// the file table (Rec = FileRecord, N = 8).
template <class Rec, std::size_t N>
CK_RV OptRecord(CUlvarDev& dev, DevTokenCtx* ctx, Rec* record, CK_ULONG operation,
                P11AttrImage* image, const char* kLogFn, const char* what) {
    // An operation other than create, delete or modify is ignored and reports CKR_OK.
    if (operation != CUlvarDev::kOptCreate && operation != CUlvarDev::kOptDelete &&
        operation != CUlvarDev::kOptModify)
        return CKR_OK;
    if (record == nullptr || record->idLen > sizeof record->id) {
        P11LOG(LOG_ERROR, "----->%s record refused", what);
        return DEV_RV_BINDING_FAILURE;
    }
    // Without a caller image, a local copy of the current image is used. With one, the caller's
    // image is updated below to match what was stored.
    P11AttrImage local;
    P11AttrImage* img = image;
    if (img == nullptr) {
        const CK_RV rv = dev.CurrentImage(ctx, local);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "----->ReadObjAttr ERR[%#lx]", rv);
            return rv | DEV_RV_SKF_FLAG;
        }
        img = &local;
    }
    constexpr bool isCont = std::is_same_v<Rec, p11attr::ContRecord>;
    std::uint8_t* used;
    Rec* records;
    std::size_t walked, usedOffset, recordsOffset;
    if constexpr (isCont) {
        used = img->contUsed;
        records = img->conts;
        walked = img->contCount;
        usedOffset = offsetof(P11AttrImage, contUsed);
        recordsOffset = offsetof(P11AttrImage, conts);
    } else {
        used = img->fileUsed;
        records = img->files;
        walked = img->fileCount;
        usedOffset = offsetof(P11AttrImage, fileUsed);
        recordsOffset = offsetof(P11AttrImage, files);
    }
    // The count stored in the image is capped at the table size, so a larger stored count never
    // walks past the table.
    if (walked > N) walked = N;
    const std::string name = p11attr::FieldText(record->name);
    const std::string app = p11attr::FieldText(record->app);

    std::size_t slot = N;
    Rec content{};
    std::uint8_t flag = 1;
    if (operation == CUlvarDev::kOptCreate) {
        // The attribute image's own file never becomes a data object.
        if (name.empty() || (!isCont && name == p11attr::kAttrFileName)) {
            P11LOG(LOG_ERROR, "----->%s name refused", what);
            return DEV_RV_BINDING_FAILURE;
        }
        // Create takes the first unused slot. For example, flags {1,0,1,0} give slot 1, and the
        // record's index is set to match.
        for (std::size_t i = 0; i < walked && slot == N; ++i)
            if (used[i] == 0) slot = i;
        if (slot == N) {
            P11LOG(LOG_ERROR, "----->no free %s slot", what);
            return DEV_RV_BINDING_FAILURE;
        }
        content = *record;
        content.index = static_cast<std::uint8_t>(slot);
    } else if (operation == CUlvarDev::kOptDelete) {
        for (std::size_t i = 0; i < walked && slot == N; ++i)
            if (used[i] == 1 && p11attr::FieldText(records[i].name) == name &&
                p11attr::FieldText(records[i].app) == app)
                slot = i;
        if (slot == N) {
            P11LOG(LOG_ERROR, "----->%s %s not found", what, name.c_str());
            return DEV_RV_BINDING_FAILURE;
        }
        // A record whose index does not match its own position is refused instead of cleared.
        if (records[slot].index != slot) {
            P11LOG(LOG_ERROR, "----->i=%zu t->Index=%d not equal", slot, records[slot].index);
            return DEV_RV_BINDING_FAILURE;
        }
        // content keeps its zero value, so the slot's record is zeroed together with the cleared
        // flag.
        flag = 0;  // the record goes back to zeros
    } else {
        // Modify finds its slot by record->index, not by name; that slot must be inside the table
        // and in use.
        slot = record->index;
        if (slot >= walked || used[slot] != 1) {
            P11LOG(LOG_ERROR, "----->%s->Index=%d not exist", what, record->index);
            return DEV_RV_BINDING_FAILURE;
        }
        content = *record;
    }
    // Content and flag in one image write.
    const CUlvarDev::AttrPiece pieces[2] = {
        {recordsOffset + slot * sizeof(Rec), &content, sizeof content},
        {usedOffset + slot, &flag, 1},
    };
    // Content and flag go in one write, so no stored image holds a flag without its record. Modify
    // sends only the content piece and leaves the flag alone.
    const CK_RV rv = dev.WriteAttrPieces(ctx, pieces, operation == CUlvarDev::kOptModify ? 1 : 2);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->WriteObjAttr[%#lx] content", rv);
        return rv;
    }
    records[slot] = content;
    used[slot] = flag;
    // Tells the caller which slot the new record took.
    if (operation == CUlvarDev::kOptCreate) record->index = content.index;
    return CKR_OK;
}

}  // namespace

// Container records use the kConts-entry table.
CK_RV CUlvarDev::p11_OptCont(DevTokenCtx* ctx, p11attr::ContRecord* record, CK_ULONG operation,
                             P11AttrImage* image) {
    return OptRecord<p11attr::ContRecord, p11attr::kConts>(*this, ctx, record, operation, image,
                                                           "CUlvarDev::p11_OptCont", "container");
}

// File records use the kFiles-entry table.
CK_RV CUlvarDev::p11_OptFile(DevTokenCtx* ctx, p11attr::FileRecord* record, CK_ULONG operation,
                             P11AttrImage* image) {
    return OptRecord<p11attr::FileRecord, p11attr::kFiles>(*this, ctx, record, operation, image,
                                                           "CUlvarDev::p11_OptFile", "file");
}

// Changes a container's label and identifier. The record is found by the reference's low byte
// within the token application; in object-id mode the container is renamed on the token first, and
// then the record is rewritten.
CK_RV CUlvarDev::ModifyDevObj(DevTokenCtx* ctx, CK_ULONG ref, const char* label, const CK_BYTE* id,
                              CK_ULONG idLen) {
    static constexpr const char* kLogFn = "CUlvarDev::ModifyDevObj";
    if (ctx == nullptr || label == nullptr || (id == nullptr && idLen != 0))
        return DEV_RV_BINDING_FAILURE;
    P11AttrImage image;
    CK_RV rv = CurrentImage(ctx, image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_EnumCont Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    // The record all objects of the container share: its index is the
    // reference's low byte.
    const std::uint8_t index = static_cast<std::uint8_t>(ref & 0xFF);
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    p11attr::ContRecord* record = nullptr;
    // record points into the local copy; the stored image changes only through p11_OptCont.
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts && record == nullptr; ++i)
        if (image.contUsed[i] == 1 && image.conts[i].index == index &&
            p11attr::FieldText(image.conts[i].app) == tokenApp)
            record = &image.conts[i];
    if (record == nullptr) {
        P11LOG(LOG_ERROR, "Index=%d container not found", index);
        return DEV_RV_BINDING_FAILURE;
    }
    // The signature pair reports the container's id with "#1" appended.
    if (idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1') idLen -= 2;

    p11attr::ContRecord changed = *record;
    // strnlen is bounded at one more than the label field, so any label too long for the field
    // measures longer than it and is refused below.
    const std::size_t labelLen = ::strnlen(label, sizeof changed.label + 1);
    // The label names the container: never empty, never beyond its name.
    rv = labelLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID
                       : CheckContainerNames(ctx, reinterpret_cast<const CK_BYTE*>(label), labelLen,
                                             id, idLen);
    if (rv != CKR_OK) return rv;
    // Labels are compared exactly: a change of case is a change.
    const std::string oldLabel = p11attr::FieldText(record->label);
    const bool labelChanged = oldLabel != std::string(label, labelLen);
    if (labelChanged) {
        if (labelLen >= sizeof changed.label) {
            P11LOG(LOG_ERROR, "label length %zu too big", labelLen);
            return DEV_RV_BINDING_FAILURE;
        }
        p11attr::PutField(changed.label, std::string(label, labelLen));
    }
    const bool idChanged =
        idLen != record->idLen || (idLen != 0 && std::memcmp(id, record->id, idLen) != 0);
    if (idChanged) {
        // The signature pair's objects carry the id with "#1": it must fit
        // the listing's 128 bytes.
        if (idLen > sizeof changed.id - 1) {
            P11LOG(LOG_ERROR, "objIDlen %lu too big", idLen);
            return DEV_RV_BINDING_FAILURE;
        }
        std::memset(changed.id, 0, sizeof changed.id);
        changed.idLen = static_cast<std::uint8_t>(idLen);
        if (idLen != 0) std::memcpy(changed.id, id, idLen);
    }
    // When nothing changed, the token is not touched and nothing is written.
    if (!labelChanged && !idChanged) return CKR_OK;

    if (ctx->objIdMode != 0 && idLen != 0) {
        // The token's names carry label and id: the SKF library renames the
        // container of this token number when the second number is 9.
        const std::string newLabel = p11attr::FieldText(changed.label);
        // The built name is: label, NUL, identifier length byte, identifier, NUL, "OneApp", NUL,
        // token index as one digit, NUL, '9', NUL, NUL. For label "k", id "ab" and index 3 this
        // gives "k\0\x02ab\0OneApp\0" followed by "3\0" "9\0\0".
        std::string name = newLabel;
        name += '\0';
        name += static_cast<char>(idLen);
        name.append(reinterpret_cast<const char*>(id), idLen);
        name += '\0';
        name += "OneApp";
        name += '\0';
        name += static_cast<char>('0' + record->tokenIndex);
        name += '\0';
        name += '9';
        name += '\0';
        name += '\0';
        // A token index above 9 cannot be written as the single digit used above.
        if (newLabel.size() >= sizeof changed.name || record->tokenIndex > 9) {
            P11LOG(LOG_ERROR, "label length %zu or token index %d beyond a container name",
                   newLabel.size(), record->tokenIndex);
            return DEV_RV_BINDING_FAILURE;
        }
        // The rename happens when the container is opened under the built name, so the handle is
        // closed again right away. The name goes through SkfName, so nothing but zeros follows its
        // extension.
        rv = OpenApp(ctx);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08lx", rv);
            return rv;
        }
        HCONTAINER h = nullptr;
        const std::uint32_t e =
            KV_SKF_CALL(_FuncList.get(), SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
        if (e == SAR_OK && h != nullptr) KV_SKF_CLOSE(_FuncList.get(), SKF_CloseContainer, h);
        CloseApp(ctx);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->write container attribute Error . Code is : 0x%08x", e);
            return DevResult(e);
        }
        // The record's name follows the new label only after the token has accepted the rename.
        p11attr::PutField(changed.name, newLabel);
    }
    rv = p11_OptCont(ctx, &changed, kOptModify, nullptr);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_OptCont attribute Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    return CKR_OK;
}

// Gives the name a container is opened under. Outside object-id mode, or with an empty identifier,
// this is the plain name. Otherwise it is the extended name with both numbers empty, written as
// ten NULs.
std::string CUlvarDev::ContainerName(DevTokenCtx* ctx, const p11attr::ContRecord& record) {
    std::string name = p11attr::FieldText(record.name);
    if (ctx->objIdMode != 0 && record.idLen != 0) {
        name += '\0';
        name += static_cast<char>(record.idLen);
        name.append(reinterpret_cast<const char*>(record.id), record.idLen);
        name += '\0';
        name += "OneApp";
        name += '\0';
        name.append(10, '\0');  // both numbers empty
    }
    return name;
}

// Lists up to kDevObjMax objects into objects, and *count is zeroed first. Key objects and
// certificates come from probing each recorded container on the token; data objects come from the
// image alone.
CK_RV CUlvarDev::EnumDevObj(DevTokenCtx* ctx, CK_BBOOL isPrivate, DevObjInfo* objects,
                            CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::EnumDevObj";
    if (ctx == nullptr || objects == nullptr || count == nullptr) return DEV_RV_BINDING_FAILURE;
    *count = 0;
    P11LOG(LOG_DEBUG, "in IsPrivate=%d", isPrivate);
    P11AttrImage image;
    CK_RV rv = CurrentImage(ctx, image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_EnumCont Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    CK_ULONG n = 0;
    auto add = [&](std::uint32_t cls, const std::uint8_t* id, std::size_t idLen, bool sigSuffix,
                   const std::string& label, std::uint32_t ref, std::uint32_t a, std::uint32_t b,
                   std::uint32_t c) {
        // Objects beyond kDevObjMax are dropped without any error.
        if (n >= kDevObjMax) return;
        DevObjInfo& o = objects[n++];
        o.objClass = cls;
        // The signature pair's objects carry the container's CKA_ID with "#1".
        std::size_t len = std::min(idLen, sizeof o.id);
        std::memcpy(o.id, id, len);
        // "#1" is added only when it fits after the identifier, which is itself cut to the id
        // field.
        if (sigSuffix && len + 2 <= sizeof o.id) {
            o.id[len++] = '#';
            o.id[len++] = '1';
        }
        o.idLen = static_cast<std::uint32_t>(len);
        o.labelLen = static_cast<std::uint32_t>(std::min(label.size(), sizeof o.label));
        std::memcpy(o.label, label.data(), o.labelLen);
        o.ref = ref;
        o.first = a;
        o.second = b;
        o.third = c;
    };

    // Listing containers and exporting public keys and certificates needs no
    // PIN: the application is opened without presenting the logged-in roles'
    // PINs again, so a listing never spends a retry.
    const kv::skf::SKFFunctionList* t = _FuncList.get();
    // When the token holds no application, the listing fails before any token access.
    if (ctx->tokenAppName[0] == '\0') {
        P11LOG(LOG_ERROR, "---->OpenApp Error . no token application");
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    const std::uint32_t opened =
        KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->tokenAppName, &ctx->hApp);
    if (opened != SAR_OK) {
        ctx->hApp = nullptr;
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08x", opened);
        return DevResult(opened);
    }
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts; ++i) {
        const p11attr::ContRecord& r = image.conts[i];
        if (image.contUsed[i] != 1 || p11attr::FieldText(r.app) != tokenApp) continue;
        // A session key pair's container holds no token objects.
        if (p11hidden::IsHidden(p11attr::FieldText(r.name))) continue;
        std::string name = ContainerName(ctx, r);
        const std::string label = p11attr::FieldText(r.label);
        HCONTAINER h = nullptr;
        // A container the token does not hold is skipped; a token that could
        // not be asked (or answered wrongly) fails the listing: a short list
        // is never reported as the token's.
        auto failed = [&](std::uint32_t code) {
            if (h != nullptr) KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            CloseApp(ctx);
            P11LOG(LOG_ERROR, "container index %zu: token error %#x", i, code);
            return DevResult(code);
        };
        std::uint32_t e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->SKF_OpenContainer index %zu ERR[%#x]", i, e);
            h = nullptr;
            // Any other open error, such as a missing container, skips only this container.
            if (IsDeviceFailure(e)) return failed(e);
            continue;
        }
        ULONG type = 0;
        e = KV_SKF_CALL(t, SKF_GetContainerType, h, &type);
        if (e != SAR_OK || (type != 1 && type != 2)) {
            P11LOG(LOG_DEBUG, "container index %zu: type %lu, result %#x", i,
                   static_cast<unsigned long>(type), e);
            KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            continue;
        }
        std::vector<BYTE> encBlob(4096), sigBlob(4096);
        ULONG encLen = static_cast<ULONG>(encBlob.size()),
              sigLen = static_cast<ULONG>(sigBlob.size());
        // FALSE asks for the encryption key pair and TRUE for the signing pair. A pair that cannot
        // be exported simply yields no objects; only a device failure ends the listing.
        const std::uint32_t encRv =
            KV_SKF_CALL(t, SKF_ExportPublicKey, h, FALSE, encBlob.data(), &encLen);
        if (IsDeviceFailure(encRv)) return failed(encRv);
        const std::uint32_t sigRv =
            KV_SKF_CALL(t, SKF_ExportPublicKey, h, TRUE, sigBlob.data(), &sigLen);
        if (IsDeviceFailure(sigRv)) return failed(sigRv);
        const bool enc = encRv == SAR_OK, sig = sigRv == SAR_OK;
        if (!enc && !sig) {
            KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            continue;
        }
        // Key size from the blob: RSA after its algorithm field, SM2 first.
        const std::vector<BYTE>& blob = enc ? encBlob : sigBlob;
        const ULONG blobLen = enc ? encLen : sigLen;
        const std::size_t at = type == 1 ? 4 : 0;
        std::uint32_t bits = 0;
        // The bit length is copied only when the blob holds four bytes past the offset and its
        // length fits the buffer; otherwise it stays 0.
        if (blobLen >= at + 4 && blobLen <= blob.size()) std::memcpy(&bits, blob.data() + at, 4);
        const std::uint32_t keyType = type == 1 ? 0u : 0x10001u;
        const std::uint32_t idx = r.index;
        // The class values follow PKCS#11 object classes: 3 private key, 2 public key, 1
        // certificate, 0 data. The high bytes of a reference encode the pair and the kind, and the
        // low byte is the container index. For example, the private encryption key of container 2
        // gets 0x01020002, the byte ModifyDevObj reads back.
        const std::uint32_t keyClass = isPrivate != 0 ? 3u : 2u;
        if (enc)
            add(keyClass, r.id, r.idLen, false, label,
                (isPrivate != 0 ? 0x01020000u : 0x01010000u) | idx, 1, keyType, bits);
        if (sig)
            add(keyClass, r.id, r.idLen, true, label,
                (isPrivate != 0 ? 0x02020000u : 0x02010000u) | idx, 0, keyType, bits);
        // Certificates are listed only with public objects. Asking for the size with a null buffer
        // shows whether one exists without reading it.
        if (isPrivate == 0) {
            ULONG certLen = 0;
            const std::uint32_t encCert =
                enc ? KV_SKF_CALL(t, SKF_ExportCertificate, h, FALSE, nullptr, &certLen)
                    : std::uint32_t{SAR_CERTNOTFOUNTERR};
            if (IsDeviceFailure(encCert)) return failed(encCert);
            if (encCert == SAR_OK)
                add(1, r.id, r.idLen, false, label, 0x01030000u | idx, 1, keyType, bits);
            certLen = 0;
            const std::uint32_t sigCert =
                sig ? KV_SKF_CALL(t, SKF_ExportCertificate, h, TRUE, nullptr, &certLen)
                    : std::uint32_t{SAR_CERTNOTFOUNTERR};
            if (IsDeviceFailure(sigCert)) return failed(sigCert);
            if (sigCert == SAR_OK)
                add(1, r.id, r.idLen, true, label, 0x02030000u | idx, 0, keyType, bits);
        }
        KV_SKF_CLOSE(t, SKF_CloseContainer, h);
    }
    // Data objects come from the image alone, so the application is closed first.
    CloseApp(ctx);

    // Data objects as the store records them, by their private flag.
    for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles; ++i) {
        const p11attr::FileRecord& f = image.files[i];
        if (image.fileUsed[i] != 1 || p11attr::FieldText(f.app) != tokenApp) continue;
        // Only data objects whose private flag matches the requested listing are included.
        if ((f.isPrivate != 0) != (isPrivate != 0)) continue;
        // The reference is 0x00040000 plus the file index; the last three fields carry the private
        // flag, the modifiable flag and the index.
        add(0, f.id, f.idLen, false, p11attr::FieldText(f.label), 0x00040000u + f.index,
            f.isPrivate, f.modifiable, f.index);
    }
    *count = n;
    P11LOG(LOG_DEBUG, "return count=%lu", n);
    return CKR_OK;
}

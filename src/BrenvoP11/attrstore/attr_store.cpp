// CP11AttrStore: the attribute store's three homes (the context in object-id
// mode, the token file "P11_Attr_V1", the per-user temporary file), its
// reconcile with the containers and files the token holds at every open, and
// the record operations.
#include <cctype>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <new>
#include <memory>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "attrstore/attr_store.h"
#include "attrstore/hidden_names.h"
#include "attrstore/p11_attr_image.h"
#include "device/skf_name.h"
#include "device/token_ctx.h"
#include "device/token_lock.h"
#include "device/skf_access.h"
#include "device/dev_lib.h"
#include "log/p11_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "platform/waits.h"

using p11attr::P11AttrImage;

namespace {

// Names of a list as the SKF listings give them.
std::vector<std::string> Names(const char* list, CK_ULONG size) {
    std::vector<std::string> out;
    for (std::size_t pos = 0; list != nullptr && pos < size && list[pos] != '\0';) {
        const std::size_t n = ::strnlen(list + pos, size - pos);
        out.emplace_back(list + pos, n);
        pos += n + 1;
    }
    return out;
}

}  // namespace

CP11AttrStore::CP11AttrStore(CSkfAccess& skf, DevTokenCtx* ctx) : _skf(skf), _ctx(ctx) {}
CP11AttrStore::~CP11AttrStore() = default;

std::string CP11AttrStore::AttrTempPath() {
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    std::string serial;
    if (KV_SKF_CALL(_skf.FuncList(), SKF_GetDevInfo, _ctx->hDev, &info) == SAR_OK) {
        // The serial number is the token's text: only plain characters reach
        // the file name, the rest as hex.
        for (std::size_t i = 0; i < sizeof info.SerialNumber && info.SerialNumber[i] != '\0'; ++i) {
            const unsigned char c = static_cast<unsigned char>(info.SerialNumber[i]);
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                c == '-')
                serial += static_cast<char>(c);
            else
                kv::plat::AppendHexByte(serial, static_cast<std::uint8_t>(c));
        }
    }
    return kv::plat::TempFolder() + "/kvp11a_347a_1007_287a_" + std::to_string(::getuid()) + "_" +
           serial + ".img";
}

CK_RV CP11AttrStore::FindAttrFile() {
    static constexpr const char* kLogFn = "CUlvarDev::FindP11AttrFile";
    const kv::skf::SKFFunctionList* t = _skf.FuncList();
    char* apps = nullptr;
    CK_ULONG size = 0, count = 0;
    std::uint32_t e = _skf.dev_EnumApp(_ctx->hDev, &apps, &size, &count);
    if (e != SAR_OK) return DevResult(e);
    const std::vector<std::string> names = Names(apps, size);
    delete[] apps;
    for (const std::string& app : names) {
        HAPPLICATION h = nullptr;
        if (KV_SKF_CALL(t, SKF_OpenApplication, _ctx->hDev, const_cast<char*>(app.c_str()), &h) !=
            SAR_OK)
            continue;
        char* files = nullptr;
        e = _skf.dev_EnumFile(h, &files, &size, &count);
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
        if (e != SAR_OK) continue;
        bool found = false;
        for (const std::string& f : Names(files, size))
            found = found || f == p11attr::kAttrFileName;
        delete[] files;
        if (found && app.size() < sizeof _ctx->attrAppName) {
            std::memset(_ctx->attrAppName, 0, sizeof _ctx->attrAppName);
            std::memcpy(_ctx->attrAppName, app.data(), app.size());
            return CKR_OK;
        }
    }
    P11LOG(LOG_DEBUG, "not found %s", p11attr::kAttrFileName);
    return DEV_RV_BINDING_FAILURE;
}

CK_RV CP11AttrStore::ReadAttrImage(P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::ReadObjAttr";
    p11attr::NewImage(image);
    std::vector<std::uint8_t> bytes;
    if (_ctx->objIdMode != 0) return CKR_OK;  // rebuilt from the names at every open
    if (_ctx->attrFileMode != 0) {
        if (FindAttrFile() != CKR_OK) return CKR_OK;  // made by the first write
        const kv::skf::SKFFunctionList* t = _skf.FuncList();
        HAPPLICATION h = nullptr;
        std::uint32_t e = KV_SKF_CALL(t, SKF_OpenApplication, _ctx->hDev, _ctx->attrAppName, &h);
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
        if (got < bytes.size()) bytes.resize(got);
        // The file is made, then written: a writer cut in between leaves
        // zeros, which never held a record. The image is built again from
        // the token's names.
        if (!bytes.empty() &&
            std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
            P11LOG(LOG_WARN, "%s holds no image (its first write was cut): rebuilt from the names",
                   p11attr::kAttrFileName);
            return CKR_OK;
        }
    } else {
        // A missing file is a new image.
        std::string raw;
        if (!kv::plat::ReadTrustedFile(AttrTempPath(), static_cast<std::uint32_t>(::getuid()), raw,
                                       p11attr::kImageSize + 1))
            return CKR_OK;
        bytes.assign(raw.begin(), raw.end());
    }
    const p11attr::Check c = p11attr::CheckImage(bytes.data(), bytes.size());
    if (c != p11attr::Check::Ok) {
        P11LOG(LOG_ERROR, "attribute image refused (%s, length %zu)",
               c == p11attr::Check::ForeignHeader ? "header" : "tables", bytes.size());
        return DEV_RV_BINDING_FAILURE;
    }
    std::memcpy(&image, bytes.data(), sizeof image);
    return CKR_OK;
}

CK_RV CP11AttrStore::WriteAttrImage(const P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteObjAttr";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&image);
    if (_ctx->objIdMode != 0) return CKR_OK;
    if (_ctx->attrFileMode == 0) {
        if (!kv::plat::ReplaceFileAtomic(AttrTempPath(), bytes, sizeof image, 0600)) {
            P11LOG(LOG_ERROR, "----->temporary attribute file not written");
            return DEV_RV_BINDING_FAILURE;
        }
        return CKR_OK;
    }
    const kv::skf::SKFFunctionList* t = _skf.FuncList();
    std::uint32_t e;
    if (_ctx->attrAppName[0] == '\0') {
        CK_RV rv = _skf.OpenApp(_ctx);
        if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
        e = KV_SKF_CALL(t, SKF_CreateFile, _ctx->hApp, const_cast<char*>(p11attr::kAttrFileName),
                        static_cast<ULONG>(sizeof image), 0xFFu, 0xFFu);
        _skf.CloseApp(_ctx);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "SKF_CreateFile %s 0x%08x", p11attr::kAttrFileName, e);
            return DevResult(e);
        }
        std::memcpy(_ctx->attrAppName, _ctx->tokenAppName, sizeof _ctx->attrAppName - 1);
    }
    HAPPLICATION h = nullptr;
    e = KV_SKF_CALL(t, SKF_OpenApplication, _ctx->hDev, _ctx->attrAppName, &h);
    if (e == SAR_OK) {
        e = KV_SKF_CALL(t, SKF_WriteFile, h, const_cast<char*>(p11attr::kAttrFileName), 0,
                        const_cast<std::uint8_t*>(bytes), static_cast<ULONG>(sizeof image));
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
    }
    if (e != SAR_OK) P11LOG(LOG_ERROR, "SKF_WriteFile %s 0x%08x", p11attr::kAttrFileName, e);
    return DevResult(e);
}

CK_RV CP11AttrStore::CheckVersion() {
    static constexpr const char* kLogFn = "CUlvarDev::CheckVersion";
    auto image = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
    if (image == nullptr) return DEV_RV_BINDING_FAILURE;
    const CK_RV rv = ReadAndReconcile(*image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->CheckVersion[%#lx]", rv);
        return rv;
    }
    _held = std::move(image);
    return CKR_OK;
}

bool CP11AttrStore::Shared() const { return _ctx->objIdMode == 0; }

bool CP11AttrStore::LockStored() const {
    return Shared() && kv::skf::IsBound(_skf.FuncList(), kv::skf::slot::SKF_LockDev);
}

CK_RV CP11AttrStore::ReadAndReconcile(P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::P11Attr_UpdateBelongTo";
    // Another process's write between this read and this write would be
    // lost: the token's lock holds both apart.
    TokenLock lock(_skf, _ctx, LockStored(),
                   static_cast<std::uint32_t>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    CK_RV rv = ReadAttrImage(image);
    if (rv == CKR_OK) rv = Reconcile(image);
    return rv;
}

CK_RV CP11AttrStore::ListToken(TokenListing* out) {
    static constexpr const char* kLogFn = "CUlvarDev::P11Attr_UpdateBelongTo";
    const kv::skf::SKFFunctionList* t = _skf.FuncList();
    *out = TokenListing();
    char* apps = nullptr;
    CK_ULONG size = 0, count = 0;
    std::uint32_t e = _skf.dev_EnumApp(_ctx->hDev, &apps, &size, &count);
    if (e != SAR_OK) return DevResult(e);
    const std::vector<std::string> appNames = Names(apps, size);
    delete[] apps;
    for (const std::string& app : appNames) {
        HAPPLICATION h = nullptr;
        e = KV_SKF_CALL(t, SKF_OpenApplication, _ctx->hDev, const_cast<char*>(app.c_str()), &h);
        // A token that fails under the listing fails it: an application or a
        // list it could not read is never taken as empty. Only an application
        // gone meanwhile is passed over.
        if (e == SAR_APPLICATION_NOT_EXISTS) continue;
        if (e != SAR_OK) return DevReadResult(e);
        // The object-id switch holds for one listing.
        if (_ctx->objIdMode != 0) KV_SKF_CALL(t, SKF_P11UseObjIDOn, h);
        char* list = nullptr;
        e = _skf.dev_EnumContainer(h, &list, &size, &count);
        if (e == SAR_OK)
            for (std::string& n : Names(list, size)) out->conts.push_back({std::move(n), app});
        delete[] list;
        list = nullptr;
        if (e == SAR_OK) {
            if (_ctx->objIdMode != 0) KV_SKF_CALL(t, SKF_P11UseObjIDOn, h);
            e = _skf.dev_EnumFile(h, &list, &size, &count);
            if (e == SAR_OK)
                for (std::string& n : Names(list, size)) {
                    const bool origins = p11attr::ParseListedName(n.data(), n.size()).label ==
                                         p11attr::kKeyOriginFileName;
                    if (n == p11attr::kAttrFileName || origins) {
                        ++out->ownFiles;
                        out->origins = out->origins || origins;
                        continue;
                    }
                    out->files.push_back({std::move(n), app});
                }
            delete[] list;
        }
        KV_SKF_CLOSE(t, SKF_CloseApplication, h);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "App %s not listed [%#x]", app.c_str(), e);
            return IsDeviceFailure(e) ? DevResult(e) : CKR_DEVICE_ERROR;
        }
    }
    P11LOG(LOG_DEBUG, "ctCont=%zu ctFile=%zu", out->conts.size(), out->files.size());
    return CKR_OK;
}

CK_RV CP11AttrStore::Reconcile(P11AttrImage& image) {
    static constexpr const char* kLogFn = "CUlvarDev::P11Attr_UpdateBelongTo";
    TokenListing listing;
    const CK_RV rv = ListToken(&listing);
    if (rv != CKR_OK) return rv;
    // One whole-image write carries every change of the reconcile.
    if (MatchRecords(image, listing) && _ctx->objIdMode == 0 && _ctx->tokenAppName[0] != '\0') {
        const CK_RV w = WriteAttrImage(image);
        if (w != CKR_OK) P11LOG(LOG_WARN, "reconciled image not stored[%#lx]", w);
    }
    // The list is read again by the next listing that needs it.
    _ctx->keyOriginListed = listing.origins;
    _ctx->keyOriginRead = false;
    return CKR_OK;
}

bool CP11AttrStore::MatchRecords(P11AttrImage& image, const TokenListing& listing) {
    static constexpr const char* kLogFn = "CUlvarDev::P11Attr_UpdateBelongTo";
    using Listed = TokenListing::Named;
    const std::vector<Listed>& conts = listing.conts;
    const std::vector<Listed>& files = listing.files;

    bool changed = false;
    auto fileListed = [&](const std::string& name, const std::string& app) {
        for (const Listed& l : files)
            if (l.name == name && l.app == app) return true;
        return false;
    };
    // The stored modes keep a data object's names and flags in its record
    // only: while a new value is put in place under a hidden name
    // (hidden_names.h), the file the object is found by moves from its name
    // to the whole new value's and back, and its record goes with it.
    for (std::size_t i = 0; _ctx->objIdMode == 0 && i < image.fileCount && i < p11attr::kFiles;
         ++i) {
        if (image.fileUsed[i] != 1) continue;
        p11attr::FileRecord& r = image.files[i];
        const std::string name = p11attr::FieldText(r.name), app = p11attr::FieldText(r.app);
        if (fileListed(name, app)) continue;
        const std::string base =
            name.empty() || name[0] != p11hidden::kReplacing ? name : name.substr(1);
        for (const std::string& now : {base, p11hidden::ReplacingFile(base)}) {
            if (now == name || !fileListed(now, app) || p11attr::FindFile(image, now, app) >= 0)
                continue;
            P11LOG(LOG_INFO, "File %s of App %s found as %s", name.c_str(), app.c_str(),
                   now.c_str());
            p11attr::PutField(r.name, now);
            changed = true;
            break;
        }
    }
    // Records of objects that are gone.
    for (std::size_t i = 0; i < image.contCount; ++i) {
        if (image.contUsed[i] != 1) continue;
        const std::string name = p11attr::FieldText(image.conts[i].name);
        const std::string app = p11attr::FieldText(image.conts[i].app);
        bool there = false;
        for (const Listed& l : conts) there = there || (l.name == name && l.app == app);
        if (!there) changed = p11attr::DeleteCont(image, name, app) || changed;
    }
    for (std::size_t i = 0; i < image.fileCount; ++i) {
        if (image.fileUsed[i] != 1) continue;
        const std::string name = p11attr::FieldText(image.files[i].name);
        const std::string app = p11attr::FieldText(image.files[i].app);
        if (!fileListed(name, app)) changed = p11attr::DeleteFile(image, name, app) || changed;
    }
    // Objects made elsewhere get records from their names; beyond the tables
    // they are logged and not listed.
    std::vector<ListedCont> listedConts;
    for (const Listed& l : conts) {
        p11attr::ContRecord r{};
        std::string name = l.name, id = l.name, idText;
        if (_ctx->objIdMode != 0) {
            // Every name the token holds is read: any label bytes, ids of
            // any length the token keeps (other writers' names are their
            // own ids, up to 124 characters).
            const p11attr::ListedName p =
                p11attr::ParseListedName(l.name.data(), l.name.size(), sizeof r.id);
            name = p.label;
            idText = p.id;
            bool signing = false;
            id = IdFromName(p.id, &signing);
            if (signing) r.flags = p11attr::kSigningPairId;
            r.tokenIndex = p.first;
        }
        // Containers still being made, and other processes' session key
        // pairs, get no record; this process's session pairs keep theirs.
        if (p11hidden::IsHidden(name) && p11hidden::SessionOwner(name) != kv::plat::ProcessId())
            continue;
        if (name.empty()) {
            P11LOG(LOG_WARN, "container of App %s without a name not listed", l.app.c_str());
            continue;
        }
        // In object-id mode one label may carry several ids.
        bool known = false;
        for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts && !known; ++i) {
            const p11attr::ContRecord& c = image.conts[i];
            known = image.contUsed[i] == 1 && p11attr::FieldText(c.name) == name &&
                    p11attr::FieldText(c.app) == l.app &&
                    (_ctx->objIdMode == 0 ||
                     std::string(reinterpret_cast<const char*>(c.id), c.idLen) == id);
        }
        if (known) continue;
        // Identifiers are unique among the application's containers: a
        // container whose id another one already answers (names other writers
        // gave) answers its whole listed name, label and id, instead.
        for (const ListedCont& o : listedConts)
            if (o.app == l.app && o.id == id) {
                id = name + '@' + idText;
                r.flags = 0;
                break;
            }
        p11attr::PutField(r.name, name);
        p11attr::PutField(r.app, l.app);
        p11attr::PutField(r.label, name);
        r.idLen = static_cast<std::uint8_t>(id.size() < sizeof r.id ? id.size() : sizeof r.id);
        std::memcpy(r.id, id.data(), r.idLen);
        if (p11attr::CreateCont(image, r) < 0) {
            P11LOG(LOG_WARN, "container of App %s not listed: the table is full", l.app.c_str());
            continue;
        }
        listedConts.push_back({p11attr::FieldText(r.name), l.app,
                               std::string(reinterpret_cast<const char*>(r.id), r.idLen), r.flags,
                               name, idText});
        changed = true;
    }
    if (_ctx->objIdMode != 0) _listedConts = std::move(listedConts);
    // Whether a file of this application has this label and identifier.
    auto listedAs = [&](const std::string& app, const std::string& label, const std::string& id) {
        for (const Listed& f : files) {
            if (f.app != app) continue;
            std::string fl = f.name, fid = f.name;
            if (_ctx->objIdMode != 0) {
                const p11attr::ListedName p =
                    p11attr::ParseListedName(f.name.data(), f.name.size());
                fl = p.label;
                fid = IdFromName(p.id);
            }
            if (fl == label && (_ctx->objIdMode == 0 || fid == id)) return true;
        }
        return false;
    };
    for (const Listed& l : files) {
        p11attr::FileRecord r{};
        std::string name = l.name, id = l.name;
        r.modifiable = 1;
        if (_ctx->objIdMode != 0) {
            const p11attr::ListedName p = p11attr::ParseListedName(l.name.data(), l.name.size());
            name = p.label;
            id = IdFromName(p.id);
            r.isPrivate = p.first != 0 ? 1 : 0;
            r.modifiable = p.second != 0 ? 1 : 0;
        }
        // A file still being written is no data object yet; a whole new value
        // whose old file is gone (its replacement cut before the last rename)
        // is the object, under the name it is found by, until the next login
        // puts it in place.
        std::string label = name;
        if (p11hidden::IsHidden(name)) {
            if (name[0] != p11hidden::kReplacing || listedAs(l.app, name.substr(1), id)) continue;
            label = name.substr(1);
        }
        // In object-id mode one label may carry several identifiers.
        bool known = false;
        for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles && !known; ++i) {
            const p11attr::FileRecord& f = image.files[i];
            known = image.fileUsed[i] == 1 && p11attr::FieldText(f.name) == name &&
                    p11attr::FieldText(f.app) == l.app &&
                    (_ctx->objIdMode == 0 ||
                     (f.idLen == id.size() &&
                      std::memcmp(f.id, id.data(),
                                  id.size() < sizeof f.id ? id.size() : sizeof f.id) == 0));
        }
        if (known) continue;
        p11attr::PutField(r.name, name);
        p11attr::PutField(r.app, l.app);
        p11attr::PutField(r.label, label);
        r.idLen = static_cast<std::uint8_t>(id.size() < sizeof r.id ? id.size() : sizeof r.id);
        std::memcpy(r.id, id.data(), r.idLen);
        if (p11attr::CreateFile(image, r) < 0) {
            P11LOG(LOG_WARN, "file of App %s not listed: the table is full", l.app.c_str());
            continue;
        }
        changed = true;
    }
    return changed;
}

namespace {

// Two records of one object: the same name in the same application with the
// same identifier (for containers in the same form).
template <class Rec>
bool SameNames(const Rec& a, const Rec& b) {
    return p11attr::FieldText(a.name) == p11attr::FieldText(b.name) &&
           p11attr::FieldText(a.app) == p11attr::FieldText(b.app) && a.idLen == b.idLen &&
           std::memcmp(a.id, b.id, std::min<std::size_t>(a.idLen, sizeof a.id)) == 0;
}
bool SameRecord(const p11attr::ContRecord& a, const p11attr::ContRecord& b) {
    return SameNames(a, b) && a.flags == b.flags;
}
bool SameRecord(const p11attr::FileRecord& a, const p11attr::FileRecord& b) {
    return SameNames(a, b);
}

// One table of `held` brought in line with the same table of `fresh` (read
// from the token's names): a record fresh still has stays in its slot as it
// is, so that the references given out from that slot stay with its object;
// one fresh lacks goes; one only fresh has takes a free slot, one that was
// free before first (a slot freed now would hand the gone object's
// references to the new one, should the list still hold them).
template <class Rec, std::size_t N>
void KeepPlaces(Rec (&held)[N], std::uint8_t (&heldUsed)[N], std::size_t heldCount,
                const Rec (&fresh)[N], const std::uint8_t (&freshUsed)[N], std::size_t freshCount) {
    heldCount = std::min(heldCount, N);
    freshCount = std::min(freshCount, N);
    bool kept[N] = {}, freed[N] = {};
    for (std::size_t i = 0; i < heldCount; ++i) {
        if (heldUsed[i] != 1) continue;
        bool stays = false;
        for (std::size_t j = 0; j < freshCount && !stays; ++j)
            if (freshUsed[j] == 1 && !kept[j] && SameRecord(held[i], fresh[j])) {
                stays = kept[j] = true;
                // The container of that name may be another one now (names
                // swapped elsewhere): a rename reaches it by the token's
                // number it has now.
                if constexpr (std::is_same_v<Rec, p11attr::ContRecord>)
                    held[i].tokenIndex = fresh[j].tokenIndex;
            }
        if (stays) continue;
        std::memset(&held[i], 0, sizeof held[i]);
        heldUsed[i] = 0;
        freed[i] = true;
    }
    for (std::size_t j = 0; j < freshCount; ++j) {
        if (freshUsed[j] != 1 || kept[j]) continue;
        std::size_t at = heldCount;
        for (std::size_t i = 0; i < heldCount; ++i)
            if (heldUsed[i] == 0 && (at == heldCount || (freed[at] && !freed[i]))) at = i;
        if (at == heldCount) break;  // fresh holds no more than the table
        held[at] = fresh[j];
        held[at].index = static_cast<std::uint8_t>(at);
        heldUsed[at] = 1;
    }
}

// The slots of a table whose record of `before` is gone in `after` or
// stands for another object there (another name in its application: a
// new label or identifier of the same object keeps its slot), bit per slot.
template <class Rec, std::size_t N>
std::uint32_t ReplacedSlots(const Rec (&before)[N], const std::uint8_t (&beforeUsed)[N],
                            const Rec (&after)[N], const std::uint8_t (&afterUsed)[N]) {
    std::uint32_t slots = 0;
    for (std::size_t i = 0; i < N; ++i)
        if (beforeUsed[i] == 1 &&
            (afterUsed[i] != 1 ||
             p11attr::FieldText(before[i].name) != p11attr::FieldText(after[i].name) ||
             p11attr::FieldText(before[i].app) != p11attr::FieldText(after[i].app)))
            slots |= 1u << i;
    return slots;
}

}  // namespace

CP11AttrStore::Changes CP11AttrStore::TakeChanges() { return std::exchange(_changes, Changes{}); }

CK_RV CP11AttrStore::ReconcileNow() {
    auto image = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
    if (image == nullptr) return DEV_RV_BINDING_FAILURE;
    CK_RV rv;
    if (_ctx->objIdMode != 0 && _held != nullptr) {
        // The context's own image: read from the token's names again, the
        // records still named keeping their slots.
        auto fresh = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
        if (fresh == nullptr) return DEV_RV_BINDING_FAILURE;
        p11attr::NewImage(*fresh);
        rv = Reconcile(*fresh);
        if (rv == CKR_OK) {
            std::memcpy(image.get(), _held.get(), sizeof *image);
            KeepPlaces(image->conts, image->contUsed, image->contCount, fresh->conts,
                       fresh->contUsed, fresh->contCount);
            KeepPlaces(image->files, image->fileUsed, image->fileCount, fresh->files,
                       fresh->fileUsed, fresh->fileCount);
        }
    } else {
        // The stored image, which other processes write too, read again.
        rv = ReadAndReconcile(*image);
    }
    if (rv != CKR_OK) return rv;
    NoteChanges(*image);
    _held = std::move(image);
    return CKR_OK;
}

void CP11AttrStore::NoteChanges(const P11AttrImage& now) {
    if (_held == nullptr || std::memcmp(_held.get(), &now, sizeof now) != 0)
        _changes.changed = true;
    if (_held != nullptr) {
        _changes.conts |= ReplacedSlots(_held->conts, _held->contUsed, now.conts, now.contUsed);
        _changes.files |= ReplacedSlots(_held->files, _held->fileUsed, now.files, now.fileUsed);
    }
}

CK_RV CP11AttrStore::Change(const Edit& edit) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteObjAttr";
    auto image = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
    auto stored = std::unique_ptr<P11AttrImage>(new (std::nothrow) P11AttrImage());
    if (image == nullptr || stored == nullptr) return DEV_RV_BINDING_FAILURE;
    if (!Shared()) {
        // The context's own image: nothing leaves the process.
        if (_held != nullptr)
            std::memcpy(image.get(), _held.get(), sizeof *image);
        else
            p11attr::NewImage(*image);
        const CK_RV rv = edit(*image, _held.get());
        if (rv == CKR_OK) _held = std::move(image);
        return rv;
    }
    // Read, change and write as one: another process's records, stored
    // since this one read the image, stay.
    TokenLock lock(_skf, _ctx, LockStored(),
                   static_cast<std::uint32_t>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
    if (lock.Result() != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_LockDev Error . Code is : 0x%08x", lock.Result());
        return DevResult(lock.Result());
    }
    CK_RV rv = ReadAttrImage(*stored);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->Read P11 Attr");
        return rv | DEV_RV_SKF_FLAG;
    }
    std::memcpy(image.get(), stored.get(), sizeof *image);
    rv = edit(*image, _held.get());
    if (rv != CKR_OK) return rv;
    if (std::memcmp(image.get(), stored.get(), sizeof *image) != 0) {
        rv = WriteAttrImage(*image);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "----->Write P11 Attr File");
            return rv | DEV_RV_SKF_FLAG;
        }
    }
    // What others stored meanwhile is news to the lists of this process;
    // its own change is not.
    NoteChanges(*stored);
    _held = std::move(image);
    return CKR_OK;
}

CK_RV CP11AttrStore::CurrentImage(P11AttrImage& image) {
    const P11AttrImage* held = _held.get();
    // The temporary file may have been changed by another process of this
    // user: it is read afresh; the other homes are this context's own.
    if (held != nullptr && (_ctx->objIdMode != 0 || _ctx->attrFileMode != 0)) {
        std::memcpy(&image, held, sizeof image);
        return CKR_OK;
    }
    return ReadAttrImage(image);
}

CK_RV CP11AttrStore::WriteAttrPieces(const AttrPiece* pieces, std::size_t count) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteObjAttr";
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i].offset > p11attr::kImageSize ||
            pieces[i].length > p11attr::kImageSize - pieces[i].offset ||
            (pieces[i].data == nullptr && pieces[i].length != 0)) {
            P11LOG(LOG_ERROR, "----->offset=%zu len=%zu outside the image", pieces[i].offset,
                   pieces[i].length);
            return DEV_RV_BINDING_FAILURE;
        }
        P11LOG(LOG_DEBUG, "in offset=%zu len=%zu", pieces[i].offset, pieces[i].length);
    }
    const CK_RV rv = Change([&](P11AttrImage& image, const P11AttrImage*) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(&image);
        for (std::size_t i = 0; i < count; ++i)
            if (pieces[i].length != 0)
                std::memcpy(bytes + pieces[i].offset, pieces[i].data, pieces[i].length);
        return static_cast<CK_RV>(CKR_OK);
    });
    if (rv == CKR_OK) P11LOG(LOG_DEBUG, "return");
    return rv;
}

CK_RV CP11AttrStore::WriteObjAttr(std::size_t offset, const void* data, std::size_t length) {
    const AttrPiece piece{offset, data, length};
    return WriteAttrPieces(&piece, 1);
}

namespace {

// The table of one kind of an image (Rec = ContRecord or FileRecord), const
// with a const image.
template <class Rec, class Used>
struct Table {
    Rec* records;
    Used* used;
    std::size_t walked;  // the slots the operations walk
};
template <class Rec, class Img>
auto TableOf(Img& img) {
    using R = std::conditional_t<std::is_const_v<Img>, const Rec, Rec>;
    using U = std::conditional_t<std::is_const_v<Img>, const std::uint8_t, std::uint8_t>;
    if constexpr (std::is_same_v<Rec, p11attr::ContRecord>)
        return Table<R, U>{img.conts, img.contUsed,
                           std::min<std::size_t>(img.contCount, p11attr::kConts)};
    else
        return Table<R, U>{img.files, img.fileUsed,
                           std::min<std::size_t>(img.fileCount, p11attr::kFiles)};
}

// The used slot of a table whose record has this name and application, or
// `none`.
template <class T>
std::size_t Named(const T& t, const std::string& name, const std::string& app, std::size_t none) {
    for (std::size_t i = 0; i < t.walked; ++i)
        if (t.used[i] == 1 && p11attr::FieldText(t.records[i].name) == name &&
            p11attr::FieldText(t.records[i].app) == app)
            return i;
    return none;
}

// One record operation over the container table (Rec = ContRecord, N = 4) or
// the file table (Rec = FileRecord, N = 8).
template <class Rec, std::size_t N>
CK_RV OptRecord(CP11AttrStore& store, Rec* record, CK_ULONG operation, P11AttrImage* image,
                const char* kLogFn, const char* what) {
    if (operation != p11attr::kOptCreate && operation != p11attr::kOptDelete &&
        operation != p11attr::kOptModify)
        return CKR_OK;
    if (record == nullptr || record->idLen > sizeof record->id) {
        P11LOG(LOG_ERROR, "----->%s record refused", what);
        return DEV_RV_BINDING_FAILURE;
    }
    constexpr bool isCont = std::is_same_v<Rec, p11attr::ContRecord>;
    const std::string name = p11attr::FieldText(record->name);
    const std::string app = p11attr::FieldText(record->app);
    if (operation == p11attr::kOptCreate &&
        (name.empty() || (!isCont && p11attr::LibraryFileName(name)))) {
        // The library's own files never become data objects.
        P11LOG(LOG_ERROR, "----->%s name refused", what);
        return DEV_RV_BINDING_FAILURE;
    }
    // In the stored modes names are unique in their application and the
    // table walked is the one every process writes (read under the token's
    // lock): its record of the object is the one to change.
    const bool shared = store.Shared();
    std::size_t slot = N;
    Rec content{};
    std::uint8_t flag = 1;
    const CK_RV rv = store.Change([&](P11AttrImage& img, const P11AttrImage* before) -> CK_RV {
        const auto t = TableOf<Rec>(img);
        slot = N;
        if (operation == p11attr::kOptCreate) {
            // Another process's reconcile may have recorded the object under
            // its name already: the record takes what this one is told.
            if (shared) slot = Named(t, name, app, N);
            // A slot free before too, where there is one: a slot freed
            // meanwhile would hand the gone object's references to this one.
            for (std::size_t i = 0; i < t.walked && slot == N; ++i)
                if (t.used[i] == 0 && (before == nullptr || i >= TableOf<Rec>(*before).walked ||
                                       TableOf<Rec>(*before).used[i] == 0))
                    slot = i;
            for (std::size_t i = 0; i < t.walked && slot == N; ++i)
                if (t.used[i] == 0) slot = i;
            if (slot == N) {
                P11LOG(LOG_ERROR, "----->no free %s slot", what);
                return DEV_RV_BINDING_FAILURE;
            }
            content = *record;
            content.index = static_cast<std::uint8_t>(slot);
        } else if (operation == p11attr::kOptDelete) {
            slot = Named(t, name, app, N);
            // Gone since this process read it: another process's reconcile
            // found its object gone first.
            if (slot == N && shared && before != nullptr &&
                Named(TableOf<Rec>(*before), name, app, N) != N)
                return CKR_OK;
            if (slot == N) {
                P11LOG(LOG_ERROR, "----->%s %s not found", what, name.c_str());
                return DEV_RV_BINDING_FAILURE;
            }
            if (t.records[slot].index != slot) {
                P11LOG(LOG_ERROR, "----->i=%zu t->Index=%d not equal", slot, t.records[slot].index);
                slot = N;
                return DEV_RV_BINDING_FAILURE;
            }
            flag = 0;  // the record goes back to zeros
        } else {
            slot = record->index;
            // The slot must still hold the object (another process may have
            // deleted it and given the slot to another one).
            if (slot >= t.walked || t.used[slot] != 1 ||
                (shared && (p11attr::FieldText(t.records[slot].name) != name ||
                            p11attr::FieldText(t.records[slot].app) != app))) {
                P11LOG(LOG_ERROR, "----->%s->Index=%d not exist", what, record->index);
                slot = N;
                return DEV_RV_BINDING_FAILURE;
            }
            content = *record;
        }
        t.records[slot] = content;
        t.used[slot] = flag;
        return CKR_OK;
    });
    if (rv != CKR_OK) {
        if (slot != N) P11LOG(LOG_ERROR, "----->WriteObjAttr[%#lx] content", rv);
        return rv;
    }
    if (slot == N) return CKR_OK;  // nothing left to change
    // The caller's copy follows.
    if (image != nullptr) {
        const auto t = TableOf<Rec>(*image);
        if (slot < t.walked) {
            t.records[slot] = content;
            t.used[slot] = flag;
        }
    }
    if (operation == p11attr::kOptCreate) record->index = content.index;
    return CKR_OK;
}

}  // namespace

CK_RV CP11AttrStore::OptCont(p11attr::ContRecord* record, CK_ULONG operation, P11AttrImage* image) {
    return OptRecord<p11attr::ContRecord, p11attr::kConts>(*this, record, operation, image,
                                                           "CUlvarDev::p11_OptCont", "container");
}

CK_RV CP11AttrStore::OptFile(p11attr::FileRecord* record, CK_ULONG operation, P11AttrImage* image) {
    return OptRecord<p11attr::FileRecord, p11attr::kFiles>(*this, record, operation, image,
                                                           "CUlvarDev::p11_OptFile", "file");
}

const CP11AttrStore::ListedCont* CP11AttrStore::Listed(const p11attr::ContRecord& record) const {
    if (_ctx->objIdMode == 0) return nullptr;
    const std::string name = p11attr::FieldText(record.name);
    const std::string app = p11attr::FieldText(record.app);
    const std::string id(reinterpret_cast<const char*>(record.id),
                         std::min<std::size_t>(record.idLen, sizeof record.id));
    for (const ListedCont& l : _listedConts)
        if (l.name == name && l.app == app && l.id == id && l.flags == record.flags) return &l;
    return nullptr;
}

std::string CP11AttrStore::ContainerLabel(const p11attr::ContRecord& record) const {
    const ListedCont* l = Listed(record);
    return l != nullptr ? l->label : p11attr::FieldText(record.name);
}

std::string CP11AttrStore::ContainerName(const p11attr::ContRecord& record) const {
    // A container as the token listed it (and this library has not renamed
    // since) is opened by the name it has: its whole label and the id text
    // the token keeps, whoever wrote them. The SKF library reads an id part
    // only of 1 to 30 printable characters; any other one (non-ASCII text,
    // a long name kept as its own id) is reached by the label alone, as the
    // SKF library would read it.
    if (const ListedCont* l = Listed(record)) {
        std::string name = l->label;
        bool usable = !l->idText.empty() && l->idText.size() <= kNameIdMax;
        for (const char c : l->idText) usable = usable && c >= 0x20 && c <= 0x7E;
        if (usable) {
            name += SkfNamePart(l->idText);
            name.append(10, '\0');  // both numbers empty
        }
        return name;
    }
    std::string name = p11attr::FieldText(record.name);
    const bool signing = SigningPairId(record);
    if (_ctx->objIdMode != 0 && (record.idLen != 0 || signing)) {
        name +=
            SkfIdPart(record.id, std::min<std::size_t>(record.idLen, sizeof record.id), signing);
        name.append(10, '\0');  // both numbers empty
    }
    return name;
}

bool CP11AttrStore::SigningPairId(const p11attr::ContRecord& record) const {
    return _ctx->objIdMode != 0 && (record.flags & p11attr::kSigningPairId) != 0;
}

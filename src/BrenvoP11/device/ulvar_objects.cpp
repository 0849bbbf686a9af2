// CUlvarDev: certificates in the containers and data objects as files of the
// token application, with their records in the attribute store.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "common/pk/x509.h"
#include "device/data_obj_block.h"
#include "attrstore/attr_store.h"
#include "attrstore/hidden_names.h"
#include "attrstore/p11_attr_image.h"
#include "device/skf_name.h"
#include "device/token_ctx.h"
#include "device/token_lock.h"
#include "device/ulvar_dev.h"
#include "log/p11_log.h"
#include "platform/text.h"

using p11attr::P11AttrImage;

namespace {

constexpr std::size_t kMaxCertBytes = 2048;

// The used container record of the token application with this index.
const p11attr::ContRecord* FindContByIndex(const P11AttrImage& image, const std::string& app,
                                           std::uint8_t index) {
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts; ++i)
        if (image.contUsed[i] == 1 && image.conts[i].index == index &&
            p11attr::FieldText(image.conts[i].app) == app)
            return &image.conts[i];
    return nullptr;
}

// The used file record of the token application with this index.
p11attr::FileRecord* FindFileByIndex(P11AttrImage& image, const std::string& app,
                                     std::uint8_t index) {
    for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles; ++i)
        if (image.fileUsed[i] == 1 && image.files[i].index == index &&
            p11attr::FieldText(image.files[i].app) == app)
            return &image.files[i];
    return nullptr;
}

// Frees the record in table slot `slot` (its content zeroed with its flag,
// one image write). Records are matched by slot, never by name: in object-id
// mode several files may share a label. In the stored modes the record is
// looked for in the image as stored now; one already gone is left so.
CK_RV DropFileRecord(DevTokenCtx* ctx, const P11AttrImage& image,
                     const p11attr::FileRecord* record) {
    const std::size_t slot = static_cast<std::size_t>(record - image.files);
    if (slot >= p11attr::kFiles) return DEV_RV_BINDING_FAILURE;
    const p11attr::FileRecord gone = *record;
    return CUlvarDev::Store(ctx).Change([&](P11AttrImage& now, const P11AttrImage*) {
        auto same = [&](std::size_t i) {
            return now.fileUsed[i] == 1 && std::memcmp(&now.files[i], &gone, sizeof gone) == 0;
        };
        std::size_t at = same(slot) ? slot : p11attr::kFiles;
        for (std::size_t i = 0; i < p11attr::kFiles && at == p11attr::kFiles; ++i)
            if (same(i)) at = i;
        if (at != p11attr::kFiles) {
            now.files[at] = p11attr::FileRecord{};
            now.fileUsed[at] = 0;
        }
        return static_cast<CK_RV>(CKR_OK);
    });
}

// In object-id mode the token finds a file by its label and the stored
// identifier as a prefix of the one asked for: under one label, an object
// whose identifier begins another's would be read in place of it. Such a
// pair is never made (skip: the slot of the object being renamed).
bool ShadowsAnother(const DevTokenCtx* ctx, const P11AttrImage& image, const std::string& app,
                    const std::string& label, const std::uint8_t* id, std::size_t idLen, int skip) {
    if (ctx->objIdMode == 0) return false;
    for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles; ++i) {
        const p11attr::FileRecord& f = image.files[i];
        if (image.fileUsed[i] != 1 || static_cast<int>(i) == skip ||
            p11attr::FieldText(f.app) != app || p11attr::FieldText(f.label) != label)
            continue;
        const std::size_t n = std::min<std::size_t>(f.idLen, sizeof f.id);
        if (n == idLen) continue;
        const std::size_t common = std::min(n, idLen);
        if (common == 0 || std::memcmp(f.id, id, common) == 0) return true;
    }
    return false;
}

std::string TokenApp(const DevTokenCtx* ctx) {
    return p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
}

// The SKF name that addresses a data object's file: in object-id mode with
// an identifier, the extended name without numbers (zero bytes in their
// place), else the plain name. Room behind it stays zero.
std::string FileAddress(const DevTokenCtx* ctx, const p11attr::FileRecord& r,
                        const std::string& plain) {
    std::string name = plain;
    if (ctx->objIdMode != 0 && r.idLen != 0)
        name += SkfIdPart(r.id, std::min<std::size_t>(r.idLen, sizeof r.id));
    name.append(8, '\0');
    return name;
}
std::string FileAddress(const DevTokenCtx* ctx, const p11attr::FileRecord& r) {
    return FileAddress(ctx, r, p11attr::FieldText(r.name));
}

// The SKF name a data object's file is created under: its plain name, in
// object-id mode extended with the identifier and the two flag digits.
std::string CreateName(const DevTokenCtx* ctx, const std::string& plain,
                       const p11attr::FileRecord& r) {
    std::string name = plain;
    if (ctx->objIdMode != 0) {
        name += SkfIdPart(r.id, std::min<std::size_t>(r.idLen, sizeof r.id));
        name += static_cast<char>(r.isPrivate != 0 ? '1' : '0');
        name += '\0';
        name += static_cast<char>(r.modifiable != 0 ? '1' : '0');
        name += '\0';
    }
    name.append(8, '\0');
    return name;
}

// Private objects: read and written by the user only; public ones read by
// anyone, written by the user.
ULONG ReadRights(const p11attr::FileRecord& r) {
    return r.isPrivate != 0 ? SECURE_USER_ACCOUNT : SECURE_ANYONE_ACCOUNT;
}

// Identifiers are logged as hex with their length.
std::string Hex(const std::uint8_t* p, std::size_t n) {
    return kv::plat::HexEncode(p, n, kv::plat::HexCase::Upper);
}

// Makes the file `plain` (under a hidden name while the token's lock is
// held, application open in ctx) with the record's identifier and flags and
// writes the whole value into it. A file of that name that is there already
// was left by a killed writer: it goes first.
std::uint32_t MakeWholeFile(CUlvarDev& dev, DevTokenCtx* ctx, const std::string& plain,
                            const p11attr::FileRecord& r, const CK_BYTE* value, CK_ULONG len) {
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    std::uint32_t e = SAR_FAIL;
    for (int attempt = 0; attempt < 2; ++attempt) {
        e = KV_SKF_CALL(t, SKF_CreateFile, ctx->hApp, SkfName(CreateName(ctx, plain, r)).data(),
                        static_cast<ULONG>(len), ReadRights(r), SECURE_USER_ACCOUNT);
        if (e != SAR_FILE_ALREADY_EXIST || attempt == 1) break;
        KV_SKF_CALL(t, SKF_DeleteFile, ctx->hApp, SkfName(FileAddress(ctx, r, plain)).data());
    }
    if (e == SAR_OK && len != 0) {
        e = KV_SKF_CALL(t, SKF_WriteFile, ctx->hApp, SkfName(FileAddress(ctx, r, plain)).data(), 0,
                        const_cast<BYTE*>(value), static_cast<ULONG>(len));
        if (e != SAR_OK)
            KV_SKF_CALL(t, SKF_DeleteFile, ctx->hApp, SkfName(FileAddress(ctx, r, plain)).data());
    }
    return e;
}

// The data object CreateDataObject announced, made whole: its file is
// created and written under a hidden name, then renamed to its own name in
// one token write, so that the token never shows it half written; then its
// record.
CK_RV CommitStagedFile(CUlvarDev& dev, DevTokenCtx* ctx, const CK_BYTE* value, CK_ULONG len) {
    static constexpr const char* kLogFn = "CUlvarDev::CreateDataObject";
    p11attr::FileRecord record;
    std::memcpy(&record, ctx->stagedFile, sizeof record);
    std::memset(ctx->stagedFile, 0, sizeof ctx->stagedFile);
    ctx->stagedFileRef = 0;
    const std::uint8_t announced = record.index;
    const std::string label = p11attr::FieldText(record.label);
    const std::string hidden = p11hidden::WritingFile(label);
    std::string plain;
    {
        TokenLock lock(dev, ctx, true);
        if (lock.Result() != SAR_OK) return DevResult(lock.Result());
        CK_RV rv = dev.OpenApp(ctx);
        if (rv != CKR_OK) return rv;
        std::uint32_t e = MakeWholeFile(dev, ctx, hidden, record, value, len);
        // Its name: the label, or the label and a digit when a file without
        // identifier holds the label already.
        for (int k = 0; k < 4 && e == SAR_OK; ++k) {
            plain = k == 0 ? label : label + static_cast<char>('0' + k);
            if (plain.size() > 31) break;
            if (p11attr::LibraryFileName(plain)) continue;  // never the library's own
            e = CUlvarDev::Store(ctx).RenameFile(
                hidden, plain, record.id, std::min<std::size_t>(record.idLen, sizeof record.id));
            if (e != SAR_FILE_ALREADY_EXIST) break;
            P11LOG(LOG_ERROR, "---->SKF_CreateFile %s Error . Code is : 0x%08x", plain.c_str(), e);
        }
        if (e != SAR_OK)
            KV_SKF_CALL(dev.FuncList(), SKF_DeleteFile, ctx->hApp,
                        SkfName(FileAddress(ctx, record, hidden)).data());
        dev.CloseApp(ctx);
        if (e != SAR_OK) return DevResult(e);
    }
    p11attr::PutField(record.name, plain);
    CK_RV rv = dev.p11_OptFile(ctx, &record, CUlvarDev::kOptCreate, nullptr);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_OptFile create Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    if (record.index != announced) {
        P11LOG(LOG_ERROR, "record index %d, announced %d", record.index, announced);
        return DEV_RV_BINDING_FAILURE;
    }
    return CKR_OK;
}

// The identifier a data object's file carries in its token name: its own in
// object-id mode, none in the stored modes (plain names).
std::size_t NameIdLen(const DevTokenCtx* ctx, const p11attr::FileRecord& r) {
    return ctx->objIdMode != 0 ? std::min<std::size_t>(r.idLen, sizeof r.id) : 0;
}

// Whether the SKF library renames files (the extended names of this suite's
// library): another one would take a rename for a write into the file.
bool RenamesFiles(const CUlvarDev& dev) {
    return kv::skf::IsBound(dev.FuncList(), kv::skf::slot::SKF_P11UseObjIDOn);
}

// A new value of a data object. One of the same length is written over the
// old one. A file's size is fixed when it is made, so a value of another
// length needs a file of its own: it is written whole under a hidden name
// beside the old file, which then gives it its place. Nothing is deleted
// before the new value is whole on the token: a value the token has no room
// (or no data-object place) for beside the old one is refused and the old
// value stays as it was. A writer killed before the swap leaves the old
// object; one killed within it leaves the new value marked whole, which the
// next login puts in place.
CK_RV ReplaceFileValue(CUlvarDev& dev, DevTokenCtx* ctx, const p11attr::FileRecord& old,
                       const CK_BYTE* value, CK_ULONG len) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteDataObject";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    const std::string plain = p11attr::FieldText(old.name);
    const std::string hidden = p11hidden::WritingFile(plain),
                      ready = p11hidden::ReplacingFile(plain);
    const std::size_t idLen = NameIdLen(ctx, old);
    TokenLock lock(dev, ctx, true);
    if (lock.Result() != SAR_OK) return DevResult(lock.Result());
    CK_RV rv = dev.OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    FILEATTRIBUTE info{};
    std::uint32_t e =
        KV_SKF_CALL(t, SKF_GetFileInfo, ctx->hApp, SkfName(FileAddress(ctx, old)).data(), &info);
    if (e == SAR_OK && info.FileSize == len) {
        // The device library writes it whole through free room of the area.
        if (len != 0)
            e = KV_SKF_CALL(t, SKF_WriteFile, ctx->hApp, SkfName(FileAddress(ctx, old)).data(), 0,
                            const_cast<BYTE*>(value), static_cast<ULONG>(len));
        dev.CloseApp(ctx);
        if (e != SAR_OK)
            P11LOG(LOG_ERROR, "---->SKF_WriteFile Index=%d Error . Code is : 0x%08x", old.index, e);
        return DevResult(e);
    }
    if (e == SAR_OK && !RenamesFiles(dev)) {
        dev.CloseApp(ctx);
        P11LOG(LOG_ERROR, "Index=%d: a value of another length needs a rename", old.index);
        return CKR_FUNCTION_FAILED;
    }
    if (e == SAR_OK) e = MakeWholeFile(dev, ctx, hidden, old, value, len);
    if (e == SAR_OK) {
        e = CUlvarDev::Store(ctx).RenameFile(hidden, ready, old.id, idLen);
        if (e != SAR_OK)
            KV_SKF_CALL(t, SKF_DeleteFile, ctx->hApp,
                        SkfName(FileAddress(ctx, old, hidden)).data());
    }
    if (e == SAR_OK) {
        e = KV_SKF_CALL(t, SKF_DeleteFile, ctx->hApp, SkfName(FileAddress(ctx, old)).data());
        if (e != SAR_OK)
            KV_SKF_CALL(t, SKF_DeleteFile, ctx->hApp, SkfName(FileAddress(ctx, old, ready)).data());
    }
    // From here the new value is the object's: should the rename fail, the
    // next login puts it in place.
    if (e == SAR_OK) e = CUlvarDev::Store(ctx).RenameFile(ready, plain, old.id, idLen);
    dev.CloseApp(ctx);
    if (e != SAR_OK)
        P11LOG(LOG_ERROR, "---->value of Index=%d not replaced. Code is : 0x%08x", old.index, e);
    return DevResult(e);
}

}  // namespace

// Whether a certificate carries the public key of an SKF public-key blob
// (RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB, values right-aligned).
bool CertCarries(const CK_BYTE* cert, CK_ULONG certLen, const std::vector<BYTE>& blob) {
    X509Info info;
    if (blob.empty() || !X509_Parse(cert, certLen, &info)) return false;
    if (info.IsRsa() && blob.size() >= sizeof(RSAPUBLICKEYBLOB)) {
        const auto* b = reinterpret_cast<const RSAPUBLICKEYBLOB*>(blob.data());
        const std::size_t n = info.rsaModulus.size();
        return n != 0 && n <= sizeof b->Modulus &&
               std::memcmp(b->Modulus + sizeof b->Modulus - n, info.rsaModulus.data(), n) == 0 &&
               std::all_of(b->Modulus, b->Modulus + sizeof b->Modulus - n,
                           [](BYTE c) { return c == 0; });
    }
    if (X509_IsSm2Point(info) && blob.size() >= sizeof(ECCPUBLICKEYBLOB)) {
        const auto* b = reinterpret_cast<const ECCPUBLICKEYBLOB*>(blob.data());
        return std::memcmp(b->XCoordinate + 32, info.publicKey.data() + 1, 32) == 0 &&
               std::memcmp(b->YCoordinate + 32, info.publicKey.data() + 33, 32) == 0;
    }
    return false;
}

CK_RV CUlvarDev::CheckObjNames(DevTokenCtx* ctx, const CK_BYTE* label, CK_ULONG labelLen,
                               const CK_BYTE* id, CK_ULONG idLen) {
    static constexpr const char* kLogFn = "CUlvarDev::CheckObjNames";
    // Names starting as this library's hidden names do are its own.
    if (label != nullptr && labelLen != 0 && p11hidden::ReservedLabelStart(label[0])) {
        P11LOG(LOG_ERROR, "label starts with a reserved byte");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (ctx == nullptr || ctx->objIdMode == 0) return CKR_OK;
    // The token's object names separate label and identifier with '@' and
    // end them with a zero byte: such names would come back changed.
    for (CK_ULONG i = 0; label != nullptr && i < labelLen; ++i)
        if (label[i] == '@' || label[i] == 0) {
            P11LOG(LOG_ERROR, "label holds '@' or a zero byte");
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    if (id == nullptr) idLen = 0;
    // An object name carries at most 30 identifier characters (text as it
    // is, other bytes encoded): a longer identifier would come back as none.
    if (IdToName(id, idLen).size() > kMaxNameId) {
        P11LOG(LOG_ERROR, "identifier (%lu bytes) %s does not fit an object name", idLen,
               Hex(id, idLen).c_str());
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV CUlvarDev::CheckContainerNames(DevTokenCtx* ctx, const CK_BYTE* label, CK_ULONG labelLen,
                                     const CK_BYTE* id, CK_ULONG idLen) {
    static constexpr const char* kLogFn = "CUlvarDev::CheckContainerNames";
    if (label == nullptr) labelLen = 0;
    if (labelLen > kMaxContainerLabel ||
        (labelLen != 0 && std::memchr(label, 0, labelLen) != nullptr)) {
        P11LOG(LOG_ERROR, "container label of %lu bytes (at most %lu, no zero byte)", labelLen,
               kMaxContainerLabel);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (id == nullptr) idLen = 0;
    // The signing pair's objects carry the container's identifier with "#1".
    if (idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1') idLen -= 2;
    if (idLen > sizeof(p11attr::ContRecord::id)) {
        P11LOG(LOG_ERROR, "container identifier of %lu bytes too long", idLen);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CheckObjNames(ctx, label, labelLen, id, idLen);
}

// ---- Certificates ----

CK_RV CUlvarDev::ReadCert(DevTokenCtx* ctx, CK_ULONG ref, CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CUlvarDev::ReadCert";
    if (ctx == nullptr || outLen == nullptr) return DEV_RV_BINDING_FAILURE;
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
    const std::uint8_t index = static_cast<std::uint8_t>(ref & 0xFF);
    const p11attr::ContRecord* r = FindContByIndex(image, TokenApp(ctx), index);
    if (r == nullptr) {
        P11LOG(LOG_ERROR, "Index=%d container not found", index);
        return DEV_RV_BINDING_FAILURE;
    }
    std::string name = Store(ctx).ContainerName(*r);
    rv = OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    const kv::skf::SKFFunctionList* t = FuncList();
    HCONTAINER h = nullptr;
    std::uint32_t e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
    if (e != SAR_OK) {
        CloseApp(ctx);
        P11LOG(LOG_ERROR, "---->SKF_OpenContainer index %d. Error Code : 0x%08x", index, e);
        return DevReadResult(e);
    }
    const BOOL sign = (ref & 0x01000000UL) == 0 ? TRUE : FALSE;
    ULONG len = static_cast<ULONG>(*outLen);
    e = KV_SKF_CALL(t, SKF_ExportCertificate, h, sign, out, &len);
    KV_SKF_CLOSE(t, SKF_CloseContainer, h);
    CloseApp(ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_ExportCertificate bSign=%d. Error Code : 0x%08x", sign, e);
        return DevReadResult(e);
    }
    // The answer's length is checked against the caller's room.
    if (out != nullptr && len > *outLen) return DEV_RV_BINDING_FAILURE;
    *outLen = len;
    return CKR_OK;
}

CK_RV CUlvarDev::WriteCert(DevTokenCtx* ctx, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                           const CK_BYTE* cert, CK_ULONG certLen, CK_ULONG* ref) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteCert";
    if (ctx == nullptr || label == nullptr || cert == nullptr || ref == nullptr ||
        (id == nullptr && idLen != 0))
        return DEV_RV_BINDING_FAILURE;
    if (certLen == 0 || certLen > kMaxCertBytes) {
        P11LOG(LOG_ERROR, "certificate of %lu bytes", certLen);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
    // The pair: an identifier ending in "#1" names the signature pair, and
    // so does the identifier of a container whose signing pair answers it as
    // it stands.
    const bool suffixed = idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1';
    const CK_ULONG bareLen = suffixed ? idLen - 2 : idLen;
    const std::string app = TokenApp(ctx);
    const std::string labelText(label, ::strnlen(label, 256));
    // The container: the one of the certificate's CKA_ID when it has one
    // (the certificate is listed under that identity, with the container's
    // label), else the one of its label.
    // A certificate never replaces another key's: names two containers
    // answer (left by an older version, or other writers' labels) name none.
    const p11attr::ContRecord* r = nullptr;
    bool sign = suffixed;
    int matches = 0;
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts; ++i) {
        const p11attr::ContRecord& c = image.conts[i];
        if (image.contUsed[i] != 1 || p11attr::FieldText(c.app) != app) continue;
        if (idLen != 0 && Store(ctx).SigningPairId(c) && c.idLen == idLen &&
            std::memcmp(c.id, id, idLen) == 0) {
            if (r == nullptr || !sign) r = &c;
            sign = true;
            ++matches;
            continue;
        }
        const bool match = idLen != 0
                               ? c.idLen == bareLen && std::memcmp(c.id, id, bareLen) == 0
                               : !labelText.empty() && p11attr::FieldText(c.label) == labelText;
        if (match && r == nullptr) r = &c;
        if (match) ++matches;
    }
    if (matches > 1) {
        P11LOG(LOG_ERROR, "label %s or id %s names %d containers", labelText.c_str(),
               Hex(id, idLen).c_str(), matches);
        return CKR_TEMPLATE_INCONSISTENT;
    }
    if (r == nullptr) {
        P11LOG(LOG_ERROR, "no container of label %s or id %s holds the certificate",
               labelText.c_str(), Hex(id, idLen).c_str());
        return CKR_TEMPLATE_INCONSISTENT;
    }
    std::string name = Store(ctx).ContainerName(*r);
    rv = OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    const kv::skf::SKFFunctionList* t = FuncList();
    HCONTAINER h = nullptr;
    std::uint32_t e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
    if (e == SAR_OK) {
        // The listing shows a pair's certificate only beside the pair's key:
        // a certificate no key of the container would show is refused.
        std::vector<BYTE> sigBlob(4096), encBlob(4096);
        ULONG sigLen = static_cast<ULONG>(sigBlob.size()), encLen = sigLen;
        bool hasSign =
            KV_SKF_CALL(t, SKF_ExportPublicKey, h, TRUE, sigBlob.data(), &sigLen) == SAR_OK &&
            sigLen <= sigBlob.size();
        const bool hasEnc =
            KV_SKF_CALL(t, SKF_ExportPublicKey, h, FALSE, encBlob.data(), &encLen) == SAR_OK &&
            encLen <= encBlob.size();
        sigBlob.resize(hasSign ? sigLen : 0);
        encBlob.resize(hasEnc ? encLen : 0);
        // The signing key's export answers the exchange key when the
        // container has no signing pair.
        if (hasSign && hasEnc && sigBlob == encBlob) hasSign = false;
        // Without CKA_ID: the pair whose public key the certificate carries,
        // else the container's only pair, or of two the exchange pair (whose
        // certificate an identifier without "#1" names).
        if (idLen == 0) sign = hasSign && (!hasEnc || CertCarries(cert, certLen, sigBlob));
        if (!(sign ? hasSign : hasEnc)) {
            P11LOG(LOG_ERROR, "container index %d holds no %s pair for the certificate", r->index,
                   sign ? "signature" : "encryption");
            rv = CKR_TEMPLATE_INCONSISTENT;
        } else {
            e = KV_SKF_CALL(t, SKF_ImportCertificate, h, sign ? TRUE : FALSE,
                            const_cast<BYTE*>(cert), static_cast<ULONG>(certLen));
        }
        KV_SKF_CLOSE(t, SKF_CloseContainer, h);
    }
    CloseApp(ctx);
    if (rv != CKR_OK) return rv;
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_ImportCertificate bSign=%d. Error Code : 0x%08x", sign ? 1 : 0,
               e);
        return DevResult(e);
    }
    *ref = (sign ? 0x02000000UL : 0x01000000UL) | 0x00030000UL | r->index;
    return CKR_OK;
}

CK_RV CUlvarDev::DeleteCert(DevTokenCtx*, CK_ULONG ref) {
    static constexpr const char* kLogFn = "CUlvarDev::DeleteCert";
    // A certificate leaves the token only with its container.
    P11LOG(LOG_ERROR, "certificate %#lx cannot be deleted on the token", ref);
    return CKR_FUNCTION_FAILED;
}

// ---- Data objects ----

CK_RV CUlvarDev::GetDataValAndMsg(DevTokenCtx* ctx, DataObjInfoBlock* block, CK_BYTE* value,
                                  CK_ULONG* valueLen, CK_BYTE* second, CK_ULONG* secondLen) {
    static constexpr const char* kLogFn = "CUlvarDev::GetDataValAndMsg";
    if (ctx == nullptr || block == nullptr || valueLen == nullptr) return DEV_RV_BINDING_FAILURE;
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
    // The file by its index only: a label or identifier may begin another's.
    const p11attr::FileRecord* r = FindFileByIndex(image, TokenApp(ctx), block->fileIndex);
    if (r == nullptr) {
        P11LOG(LOG_ERROR, "file not found, Index=%d", block->fileIndex);
        return DEV_RV_BINDING_FAILURE;
    }
    std::string name = FileAddress(ctx, *r);
    rv = OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    const kv::skf::SKFFunctionList* t = FuncList();
    FILEATTRIBUTE info{};
    std::uint32_t e = KV_SKF_CALL(t, SKF_GetFileInfo, ctx->hApp, SkfName(name).data(), &info);
    if (e != SAR_OK) {
        CloseApp(ctx);
        P11LOG(LOG_ERROR, "---->SKF_GetFileInfo Index=%d Error . Code is : 0x%08x", r->index, e);
        return DevReadResult(e);
    }
    const CK_ULONG size = info.FileSize;
    // A size beyond what the token's store can hold is a damaged entry: it
    // is never asked for, nor allocated by a caller.
    if (size > kMaxDataValueLen) {
        CloseApp(ctx);
        P11LOG(LOG_ERROR, "Index=%d: file size %lu beyond the store", r->index, size);
        return CKR_DATA_INVALID;
    }
    if (value == nullptr || size == 0) {
        CloseApp(ctx);
        *valueLen = size;
        if (secondLen != nullptr) *secondLen = size;
        return CKR_OK;
    }
    if (*valueLen < size) {
        CloseApp(ctx);
        *valueLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    ULONG got = static_cast<ULONG>(size);
    e = KV_SKF_CALL(t, SKF_ReadFile, ctx->hApp, SkfName(name).data(), 0, static_cast<ULONG>(size),
                    value, &got);
    CloseApp(ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_ReadFile Index=%d %lu Error . Code is : 0x%08x", r->index, size,
               e);
        return DevReadResult(e);
    }
    if (got > size) return DEV_RV_BINDING_FAILURE;
    *valueLen = got;
    if (secondLen != nullptr) {
        if (second != nullptr && *secondLen >= got) std::memcpy(second, value, got);
        *secondLen = got;
    }
    return CKR_OK;
}

CK_RV CUlvarDev::CreateDataObject(DevTokenCtx* ctx, const char* label, const CK_BYTE* oid,
                                  CK_ULONG oidLen, CK_BBOOL isPrivate, CK_BBOOL modifiable,
                                  CK_ULONG size, CK_ULONG* ref, DataObjInfoBlock* block) {
    static constexpr const char* kLogFn = "CUlvarDev::CreateDataObject";
    if (ctx == nullptr || label == nullptr || ref == nullptr || block == nullptr)
        return DEV_RV_BINDING_FAILURE;
    P11LOG(LOG_DEBUG, "in datalen=%lu", size);
    const std::size_t labelLen = ::strnlen(label, 128);
    const std::size_t n = oid != nullptr ? oidLen : 0;
    if (labelLen == 0 || labelLen > 31 || n > 31) {
        P11LOG(LOG_ERROR, "---->label len %zu or idlen %zu too big", labelLen, n);
        return DEV_RV_BINDING_FAILURE;
    }
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
    const std::string app = TokenApp(ctx);
    const std::string labelText(label, labelLen);
    std::size_t used = 0;
    for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles; ++i) {
        if (image.fileUsed[i] != 1) continue;
        ++used;
        const p11attr::FileRecord& f = image.files[i];
        if (p11attr::FieldText(f.app) == app && p11attr::FieldText(f.label) == labelText &&
            f.idLen == n && (n == 0 || std::memcmp(f.id, oid, n) == 0)) {
            P11LOG(LOG_ERROR, "file already exist, label=%s idlen=%zu objID=%s", labelText.c_str(),
                   n, Hex(oid, n).c_str());
            return CKR_ATTRIBUTE_VALUE_INVALID;  // these names are another object's
        }
    }
    if (used >= p11attr::kFiles) {
        P11LOG(LOG_ERROR, "file already full, max=%zu", p11attr::kFiles);
        return CKR_DEVICE_MEMORY;  // the token's table of data objects is full
    }
    if (ShadowsAnother(ctx, image, app, labelText, oid, n, -1)) {
        P11LOG(LOG_ERROR, "label=%s idlen=%zu objID=%s: one identifier would begin the other",
               labelText.c_str(), n, Hex(oid, n).c_str());
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    p11attr::FileRecord record{};
    p11attr::PutField(record.app, app);
    record.isPrivate = isPrivate != 0 ? 1 : 0;
    record.modifiable = modifiable != 0 ? 1 : 0;
    p11attr::PutField(record.label, labelText);
    record.idLen = static_cast<std::uint8_t>(n);
    if (n != 0) std::memcpy(record.id, oid, n);

    if (ctx->objIdMode != 0) {
        // Nothing reaches the token yet: the first write of the value makes
        // the object whole at once (CommitStagedFile). Its record takes the
        // first free slot then, as it would now.
        std::size_t slot = p11attr::kFiles;
        for (std::size_t i = 0;
             i < image.fileCount && i < p11attr::kFiles && slot == p11attr::kFiles; ++i)
            if (image.fileUsed[i] == 0) slot = i;
        if (slot == p11attr::kFiles) return DEV_RV_BINDING_FAILURE;
        record.index = static_cast<std::uint8_t>(slot);
        static_assert(sizeof ctx->stagedFile == sizeof record);
        std::memcpy(ctx->stagedFile, &record, sizeof record);
        ctx->stagedFileRef = static_cast<std::uint32_t>(0x00040000UL + record.index);
    } else {
        rv = OpenApp(ctx);
        if (rv != CKR_OK) return rv;
        const kv::skf::SKFFunctionList* t = FuncList();
        std::string plain;
        std::uint32_t e = SAR_FAIL;
        for (int k = 0; k < 4; ++k) {
            plain = k == 0 ? labelText : labelText + static_cast<char>('0' + k);
            if (plain.size() > 31) break;
            if (p11attr::LibraryFileName(plain)) continue;  // never the library's own
            e = KV_SKF_CALL(t, SKF_CreateFile, ctx->hApp,
                            SkfName(CreateName(ctx, plain, record)).data(),
                            static_cast<ULONG>(size), ReadRights(record), SECURE_USER_ACCOUNT);
            if (e != SAR_FILE_ALREADY_EXIST) break;
            P11LOG(LOG_ERROR, "---->SKF_CreateFile %s Error . Code is : 0x%08x", plain.c_str(), e);
        }
        CloseApp(ctx);
        if (e != SAR_OK) return DevResult(e);
        p11attr::PutField(record.name, plain);
        rv = p11_OptFile(ctx, &record, kOptCreate, nullptr);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "---->p11_OptFile create Error . Code is : 0x%08lx", rv);
            return rv | DEV_RV_SKF_FLAG;
        }
    }
    *ref = 0x00040000UL + record.index;
    *block = DataObjInfoBlock();
    block->fileIndex = record.index;
    block->isPrivate = record.isPrivate;
    block->modifiable = record.modifiable;
    std::memcpy(block->label, labelText.data(), labelText.size());
    std::memset(block->objId, ' ', 32);
    if (n != 0) std::memcpy(block->objId, oid, n);
    P11LOG(LOG_DEBUG, "return dataobj.Index=%d", record.index);
    return CKR_OK;
}

CK_RV CUlvarDev::WriteDataObject(DevTokenCtx* ctx, CK_ULONG ref, const CK_ATTRIBUTE* attribute,
                                 DataObjInfoBlock*) {
    static constexpr const char* kLogFn = "CUlvarDev::WriteDataObject";
    if (ctx == nullptr || attribute == nullptr) return DEV_RV_BINDING_FAILURE;
    const CK_ATTRIBUTE_TYPE type = attribute->type;
    if (type != CKA_LABEL && type != CKA_APPLICATION && type != CKA_VALUE &&
        type != CKA_OBJECT_ID) {
        P11LOG(LOG_ERROR, "pTmp->type=0x%08lx not support", type);
        return CKR_DATA_INVALID;
    }
    if (type == CKA_APPLICATION) return CKR_OK;  // stored as the identifier
    const CK_BYTE* v = static_cast<const CK_BYTE*>(attribute->pValue);
    const CK_ULONG len = v != nullptr ? attribute->ulValueLen : 0;
    // The value of a data object CreateDataObject announced makes it whole.
    if (ctx->stagedFileRef != 0 && ctx->stagedFileRef == ref) {
        if (type == CKA_VALUE) return CommitStagedFile(*this, ctx, v, len);
        return CKR_OK;  // its names are those it was announced with
    }
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
    const std::uint8_t index = static_cast<std::uint8_t>(ref & 0xFF);
    p11attr::FileRecord* found = FindFileByIndex(image, TokenApp(ctx), index);
    if (found == nullptr) {
        P11LOG(LOG_ERROR, "Index=%d file not found", index);
        return DEV_RV_BINDING_FAILURE;
    }
    const p11attr::FileRecord old = *found;
    const kv::skf::SKFFunctionList* t = FuncList();

    if (type == CKA_VALUE) {
        P11LOG(LOG_DEBUG, "filesize=%lu", len);
        return ReplaceFileValue(*this, ctx, old, v, len);
    }

    p11attr::FileRecord changed = old;
    if (type == CKA_LABEL) {
        const std::string now = p11attr::FieldText(old.label);
        if (len == now.size() && (len == 0 || std::memcmp(v, now.data(), len) == 0)) return CKR_OK;
        if (len == 0 || len > 31 || std::memchr(v, 0, len) != nullptr) {
            P11LOG(LOG_ERROR, "CKA_LABEL len=%lu too big", len);
            return DEV_RV_BINDING_FAILURE;
        }
        p11attr::PutField(changed.label, std::string(reinterpret_cast<const char*>(v), len));
    } else {  // CKA_OBJECT_ID
        if (len == old.idLen && (len == 0 || std::memcmp(v, old.id, len) == 0)) return CKR_OK;
        if (len > 31) {
            P11LOG(LOG_ERROR, "CKA_OBJECT_ID len=%lu too big", len);
            return DEV_RV_BINDING_FAILURE;
        }
        std::memset(changed.id, 0, sizeof changed.id);
        changed.idLen = static_cast<std::uint8_t>(len);
        if (len != 0) std::memcpy(changed.id, v, len);
    }
    if (ShadowsAnother(ctx, image, TokenApp(ctx), p11attr::FieldText(changed.label), changed.id,
                       std::min<std::size_t>(changed.idLen, sizeof changed.id),
                       static_cast<int>(found - image.files))) {
        P11LOG(LOG_ERROR, "Index=%d: one identifier would begin another's", index);
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (ctx->objIdMode != 0) {
        // The token's file carries label and identifier: rename it.
        const std::string newLabel = p11attr::FieldText(changed.label);
        std::string name = p11attr::FieldText(old.name);
        name += SkfIdPart(old.id, std::min<std::size_t>(old.idLen, sizeof old.id));
        name += newLabel;
        name += SkfIdPart(changed.id, changed.idLen);
        name.append(8, '\0');
        rv = OpenApp(ctx);
        if (rv != CKR_OK) return rv;
        std::uint32_t e =
            KV_SKF_CALL(t, SKF_WriteFile, ctx->hApp, SkfName(name).data(), 0,
                        reinterpret_cast<BYTE*>(&image), static_cast<ULONG>(sizeof image));
        CloseApp(ctx);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->SKF_WriteFile rename Index=%d Error . Code is : 0x%08x", index,
                   e);
            return DevResult(e);
        }
        // The file is found under its new label from now on.
        p11attr::PutField(changed.name, newLabel);
    }
    rv = p11_OptFile(ctx, &changed, kOptModify, nullptr);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_OptFile attribute Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    return CKR_OK;
}

CK_RV CUlvarDev::DeleteDataObject(DevTokenCtx* ctx, CK_ULONG ref, DataObjInfoBlock* block) {
    static constexpr const char* kLogFn = "CUlvarDev::DeleteDataObject";
    if (ctx == nullptr) return DEV_RV_BINDING_FAILURE;
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) return rv | DEV_RV_SKF_FLAG;
    // The file by its index (the reference's low byte): never another one
    // whose names begin the same.
    const std::uint8_t index =
        block != nullptr && ref == 0 ? block->fileIndex : static_cast<std::uint8_t>(ref & 0xFF);
    p11attr::FileRecord* found = FindFileByIndex(image, TokenApp(ctx), index);
    if (found == nullptr) {
        P11LOG(LOG_ERROR, "file not found, Index=%d", index);
        return DEV_RV_BINDING_FAILURE;
    }
    std::string name = FileAddress(ctx, *found);
    rv = OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_DeleteFile, ctx->hApp, SkfName(name).data());
    CloseApp(ctx);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_DeleteFile Index=%d Error . Code is : 0x%08x", index, e);
        return DevResult(e);
    }
    rv = DropFileRecord(ctx, image, found);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_OptFile delete Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    return CKR_OK;
}

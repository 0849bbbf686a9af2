/*
 * Wraps a device's hash calls and can put a fixed DigestInfo prefix ahead of the hash. Init opens
 * a device hash handle, Update feeds it, and Final or FinalWithPrefix closes it; Release hands the
 * handle back to the device and runs on Init and in the destructor. The factory switch picks the
 * subclass, and so the prefix, from the mechanism.
 */
#include "crypto/digest_obj.h"

#include <cstring>
#include <new>

#include "device/dev_lib.h"
#include "device/p11_factory.h"
#include "include/p11_vendor.h"
#include "log/p11_log.h"

namespace {

// DigestInfo prefixes of EMSA-PKCS1-v1_5 (RFC 8017, 9.2, note 1).
constexpr CK_BYTE kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr CK_BYTE kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr CK_BYTE kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

}  // namespace

CDigest::CDigest(const CK_BYTE* prefix, CK_ULONG prefixLen) {
    // Longer prefixes are cut to kMaxPrefix so the copy stays inside _prefix; SM3 passes a null
    // prefix of length zero, which is never read.
    if (prefixLen > kMaxPrefix) prefixLen = kMaxPrefix;
    if (prefixLen != 0) std::memcpy(_prefix, prefix, prefixLen);
    _prefixLen = prefixLen;
}

CDigest::~CDigest() { Release(); }

void CDigest::Release() {
    if (_hash != nullptr && _dev != nullptr) _dev->ReleaseHandle(_hash);
    _hash = nullptr;
}

CK_RV CDigest::Init() {
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    // Any open handle is handed back first, so initialising twice does not leave one with the
    // device.
    Release();
    void* h = nullptr;
    const CK_RV rv = _dev->HashInit(_ctx, GetMechType(), &h);
    if (rv != CKR_OK) return rv;
    // _hash is set only on success, so after a failed Init, Update and Final answer
    // CKR_OPERATION_NOT_INITIALIZED.
    _hash = h;
    return CKR_OK;
}

CK_RV CDigest::Update(const CK_BYTE* data, CK_ULONG length) {
    if (_dev == nullptr || _hash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    return _dev->HashUpdate(_hash, data, length);
}

CK_RV CDigest::Final(CK_BYTE* out, CK_ULONG* outLen) {
    if (_dev == nullptr || _hash == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    return _dev->HashFinal(_hash, out, outLen);
}

CK_RV CDigest::HashLength(CK_ULONG* length) {
    *length = 0;
    // A Final with a null output is the device's length query; the length is zeroed first so it
    // reads 0 if the device leaves it unset.
    return Final(nullptr, length);
}

CK_RV CDigest::FinalWithPrefix(CK_BYTE* out, CK_ULONG* outLen) {
    CK_ULONG hashLen = 0;
    CK_RV rv = HashLength(&hashLen);
    if (rv != CKR_OK) return rv;
    // Example: a 19-byte prefix and a 32-byte hash need 51 bytes.
    const CK_ULONG need = _prefixLen + hashLen;
    if (out == nullptr) {
        *outLen = need;
        return CKR_OK;
    }
    if (*outLen < need) {
        *outLen = need;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (_prefixLen != 0) std::memcpy(out, _prefix, _prefixLen);
    // Final gets only the space after the prefix and reports the hash's real length back in room.
    CK_ULONG room = *outLen - _prefixLen;
    rv = Final(out + _prefixLen, &room);
    if (rv != CKR_OK) return rv;
    *outLen = _prefixLen + room;
    return CKR_OK;
}

CMD5Digest::CMD5Digest() : CDigest(kMd5Prefix, sizeof kMd5Prefix) {}
CSHA1Digest::CSHA1Digest() : CDigest(kSha1Prefix, sizeof kSha1Prefix) {}
CSHA256Digest::CSHA256Digest() : CDigest(kSha256Prefix, sizeof kSha256Prefix) {}
CSM3Digest::CSM3Digest() : CDigest(nullptr, 0) {}
CK_MECHANISM_TYPE CSM3Digest::GetMechType() const { return CKM_SM3; }

CK_RV MakeDigestObj(CK_MECHANISM_TYPE mechanism, std::unique_ptr<CDigest>* digest) {
    return CP11Factory::GenDigestObj(mechanism, digest);
}

CK_RV CP11Factory::GenDigestObj(CK_MECHANISM_TYPE mechanism, std::unique_ptr<CDigest>* digest) {
    static constexpr const char* kLogFn = "CP11Factory::GenDigestObj";
    CDigest* made = nullptr;
    switch (mechanism) {
        case CKM_MD5:
            made = new (std::nothrow) CMD5Digest();
            break;
        case CKM_SHA_1:
            made = new (std::nothrow) CSHA1Digest();
            break;
        case CKM_SHA256:
            made = new (std::nothrow) CSHA256Digest();
            break;
        case CKM_SM3:
            made = new (std::nothrow) CSM3Digest();
            break;
        default:
            P11LOG(LOG_ERROR, "---->Mech : 0x%08lx", mechanism);
            return CKR_MECHANISM_INVALID;
    }
    // A failed nothrow allocation, like an unknown mechanism, leaves *digest as it was.
    if (made == nullptr) return CKR_HOST_MEMORY;
    digest->reset(made);
    return CKR_OK;
}

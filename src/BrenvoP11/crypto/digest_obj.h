// CDigest: one running hash on the device back end: the hash of a session's
// C_Digest family and the hash inside a signature or verification with a
// hashing mechanism. One class per digest mechanism knows its mechanism and
// the DigestInfo prefix an RSA signature puts in front of the hash value.
// The hash handle is released when the object ends (and may be released
// earlier with Release); a digest object serves one hash only.
#pragma once

#include <cstdint>
#include <memory>

#include "include/cryptoki.h"

class CDevLib;
struct DevTokenCtx;

class CDigest {
public:
    static constexpr CK_ULONG kMaxPrefix = 128;

    virtual ~CDigest();
    CDigest(const CDigest&) = delete;
    CDigest& operator=(const CDigest&) = delete;

    // Starts the hash on the back end (CKR_MECHANISM_INVALID for a mechanism
    // the back end does not compute, MD5 included).
    virtual CK_RV Init();
    virtual CK_MECHANISM_TYPE GetMechType() const = 0;

    void SetDevice(CDevLib* dev, DevTokenCtx* ctx) {
        _dev = dev;
        _ctx = ctx;
    }
    CDevLib* Dev() const { return _dev; }
    DevTokenCtx* TokenCtx() const { return _ctx; }
    void* HashHandle() const { return _hash; }

    // Feeds data to the running hash.
    CK_RV Update(const CK_BYTE* data, CK_ULONG length);
    // The hash value into out (null: its length only); the back end's
    // answer unchanged.
    CK_RV Final(CK_BYTE* out, CK_ULONG* outLen);
    // The hash value's length (asked of the back end; the hash goes on).
    CK_RV HashLength(CK_ULONG* length);
    // The prefix followed by the hash value (the DigestInfo of an RSA
    // signature; the bare hash for SM3). With out null: the length of both.
    // CKR_BUFFER_TOO_SMALL with the needed length when *outLen is smaller.
    CK_RV FinalWithPrefix(CK_BYTE* out, CK_ULONG* outLen);
    // Ends the back end's hash handle now (also done by the destructor).
    void Release();

    const CK_BYTE* Prefix() const { return _prefix; }
    CK_ULONG PrefixLen() const { return _prefixLen; }

protected:
    CDigest(const CK_BYTE* prefix, CK_ULONG prefixLen);

private:
    CDevLib* _dev = nullptr;
    DevTokenCtx* _ctx = nullptr;
    void* _hash = nullptr;
    CK_BYTE _prefix[kMaxPrefix] = {};
    CK_ULONG _prefixLen = 0;
};

class CMD5Digest : public CDigest {
public:
    CMD5Digest();
    CK_MECHANISM_TYPE GetMechType() const override { return CKM_MD5; }
};

class CSHA1Digest : public CDigest {
public:
    CSHA1Digest();
    CK_MECHANISM_TYPE GetMechType() const override { return CKM_SHA_1; }
};

class CSHA256Digest : public CDigest {
public:
    CSHA256Digest();
    CK_MECHANISM_TYPE GetMechType() const override { return CKM_SHA256; }
};

class CSM3Digest : public CDigest {
public:
    CSM3Digest();
    CK_MECHANISM_TYPE GetMechType() const override;
};

// A new digest object for a digest mechanism (CKM_MD5, CKM_SHA_1,
// CKM_SHA256, CKM_SM3): CKR_MECHANISM_INVALID for any other,
// CKR_HOST_MEMORY when it cannot be made. The object has no back end yet.
// The same as CP11Factory::GenDigestObj.
CK_RV MakeDigestObj(CK_MECHANISM_TYPE mechanism, std::unique_ptr<CDigest>* digest);

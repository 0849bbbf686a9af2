// What the RSA and SM2 key classes share: label and CKA_ID as the token
// binding takes them, the write-back of a changed label or CKA_ID, the
// deletion of a private key on the token, and the small buffers of their
// buffered operations.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "crypto/digest_obj.h"
#include "object/asym_key_object.h"

namespace p11keys {

// Longest label and CKA_ID handed to the token binding.
inline constexpr std::size_t kNameMax = 120;

// The object's label (NUL-terminated) and CKA_ID as the token binding takes
// them.
struct KeyLabelId {
    char label[128] = {};
    CK_BYTE id[kNameMax] = {};
    CK_ULONG idLen = 0;
};
// Takes them whole, or refuses with CKR_ATTRIBUTE_VALUE_INVALID names that
// the key's container could not keep as they are (a zero byte, a label or
// CKA_ID too long, in object-id mode '@' or an identifier that is no
// printable text): the token would otherwise list the key under other names.
CK_RV TakeLabelId(const CStorageObject& object, KeyLabelId* out);

// ModifyPrivateAttr of every RSA and SM2 key: label and CKA_ID to the token.
CK_RV WriteBackLabelId(CStorageObject& object);

// A new digest object for a mechanism, on the key's back end, started.
CK_RV StartDigest(const CStorageObject& key, CK_MECHANISM_TYPE mechanism,
                  std::unique_ptr<CDigest>* digest);

// Message bytes kept by a buffered operation; wiped when replaced or freed.
class OpBuffer {
public:
    ~OpBuffer() { Clear(); }
    void Clear();
    // Appends when the total stays within limit; false otherwise (nothing kept).
    bool Append(const CK_BYTE* data, CK_ULONG length, std::size_t limit);
    const std::vector<CK_BYTE>& Bytes() const { return _bytes; }
    std::size_t Size() const { return _bytes.size(); }

private:
    std::vector<CK_BYTE> _bytes;
};

// Cryptoki's rule for an output of need bytes: true when the call ends
// here with *rv: CKR_OK when out is null (the length asked for),
// CKR_BUFFER_TOO_SMALL when *outLen is less; *outLen = need then.
inline bool AnswerLength(const CK_BYTE* out, CK_ULONG* outLen, CK_ULONG need, CK_RV* rv) {
    if (out != nullptr && *outLen >= need) return false;
    *outLen = need;
    *rv = out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    return true;
}

// A private key on the token signs (CKA_SIGN, CKA_SIGN_RECOVER) where its
// pair lets it: the signing pair's keys, and the exchange pair's RSA keys.
// What a template turned off stays off. A signing pair's key never decrypts
// (SetPairUsage).
CK_RV SetUsageFromRef(CPrivateKeyObj& privateKey, CK_ULONG ref);
// The keys of a container's signing pair only sign and verify: a raw
// private-key operation with its key would be a signature over data the
// caller chose, and relying parties count on the two pairs staying apart.
// True for a key whose place on the token (CKA_DEV_OBJ_REF) is the signing
// pair's.
bool IsSigningPairKey(const CP11Object& key);
// CKA_DECRYPT, CKA_UNWRAP, CKA_ENCRYPT, CKA_WRAP: what a signing pair's key
// answers false and never turns true.
bool IsCipherUsage(CK_ATTRIBUTE_TYPE type);
// Sets those false on a signing pair's key (any other key is left alone);
// a token public key answers CKA_VERIFY_RECOVER true, as every listing.
CK_RV SetPairUsage(CP11Object& key);
// A token public key with no place on the token: it waits for its private
// half (the token takes whole pairs only). The object of the session that
// made it is all there is of it: it changes and goes as a session object
// does, and goes with its session.
bool IsWaitingPublicHalf(const CP11Object& object);

// The CKA_ID of a key names the signing pair ("#1" after at least one byte).
bool NamesSigningPair(const CP11Object& key);
// The same of a template's CKA_ID.
bool NamesSigningPair(const CK_ATTRIBUTE* templ, CK_ULONG count);

// CKA_ALWAYS_AUTHENTICATE true in a template. No key of this library asks
// for a login at each use (there is no context-specific login): a template
// that asks for it, of a token or a session key, is refused with
// CKR_ATTRIBUTE_VALUE_INVALID before anything is made.
bool AsksLoginPerUse(const CK_ATTRIBUTE* templ, CK_ULONG count);

// A template of a key the token is to hold (generated or imported) asks
// only for what every program will read of it: the token keeps the key, its
// pair, label and CKA_ID, nothing else, so any other process lists the key
// with the defaults of its class (fresh: an object of it with nothing set),
// a private key private, the exchange pair's keys encrypting, decrypting,
// wrapping and unwrapping, the keys of a pair that signs signing. Any other
// value is refused before anything reaches the token: CKA_TRUSTED true
// (CKR_ATTRIBUTE_READ_ONLY: the SO's), a usage turned off or one the pair
// lacks (CKR_TEMPLATE_INCONSISTENT), any other row
// (CKR_ATTRIBUTE_VALUE_INVALID: a flag such as CKA_ALWAYS_AUTHENTICATE or
// CKA_WRAP_WITH_TRUSTED, a subject, a date). Two usages are taken as the
// token keeps them instead: a signing pair's key asked to encrypt or
// decrypt is made as the signing pair and answers false everywhere, and a
// public key asked not to verify with recovery (as NSS asks of every pair:
// a public-key operation anyone holding the key can do) answers true
// everywhere (SetPairUsage).
CK_RV CheckTokenKeyRows(const CKeyObject& fresh, bool exchange, bool signs,
                        const CK_ATTRIBUTE* templ, CK_ULONG count);

}  // namespace p11keys

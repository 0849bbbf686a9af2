// Keys this library brought to the token in clear, as every program reads
// them. The token keeps no record of how a key came there, so the library
// keeps its own: the token file "P11_KeyOrigin_V1" in the token application
// lists a fingerprint of the public key of every private key that
// C_CreateObject brought to the token. A listed private key whose public key
// is on that list was given in clear once (not always sensitive, extractable
// then): it answers CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE false in
// every program; any other (generated here, or brought by another program,
// which keeps no such list) answers true, as before.
//
// A key's fingerprint goes on the list before the key goes to the token, so
// that a cut in between leaves a fingerprint of a key the token does not
// hold, never an imported key without its fingerprint. Fingerprints of keys
// deleted later stay (they match no other key); the list keeps the last
// kOriginMax.
//
// The file (kOriginFileSize bytes, written whole):
//   'K' 'O' [version 1] [count n]  n fingerprints of kFingerprintLen bytes,
//   zeros up to the last 4 bytes: the first 4 bytes of SHA-256 over all
//   the bytes before them
// A file of zeros (a writer cut between its creation and its first write)
// lists nothing; a damaged one lists every key as given in clear (no key is
// claimed to have been always sensitive on a record that cannot be read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "attrstore/p11_attr_image.h"
#include "device/token_ctx.h"
#include "include/cryptoki.h"

class CStorageObject;

namespace p11keys {

inline constexpr const char* kKeyOriginFile = p11attr::kKeyOriginFileName;
inline constexpr std::size_t kOriginMax = 32;
inline constexpr std::size_t kFingerprintLen = 16;
inline constexpr std::size_t kOriginFileSize = 4 + kOriginMax * kFingerprintLen + 4;
static_assert(kOriginFileSize == kKeyOriginFileSize);

using Fingerprint = std::array<std::uint8_t, kFingerprintLen>;
// The first bytes of SHA-256 over the algorithm and the public key: an RSA
// modulus (big-endian, leading zero bytes not counted), an SM2 point x || y.
Fingerprint RsaFingerprint(const std::uint8_t* modulus, std::size_t length);
Fingerprint Sm2Fingerprint(const std::uint8_t* x, const std::uint8_t* y);

struct KeyOrigins {
    std::vector<Fingerprint> imported;  // oldest first
    bool damaged = false;
    bool ImportedInClear(const Fingerprint& f) const;
};
// The list a file holds (outside bytes, any length).
KeyOrigins ParseKeyOrigins(const std::uint8_t* bytes, std::size_t length);
// The file's bytes for a list (its last kOriginMax fingerprints).
std::vector<std::uint8_t> KeyOriginBytes(const std::vector<Fingerprint>& imported);

// Puts the fingerprint of a private key on the token's list, before the key
// (key, with its back end and token context) goes to the token; under the
// token's lock, so that no other program's entry is lost. A failure keeps
// the key from the token: CKR_OK or the back end's result.
CK_RV NoteImportedInClear(CStorageObject& key, const Fingerprint& f);
// For a private key a listing reads: CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE false when the token's list names it. The list is
// read once after each reconcile of the token (which notes whether the
// token application holds it). CKR_OK or the token's failure.
CK_RV ReadOrigin(CStorageObject& key, const Fingerprint& f);

}  // namespace p11keys

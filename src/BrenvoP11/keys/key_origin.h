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
// The list is written and the key goes to the token under one holding of
// the token's lock: whoever writes the list next sees the key on the token.
// Each write keeps the fingerprints of the private keys the token holds then
// and drops the others (keys deleted or replaced since), so the list never
// forgets a key that is still there; the token holds at most 8.
//
// The file is a file of the token's data area, as every data object is, and
// SKF programs and the management tool list it. It yields its place: it is
// made only where the token keeps a place free beside it, an import goes on
// without it where it cannot be made (that key reads as generated), and a
// data object of the user that finds no room takes it away when it then fits
// (YieldPlace).
//
// The file (kOriginFileSize bytes, written whole):
//   'K' 'O' [version 1] [count n]  n fingerprints of kFingerprintLen bytes,
//   zeros up to the last 4 bytes: the first 4 bytes of SHA-256 over all
//   the bytes before them
// A file of that size and all zeros (a writer cut between its creation and
// its first write) lists nothing. Any other content, length or read failure
// but the token's own (another program's file of that name, a damaged one)
// lists every key as given in clear: no key is claimed to have been always
// sensitive on a record that cannot be read. A damaged file of the library's
// size is written anew at the next import with every private key the token
// holds then, so those keys keep that answer; a file of another size is
// another program's and is left as it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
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
// The list to write when the key of fingerprint f is given in clear, from
// the list read now and the fingerprints of the private keys the token holds
// (null when they could not all be read): the fingerprints of `now` still on
// the token, or of every key on the token where `now` is damaged, and f last.
// Without the token's keys a list keeps its entries (its last kOriginMax); a
// damaged one cannot be written anew: false, and *next is left as it is.
bool NextKeyOrigins(const KeyOrigins& now, const std::vector<Fingerprint>* onToken,
                    const Fingerprint& f, std::vector<Fingerprint>* next);

// Brings a private key given in clear (key, with its back end and token
// context; fingerprint f) to the token: under the token's lock, its
// fingerprint goes on the token's list, then `import` runs. A list that
// cannot be read or written (no room, another program's file) keeps no
// import from the token; the token's own failure does. CKR_OK or the first
// failure.
CK_RV ImportInClear(CStorageObject& key, const Fingerprint& f,
                    const std::function<CK_RV()>& import);
// For a private key a listing reads: CKA_ALWAYS_SENSITIVE and
// CKA_NEVER_EXTRACTABLE false when the token's list names it. The list is
// read once after each reconcile of the token (which notes whether the
// token application holds it). CKR_OK or the token's failure.
CK_RV ReadOrigin(CStorageObject& key, const Fingerprint& f);
// Gives the list's place on the token to a write of a data object of the
// user (object, with its back end and token context) that found no room:
// under one holding of the token's lock the library's file is deleted and
// write runs again (*result: its answer); when it fails even so, the list
// is made again as it was, so that it gives its place only to a write that
// then fits (keys given in clear read as generated once it has). *result
// is left as it is where no place was freed. CKR_OK or the token's failure.
CK_RV YieldPlace(CStorageObject& object, const std::function<CK_RV()>& write, CK_RV* result);

}  // namespace p11keys

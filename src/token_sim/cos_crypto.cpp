// The chip operating system's private-key operations (RSA, SM2), the
// signatures that the token hashes itself, the push-button confirmation,
// SM2 key agreement and the device-wide token cipher (SM1 and SSF33
// stand-ins, SM4). Every private-key operation runs with the key of the
// selected private-key file and needs that file's use right.
#include <algorithm>
#include <cstring>

#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sm3.h"
#include "common/pk/bignum.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "token_sim/cos.h"
#include "token_sim/standin.h"

namespace kv::sim {

namespace {

constexpr uint8_t kPartModulus = part::kModulus;
constexpr uint8_t kPartPrivate = part::kPrivate;
// Longest SM2 plain text (C2): its answer, with the status word, fits the
// 255 bytes of a SCSI answer.
constexpr size_t kMaxSm2Plain = 252;

// The SM2 curve's group order (a public constant of the recommended curve),
// as four 64-bit digits, least significant first.
constexpr BnDigit kN[4] = {0x53BBF40939D54123ULL, 0x7203DF6B21C6052BULL, 0xFFFFFFFFFFFFFFFFULL,
                           0xFFFFFFFEFFFFFFFFULL};

// out = in^d mod n with the whole private exponent, for a key whose primes
// are not known: constant time in d (all of n's bits are scanned) where n is
// odd; an even modulus belongs to no RSA key and is computed plainly.
bool rsaPrivateWhole(const SecretBytes& n, const SecretBytes& d, const uint8_t* in, uint8_t* out) {
    const size_t m = n.size();
    const unsigned digits = unsigned((m + 7) / 8);
    BnDigit bn[BN_MAX_DIGITS] = {}, bd[BN_MAX_DIGITS] = {}, bx[BN_MAX_DIGITS] = {},
            by[BN_MAX_DIGITS] = {};
    BigNum_Decode(bn, digits, n.data(), m);
    BigNum_Decode(bx, digits, in, m);
    bool ok = BigNum_Cmp(bx, bn, digits) < 0;
    if (ok) {
        BigNum_Decode(bd, digits, d.data(), d.size());
        MontCtx ctx;
        if (Mont_Init(&ctx, bn, digits)) {
            Mont_ExpConst(&ctx, by, bx, bd, unsigned(m * 8));
            soft_wipe(&ctx, sizeof ctx);
        } else {
            ok = BigNum_ModExp(by, bx, bd, digits, bn, digits);
        }
        if (ok) BigNum_Encode(out, m, by, digits);
    }
    soft_wipe(bd, sizeof bd);
    soft_wipe(bx, sizeof bx);
    soft_wipe(by, sizeof by);
    return ok;
}

// A key part right-aligned into a field of the software key.
void putPart(const TokenFile& f, uint8_t name, uint8_t* field, size_t fieldLen) {
    auto it = f.parts.find(name);
    if (it == f.parts.end() || it->second.size() > fieldLen) return;
    std::memcpy(field + fieldLen - it->second.size(), it->second.data(), it->second.size());
}

// P = dG for a stored SM2 private key.
void sm2PublicOf(const uint8_t d[32], Sm2PublicKey& pub) { SM2_PublicFromPrivate(d, &pub); }

bool loadPoint(Sm2Point& p, const uint8_t* xy) {
    BigNum_Decode(p.x, 4, xy, 32);
    BigNum_Decode(p.y, 4, xy + 32, 32);
    return SM2_IsOnCurve(&p);
}

// Hash identifiers of the RSA signing commands (P2 of B0 80 00 / B0 40 00).
struct HashKind {
    uint8_t id;
    size_t len;
    Bytes digestInfo;  // DER prefix of the PKCS #1 v1.5 DigestInfo
};
const HashKind* hashKind(uint8_t id) {
    static const Bytes sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                     0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    static const Bytes sha256Prefix = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    static const Bytes sm3Prefix = {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
                                    0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    static const HashKind kinds[] = {
        {0x00, 20, sha1Prefix},    // SHA-1
        {0x01, 32, sm3Prefix},     // SM3
        {0x02, 32, sha256Prefix},  // SHA-256
        {0x04, 32, sha256Prefix},  // SHA-256 (low byte of SGD_SHA256)
    };
    for (const auto& k : kinds)
        if (k.id == id) return &k;
    return nullptr;
}

Bytes hashOf(uint8_t id, const Bytes& m) {
    Bytes out;
    if (id == 0x00) {
        Sha1Ctx c;
        sha1_init(&c);
        sha1_update(&c, m.data(), m.size());
        out.resize(20);
        sha1_final(out.data(), &c);
    } else if (id == 0x01) {
        out.resize(32);
        sm3_digest(m.data(), m.size(), out.data());
    } else {
        Sha256Ctx c;
        sha256_init(&c);
        sha256_update(&c, m.data(), m.size());
        out.resize(32);
        sha256_final(out.data(), &c);
    }
    return out;
}

// KDF of GB/T 32918 with SM3 over an input of any length.
void kdf(const Bytes& z, uint8_t* out, size_t len) {
    for (uint32_t ct = 1, off = 0; off < len; ++ct) {
        Sm3Ctx c;
        sm3_init(&c);
        sm3_update(&c, z.data(), z.size());
        const uint8_t counter[4] = {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8),
                                    uint8_t(ct)};
        sm3_update(&c, counter, 4);
        uint8_t h[32];
        sm3_final(&c, h);
        size_t n = std::min<size_t>(32, len - off);
        std::memcpy(out + off, h, n);
        off += uint32_t(n);
        soft_wipe(h, sizeof h);
    }
}

// x-bar of the key exchange: 2^127 + (x mod 2^127).
void xBar(BnDigit r[4], const BnDigit x[4]) {
    r[0] = x[0];
    r[1] = (x[1] & 0x7FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    r[2] = r[3] = 0;
}

Answer fetchPart(const SecretBytes& source, size_t offset, const Apdu& a) {
    if (source.empty()) return {{}, sw::kConditions};
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (offset >= source.size()) return {{}, sw::kBadParams};
    size_t n = source.size() - offset;
    if (a.hasLe) n = std::min<size_t>(n, a.le);
    return {Bytes(source.begin() + long(offset), source.begin() + long(offset + n)), sw::kOk};
}

bool rsaKeyPresent(const TokenFile& f) {
    auto n = f.parts.find(kPartModulus);
    auto d = f.parts.find(kPartPrivate);
    return n != f.parts.end() && d != f.parts.end() &&
           (n->second.size() == 128 || n->second.size() == 256) &&
           d->second.size() == n->second.size() &&
           std::any_of(n->second.begin(), n->second.end(), [](uint8_t b) { return b != 0; });
}

bool sm2KeyPresent(const TokenFile& f) {
    auto d = f.parts.find(kPartPrivate);
    return d != f.parts.end() && d->second.size() == 32;
}

}  // namespace

TokenFile* ChipOs::privateKeyFile(uint8_t type, uint16_t& status) {
    TokenFile* f = selectedKeyFile(type);
    if (!f) {
        status = sw::kNotAllowed;
        return nullptr;
    }
    if (!allowed(f->access[2])) {
        status = sw::kSecurity;
        return nullptr;
    }
    if (type == kTypeRsaPrivate ? !rsaKeyPresent(*f) : !sm2KeyPresent(*f)) {
        status = sw::kConditions;
        return nullptr;
    }
    status = sw::kOk;
    return f;
}

// --- RSA keys in CRT form ----------------------------------------------------

ChipOs::RsaKeyForm::~RsaKeyForm() { soft_wipe(&key, sizeof key); }

const ChipOs::RsaKeyForm& ChipOs::rsaKeyForm(const TokenFile& f) {
    const SecretBytes& n = f.parts.at(kPartModulus);
    const SecretBytes& d = f.parts.at(kPartPrivate);
    std::unique_ptr<RsaKeyForm>& form = rsaKeys_[TokenState::fid(f.type, f.index)];
    if (form && form->n == n && form->d == d) return *form;
    form = std::make_unique<RsaKeyForm>();
    form->n = n;
    form->d = d;
    RsaPrivateKey& k = form->key;
    k.bits = uint32_t(n.size() * 8);
    putPart(f, kPartModulus, k.modulus, RSA_MAX_LEN);
    putPart(f, kPartPrivate, k.privateExponent, RSA_MAX_LEN);
    putPart(f, part::kPublicExp, k.publicExponent, RSA_MAX_LEN);
    putPart(f, part::kPrime1, k.prime1, RSA_MAX_PRIME_LEN);
    putPart(f, part::kPrime2, k.prime2, RSA_MAX_PRIME_LEN);
    // The stored primes when they belong to n (their CRT values are made
    // again from d), else the primes found from n, e and d.
    form->crt = RSA_CompleteCrt(&k) == SOFT_OK || RSA_RecoverPrimes(&k) == SOFT_OK;
    return *form;
}

bool ChipOs::rsaPrivateOp(const TokenFile& f, const uint8_t* in, uint8_t* out) {
    const RsaKeyForm& form = rsaKeyForm(f);
    if (!form.crt) return rsaPrivateWhole(form.n, form.d, in, out);
    uint32_t len = 0;
    return soft_RSA_PrivateDecrypt(out, &len, in, uint32_t(form.n.size()), &form.key) == SOFT_OK;
}

TokenFile* ChipOs::keyFileById(uint16_t fid) {
    return state_.file(uint8_t(fid >> 8), uint8_t(fid));
}

// --- RSA private-key operation (B0 38) ---------------------------------------

Answer ChipOs::rsaPrivate(const Apdu& a) {
    KeyWork& w = session_.work;
    if (a.p1 == 2) return fetchPart(w.rsaOut, a.p2, a);
    if (a.p1 > 2) return {{}, sw::kBadParams};
    uint16_t status;
    TokenFile* f = privateKeyFile(kTypeRsaPrivate, status);
    if (!f) return {{}, status};
    const size_t k = f->parts[kPartModulus].size();
    if (a.p1 == 0) {
        // Block bytes at offset P2; offset 0 starts a new block.
        if (a.data.empty() || a.hasLe) return {{}, sw::kWrongLength};
        if (a.p2 == 0 || w.rsaIn.size() != k) w.rsaIn.assign(k, 0);
        w.rsaOut.clear();
        if (size_t(a.p2) + a.data.size() > k) return {{}, sw::kNoRoom};
        std::copy(a.data.begin(), a.data.end(), w.rsaIn.begin() + a.p2);
        return {};
    }
    if (a.p2 != 0) return {{}, sw::kBadParams};
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (w.rsaIn.size() != k) return {{}, sw::kConditions};
    SecretBytes out(k);
    const bool ok = rsaPrivateOp(*f, w.rsaIn.data(), out.data());
    w.rsaIn.clear();                     // the block is used up, computed or not
    if (!ok) return {{}, sw::kBadData};  // not below the modulus
    w.rsaOut = std::move(out);
    return {};
}

// --- SM2 signature of a digest (B0 54) ---------------------------------------

Answer ChipOs::sm2SignDigest(const Apdu& a) {
    KeyWork& w = session_.work;
    if (a.p1 == 2) {
        if (a.p2 > 1) return {{}, sw::kBadParams};
        if (w.sm2Signature.size() != 64) return {{}, sw::kConditions};
        SecretBytes part(w.sm2Signature.begin() + 32 * a.p2,
                         w.sm2Signature.begin() + 32 * (a.p2 + 1));
        return fetchPart(part, 0, a);
    }
    if (a.p1 > 2 || a.p2 != 0) return {{}, sw::kBadParams};
    uint16_t status;
    TokenFile* f = privateKeyFile(kTypeSm2Private, status);
    if (!f) return {{}, status};
    if (a.p1 == 0) {
        if (a.data.size() != 32 || a.hasLe) return {{}, sw::kWrongLength};
        w.sm2Digest.assign(a.data.begin(), a.data.end());
        w.sm2Signature.clear();
        return {};
    }
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (w.sm2Digest.size() != 32) return {{}, sw::kConditions};
    Sm2PrivateKey sk{256, {}};
    std::memcpy(sk.d, f->parts[kPartPrivate].data(), 32);
    SecretBytes sig(64);
    uint32_t sigLen = 0;
    uint32_t rc = SM2_Sign(&sk, w.sm2Digest.data(), sig.data(), &sigLen);
    soft_wipe(&sk, sizeof sk);
    if (rc != 0) return {{}, rc == SOFT_ERR_PARAM ? sw::kConditions : sw::kInternal};
    w.sm2Digest.clear();
    w.sm2Signature = std::move(sig);
    return {};
}

// --- SM2 decryption (B0 55) --------------------------------------------------

Answer ChipOs::sm2Decrypt(const Apdu& a) {
    KeyWork& w = session_.work;
    if (a.p1 == 2) {
        if (a.p2 != 0) return {{}, sw::kBadParams};
        if (w.decOut.empty()) return {{}, sw::kConditions};
        return fetchPart(w.decOut, 0, a);
    }
    if (a.p1 > 2) return {{}, sw::kBadParams};
    uint16_t status;
    TokenFile* f = privateKeyFile(kTypeSm2Private, status);
    if (!f) return {{}, status};
    if (a.p1 == 0) {
        // C1's x and y, C2 and C3, one part per P2 (00, 01, 02, 03).
        if (a.p2 > 3) return {{}, sw::kBadParams};
        if (a.data.empty() || a.hasLe) return {{}, sw::kWrongLength};
        if (a.p2 != 2 && a.data.size() != 32) return {{}, sw::kWrongLength};
        // The plain text must fit one answer on every transport.
        if (a.p2 == 2 && a.data.size() > kMaxSm2Plain) return {{}, sw::kWrongLength};
        Bytes* part[4] = {&w.decX, &w.decY, &w.decC2, &w.decC3};
        if (a.p2 == 0) {
            w.decY.clear();
            w.decC2.clear();
            w.decC3.clear();
        }
        part[a.p2]->assign(a.data.begin(), a.data.end());
        w.decOut.clear();
        return {};
    }
    if (a.p2 != 0) return {{}, sw::kBadParams};
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (w.decX.size() != 32 || w.decY.size() != 32 || w.decC2.empty() || w.decC3.size() != 32)
        return {{}, sw::kConditions};
    Bytes c;
    c.push_back(0x04);
    c.insert(c.end(), w.decX.begin(), w.decX.end());
    c.insert(c.end(), w.decY.begin(), w.decY.end());
    c.insert(c.end(), w.decC2.begin(), w.decC2.end());
    c.insert(c.end(), w.decC3.begin(), w.decC3.end());
    Sm2PrivateKey sk{256, {}};
    std::memcpy(sk.d, f->parts[kPartPrivate].data(), 32);
    SecretBytes plain(w.decC2.size());
    uint32_t plainLen = 0;
    uint32_t rc =
        SM2_Dec(&sk, c.data(), uint32_t(c.size()), plain.data(), &plainLen, uint32_t(plain.size()));
    soft_wipe(&sk, sizeof sk);
    // A failed decryption keeps the operands: the host may try another order.
    if (rc != 0) return {{}, sw::kBadData};
    w.decX.clear();
    w.decY.clear();
    w.decC2.clear();
    w.decC3.clear();
    w.decOut = std::move(plain);
    return {};
}

// --- Signatures of a message hashed on the token, with or without the button --
//
// B0 80 (RSA) and B0 81 (SM2) sign at once; B0 40 (RSA) and B0 59 (SM2) show
// the message and sign after the holder's button.
// P1 00 start, 01 a message piece, 02 finish, 03 fetch (poll while waiting),
// 04 cancel (confirmation only).

Answer ChipOs::hashAndSign(const Apdu& a) {
    KeyWork& w = session_.work;
    const bool rsa = a.ins == 0x80 || a.ins == 0x40;
    const bool confirm = a.ins == 0x40 || a.ins == 0x59;
    HashSign* hs = w.hashSign && w.hashSign->ins == a.ins ? &*w.hashSign : nullptr;
    switch (a.p1) {
        case 0: {
            uint16_t status;
            TokenFile* f = privateKeyFile(rsa ? kTypeRsaPrivate : kTypeSm2Private, status);
            if (!f) return {{}, status};
            HashSign fresh;
            fresh.ins = a.ins;
            fresh.keyFid = TokenState::fid(f->type, f->index);
            if (rsa) {
                // B0 80 00 h [00]: P2 names the hash.
                if (!a.data.empty()) return {{}, sw::kWrongLength};
                if (!hashKind(a.p2)) return {{}, sw::kBadParams};
                fresh.hashId = a.p2;
            } else {
                // B0 81 00 00 Lc ID: the user ID of Z.
                if (a.p2 != 0) return {{}, sw::kBadParams};
                if (a.data.empty() || a.data.size() > 128 || a.hasLe) return {{}, sw::kWrongLength};
                fresh.userId.assign(a.data.begin(), a.data.end());
            }
            w.hashSign = std::move(fresh);
            return {};
        }
        case 1:
            if (a.p2 != 0) return {{}, sw::kBadParams};
            if (a.data.empty() || a.hasLe) return {{}, sw::kWrongLength};
            if (!hs || hs->phase != HashSign::Phase::Collecting) return {{}, sw::kConditions};
            if (hs->message.size() + a.data.size() > kMaxMessage) return {{}, sw::kNoRoom};
            hs->message.insert(hs->message.end(), a.data.begin(), a.data.end());
            return {};
        case 2: {
            if (a.p2 != 0) return {{}, sw::kBadParams};
            if (!a.data.empty()) return {{}, sw::kWrongLength};
            if (!hs || hs->phase != HashSign::Phase::Collecting) return {{}, sw::kConditions};
            if (confirm) {
                TokenFile* f = keyFileById(hs->keyFid);
                if (!f || !allowed(f->access[2])) return {{}, sw::kSecurity};
                hs->phase = HashSign::Phase::Waiting;  // the message is on the display
                return {};
            }
            Answer ans = finishHashSign(*hs);
            if (ans.sw != sw::kOk) w.hashSign.reset();
            return ans;
        }
        case 3: {
            if (!a.data.empty()) return {{}, sw::kWrongLength};
            if (!hs) return {{}, sw::kConditions};
            if (hs->phase == HashSign::Phase::Collecting) return {{}, sw::kConditions};
            if (hs->phase == HashSign::Phase::Refused) {
                w.hashSign.reset();
                return {{}, sw::kConfirmRefused};
            }
            if (hs->phase == HashSign::Phase::Waiting) {
                Button b = Button::Press;
                if (!buttons_.empty()) {
                    b = buttons_.front();
                    buttons_.erase(buttons_.begin());
                } else if (buttonMode_ == ButtonMode::AutoPress) {
                    b = Button::Press;
                } else if (buttonMode_ == ButtonMode::AutoRefuse) {
                    b = Button::Refuse;
                } else {
                    return {{}, sw::kConfirmWait};
                }
                switch (b) {
                    case Button::Refuse:
                        w.hashSign.reset();
                        return {{}, sw::kConfirmRefused};
                    case Button::Restart1:
                    case Button::Restart2:
                    case Button::Restart3:
                        return {{},
                                uint16_t(sw::kConfirmRestart |
                                         (uint8_t(b) - uint8_t(Button::Restart1) + 1))};
                    case Button::Press: {
                        Answer ans = finishHashSign(*hs);
                        if (ans.sw != sw::kOk) {
                            w.hashSign.reset();
                            return ans;
                        }
                        break;
                    }
                }
            }
            // Signed: RSA P2 is the offset, SM2 P2 00 gives r and 01 s.
            if (rsa) return fetchPart(hs->signature, a.p2, a);
            if (a.p2 > 1) return {{}, sw::kBadParams};
            SecretBytes part(hs->signature.begin() + 32 * a.p2,
                             hs->signature.begin() + 32 * (a.p2 + 1));
            return fetchPart(part, 0, a);
        }
        case 4:
            if (!confirm) return {{}, sw::kBadParams};
            if (a.p2 != 0 || !a.data.empty()) return {{}, sw::kBadParams};
            if (hs) w.hashSign.reset();
            return {};
        default:
            return {{}, sw::kBadParams};
    }
}

Answer ChipOs::finishHashSign(HashSign& hs) {
    TokenFile* f = keyFileById(hs.keyFid);
    const bool rsa = hs.ins == 0x80 || hs.ins == 0x40;
    if (!f || (rsa ? !rsaKeyPresent(*f) : !sm2KeyPresent(*f))) return {{}, sw::kConditions};
    if (!allowed(f->access[2])) return {{}, sw::kSecurity};
    if (rsa) {
        const HashKind* kind = hashKind(hs.hashId);
        const SecretBytes& n = f->parts[kPartModulus];
        const size_t k = n.size();
        Bytes digest = hashOf(hs.hashId, hs.message);
        // PKCS #1 v1.5 type 1: 00 01 FF .. FF 00 DigestInfo.
        SecretBytes block(k, 0xFF);
        const size_t t = kind->digestInfo.size() + digest.size();
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - t - 1] = 0x00;
        std::copy(kind->digestInfo.begin(), kind->digestInfo.end(), block.begin() + long(k - t));
        std::copy(digest.begin(), digest.end(), block.begin() + long(k - digest.size()));
        SecretBytes sig(k);
        if (!rsaPrivateOp(*f, block.data(), sig.data())) return {{}, sw::kInternal};
        hs.signature = std::move(sig);
    } else {
        Sm2PrivateKey sk{256, {}};
        std::memcpy(sk.d, f->parts[kPartPrivate].data(), 32);
        Sm2PublicKey pk;
        sm2PublicOf(sk.d, pk);
        uint8_t z[32], e[32];
        if (SM2_GetZ(&pk, hs.userId.data(), uint32_t(hs.userId.size()), z) != 0) {
            soft_wipe(&sk, sizeof sk);
            return {{}, sw::kBadData};
        }
        Sm3Ctx c;
        sm3_init(&c);
        sm3_update(&c, z, 32);
        sm3_update(&c, hs.message.data(), hs.message.size());
        sm3_final(&c, e);
        SecretBytes sig(64);
        uint32_t sigLen = 0;
        uint32_t rc = SM2_Sign(&sk, e, sig.data(), &sigLen);
        soft_wipe(&sk, sizeof sk);
        if (rc != 0) return {{}, sw::kInternal};
        hs.signature = std::move(sig);
    }
    hs.phase = HashSign::Phase::Signed;
    wipe(hs.message);
    hs.message.clear();
    return {};
}

void ChipOs::interruptConfirmation(const Apdu& a) {
    auto& hs = session_.work.hashSign;
    if (!hs || hs->phase != HashSign::Phase::Waiting) return;
    if (a.ins == hs->ins && (a.p1 == 3 || a.p1 == 4)) return;
    // Another command while the token waits for its button (the host's
    // abort sends GET CHALLENGE): the confirmation ends as refused.
    hs->phase = HashSign::Phase::Refused;
}

std::string ChipOs::confirmationState() const {
    const auto& hs = session_.work.hashSign;
    if (!hs || (hs->ins != 0x40 && hs->ins != 0x59)) return "idle";
    switch (hs->phase) {
        case HashSign::Phase::Collecting:
            return "collecting";
        case HashSign::Phase::Waiting:
            return "waiting";
        case HashSign::Phase::Signed:
            return "signed";
        case HashSign::Phase::Refused:
            return "refused";
    }
    return "idle";
}

Bytes ChipOs::shownMessage() const {
    const auto& hs = session_.work.hashSign;
    if (!hs || (hs->ins != 0x40 && hs->ins != 0x59)) return {};
    return hs->message;
}

// --- SM2 key agreement (B0 5A) -----------------------------------------------

Answer ChipOs::keyAgreement(const Apdu& a) {
    KeyWork& w = session_.work;
    if (a.p1 == 2) {
        if (a.p2 != 0) return {{}, sw::kBadParams};
        return fetchPart(w.agreeKey, 0, a);
    }
    if (a.p1 > 2) return {{}, sw::kBadParams};
    uint16_t status;
    TokenFile* f = privateKeyFile(kTypeSm2Private, status);
    if (!f) return {{}, status};
    if (a.p1 == 0) {
        if (a.hasLe) return {{}, sw::kWrongLength};
        w.agreeKey.clear();
        switch (a.p2) {
            case 0:  // own temporary key: x, y, d
                if (a.data.size() != 96) return {{}, sw::kWrongLength};
                w.agreeTemp.assign(a.data.begin(), a.data.end());
                return {};
            case 1:  // peer's public key x, y and temporary public key x, y
                if (a.data.size() != 128) return {{}, sw::kWrongLength};
                w.agreePublic.assign(a.data.begin(), a.data.end());
                return {};
            case 2: {  // [own ID length][own ID][peer ID length][peer ID][key length][role]
                const SecretBytes& d = a.data;
                if (d.empty()) return {{}, sw::kWrongLength};
                size_t ownLen = d[0];
                if (1 + ownLen + 1 > d.size()) return {{}, sw::kBadData};
                size_t peerLen = d[1 + ownLen];
                if (d.size() != 1 + ownLen + 1 + peerLen + 2) return {{}, sw::kBadData};
                uint8_t keyLen = d[2 + ownLen + peerLen];
                uint8_t role = d[3 + ownLen + peerLen];
                if (keyLen == 0 || keyLen > 64 || role > 1) return {{}, sw::kBadData};
                w.agreeOwnId.assign(d.begin() + 1, d.begin() + 1 + long(ownLen));
                w.agreePeerId.assign(d.begin() + 2 + long(ownLen),
                                     d.begin() + 2 + long(ownLen + peerLen));
                w.agreeKeyLen = keyLen;
                w.agreeRole = role;
                w.agreeIdsSet = true;
                return {};
            }
            default:
                return {{}, sw::kBadParams};
        }
    }
    if (a.p2 != 0) return {{}, sw::kBadParams};
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (w.agreeTemp.size() != 96 || w.agreePublic.size() != 128 || !w.agreeIdsSet)
        return {{}, sw::kConditions};

    // Points: own temporary R, peer P and peer temporary R'.
    Sm2Point ownTemp, peer, peerTemp;
    if (!loadPoint(ownTemp, w.agreeTemp.data()) || !loadPoint(peer, w.agreePublic.data()) ||
        !loadPoint(peerTemp, w.agreePublic.data() + 64))
        return {{}, sw::kBadData};
    BnDigit d[4], r[4], x1[4], x2[4], prod[8], t[4], tmp[4];
    BigNum_Decode(d, 4, f->parts[kPartPrivate].data(), 32);
    BigNum_Decode(r, 4, w.agreeTemp.data() + 64, 32);
    // t = (d + x1bar * r) mod n
    xBar(x1, ownTemp.x);
    BigNum_Mul(prod, x1, r, 4);
    BigNum_Mod(tmp, prod, 8, kN, 4);
    BnDigit carry = BigNum_Add(t, d, tmp, 4);
    if (carry || BigNum_Cmp(t, kN, 4) >= 0) BigNum_Sub(t, t, kN, 4);
    // U = t (P' + x2bar R')
    xBar(x2, peerTemp.x);
    Sm2Point scaled, sum, u;
    SM2_PointMul(&scaled, x2, &peerTemp);
    SM2_PointAdd(&sum, &peer, &scaled);
    SM2_PointMul(&u, t, &sum);
    soft_wipe(d, sizeof d);
    soft_wipe(r, sizeof r);
    soft_wipe(t, sizeof t);
    soft_wipe(prod, sizeof prod);
    soft_wipe(tmp, sizeof tmp);
    if (BigNum_IsZero(u.x, 4) || BigNum_IsZero(u.y, 4)) return {{}, sw::kBadData};

    // Z of both parties, the sponsor's first.
    Sm2PublicKey own, other;
    sm2PublicOf(f->parts[kPartPrivate].data(), own);
    other.bits = 256;
    std::memcpy(other.x, w.agreePublic.data(), 32);
    std::memcpy(other.y, w.agreePublic.data() + 32, 32);
    uint8_t zOwn[32], zPeer[32];
    if (SM2_GetZ(&own, w.agreeOwnId.data(), uint32_t(w.agreeOwnId.size()), zOwn) != 0 ||
        SM2_GetZ(&other, w.agreePeerId.data(), uint32_t(w.agreePeerId.size()), zPeer) != 0)
        return {{}, sw::kBadData};
    Bytes z(64);
    BigNum_Encode(z.data(), 32, u.x, 4);
    BigNum_Encode(z.data() + 32, 32, u.y, 4);
    soft_wipe(&u, sizeof u);
    const uint8_t* za = w.agreeRole == 0 ? zOwn : zPeer;
    const uint8_t* zb = w.agreeRole == 0 ? zPeer : zOwn;
    z.insert(z.end(), za, za + 32);
    z.insert(z.end(), zb, zb + 32);
    SecretBytes key(w.agreeKeyLen);
    kdf(z, key.data(), key.size());
    wipe(z);
    w.agreeTemp.clear();
    w.agreeKey = std::move(key);
    return {};
}

// --- Token cipher (B0 9B) ----------------------------------------------------
//
// B0 9B 00 mode Lc key [IV]: set up (mode: bit 7 decrypt, bit 4 CBC, low four
// bits 0 SM1, 1 SM4, 4 SSF33); B0 9B 01 00 Lc data: one piece of whole
// blocks; B0 9B 02 00 [Le]: its output. One set-up for the whole device.

Answer ChipOs::cipher(const Apdu& a) {
    KeyWork& w = session_.work;
    switch (a.p1) {
        case 0: {
            const uint8_t mode = a.p2;
            if (mode & 0x60) return {{}, sw::kBadParams};
            TokenCipher c;
            switch (mode & 0x0F) {
                case 0x00:
                    c = TokenCipher::Sm1StandIn;
                    break;
                case 0x01:
                    c = TokenCipher::Sm4;
                    break;
                case 0x04:
                    c = TokenCipher::Ssf33StandIn;
                    break;
                default:
                    return {{}, sw::kBadParams};
            }
            CipherSetup setup;
            setup.alg = mode & 0x0F;
            setup.cbc = (mode & 0x10) != 0;
            setup.decrypt = (mode & 0x80) != 0;
            if (a.hasLe || a.data.size() != (setup.cbc ? 32u : 16u)) return {{}, sw::kWrongLength};
            setup.key.resize(16);
            tokenCipherKey(c, a.data.data(), setup.key.data());
            if (setup.cbc) std::copy(a.data.begin() + 16, a.data.end(), setup.iv.begin());
            w.cipher = std::move(setup);
            w.cipherOut.reset();
            return {};
        }
        case 1: {
            if (a.p2 != 0) return {{}, sw::kBadParams};
            if (!w.cipher) return {{}, sw::kConditions};
            // B0 9B 01 00 00 (five bytes) passes an empty final piece.
            const bool empty = a.data.empty() && a.hasLe && a.le == 256;
            if (!empty && (a.data.empty() || a.hasLe)) return {{}, sw::kWrongLength};
            if (a.data.size() > 128) return {{}, sw::kWrongLength};
            if (a.data.size() % 16 != 0) return {{}, sw::kBadData};
            SecretBytes out(a.data.size());
            tokenCipherRun(w.cipher->key.data(), w.cipher->cbc, w.cipher->decrypt,
                           w.cipher->iv.data(), a.data.data(), a.data.size(), out.data());
            w.cipherOut = std::move(out);
            return {};
        }
        case 2: {
            if (a.p2 != 0) return {{}, sw::kBadParams};
            if (!a.data.empty()) return {{}, sw::kWrongLength};
            if (!w.cipherOut) return {{}, sw::kConditions};
            if (a.hasLe && a.le != 256 && a.le < w.cipherOut->size())
                return {{}, uint16_t(0x6C00 | w.cipherOut->size())};
            SecretBytes out = std::move(*w.cipherOut);
            w.cipherOut.reset();
            return {Bytes(out.begin(), out.end()), sw::kOk};
        }
        default:
            return {{}, sw::kBadParams};
    }
}

}  // namespace kv::sim

// Encryption and decryption: RC4 in the provider, the other session keys
// through the SKF library's block ciphers, the container's exchange pair
// through the token.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/blob/key_blob_der.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "platform/memory.h"

namespace {

// A copy of the caller's bytes, wiped when it goes.
struct Aside {
    // The copy is needed because uk_Encrypt and uk_Decrypt write their output over pbData in
    // place. The input handed to the token and the plaintext fed to the hash both come from here.
    std::vector<std::uint8_t> bytes;
    // Wiped before the vector frees its storage, so the copied plaintext or ciphertext does not
    // stay behind in freed memory.
    ~Aside() {
        if (!bytes.empty()) kv::plat::SecureWipe(bytes.data(), bytes.size());
    }
    bool Take(const std::uint8_t* p, std::uint32_t n) {
        try {
            // An allocation failure is caught and turned into false, so no exception reaches the
            // C-style callers.
            bytes.assign(p, p + n);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
    // Takes the data of a cipher step: 0, NTE_NO_MEMORY, or NTE_BAD_KEY for
    // a signature key (it enciphers nothing).
    std::uint32_t TakeFor(const CspKeyObj* key, const std::uint8_t* p, std::uint32_t n) {
        // The copy is made before the key check, so a signature key still costs an allocation
        // before NTE_BAD_KEY. A size query in uk_Encrypt never gets here, so it succeeds even for
        // a signature key.
        if (!Take(p, n)) return NTE_NO_MEMORY;
        return CspIsSignatureKey(key->algId) ? NTE_BAD_KEY : 0;
    }
};

// These algorithms go through BlockRun. Anything that is not RC4, an exchange pair or one of these
// ends in NTE_BAD_KEY.
bool IsBlockKey(std::uint32_t alg) {
    return alg == CALG_DES || alg == CALG_3DES || alg == CALG_3DES_112 || alg == CALG_AES ||
           alg == CALG_AES_128 || alg == CALG_AES_192 || alg == CALG_AES_256 || alg == CALG_SM1;
}

// The checks run in this order: a bad provider handle wins over a bad key, and bad flags are
// reported last. *hash stays null when hHash is 0.
std::uint32_t CheckCommon(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, std::uint32_t dwFlags,
                          CspProvCtx** ctx, CspKeyObj** key, CspHashObj** hash) {
    *ctx = CspLookupProv(hProv);
    if (!*ctx) return NTE_BAD_UID;
    *key = CspLookupKey(hKey);
    if (!*key) return NTE_BAD_KEY;
    *hash = nullptr;
    if (hHash) {
        *hash = CspLookupHash(hHash);
        if (!*hash) return NTE_BAD_HASH;
        // A hash in state 0x3000 already holds its final value and cannot take more data from the
        // cipher step.
        if ((*hash)->state == 0x3000) return NTE_BAD_HASH_STATE;
    }
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    return 0;
}

// Hashes the plaintext: the input when encrypting, the output when decrypting. With fFinal the
// hash is finished so its value is ready.
std::uint32_t FeedHash(CspHashObj* hash, const Aside& plain, bool fFinal) {
    if (!hash) return 0;
    if (!plain.bytes.empty()) {
        const std::uint32_t rv =
            dev_HashUpdate(hash, plain.bytes.data(), std::uint32_t(plain.bytes.size()));
        if (rv != 0) {
            CspTrace("---->dev_hashUpdate......\n");
            return rv;
        }
    }
    if (fFinal) {
        const std::uint32_t rv = CspFinishHash(hash);
        if (rv != 0) return rv;
    }
    return 0;
}

// RC4 over the data in place; the length it gives back (len).
std::uint32_t Rc4Run(CspKeyObj* key, std::uint8_t* data, std::uint32_t len, bool fFinal) {
    // State 0x1000 or 0x3000 rebuilds the key schedule, so after a final call the next call starts
    // the keystream over. In 0x2000 it continues from the saved i and j.
    if (key->state == 0x1000 || key->state == 0x3000) {
        RC4_SetKey(key);
        key->state = 0x2000;
    }
    RC4_Crypt(data, len, key);
    if (fFinal) key->state = 0x3000;
    // The output length equals the input length, as RC4 is a stream cipher.
    return len;
}

// The SKF block cipher: the set-up when the key is idle, the update into
// out (room bytes), the final step appended with fFinal.
std::uint32_t BlockRun(CspProvCtx* ctx, CspKeyObj* key, bool encrypt, const std::uint8_t* in,
                       std::uint32_t len, std::uint8_t* out, std::uint32_t room, bool fFinal,
                       std::uint32_t* outLen) {
    const std::uint32_t upper = key->state >> 8;
    // Only the upper byte is tested. 0x10 or 0x30 starts a new SKF operation; 0x20 continues the
    // one that is running.
    if (upper == 0x10 || upper == 0x30) {
        const std::uint32_t rv =
            encrypt ? dev_SymKeyEncInit(&ctx->info, key) : dev_SymKeyDecInit(&ctx->info, key);
        if (rv != 0) {
            CspTrace(encrypt ? "----->dev_SymKeyEncInit.....\n" : "----->dev_SymKeyDecInit.....\n");
            return rv;
        }
    }
    ULONG n = 0;
    if (len) {
        // n goes in as the room in out and comes back as the bytes written. A count above room is
        // treated as a failure as well.
        n = room;
        const std::uint32_t rv = encrypt ? CSP_SKF(SKF_EncryptUpdate, key->hKey,
                                                   const_cast<std::uint8_t*>(in), len, out, &n)
                                         : CSP_SKF(SKF_DecryptUpdate, key->hKey,
                                                   const_cast<std::uint8_t*>(in), len, out, &n);
        if (rv != SAR_OK || n > room) {
            CspTraceFail(encrypt ? "---->SKF_EncryptUpdate Error. Code : "
                                 : "---->SKF_DecryptUpdate Error. Code : ",
                         rv);
            CspTrace(encrypt ? "----->dev_SymKeyEncUpdate.....\n"
                             : "----->dev_SymKeyDecUpdate.....\n");
            return NTE_FAIL;
        }
    }
    if (fFinal) {
        // The final output goes to scratch first and is copied only if it fits what is left after
        // the update, room - n.
        std::uint8_t scratch[512];
        ULONG f = sizeof scratch;
        const std::uint32_t rv = encrypt ? CSP_SKF(SKF_EncryptFinal, key->hKey, scratch, &f)
                                         : CSP_SKF(SKF_DecryptFinal, key->hKey, scratch, &f);
        if (rv != SAR_OK || f > sizeof scratch || f > room - n) {
            kv::plat::SecureWipe(scratch, sizeof scratch);
            CspTraceFail(encrypt ? "---->SKF_EncryptFinal Error. Code : "
                                 : "---->SKF_DecryptFinal Error. Code : ",
                         rv);
            CspTrace(encrypt ? "----->dev_SymKeyEncFinal.....\n"
                             : "----->dev_SymKeyDecFinal.....\n");
            return NTE_FAIL;
        }
        std::memcpy(out + n, scratch, f);
        kv::plat::SecureWipe(scratch, sizeof scratch);
        n += f;
        // After the final step the handle is closed and the state set to 0x3001, so the next call
        // starts a fresh operation through the set-up above.
        CSP_SKF_CLOSE(SKF_CloseHandle, key->hKey);
        key->hKey = nullptr;
        key->state = 0x3001;
    }
    *outLen = n;
    return 0;
}

}  // namespace

void RC4_SetKey(CspKeyObj* key) {
    std::uint8_t k[16];
    // At most 16 key bytes are used. With saltFlag a shorter key is filled up to 16 from iv, e.g.
    // a 5-byte key plus 11 bytes of iv.
    std::uint32_t n = key->keyLen > 16 ? 16 : key->keyLen;
    std::memcpy(k, key->key, n);
    if (key->saltFlag && n < 16) {
        std::memcpy(k + n, key->iv, 16 - n);
        n = 16;
    }
    for (int i = 0; i < 256; ++i) key->rc4[i] = std::uint8_t(i);
    std::uint8_t j = 0;
    // With n at 0 the mixing loop is skipped, which avoids i % 0, and the table stays the identity
    // permutation.
    for (int i = 0; i < 256 && n; ++i) {
        j = std::uint8_t(j + key->rc4[i] + k[i % n]);
        std::swap(key->rc4[i], key->rc4[j]);
    }
    kv::plat::SecureWipe(k, sizeof k);
    key->mode = 0;     // i
    key->padding = 0;  // j
}

void RC4_Crypt(std::uint8_t* data, std::size_t len, CspKeyObj* key) {
    // i and j are carried in mode and padding between calls, so data split over several calls gets
    // one continuous keystream.
    std::uint8_t i = std::uint8_t(key->mode), j = std::uint8_t(key->padding);
    std::uint8_t* s = key->rc4;
    for (std::size_t x = 0; x < len; ++x) {
        i = std::uint8_t(i + 1);
        j = std::uint8_t(j + s[i]);
        std::swap(s[i], s[j]);
        data[x] ^= s[std::uint8_t(s[i] + s[j])];
    }
    key->mode = i;
    key->padding = j;
}

void CspEndSessionKey(CspKeyObj* key) {
    if (!key->hKey) return;
    // A running operation (upper byte 0x20) is finished first and its output thrown away. Low byte
    // 1 selects the encrypt final; any other value selects the decrypt final.
    if ((key->state >> 8) == 0x20) {
        std::uint8_t scratch[512];
        ULONG len = sizeof scratch;
        if ((key->state & 0xFF) == 1) {
            const std::uint32_t rv = CSP_SKF(SKF_EncryptFinal, key->hKey, scratch, &len);
            if (rv != 0) CspTraceFail("---->SKF_EncryptFinal Error. Code : ", rv);
        } else {
            const std::uint32_t rv = CSP_SKF(SKF_DecryptFinal, key->hKey, scratch, &len);
            if (rv != 0) CspTraceFail("---->SKF_DecryptFinal Error. Code : ", rv);
        }
        kv::plat::SecureWipe(scratch, sizeof scratch);
    }
    CSP_SKF_CLOSE(SKF_CloseHandle, key->hKey);
    key->hKey = nullptr;
}

std::uint32_t uk_Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, bool fFinal,
                         std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbDataLen,
                         std::uint32_t cbBufLen) {
    CspProvCtx* ctx;
    CspKeyObj* key;
    CspHashObj* hash;
    std::uint32_t rv = CheckCommon(hProv, hKey, hHash, dwFlags, &ctx, &key, &hash);
    if (rv != 0) return rv;
    const std::uint32_t in = *pcbDataLen;
    std::uint64_t size;
    // The buffer size needed. RSA needs keyLen bytes. SM2 needs in + 3 * keyLen + 1, e.g. 10 bytes
    // with keyLen 32 need 107. Block ciphers need in + blockLen, e.g. 20 bytes with a 16-byte
    // block need 36.
    if (key->algId == CALG_RSA_KEYX)
        size = key->keyLen;
    else if (key->algId == CALG_SM2_KEYX)
        size = std::uint64_t(in) + 3ull * key->keyLen + 1;
    else
        size = std::uint64_t(key->blockLen) + in;
    // The size is computed in 64 bits so the sum cannot wrap; anything that does not fit in 32
    // bits is refused.
    if (size > 0xFFFFFFFFull) return NTE_BAD_LEN;
    // A null pbData is a size query: the size comes back and nothing is enciphered.
    if (!pbData) {
        *pcbDataLen = std::uint32_t(size);
        return 0;
    }
    // No data: nothing changes, except that a block cipher's final step
    // still runs (the last padding block).
    const bool blockFinal = IsBlockKey(key->algId) && fFinal;
    // Returning here leaves *pcbDataLen at 0, so the caller sees no output.
    if (in == 0 && !blockFinal) return 0;
    if (cbBufLen < size) {
        *pcbDataLen = std::uint32_t(size);
        return NTE_BUFFER_TOO_SMALL;
    }
    Aside plain;
    rv = plain.TakeFor(key, pbData, in);
    if (rv != 0) return rv;
    std::uint32_t outLen = 0;
    if (key->algId == CALG_RC4) {
        outLen = Rc4Run(key, pbData, in, fFinal);
    } else if (key->algId == CALG_RSA_KEYX) {
        std::uint8_t cipher[512];
        // The token writes at most the smaller of the caller's buffer and 512 bytes. The result is
        // then byte-reversed into pbData.
        std::uint32_t cl = cbBufLen < sizeof cipher ? cbBufLen : sizeof cipher;
        rv = dev_PubKeyEnc(&ctx->info, key, plain.bytes.data(), in, cipher, &cl);
        if (rv != 0) {
            CspTrace("----->dev_PubKeyEnc.....\n");
            return rv;
        }
        ReverseBytes(pbData, cipher, cl);
        outLen = cl;
    } else if (key->algId == CALG_SM2_KEYX) {
        std::vector<std::uint8_t> cipher(std::size_t(in) + 97);
        std::uint32_t cl = std::uint32_t(cipher.size());
        rv = dev_PubKeyEnc(&ctx->info, key, plain.bytes.data(), in, cipher.data(), &cl);
        // The token's first output byte is dropped; uk_Decrypt puts a 0x04 back in front before
        // deciphering. An empty or oversized result gives NTE_FAIL.
        if (rv != 0 || cl < 1 || cl - 1 > cbBufLen) {
            CspTrace("----->dev_PubKeyEnc.....\n");
            return rv ? rv : NTE_FAIL;
        }
        std::memcpy(pbData, cipher.data() + 1, cl - 1);
        outLen = cl - 1;
    } else if (IsBlockKey(key->algId)) {
        // The output goes into pbData with cbBufLen bytes of room. The input comes from the copy,
        // because the output overwrites it.
        rv = BlockRun(ctx, key, true, plain.bytes.data(), in, pbData, cbBufLen, fFinal, &outLen);
        if (rv != 0) return rv;
    } else {
        return NTE_BAD_KEY;
    }
    // The hash is fed only after the cipher step has succeeded, so a failed step leaves the hash
    // unchanged.
    rv = FeedHash(hash, plain, fFinal);
    if (rv != 0) return rv;
    *pcbDataLen = outLen;
    return 0;
}

std::uint32_t uk_Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, bool fFinal,
                         std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbDataLen) {
    CspProvCtx* ctx;
    CspKeyObj* key;
    CspHashObj* hash;
    std::uint32_t rv = CheckCommon(hProv, hKey, hHash, dwFlags, &ctx, &key, &hash);
    if (rv != 0) return rv;
    const std::uint32_t in = *pcbDataLen;
    // A block cipher's final step runs even without data: the held-back
    // block comes out (pbData must then hold one block).
    const bool blockFinal = IsBlockKey(key->algId) && fFinal && pbData && (key->state >> 8) == 0x20;
    // Unlike uk_Encrypt, there is no size query here: a null pbData returns 0 and leaves
    // *pcbDataLen as it was.
    if (!pbData || (in == 0 && !blockFinal)) return 0;
    Aside cipher;
    rv = cipher.TakeFor(key, pbData, in);
    if (rv != 0) return rv;
    std::uint32_t outLen = 0;
    if (key->algId == CALG_RC4) {
        outLen = Rc4Run(key, pbData, in, fFinal);
    } else if (key->algId == CALG_RSA_KEYX || key->algId == CALG_SM2_KEYX) {
        // Only the container's own pair deciphers; a public key held by
        // the provider has no private half.
        if (key->sessionFlag != 0) return NTE_BAD_KEY;
        // The private key is used only after the user PIN check. The second argument is true when
        // the context's pincache is 1.
        rv = uk_VerifyUserPin(ctx, ctx->info.pincache == 1);
        if (rv != 0) {
            CspTrace("---->uk_VerifyUserPin....\n");
            return rv;
        }
        std::vector<std::uint8_t> c;
        // RSA ciphertext is reversed into the token's byte order. SM2 ciphertext gets back the
        // 0x04 byte that uk_Encrypt dropped.
        if (key->algId == CALG_RSA_KEYX) {
            c.resize(in);
            ReverseBytes(c.data(), cipher.bytes.data(), in);
        } else {
            c.push_back(0x04);
            c.insert(c.end(), cipher.bytes.begin(), cipher.bytes.end());
        }
        // n goes in as the room in pbData, the ciphertext length, and comes back as the plaintext
        // length.
        std::uint32_t n = in;
        rv = dev_PriKeyDec(&ctx->info, key, c.data(), std::uint32_t(c.size()), pbData, &n);
        if (rv != 0) {
            CspTrace("----->dev_PriKeyDec.....\n");
            return rv;
        }
        outLen = n;
    } else if (IsBlockKey(key->algId)) {
        // Decrypted output needs no more room than the input, so room is in. A final call without
        // data gets one block of room for the held-back block.
        const std::uint32_t room = in ? in : key->blockLen;
        rv = BlockRun(ctx, key, false, cipher.bytes.data(), in, pbData, room, fFinal, &outLen);
        if (rv != 0) return rv;
    } else {
        return NTE_BAD_KEY;
    }
    // The plaintext is copied out of pbData before hashing, so the hash sees exactly the outLen
    // bytes of output.
    if (hash) {
        Aside plain;
        if (!plain.Take(pbData, outLen)) return NTE_NO_MEMORY;
        rv = FeedHash(hash, plain, fFinal);
        if (rv != 0) return rv;
    }
    *pcbDataLen = outLen;
    return 0;
}

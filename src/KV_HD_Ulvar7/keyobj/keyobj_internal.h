// Inside the device library: the hash, padding, symmetric and asymmetric key
// objects behind the key and hash entries, the table of live objects, the
// display text of a message and the signing confirmation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "KV_HD_Ulvar7/face/api.h"
#include "common/crypto/aes.h"
#include "common/crypto/des.h"
#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"

namespace ukkeys {

// Object tags.
inline constexpr uint32_t kTagHash = 64;
inline constexpr uint32_t kTagSym = 0x534B4559;   // 'SKEY'
inline constexpr uint32_t kTagSoft = 0x544F4654;  // 'TOFT'
inline constexpr uint32_t kTagHard = 0x48415244;  // 'HARD'

inline constexpr uint32_t kDirEncrypt = 1;
inline constexpr uint32_t kDirDecrypt = 2;

// Result of the padding objects for a short output buffer or bad padding,
// and of a symmetric key object without a padding object.
inline constexpr uint32_t kPadError = 2;
inline constexpr uint32_t kNoPadObject = 5;

// ---- table of live objects (face/face_keys.cpp) ----
enum class ObjKind : uint8_t { Hash, Sym, Asym };
void RegisterObject(const void* p, ObjKind kind);
void UnregisterObject(const void* p);
// True when p was handed out as an object of this kind and not freed since.
// p is not read.
bool IsLiveObject(const void* p, ObjKind kind);
// The library's stop, with no call inside: frees every object the caller
// left, and the table.
void FreeObjectsLeft();

// ---- padding objects (keyobj/padobj.cpp) ----
class CPadObj {
public:
    virtual ~CPadObj();
    // Bytes the next Update of n input bytes will emit.
    virtual uint32_t GetOutLen(uint32_t n) const = 0;
    void Reset(uint32_t direction, uint32_t blockSize);
    // *outLen: in, the room of out (at least n + block size); out, bytes emitted.
    virtual uint32_t Update(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen);
    // Emits what is held (at most one block) with padding added when encrypting.
    virtual uint32_t Final(uint8_t* out, uint32_t* outLen) = 0;
    virtual uint32_t Unpad(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) = 0;
    // Bytes Final will emit.
    virtual uint32_t FinalLen() const { return held_; }
    uint32_t Held() const { return held_; }

protected:
    // Bytes an Update of d = n + held bytes keeps back.
    virtual uint32_t KeepBack(uint32_t d) const { return d % block_; }
    uint32_t held_ = 0;
    uint32_t block_ = 16;
    uint32_t direction_ = kDirEncrypt;
    uint8_t buf_[16] = {};
};

class CNoPadObj final : public CPadObj {
public:
    uint32_t GetOutLen(uint32_t n) const override;
    uint32_t Final(uint8_t* out, uint32_t* outLen) override;
    uint32_t Unpad(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override;
};

class CPKCS5PadObj final : public CPadObj {
public:
    uint32_t GetOutLen(uint32_t n) const override;
    uint32_t Final(uint8_t* out, uint32_t* outLen) override;
    uint32_t Unpad(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override;
    uint32_t FinalLen() const override { return direction_ == kDirEncrypt ? block_ : held_; }

protected:
    uint32_t KeepBack(uint32_t d) const override;
};

// 1 none, 2 PKCS #5; nullptr for another value.
std::unique_ptr<CPadObj> MakePadObj(uint32_t padding);

}  // namespace ukkeys

// ---- hash objects (keyobj/hashobj.cpp) ----
struct CHashObject {
    uint32_t tag = ukkeys::kTagHash;
    virtual ~CHashObject() = default;
    virtual uint32_t GetAlgID() const = 0;
    virtual uint32_t GetDigestLen() const = 0;
    virtual uint32_t Init() = 0;
    virtual uint32_t Update(const uint8_t* data, uint32_t len) = 0;
    virtual uint32_t Final(uint8_t* digest, uint32_t* len) = 0;
};
namespace ukkeys {
// 8 MD5, 9 SHA-1, 10 SHA-256, 15 SM3; nullptr for another algorithm.
CHashObject* MakeHashObject(uint32_t algId);
}  // namespace ukkeys

// ---- symmetric key objects (keyobj/symkey.cpp) ----
struct CSymKeyObj {
    std::unique_ptr<ukkeys::CPadObj> pad;
    uint8_t key[32] = {};
    uint32_t keyLen = 0;
    uint32_t direction = 0;
    uint32_t tag = ukkeys::kTagSym;
    uint32_t blockSize = 16;
    UkTokenContext* token = nullptr;

    virtual ~CSymKeyObj();
    virtual uint32_t GenKey(uint8_t* out, uint32_t* len);
    uint32_t GetOutLen(uint32_t n) const { return pad ? pad->GetOutLen(n) : 0; }
    // Bytes the next Final will write.
    uint32_t FinalLen() const { return pad ? pad->FinalLen() : 0; }
    virtual uint32_t GetAlgID() const = 0;
    virtual uint32_t SetKey(const uint8_t* k, uint32_t n) = 0;
    virtual uint32_t Init(uint32_t dir, uint32_t padding, uint32_t mode, const uint8_t* iv) = 0;
    virtual uint32_t Update(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) = 0;
    virtual uint32_t Final(uint8_t* out, uint32_t* outLen) = 0;

protected:
    uint32_t ResetPad(uint32_t padding);
};
namespace ukkeys {
// 2 DES, 4 3DES, 5 AES, 6 SSF33, 7 SM1, 17 SM4; nullptr for another one.
CSymKeyObj* MakeSymKeyObject(uint32_t algId);
}  // namespace ukkeys

// ---- asymmetric key objects (keyobj/asymkey.cpp, keyobj/tokenkey.cpp) ----
struct CASymKeyObject {
    uint32_t use = 0;
    uint32_t tag = 0;
    uint8_t hashAlg = 0;  // kept by PrikeySign

    virtual ~CASymKeyObject() = default;
    virtual uint32_t GenKeyPair(uint32_t, void*, void*) { return 0; }
    virtual uint32_t GetOutLen(uint32_t n) const = 0;
    virtual uint32_t GetAlgID() const = 0;
    virtual uint32_t SetKey(UkTokenContext* token, uint32_t keyLen, uint32_t use, uint32_t padding,
                            const void* keyRef) = 0;
    virtual uint32_t PubEncrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) = 0;
    virtual uint32_t PriDecrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) = 0;
    virtual uint32_t Sign(uint32_t flag, const uint8_t* data, uint32_t n, uint8_t* sig,
                          uint32_t* sigLen) = 0;
    // SM2: data is the 32-byte digest, sig the 64-byte r || s. RSA: data is the
    // signature (k bytes); the block's content is written to sig, *sigLen
    // holding its room and then its length.
    virtual uint32_t Verify(const uint8_t* data, uint32_t n, uint8_t* sig, uint32_t* sigLen) = 0;
    virtual uint32_t SetSignMessage(const uint8_t*, uint32_t) { return 0; }
    virtual uint32_t ConfirmSign() { return 0; }
    virtual uint32_t AbortConfirm() { return 0; }
    virtual uint32_t GetConfirmResult(uint8_t*, uint32_t* len) {
        *len = 0;
        return 0;
    }
    virtual const char16_t* GetDisplayText() const { return nullptr; }
};
namespace ukkeys {
// tag kTagSoft or kTagHard; algorithm 1 RSA or 14 SM2; nullptr otherwise.
CASymKeyObject* MakeAsymKeyObject(uint32_t tag, uint32_t algId);

// Software routines shared by the key objects (keyobj/asymkey.cpp). SoftCryptoError results.
// The output length of an SM2 key object's operation on n bytes.
inline uint32_t Sm2OutLen(uint32_t use, uint32_t n) {
    switch (use) {
        case kUkUseEncrypt:
            return n + SM2_CIPHER_OVERHEAD;
        case kUkUseDecrypt:
            return n > SM2_CIPHER_OVERHEAD ? n - SM2_CIPHER_OVERHEAD : 0;
        case kUkUseSign:
        case kUkUseVerify:
            return SM2_SIGNATURE_LEN;
        default:
            return 0;
    }
}

uint32_t SM2_Encrypt(const Sm2PublicKey* pub, const uint8_t* msg, uint32_t n, uint8_t* out,
                     uint32_t* outLen);
uint32_t SM2_Decrypt(const Sm2PrivateKey* priv, const uint8_t* c, uint32_t L, uint8_t* out,
                     uint32_t* outLen);
uint32_t RSA_PublicRaw(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                       const RsaPublicKey* key);
uint32_t RSA_PrivateRaw(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                        const RsaPrivateKey* key);
uint32_t RSA_PrivateRawFixed(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                             const RsaPrivateKey* key);
uint32_t RSA_PublicEncryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                const RsaPublicKey* key);
uint32_t RSA_PrivateEncryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                 const RsaPrivateKey* key);
uint32_t RSA_PublicDecryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                const RsaPublicKey* key);
uint32_t RSA_PrivateDecryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                 const RsaPrivateKey* key);
// The block's content after a type-1 (signature) or type-2 (encryption)
// PKCS #1 v1.5 padding: true with its offset, false when the block is not of
// that type or has fewer than 8 padding bytes (type 1: all 0xFF).
bool Pkcs1Content(const uint8_t* block, uint32_t k, uint8_t type, uint32_t* offset);

// ---- display text (confirm/xmltext.cpp) ----
// The texts of the children of D inside the root element T of an XML
// message, each followed by CR LF, into out (room units, NUL-terminated);
// *len gets the length in units. 0, or 1 when the message is not of that
// form. The reader takes no DTD, expands only the predefined entities and
// character references, and bounds size and depth.
inline constexpr uint32_t kMaxDisplayMessage = 0x20000;
inline constexpr uint32_t kMaxXmlDepth = 64;
uint32_t uk_GetDisStr(const uint8_t* msg, uint32_t n, char16_t* out, uint32_t room, uint32_t* len);

// ---- signing confirmation (confirm/confirm.cpp) ----
inline constexpr uint32_t kConfirmSeconds = 60;
inline constexpr uint32_t kConfirmTickMs = 1000;
inline constexpr uint32_t kConfirmPollMs = 100;
inline constexpr uint32_t kConfirmResultShowMs = 2000;
inline constexpr uint32_t SW_CONFIRM_WAIT = 0x8000FF05;
inline constexpr uint32_t SW_CONFIRM_CANCELLED = 0x8000FF06;
inline constexpr uint32_t SW_CONFIRM_TIMEOUT = 0x8000FF07;

// ConfirmCountdown, under its lock.
uint32_t ConfirmCountdownGet();
void ConfirmCountdownSet(uint32_t seconds);

// Where the countdown's seconds come from. The default is the clock: a
// second lasts kConfirmTickMs (through the suite's wait scaling). A test
// gives seconds of its own, so that the countdown moves only when it says.
// One confirmation runs at a time: Start, then NextSecond from the
// countdown thread until it answers false, with Stop from the worker.
class ConfirmTicks {
public:
    virtual ~ConfirmTicks() = default;
    // A confirmation starts counting.
    virtual void Start() = 0;
    // Waits until the next second has passed: true; false once Stop came.
    virtual bool NextSecond() = 0;
    // The token dialogue has ended: NextSecond answers false from now on,
    // a waiting one at once.
    virtual void Stop() = 0;
};
// nullptr restores the clock. The ticks must outlive their use.
void SetConfirmTicks(ConfirmTicks* ticks);

// The texts of the prompt in the holder's language.
struct ConfirmTexts {
    const char* caption;
    const char* groupTitle;
    const char* instruction;  // printf form with one %d: the seconds left
    const char* cancelled;
    const char* timedOut;
};
// 0 English, 1 simplified Chinese, 2 traditional Chinese.
int ConfirmLanguage(uint32_t langId);
// The language identifier of the user's locale (LC_ALL, LC_MESSAGES, LANG):
// 1028 zh_TW, 3076 zh_HK, 2052 zh_CN and zh_SG, else 1033.
uint32_t UserDefaultLangId();
const ConfirmTexts& ConfirmTextsFor(int language);

// What the holder sees while a confirmation runs. Every call comes on the
// signing caller's thread. The default prompt is the confirmation window
// of the dialog helper (confirm/confirm_window.cpp).
class ConfirmPrompt {
public:
    virtual ~ConfirmPrompt() = default;
    // 0, or the error that keeps the window from being created (the signing
    // then ends with it, before any token command).
    virtual uint32_t Show(const ConfirmTexts& texts, const char16_t* displayText) {
        (void)texts, (void)displayText;
        return 0;
    }
    virtual void Tick(uint32_t secondsLeft) { (void)secondsLeft; }
    virtual void Cancelled() {}
    virtual void TimedOut() {}
    virtual void Close() {}
    // Polled on the caller's thread between events: true asks the token to
    // end the confirmation (the Esc key of a window).
    virtual bool WantsCancel() { return false; }
};
// nullptr restores the default prompt. The prompt must outlive its use.
void SetConfirmPrompt(ConfirmPrompt* prompt);
// The default prompt: the dialog helper's confirmation window.
ConfirmPrompt& WindowConfirmPrompt();

// Runs the confirmation of a key object: the prompt on the calling thread,
// the key object's ConfirmSign on a worker thread, the countdown on a
// third. One confirmation runs in a process at a time; a second waits.
// 0, or the prompt's error when it could not be shown (no token command
// was sent then).
uint32_t RunConfirmDialog(CASymKeyObject* key);

}  // namespace ukkeys

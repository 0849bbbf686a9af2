// CDevLib: the one interface through which the PKCS #11 library reaches
// tokens. Its operations are addressed by their place in this order; every
// operation after GetSlotInfo takes the token's DevTokenCtx first.
//
// Result convention of the back end (CK_RV values): 0 success; an SKF result
// e becomes e | 0x80000000, except SAR_PIN_INCORRECT and SAR_PIN_LOCKED met
// while presenting a PIN (0xA0, 0xA4); a call through an empty binding slot
// counts as SAR_NOTSUPPORTYETERR (0x8A000003); 0xFFFFFFFF for a failure the
// binding finds itself; 5 when the SKF library cannot be loaded or the tokens
// cannot be enumerated; 0x70 for an unknown mechanism.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "include/cryptoki.h"

struct DevTokenCtx;  // an open token (opaque to the slot and session objects)
// One token object as the back end lists it (EnumDevObj).
struct DevObjInfo {
    std::uint32_t objClass;  // CKO_DATA, CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY
    std::uint32_t idLen;
    std::uint8_t id[128];  // CKA_ID; the object identifier of a data object
    std::uint32_t labelLen;
    std::uint8_t label[128];  // no NUL
    std::uint32_t ref;        // CKA_DEV_OBJ_REF
    std::uint32_t first;      // keys, certificates: 1 encryption pair; data: private
    std::uint32_t second;     // keys, certificates: key type; data: modifiable
    std::uint32_t third;      // keys, certificates: key bits; data: file index
    std::uint32_t reserved;   // not written
};
static_assert(sizeof(DevObjInfo) == 288);
// The records an EnumDevObj caller provides.
inline constexpr CK_ULONG kDevObjMax = 128;
struct DataObjInfoBlock;  // a data object's place and names on the token

// A holding of a token's cross-process lock (CDevLib::HoldToken): the lock
// is held until the holding is destroyed.
class TokenHold {
public:
    TokenHold() = default;
    virtual ~TokenHold() = default;
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;
};

// The device-name buffer of a slot and the longest name a slot takes.
inline constexpr CK_ULONG kSlotDevNameSize = 256;
inline constexpr CK_ULONG kSlotDevNameMax = 250;

// Results of the presence check (slot states).
inline constexpr CK_ULONG CKS_T_ABSENT = 0;
inline constexpr CK_ULONG CKS_T_OPEN = 1;
inline constexpr CK_ULONG CKS_T_REOPEN = 3;
inline constexpr CK_ULONG CKS_T_EXIST = 4;

// One slot as the back end reports it: its token's device name ("" without
// a token) and its state (CKS_T_EXIST or CKS_T_ABSENT). The library object
// makes the slot objects from these.
struct DevSlotRow {
    char devName[kSlotDevNameSize] = {};
    CK_ULONG state = CKS_T_ABSENT;
};

// Back-end results that are not Cryptoki's own.
inline constexpr CK_RV DEV_RV_BINDING_FAILURE = 0xFFFFFFFFUL;
inline constexpr CK_RV DEV_RV_SKF_FLAG = 0x80000000UL;

// An SKF result as the back end answers it: 0, or the code with the high bit
// set (an empty binding slot: 0x8A000003).
// A code outside the SAR range: one the SKF library hands on from the device
// library where its functions give the token's own answer (a signing
// confirmation's). Taken as the token's failure.
inline bool IsDeviceFailure(std::uint32_t sar) {
    return sar != 0 && (sar & 0xFFFFFF00u) != 0x0A000000u;
}
// The answer for a token reached through the token service whose connection
// is lost (the service went away or started anew; the SKF library's
// SAR_DEVICE_REMOVED, or the device library's own code where it passes one
// on): the token is gone for this process as if it had been pulled out. The session
// call that meets it answers CKR_DEVICE_REMOVED and closes the slot's
// sessions (SessionFrame), so that the application opens the token again.
inline constexpr std::uint32_t kDevRelayLost = 0x20000007u;
inline thread_local bool t_devRelayLost = false;
inline CK_RV DevResult(std::uint32_t sar) {
    if (sar == 0) return CKR_OK;
    if (sar == kDevRelayLost || sar == 0x0A000023u /* SAR_DEVICE_REMOVED */) {
        t_devRelayLost = true;
        return CKR_DEVICE_REMOVED;
    }
    if (sar == 0x0A000030u) return CKR_DEVICE_MEMORY;  // SAR_NO_ROOM
    if (IsDeviceFailure(sar)) return CKR_DEVICE_ERROR;
    return static_cast<CK_RV>(sar) | DEV_RV_SKF_FLAG;
}
// The same for a read of something the token is known to hold (a listed
// container, certificate, public key or file): the SKF library answers a
// token that could not be asked, or answered wrongly, with SAR_FAIL, so that
// code fails the read as the token's error instead of hiding the object.
inline CK_RV DevReadResult(std::uint32_t sar) {
    if (sar == 0x0A000001u) return CKR_DEVICE_ERROR;  // SAR_FAIL
    return DevResult(sar);
}
// The same where a PIN is presented: a wrong or locked PIN keeps its
// Cryptoki meaning.
inline CK_RV DevPinResult(std::uint32_t sar) {
    if (sar == 0x0A000024u) return CKR_PIN_INCORRECT;
    if (sar == 0x0A000025u) return CKR_PIN_LOCKED;
    return DevResult(sar);
}

class CDevLib {
public:
    virtual ~CDevLib() = default;

    // 0..5: binding, slots and presence.
    virtual CK_RV InitDevEnv() = 0;
    virtual CK_RV FinalDevEnv() = 0;
    virtual CK_RV EnumDevSlot(DevSlotRow* slots, CK_ULONG* count) = 0;
    virtual bool IsSelfDev(const char* name) = 0;
    virtual CK_ULONG CheckDevState(char* name) = 0;  // name: the slot's 256-byte buffer
    virtual CK_RV GetSlotInfo(const char* name, CK_SLOT_INFO* info) = 0;

    // 6..11: token context, information and mechanisms.
    virtual CK_RV GetDevType(DevTokenCtx* ctx) = 0;
    virtual CK_RV OpenDev(const char* name, DevTokenCtx** ctx) = 0;
    virtual CK_RV CloseDev(DevTokenCtx* ctx) = 0;
    virtual CK_RV GetTokenInfo(DevTokenCtx* ctx, CK_TOKEN_INFO* info) = 0;
    virtual CK_RV GetMechList(DevTokenCtx* ctx, CK_MECHANISM_TYPE* list, CK_ULONG* count) = 0;
    virtual CK_RV GetMechInfo(DevTokenCtx* ctx, CK_MECHANISM_TYPE type,
                              CK_MECHANISM_INFO* info) = 0;

    // 12..16: initialisation, PINs and login.
    virtual CK_RV InitTokenDev(DevTokenCtx* ctx, const CK_UTF8CHAR* soPin, CK_ULONG soPinLen,
                               const CK_UTF8CHAR* label32) = 0;
    virtual CK_RV SetUserPIN(DevTokenCtx* ctx, const CK_UTF8CHAR* pin, CK_ULONG pinLen) = 0;
    virtual CK_RV ModifyPIN(DevTokenCtx* ctx, CK_USER_TYPE userType, const CK_UTF8CHAR* oldPin,
                            CK_ULONG oldLen, const CK_UTF8CHAR* newPin, CK_ULONG newLen) = 0;
    virtual CK_RV Login(DevTokenCtx* ctx, CK_USER_TYPE userType, const CK_UTF8CHAR* pin,
                        CK_ULONG pinLen) = 0;
    virtual CK_RV Logout(DevTokenCtx* ctx, CK_USER_TYPE userType) = 0;
    // The roles whose PINs the context still holds (bit 0 the user, bit 1 the
    // SO): a PIN refused when presented again logs its role out.
    // A back end that keeps no PINs answers both roles.
    virtual unsigned LoggedInRoles(DevTokenCtx*) { return 3; }

    // 17..21: random numbers and digests.
    virtual CK_RV SeedRandom(DevTokenCtx* ctx, const CK_BYTE* seed, CK_ULONG seedLen) = 0;
    virtual CK_RV GenRandom(DevTokenCtx* ctx, CK_BYTE* out, CK_ULONG length) = 0;
    virtual CK_RV HashInit(DevTokenCtx* ctx, CK_MECHANISM_TYPE mechanism, void** hash) = 0;
    virtual CK_RV HashUpdate(void* hash, const CK_BYTE* data, CK_ULONG length) = 0;
    virtual CK_RV HashFinal(void* hash, CK_BYTE* out, CK_ULONG* outLen) = 0;

    // 22..23: token objects.
    virtual CK_RV EnumDevObj(DevTokenCtx* ctx, CK_BBOOL isPrivate, DevObjInfo* objects,
                             CK_ULONG* count) = 0;
    virtual CK_RV ModifyDevObj(DevTokenCtx* ctx, CK_ULONG ref, const char* label, const CK_BYTE* id,
                               CK_ULONG idLen) = 0;

    // 24..28: key pairs.
    virtual CK_RV GenKeyPair(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_BBOOL encryptionPair,
                             CK_ULONG modulusBits, const char* label, const CK_BYTE* id,
                             CK_ULONG idLen, CK_ULONG* pubRef, CK_ULONG* priRef) = 0;
    virtual CK_RV GetPubKey(DevTokenCtx* ctx, CK_ULONG ref, CK_BYTE* first, CK_ULONG* firstLen,
                            CK_BYTE* second, CK_ULONG* secondLen) = 0;
    virtual CK_RV ImportPriKey(DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label,
                               const CK_BYTE* id, CK_ULONG idLen, const void* keyValues,
                               CK_ULONG* priRef) = 0;
    virtual CK_RV ImportPubKey(DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label,
                               const CK_BYTE* id, CK_ULONG idLen, const void* keyValues,
                               CK_ULONG* pubRef) = 0;
    virtual CK_RV DeletePriKey(DevTokenCtx* ctx, CK_ULONG ref) = 0;

    // 29..31: certificates.
    virtual CK_RV ReadCert(DevTokenCtx* ctx, CK_ULONG ref, CK_BYTE* out, CK_ULONG* outLen) = 0;
    virtual CK_RV WriteCert(DevTokenCtx* ctx, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                            const CK_BYTE* cert, CK_ULONG certLen, CK_ULONG* ref) = 0;
    virtual CK_RV DeleteCert(DevTokenCtx* ctx, CK_ULONG ref) = 0;

    // 32..35: private- and public-key operations.
    virtual CK_RV PriKeySign(DevTokenCtx* ctx, CK_ULONG ref, CK_ULONG display, CK_ULONG hashAlg,
                             const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                             CK_ULONG* sigLen) = 0;
    virtual CK_RV PriKeyDec(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* in, CK_ULONG inLen,
                            CK_BYTE* out, CK_ULONG* outLen) = 0;
    virtual CK_RV PubKeyEnc(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* in, CK_ULONG inLen,
                            CK_BYTE* out, CK_ULONG* outLen) = 0;
    virtual CK_RV PubKeyVerify(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* data,
                               CK_ULONG dataLen, CK_BYTE* second, CK_ULONG* secondLen) = 0;

    // 36..43: symmetric ciphers (key-value form, then key-reference form).
    virtual CK_RV SymKeyEncInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode,
                                CK_ULONG padding, const CK_BYTE* key, CK_ULONG keyLen,
                                const CK_BYTE* iv, void** cipher) = 0;
    virtual CK_RV SymKeyEncInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode,
                                CK_ULONG keyRef, void** cipher) = 0;
    virtual CK_RV SymKeyEncUpdate(void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                  CK_ULONG* outLen) = 0;
    virtual CK_RV SymKeyEncFinal(void* cipher, CK_BYTE* out, CK_ULONG* outLen) = 0;
    virtual CK_RV SymKeyDecInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode,
                                CK_ULONG padding, const CK_BYTE* key, CK_ULONG keyLen,
                                const CK_BYTE* iv, void** cipher) = 0;
    virtual CK_RV SymKeyDecInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode,
                                CK_ULONG keyRef, void** cipher) = 0;
    virtual CK_RV SymKeyDecUpdate(void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                  CK_ULONG* outLen) = 0;
    virtual CK_RV SymKeyDecFinal(void* cipher, CK_BYTE* out, CK_ULONG* outLen) = 0;
    // Ends a hash (HashInit) or cipher (SymKey*Init) handle; the handle is
    // not used again. Null: nothing.
    virtual void ReleaseHandle(void* handle) = 0;

    // 44..47: data objects.
    virtual CK_RV GetDataValAndMsg(DevTokenCtx* ctx, DataObjInfoBlock* block, CK_BYTE* value,
                                   CK_ULONG* valueLen, CK_BYTE* second, CK_ULONG* secondLen) = 0;
    virtual CK_RV CreateDataObject(DevTokenCtx* ctx, const char* label, const CK_BYTE* oid,
                                   CK_ULONG oidLen, CK_BBOOL isPrivate, CK_BBOOL modifiable,
                                   CK_ULONG size, CK_ULONG* ref, DataObjInfoBlock* block) = 0;
    virtual CK_RV WriteDataObject(DevTokenCtx* ctx, CK_ULONG ref, const CK_ATTRIBUTE* attribute,
                                  DataObjInfoBlock* block) = 0;
    virtual CK_RV DeleteDataObject(DevTokenCtx* ctx, CK_ULONG ref, DataObjInfoBlock* block) = 0;

    // Whether a label and identifier may be stored as an object's names on
    // this token: CKR_OK, or CKR_ATTRIBUTE_VALUE_INVALID for names the token's
    // object names cannot carry unchanged. id may be null (no identifier).
    virtual CK_RV CheckObjNames(DevTokenCtx*, const CK_BYTE* /*label*/, CK_ULONG /*labelLen*/,
                                const CK_BYTE* /*id*/, CK_ULONG /*idLen*/) {
        return CKR_OK;
    }
    // The same for the names of a container, which keys and certificates
    // carry: the label names the container, the CKA_ID (a trailing "#1" of
    // the signing pair left out) is its identifier.
    virtual CK_RV CheckContainerNames(DevTokenCtx*, const CK_BYTE* /*label*/, CK_ULONG /*labelLen*/,
                                      const CK_BYTE* /*id*/, CK_ULONG /*idLen*/) {
        return CKR_OK;
    }
    // After the user's login: removes what a killed writer or an ended
    // process left half made on the token.
    virtual CK_RV RemoveLeftovers(DevTokenCtx*) { return CKR_OK; }
    // For a token kept open while other processes write to it: what the
    // back end keeps of the token's objects (their names and places) follows
    // what the token holds now. *changed: whether an object came or went
    // since the last call; `replaced` gets the device references whose place
    // on the token was left or given to another object since then (an
    // object listed there before is gone, even where the reference is
    // listed again).
    virtual CK_RV FollowToken(DevTokenCtx*, bool* changed, std::vector<CK_ULONG>* /*replaced*/) {
        *changed = false;
        return CKR_OK;
    }
    // A run of reads (a listing's objects) sharing one opening of the token
    // application: true starts it, false ends it.
    virtual CK_RV HoldApplication(DevTokenCtx*, bool /*hold*/) { return CKR_OK; }
    // The token's cross-process lock, held for the life of the answer
    // around a reading of its names and objects, so that no other program
    // changes the token between the names and the objects read for them.
    // Null when it could not be held (or the SKF library has none): the
    // reads then meet what other programs do. Holds nest; the lock costs no
    // token command.
    virtual std::unique_ptr<TokenHold> HoldToken(DevTokenCtx*) = 0;
};

// A run of reads sharing one opening of the token application for its
// lifetime (CDevLib::HoldApplication); one that could not start leaves each
// read to open the application and meet the failure itself.
class AppRun {
public:
    AppRun(CDevLib* dev, DevTokenCtx* ctx, bool start = true)
        : _dev(dev), _ctx(ctx), _held(start && dev->HoldApplication(ctx, true) == CKR_OK) {}
    ~AppRun() { End(); }
    AppRun(const AppRun&) = delete;
    AppRun& operator=(const AppRun&) = delete;
    void End() {
        if (_held) _dev->HoldApplication(_ctx, false);
        _held = false;
    }

private:
    CDevLib* _dev;
    DevTokenCtx* _ctx;
    bool _held;
};

// CUlvarDev: the device back end over the SKF library. It binds the library
// once per process into an SKFFunctionList, keeps four token rows for the
// four slots, enumerates tokens into them and answers the slots' presence
// checks, re-enumerating once per sweep over the slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "attrstore/p11_attr_image.h"
#include "device/dev_lib.h"
#include "device/skf_access.h"

class CP11AttrStore;

class CUlvarDev : public CDevLib, public CSkfAccess {
public:
    static constexpr CK_ULONG kMaxSlots = 4;
    static constexpr std::size_t kRowSize = kSkfRowSize;
    // Row states.
    static constexpr std::uint8_t kRowEmpty = 0;
    static constexpr std::uint8_t kRowNew = 1;
    static constexpr std::uint8_t kRowKnown = 2;

    CUlvarDev();
    ~CUlvarDev() override;

    CK_RV InitDevEnv() override;
    CK_RV FinalDevEnv() override;
    CK_RV EnumDevSlot(DevSlotRow* slots, CK_ULONG* count) override;
    bool IsSelfDev(const char* name) override;
    CK_ULONG CheckDevState(char* name) override;
    CK_RV GetSlotInfo(const char* name, CK_SLOT_INFO* info) override;

    CK_RV GetDevType(DevTokenCtx* ctx) override;
    CK_RV OpenDev(const char* name, DevTokenCtx** ctx) override;
    CK_RV CloseDev(DevTokenCtx* ctx) override;
    CK_RV GetTokenInfo(DevTokenCtx* ctx, CK_TOKEN_INFO* info) override;
    CK_RV GetMechList(DevTokenCtx* ctx, CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
    CK_RV GetMechInfo(DevTokenCtx* ctx, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
    CK_RV InitTokenDev(DevTokenCtx* ctx, const CK_UTF8CHAR* soPin, CK_ULONG soPinLen,
                       const CK_UTF8CHAR* label32) override;
    CK_RV SetUserPIN(DevTokenCtx* ctx, const CK_UTF8CHAR* pin, CK_ULONG pinLen) override;
    CK_RV ModifyPIN(DevTokenCtx* ctx, CK_USER_TYPE userType, const CK_UTF8CHAR* oldPin,
                    CK_ULONG oldLen, const CK_UTF8CHAR* newPin, CK_ULONG newLen) override;
    CK_RV Login(DevTokenCtx* ctx, CK_USER_TYPE userType, const CK_UTF8CHAR* pin,
                CK_ULONG pinLen) override;
    CK_RV Logout(DevTokenCtx* ctx, CK_USER_TYPE userType) override;
    unsigned LoggedInRoles(DevTokenCtx* ctx) override;
    CK_RV SeedRandom(DevTokenCtx* ctx, const CK_BYTE* seed, CK_ULONG seedLen) override;
    CK_RV GenRandom(DevTokenCtx* ctx, CK_BYTE* out, CK_ULONG length) override;
    CK_RV HashInit(DevTokenCtx* ctx, CK_MECHANISM_TYPE mechanism, void** hash) override;
    CK_RV HashUpdate(void* hash, const CK_BYTE* data, CK_ULONG length) override;
    CK_RV HashFinal(void* hash, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV EnumDevObj(DevTokenCtx* ctx, CK_BBOOL isPrivate, DevObjInfo* objects,
                     CK_ULONG* count) override;
    CK_RV ModifyDevObj(DevTokenCtx* ctx, CK_ULONG ref, const char* label, const CK_BYTE* id,
                       CK_ULONG idLen) override;
    // Whether the open token application still lists the record's container
    // (or could not be listed): a container that fails to open while the
    // token is held (HoldToken) is then the token's failure, not a container
    // gone.
    bool StillListed(DevTokenCtx* ctx, const p11attr::ContRecord& record);
    // Whether the record's container holds an exchange (encryption) pair.
    CK_RV HoldsExchangePair(DevTokenCtx* ctx, const p11attr::ContRecord& record, bool* holds);
    CK_RV GenKeyPair(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_BBOOL encryptionPair,
                     CK_ULONG modulusBits, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                     CK_ULONG* pubRef, CK_ULONG* priRef) override;
    CK_RV GetPubKey(DevTokenCtx* ctx, CK_ULONG ref, CK_BYTE* first, CK_ULONG* firstLen,
                    CK_BYTE* second, CK_ULONG* secondLen) override;
    CK_RV ImportPriKey(DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* id,
                       CK_ULONG idLen, const void* keyValues, CK_ULONG* priRef) override;
    CK_RV ImportPubKey(DevTokenCtx* ctx, CK_KEY_TYPE keyType, const char* label, const CK_BYTE* id,
                       CK_ULONG idLen, const void* keyValues, CK_ULONG* pubRef) override;
    CK_RV DeletePriKey(DevTokenCtx* ctx, CK_ULONG ref) override;
    CK_RV ReadCert(DevTokenCtx* ctx, CK_ULONG ref, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV WriteCert(DevTokenCtx* ctx, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                    const CK_BYTE* cert, CK_ULONG certLen, CK_ULONG* ref) override;
    CK_RV DeleteCert(DevTokenCtx* ctx, CK_ULONG ref) override;
    CK_RV PriKeySign(DevTokenCtx* ctx, CK_ULONG ref, CK_ULONG display, CK_ULONG hashAlg,
                     const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                     CK_ULONG* sigLen) override;
    CK_RV PriKeyDec(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                    CK_ULONG* outLen) override;
    CK_RV PubKeyEnc(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                    CK_ULONG* outLen) override;
    CK_RV PubKeyVerify(DevTokenCtx* ctx, CK_ULONG ref, const CK_BYTE* data, CK_ULONG dataLen,
                       CK_BYTE* second, CK_ULONG* secondLen) override;
    CK_RV SymKeyEncInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                        const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* iv,
                        void** cipher) override;
    CK_RV SymKeyEncInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG keyRef,
                        void** cipher) override;
    CK_RV SymKeyEncUpdate(void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                          CK_ULONG* outLen) override;
    CK_RV SymKeyEncFinal(void* cipher, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV SymKeyDecInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                        const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* iv,
                        void** cipher) override;
    CK_RV SymKeyDecInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG keyRef,
                        void** cipher) override;
    CK_RV SymKeyDecUpdate(void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                          CK_ULONG* outLen) override;
    CK_RV SymKeyDecFinal(void* cipher, CK_BYTE* out, CK_ULONG* outLen) override;
    void ReleaseHandle(void* handle) override;
    CK_RV GetDataValAndMsg(DevTokenCtx* ctx, DataObjInfoBlock* block, CK_BYTE* value,
                           CK_ULONG* valueLen, CK_BYTE* second, CK_ULONG* secondLen) override;
    CK_RV CreateDataObject(DevTokenCtx* ctx, const char* label, const CK_BYTE* oid, CK_ULONG oidLen,
                           CK_BBOOL isPrivate, CK_BBOOL modifiable, CK_ULONG size, CK_ULONG* ref,
                           DataObjInfoBlock* block) override;
    CK_RV WriteDataObject(DevTokenCtx* ctx, CK_ULONG ref, const CK_ATTRIBUTE* attribute,
                          DataObjInfoBlock* block) override;
    CK_RV DeleteDataObject(DevTokenCtx* ctx, CK_ULONG ref, DataObjInfoBlock* block) override;
    // In object-id mode: no '@' or zero byte in a label, and an identifier an
    // object name on the token carries (IdToName: text of at most 30
    // characters, or other bytes, at most 20).
    CK_RV CheckObjNames(DevTokenCtx* ctx, const CK_BYTE* label, CK_ULONG labelLen,
                        const CK_BYTE* id, CK_ULONG idLen) override;
    // A container's label: at most 63 bytes (the record's name), no zero
    // byte; its identifier (without "#1") at most 127 bytes; in object-id
    // mode CheckObjNames too.
    CK_RV CheckContainerNames(DevTokenCtx* ctx, const CK_BYTE* label, CK_ULONG labelLen,
                              const CK_BYTE* id, CK_ULONG idLen) override;
    static constexpr CK_ULONG kMaxContainerLabel = 63;
    static constexpr CK_ULONG kMaxNameId = 30;

    // PIN lengths the token takes.
    static constexpr CK_ULONG kPinMin = 6;
    static constexpr CK_ULONG kPinMax = 16;

    // Device authentication with key16 (16 bytes), or the factory key of the
    // suite settings. The raw SKF result.
    std::uint32_t dev_AuthDev(void* device, const std::uint8_t* key16);

    // The attached tokens' names into rows of 260 bytes, at most rowCount of
    // them (the rest are logged and skipped). 0 or the SKF result.
    std::uint32_t dev_EnumToken(char (*rows)[kRowSize], CK_ULONG rowCount, CK_ULONG* count);
    // Re-enumeration into the rows: gone tokens leave, new ones come in as new.
    CK_RV ReEumToken();

    // The attribute store of an open context (p11 names forwarded to it).
    static CP11AttrStore& Store(DevTokenCtx* ctx);
    // Reads the attribute image from its home (a new one when none is
    // stored) and brings it in line with the token; kept in the context.
    CK_RV CheckVersion(DevTokenCtx* ctx);
    // The image the record operations start from (the context's copy, or the
    // stored image where the context keeps none).
    CK_RV ReadObjAttr(DevTokenCtx* ctx, p11attr::P11AttrImage& image);
    // Changes bytes [offset, offset + length) of the image wherever it lives
    // (the context, the token file, the temporary file): one whole-image
    // write; the context's copy changes only once the write is done.
    CK_RV WriteObjAttr(DevTokenCtx* ctx, std::size_t offset, const void* data, std::size_t length);
    // Record operations of the attribute store (CP11AttrStore::OptCont).
    static constexpr CK_ULONG kOptCreate = 1;
    static constexpr CK_ULONG kOptDelete = 2;
    static constexpr CK_ULONG kOptModify = 7;
    CK_RV p11_OptCont(DevTokenCtx* ctx, p11attr::ContRecord* record, CK_ULONG operation,
                      p11attr::P11AttrImage* image);
    CK_RV p11_OptFile(DevTokenCtx* ctx, p11attr::FileRecord* record, CK_ULONG operation,
                      p11attr::P11AttrImage* image);
    // At the user's login: what killed writers and ended processes left
    // behind (attrstore/hidden_names.h) is removed, or put in place.
    CK_RV RemoveLeftovers(DevTokenCtx* ctx) override;
    CK_RV FollowToken(DevTokenCtx* ctx, bool* changed, std::vector<CK_ULONG>* replaced) override;
    CK_RV HoldApplication(DevTokenCtx* ctx, bool hold) override { return HoldApp(ctx, hold); }
    std::unique_ptr<TokenHold> HoldToken(DevTokenCtx* ctx) override;

private:
    friend struct UlvarTestView;
    // Deletes every file of an application in object-id mode.
    CK_RV DeleteObjIdFiles(DevTokenCtx* ctx, const char* appName);

    CK_ULONG _Slotsize = 0;
    CK_ULONG _CheckIndex = 0;
    char _devPathList[kMaxSlots][kRowSize] = {};
    std::uint8_t _devPathFlag[kMaxSlots] = {};
};

// The number of mechanisms the back end lists.
CK_ULONG MechanismTableSize();

// Whether a certificate (DER) carries the public key of an SKF public-key
// blob (RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB, values right-aligned).
bool CertCarries(const CK_BYTE* cert, CK_ULONG certLen, const std::vector<std::uint8_t>& blob);

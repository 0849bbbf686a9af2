// CUlvarDev: the device back end over the SKF library. It binds the library
// once per process into an SKFFunctionList, keeps four token rows for the
// four slots, enumerates tokens into them and answers the slots' presence
// checks, re-enumerating once per sweep over the slots.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/skf_function_list.h"
#include "device/dev_lib.h"

namespace p11attr {
struct P11AttrImage;
struct ContRecord;
struct FileRecord;
struct ListedName;
}  // namespace p11attr

class CUlvarDev : public CDevLib {
public:
    static constexpr CK_ULONG kMaxSlots = 4;
    static constexpr std::size_t kRowSize = 260;
    // Row states.
    static constexpr std::uint8_t kRowEmpty = 0;
    static constexpr std::uint8_t kRowNew = 1;
    static constexpr std::uint8_t kRowKnown = 2;

    CUlvarDev();
    ~CUlvarDev() override;

    CK_RV InitDevEnv() override;
    CK_RV FinalDevEnv() override;
    CK_RV EnumDevSlot(CSlotTokenObj** slots, CK_ULONG* count) override;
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
    // In object-id mode: no '@' or zero byte in label or identifier, and an
    // identifier of printable text of at most 30 bytes (what an object name
    // on the token carries).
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

    // Opens the token application into the context and presents the PINs of
    // the logged-in roles again (SO first). A PIN refused as wrong or locked
    // logs its role out. 0 with the application open (CloseApp ends it).
    CK_RV OpenApp(DevTokenCtx* ctx);
    void CloseApp(DevTokenCtx* ctx);
    // Device authentication with key16 (16 bytes), or the factory key of the
    // suite settings. The raw SKF result.
    std::uint32_t dev_AuthDev(void* device, const std::uint8_t* key16);

    // Listing family: one SKF enumeration into an allocated multi-string
    // (freed with delete[]; none when the list is empty). Raw SKF results.
    std::uint32_t dev_EnumDev(char** list, CK_ULONG* size, CK_ULONG* count);
    std::uint32_t dev_EnumApp(void* device, char** list, CK_ULONG* size, CK_ULONG* count);
    std::uint32_t dev_EnumFile(void* application, char** list, CK_ULONG* size, CK_ULONG* count);
    // The attached tokens' names into rows of 260 bytes, at most rowCount of
    // them (the rest are logged and skipped). 0 or the SKF result.
    std::uint32_t dev_EnumToken(char (*rows)[kRowSize], CK_ULONG rowCount, CK_ULONG* count);
    // Re-enumeration into the rows: gone tokens leave, new ones come in as new.
    CK_RV ReEumToken();

    // The bound table (null until bound). Tests may change its entries.
    kv::skf::SKFFunctionList* FuncList() { return _FuncList.get(); }

    // Test view of the rows.
    const char* RowName(CK_ULONG row) const { return _devPathList[row]; }
    std::uint8_t RowState(CK_ULONG row) const { return _devPathFlag[row]; }

    // The attribute image the open context holds (null before it is read).
    const p11attr::P11AttrImage* AttrImage(DevTokenCtx* ctx);
    // Reads the attribute image from its home (a new one when none is
    // stored) and brings it in line with the token; kept in the context.
    CK_RV CheckVersion(DevTokenCtx* ctx);
    CK_RV ReadAttrImage(DevTokenCtx* ctx, p11attr::P11AttrImage& image);
    CK_RV WriteAttrImage(DevTokenCtx* ctx, const p11attr::P11AttrImage& image);
    // The per-user temporary file of a token (its serial number in the name).
    std::string AttrTempPath(DevTokenCtx* ctx);

    // Record operations of the attribute store.
    static constexpr CK_ULONG kOptCreate = 1;
    static constexpr CK_ULONG kOptDelete = 2;
    static constexpr CK_ULONG kOptModify = 7;
    // Changes bytes [offset, offset + length) of the image wherever it lives
    // (the context, the token file, the temporary file): one whole-image
    // write; the context's copy changes only once the write is done.
    CK_RV WriteObjAttr(DevTokenCtx* ctx, std::size_t offset, const void* data, std::size_t length);
    // Creates (the first free slot; record->index is set to it), deletes (the
    // used record of the record's name and application) or modifies (the
    // slot of record->index) one record; a record's content and its slot flag
    // go in one image write. image, when given, is the caller's copy and
    // follows the change; the table walked is that copy, or the current
    // image without one. Other operations do nothing and answer 0. A full
    // table, an unknown record or a record whose slot index is not its place
    // answers 0xFFFFFFFF with nothing written.
    CK_RV p11_OptCont(DevTokenCtx* ctx, p11attr::ContRecord* record, CK_ULONG operation,
                      p11attr::P11AttrImage* image);
    CK_RV p11_OptFile(DevTokenCtx* ctx, p11attr::FileRecord* record, CK_ULONG operation,
                      p11attr::P11AttrImage* image);
    // The image the record operations start from: the context's copy, or
    // the stored image (the temporary file, read afresh) where the context
    // keeps none.
    CK_RV CurrentImage(DevTokenCtx* ctx, p11attr::P11AttrImage& image);
    // Several changes of the image in one whole-image write.
    struct AttrPiece {
        std::size_t offset;
        const void* data;
        std::size_t length;
    };
    CK_RV WriteAttrPieces(DevTokenCtx* ctx, const AttrPiece* pieces, std::size_t count);
    // A container's SKF name from its record: in object-id mode with a
    // CKA_ID, the extended name with both numbers empty.
    std::string ContainerName(DevTokenCtx* ctx, const p11attr::ContRecord& record);

    // The token application's containers or files as the object-id listing
    // names them; the application must be open in ctx. Raw SKF result.
    std::uint32_t ListNames(DevTokenCtx* ctx, bool containers,
                            std::vector<p11attr::ListedName>* out);
    // At the user's login: what killed writers and ended processes left
    // behind (device/hidden_names.h) is removed, or put in place. Does
    // nothing when the token's lock stays busy; the image follows the token.
    CK_RV RemoveLeftovers(DevTokenCtx* ctx) override;
    // Brings the context's image in line with the token now.
    CK_RV ReconcileNow(DevTokenCtx* ctx);
    // Renames a container made under a hidden name (open application in
    // ctx): it takes label and id, keeps its token number (*tokenIndex).
    CK_RV RenameHiddenContainer(DevTokenCtx* ctx, const std::string& hidden,
                                const std::string& label, const std::vector<std::uint8_t>& id,
                                std::uint8_t* tokenIndex);
    // Renames a file (open application in ctx) from plain name `from` to
    // label `to`, both with the identifier id: one token write.
    std::uint32_t RenameFile(DevTokenCtx* ctx, const std::string& from, const std::string& to,
                             const std::uint8_t* id, std::size_t idLen);

private:
    CK_RV Reconcile(DevTokenCtx* ctx, p11attr::P11AttrImage& image);
    CK_RV FindAttrFile(DevTokenCtx* ctx);
    void ReleaseAttrImages(DevTokenCtx* ctx);
    // Deletes every file of an application in object-id mode.
    CK_RV DeleteObjIdFiles(DevTokenCtx* ctx, const char* appName);
    std::uint32_t ListInto(std::size_t slot, void* handle, const char* member, char** list,
                           CK_ULONG* size, CK_ULONG* count);

    std::unique_ptr<kv::skf::SKFFunctionList> _FuncList;
    void* _module = nullptr;
    CK_ULONG _Slotsize = 0;
    CK_ULONG _CheckIndex = 0;
    char _devPathList[kMaxSlots][kRowSize] = {};
    std::uint8_t _devPathFlag[kMaxSlots] = {};
};

// Walks a name list as SKF enumerations give it (names ended by NUL, the
// list by an empty name), reading only its size bytes; a last name without
// its NUL ends at the list's end. The first rowCount names go into rows
// (each cut to 259 characters, NUL-filled), their number into *taken.
// Returns the number of names in the list.
CK_ULONG SplitNameList(const char* list, std::size_t size, char (*rows)[CUlvarDev::kRowSize],
                       CK_ULONG rowCount, CK_ULONG* taken);

// The number of mechanisms the back end lists.
CK_ULONG MechanismTableSize();

// The path the SKF library is loaded from (set when the library is attached).
std::string P11_SkfLibraryPath();
// Test hook: load the SKF library from this path instead.
void P11_SetSkfLibraryPath(const char* path);

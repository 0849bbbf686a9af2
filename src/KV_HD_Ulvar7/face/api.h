// The token device library's public face: the function table handed out by
// ukGetFunctionList and the same functions exported as "RZ771_<name>"; and
// ukSettleAbandoned and ukCloseTokenNoWait, for the SKF library's own waits
// for the token's mutex and its stop.
//
// Every function returns 0 for success, else a UklrCode (face/codes.h) or a
// card status code 0x80000000 | SW.
#pragma once

#include <cstddef>
#include <cstdint>

#include "KV_HD_Ulvar7/face/base_types.h"
#include "KV_HD_Ulvar7/face/codes.h"

#if defined(KV_UK_BUILDING_LIBRARY)
#define UK_EXPORT __attribute__((visibility("default")))
#else
#define UK_EXPORT
#endif

// Opaque records of the library.
struct UkTokenContext;  // the token handle
struct CSymKeyObj;      // symmetric key object
struct CASymKeyObject;  // asymmetric key object
struct CHashObject;     // hash object

// Records whose layouts belong to the families not described here.
struct UkSymKeyParam;
struct UkAsymKeyParam;
struct UkContainerRecord;
struct UkDataObjDescriptor;

// Device information (GetDevInfo), 100 bytes. flags selects what is read:
// 1 device identifier, 2 serial text, 4 version word, 0x10 capability word
// (8 is cleared on return).
#pragma pack(push, 1)
struct UkDevInfo {
    BYTE flags;
    BYTE devId[8];
    BYTE reserved1[27];
    DWORD devIdLen;   // 8
    char serial[32];  // not NUL-terminated when it fills the field
    DWORD serialLen;
    BYTE version[4];  // as the token returns it
    BYTE reserved2[16];
    DWORD capability;  // 1 or 0x5000001
};

// Bits of UkFileCreateInfo::flags.
inline constexpr DWORD kUkCreateKind = 1;
inline constexpr DWORD kUkCreateIndex = 2;
inline constexpr DWORD kUkCreateSid = 8;
inline constexpr DWORD kUkCreateAid = 0x10;

// File kinds of UkFileCreateInfo::kind.
inline constexpr BYTE kUkFileBinary = 1;
inline constexpr BYTE kUkFileRecord = 2;
inline constexpr BYTE kUkFilePrivateKey = 6;
inline constexpr BYTE kUkFilePublicKey = 7;
inline constexpr BYTE kUkFileType6 = 8;
inline constexpr BYTE kUkFileDataObject = 129;

// The argument of CreateCOSFile (the fields the library reads).
struct UkFileCreateInfo {
    DWORD flags;
    BYTE kind;
    BYTE reserved1;
    BYTE
        algOrType;  // key files: 14 SM2, else RSA; record files: type byte to select after creation
    BYTE index;     // P2 of the create command
    BYTE recordSize[2];  // record files, big-endian
    BYTE reserved2[25];
    BYTE attributes[4];  // the create command's data
    BYTE reserved3[4];
    BYTE recordCount;  // record files
};

// One row of the algorithm table (EnumAlg, GetAlgInfo).
struct UkAlgInfo {
    BYTE algId;
    BYTE flags;
    BYTE reserved[2];
    DWORD maxKeyLen;  // bytes
    DWORD minKeyLen;  // bytes
};
#pragma pack(pop)

static_assert(sizeof(UkDevInfo) == 100);
static_assert(offsetof(UkDevInfo, devIdLen) == 36);
static_assert(offsetof(UkDevInfo, serial) == 40);
static_assert(offsetof(UkDevInfo, serialLen) == 72);
static_assert(offsetof(UkDevInfo, version) == 76);
static_assert(offsetof(UkDevInfo, capability) == 96);
static_assert(offsetof(UkFileCreateInfo, attributes) == 35);
static_assert(offsetof(UkFileCreateInfo, recordCount) == 43);
static_assert(sizeof(UkAlgInfo) == 12);

// Algorithm identifiers of the device library.
inline constexpr DWORD kUkAlgRsa = 1;
inline constexpr DWORD kUkAlgSm2 = 14;

// A public key: RSA modulus and exponent, or SM2 x and y; big-endian byte
// strings. For ExportPublicKey, bits is in: the room of the modulus buffer in
// bits, out: the key size.
struct UkPubKeyBlob {
    DWORD bits;
    BYTE* modulusOrX;
    BYTE* exponentOrY;
};

// A private key. RSA: bits, then big-endian strings of bits/8 bytes (the
// library reads the modulus and the private exponent). SM2: the first
// pointer is the 32-byte private key.
struct UkPriKeyBlob {
    DWORD bits;
    BYTE* modulus;  // SM2: the private key
    BYTE* publicExponent;
    BYTE* privateExponent;
    BYTE* prime1;
    BYTE* prime2;
    BYTE* prime1Exponent;
    BYTE* prime2Exponent;
    BYTE* coefficient;
};

// The progress "window" of InitTokenFile. Where the Windows build sends a
// window message, this build calls send on the record the caller passed as
// progressWnd, with message kUkProgressMessage (WM_USER + 5), wParam 0 and
// lParam 0, from the calling thread, while the token's mutex is held.
struct UkProgressWindow {
    void (*send)(UkProgressWindow* self, DWORD message, uint64_t wParam, int64_t lParam);
};
inline constexpr DWORD kUkProgressMessage = 0x405;

// Slots of the EnumToken path list.
inline constexpr size_t kUkPathSlot = 260;
inline constexpr size_t kUkMaxTokens = 32;

// X(name, parameter list) for the 82 entries, in table order.
#define UK_ENTRIES(X)                                                                              \
    X(InitEnv, (const char* relayName))                                                            \
    X(FinalEnv, (void* reserved))                                                                  \
    X(EnumToken, (char* pathList, DWORD* pCount))                                                  \
    X(OpenToken, (char* devicePath, UkTokenContext** phToken))                                     \
    X(CloseToken, (UkTokenContext * hToken))                                                       \
    X(SetTransKey,                                                                                 \
      (UkTokenContext * hToken, DWORD unused, BYTE keyId, const BYTE* key, DWORD keyLen))          \
    X(SendAPDUCmd,                                                                                 \
      (UkTokenContext * hToken, const BYTE* apdu, DWORD apduLen, BYTE* answer, DWORD* pAnswerLen)) \
    X(GetDevLabel, (UkTokenContext * hToken, char* label, DWORD* pLen))                            \
    X(SetDevLabel, (UkTokenContext * hToken, const char* label, DWORD len))                        \
    X(GetDevInfo, (UkTokenContext * hToken, UkDevInfo * info))                                     \
    X(CreateCOSFile, (UkTokenContext * hToken, const UkFileCreateInfo* info))                      \
    X(SelectFile, (UkTokenContext * hToken, BYTE flag, const BYTE* fid))                           \
    X(ReadFile, (UkTokenContext * hToken, DWORD offset, BYTE * buf, DWORD * pLen))                 \
    X(WriteFile, (UkTokenContext * hToken, DWORD offset, const BYTE* data, DWORD len))             \
    X(ReadRecord, (UkTokenContext * hToken, BYTE recordNo, BYTE * buf, DWORD * pLen))              \
    X(AppendRecord, (UkTokenContext * hToken, const void* record))                                 \
    X(UpdateRecord, (UkTokenContext * hToken, BYTE recordNo, const BYTE* data, DWORD len))         \
    X(DeleteRecord, (UkTokenContext * hToken, BYTE recordNo))                                      \
    X(DelFile, (UkTokenContext * hToken))                                                          \
    X(GetFileList, (UkTokenContext * hToken, DWORD unused, void* list))                            \
    X(GetFileStatus, (UkTokenContext * hToken, void* p, void* q))                                  \
    X(SetFileStatus, (UkTokenContext * hToken, void* p, void* q))                                  \
    X(CreatePIN,                                                                                   \
      (UkTokenContext * hToken, const BYTE* pinAttributes, const BYTE* pin, DWORD pinLen))         \
    X(ModifyPIN, (UkTokenContext * hToken, DWORD unused, BYTE pinId, const BYTE* oldPin,           \
                  DWORD oldLen, const BYTE* newPin, DWORD newLen))                                 \
    X(ResetPIN,                                                                                    \
      (UkTokenContext * hToken, DWORD unused, BYTE pinId, const BYTE* newPin, DWORD len))          \
    X(UnlockPIN, (UkTokenContext * hToken, DWORD unused, const void* p, DWORD n))                  \
    X(Login, (UkTokenContext * hToken, DWORD unused, BYTE pinId, const BYTE* pin, DWORD len))      \
    X(Logout, (UkTokenContext * hToken))                                                           \
    X(GetRetryTimes, (UkTokenContext * hToken, DWORD unused, BYTE pinId, DWORD * pResult))         \
    X(ExterAuth, (UkTokenContext * hToken, BYTE keyId, const BYTE* key, DWORD keyLen))             \
    X(InterAuth, (UkTokenContext * hToken, DWORD unused, const void* p, DWORD n))                  \
    X(EnumAlg, (UkTokenContext * hToken, DWORD * algIds, DWORD * pCount))                          \
    X(GetAlgInfo, (UkTokenContext * hToken, DWORD algId, UkAlgInfo * info))                        \
    X(GenRandom, (UkTokenContext * hToken, BYTE * buf, DWORD len))                                 \
    X(GenerateKeyPair, (UkTokenContext * hToken, DWORD algId, DWORD bits, DWORD unused1,           \
                        DWORD unused2, const UkFid* pubKeyFid, const UkFid* priKeyFid))            \
    X(GenerateSecretKey, (UkTokenContext * hToken, DWORD unused1, DWORD unused2, void* p))         \
    X(ImportPrivateKey,                                                                            \
      (UkTokenContext * hToken, DWORD algId, const UkFid* keyFid, const UkPriKeyBlob* key))        \
    X(ExportPrivateKey, (UkTokenContext * hToken, DWORD unused, void* p, void* q))                 \
    X(ExportSecretKey, (UkTokenContext * hToken, DWORD unused, void* p, void* q))                  \
    X(ImportSecretKey, (UkTokenContext * hToken, DWORD unused, void* p, void* q))                  \
    X(ExportPublicKey,                                                                             \
      (UkTokenContext * hToken, DWORD algId, const UkFid* keyFid, UkPubKeyBlob* key))              \
    X(ImportPublicKey,                                                                             \
      (UkTokenContext * hToken, DWORD algId, const UkFid* keyFid, const UkPubKeyBlob* key))        \
    X(SymKeyEncInit, (UkTokenContext * hToken, const UkSymKeyParam* param, CSymKeyObj** phKey))    \
    X(SymKeyEncUpdate,                                                                             \
      (CSymKeyObj * hKey, const BYTE* in, DWORD inLen, BYTE* out, DWORD* pOutLen))                 \
    X(SymKeyEncFinal, (CSymKeyObj * hKey, BYTE * out, DWORD * pOutLen))                            \
    X(SymKeyDecInit, (UkTokenContext * hToken, const UkSymKeyParam* param, CSymKeyObj** phKey))    \
    X(SymKeyDecUpdate,                                                                             \
      (CSymKeyObj * hKey, const BYTE* in, DWORD inLen, BYTE* out, DWORD* pOutLen))                 \
    X(SymKeyDecFinal, (CSymKeyObj * hKey, BYTE * out, DWORD * pOutLen))                            \
    X(AsymKeyInit, (UkTokenContext * hToken, const UkAsymKeyParam* param, CASymKeyObject** phKey)) \
    X(AsymKeyFinal, (CASymKeyObject * hKey))                                                       \
    X(PubkeyEnc, (CASymKeyObject * hKey, const BYTE* in, DWORD inLen, BYTE* out, DWORD* pOutLen))  \
    X(PrikeyDec, (CASymKeyObject * hKey, const BYTE* in, DWORD inLen, BYTE* out, DWORD* pOutLen))  \
    X(PrikeySign, (CASymKeyObject * hKey, DWORD displayFlag, BYTE hashAlg, const BYTE* data,       \
                   DWORD dataLen, BYTE* sig, DWORD* pSigLen))                                      \
    X(PubkeyVerify, (CASymKeyObject * hKey, const BYTE* data, DWORD dataLen, BYTE* sig,            \
                     DWORD* pSigLen)) /* RSA writes the recovered data to sig */                   \
    X(HashInit, (UkTokenContext * hToken, DWORD algId, CHashObject * *phHash))                     \
    X(HashUpdate, (CHashObject * hHash, const BYTE* data, DWORD len))                              \
    X(HashFinal, (CHashObject * hHash, BYTE * digest, DWORD * pLen))                               \
    X(ActivateToken,                                                                               \
      (UkTokenContext * hToken, DWORD unused1, DWORD unused2, const void* p, BYTE n))              \
    X(IsSelfToken, (char* devicePath, DWORD* pWord1, DWORD* pWord2))                               \
    X(InitTokenFile, (UkTokenContext * hToken, const BYTE* soPin, DWORD soPinLen,                  \
                      DWORD soMaxTries, const BYTE* userPin, DWORD userPinLen, DWORD userMaxTries, \
                      const char* label, void* progressWnd))                                       \
    X(DeleteMF, (UkTokenContext * hToken))                                                         \
    X(SelectAppDF, (UkTokenContext * hToken))                                                      \
    X(EnumContainer, (UkTokenContext * hToken, UkContainerRecord * records, DWORD * pCount))       \
    X(CreateContainer, (UkTokenContext * hToken, UkContainerRecord * record))                      \
    X(DeleteContainer, (UkTokenContext * hToken, UkContainerRecord * record))                      \
    X(ReadContainer, (UkTokenContext * hToken, UkContainerRecord * record))                        \
    X(WriteContainer, (UkTokenContext * hToken, const UkContainerRecord* record, DWORD fieldMask)) \
    X(WriteCert, (UkTokenContext * hToken, const UkFid* certFid, const BYTE* der, DWORD len))      \
    X(ReadCert, (UkTokenContext * hToken, const UkFid* certFid, BYTE* buf, DWORD* pLen))           \
    X(DeleteCert, (UkTokenContext * hToken, const UkFid* certFid))                                 \
    X(EnumSymObj, (UkTokenContext * hToken, DWORD unused, void* p))                                \
    X(CreateSymObj, (UkTokenContext * hToken, void* p))                                            \
    X(DeleteSymObj, (UkTokenContext * hToken, void* p))                                            \
    X(ReadSymObj, (UkTokenContext * hToken, void* p))                                              \
    X(WriteSymObj, (UkTokenContext * hToken, void* p))                                             \
    X(EnumDataObj, (UkTokenContext * hToken, UkDataObjDescriptor * descriptors, DWORD * pCount))   \
    X(CreateDataObj, (UkTokenContext * hToken, UkDataObjDescriptor * descriptor))                  \
    X(DeleteDataObj, (UkTokenContext * hToken, UkDataObjDescriptor * descriptor))                  \
    X(ReadDataObj, (UkTokenContext * hToken, UkDataObjDescriptor * descriptor, DWORD mask,         \
                    BYTE * value, DWORD * pLen))                                                   \
    X(WriteDataObj, (UkTokenContext * hToken, UkDataObjDescriptor * descriptor, DWORD mask,        \
                     const BYTE* value, DWORD len))                                                \
    X(DisplayStr, (void))                                                                          \
    X(SendMsgWithCertRefresh, (UkTokenContext * hToken))

// Function pointer types UkFn_<name>.
#define UK_DECLARE_FN_TYPE(name, params) typedef DWORD(*UkFn_##name) params;
UK_ENTRIES(UK_DECLARE_FN_TYPE)
#undef UK_DECLARE_FN_TYPE

// The function table: a 16-bit version (1), six padding bytes, then the 82
// entries at 8 + 8 * i.
struct UkFunctionList {
    uint16_t version;
    uint8_t padding[6];
#define UK_DECLARE_FIELD(name, params) UkFn_##name name;
    UK_ENTRIES(UK_DECLARE_FIELD)
#undef UK_DECLARE_FIELD
};

inline constexpr uint16_t kUkFunctionListVersion = 1;
inline constexpr size_t kUkEntryCount = 82;
static_assert(sizeof(void*) == 8, "64-bit build only");
static_assert(offsetof(UkFunctionList, InitEnv) == 8);
static_assert(offsetof(UkFunctionList, SendMsgWithCertRefresh) == 8 + 8 * 81);
static_assert(sizeof(UkFunctionList) == 8 + 8 * kUkEntryCount);

typedef DWORD (*UkFn_GetFunctionList)(UkFunctionList** ppList);
// Outside the table, bound by name: for a caller that takes the token's
// DeviceMutex itself (the SKF library's own waits) and finds it abandoned.
// Settles what the dead holder may have left, under the caller's hold, as
// the library's own waits do: 0 or the token error.
typedef DWORD (*UkFn_SettleAbandoned)(UkTokenContext* hToken);
// Outside the table, bound by name: for a library's stop that closes the
// tokens its host left open, when no call of that library is inside and so
// none of its exchanges is under way on them. Closes the token context as
// CloseToken does, but without waiting for the token's DeviceMutex, which
// another process, or a thread of the host between its calls, may hold for
// as long as it likes: the holder keeps its hold, and closing sends nothing
// to the token. An entry of another thread still inside on the context
// finishes on it, and the context goes with that entry's end. 0, or
// UKLR_PARAM_VALUE (null) or UKLR_HANDLE_INVALID (no open context).
typedef DWORD (*UkFn_CloseTokenNoWait)(UkTokenContext* hToken);

extern "C" {
UK_EXPORT DWORD ukGetFunctionList(UkFunctionList** ppList);
UK_EXPORT DWORD ukSettleAbandoned(UkTokenContext* hToken);
UK_EXPORT DWORD ukCloseTokenNoWait(UkTokenContext* hToken);
#define UK_DECLARE_EXPORT(name, params) UK_EXPORT DWORD RZ771_##name params;
UK_ENTRIES(UK_DECLARE_EXPORT)
#undef UK_DECLARE_EXPORT
}

// The full records behind the forward declarations above.
#include "KV_HD_Ulvar7/keyobj/key_types.h"
#include "KV_HD_Ulvar7/store/store_types.h"

/*
 * The SKF library's public interface (libTovren_Kalvio_RIRUV.so): the GM/T
 * 0016 types, structures, result codes and algorithm identifiers, and the
 * 94 exported functions (the 78 of GM/T 0016 and the suite's extensions).
 *
 * Usable from C and C++. ULONG, DWORD and BOOL are 32 bits wide on every
 * platform; the structures are packed to one byte in the standard's field
 * order, their sizes checked at compile time. Every value in a key blob is
 * big-endian and right-aligned in its field.
 *
 * Callers bind the exports by name at run time (dlopen/dlsym); the PFN_*
 * types below give each export's pointer type.
 */
#ifndef KV_SKF_API_H
#define KV_SKF_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Base types ---------------------------------------------------------- */

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t FLAGS;
typedef char* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#ifdef __cplusplus
#define SKF_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SKF_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

SKF_STATIC_ASSERT(sizeof(ULONG) == 4, "ULONG is 32 bits");
SKF_STATIC_ASSERT(sizeof(DWORD) == 4, "DWORD is 32 bits");
SKF_STATIC_ASSERT(sizeof(BOOL) == 4, "BOOL is 32 bits");

/* ---- Sizes of the standard ---------------------------------------------- */

#define MAX_IV_LEN 32
#define MAX_FILE_NAME_SIZE 32
#define MAX_FILE_CONTAINER_NAME_SIZE 64
#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512

/* ---- Structures (packed to one byte) ------------------------------------ */

#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;         /* offset 0 */
    CHAR Manufacturer[64];   /* 2 */
    CHAR Issuer[64];         /* 66 */
    CHAR Label[32];          /* 130 */
    CHAR SerialNumber[32];   /* 162 */
    VERSION HWVersion;       /* 194 */
    VERSION FirmwareVersion; /* 196 */
    ULONG AlgSymCap;         /* 198 */
    ULONG AlgAsymCap;        /* 202 */
    ULONG AlgHashCap;        /* 206 */
    ULONG DevAuthAlgId;      /* 210 */
    ULONG TotalSpace;        /* 214 */
    ULONG FreeSpace;         /* 218 */
    ULONG MaxECCBufferSize;  /* 222 */
    ULONG MaxBufferSize;     /* 226 */
    BYTE Reserved[64];       /* 230 */
} DEVINFO, *PDEVINFO;

typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* Cipher holds CipherLen bytes; the structure declares the first of them,
 * the caller allocates sizeof(ECCCIPHERBLOB) - 1 + CipherLen bytes. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType; /* 0 none, any other value block padding */
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

typedef struct SKF_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* The suite's device description, filled by SKF_GetUKeyInfo; integers
 * little-endian. */
typedef struct Struct_UKeyInfo {
    BYTE Reserved0[6];
    ULONG ulStorageMode; /* 1: PKCS #11 object ids travel in the object names */
    ULONG ulReserved1;   /* 1 */
    ULONG ulOneApp;      /* 1 one-application mode, 0 multi-application mode */
    ULONG ulTokenPid;    /* 0x1007 */
    ULONG ulTokenVid;    /* 0x347A */
    ULONG ulProductNid;  /* 0x287A */
    ULONG ulReserved2;   /* 0 */
    ULONG ulReserved3;   /* 1 */
    BYTE Reserved4[64];
} UKeyInfo, *PUKeyInfo;

#pragma pack(pop)

SKF_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION is 2 bytes");
SKF_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO is 294 bytes");
SKF_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE is 44 bytes");
SKF_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM is 44 bytes");
SKF_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB is 268 bytes");
SKF_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB is 1164 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB is 132 bytes");
SKF_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB is 68 bytes");
SKF_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB is 165 bytes");
SKF_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB is 128 bytes");
SKF_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 373, "ENVELOPEDKEYBLOB is 373 bytes");
SKF_STATIC_ASSERT(sizeof(UKeyInfo) == 102, "UKeyInfo is 102 bytes");

/* ---- Result codes -------------------------------------------------------- */

#define SAR_OK 0x00000000u
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u
/* The name some code uses for SAR_FILE_ALREADY_EXIST. */
#define SAR_FILE_EXIST SAR_FILE_ALREADY_EXIST

/* ---- Algorithm identifiers ------------------------------------------------ */

/* Block ciphers: each CBC identifier is its ECB identifier + 1. SM1, SSF33
 * and SM4 run on the token; DES, triple DES and AES in the library. */
#define SGD_SM1_ECB 0x00000101u
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_CFB 0x00000404u
#define SGD_SM4_OFB 0x00000408u
#define SGD_SM4_MAC 0x00000410u
#define SGD_DES_ECB_ALT 0x00000301u /* older identifier, the same as SGD_DES_ECB */
#define SGD_DES_ECB 0x00000801u
#define SGD_DES_CBC 0x00000802u
#define SGD_DES_MAC 0x00000810u
#define SGD_DES3_ECB 0x00001001u /* two-key triple DES */
#define SGD_DES3_CBC 0x00001002u
#define SGD_DES3_MAC 0x00001010u
#define SGD_DES3_3KEY_ECB 0x00002001u /* three-key triple DES */
#define SGD_DES3_3KEY_CBC 0x00002002u
#define SGD_DES3_3KEY_MAC 0x00002010u
#define SGD_AES128_ECB 0x00004001u
#define SGD_AES128_CBC 0x00004002u
#define SGD_AES128_MAC 0x00004010u
#define SGD_AES192_ECB 0x00008001u
#define SGD_AES192_CBC 0x00008002u
#define SGD_AES192_MAC 0x00008010u
#define SGD_AES256_ECB 0x00010001u
#define SGD_AES256_CBC 0x00010002u
#define SGD_AES256_MAC 0x00010010u

/* Public-key algorithms. */
#define SGD_RSA 0x00010000u
#define SGD_SM2 0x00020100u
#define SGD_SM2_1 0x00020200u /* SM2 signature */
#define SGD_SM2_2 0x00020400u /* SM2 key exchange */
#define SGD_SM2_3 0x00020800u /* SM2 encryption */

/* Hashes. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u
#define SGD_SHA384 0x00000008u
#define SGD_SHA512 0x00000010u
#define SGD_MD5 0x00000020u

/* ---- Other values --------------------------------------------------------- */

/* SKF_GetDevState */
#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u

/* SKF_WaitForDevEvent */
#define DEV_EVENT_INSERTED 1u
#define DEV_EVENT_REMOVED 2u

/* PIN types */
#define ADMIN_TYPE 0u
#define USER_TYPE 1u

/* Access rights */
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

/* Container types (SKF_GetContainerType) */
#define CONTAINER_TYPE_EMPTY 0u
#define CONTAINER_TYPE_RSA 1u
#define CONTAINER_TYPE_SM2 2u

/* Key selectors of the decryption extensions */
#define SKF_KEYSPEC_EXCHANGE 1u
#define SKF_KEYSPEC_SIGNATURE 2u

/* SKF_GenRSAKeyPair: this bit in ulBitsLen generates the exchange pair. */
#define SKF_RSA_EXCHANGE_PAIR_FLAG 0x80000000u

/* SKF_VerifyPIN: this bit in *pulRetryCount logs in with the cached PIN. */
#define SKF_VERIFY_WITH_CACHED_PIN 0x80000000u

/* ---- The exports ---------------------------------------------------------- */

#if defined(KV_SKF_BUILDING_LIBRARY)
#define SKF_EXPORT __attribute__((visibility("default")))
#else
#define SKF_EXPORT
#endif

#define SKF_FN(entry, name, impl, params, args) SKF_EXPORT ULONG name params;
#include "skf_functions.h"

#define SKF_FN(entry, name, impl, params, args) typedef ULONG(*PFN_##name) params;
#include "skf_functions.h"

/* Number of exports. */
#define SKF_EXPORT_COUNT 94

#ifdef __cplusplus
}
#endif

#endif /* KV_SKF_API_H */

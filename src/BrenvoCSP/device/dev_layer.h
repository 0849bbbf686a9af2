// The provider's device layer: every routine here reaches tokens through
// the SKF library (device/skf_binding.h) and follows the empty-slot rule for each
// call. A failed SKF step is traced in two lines (its text, then its code);
// PINs, keys and random bytes are traced by length only.
//
// Results: SKF SAR codes where a routine passes the SKF result on, NTE_* or
// Win32 codes where it says so (entry/codes.h); 0 is success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BrenvoCSP/csp_records.h"
#include "common/pk/rsa.h"

// ---- Token, application and container handles --------------------------------

// Each passes the SKF code on and traces nothing; a Close form does nothing
// for a null handle.
std::uint32_t dev_Connect(const char* token, DEVHANDLE* hDev);
std::uint32_t dev_OpenApp(DEVHANDLE hDev, const char* app, HAPPLICATION* hApp);
// A new application with both PINs (six tries each, no file rights).
std::uint32_t dev_CreateApp(DEVHANDLE hDev, const char* app, const char* soPin, const char* userPin,
                            HAPPLICATION* hApp);
// SKF_VerifyPIN with the user PIN, untraced (dev_Login traces).
std::uint32_t dev_VerifyUserPin(HAPPLICATION hApp, const char* pin, ULONG* retry);
std::uint32_t dev_OpenCont(HAPPLICATION hApp, const char* cont, HCONTAINER* hCon);
std::uint32_t dev_CreateCont(HAPPLICATION hApp, const char* cont, HCONTAINER* hCon);
std::uint32_t dev_DeleteCont(HAPPLICATION hApp, const char* cont);
void dev_CloseCont(HCONTAINER hCon);
void dev_CloseApp(HAPPLICATION hApp);
void dev_CloseDev(DEVHANDLE hDev);

// The container's type (0 empty, 1 RSA, 2 SM2).
std::uint32_t dev_GetContType(HCONTAINER hCon, ULONG* type);
// The public-key blob of the signature (sign) or exchange pair; *len:
// capacity in, length out.
std::uint32_t dev_ExportPubKeyBlob(HCONTAINER hCon, bool sign, std::uint8_t* blob, ULONG* len);
// True when the container holds a key pair or a certificate, or when that
// cannot be told.
bool dev_ContHoldsKeyOrCert(HCONTAINER hCon);
// CSP_TOKEN_KIND_RAWSIGN for a token whose firmware's major version is not
// 0, else (also when it cannot be read) CSP_TOKEN_KIND_PLAIN.
std::uint32_t dev_TokenKind(DEVHANDLE hDev);

// ---- Tokens, lists and certificates ----------------------------------------

// A multi-string as the SKF library returns it (names separated by NUL,
// ended by a second NUL) with its names.
struct NameList {
    std::vector<char> bytes;         // as returned, length included
    std::vector<std::string> names;  // the names in list order
};

// SKF_EnumDev (bPresent TRUE), SKF_EnumApplication, SKF_EnumContainer: the
// length first, then the list. 0, the SKF code, or SAR_MEMORYERR when the
// buffer cannot be had.
std::uint32_t EnumToken(NameList* list);
std::uint32_t EnumApp(DEVHANDLE hDev, NameList* list);
std::uint32_t EnumCont(HAPPLICATION hApp, NameList* list);

// Random bytes from the context's token: more than 1024 bytes NTE_BAD_LEN,
// an SKF failure NTE_FAIL.
std::uint32_t uk_GenRandom(CspContainerInfo* info, std::uint32_t len, std::uint8_t* buf);

// Device authentication with the key text given, or with the suite setting
// factory_devauth_key when keyText is null. 0 or the failed step's SKF code;
// the session-key handle is closed on every path.
std::uint32_t dev_AuthDev(DEVHANDLE hDev, const char* keyText);

// SKF_VerifyPIN with the user PIN; the SKF code passed on.
std::uint32_t dev_Login(HAPPLICATION hApp, const char* pin);

// Connects to the token with serial number sn and reads its label and serial
// number (33 bytes each, NUL-terminated; either may be null) and, when text
// is given, the certificate text. 4319 when it does not connect, 1107 when
// the information or the text cannot be read.
std::uint32_t dev_GetDevInfo(const char* sn, char* label, char* serial, char* text,
                             std::uint32_t textSize);

// Walks every application and container of the token and counts their
// certificates (encryption, then signature); with a text buffer appends
// "CN=<name>\r\n" for each while it fits. 0 or the SKF code of a failed
// list or open step.
std::uint32_t dev_GetCertInfo(DEVHANDLE hDev, char* text, std::uint32_t textSize,
                              std::uint32_t* count);

// The index-th name (from 0) of the process-wide container list of every
// token and application; index 0 rebuilds the list. 259 past the last name,
// 648 when the rebuild fails. name holds 128 bytes.
std::uint32_t dev_GetContainer(char* name, std::uint32_t index);

// Token number (from 1) -> serial number (33 bytes). NTE_BAD_FLAGS out of
// range, 648 when the tokens cannot be listed, 1107 when the token cannot be
// read.
std::uint32_t dev_GetDevSn(std::uint32_t number, char* sn);
// Token number (from 1) -> its number of certificates.
std::uint32_t dev_GetDevCertCt(std::uint32_t number, std::uint32_t* count);

// Checks that the certificate belongs to the key pair of key (a token key
// pair of the context's container) and writes it into that slot. 0 or
// NTE_FAIL (nothing written).
std::uint32_t dev_WriteCert(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* cert,
                            std::uint32_t len);

// Whether the certificate's public key is the key object's (the
// container's key of that slot, or the provider-held one): RSA modulus and
// exponent, SM2 point. False when the certificate or the key cannot be read.
bool dev_CertIsOfKey(CspContainerInfo* info, const CspKeyObj* key, const std::uint8_t* cert,
                     std::uint32_t len);

// Simple display name (UTF-8, NUL-terminated, at most 255 bytes; *nameLen
// counts the NUL) and algorithm (1 RSA, 2 otherwise) of a certificate.
// 0, or NTE_BAD_DATA for a certificate that does not parse.
std::uint32_t GetCertCN(const std::uint8_t* cert, std::uint32_t len, char* name,
                        std::uint32_t* nameLen, std::uint32_t* alg);

// Removes the container's encryption and signature certificates from the
// user's "My" store.
void DelContCertFromStore(HCONTAINER hCon);

// Deletes the other containers of the context's application: every one
// without a certificate argument, else those whose certificate has the same
// display name and algorithm. 0 or NTE_FAIL.
std::uint32_t DeleteOtherContWithSameCert(CspContainerInfo* info, const char* currentName,
                                          const std::uint8_t* cert, std::uint32_t len);

// Removes the store's copy of the certificate: true also when there was
// none; false when the store or the certificate cannot be opened.
bool DelCertFromMyStore(const std::uint8_t* cert, std::uint32_t len);

// ---- Keys, signatures, ciphers and digests ----------------------------------

std::uint32_t dev_GenRSAKeyPair(CspContainerInfo* info, CspKeyObj* key);

// Stores the parts given (a part of length 0 leaves the stored one) and
// imports the pair once it is whole. The caller holds the token lock; the
// Locked form takes it (SKF_LockDev, 5000 ms) around the import.
std::uint32_t dev_ImportKeyPair(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* pub,
                                std::uint32_t pubLen, const std::uint8_t* pri,
                                std::uint32_t priLen);
std::uint32_t dev_ImportKeyPairLocked(CspContainerInfo* info, CspKeyObj* key,
                                      const std::uint8_t* pub, std::uint32_t pubLen,
                                      const std::uint8_t* pri, std::uint32_t priLen);

std::uint32_t dev_ImportRSAKey(CspContainerInfo* info, CspKeyObj* key, const RsaPrivateKey* rsa);
std::uint32_t dev_ImportSM2PubKeyFromCert(CspContainerInfo* info, CspKeyObj* key,
                                          const std::uint8_t* cert, std::uint32_t len);

// The key's public value: RSA modulus (key length bytes) or SM2 x then y.
// out holds at least 2 x key length bytes.
std::uint32_t dev_exportPubKey(CspContainerInfo* info, CspKeyObj* key, std::uint8_t* out);

// A freshly generated pair of the key's size, plain or enciphered for the
// container's exchange key, with the public value appended on request.
// *outLen: capacity in, length out.
std::uint32_t dev_ExportPriKey(CspContainerInfo* info, CspKeyObj* key, std::uint8_t* out,
                               std::uint32_t* outLen, bool appendPublic, bool enciphered);

// *outLen: capacity in, length out (NTE_FAIL when the result does not fit).
std::uint32_t dev_PubKeyEnc(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* data,
                            std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen);
std::uint32_t dev_PriKeyDec(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* cipher,
                            std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen);
// RSA: recovers the signed block; with padding 1 the block must be
// 00 01 FF..FF 00 || data, and when data is given the recovered data must
// equal it. The recovered data goes to out (may be null). SM2: verifies the
// 64-byte r || s over data.
std::uint32_t dev_PubKeyVerify(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* sig,
                               std::uint32_t sigLen, const std::uint8_t* data,
                               std::uint32_t dataLen, std::uint8_t* out, std::uint32_t* outLen);
// mode 0 signs a hash; 1 or 2 has the token hash (and show) the data itself,
// with the selector passed on.
std::uint32_t dev_PriKeySign(CspContainerInfo* info, CspKeyObj* key, std::uint32_t mode,
                             std::uint8_t selector, const std::uint8_t* data, std::uint32_t len,
                             std::uint8_t* out, std::uint32_t* outLen);

std::uint32_t dev_SymKeyEncInit(CspContainerInfo* info, CspKeyObj* key);
std::uint32_t dev_SymKeyDecInit(CspContainerInfo* info, CspKeyObj* key);

std::uint32_t dev_HashInit(CspContainerInfo* info, std::uint32_t algId, CspHashObj* hash);
std::uint32_t dev_HashUpdate(CspHashObj* hash, const std::uint8_t* data, std::uint32_t len);
std::uint32_t dev_HashFinal(CspHashObj* hash);

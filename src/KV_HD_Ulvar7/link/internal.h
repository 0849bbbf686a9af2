// Inside the token device library: the token context, its transport and the
// routines that the entries share.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "KV_HD_Ulvar7/face/api.h"
#include "KV_HD_Ulvar7/face/codes.h"
#include "KV_HD_Ulvar7/trace.h"
#include "platform/device/device.h"
#include "platform/device/device_mutex.h"
#include "platform/memory.h"
#include "platform/named_mutex.h"

inline constexpr uint16_t kTokenVid = 0x347A;
inline constexpr uint16_t kTokenPid = 0x1007;
inline constexpr uint32_t kIdentityWord1 = 0x10000;
inline constexpr uint32_t kIdentityWord2 = 0x5000000;

inline constexpr uint32_t kTransportHid = 1;
inline constexpr uint32_t kTransportMass = 2;

// How a mass-storage token is reached. Kept per token: two tokens of one
// process may be reached in different ways.
inline constexpr uint32_t kMassModeNone = 0;
inline constexpr uint32_t kMassModeDirect = 1;
inline constexpr uint32_t kMassModeRelay = 2;

inline constexpr size_t kMaxHidReport = 512;
inline constexpr size_t kMaxCommand = 1024;
// Longest data part of a command under secure messaging: its enciphered body
// (d + 1 rounded up to 8) must fit the one-byte Lc.
inline constexpr uint32_t kMaxSecureData = 247;
inline constexpr size_t kHidAnswerRoom = 2096;

struct UkTransport {
    uint32_t kind = 0;
    std::unique_ptr<kv::plat::dev::HidDevice> hid;    // kind 1
    std::unique_ptr<kv::plat::dev::ScsiDevice> scsi;  // kind 2, direct
    uint64_t relay_handle = 0;                        // kind 2 through the service
    uint64_t relay_connection = 0;                    // the connection that handle belongs to
    uint32_t mass_mode = kMassModeNone;
    kv::plat::NamedMutex mutex;  // the token's DeviceMutex
    // Opened directly (not through the relay): the token's direct-use mark,
    // when the service made one (looked for again now and then).
    kv::plat::dev::DirectUseMark mark;
    uint16_t input_len = 0;
    uint16_t output_len = 0;
    uint16_t feature_len = 0;
};

inline constexpr uint64_t kStoreNotSeen = ~uint64_t{0};

struct UkTokenContext {
    UkTransport* transport = nullptr;
    uint32_t identity1 = 0;
    uint32_t identity2 = 0;
    char device_path[kUkPathSlot] = {};
    uint8_t last_retry_count = 0;
    // The secure-messaging session key; valid only after SetTransKey has
    // succeeded. Commands under secure messaging are refused without it.
    uint8_t session_key[16] = {};
    bool session_key_valid = false;
    // The data-object layout (FileSystemType) of this token: 0 until the first
    // data-object call decides it; kept per token so that two open tokens never
    // share a layout.
    int32_t file_system_type = 0;
    // The last file selected (type, index), for the exports that read the
    // selected file: a reader of the index file settles it first.
    uint8_t selected_type = 0;
    uint8_t selected_index = 0;
    // What a cut store write may have left (a record copy, key files to
    // erase) was looked for when the process-wide count of cut store writes
    // (ukstore::StoreCuts) had this value; kStoreNotSeen: not yet.
    uint64_t store_seen = kStoreNotSeen;
    // Key files listed for erasure that the token kept for want of the
    // user's PIN: the next login looks again.
    bool store_keys_wait = false;
};

// Forgets the session key (wiped); the next command under secure messaging
// is refused until SetTransKey succeeds again.
void ClearSessionKey(UkTokenContext* ctx);

// ---- token handles (link/live.cpp) ----
// The contexts OpenToken gave out, each with the number of entries using it.
// CloseToken marks a context closed; it is freed when its last use ends, so
// an entry on another thread never finds it gone under its feet.
// Enters a new context as open: false when memory runs out.
bool AddLiveToken(UkTokenContext* h);
// True when h is a context that OpenToken gave out and CloseToken has not closed.
bool IsLiveToken(const UkTokenContext* h);
// Takes a use of h: false when it is not open.
bool UseToken(UkTokenContext* h);
// Ends a use of h; the last use of a closed context frees it.
void UnuseToken(UkTokenContext* h);
// Marks h closed (no use is taken of it any more); it is freed at once when
// no use holds it, else by the last. False when it was not open.
bool CloseLiveToken(UkTokenContext* h);
// Frees a context and its transport (link/token.cpp); no use holds it any more.
// tellService false: a handle of the service is not closed one by one (the
// connection that owns it is about to close).
void FreeTokenContext(UkTokenContext* h, bool tellService = true);
// The library's stop, with no call inside: frees every context the caller
// left open (their handles of the service go with the relay connection,
// which the stop closes next).
void FreeTokensLeft();

// ---- what cut store writes leave (store/leftovers.cpp) ----
// Counts a store write that stopped halfway in this process, or a
// DeviceMutex found abandoned (its holder died, perhaps in the middle of a
// write): every open token looks for leftovers again before its next store
// access.
void uk_NoteStoreCut();
uint64_t uk_StoreCuts();
// The DeviceMutex was found abandoned: counts it as above and settles what
// its holder may have left at once, under the caller's hold (the file
// selected before is selected again): 0 or the token error.
uint32_t uk_SettleAbandoned(UkTokenContext* ctx);

// ---- the token's DeviceMutex (link/token.cpp) ----
// Waits for the token's DeviceMutex: 0 or UKLR_DEV_BLOCK. Found abandoned,
// it is settled before the wait ends (uk_SettleAbandoned).
uint32_t UK_USB_WaitDevMutex(UkTokenContext* h);
void UK_USB_ReleaseDevMutex(UkTransport* t);

// A token context held for one entry, or one operation of a key object,
// and its DeviceMutex while locked. Everything of the context is read only
// while a use is held.
class UkTokenUse {
public:
    UkTokenUse() = default;
    ~UkTokenUse() { Release(); }
    UkTokenUse(const UkTokenUse&) = delete;
    UkTokenUse& operator=(const UkTokenUse&) = delete;

    // Takes a use of h (any earlier one released): false when h is not open.
    bool Take(UkTokenContext* h) {
        Release();
        if (h != nullptr && UseToken(h)) h_ = h;
        return h_ != nullptr;
    }
    // Waits for the token's DeviceMutex: 0, UKLR_DEV_BLOCK, or
    // UKLR_HANDLE_INVALID without the mutex when no use is held or the token
    // was closed meanwhile.
    uint32_t Lock() {
        if (h_ == nullptr) return uklr::UKLR_HANDLE_INVALID;
        uint32_t rc = UK_USB_WaitDevMutex(h_);
        if (rc != uklr::UKLR_OK) return rc;
        if (!IsLiveToken(h_)) {
            UK_USB_ReleaseDevMutex(h_->transport);
            return uklr::UKLR_HANDLE_INVALID;
        }
        locked_ = true;
        return uklr::UKLR_OK;
    }
    // Take and Lock; nothing stays held when either fails.
    uint32_t Hold(UkTokenContext* h) {
        uint32_t rc = Take(h) ? Lock() : uklr::UKLR_HANDLE_INVALID;
        if (rc != uklr::UKLR_OK) Release();
        return rc;
    }
    void Unlock() {
        if (!locked_) return;
        locked_ = false;
        UK_USB_ReleaseDevMutex(h_->transport);
    }
    // Unlocks and ends the use.
    void Release() {
        Unlock();
        if (h_ == nullptr) return;
        UkTokenContext* h = h_;
        h_ = nullptr;
        UnuseToken(h);
    }

private:
    UkTokenContext* h_ = nullptr;
    bool locked_ = false;
};

// ---- transports (link/transport.cpp) ----
uint32_t usb_hid_OpenToken(const char* path, UkTransport* t);
uint32_t usb_mass_OpenToken(const char* path, UkTransport* t);
uint32_t uk_HidWrite(UkTransport* t, const uint8_t* apdu, uint32_t n);
uint32_t uk_HidRead(UkTransport* t, uint8_t* answer, uint32_t room, uint32_t* pLen);
// 0, or the device error of the failed pass-through (the exchange reports 0x203).
uint32_t Mass_SendAPDU(kv::plat::dev::ScsiDevice* dev, const uint8_t* apdu, uint32_t n,
                       uint8_t* answer, uint32_t room, uint32_t* pLen);

// ---- core exchange (link/exchange.cpp) ----
uint32_t uk_dev_SendAPDUCmd(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen,
                            uint8_t* answer, uint32_t* pAnswerLen);

// A command whose answer carries data: [L hi][L lo][data][SW1][SW2].
// Sends it and gives the data part; fails when the status is not 9000.
// The answer may hold key material or decrypted data: it is wiped when it goes.
struct UkAnswer {
    uint8_t raw[kHidAnswerRoom];
    uint32_t len = 0;
    UkAnswer() = default;
    UkAnswer(const UkAnswer&) = delete;
    UkAnswer& operator=(const UkAnswer&) = delete;
    ~UkAnswer() { kv::plat::SecureWipe(raw, sizeof raw); }
    const uint8_t* data() const { return raw + 2; }
    uint32_t dataLen() const { return len >= 4 ? len - 4 : 0; }
};
uint32_t uk_Transmit(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen, UkAnswer* ans);
// B0 ins p1 p2 n, whose answer must carry exactly n data bytes: they go to
// out, else out is left alone and the answer is UKLR_DEV_RECV. The answer
// (key material, a signature, decrypted data) is wiped when the call ends.
// 0 or the token error (traced).
inline uint32_t uk_FetchAnswer(UkTokenContext* ctx, uint8_t ins, uint8_t p1, uint8_t p2,
                               uint8_t* out, uint32_t n) {
    const uint8_t cmd[5] = {0xB0, ins, p1, p2, static_cast<uint8_t>(n)};
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
    if (rc == uklr::UKLR_OK && ans.dataLen() != n) rc = uklr::UKLR_DEV_RECV;
    if (rc != uklr::UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd ......\n");
        return rc;
    }
    std::memcpy(out, ans.data(), n);
    return rc;
}

// Wipes a buffer that carried a PIN or key when it goes out of scope.
struct UkWipeOnExit {
    void* p;
    size_t n;
    UkWipeOnExit(void* buf, size_t len) : p(buf), n(len) {}
    UkWipeOnExit(const UkWipeOnExit&) = delete;
    UkWipeOnExit& operator=(const UkWipeOnExit&) = delete;
    ~UkWipeOnExit() { kv::plat::SecureWipe(p, n); }
};

// Secure-messaging body wrap and unwrap with the context's session key.
uint32_t GetCryptByte(UkTokenContext* ctx, const uint8_t* data, uint32_t d, uint8_t* out,
                      uint32_t* pOutLen);
uint32_t GetPlainByte(UkTokenContext* ctx, const uint8_t* body, uint32_t n, uint8_t* out,
                      uint32_t* pOutLen);
// Two-key triple DES (K1 K2 K1), ECB, whole blocks.
void Des3EcbEncrypt(const uint8_t key[16], const uint8_t* in, uint32_t n, uint8_t* out);
void Des3EcbDecrypt(const uint8_t key[16], const uint8_t* in, uint32_t n, uint8_t* out);

// ---- file commands (card/files.cpp) ----
inline constexpr uint32_t kMaxFileTransfer = 0x10000;
uint32_t uk_SelectFile(UkTokenContext* ctx, uint8_t flag, const uint8_t* fid);
uint32_t uk_SelectFid(UkTokenContext* ctx, uint8_t type, uint8_t index);
uint32_t uk_ReadFile(UkTokenContext* ctx, uint32_t offset, uint8_t* buf, uint32_t* pLen);
uint32_t uk_WriteFile(UkTokenContext* ctx, uint32_t offset, const uint8_t* data, uint32_t len);
uint32_t uk_ReadLargeFile(UkTokenContext* ctx, uint32_t offset, uint8_t* buf, uint32_t* pLen);
uint32_t uk_WriteLargeFile(UkTokenContext* ctx, uint32_t offset, const uint8_t* data, uint32_t len);
uint32_t uk_ReadRecord(UkTokenContext* ctx, uint8_t r, uint8_t* buf, uint32_t* pLen);
// The header of a record file as a record read found it.
struct UkRecordHead {
    uint32_t count = 0;
    uint32_t size = 0;
    uint8_t presence[8] = {};  // of records 0..7 (0 beyond the count)
};
// uk_ReadRecord that also gives the header it read (when head is not NULL,
// also for a free record).
uint32_t uk_ReadRecordHead(UkTokenContext* ctx, uint8_t r, uint8_t* buf, uint32_t* pLen,
                           UkRecordHead* head);
uint32_t uk_UpdateRecord(UkTokenContext* ctx, uint8_t r, const uint8_t* data, uint32_t len);
uint32_t uk_DeleteRecord(UkTokenContext* ctx, uint8_t r);
uint32_t uk_WriteInRecord7(UkTokenContext* ctx, uint32_t offset, const uint8_t* data, uint32_t len);
uint32_t uk_CreateCOSFile(UkTokenContext* ctx, const UkFileCreateInfo* info);

// ---- PINs, authentication, label and information (card/pin.cpp) ----
uint32_t uk_CreatePIN(UkTokenContext* ctx, const uint8_t* attrs, const uint8_t* pin, uint32_t n);
uint32_t uk_Login(UkTokenContext* ctx, uint8_t pinId, const uint8_t* pin, uint32_t n);
uint32_t uk_ModifyPIN(UkTokenContext* ctx, uint8_t pinId, const uint8_t* oldPin, uint32_t oldLen,
                      const uint8_t* newPin, uint32_t newLen);
uint32_t uk_ReSetPIN(UkTokenContext* ctx, uint8_t pinId, const uint8_t* pin, uint32_t n);
uint32_t uk_GetRetryTimes(UkTokenContext* ctx, uint8_t pinId, uint32_t* pResult);
uint32_t uk_ExterAuth(UkTokenContext* ctx, uint8_t keyId, const uint8_t* key, uint32_t keyLen);
uint32_t uk_dev_SetTransKey(UkTokenContext* ctx, uint8_t keyId, const uint8_t* key,
                            uint32_t keyLen);
uint32_t uk_dev_GetDevLabel(UkTokenContext* ctx, char* label, uint32_t* pLen);
uint32_t uk_dev_SetDevLabel(UkTokenContext* ctx, const char* label, uint32_t len);
uint32_t uk_dev_GetDevInfo(UkTokenContext* ctx, UkDevInfo* info);
// The 8-byte device identifier (B0 93).
uint32_t uk_ReadDeviceId(UkTokenContext* ctx, uint8_t id[8]);

// ---- key commands (card/keys.cpp) ----
uint32_t uk_EnumAlg(uint32_t* algIds, uint32_t* pCount);
uint32_t uk_GetAlgInfo(uint32_t algId, UkAlgInfo* info);
uint32_t uk_TokenGenRandom(UkTokenContext* ctx, uint8_t* buf, uint32_t len);
uint32_t uk_GenerateKeyPair(UkTokenContext* ctx, uint32_t algId, uint32_t bits, const UkFid* pubFid,
                            const UkFid* priFid);
uint32_t uk_ImportPrivateKey(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                             const UkPriKeyBlob* key);
uint32_t uk_ExportPublicKey(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                            UkPubKeyBlob* key);
uint32_t uk_ImportPublicKey(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                            const UkPubKeyBlob* key);
// Overwrites a key pair's files, the private one first: RSA (bits 1024 or
// 2048) with the import start, which leaves zero bytes; SM2 with a random
// private value and a zero point. Needs the secure-messaging session and the
// right to change the keys (the user's PIN).
uint32_t uk_EraseKeyPair(UkTokenContext* ctx, uint32_t algId, uint8_t priIndex, uint8_t pubIndex,
                         uint32_t bits);
// A container's pair: private-key import into the pair whose private file a
// container record names (public half and record with it, so that a cut
// leaves the old pair or the new one, or for an empty slot none); into any
// other key file, the plain import.
uint32_t uk_ImportPrivateKeyPair(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                                 const UkPriKeyBlob* key);
// Public-key import: nothing is written when the file already holds that key
// for a container's pair (the private import put it there).
uint32_t uk_ImportPublicKeyPair(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                                const UkPubKeyBlob* key);
// Tries of SM2 generation before a token that keeps giving unsafe keys is given up.
inline constexpr int kSm2GenerateTries = 32;

// ---- personalisation (card/perso.cpp) ----
uint32_t uk_SelectAPPDF(UkTokenContext* ctx);
uint32_t uk_InitIssuerKeys(UkTokenContext* ctx);
uint32_t uk_InitTokenFile(UkTokenContext* ctx, const uint8_t* soPin, uint32_t soPinLen,
                          uint32_t soMaxTries, const uint8_t* userPin, uint32_t userPinLen,
                          uint32_t userMaxTries, const char* label, void* progressWnd);
uint32_t uk_CleanCerts(UkTokenContext* ctx, void* progressWnd);
uint32_t uk_DeleteMF(UkTokenContext* ctx);
// The six diversified 8-byte values X1..X6 of a device identifier.
void DeriveTokenKeys(const uint8_t id[8], uint8_t x[6][8]);

// The progress message of InitTokenFile: on Linux the "window" is a callback
// record (see face/api.h, UkProgressSink).

// ---- service relay client (link/relay.cpp) ----
uint32_t UK_Srv_InitSrvEvent(const char* relayName);
uint32_t uk_dev_FinalEnv();
// A handle belongs to the connection to the service that gave it out (its
// number in *pConnection): once that connection is lost (the service went
// away, or this is a child made by fork), the token is gone for that handle as
// if it had been pulled: its exchanges end with UKLR_SRV_TIMEOUT without
// reaching the service, and it must be opened again.
uint32_t uk_srv_Openfile(const char* path, uint64_t* pHandle, uint64_t* pConnection);
// lockFile: the file of the token's DeviceMutex this process holds it
// through (-1: none, or passed already), passed to the service with the
// request: the service can then see, without taking it, whether the one who
// holds the mutex is this process (and keeps his command sequence together
// whoever else sends meanwhile).
uint32_t uk_srv_SendAPDUCmd(uint64_t handle, uint64_t connection, const uint8_t* apdu, uint32_t n,
                            uint8_t* answer, uint32_t room, uint32_t* pLen, int lockFile);
uint32_t uk_srv_CloseDevice(uint64_t handle, uint64_t connection);
uint32_t uk_SendMsgWithCertRefresh();

// ---- object store (store/container.cpp, store/dataobj.cpp, store/fat.cpp, store/velkan.cpp) ----
uint32_t uk_EnumContainer(UkTokenContext* ctx, UkContainerRecord* records, uint32_t* pCount);
uint32_t uk_TokenCreateContainer(UkTokenContext* ctx, UkContainerRecord* record);
uint32_t uk_TokenDeleteContainer(UkTokenContext* ctx, const UkContainerRecord* record);
uint32_t uk_ReadContainer(UkTokenContext* ctx, UkContainerRecord* record);
uint32_t uk_WriteContainer(UkTokenContext* ctx, const UkContainerRecord* record, uint32_t mask);
uint32_t uk_WriteCert(UkTokenContext* ctx, const UkFid* fid, const uint8_t* der, uint32_t len);
uint32_t uk_ReadCert(UkTokenContext* ctx, const UkFid* fid, uint8_t* buf, uint32_t* pLen);
uint32_t uk_DeleteCert(UkTokenContext* ctx, const UkFid* fid);

// Decides the token's FileSystemType and keeps it in the context: 0 or the
// token error.
uint32_t getFileSystemType(UkTokenContext* ctx);
// Whether 07 00 holds the Velkan layout: 0 and *yes, or the token error.
uint32_t uk_Velkan_CheckFormat(UkTokenContext* ctx, bool* yes);
uint32_t uk_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount);
uint32_t uk_CreateDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t uk_DeleteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t uk_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, uint8_t* value,
                        uint32_t* pLen);
uint32_t uk_WriteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                         const uint8_t* value, uint32_t len);

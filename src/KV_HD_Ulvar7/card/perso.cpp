// Token personalisation: the keys diversified from the device identifier,
// the secure-messaging set-up before commands that need it, the complete
// initialisation of a blank token and the erasure of its file system.
//
// Keys on the token (diversified with the issuer master key of the suite
// settings, X1 = E(id), Xn = E(Xn-1), E two-key triple DES):
//   2  issuer authentication key  X1 || X2
//   1  second key                 X3 || X4
//   3  transport key              X5 || X6  (SetTransKey gives the session key)
#include <cstring>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/soft_error.h"
#include "common/suite_settings.h"

using namespace uklr;

namespace {

// Derives six DES values from the eight-byte device identifier with DeriveTokenKeys and pairs them
// into the token's 16-byte keys. uk_InitIssuerKeys creates the master file and installs those
// keys. uk_SelectAPPDF reselects the master file and opens a secure-messaging session with the
// transport pair. uk_InitTokenFile runs both, then creates the PINs, the index, key, certificate
// and data-object files and writes the label, ticking an optional progress window between steps.
// uk_DeleteMF authenticates with the issuer pair when it can read the identifier, then erases the
// file system. Derived values live in holders that wipe themselves when their scope ends.
constexpr uint8_t kKeyIssuer = 2;
constexpr uint8_t kKeySecond = 1;
constexpr uint8_t kKeyTransport = 3;
constexpr uint32_t kMaxPin = 16;
constexpr uint32_t kDefaultTries = 6;
constexpr char kDefaultLabel[] = "Key Device";

// The 17 bytes after Lc of the create-MF and select-MF commands of the
// issuer set-up: a zero byte and the master file's name.
constexpr uint8_t kMfBody[17] = {0x00, 'K', 'V', '-', 'U', 'K', 'E', 'Y', '-',
                                 'M',  'F', 0,   0,   0,   0,   0,   0};

// Holds X1..X6 in x[0]..x[5]. Pair(first) joins x[first] and x[first + 1], so Pair(0), Pair(2) and
// Pair(4) give the issuer, second and transport keys, and first must stay within 0..4. Copying is
// deleted so the values exist in one place, which the destructor wipes.
struct TokenKeys {
    uint8_t x[6][8];
    TokenKeys() = default;
    TokenKeys(const TokenKeys&) = delete;
    ~TokenKeys() { soft_wipe(x, sizeof x); }
    void Pair(int first, uint8_t out[16]) const {
        std::memcpy(out, x[first], 8);
        std::memcpy(out + 8, x[first + 1], 8);
    }
};

// A 16-byte key holder that is wiped on scope exit, whichever return path is taken.
struct Secret16 {
    uint8_t b[16];
    ~Secret16() { soft_wipe(b, sizeof b); }
};

// A null window or null callback makes this a no-op, so progress reporting is optional.
void Progress(void* wnd) {
    auto* w = static_cast<UkProgressWindow*>(wnd);
    if (w != nullptr && w->send != nullptr) w->send(w, kUkProgressMessage, 0, 0);
}

// ins 0xE0 creates the master file and 0xA4 selects it; both send the same 17-byte body under P1 =
// 0x08.
uint32_t SendMfCommand(UkTokenContext* ctx, uint8_t ins) {
    uint8_t cmd[5 + sizeof kMfBody] = {0xB0, ins, 0x08, 0x00, sizeof kMfBody};
    std::memcpy(cmd + 5, kMfBody, sizeof kMfBody);
    UkAnswer ans;
    return uk_Transmit(ctx, cmd, sizeof cmd, &ans);
}

// B0 E0 06 <key> 17 [00 00 00 00][usage 3][16 key bytes].
uint32_t InstallKey(UkTokenContext* ctx, uint8_t keyId, uint8_t usage, const uint8_t key[16]) {
    // Lc 23 covers four zero bytes, the usage byte, the two bytes FF 00 and the 16 key bytes
    // placed at offset 12, which makes 5 + 23 bytes in all.
    uint8_t cmd[5 + 23] = {0xB0, 0xE0, 0x06, keyId, 23, 0, 0, 0, 0, usage, 0xFF, 0x00};
    std::memcpy(cmd + 12, key, 16);
    UkAnswer ans;
    uint32_t rc = uk_Transmit(ctx, cmd, sizeof cmd, &ans);
    // The buffer held the key, so it is wiped whether or not the transmit succeeded.
    soft_wipe(cmd, sizeof cmd);
    return rc;
}

uint32_t CreateFile(UkTokenContext* ctx, uint8_t kind, uint8_t alg, uint8_t index,
                    const uint8_t attrs[4]) {
    UkFileCreateInfo info{};
    // Only the kind and index flags are set, so uk_CreateCOSFile is told to use those fields
    // together with the four attribute bytes.
    info.flags = kUkCreateKind | kUkCreateIndex;
    info.kind = kind;
    info.algOrType = alg;
    info.index = index;
    std::memcpy(info.attributes, attrs, 4);
    return uk_CreateCOSFile(ctx, &info);
}

// The PIN attribute record of CreatePIN: identifier at 1, the PIN object's
// first seven bytes at 8.
void PinAttributes(uint8_t id, uint8_t tries, uint8_t out[15]) {
    std::memset(out, 0, 15);
    out[1] = id;
    // Byte 4 of the object is 0x02 for identifier 1 and 0x03 for any other identifier; the retry
    // limit lands at out[13] and the identifier again at out[14].
    const uint8_t object[7] = {0x00,  0xFF, id, 0x00, static_cast<uint8_t>(id == 1 ? 0x02 : 0x03),
                               tries, id};
    std::memcpy(out + 8, object, 7);
}

}  // namespace

// Each step encrypts the previous eight-byte result with the issuer master key, so x[0] depends on
// the identifier alone and every later value depends on the one before it.
void DeriveTokenKeys(const uint8_t id[8], uint8_t x[6][8]) {
    const SuiteSettings& s = SuiteSettings_Get();
    const uint8_t* in = id;
    for (int k = 0; k < 6; ++k) {
        Des3EcbEncrypt(s.issuerMasterKey.data(), in, 8, x[k]);
        in = x[k];
    }
}

uint32_t uk_SelectAPPDF(UkTokenContext* ctx) {
    // The session of an earlier set-up is never carried over: when this one
    // fails, commands under secure messaging are refused until one succeeds.
    ClearSessionKey(ctx);
    // A failed master-file selection is only traced. Both return paths give UKLR_OK, and the
    // session key cleared above is what keeps later secure-messaging commands from going through.
    uint32_t rc = uk_SelectFid(ctx, 0x08, 0x00);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        uktrace::Write("---->uk_SelectFile(MF) ......\n");
        return UKLR_OK;
    }
    Secret16 key;
    uint8_t id[8];
    // The transport key is the derived pair X5 || X6. When the identifier cannot be read, a fixed
    // key from the suite settings is used instead.
    if (uk_ReadDeviceId(ctx, id) == UKLR_OK) {
        TokenKeys keys;
        DeriveTokenKeys(id, keys.x);
        keys.Pair(4, key.b);
    } else {
        std::memcpy(key.b, SuiteSettings_Get().fallbackTransportKey.data(), 16);
    }
    // A failed session set-up is traced but not returned.
    rc = uk_dev_SetTransKey(ctx, kKeyTransport, key.b, 16);
    if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SetTransKey ......\n");
    return UKLR_OK;
}

uint32_t uk_InitIssuerKeys(UkTokenContext* ctx) {
    uint8_t id[8];
    uint32_t rc = uk_ReadDeviceId(ctx, id);
    if (rc != UKLR_OK) {
        // Without the identifier no key can be derived: the set-up fails.
        uktrace::Write("---->device identifier\n");
        return rc;
    }
    TokenKeys keys;
    DeriveTokenKeys(id, keys.x);
    Secret16 k2, k1, k3;
    keys.Pair(0, k2.b);
    keys.Pair(2, k1.b);
    keys.Pair(4, k3.b);
    // The order is create the MF, select it, install the issuer key, then authenticate with that
    // same key. The second and transport keys are installed only after external authentication
    // succeeds.
    rc = SendMfCommand(ctx, 0xE0);
    if (rc == UKLR_OK) rc = SendMfCommand(ctx, 0xA4);
    if (rc == UKLR_OK) rc = InstallKey(ctx, kKeyIssuer, 0x01, k2.b);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd\n");
        return rc;
    }
    rc = uk_ExterAuth(ctx, kKeyIssuer, k2.b, 16);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_ExterAuth\n");
        return rc;
    }
    rc = InstallKey(ctx, kKeySecond, 0x01, k1.b);
    // The transport key gets usage 0x03 while the other two get 0x01.
    if (rc == UKLR_OK) rc = InstallKey(ctx, kKeyTransport, 0x03, k3.b);
    if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd\n");
    return rc;
}

uint32_t uk_CleanCerts(UkTokenContext* ctx, void* progressWnd) {
    const uint8_t zeros[128] = {};
    for (uint8_t i = 0; i < 8; ++i) {
        // A failed selection is only traced, and the write still runs.
        if (uk_SelectFid(ctx, 0x05, i) != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        // Each of the eight files gets 128 zero bytes at offset 0, followed by one progress tick.
        uint32_t rc = uk_WriteFile(ctx, 0, zeros, sizeof zeros);
        if (rc != UKLR_OK) {
            uktrace::Write("---->WriteFile(ef01).......\n");
            return rc;
        }
        Progress(progressWnd);
    }
    return UKLR_OK;
}

uint32_t uk_InitTokenFile(UkTokenContext* ctx, const uint8_t* soPin, uint32_t soPinLen,
                          uint32_t soMaxTries, const uint8_t* userPin, uint32_t userPinLen,
                          uint32_t userMaxTries, const char* label, void* progressWnd) {
    const SuiteSettings& s = SuiteSettings_Get();
    uint8_t user[kMaxPin], so[kMaxPin];
    struct Wipe {
        uint8_t* a;
        uint8_t* b;
        ~Wipe() {
            soft_wipe(a, kMaxPin);
            soft_wipe(b, kMaxPin);
        }
    } wipe{user, so};
    // A null or empty PIN falls back to the factory PIN from the settings, and every PIN is cut to
    // 16 bytes: a 20-byte PIN keeps its first 16.
    auto take = [](const uint8_t* given, uint32_t len, const std::string& fallback, uint8_t* out) {
        if (given == nullptr || len == 0) {
            given = reinterpret_cast<const uint8_t*>(fallback.data());
            len = static_cast<uint32_t>(fallback.size());
        }
        len = len > kMaxPin ? kMaxPin : len;
        std::memcpy(out, given, len);
        return len;
    };
    const uint32_t user_len = take(userPin, userPinLen, s.factoryUserPin, user);
    const uint32_t so_len = take(soPin, soPinLen, s.factorySoPin, so);
    // A limit of 0 becomes 6, and the value is then narrowed to one byte.
    const uint8_t user_tries =
        static_cast<uint8_t>(userMaxTries == 0 ? kDefaultTries : userMaxTries);
    const uint8_t so_tries = static_cast<uint8_t>(soMaxTries == 0 ? kDefaultTries : soMaxTries);

    // 1, 2: issuer keys, then the session.
    Progress(progressWnd);
    uint32_t rc = uk_InitIssuerKeys(ctx);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_InitIssuerKeys......\n");
        return rc;
    }
    Progress(progressWnd);
    // The session must be opened before the PINs are created. Its result is not checked, since
    // uk_SelectAPPDF always reports success.
    uk_SelectAPPDF(ctx);

    // 3, 4: the PINs.
    uint8_t attrs[15];
    // PIN identifier 1 is the user PIN and identifier 2 the SO PIN; they are created in that
    // order.
    PinAttributes(1, user_tries, attrs);
    rc = uk_CreatePIN(ctx, attrs, user, user_len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->CreatePIN(USER PIN)......\n");
        return rc;
    }
    Progress(progressWnd);
    PinAttributes(2, so_tries, attrs);
    rc = uk_CreatePIN(ctx, attrs, so, so_len);
    if (rc != UKLR_OK) {
        uktrace::Write("---->CreatePIN(df01/PIN5)......\n");
        return rc;
    }
    Progress(progressWnd);

    // 5: the index file, a record file of 8 records of 273 bytes.
    UkFileCreateInfo index{};
    index.flags = 0x23;
    index.kind = kUkFileRecord;
    index.algOrType = 0x05;
    index.index = 0x09;
    // The record size is big-endian: 0x01 0x11 is 273 bytes.
    index.recordSize[0] = 0x01;
    index.recordSize[1] = 0x11;
    index.recordCount = 8;
    rc = uk_CreateCOSFile(ctx, &index);
    if (rc != UKLR_OK) {
        uktrace::Write("---->CreateCOSFile(DF01/PIN)......\n");
        return rc;
    }

    // 6..9: key files and certificate files.
    Progress(progressWnd);
    // The session is reopened before the key files are created.
    uk_SelectAPPDF(ctx);
    const uint8_t kPrivate[4] = {0x00, 0xFF, 0x01, 0x01};
    const uint8_t kOpen[4] = {0x00, 0x00, 0x00, 0x00};
    // For RSA and then SM2, each of the indices 0..7 gets a private-key file with restricted
    // attributes followed by a public-key file with open ones, so 32 files in all.
    for (uint8_t alg : {static_cast<uint8_t>(kUkAlgRsa), static_cast<uint8_t>(kUkAlgSm2)}) {
        for (uint8_t i = 0; i < 8; ++i) {
            rc = CreateFile(ctx, kUkFilePrivateKey, alg, i, kPrivate);
            if (rc == UKLR_OK) {
                Progress(progressWnd);
                rc = CreateFile(ctx, kUkFilePublicKey, alg, i, kOpen);
            }
            if (rc != UKLR_OK) {
                uktrace::Write("---->CreateCOSFile(DF01/PIN)......\n");
                return rc;
            }
            Progress(progressWnd);
        }
    }
    // Eight binary files, indices 0..7, use the open attributes.
    for (uint8_t i = 0; i < 8; ++i) {
        rc = CreateFile(ctx, kUkFileBinary, 0, i, kOpen);
        if (rc != UKLR_OK) {
            uktrace::Write("---->CreateCOSFile(DF01/PIN)......\n");
            return rc;
        }
        Progress(progressWnd);
    }

    // 10: the data-object file, when the token has room for it.
    const uint8_t kDataObject[4] = {0x00, 0x00, 0x01, 0x00};
    // A failed creation silently skips the whole data-object step.
    if (CreateFile(ctx, kUkFileDataObject, 0, 0, kDataObject) == UKLR_OK) {
        Progress(progressWnd);
        // The user PIN logs in before the writes; its result is not checked.
        uk_Login(ctx, 1, user, user_len);
        if (uk_SelectFid(ctx, 0x07, 0x00) != UKLR_OK)
            uktrace::Write("---->uk_SelectFile(Data Object)\n");
        const uint8_t zeros[128] = {};
        rc = uk_WriteLargeFile(ctx, 0, zeros, sizeof zeros);
        // Two 128-byte zero blocks are written, at offset 0 and at offset 0x7800.
        if (rc == UKLR_OK) rc = uk_WriteLargeFile(ctx, 0x7800, zeros, sizeof zeros);
        if (rc != UKLR_OK) {
            uktrace::Write("---->WriteFile(Data Object).......\n");
            return rc;
        }
        Progress(progressWnd);
    }

    // 11: the label.
    if (uk_SelectFid(ctx, 0x05, 0x09) != UKLR_OK) uktrace::Write("---->uk_SelectFile(ef01)\n");
    uint8_t text[128] = {};
    const char* l = label != nullptr ? label : kDefaultLabel;
    std::memcpy(text, l, ::strnlen(l, 63));
    rc = uk_WriteFile(ctx, 0x0900, text, sizeof text);
    if (rc != UKLR_OK) {
        uktrace::Write("---->WriteFile(ef01).......\n");
        return rc;
    }
    Progress(progressWnd);

    // 12: empty certificate files.
    rc = uk_CleanCerts(ctx, progressWnd);
    if (rc != UKLR_OK) uktrace::Write("---->uk_CleanCerts.......\n");
    return rc;
}

uint32_t uk_DeleteMF(UkTokenContext* ctx) {
    // The master file must be selectable; otherwise nothing is erased.
    uint32_t rc = uk_SelectFid(ctx, 0x08, 0x00);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd \n");
        uktrace::Write("---->uk_SelectFile(MF)\n");
        return rc;
    }
    uint8_t id[8];
    rc = uk_ReadDeviceId(ctx, id);
    // With the identifier, the issuer pair authenticates and the MF is reselected through the same
    // 0xA4 command used at set-up, before the erase.
    if (rc == UKLR_OK) {
        TokenKeys keys;
        DeriveTokenKeys(id, keys.x);
        Secret16 k2;
        keys.Pair(0, k2.b);
        rc = uk_ExterAuth(ctx, kKeyIssuer, k2.b, 16);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_ExterAuth\n");
            return rc;
        }
        rc = SendMfCommand(ctx, 0xA4);
        if (rc != UKLR_OK) return rc;
    } else if ((rc & 0xFFFF0000u) != 0x80000000u) {
        return rc;  // the token did not answer at all
    }
    const uint8_t erase[5] = {0xB0, 0x63, 0x00, 0x00, 0x00};
    UkAnswer ans;
    // The erase command has no data part and a zero Lc.
    rc = uk_Transmit(ctx, erase, sizeof erase, &ans);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_dev_SendAPDUCmd\n");
        return rc;
    }
    ClearSessionKey(ctx);  // the token has ended its session
    return UKLR_OK;
}

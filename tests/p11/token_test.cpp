// Tokens in slots through a stand-in token behind the bound SKF table:
// token information bytes, the mechanism table, sessions and their states,
// login and the PIN replay, PIN changes, token initialisation and a token
// pulled with sessions open.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/lib_object.h"
#include "attrstore/p11_attr_image.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "device/ulvar_test_view.h"
#include "include/cryptoki.h"
#include "slot/slot_token_obj.h"
#include "include/p11_vendor.h"
#include "p11_test_util.h"

namespace {

using p11test::FakeDevices;

// One token as the stand-in SKF functions see it.
struct Tok {
    std::string label, serial;
    std::vector<std::string> apps;
    std::vector<std::string> files;                         // of every application, as listed
    std::map<std::string, std::vector<std::string>> conts;  // by application
    std::string openApp;                                    // the last one opened
    std::vector<std::uint8_t> attrFile;                     // "P11_Attr_V1"
    int attrWrites = 0, attrReads = 0;
    int devInfoFailures = 0;  // SKF_GetDevInfo calls still to fail
    std::string so, user;
    ULONG soRetry = 10, userRetry = 10;
    ULONG storage = 1;
    bool devAuthOk = true;
    int verifies = 0, objIdOn = 0, deletes = 0, unblocks = 0, openApps = 0;
};
Tok tok;

HAPPLICATION kApp = reinterpret_cast<HAPPLICATION>(0x55);

ULONG PutList(const std::vector<std::string>& names, LPSTR buf, ULONG* size) {
    std::string all;
    for (const std::string& n : names) all += n + '\0';
    all += '\0';
    if (buf == nullptr) {
        *size = all.size();
        return SAR_OK;
    }
    if (*size < all.size()) return SAR_BUFFER_TOO_SMALL;
    std::memcpy(buf, all.data(), all.size());
    *size = all.size();
    return SAR_OK;
}

// Checks a PIN against its retry counter.
ULONG Check(const std::string& want, ULONG& retry, const char* given) {
    if (retry == 0) return SAR_PIN_LOCKED;
    if (want != given) return --retry == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    retry = 10;
    return SAR_OK;
}

ULONG UKey(DEVHANDLE, UKeyInfo* i) {
    std::memset(i, 0, sizeof *i);
    i->ulStorageMode = tok.storage;
    return SAR_OK;
}
ULONG EnumApp(DEVHANDLE, LPSTR b, ULONG* s) { return PutList(tok.apps, b, s); }
ULONG OpenApp(DEVHANDLE, LPSTR name, HAPPLICATION* h) {
    for (const std::string& a : tok.apps)
        if (a == name) {
            tok.openApp = a;
            ++tok.openApps;
            *h = kApp;
            return SAR_OK;
        }
    return SAR_APPLICATION_NOT_EXISTS;
}
ULONG CloseApp(HAPPLICATION) {
    --tok.openApps;
    return SAR_OK;
}
ULONG DevInfo(DEVHANDLE, DEVINFO* d) {
    if (tok.devInfoFailures > 0 && tok.devInfoFailures-- > 0) return SAR_FAIL;
    std::memset(d, 0, sizeof *d);
    std::memcpy(d->Label, tok.label.data(), std::min<std::size_t>(tok.label.size(), 32));
    std::memcpy(d->SerialNumber, tok.serial.data(), std::min<std::size_t>(tok.serial.size(), 32));
    d->HWVersion = {1, 2};
    d->FirmwareVersion = {3, 4};
    return SAR_OK;
}
ULONG Verify(HAPPLICATION, ULONG type, LPSTR pin, ULONG*) {
    ++tok.verifies;
    return type == 0 ? Check(tok.so, tok.soRetry, pin) : Check(tok.user, tok.userRetry, pin);
}
ULONG Change(HAPPLICATION, ULONG type, LPSTR oldPin, LPSTR newPin, ULONG*) {
    ULONG r =
        type == 0 ? Check(tok.so, tok.soRetry, oldPin) : Check(tok.user, tok.userRetry, oldPin);
    if (r == SAR_OK) (type == 0 ? tok.so : tok.user) = newPin;
    return r;
}
ULONG Unblock(HAPPLICATION, LPSTR admin, LPSTR newUser, ULONG*) {
    ++tok.unblocks;
    ULONG r = Check(tok.so, tok.soRetry, admin);
    if (r == SAR_OK) {
        tok.user = newUser;
        tok.userRetry = 10;
    }
    return r;
}
ULONG CreateApp(DEVHANDLE, LPSTR name, LPSTR so, DWORD, LPSTR user, DWORD, DWORD, HAPPLICATION* h) {
    tok.apps = {name};
    tok.so = so;
    tok.user = user;
    tok.soRetry = tok.userRetry = 10;
    ++tok.openApps;
    *h = kApp;
    return SAR_OK;
}
ULONG DeleteApp(DEVHANDLE, LPSTR name) {
    for (auto it = tok.apps.begin(); it != tok.apps.end(); ++it)
        if (*it == name) {
            tok.apps.erase(it);
            return SAR_OK;
        }
    return SAR_APPLICATION_NOT_EXISTS;
}
ULONG SetLabel(DEVHANDLE, LPSTR l) {
    tok.label = l;
    return SAR_OK;
}
ULONG Random(DEVHANDLE, BYTE* b, ULONG n) {
    std::memset(b, 7, n);
    return SAR_OK;
}
ULONG SymKey(DEVHANDLE, BYTE*, ULONG, HANDLE* h) {
    *h = kApp;
    return SAR_OK;
}
ULONG EncInit(HANDLE, BLOCKCIPHERPARAM) { return SAR_OK; }
ULONG Enc(HANDLE, BYTE*, ULONG n, BYTE*, ULONG* out) {
    *out = n;
    return SAR_OK;
}
ULONG CloseH(HANDLE) { return SAR_OK; }
ULONG DevAuth(DEVHANDLE, BYTE*, ULONG) { return tok.devAuthOk ? SAR_OK : SAR_FAIL; }
ULONG EnumFiles(HAPPLICATION, LPSTR b, ULONG* s) {
    std::vector<std::string> f = tok.files;
    if (!tok.attrFile.empty() && tok.openApp == tok.apps.front()) f.push_back("P11_Attr_V1");
    return PutList(f, b, s);
}
ULONG EnumConts(HAPPLICATION, LPSTR b, ULONG* s) { return PutList(tok.conts[tok.openApp], b, s); }
ULONG CreateAttr(HAPPLICATION, LPSTR, ULONG size, ULONG, ULONG) {
    tok.attrFile.assign(size, 0);
    return SAR_OK;
}
ULONG ReadAttr(HAPPLICATION, LPSTR, ULONG off, ULONG size, BYTE* out, ULONG* got) {
    if (off != 0 || tok.attrFile.empty()) return SAR_FAIL;
    ++tok.attrReads;
    *got = std::min<ULONG>(size, tok.attrFile.size());
    std::memcpy(out, tok.attrFile.data(), *got);
    return SAR_OK;
}
ULONG WriteAttr(HAPPLICATION, LPSTR, ULONG off, BYTE* data, ULONG size) {
    if (off != 0 || size > tok.attrFile.size()) return SAR_FAIL;
    std::memcpy(tok.attrFile.data(), data, size);
    ++tok.attrWrites;
    return SAR_OK;
}
ULONG ObjIdOn(HAPPLICATION) {
    ++tok.objIdOn;
    return SAR_OK;
}
ULONG DelFile(HAPPLICATION, LPSTR) {
    ++tok.deletes;
    return SAR_OK;
}

void Install() {
    namespace sl = kv::skf::slot;
    kv::skf::SKFFunctionList* t = p11test::BoundTable();
    auto put = [t](std::size_t s, auto fn) { t->slot[s] = reinterpret_cast<void*>(fn); };
    put(sl::SKF_GetUKeyInfo, &UKey);
    put(sl::SKF_EnumApplication, &EnumApp);
    put(sl::SKF_OpenApplication, &OpenApp);
    put(sl::SKF_CloseApplication, &CloseApp);
    put(sl::SKF_GetDevInfo, &DevInfo);
    put(sl::SKF_VerifyPIN, &Verify);
    put(sl::SKF_ChangePIN, &Change);
    put(sl::SKF_UnblockPIN, &Unblock);
    put(sl::SKF_CreateApplication, &CreateApp);
    put(sl::SKF_DeleteApplication, &DeleteApp);
    put(sl::SKF_SetLabel, &SetLabel);
    put(sl::SKF_GenRandom, &Random);
    put(sl::SKF_SetSymmKey, &SymKey);
    put(sl::SKF_EncryptInit, &EncInit);
    put(sl::SKF_Encrypt, &Enc);
    put(sl::SKF_CloseHandle, &CloseH);
    put(sl::SKF_DevAuth, &DevAuth);
    put(sl::SKF_EnumFiles, &EnumFiles);
    put(sl::SKF_P11UseObjIDOn, &ObjIdOn);
    put(sl::SKF_DeleteFile, &DelFile);
    put(sl::SKF_EnumContainer, &EnumConts);
    put(sl::SKF_CreateFile, &CreateAttr);
    put(sl::SKF_ReadFile, &ReadAttr);
    put(sl::SKF_WriteFile, &WriteAttr);
}

CK_UTF8CHAR* U(const std::string& s) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.c_str()));
}

const std::string kSo = "admin123", kUser = "user1234";

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        tok = Tok{};
        tok.label = "Mine";
        tok.serial = "SN00000001";
        tok.apps = {"APP1"};
        tok.so = kSo;
        tok.user = kUser;
        p11test::InstallFakeDevices({"TOKEN01"});
        ASSERT_NE(p11test::BoundTable(), nullptr);
        Install();
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override {
        C_Finalize(nullptr);
        EXPECT_EQ(tok.openApps, 0) << "an application was left open";
        p11test::InstallFakeDevices({});
    }
    CK_SESSION_HANDLE Open(CK_FLAGS flags) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(1, flags | CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    CK_STATE State(CK_SESSION_HANDLE h) {
        CK_SESSION_INFO i{};
        return C_GetSessionInfo(h, &i) == CKR_OK ? i.state : ~0UL;
    }
};

TEST_F(TokenTest, TokenInformationBytes) {
    struct Case {
        std::string label, serial, wantLabel, wantSerial;
    } cases[] = {
        {std::string(31, 'L'), "0123456789", std::string(31, 'L') + " ", "0123456789      "},
        {std::string(32, 'M'), "01234567890123456789", std::string(32, 'M'), "4567890123456789"},
        {std::string(40, 'N'), std::string(32, 'S'), std::string(32, 'N'), std::string(16, 'S')},
    };
    for (const Case& c : cases) {
        tok.label = c.label;
        tok.serial = c.serial;
        CK_TOKEN_INFO ti;
        std::memset(&ti, 0xEE, sizeof ti);
        ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.label), 32), c.wantLabel);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.serialNumber), 16), c.wantSerial);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.manufacturerID), 32),
                  "Brenvo Secure Token Co. Ltd.    ");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(ti.model), 16), "model           ");
        EXPECT_EQ(ti.flags, 0x40DUL);
        EXPECT_EQ(ti.ulMaxSessionCount, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(ti.ulFreePrivateMemory, CK_UNAVAILABLE_INFORMATION);
        EXPECT_EQ(ti.ulMinPinLen, 6UL);
        EXPECT_EQ(ti.ulMaxPinLen, 16UL);
        EXPECT_EQ(ti.hardwareVersion.minor, 2);
        EXPECT_EQ(ti.firmwareVersion.major, 3);
    }
    // The slot's own counts go into the information.
    CK_SESSION_HANDLE ro = Open(0), rw = Open(CKF_RW_SESSION);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.ulSessionCount, 2UL);
    EXPECT_EQ(ti.ulRwSessionCount, 1UL);
    EXPECT_EQ(C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(C_CloseSession(rw), CKR_OK);
    EXPECT_EQ(C_GetTokenInfo(2, &ti), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_GetTokenInfo(9, &ti), CKR_SLOT_ID_INVALID);
}

TEST_F(TokenTest, ModifyTokenLabelChecksItsArgumentsAndSlotThenRefuses) {
    CK_UTF8CHAR label[33] = "new label";
    CK_TOKEN_INFO before{}, after{};
    ASSERT_EQ(C_GetTokenInfo(1, &before), CKR_OK);
    struct Case {
        CK_SLOT_ID slot;
        CK_UTF8CHAR_PTR label;
        CK_RV expect;
    } cases[] = {
        // The label cannot be changed alone: no success without effect.
        {1, label, CKR_FUNCTION_NOT_SUPPORTED},
        {2, label, CKR_FUNCTION_NOT_SUPPORTED},  // a slot without a token
        {1, nullptr, CKR_ARGUMENTS_BAD},
        {9, nullptr, CKR_ARGUMENTS_BAD},  // arguments before the slot
        {0, label, CKR_SLOT_ID_INVALID},
        {9, label, CKR_SLOT_ID_INVALID},
    };
    for (const Case& c : cases)
        EXPECT_EQ(C_ModifyTokenLabel(c.slot, c.label), c.expect)
            << "slot " << c.slot << (c.label ? "" : " null");
    ASSERT_EQ(C_GetTokenInfo(1, &after), CKR_OK);
    EXPECT_EQ(std::memcmp(before.label, after.label, sizeof before.label), 0);
    // Not initialised: the argument check still comes first.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(C_ModifyTokenLabel(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_ModifyTokenLabel(1, label), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

TEST_F(TokenTest, MechanismListAndInformation) {
    const std::vector<CK_MECHANISM_TYPE> want = {CKM_RSA_PKCS_KEY_PAIR_GEN,
                                                 CKM_RSA_PKCS,
                                                 CKM_RSA_X_509,
                                                 CKM_SHA1_RSA_PKCS,
                                                 CKM_SHA256_RSA_PKCS,
                                                 CKM_SM2_KEY_PAIR_GEN,
                                                 CKM_SM2_CRYPT,
                                                 CKM_SM2_SIGN_VERIFY,
                                                 CKM_SM2_SM3_SIGN_VERIFY,
                                                 CKM_DES_KEY_GEN,
                                                 CKM_DES_ECB,
                                                 CKM_DES_CBC,
                                                 CKM_DES_CBC_PAD,
                                                 CKM_DES2_KEY_GEN,
                                                 CKM_DES3_KEY_GEN,
                                                 CKM_DES3_ECB,
                                                 CKM_DES3_CBC,
                                                 CKM_DES3_CBC_PAD,
                                                 CKM_SHA_1,
                                                 CKM_SHA256,
                                                 CKM_SM3};
    CK_ULONG n = 3;
    CK_MECHANISM_TYPE few[3];
    EXPECT_EQ(C_GetMechanismList(1, few, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, want.size());
    std::vector<CK_MECHANISM_TYPE> got(n);
    ASSERT_EQ(C_GetMechanismList(1, got.data(), &n), CKR_OK);
    EXPECT_EQ(got, want);
    EXPECT_EQ(C_GetMechanismList(1, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    struct Case {
        CK_MECHANISM_TYPE type;
        CK_RV rv;
        CK_ULONG minKey, maxKey;
        CK_FLAGS flags;
    } cases[] = {
        {CKM_RSA_PKCS, CKR_OK, 1024, 2048, 0x63B00},
        {CKM_SM2_CRYPT, CKR_OK, 256, 256, CKF_ENCRYPT | CKF_DECRYPT},
        {CKM_SM2_SM3_SIGN_VERIFY, CKR_OK, 256, 256, CKF_SIGN | CKF_VERIFY},
        {CKM_DES3_CBC, CKR_OK, 16, 24, 0x60300},
        {CKM_SM3, CKR_OK, 0, 0, CKF_DIGEST},
        {CKM_RSA_9796, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_MD5_RSA_PKCS, CKR_MECHANISM_INVALID, 0, 0, 0},
        {CKM_SM2_SM3_CRYPT, CKR_MECHANISM_INVALID, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CK_MECHANISM_INFO mi{};
        EXPECT_EQ(C_GetMechanismInfo(1, c.type, &mi), c.rv) << c.type;
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(mi.ulMinKeySize, c.minKey) << c.type;
        EXPECT_EQ(mi.ulMaxKeySize, c.maxKey) << c.type;
        EXPECT_EQ(mi.flags, c.flags) << c.type;
        EXPECT_EQ(mi.flags & CKF_VERIFY_RECOVER, 0UL);
    }
}

TEST_F(TokenTest, SessionStatesFollowTheSlotsLogin) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_Login(1, 2, U(kUser), 8), CKR_USER_TYPE_INVALID);
    EXPECT_EQ(C_OpenSession(1, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);

    CK_SESSION_HANDLE ro = Open(0), rw = Open(CKF_RW_SESSION);
    CK_SESSION_INFO info{};
    ASSERT_EQ(C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.slotID, 1UL);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0UL);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_Login(rw, CKU_SO, U(kSo), 8), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_EQ(C_Login(rw, CKU_USER, U("12345"), 5), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(C_Login(rw, CKU_USER, U(std::string(17, '1')), 17), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(tok.verifies, 0);

    ASSERT_EQ(C_Login(ro, CKU_USER, U(kUser), 8), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(State(rw), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(State(Open(0)), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(C_Login(rw, CKU_SO, U(kSo), 8), CKR_SESSION_READ_ONLY_EXISTS);
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);

    // The SO logs in once no read-only session is open.
    EXPECT_EQ(C_CloseAllSessions(0), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(C_GetSessionInfo(ro, &info), CKR_SESSION_HANDLE_INVALID);
    rw = Open(CKF_RW_SESSION);
    ASSERT_EQ(C_Login(rw, CKU_SO, U(kSo), 8), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    EXPECT_EQ(State(Open(CKF_RW_SESSION)), CKS_RW_SO_FUNCTIONS);
    // One role at a time.
    EXPECT_EQ(C_Login(rw, CKU_USER, U(kUser), 8), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(C_CloseSession(rw), CKR_OK);
    EXPECT_EQ(C_CloseSession(rw), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseSession(0), CKR_ARGUMENTS_BAD);
    // Closing the last session logs everybody out.
    ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(State(Open(0)), CKS_RO_PUBLIC_SESSION);
}

TEST_F(TokenTest, PinsAndTheirReplay) {
    CK_SESSION_HANDLE rw = Open(CKF_RW_SESSION);
    EXPECT_EQ(C_Login(rw, CKU_USER, U("wrong123"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(tok.userRetry, 9UL);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);

    // C_SetPIN of a logged-in user: the next replay presents the new PIN.
    ASSERT_EQ(C_Login(rw, CKU_USER, U(kUser), 8), CKR_OK);
    ASSERT_EQ(C_SetPIN(rw, U(kUser), 8, U("newpin99"), 8), CKR_OK);
    EXPECT_EQ(tok.user, "newpin99");
    ASSERT_EQ(C_SetPIN(rw, U("newpin99"), 8, U(kUser), 8), CKR_OK);

    // Another program changes the PIN: the replay fails once, the role is
    // logged out everywhere and the token's counter drops by one only.
    tok.user = "other999";
    CK_SESSION_HANDLE ro = Open(0);
    EXPECT_EQ(State(ro), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(C_SetPIN(rw, U(kUser), 8, U("again123"), 8), CKR_PIN_INCORRECT);
    EXPECT_EQ(tok.userRetry, 9UL);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(State(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_SetPIN(ro, U(kUser), 8, U("again123"), 8), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(C_CloseSession(ro), CKR_OK);

    // C_InitPIN: the SO resets a locked user PIN without spending a user retry.
    tok.userRetry = 0;
    EXPECT_EQ(C_InitPIN(rw, U(kUser), 8), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(C_InitPIN(0, U(kUser), 8), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(C_Login(rw, CKU_SO, U(kSo), 8), CKR_OK);
    EXPECT_EQ(C_InitPIN(rw, U("12345"), 5), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(C_InitPIN(rw, U("fresh123"), 8), CKR_OK);
    EXPECT_EQ(tok.user, "fresh123");
    EXPECT_EQ(tok.userRetry, 10UL);
    EXPECT_EQ(tok.unblocks, 1);
    // The SO's own PIN through C_SetPIN.
    ASSERT_EQ(C_SetPIN(rw, U(kSo), 8, U("admin999"), 8), CKR_OK);
    EXPECT_EQ(tok.so, "admin999");
    ASSERT_EQ(C_Logout(rw), CKR_OK);
    EXPECT_EQ(C_Login(rw, CKU_USER, U("fresh123"), 8), CKR_OK);
}

TEST_F(TokenTest, InitialisationChecksFirstAndStartsAfresh) {
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "T", 1);
    tok.apps = {"APP1", "APP2"};
    tok.files = {"F1@id1", "F2"};
    EXPECT_EQ(C_InitToken(1, U(kSo), 0, label), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_InitToken(1, U("12345"), 5, label), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(C_InitToken(1, U(std::string(17, '1')), 17, label), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(C_InitToken(1, U("wrong123"), 8, label), CKR_PIN_INCORRECT);
    tok.devAuthOk = false;
    // A refused device authentication: a standard code, never a vendor one.
    const CK_RV refused = C_InitToken(1, U(kSo), 8, label);
    EXPECT_NE(refused, CKR_OK);
    EXPECT_LT(refused, CKR_VENDOR_DEFINED);
    tok.devAuthOk = true;
    EXPECT_EQ(tok.apps.size(), 2u) << "the token was touched";
    {
        CK_SESSION_HANDLE h = Open(0);
        EXPECT_EQ(C_InitToken(1, U(kSo), 8, label), CKR_SESSION_EXISTS);
        C_CloseSession(h);
    }
    tok.objIdOn = 0;
    ASSERT_EQ(C_InitToken(1, U(kSo), 8, label), CKR_OK);
    EXPECT_EQ(tok.apps, std::vector<std::string>{"REVA-Zuzivezudiz"});
    EXPECT_EQ(tok.label, std::string("T") + std::string(31, ' '));
    EXPECT_EQ(tok.user, "907142");
    EXPECT_EQ(tok.deletes, 4);  // two files in each of two applications
    // The open lists containers and files of each application (4); the
    // initialisation lists each one's files and deletes each file (6).
    EXPECT_EQ(tok.objIdOn, 4 + 6);
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.label[0], 'T');

    // A token without application opens and can be initialised again.
    C_Finalize(nullptr);
    tok.apps.clear();
    tok.files.clear();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.flags & CKF_TOKEN_INITIALIZED, 0UL);
    CK_SESSION_HANDLE h = Open(0);
    EXPECT_NE(C_Login(h, CKU_USER, U(kUser), 8), CKR_OK);
    C_CloseSession(h);
    ASSERT_EQ(C_InitToken(1, U(kSo), 8, label), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(ti.flags, 0x40DUL);
}

TEST_F(TokenTest, TokenPulledEndsItsSessionsAndLogin) {
    CK_SESSION_HANDLE rw = Open(CKF_RW_SESSION);
    ASSERT_EQ(C_Login(rw, CKU_USER, U(kUser), 8), CKR_OK);
    // Out and back between two enumerations: the old context no longer
    // answers, the token is opened afresh and the login is gone.
    CK_ULONG n = 0;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    tok.devInfoFailures = 1;
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(State(rw), CKS_RW_PUBLIC_SESSION);
    ASSERT_EQ(C_Login(rw, CKU_USER, U(kUser), 8), CKR_OK);
    {
        std::lock_guard<std::mutex> g(FakeDevices::lock);
        FakeDevices::names.clear();
    }
    for (int i = 0; i < 4; ++i) ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0UL);
    CK_SESSION_INFO info;
    EXPECT_EQ(C_GetSessionInfo(rw, &info), CKR_SESSION_HANDLE_INVALID);
    {
        std::lock_guard<std::mutex> g(FakeDevices::lock);
        FakeDevices::names = {"TOKEN01"};
    }
    for (int i = 0; i < 4; ++i) ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    ASSERT_EQ(n, 1UL);
    CK_SLOT_ID id = 0;
    n = 1;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, &id, &n), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(State(h), CKS_RO_PUBLIC_SESSION);
}

// The attribute image of the open token in slot 1.
const p11attr::P11AttrImage* ImageOfSlot1() {
    CSlotTokenObj* slot = GetP11lib()->GetSlot(1);
    auto* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    return slot != nullptr && dev != nullptr ? UlvarTestView::AttrImage(slot->TokenCtx()) : nullptr;
}

std::vector<std::pair<std::string, std::string>> Records(const p11attr::P11AttrImage& img) {
    std::vector<std::pair<std::string, std::string>> out;
    for (std::size_t i = 0; i < p11attr::kConts; ++i)
        if (img.contUsed[i] == 1)
            out.emplace_back(p11attr::FieldText(img.conts[i].name),
                             p11attr::FieldText(img.conts[i].app));
    return out;
}

TEST_F(TokenTest, AttributeStoreInEachMode) {
    using Recs = std::vector<std::pair<std::string, std::string>>;
    CK_TOKEN_INFO ti;
    // Object-id mode: the image is made from the listed names at every open.
    tok.apps = {"APP1", "APP2"};
    tok.conts["APP1"] = {std::string("Key1@\x03"
                                     "abc@OneApp@2@0",
                                     20),
                         "Plain"};
    tok.conts["APP2"] = {"Plain"};
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    const p11attr::P11AttrImage* img = ImageOfSlot1();
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(Records(*img), (Recs{{"Key1", "APP1"}, {"Plain", "APP1"}, {"Plain", "APP2"}}));
    EXPECT_EQ(img->conts[0].idLen, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(img->conts[0].id), 3), "abc");
    EXPECT_EQ(img->conts[0].tokenIndex, 2);
    EXPECT_EQ(img->conts[1].idLen, 0);  // an object without CKA_ID

    // Attribute-file mode: records survive, vanished ones go, new ones come
    // from the names, more than four are left out; one write per open.
    C_Finalize(nullptr);
    tok.storage = 17;
    tok.conts["APP1"] = {"A", "B"};
    tok.conts["APP2"] = {"A"};
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(tok.attrWrites, 1);
    ASSERT_EQ(tok.attrFile.size(), p11attr::kImageSize);
    EXPECT_EQ(p11attr::CheckImage(tok.attrFile.data(), tok.attrFile.size()), p11attr::Check::Ok);
    // A new session beside an open one reads the image again; finding
    // nothing to change, it writes nothing.
    CK_SESSION_HANDLE held = 0, next = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &held), CKR_OK);
    const int reads = tok.attrReads;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &next), CKR_OK);
    EXPECT_GT(tok.attrReads, reads);
    EXPECT_EQ(tok.attrWrites, 1);
    C_Finalize(nullptr);
    tok.conts["APP1"] = {"B", "C", "D", "E", "F"};  // A deleted, four made elsewhere
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    ASSERT_NE(ImageOfSlot1(), nullptr);
    EXPECT_EQ(Records(*ImageOfSlot1()),
              (Recs{{"C", "APP1"}, {"B", "APP1"}, {"A", "APP2"}, {"D", "APP1"}}));

    // A damaged stored image keeps the token closed.
    C_Finalize(nullptr);
    tok.attrFile[9] = 5;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    EXPECT_NE(C_GetTokenInfo(1, &ti), CKR_OK);
    // A file of zeros (made, its first write cut) holds no image: it is
    // built again from the names and stored.
    C_Finalize(nullptr);
    std::fill(tok.attrFile.begin(), tok.attrFile.end(), 0);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(p11attr::CheckImage(tok.attrFile.data(), tok.attrFile.size()), p11attr::Check::Ok);
    ASSERT_NE(ImageOfSlot1(), nullptr);
    EXPECT_EQ(Records(*ImageOfSlot1()).size(), 4u);

    // Temporary-file mode: a missing file is a new image, written per user
    // and token with mode 0600.
    C_Finalize(nullptr);
    kv_test::TempFolder tmp;
    ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    tok.storage = 0;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    const std::string path = tmp.path() + "/kvp11a_347a_1007_287a_" + std::to_string(::getuid()) +
                             "_" + tok.serial + ".img";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(p11attr::kImageSize));
    C_Finalize(nullptr);
    ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(AttrImage, NewImageTablesAndDamage) {
    p11attr::P11AttrImage img;
    p11attr::NewImage(img);
    const auto* b = reinterpret_cast<const std::uint8_t*>(&img);
    const std::uint8_t head[] = {1, 0x28, 0x7A, 4, 1, 0x63, 8, 0, 0x83, 4, 0, 0, 0, 0, 8};
    EXPECT_EQ(std::memcmp(b, head, sizeof head), 0);
    for (std::size_t i = sizeof head; i < p11attr::kImageSize; ++i) ASSERT_EQ(b[i], 0) << i;

    // One name in two applications: two records; deleting one leaves the other.
    p11attr::ContRecord r{};
    p11attr::PutField(r.name, "Same");
    p11attr::PutField(r.app, "APP1");
    EXPECT_EQ(p11attr::CreateCont(img, r), 0);
    p11attr::PutField(r.app, "APP2");
    EXPECT_EQ(p11attr::CreateCont(img, r), 1);
    EXPECT_TRUE(p11attr::DeleteCont(img, "Same", "APP2"));
    EXPECT_EQ(p11attr::FindCont(img, "Same", "APP1"), 0);
    EXPECT_EQ(p11attr::FindCont(img, "Same", "APP2"), -1);
    // A 32-character application name fills its field and is found again.
    const std::string app32(32, 'W');
    p11attr::PutField(r.app, app32);
    EXPECT_EQ(p11attr::FieldText(r.app), app32);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(p11attr::CreateCont(img, r), i);
    EXPECT_EQ(p11attr::FindCont(img, "Same", app32), 1);
    const p11attr::P11AttrImage before = img;
    EXPECT_EQ(p11attr::CreateCont(img, r), -1);  // a fifth is refused, nothing changed
    EXPECT_EQ(std::memcmp(&before, &img, sizeof img), 0);

    struct Case {
        std::size_t offset;
        std::uint8_t value;
        p11attr::Check want;
    } cases[] = {
        {0, 2, p11attr::Check::ForeignHeader},
        {1, 0x29, p11attr::Check::ForeignHeader},
        {9, 5, p11attr::Check::Damaged},  // more containers walked than held
        {14, 9, p11attr::Check::Damaged},
        {15, 2, p11attr::Check::Damaged},            // a flag neither 0 nor 1
        {1071 + 96, 3, p11attr::Check::Damaged},     // slot index not its place
        {1071 + 227, 128, p11attr::Check::Damaged},  // CKA_ID longer than its field
        {1071 + 98, 7, p11attr::Check::Ok},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes(b, b + p11attr::kImageSize);
        bytes[c.offset] = c.value;
        EXPECT_EQ(p11attr::CheckImage(bytes.data(), bytes.size()), c.want) << c.offset;
    }
    EXPECT_EQ(p11attr::CheckImage(b, p11attr::kImageSize - 1), p11attr::Check::Damaged);
}

ULONG FailingDelete(DEVHANDLE, LPSTR) { return SAR_FAIL; }

TEST_F(TokenTest, MissingAndFailingSkfFunctions) {
    using namespace kv::skf;
    SKFFunctionList* t = p11test::BoundTable();
    // Without SKF_GetUKeyInfo the image lives in the token file.
    t->slot[slot::SKF_GetUKeyInfo] = nullptr;
    tok.conts["APP1"] = {"A"};
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(tok.attrWrites, 1);
    EXPECT_EQ(tok.attrFile.size(), p11attr::kImageSize);

    // An initialisation that fails part way answers the standard code of
    // the SKF one and can be repeated once the token answers again.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    tok.apps = {"APP1", "APP2"};
    t->slot[slot::SKF_DeleteApplication] = reinterpret_cast<void*>(&FailingDelete);
    EXPECT_EQ(C_InitToken(1, U(kSo), 8, label), CKR_DEVICE_ERROR);
    t->slot[slot::SKF_DeleteApplication] = nullptr;
    EXPECT_EQ(C_InitToken(1, U(kSo), 8, label), CKR_FUNCTION_FAILED);
    Install();
    ASSERT_EQ(C_InitToken(1, U(kSo), 8, label), CKR_OK);
    EXPECT_EQ(tok.apps, std::vector<std::string>{"REVA-Zuzivezudiz"});
}

}  // namespace

namespace {

ULONG RefusedWrite(HAPPLICATION, LPSTR, ULONG, BYTE*, ULONG) { return SAR_FAIL; }

p11attr::ContRecord ContRec(const std::string& name, const std::string& app,
                            const std::string& label) {
    p11attr::ContRecord r{};
    p11attr::PutField(r.name, name);
    p11attr::PutField(r.app, app);
    p11attr::PutField(r.label, label);
    r.idLen = 2;
    r.id[0] = 'i';
    r.id[1] = 'd';
    return r;
}

}  // namespace

// Record operations in attribute-file mode: each is one whole-image write of
// the token file with the record and its flag together; refusals write
// nothing; a write the token refuses leaves the context's copy as it was.
TEST_F(TokenTest, AttributeRecordOperations) {
    tok.storage = 17;
    tok.apps = {"APP1", "APP2"};
    tok.conts["APP1"] = {"A"};
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    ASSERT_EQ(tok.attrWrites, 1);
    CUlvarDev* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    DevTokenCtx* ctx = GetP11lib()->GetSlot(1)->TokenCtx();
    ASSERT_NE(dev, nullptr);
    auto stored = [] {
        return reinterpret_cast<const p11attr::P11AttrImage*>(tok.attrFile.data());
    };

    // One name in two applications, then a fourth: one write each.
    for (const char* app : {"APP1", "APP2"}) {
        p11attr::ContRecord r = ContRec("Same", app, "L");
        ASSERT_EQ(dev->p11_OptCont(ctx, &r, CUlvarDev::kOptCreate, nullptr), CKR_OK);
    }
    p11attr::ContRecord fourth = ContRec("X", "APP1", "L");
    p11attr::P11AttrImage mine;
    ASSERT_EQ(dev->ReadObjAttr(ctx, mine), CKR_OK);
    ASSERT_EQ(dev->p11_OptCont(ctx, &fourth, CUlvarDev::kOptCreate, &mine), CKR_OK);
    EXPECT_EQ(fourth.index, 3);
    EXPECT_EQ(mine.contUsed[3], 1);  // the caller's copy follows
    EXPECT_EQ(tok.attrWrites, 4);
    EXPECT_EQ(stored()->contUsed[3], 1);
    EXPECT_EQ(std::memcmp(&stored()->conts[3], &fourth, sizeof fourth), 0);
    EXPECT_EQ(std::memcmp(stored(), UlvarTestView::AttrImage(ctx), p11attr::kImageSize), 0);

    // A fifth container, an unknown record, a foreign application, a free
    // slot to modify, "P11_Attr_V1" as a data object: refused, nothing written.
    const std::vector<std::uint8_t> before = tok.attrFile;
    p11attr::ContRecord fifth = ContRec("Fifth", "APP1", "L");
    p11attr::ContRecord none = ContRec("None", "APP1", "L");
    p11attr::ContRecord foreign = ContRec("X", "APP2", "L");
    p11attr::FileRecord attrFile{};
    p11attr::PutField(attrFile.name, "P11_Attr_V1");
    p11attr::PutField(attrFile.app, "APP1");
    p11attr::FileRecord freeSlot{};
    freeSlot.index = 2;
    p11attr::ContRecord longId = ContRec("Y", "APP1", "L");
    longId.idLen = 128;
    EXPECT_EQ(dev->p11_OptCont(ctx, &fifth, CUlvarDev::kOptCreate, nullptr),
              DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->p11_OptCont(ctx, &none, CUlvarDev::kOptDelete, nullptr), DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->p11_OptCont(ctx, &foreign, CUlvarDev::kOptDelete, nullptr),
              DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->p11_OptCont(ctx, &longId, CUlvarDev::kOptModify, nullptr),
              DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->p11_OptFile(ctx, &attrFile, CUlvarDev::kOptCreate, nullptr),
              DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->p11_OptFile(ctx, &freeSlot, CUlvarDev::kOptModify, nullptr),
              DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->p11_OptFile(ctx, &freeSlot, 3, nullptr), CKR_OK);  // no such operation
    EXPECT_EQ(dev->WriteObjAttr(ctx, p11attr::kImageSize - 1, "ab", 2), DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(tok.attrWrites, 4);
    EXPECT_EQ(tok.attrFile, before);

    // Deleting the record of the second application leaves the first.
    p11attr::ContRecord second = ContRec("Same", "APP2", "");
    ASSERT_EQ(dev->p11_OptCont(ctx, &second, CUlvarDev::kOptDelete, nullptr), CKR_OK);
    EXPECT_EQ(p11attr::FindCont(*stored(), "Same", "APP1"), 1);
    EXPECT_EQ(p11attr::FindCont(*stored(), "Same", "APP2"), -1);
    EXPECT_EQ(stored()->contUsed[2], 0);
    const std::uint8_t zeros[sizeof(p11attr::ContRecord)] = {};
    EXPECT_EQ(std::memcmp(&stored()->conts[2], zeros, sizeof zeros), 0);

    // Modify keeps the slot; a data object keeps its flags.
    fourth = stored()->conts[3];
    p11attr::PutField(fourth.label, "Relabelled");
    ASSERT_EQ(dev->p11_OptCont(ctx, &fourth, CUlvarDev::kOptModify, nullptr), CKR_OK);
    EXPECT_EQ(p11attr::FieldText(stored()->conts[3].label), "Relabelled");
    p11attr::FileRecord data{};
    p11attr::PutField(data.name, "D");
    p11attr::PutField(data.app, "APP1");
    data.isPrivate = 1;
    ASSERT_EQ(dev->p11_OptFile(ctx, &data, CUlvarDev::kOptCreate, nullptr), CKR_OK);
    EXPECT_EQ(stored()->fileUsed[data.index], 1);
    EXPECT_EQ(stored()->files[data.index].isPrivate, 1);
    EXPECT_EQ(tok.attrWrites, 7);

    // A write the token refuses: its code, and the context's copy unchanged.
    const p11attr::P11AttrImage held = *UlvarTestView::AttrImage(ctx);
    p11test::BoundTable()->slot[kv::skf::slot::SKF_WriteFile] =
        reinterpret_cast<void*>(&RefusedWrite);
    p11attr::ContRecord again = ContRec("Same", "APP2", "L");
    EXPECT_EQ(dev->p11_OptCont(ctx, &again, CUlvarDev::kOptCreate, nullptr),
              0x80000000UL | SAR_FAIL);
    EXPECT_EQ(std::memcmp(&held, UlvarTestView::AttrImage(ctx), sizeof held), 0);
    Install();

    // Reopened, the records stand as written; object-id mode keeps its
    // changes in the context alone.
    C_Finalize(nullptr);
    tok.conts["APP1"] = {"A", "Same", "X"};
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    EXPECT_EQ(Records(*ImageOfSlot1()), (std::vector<std::pair<std::string, std::string>>{
                                            {"A", "APP1"}, {"Same", "APP1"}, {"X", "APP1"}}));
    EXPECT_EQ(p11attr::FieldText(ImageOfSlot1()->conts[3].label), "Relabelled");
    C_Finalize(nullptr);
    tok.storage = 1;
    const int writes = tok.attrWrites;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    ctx = GetP11lib()->GetSlot(1)->TokenCtx();
    p11attr::ContRecord r = ContRec("New", "APP1", "L");
    ASSERT_EQ(dev->p11_OptCont(ctx, &r, CUlvarDev::kOptCreate, nullptr), CKR_OK);
    EXPECT_EQ(tok.attrWrites, writes);
    EXPECT_EQ(p11attr::FindCont(*UlvarTestView::AttrImage(ctx), "New", "APP1"), r.index);
}

namespace {

std::vector<std::string> g_renames;  // names given to SKF_OpenContainer
ULONG g_renameResult = SAR_OK;
HCONTAINER kCont = reinterpret_cast<HCONTAINER>(0x66);
ULONG OpenCont(HAPPLICATION, LPSTR name, HCONTAINER* h) {
    std::size_t n = 0;
    while (n < 200 && !(name[n] == '\0' && name[n + 1] == '\0')) ++n;
    g_renames.emplace_back(name, n + 1);
    *h = kCont;
    return g_renameResult;
}
ULONG CloseCont(HCONTAINER) { return SAR_OK; }

}  // namespace

// Label and CKA_ID changes of a container's objects: in object-id mode a new
// CKA_ID renames the container on the token first; an object without CKA_ID
// changes its record alone.
TEST_F(TokenTest, ModifyDeviceObject) {
    kv::skf::SKFFunctionList* t = p11test::BoundTable();
    t->slot[kv::skf::slot::SKF_OpenContainer] = reinterpret_cast<void*>(&OpenCont);
    t->slot[kv::skf::slot::SKF_CloseContainer] = reinterpret_cast<void*>(&CloseCont);
    g_renames.clear();
    g_renameResult = SAR_OK;
    tok.conts["APP1"] = {std::string("Key1@\x03"
                                     "abc@OneApp@2@0",
                                     20),
                         "Plain"};
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    CUlvarDev* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    DevTokenCtx* ctx = GetP11lib()->GetSlot(1)->TokenCtx();
    auto id = [](const char* s) { return reinterpret_cast<const CK_BYTE*>(s); };
    auto rec = [&](int i) { return UlvarTestView::AttrImage(ctx)->conts[i]; };

    // The signature pair's "#1" is dropped; the token container 2 is renamed.
    ASSERT_EQ(dev->ModifyDevObj(ctx, 0x02020000, "Key1", id("xyz#1"), 5), CKR_OK);
    ASSERT_EQ(g_renames.size(), 1u);
    EXPECT_EQ(g_renames[0], std::string("Key1\0\x03xyz\0OneApp\0"
                                        "2\0"
                                        "9\0",
                                        21));
    EXPECT_EQ(rec(0).idLen, 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec(0).id), 3), "xyz");

    // An object without CKA_ID: the label changes in the record alone, and the
    // empty CKA_ID stays empty.
    ASSERT_EQ(dev->ModifyDevObj(ctx, 0x01030001, "New label", nullptr, 0), CKR_OK);
    EXPECT_EQ(g_renames.size(), 1u);
    EXPECT_EQ(p11attr::FieldText(rec(1).label), "New label");
    EXPECT_EQ(p11attr::FieldText(rec(1).name), "Plain");
    EXPECT_EQ(rec(1).idLen, 0);

    // Labels are compared exactly: a change of case is written.
    ASSERT_EQ(dev->ModifyDevObj(ctx, 0x01010001, "NEW LABEL", nullptr, 0), CKR_OK);
    EXPECT_EQ(p11attr::FieldText(rec(1).label), "NEW LABEL");

    // Nothing written: the same label again, an unknown index, a label too
    // long for the container's name (or empty), a rename the token refuses.
    const p11attr::P11AttrImage before = *UlvarTestView::AttrImage(ctx);
    const std::string longLabel(64, 'L');
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x01010001, "NEW LABEL", nullptr, 0), CKR_OK);
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x01010003, "x", nullptr, 0), DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x01010001, longLabel.c_str(), nullptr, 0),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x01010001, "", nullptr, 0), CKR_ATTRIBUTE_VALUE_INVALID);
    g_renameResult = SAR_FAIL;
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x01010000, "Key1", id("#1"), 2), 0x80000000UL | SAR_FAIL);
    EXPECT_EQ(std::memcmp(&before, UlvarTestView::AttrImage(ctx), sizeof before), 0);
    EXPECT_EQ(g_renames.size(), 2u);
    EXPECT_EQ(g_renames[1].substr(5, 3), std::string("\x02#1", 3));  // "#1" alone is kept
    EXPECT_EQ(tok.openApps, 0);
}

namespace {

std::string g_openCont;  // the container last opened
ULONG OpenNamed(HAPPLICATION, LPSTR name, HCONTAINER* h) {
    g_openCont = name;
    *h = kCont;
    return g_openCont == "Gone" ? SAR_FAIL : SAR_OK;
}
ULONG ContType(HCONTAINER, ULONG* type) {
    *type = g_openCont == "Both" ? 2 : g_openCont == "SigOnly" ? 1 : 0;
    return SAR_OK;
}
// The SKF library's answers: a pair or certificate the container lacks has
// a code of its own (SAR_FAIL is the token's failure); the two pairs' keys
// and certificates differ.
ULONG ExportPub(HCONTAINER, BOOL sign, BYTE* blob, ULONG* len) {
    if (g_openCont == "SigOnly" && !sign) return SAR_NOTEXPORTERR;
    const std::uint32_t head[3] = {g_openCont == "Both" ? 256u : 0x10001u, 2048u, sign ? 1u : 0u};
    std::memcpy(blob, head, sizeof head);
    *len = sizeof head;
    return SAR_OK;
}
ULONG ExportCert(HCONTAINER, BOOL sign, BYTE* cert, ULONG* len) {
    if (g_openCont != "Both") return SAR_CERTNOTFOUNTERR;
    if (cert != nullptr) std::memset(cert, sign ? 0x51 : 0xE1, 10);
    *len = 10;
    return SAR_OK;
}

}  // namespace

// The objects of the token application: keys of the pairs a container
// exports, certificates it holds, data objects (public ones in both listings).
TEST_F(TokenTest, EnumerateDeviceObjects) {
    kv::skf::SKFFunctionList* t = p11test::BoundTable();
    auto put = [t](std::size_t s, auto fn) { t->slot[s] = reinterpret_cast<void*>(fn); };
    put(kv::skf::slot::SKF_OpenContainer, &OpenNamed);
    put(kv::skf::slot::SKF_CloseContainer, &CloseCont);
    put(kv::skf::slot::SKF_GetContainerType, &ContType);
    put(kv::skf::slot::SKF_ExportPublicKey, &ExportPub);
    put(kv::skf::slot::SKF_ExportCertificate, &ExportCert);
    tok.storage = 17;
    tok.apps = {"APP1", "APP2"};
    tok.conts["APP1"] = {"Both", "Empty", "SigOnly", "Gone"};
    tok.conts["APP2"] = {"Other"};
    tok.files = {"Pub"};
    CK_TOKEN_INFO ti;
    ASSERT_EQ(C_GetTokenInfo(1, &ti), CKR_OK);
    // "Gone" leaves the token after the open made its record.
    tok.conts["APP1"] = {"Both", "Empty", "SigOnly"};
    CUlvarDev* dev = dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
    DevTokenCtx* ctx = GetP11lib()->GetSlot(1)->TokenCtx();
    p11attr::FileRecord priv{};
    p11attr::PutField(priv.name, "Priv");
    p11attr::PutField(priv.app, "APP1");
    p11attr::PutField(priv.label, "Secret");
    priv.isPrivate = 1;
    ASSERT_EQ(dev->p11_OptFile(ctx, &priv, CUlvarDev::kOptCreate, nullptr), CKR_OK);

    std::vector<DevObjInfo> objs(kDevObjMax);
    CK_ULONG n = 0;
    ASSERT_EQ(dev->EnumDevObj(ctx, CK_FALSE, objs.data(), &n), CKR_OK);
    struct Want {
        std::uint32_t cls, ref, first, second, third;
        std::string id;
    };
    auto check = [&](const std::vector<Want>& want) {
        ASSERT_EQ(n, want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(objs[i].objClass, want[i].cls);
            EXPECT_EQ(objs[i].ref, want[i].ref);
            EXPECT_EQ(objs[i].first, want[i].first);
            EXPECT_EQ(objs[i].second, want[i].second);
            EXPECT_EQ(objs[i].third, want[i].third);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(objs[i].id), objs[i].idLen), want[i].id);
        }
    };
    // "Both" is record 0 (SM2), "SigOnly" record 2 (RSA); "Empty" and
    // "Gone" give nothing, "Other" is of another application.
    check({{2, 0x01010000, 1, 0x10001, 256, "Both"},
           {2, 0x02010000, 0, 0x10001, 256, "Both#1"},
           {1, 0x01030000, 1, 0x10001, 256, "Both"},
           {1, 0x02030000, 0, 0x10001, 256, "Both#1"},
           {2, 0x02010002, 0, 0, 2048, "SigOnly#1"},
           {0, 0x00040000, 0, 1, 0, "Pub"}});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(objs[0].label), objs[0].labelLen), "Both");
    ASSERT_EQ(dev->EnumDevObj(ctx, CK_TRUE, objs.data(), &n), CKR_OK);
    // The user's listing takes the public data objects too (a token that
    // reads files only with the PIN gives their values only then).
    check({{3, 0x01020000, 1, 0x10001, 256, "Both"},
           {3, 0x02020000, 0, 0x10001, 256, "Both#1"},
           {3, 0x02020002, 0, 0, 2048, "SigOnly#1"},
           {0, 0x00040000, 0, 1, 0, "Pub"},
           {0, 0x00040002, 1, 0, 2, ""}});  // "Pub" of APP2 holds file slot 1
    EXPECT_EQ(std::string(reinterpret_cast<char*>(objs[4].label), objs[4].labelLen), "Secret");
    // A signing pair's identifier with "#1" appended fits the listing's 128
    // bytes: at most 126 are stored.
    const std::string id127 = std::string(127, 'i') + "#1";
    const auto* idBytes = reinterpret_cast<const CK_BYTE*>(id127.data());
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x02020002, "SigOnly", idBytes, 129), DEV_RV_BINDING_FAILURE);
    ASSERT_EQ(dev->ModifyDevObj(ctx, 0x02020002, "SigOnly", idBytes + 1, 128), CKR_OK);
    ASSERT_EQ(dev->EnumDevObj(ctx, CK_TRUE, objs.data(), &n), CKR_OK);
    ASSERT_EQ(n, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(objs[2].id), objs[2].idLen), id127.substr(1));
    // The identifier the object answers now changes nothing; one without
    // "#1" cannot be kept as it stands by a token without object-id names:
    // refused, nothing changed.
    const p11attr::P11AttrImage before = *UlvarTestView::AttrImage(ctx);
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x02020002, "SigOnly", idBytes + 1, 128), CKR_OK);
    EXPECT_EQ(dev->ModifyDevObj(ctx, 0x02020002, "SigOnly", idBytes, 5),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(std::memcmp(&before, UlvarTestView::AttrImage(ctx), sizeof before), 0);
    EXPECT_EQ(tok.openApps, 0);
}

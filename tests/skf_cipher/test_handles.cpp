// SKF_CloseHandle on every kind of handle, the UKeyInfo record and the
// checks of the device extensions.
#include <cstring>

#include "skf_env.h"

namespace skfcip {
namespace {

using HandleTest = SkfTest;

// A MAC, a hash and a key each close once and are then unknown. The MAC is closed before the key
// it was made from.
TEST_F(HandleTest, CloseHandleClosesEachKindOnce) {
    Bytes key = Pattern(16);
    HANDLE k = nullptr, h = nullptr, m = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(dev, key.data(), SGD_SM4_CBC, &k), SAR_OK);
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &h), SAR_OK);
    BLOCKCIPHERPARAM p = Param({}, 1);
    ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
    for (HANDLE x : {m, h, k}) {
        EXPECT_EQ(skf->SKF_CloseHandle(x), SAR_OK);
        // A second close of the same value gives SAR_INVALIDHANDLEERR.
        EXPECT_EQ(skf->SKF_CloseHandle(x), SAR_INVALIDHANDLEERR);
    }
    // Device handles and null are not for SKF_CloseHandle; the device stays open.
    EXPECT_EQ(skf->SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_CloseHandle(dev), SAR_INVALIDHANDLEERR);
    // After the refused close, dev still makes keys.
    ASSERT_EQ(skf->SKF_SetSymmKey(dev, key.data(), SGD_SM4_ECB, &k), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(k), SAR_OK);

    // An application handle neither.
    HAPPLICATION app = nullptr;
    ASSERT_SKF_OK(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &app));
    ASSERT_NE(app, nullptr);
    // The application handle is refused here but stays valid: SKF_P11UseObjIDOn and
    // SKF_CloseApplication both accept it. SKF_P11UseObjIDOn refuses a device handle.
    EXPECT_EQ(skf->SKF_CloseHandle(app), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_P11UseObjIDOn(app), SAR_OK);
    EXPECT_EQ(skf->SKF_P11UseObjIDOn(dev), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_CloseApplication(app), SAR_OK);
}

// Every handle made under a device handle goes with it at SKF_DisConnectDev:
// afterwards it is no handle at all, also for SKF_CloseHandle, and nothing
// it would do reaches a token, not even the token whose device handle the
// allocator placed where the closed one was.
TEST_F(HandleTest, ChildrenGoWithTheirDeviceAndNeverReachAnotherToken) {
    DEVHANDLE a = Connect(kOneAppSerial);
    ASSERT_NE(a, nullptr);
    Bytes key = Pattern(32);
    HANDLE tokenKey = nullptr, hostKey = nullptr, hash = nullptr, mac = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(a, key.data(), SGD_SM4_ECB, &tokenKey), SAR_OK);
    ASSERT_EQ(skf->SKF_SetSymmKey(a, key.data(), SGD_AES256_CBC, &hostKey), SAR_OK);
    ASSERT_EQ(skf->SKF_DigestInit(a, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    BLOCKCIPHERPARAM p = Param({}, 1);
    ASSERT_EQ(skf->SKF_MacInit(tokenKey, &p, &mac), SAR_OK);
    // The device is disconnected while the keys, hash and MAC made under it are still open.
    ASSERT_EQ(skf->SKF_DisConnectDev(a), SAR_OK);

    DEVHANDLE b = Connect(kMultiAppSerial);
    ASSERT_NE(b, nullptr);
    // The allocator may or may not reuse a's address for b. The property records which happened,
    // and the checks must hold either way.
    RecordProperty("device_address_reused", a == b ? "yes" : "no");
    // Counts commands that reach the multi-application token. Every stale call must leave this
    // count unchanged.
    const uint64_t before = TokenCommands(kMultiAppSerial);
    Bytes data(16, 0x11), out(64);
    ULONG n = ULONG(out.size());
    // All ten calls run during array initialization, in order, before any result is checked.
    const struct {
        const char* what;
        ULONG rv;
    } calls[] = {
        {"EncryptInit token key", skf->SKF_EncryptInit(tokenKey, Param({}, 0))},
        {"DecryptInit token key", skf->SKF_DecryptInit(tokenKey, Param({}, 0))},
        {"Encrypt token key", skf->SKF_Encrypt(tokenKey, data.data(), 16, out.data(), &n)},
        {"EncryptInit host key", skf->SKF_EncryptInit(hostKey, Param(Bytes(16, 1), 0))},
        {"MacUpdate", skf->SKF_MacUpdate(mac, data.data(), 16)},
        {"DigestUpdate", skf->SKF_DigestUpdate(hash, data.data(), 16)},
        {"CloseHandle token key", skf->SKF_CloseHandle(tokenKey)},
        {"CloseHandle host key", skf->SKF_CloseHandle(hostKey)},
        {"CloseHandle MAC", skf->SKF_CloseHandle(mac)},
        {"CloseHandle hash", skf->SKF_CloseHandle(hash)},
    };
    for (const auto& c : calls) EXPECT_EQ(c.rv, SAR_INVALIDHANDLEERR) << c.what;
    EXPECT_EQ(TokenCommands(kMultiAppSerial), before) << "a stale key reached the other token";

    // The new device handle and what is made under it work as usual.
    HANDLE fresh = nullptr;
    // A key made under b works, so the refusals above came from the stale handles and not from b.
    ASSERT_EQ(skf->SKF_SetSymmKey(b, key.data(), SGD_SM4_ECB, &fresh), SAR_OK);
    EXPECT_EQ(skf->SKF_EncryptInit(fresh, Param({}, 0)), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(fresh), SAR_OK);
}

TEST_F(HandleTest, UKeyInfoBytes) {
    struct Row {
        const char* serial;
        uint8_t oneApp;
    } rows[] = {{kOneAppSerial, 1}, {kMultiAppSerial, 0}};
    for (const Row& r : rows) {
        DEVHANDLE d = Connect(r.serial);
        ASSERT_NE(d, nullptr);
        // The buffer is prefilled with 0xAA so any byte the call leaves unwritten shows up.
        // Comparing it with 102 expected bytes also requires sizeof(UKeyInfo) to be 102.
        Bytes info(sizeof(UKeyInfo), 0xAA);
        ASSERT_EQ(skf->SKF_GetUKeyInfo(d, reinterpret_cast<UKeyInfo*>(info.data())), SAR_OK);
        Bytes expect(102, 0);
        // Each row is an offset followed by four bytes copied there as written. For example, {18,
        // 0x07, 0x10, 0, 0} places 07 10 00 00 at offset 18. The offset-14 byte is 1 for the
        // one-application token and 0 for the multi-application one.
        const uint8_t fields[][5] = {{6, 1, 0, 0, 0},         {10, 1, 0, 0, 0},
                                     {14, r.oneApp, 0, 0, 0}, {18, 0x07, 0x10, 0, 0},
                                     {22, 0x7A, 0x34, 0, 0},  {26, 0x7A, 0x28, 0, 0},
                                     {34, 1, 0, 0, 0}};
        for (const auto& f : fields) std::memcpy(expect.data() + f[0], f + 1, 4);
        EXPECT_EQ(Hex(info), Hex(expect)) << r.serial;
    }
    EXPECT_EQ(skf->SKF_GetUKeyInfo(dev, nullptr), SAR_INVALIDPARAMERR);
    UKeyInfo info;
    EXPECT_EQ(skf->SKF_GetUKeyInfo(nullptr, &info), SAR_INVALIDHANDLEERR);
}

TEST_F(HandleTest, GenerateKeyChecks) {
    HANDLE k = nullptr;
    EXPECT_EQ(skf->SKF_GenerateKey(nullptr, SGD_SM4_ECB, &k), SAR_INVALIDHANDLEERR);
    // The test's own device handle is refused just like null, and k stays null.
    EXPECT_EQ(skf->SKF_GenerateKey(dev, SGD_SM4_ECB, &k), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(k, nullptr);
}

}  // namespace
}  // namespace skfcip

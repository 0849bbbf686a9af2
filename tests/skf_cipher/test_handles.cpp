// SKF_CloseHandle on every kind of handle, the UKeyInfo record and the
// checks of the device extensions.
#include <cstring>

#include "skf_env.h"

namespace skfcip {
namespace {

using HandleTest = SkfTest;

TEST_F(HandleTest, CloseHandleClosesEachKindOnce) {
    Bytes key = Pattern(16);
    HANDLE k = nullptr, h = nullptr, m = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(dev, key.data(), SGD_SM4_CBC, &k), SAR_OK);
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SHA1, nullptr, nullptr, 0, &h), SAR_OK);
    BLOCKCIPHERPARAM p = Param({}, 1);
    ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
    for (HANDLE x : {m, h, k}) {
        EXPECT_EQ(skf->SKF_CloseHandle(x), SAR_OK);
        EXPECT_EQ(skf->SKF_CloseHandle(x), SAR_INVALIDHANDLEERR);
    }
    // Device handles and null are not for SKF_CloseHandle; the device stays open.
    EXPECT_EQ(skf->SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_CloseHandle(dev), SAR_INVALIDHANDLEERR);
    ASSERT_EQ(skf->SKF_SetSymmKey(dev, key.data(), SGD_SM4_ECB, &k), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(k), SAR_OK);

    // An application handle neither.
    HAPPLICATION app = nullptr;
    SKIP_IF_NOT_YET(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &app));
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(skf->SKF_CloseHandle(app), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_P11UseObjIDOn(app), SAR_OK);
    EXPECT_EQ(skf->SKF_P11UseObjIDOn(dev), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_CloseApplication(app), SAR_OK);
}

TEST_F(HandleTest, KeysOutliveTheirDeviceHandleSafely) {
    DEVHANDLE second = Connect(kOneAppSerial);
    ASSERT_NE(second, nullptr);
    Bytes key = Pattern(16);
    HANDLE tokenKey = nullptr, hostKey = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(second, key.data(), SGD_SM4_ECB, &tokenKey), SAR_OK);
    ASSERT_EQ(skf->SKF_SetSymmKey(second, key.data(), SGD_AES128_ECB, &hostKey), SAR_OK);
    ASSERT_EQ(skf->SKF_DisConnectDev(second), SAR_OK);
    // A token key whose device handle is gone cannot reach a token; a host
    // key still works; both close.
    EXPECT_EQ(skf->SKF_EncryptInit(tokenKey, Param({}, 0)), SAR_FAIL);
    EXPECT_EQ(skf->SKF_EncryptInit(hostKey, Param({}, 0)), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(tokenKey), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(hostKey), SAR_OK);
}

TEST_F(HandleTest, UKeyInfoBytes) {
    struct Row {
        const char* serial;
        uint8_t oneApp;
    } rows[] = {{kOneAppSerial, 1}, {kMultiAppSerial, 0}};
    for (const Row& r : rows) {
        DEVHANDLE d = Connect(r.serial);
        ASSERT_NE(d, nullptr);
        Bytes info(sizeof(UKeyInfo), 0xAA);
        ASSERT_EQ(skf->SKF_GetUKeyInfo(d, reinterpret_cast<UKeyInfo*>(info.data())), SAR_OK);
        Bytes expect(102, 0);
        const uint8_t fields[][5] = {{6, 1, 0, 0, 0},   {10, 1, 0, 0, 0},       {14, r.oneApp, 0, 0, 0},
                                     {18, 0x07, 0x10, 0, 0}, {22, 0x7A, 0x34, 0, 0}, {26, 0x7A, 0x28, 0, 0},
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
    EXPECT_EQ(skf->SKF_GenerateKey(dev, SGD_SM4_ECB, &k), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(k, nullptr);
}

}  // namespace
}  // namespace skfcip

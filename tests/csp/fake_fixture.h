// A fixture with the provider bound to the stand-in SKF library and a
// context record on a token of the stand-in.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/csp_records.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "fake_control.h"
#include "ossl_certs.h"

namespace csp_test {

class FakeSkfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(LoadSKFFunctionListFile(KV_FAKE_SKF), 0);
        ASSERT_TRUE(fake.Open(KV_FAKE_SKF));
        fake.Reset();
        std::memset(&info, 0, sizeof info);
    }
    void TearDown() override {
        CloseContext();
        fake.Reset();
        fake.Close();
        UnloadSKFFunctionList();
    }

    // A token with one application and container, opened into info.
    void OpenContext(const char* serial = "TOK1", int kind = 2, const char* app = "APP",
                     const char* cont = "C1") {
        fake.AddToken(serial, kind);
        fake.AddContainer(serial, app, cont);
        ASSERT_EQ(CSP_SKF(SKF_ConnectDev, const_cast<char*>(serial), &info.hDev), 0u);
        ASSERT_EQ(CSP_SKF(SKF_OpenApplication, info.hDev, const_cast<char*>(app), &info.hApp), 0u);
        ASSERT_EQ(CSP_SKF(SKF_OpenContainer, info.hApp, const_cast<char*>(cont), &info.hCon), 0u);
        std::strcpy(info.deviceName, serial);
        std::strcpy(info.appName, app);
        info.tokenKind = kind == 2 ? CSP_TOKEN_KIND_RAWSIGN : CSP_TOKEN_KIND_PLAIN;
    }
    void CloseContext() {
        if (info.hCon) CSP_SKF_CLOSE(SKF_CloseContainer, info.hCon);
        if (info.hApp) CSP_SKF_CLOSE(SKF_CloseApplication, info.hApp);
        if (info.hDev) CSP_SKF_CLOSE(SKF_DisConnectDev, info.hDev);
        info.hCon = info.hApp = info.hDev = nullptr;
        CspContainerInfo_Wipe(&info);
    }

    // A container key object of that ALG_ID (key length in bytes).
    static CspKeyObj KeyPair(std::uint32_t algId, std::uint32_t keyLen) {
        CspKeyObj k;
        CspKeyObj_Init(&k);
        k.algId = algId;
        k.sessionFlag = 0;
        k.keyLen = k.blockLen = keyLen;
        return k;
    }
    // Generates the pair in the context's container.
    CspKeyObj Generate(std::uint32_t algId, std::uint32_t keyLen) {
        CspKeyObj k = KeyPair(algId, keyLen);
        EXPECT_EQ(dev_GenRSAKeyPair(&info, &k), 0u);
        return k;
    }
    // The public value (RSA modulus, SM2 x || y) of a container key.
    Bytes PublicOf(CspKeyObj& k) {
        Bytes out(2 * k.keyLen);
        EXPECT_EQ(dev_exportPubKey(&info, &k, out.data()), 0u);
        if (CspIsRsaKeyPair(k.algId)) out.resize(k.keyLen);
        return out;
    }

    FakeControl fake;
    CspContainerInfo info;
};

}  // namespace csp_test

// The signing road against a scripted device-library table: which key file
// and size reach the key object, and what the token's answer must look like.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "core/devlib.h"
#include "core/handles.h"
#include "keys/keys_df.h"
#include "store/store_df.h"

// SetUp points g_FuncList at the fixture's table of fakes, and TearDown sets it back to null, so
// the fakes are installed only while a test runs.
UkFunctionList* g_FuncList = nullptr;
skf::SelectReadFileFn g_SelectReadFile = nullptr;
skf::SelectWriteFileFn g_SelectWriteFile = nullptr;

namespace {

// The fakes' shared state, reset to defaults by SetUp. It records the parameters and file id
// handed to AsymKeyInit and counts AsymKeyFinal calls. It also holds the bytes that signing
// returns, or the nonzero status it returns instead.
struct Script {
    UkAsymKeyParam param{};
    UkFid fid{};
    int finals = 0;
    std::vector<uint8_t> answer;
    DWORD signResult = 0;
} g;

// Keeps a copy of the whole parameter block and of the UkFid that p->key points at, so p->key must
// point to a UkFid. The key object handed back is just the address of g; no fake reads through it.
DWORD FakeInit(UkTokenContext*, const UkAsymKeyParam* p, CASymKeyObject** out) {
    g.param = *p;
    g.fid = *static_cast<const UkFid*>(p->key);
    *out = reinterpret_cast<CASymKeyObject*>(&g);
    return 0;
}
DWORD FakeFinal(CASymKeyObject*) {
    ++g.finals;
    return 0;
}
// A nonzero scripted status is returned before anything is written. Otherwise it copies the
// scripted answer and reports its length, whatever the requested algorithm or input.
DWORD FakeSign(CASymKeyObject*, DWORD, BYTE, const BYTE*, DWORD, BYTE* sig, DWORD* len) {
    if (g.signResult != 0) return g.signResult;
    std::memcpy(sig, g.answer.data(), g.answer.size());
    *len = DWORD(g.answer.size());
    return 0;
}

class SigningRoad : public ::testing::Test {
protected:
    void SetUp() override {
        table_.AsymKeyInit = FakeInit;
        table_.AsymKeyFinal = FakeFinal;
        table_.PrikeySign = FakeSign;
        g_FuncList = &table_;
        g = Script{};
        // The token context is an opaque pointer that only FakeInit receives, and FakeInit ignores
        // it.
        dev_.pCtx = reinterpret_cast<UkTokenContext*>(&dev_);
        dev_.bOneApp = 1;
        app_.pCtx = &dev_;
        // Distinct exchange (index 0x10) and signing (index 0x11) file ids let the tests see which
        // key was picked.
        rec_.exPriFid = {0x03, 0x10};
        rec_.signPriFid = {0x03, 0x11};
        con_.pDevCtx = &dev_;
        con_.pAppCtx = &app_;
        con_.pContCtx = &rec_;
        con_.Tag = skf::kTagCon;
    }
    void TearDown() override { g_FuncList = nullptr; }

    UkFunctionList table_{};
    DevCtx dev_{};
    AppCtx app_{};
    UkContainerRecord rec_{};
    ConCtx con_{};
};

TEST_F(SigningRoad, TheKeyChosenIsTheKeyUsed) {
    struct Case {
        BYTE sign, ex;
        UkFid fid;
        DWORD size;
    };
    rec_.algType = kUkAlgRsa;
    // The cases show that a nonzero signKeyLen picks the signing file, and that length code 2
    // means 256 bytes while 1 means 128. For example, {0, 1} picks the exchange file 03 10 at 128
    // bytes.
    for (Case c : {Case{2, 1, {0x03, 0x11}, 256}, Case{0, 2, {0x03, 0x10}, 256},
                   Case{0, 1, {0x03, 0x10}, 128}}) {
        rec_.signKeyLen = c.sign;
        rec_.exKeyLen = c.ex;
        // The answer is as long as the expected key size, so the check on len shows the token's
        // length is passed through.
        g.answer.assign(c.size, 0x77);
        std::vector<BYTE> sig(256);
        ULONG len = 256;
        BYTE data[20] = {};
        ASSERT_EQ(skf::DF_SignData_RSA(&con_, 0, 0, data, 20, sig.data(), &len), SAR_OK);
        EXPECT_EQ(g.fid.index, c.fid.index);
        EXPECT_EQ(g.param.keySize, c.size);
        EXPECT_EQ(len, c.size);
        // Exactly one release per signature; the counter is reset for the next case.
        EXPECT_EQ(g.finals, 1);
        g.finals = 0;
    }
    rec_.signKeyLen = rec_.exKeyLen = 0;
    ULONG len = 256;
    BYTE data[20] = {};
    std::vector<BYTE> sig(256);
    // With neither key present, the device is never asked and the result is SAR_KEYNOTFOUNTERR.
    EXPECT_EQ(skf::DF_SignData_RSA(&con_, 0, 0, data, 20, sig.data(), &len), SAR_KEYNOTFOUNTERR);
}

TEST_F(SigningRoad, AnSm2AnswerMustBeSixtyFourBytes) {
    rec_.algType = kUkAlgSm2;
    rec_.exKeyLen = 1;
    BYTE e[32] = {};
    // Answers of 63, 65 or 0 bytes are all refused, and the 0xCC fill shows the blob was left
    // untouched.
    for (size_t n : {size_t(63), size_t(65), size_t(0)}) {
        g.answer.assign(n, 0x11);
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0xCC, sizeof(sig));
        EXPECT_EQ(skf::DF_SignData_ECC(&con_, 0, 0, e, 32, &sig), SAR_FAIL) << n;
        EXPECT_EQ(sig.r[0], 0xCC) << "nothing written";
    }
    // With the bytes 1..64, r must get 1..32 and s must get 33..64.
    std::vector<uint8_t> rs(64);
    for (int i = 0; i < 64; ++i) rs[i] = uint8_t(i + 1);
    g.answer = rs;
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xCC, sizeof(sig));
    ASSERT_EQ(skf::DF_SignData_ECC(&con_, 0, 0, e, 32, &sig), SAR_OK);
    EXPECT_EQ(g.fid.index, 0x10) << "the exchange key when there is no signature key";
    // Each half lands right-aligned in a 64-byte field, so the leading 32 bytes are zero.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(sig.r[i], 0);
        EXPECT_EQ(sig.s[i], 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(sig.r + 32, sig.r + 64),
              std::vector<uint8_t>(rs.begin(), rs.begin() + 32));
    EXPECT_EQ(std::vector<uint8_t>(sig.s + 32, sig.s + 64),
              std::vector<uint8_t>(rs.begin() + 32, rs.end()));
    // Every device failure of this road is SAR_FAIL, the key object released.
    g.signResult = 0x80006985;
    // Even when the device fails, the key object is still released exactly once.
    g.finals = 0;
    EXPECT_EQ(skf::DF_SignData_ECC(&con_, 1, 0, e, 5, &sig), SAR_FAIL);
    EXPECT_EQ(g.finals, 1);
}

}  // namespace

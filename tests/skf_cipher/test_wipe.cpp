// Key material is wiped before its memory is freed: this program's
// operator delete (exported, so that it also serves the library) looks at a
// watched record's key bytes the moment SKF_CloseHandle releases it.
#include <cstddef>
#include <vector>

#include "cipher/records.h"
#include "free_watch.h"
#include "skf_env.h"

using kv_test::FreeWatch;
using kv_test::WatchFrees;

namespace skfcip {
namespace {

// Handles are used as record addresses, with field offsets taken from the layouts in
// cipher/records.h.
class WipeTest : public SkfTest {
protected:
    // Closes h and tells whether the watched bytes were zero when freed.
    int CloseWatched(HANDLE h, std::size_t offset, std::size_t length) {
        // WatchFrees runs the close while watching this single record and returns one result per
        // watch, so element 0 is the answer for h.
        return WatchFrees({{h, offset, length}},
                          [&] { EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK); })[0];
    }
};

TEST_F(WipeTest, SessionAndMacKeysAreWipedWhenClosed) {
    // The key bytes are 0xA5, not zero, so zero bytes at free time can only come from wiping.
    Bytes key(32, 0xA5);
    for (ULONG alg : {SGD_AES256_CBC, SGD_SM4_ECB}) {
        HANDLE k = nullptr, m = nullptr;
        ASSERT_EQ(skf->SKF_SetSymmKey(dev, key.data(), alg, &k), SAR_OK);
        BLOCKCIPHERPARAM p = Param({}, 1);
        ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
        // The MAC holds its own KeyCtx in the field named key. It is closed first, while the key
        // handle is still open, so its copy must be wiped on its own. Both watches cover 32 bytes
        // of abKey for SM4 as well.
        EXPECT_EQ(CloseWatched(m, offsetof(MacCtx, key) + offsetof(KeyCtx, abKey), 32), 1)
            << std::hex << alg;
        EXPECT_EQ(CloseWatched(k, offsetof(KeyCtx, abKey), 32), 1) << std::hex << alg;
    }
}

TEST_F(WipeTest, AgreementTemporaryKeyIsWipedWhenClosed) {
    HAPPLICATION app = nullptr;
    ASSERT_SKF_OK(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &app));
    ULONG retry = 0;
    ASSERT_EQ(skf->SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry),
              SAR_OK);
    char name[160] = "WIPECON";
    HCONTAINER con = nullptr;
    ASSERT_SKF_OK(skf->SKF_CreateContainer(app, name, &con));
    ECCPUBLICKEYBLOB pub{}, temp{};
    const ULONG rv = skf->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub);
    // This uses EXPECT rather than ASSERT, so the container and application below are still
    // cleaned up when key-pair generation fails.
    EXPECT_EQ(rv, SAR_OK);
    if (rv == SAR_OK) {
        Bytes id(16, 'w');
        HANDLE agr = nullptr;
        EXPECT_EQ(
            skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 16, &agr),
            SAR_OK);
        // The whole ECCPRIVATEKEYBLOB holding the temporary private key must be zero when the
        // agreement record is freed.
        EXPECT_EQ(CloseWatched(agr, offsetof(AgreementCtx, TempPriKey), sizeof(ECCPRIVATEKEYBLOB)),
                  1);
    }
    skf->SKF_CloseContainer(con);
    skf->SKF_DeleteContainer(app, name);
    skf->SKF_CloseApplication(app);
}

// A device handle takes every handle made under it along when it is
// disconnected: applications, containers, keys, MACs, hashes and
// agreements are freed then, key material wiped.
TEST_F(WipeTest, DisconnectFreesEveryChildWiped) {
    // A second device handle is used so that the fixture's dev outlives the disconnect.
    DEVHANDLE d = Connect(kOneAppSerial);
    ASSERT_NE(d, nullptr);
    Bytes key(32, 0xA5);
    HANDLE k = nullptr, m = nullptr, h = nullptr, agr = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(d, key.data(), SGD_AES256_CBC, &k), SAR_OK);
    BLOCKCIPHERPARAM p = Param({}, 1);
    ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
    ASSERT_EQ(skf->SKF_DigestInit(d, SGD_SHA256, nullptr, nullptr, 0, &h), SAR_OK);
    std::vector<FreeWatch> watches = {{k, offsetof(KeyCtx, abKey), 32},
                                      {m, offsetof(MacCtx, key) + offsetof(KeyCtx, abKey), 32},
                                      {h}};
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    char name[160] = "DISCONWIPE";
    // The application, container and agreement are added only when the application opens,
    // otherwise just the three records above are watched.
    if (skf->SKF_OpenApplication(d, const_cast<char*>(kOneAppName), &app) == SAR_OK) {
        ULONG retry = 0;
        ASSERT_EQ(skf->SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry),
                  SAR_OK);
        ASSERT_EQ(skf->SKF_CreateContainer(app, name, &con), SAR_OK);
        ECCPUBLICKEYBLOB pub{}, temp{};
        ASSERT_EQ(skf->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
        Bytes id(16, 'w');
        ASSERT_EQ(
            skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 16, &agr),
            SAR_OK);
        watches.push_back({agr, offsetof(AgreementCtx, TempPriKey), sizeof(ECCPRIVATEKEYBLOB)});
        watches.push_back({app});
        watches.push_back({con});
    }
    const std::vector<int> seen =
        WatchFrees(watches, [&] { EXPECT_EQ(skf->SKF_DisConnectDev(d), SAR_OK); });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "record " << i;
    // agr stays null when the application branch was skipped, and null also gives
    // SAR_INVALIDHANDLEERR.
    for (HANDLE x : {k, m, h, agr}) EXPECT_EQ(skf->SKF_CloseHandle(x), SAR_INVALIDHANDLEERR);
    HAPPLICATION again = nullptr;
    // The disconnect closed the container but left it on the token, so it is deleted through the
    // fixture's own device handle.
    ASSERT_EQ(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &again), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(skf->SKF_VerifyPIN(again, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry),
              SAR_OK);
    skf->SKF_DeleteContainer(again, name);
    skf->SKF_CloseApplication(again);
}

}  // namespace
}  // namespace skfcip

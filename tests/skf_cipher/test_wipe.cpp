// Key material is wiped before its memory is freed: this program's
// operator delete (exported, so that it also serves the library) looks at a
// watched record's key bytes the moment SKF_CloseHandle releases it.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <functional>

#include "cipher/records.h"
#include "skf_env.h"

namespace {

// Records whose release is watched: where the key bytes lie, and what was
// seen (-1 not freed yet, 0 freed with key bytes left, 1 freed wiped).
struct Watch {
    void* p;
    std::size_t offset, length;
    int seen;
};
std::mutex g_lock;
std::vector<Watch>* g_watches = nullptr;

void Inspect(void* p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(g_lock);
    if (g_watches == nullptr) return;
    for (Watch& w : *g_watches) {
        if (w.p != p || w.seen != -1) continue;
        const auto* b = static_cast<const unsigned char*>(p) + w.offset;
        bool zero = true;
        for (std::size_t i = 0; i < w.length; ++i) zero = zero && b[i] == 0;
        w.seen = zero ? 1 : 0;
    }
}

}  // namespace

// The plain forms of new and delete, paired on malloc and free (the array
// and aligned forms stay the runtime's and pair among themselves).
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
    Inspect(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Inspect(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Inspect(p);
    std::free(p);
}

namespace skfcip {
namespace {

class WipeTest : public SkfTest {
protected:
    // Runs step and tells for each watched record whether its bytes at
    // offset were zero when it was freed (-1: not freed).
    std::vector<int> Watched(const std::vector<Watch>& watches, const std::function<void()>& step) {
        std::vector<Watch> w = watches;
        for (Watch& x : w) x.seen = -1;
        {
            std::lock_guard<std::mutex> g(g_lock);
            g_watches = &w;
        }
        step();
        {
            // Nothing is allocated or freed while the lock is held: the
            // operator delete below takes it.
            std::lock_guard<std::mutex> g(g_lock);
            g_watches = nullptr;
        }
        std::vector<int> seen;
        for (const Watch& x : w) seen.push_back(x.seen);
        return seen;
    }
    // Closes h and tells whether the watched bytes were zero when freed.
    int CloseWatched(HANDLE h, std::size_t offset, std::size_t length) {
        return Watched({{h, offset, length, -1}}, [&] { EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK); })[0];
    }
};

TEST_F(WipeTest, SessionAndMacKeysAreWipedWhenClosed) {
    Bytes key(32, 0xA5);
    for (ULONG alg : {SGD_AES256_CBC, SGD_SM4_ECB}) {
        HANDLE k = nullptr, m = nullptr;
        ASSERT_EQ(skf->SKF_SetSymmKey(dev, key.data(), alg, &k), SAR_OK);
        BLOCKCIPHERPARAM p = Param({}, 1);
        ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
        EXPECT_EQ(CloseWatched(m, offsetof(MacCtx, key) + offsetof(KeyCtx, abKey), 32), 1) << std::hex << alg;
        EXPECT_EQ(CloseWatched(k, offsetof(KeyCtx, abKey), 32), 1) << std::hex << alg;
    }
}

TEST_F(WipeTest, AgreementTemporaryKeyIsWipedWhenClosed) {
    HAPPLICATION app = nullptr;
    SKIP_IF_NOT_YET(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &app));
    ULONG retry = 0;
    ASSERT_EQ(skf->SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry), SAR_OK);
    char name[160] = "WIPECON";
    HCONTAINER con = nullptr;
    SKIP_IF_NOT_YET(skf->SKF_CreateContainer(app, name, &con));
    ECCPUBLICKEYBLOB pub{}, temp{};
    const ULONG rv = skf->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub);
    if (!NotYet(rv)) {
        ASSERT_EQ(rv, SAR_OK);
        Bytes id(16, 'w');
        HANDLE agr = nullptr;
        ASSERT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 16, &agr), SAR_OK);
        EXPECT_EQ(CloseWatched(agr, offsetof(AgreementCtx, TempPriKey), sizeof(ECCPRIVATEKEYBLOB)), 1);
    }
    skf->SKF_CloseContainer(con);
    skf->SKF_DeleteContainer(app, name);
    skf->SKF_CloseApplication(app);
    if (NotYet(rv)) GTEST_SKIP() << "SM2 key pairs not supported yet";
}

// A device handle takes every handle made under it along when it is
// disconnected: applications, containers, keys, MACs, hashes and
// agreements are freed then, key material wiped.
TEST_F(WipeTest, DisconnectFreesEveryChildWiped) {
    DEVHANDLE d = Connect(kOneAppSerial);
    ASSERT_NE(d, nullptr);
    Bytes key(32, 0xA5);
    HANDLE k = nullptr, m = nullptr, h = nullptr, agr = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(d, key.data(), SGD_AES256_CBC, &k), SAR_OK);
    BLOCKCIPHERPARAM p = Param({}, 1);
    ASSERT_EQ(skf->SKF_MacInit(k, &p, &m), SAR_OK);
    ASSERT_EQ(skf->SKF_DigestInit(d, SGD_SHA256, nullptr, nullptr, 0, &h), SAR_OK);
    std::vector<Watch> watches = {{k, offsetof(KeyCtx, abKey), 32, -1},
                                  {m, offsetof(MacCtx, key) + offsetof(KeyCtx, abKey), 32, -1},
                                  {h, 0, 0, -1}};
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    char name[160] = "DISCONWIPE";
    if (skf->SKF_OpenApplication(d, const_cast<char*>(kOneAppName), &app) == SAR_OK) {
        ULONG retry = 0;
        ASSERT_EQ(skf->SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry), SAR_OK);
        ASSERT_EQ(skf->SKF_CreateContainer(app, name, &con), SAR_OK);
        ECCPUBLICKEYBLOB pub{}, temp{};
        ASSERT_EQ(skf->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);
        Bytes id(16, 'w');
        ASSERT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 16, &agr), SAR_OK);
        watches.push_back({agr, offsetof(AgreementCtx, TempPriKey), sizeof(ECCPRIVATEKEYBLOB), -1});
        watches.push_back({app, 0, 0, -1});
        watches.push_back({con, 0, 0, -1});
    }
    const std::vector<int> seen = Watched(watches, [&] { EXPECT_EQ(skf->SKF_DisConnectDev(d), SAR_OK); });
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << "record " << i;
    for (HANDLE x : {k, m, h, agr}) EXPECT_EQ(skf->SKF_CloseHandle(x), SAR_INVALIDHANDLEERR);
    HAPPLICATION again = nullptr;
    ASSERT_EQ(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &again), SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(skf->SKF_VerifyPIN(again, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry), SAR_OK);
    skf->SKF_DeleteContainer(again, name);
    skf->SKF_CloseApplication(again);
}

}  // namespace
}  // namespace skfcip

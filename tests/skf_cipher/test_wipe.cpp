// Key material is wiped before its memory is freed: this program's
// operator delete (exported, so that it also serves the library) looks at a
// watched record's key bytes the moment SKF_CloseHandle releases it.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cipher/records.h"
#include "skf_env.h"

namespace {

std::atomic<void*> g_watch{nullptr};
std::atomic<int> g_zero{-1};  // -1 not seen, 0 key bytes left, 1 wiped
std::size_t g_offset = 0;
std::size_t g_length = 0;

void Inspect(void* p) {
    if (p == nullptr || p != g_watch.load()) return;
    const auto* b = static_cast<const unsigned char*>(p) + g_offset;
    bool zero = true;
    for (std::size_t i = 0; i < g_length; ++i) zero = zero && b[i] == 0;
    g_zero = zero ? 1 : 0;
    g_watch = nullptr;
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
    // Closes h and tells whether the watched bytes were zero when freed.
    int CloseWatched(HANDLE h, std::size_t offset, std::size_t length) {
        g_offset = offset;
        g_length = length;
        g_zero = -1;
        g_watch = h;
        EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);
        g_watch = nullptr;
        return g_zero.load();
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

}  // namespace
}  // namespace skfcip

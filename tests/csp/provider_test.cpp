// Provider contexts, PIN verification, the PIN-cache routines, provider
// parameters and the inner entries, in process on the provider's core with
// the stand-in SKF library and the scripted dialog helper.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "BrenvoCSP/entry/entries.h"
#include "common/pk/rsa_pri_der.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/removal_watcher.h"
#include "child.h"
#include "common/suite_settings.h"
#include "fake_fixture.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/last_error.h"
#include "platform/ui_language.h"
#include "prov_fixture.h"
#include "wait_for.h"

// The POSIX environment list, which OtherProcessHolding copies into the spawned child.
extern char** environ;

namespace csp_test {
namespace {

// Application name used for most containers added to the simulated tokens.
constexpr const char* kOneApp = "REVA-Zuzivezudiz";

// The provider writes debugger lines from every thread that calls it.
std::mutex& DebugLock() {
    static std::mutex m;
    return m;
}
std::string& DebugLines() {
    static std::string lines;
    return lines;
}
// Debug output hook installed in SetUp. It appends each line under DebugLock because provider
// calls can arrive from several threads at once.
void CollectDebug(std::string_view text) {
    std::lock_guard<std::mutex> lock(DebugLock());
    DebugLines().append(text);
}

// Fixture over FakeSkfTest. It adds a fresh ProvEnv, fills the provider's function table t and
// captures debug output. held lists the contexts that TearDown releases.
class ProvTest : public FakeSkfTest {
protected:
    void SetUp() override {
        FakeSkfTest::SetUp();
        // Made after the base SetUp, so the variables ProvEnv sets are in place before the test's
        // first provider call.
        env = std::make_unique<ProvEnv>();
        FillCspFuncTable(&t);
        // Cleared per test, so TearDown's PIN search sees only this test's lines.
        DebugLines().clear();
        kv::plat::SetDebugOutputHook(CollectDebug);
    }
    void TearDown() override {
        kv::plat::SetDebugOutputHook(nullptr);
        // No PIN these tests type reaches a debugger line, a trace or a log.
        const std::string logs = env->Logs();
        // These are the PINs the tests type. None may appear in the captured debugger output or in
        // any file under the log folder.
        for (const char* pin : {"654321", "999999", "918273", "827364", "736455", "481516"}) {
            EXPECT_EQ(DebugLines().find(pin), std::string::npos) << pin;
            EXPECT_EQ(logs.find(pin), std::string::npos) << pin;
        }
        // Open contexts are released while the environment and the fake library still exist. The
        // pending-enrolment globals and the tick source are reset because they outlive a single
        // test.
        for (HCRYPTPROV h : held) t.ReleaseContext(h, 0);
        held.clear();
        g_PendingEnrollment = false;
        g_PendingEnrollmentContainer[0] = 0;
        kv::plat::SetTickSource(nullptr);
        // The environment goes before the base TearDown, so ProvEnv's destructor removes the
        // mapping while the fake library is still loaded.
        env.reset();
        FakeSkfTest::TearDown();
    }
    // The acquisition through the inner entry: 0 or the last error.
    // A plain name is passed with a second NUL after it: the provider reads
    // the byte after the name's NUL (the container-name syntax).
    std::uint32_t Acquire(const char* name, std::uint32_t flags, HCRYPTPROV* out = nullptr) {
        std::vector<char> buf;
        if (name) {
            buf.assign(name, name + std::strlen(name));
            // The name's own terminator plus one extra NUL, so "C1" becomes C, 1, NUL, NUL.
            buf.insert(buf.end(), 2, '\0');
        }
        HCRYPTPROV h = 0;
        const CSP_BOOL ok = t.AcquireContext(&h, name ? buf.data() : nullptr, flags, nullptr);
        // Read right after the call, before anything else can overwrite the last error.
        const std::uint32_t err = kv::plat::GetLastErrorCode();
        // Only successful non-zero handles are recorded, so TearDown releases each one exactly
        // once.
        if (ok && h) held.push_back(h);
        if (out) *out = h;
        return ok ? 0 : err;
    }
    // A provider handle is the address of its CspProvCtx, which the tests read and write directly.
    CspProvCtx* Ctx(HCRYPTPROV h) { return reinterpret_cast<CspProvCtx*>(h); }
    std::uint32_t Verify(HCRYPTPROV h, bool allowCached) {
        // CspLockA is a recursive mutex, so a nested lock by this thread inside the verification
        // does not block.
        std::lock_guard<std::recursive_mutex> g(CspLockA());
        return uk_VerifyUserPin(Ctx(h), allowCached);
    }
    std::uint32_t Tries(const char* serial, const char* app) {
        // Through a throw-away session: GetPINInfo of the stand-in.
        DEVHANDLE d = nullptr;
        HAPPLICATION a = nullptr;
        // The status of each step is ignored. If any step fails, remain keeps its 0.
        CSP_SKF(SKF_ConnectDev, const_cast<char*>(serial), &d);
        CSP_SKF(SKF_OpenApplication, d, const_cast<char*>(app), &a);
        ULONG max = 0, remain = 0;
        BOOL def = FALSE;
        CSP_SKF(SKF_GetPINInfo, a, 1, &max, &remain, &def);
        CSP_SKF_CLOSE(SKF_CloseApplication, a);
        CSP_SKF_CLOSE(SKF_DisConnectDev, d);
        return remain;
    }

    // Zero-initialised, then filled by FillCspFuncTable in SetUp. Every entry-point test calls
    // through it.
    CspFuncTable t{};
    std::unique_ptr<ProvEnv> env;
    std::vector<HCRYPTPROV> held;
};

// ---- inner entries ----------------------------------------------------------------

TEST_F(ProvTest, NullArgumentsAreRefusedBeforeAnyCall) {
    std::uint8_t b[8];
    CSP_DWORD n = 8;
    HCRYPTKEY k = 0;
    HCRYPTHASH hh = 0;
    const HCRYPTPROV p = 1;  // never read: the null argument is met first
    struct Case {
        const char* what;
        std::function<CSP_BOOL()> call;
    };
    // Each case has one bad argument: a null pointer, a zero handle, a non-null reserved pointer
    // or non-zero flags. Every case must fail with ERROR_INVALID_PARAMETER.
    const std::vector<Case> cases = {
        {"AcquireContext", [&] { return t.AcquireContext(nullptr, "x\0", 0, nullptr); }},
        {"GenKey", [&] { return t.GenKey(p, 1, 0, nullptr); }},
        {"DeriveKey", [&] { return t.DeriveKey(p, 0x6610, 0, 0, &k); }},
        {"DestroyKey", [&] { return t.DestroyKey(p, 0); }},
        {"SetKeyParam", [&] { return t.SetKeyParam(p, 1, 1, nullptr, 0); }},
        {"GetKeyParam", [&] { return t.GetKeyParam(p, 1, 1, b, nullptr, 0); }},
        {"SetProvParam", [&] { return t.SetProvParam(0, 1, b, 0); }},
        {"GetProvParam", [&] { return t.GetProvParam(p, 1, b, nullptr, 0); }},
        {"SetHashParam", [&] { return t.SetHashParam(p, 1, 2, nullptr, 0); }},
        {"GetHashParam", [&] { return t.GetHashParam(p, 0, 2, b, &n, 0); }},
        {"ExportKey", [&] { return t.ExportKey(p, 1, 0, 6, 0, b, nullptr); }},
        {"ImportKey", [&] { return t.ImportKey(p, nullptr, 8, 0, 0, &k); }},
        {"Encrypt", [&] { return t.Encrypt(p, 0, 0, 1, 0, b, &n, 8); }},
        {"Decrypt", [&] { return t.Decrypt(p, 1, 0, 1, 0, b, nullptr); }},
        {"CreateHash", [&] { return t.CreateHash(p, 0x8004, 0, 0, nullptr); }},
        {"HashData", [&] { return t.HashData(p, 1, nullptr, 8, 0); }},
        {"HashSessionKey", [&] { return t.HashSessionKey(p, 1, 0, 0); }},
        {"SignHash", [&] { return t.SignHash(p, 1, 2, nullptr, 0, b, nullptr); }},
        {"DestroyHash", [&] { return t.DestroyHash(0, 1); }},
        {"VerifySignature", [&] { return t.VerifySignature(p, 1, b, 8, 0, nullptr, 0); }},
        {"GenRandom", [&] { return t.GenRandom(p, 8, nullptr); }},
        {"GetUserKey", [&] { return t.GetUserKey(p, 1, nullptr); }},
        {"DuplicateHash reserved",
         [&] { return t.DuplicateHash(p, 1, reinterpret_cast<CSP_DWORD*>(b), 0, &hh); }},
        {"DuplicateKey flags", [&] { return t.DuplicateKey(p, 1, nullptr, 1, &k); }},
    };
    for (const Case& c : cases) {
        // Cleared first, so a leftover error from the previous case cannot satisfy the check.
        kv::plat::SetLastErrorCode(0);
        EXPECT_EQ(c.call(), CSP_FALSE) << c.what;
        EXPECT_EQ(kv::plat::GetLastErrorCode(), ERROR_INVALID_PARAMETER) << c.what;
    }
    // No case reached the token layer, since device enumeration was never called.
    EXPECT_EQ(fake.Calls("SKF_EnumDev"), 0u);

    // The shortcuts: no context to release, no bytes to draw, flags on a key query.
    EXPECT_EQ(t.ReleaseContext(0, 0), CSP_TRUE);
    std::memset(b, 0xAB, sizeof b);
    // A request for zero bytes succeeds and leaves the buffer untouched, which the 0xAB fill
    // shows.
    EXPECT_EQ(t.GenRandom(p, 0, b), CSP_TRUE);
    EXPECT_EQ(b[0], 0xAB);
    // Flags of 1 fail with NTE_BAD_FLAGS instead of a key error, so the flags are checked before
    // the key handle.
    EXPECT_EQ(t.GetKeyParam(p, 1, 1, b, &n, 1), CSP_FALSE);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_BAD_FLAGS);

    // The name is compared as a UTF-16 string of at most kCspNameChars characters.
    CSP_WCHAR name[kCspNameChars];
    EXPECT_EQ(t.GetCSPName(name), CSP_TRUE);
    EXPECT_EQ(std::u16string(name), u"BRENVO FOR Kalvio CSP v1.1.0");
}

TEST_F(ProvTest, StaleAndForeignHandlesAreRefusedUnread) {
    fake.AddToken("TOK1", 2);
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire(nullptr, CRYPT_VERIFYCONTEXT, &h), 0u);
    // A record that looks right but is not listed.
    CspProvCtx forged{};
    forged.magic = CSP_PROV_MAGIC;
    std::uint8_t b[4];
    CSP_DWORD n = 4;
    // A record with only the magic field set is refused with NTE_BAD_UID. The handle must be in
    // the provider's list, not merely look like a context.
    EXPECT_EQ(t.GetProvParam(reinterpret_cast<HCRYPTPROV>(&forged), PP_VERSION, b, &n, 0),
              CSP_FALSE);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_BAD_UID);
    EXPECT_EQ(t.ReleaseContext(h, 0), CSP_TRUE);
    // Cleared so TearDown does not release h a second time.
    held.clear();
    EXPECT_EQ(t.ReleaseContext(h, 0), CSP_FALSE);  // released already
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_BAD_UID);
    // A key or hash handle that is no object.
    ASSERT_EQ(Acquire(nullptr, CRYPT_VERIFYCONTEXT, &h), 0u);
    EXPECT_EQ(t.DestroyKey(h, reinterpret_cast<HCRYPTKEY>(&forged)), CSP_FALSE);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_BAD_KEY);
    EXPECT_EQ(t.DestroyHash(h, reinterpret_cast<HCRYPTHASH>(&forged)), CSP_FALSE);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_BAD_HASH);
}

TEST(CspNames, FallbacksAndFlags) {
    EXPECT_EQ(CspKeyParamName(26), "KP_CERTIFICATE");
    // Unknown values print the parameter kind and the value in hex, so 46 prints as 0x2e.
    EXPECT_EQ(CspKeyParamName(46), "UNKNOWN-dwParam: 0x2e");
    EXPECT_EQ(CspAcquireFlagsName(0x48), "UNKNOWN-ProvType: 0x48");
    // 0xF0000000 is exactly the value of CRYPT_VERIFYCONTEXT.
    EXPECT_EQ(CspAcquireFlagsName(0xF0000000u), "CRYPT_VERIFYCONTEXT");
    EXPECT_EQ(CspAlgName(0x6666), "UNKNOWN-ALG_ID: 0x6666");
    EXPECT_EQ(CspAlgName(0xBE00), "CALG_SM2_KEYX");
    EXPECT_EQ(CspProvTypeName(24), "PROV_RSA_AES");
    EXPECT_EQ(CspKeySpecName(3), "UNKNOWN-dwKeySpec: 0x3");
}

// ---- contexts --------------------------------------------------------------------

TEST_F(ProvTest, VerifyContextWithoutTokenHasNoKeys) {
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire(nullptr, CRYPT_VERIFYCONTEXT, &h), 0u);
    HCRYPTKEY k = 0;
    EXPECT_EQ(t.GetUserKey(h, AT_SIGNATURE, &k), CSP_FALSE);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_NO_KEY);
    // Key spec 3 is neither AT_KEYEXCHANGE nor AT_SIGNATURE. It is refused as a bad key, where a
    // valid spec with no key gives NTE_NO_KEY.
    EXPECT_EQ(t.GetUserKey(h, 3, &k), CSP_FALSE);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), NTE_BAD_KEY);
    // With no token only the verify context succeeds. A default or named container fails with 55,
    // even when silent.
    EXPECT_EQ(Acquire(nullptr, 0), 55u);
    EXPECT_EQ(Acquire("C1", CRYPT_SILENT), 55u);
}

TEST_F(ProvTest, NineTokensAreTooMany) {
    for (int i = 0; i < 9; ++i) fake.AddToken(("T" + std::to_string(i)).c_str(), 2);
    // With nine tokens the acquisition fails with ERROR_ENUM_FAILED and leaves no SKF handle open.
    EXPECT_EQ(Acquire("C1", 0), ERROR_ENUM_FAILED);
    EXPECT_EQ(fake.OpenHandles(), 0);
}

TEST_F(ProvTest, UserKeysFollowTheContainersKeys) {
    // The base fixture's OpenContext and Generate make the keys, and CloseContext ends that
    // session. The provider must then find the keys when a context is acquired on the container.
    OpenContext("TOK1", 2, kOneApp, "RSA");
    Generate(CALG_RSA_KEYX, 256);
    Generate(CALG_RSA_SIGN, 128);
    CloseContext();
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("RSA", 0, &h), 0u);
    EXPECT_EQ(Ctx(h)->exchKey.keyLen, 256u);
    EXPECT_EQ(Ctx(h)->signKey.keyLen, 128u);
    EXPECT_EQ(Ctx(h)->signKey.permissions, 0x1DAu);
    HCRYPTKEY k = 0;
    ASSERT_EQ(t.GetUserKey(h, AT_KEYEXCHANGE, &k), CSP_TRUE);
    HCRYPTKEY dup = 0;
    ASSERT_EQ(t.DuplicateKey(h, k, nullptr, 0, &dup), CSP_TRUE);
    EXPECT_EQ(reinterpret_cast<CspKeyObj*>(dup)->algId, CALG_RSA_KEYX);
    // The state is written directly, and 0x1000 is put back afterwards so the key can still be
    // destroyed.
    reinterpret_cast<CspKeyObj*>(k)->state = 0x2001;  // a running cipher is not copied
    EXPECT_EQ(t.DuplicateKey(h, k, nullptr, 0, &dup), CSP_FALSE);
    reinterpret_cast<CspKeyObj*>(k)->state = 0x1000;
    EXPECT_EQ(t.DestroyKey(h, k), CSP_TRUE);
    EXPECT_EQ(t.DestroyKey(h, dup), CSP_TRUE);
    // The duplicate is gone after its first destruction, so a second destruction fails.
    EXPECT_EQ(t.DestroyKey(h, dup), CSP_FALSE);
}

// Six threads each run 40 acquire, use and release rounds on their own verify contexts. Afterwards
// the shared context list must be empty and no SKF handle open, so every release removed its
// entry.
TEST_F(ProvTest, ThreadsOnTheirOwnHandlesShareTheLists) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "");
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            for (int j = 0; j < 40; ++j) {
                HCRYPTPROV h = 0;
                // A failure is counted and the rest of the round is skipped, so a context that was
                // never acquired is not released.
                if (!t.AcquireContext(&h, nullptr, CRYPT_VERIFYCONTEXT, nullptr)) {
                    ++failures;
                    continue;
                }
                std::uint8_t r[16];
                if (!t.GenRandom(h, sizeof r, r)) ++failures;
                CSP_DWORD n = 4;
                std::uint8_t v[4];
                if (!t.GetProvParam(h, PP_VERSION, v, &n, 0)) ++failures;
                if (!t.ReleaseContext(h, 0)) ++failures;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(CspProvList().Size(), 0u);
    EXPECT_EQ(fake.OpenHandles(), 0);
}

// A child made by fork while threads of the parent are inside the provider:
// one holds lock A, one is rebuilding the container listing (inside the SKF
// library, holding the listing's lock). The child's calls are answered, its
// lists start empty (the parent's handles are unknown there: a context of
// the parent's answers NTE_BAD_UID, and its key and hash, named beside a
// context of the child's own, NTE_BAD_KEY and NTE_BAD_HASH), and a listing
// the parent had finished goes on in the child while one that was being
// rebuilt is made afresh.
TEST_F(ProvTest, ForkChildFindsTheLocksFreeAndNoneOfItsParentsObjects) {
    fake.AddToken("TOK1", 2);
    for (const char* c : {"C1", "C2"}) fake.AddContainer("TOK1", kOneApp, c);
    HCRYPTPROV parents = 0;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    ASSERT_EQ(Acquire("C1", 0, &parents), 0u);
    ASSERT_EQ(t.CreateHash(parents, 0x8004, 0, 0, &hash), CSP_TRUE);
    ASSERT_EQ(t.GenKey(parents, CALG_RC4, 0x00280000, &key), CSP_TRUE);
    char name[128] = {};
    // Reads the listing once in the parent so that a finished listing exists before any fork.
    ASSERT_EQ(dev_GetContainer(name, 0), 0u);

    std::mutex m;
    std::condition_variable cv;
    bool locked = false, done = false;
    // A parent thread holds CspLockA until done is set, so every fork below happens while that
    // lock is taken.
    std::thread inside([&] {
        std::lock_guard<std::recursive_mutex> a(CspLockA());
        std::unique_lock<std::mutex> l(m);
        locked = true;
        cv.notify_all();
        cv.wait(l, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> l(m);
        // Waits until the lock is really held before forking.
        cv.wait(l, [&] { return locked; });
    }
    // 0 or the number of the check that failed.
    const auto childChecks = [&](bool rebuilding) {
        char got[128] = {};
        if (rebuilding) {
            // In the child this lets its own listing rebuild run, and that rebuild must then give
            // C1 at index 0.
            fake.Hold(nullptr);  // the parent's thread stays where it was
            if (dev_GetContainer(got, 0) != 0 || std::strcmp(got, "C1") != 0) return 1;
        } else if (dev_GetContainer(got, 1) != 0 || std::strcmp(got, "C2") != 0) {
            return 1;
        }
        // Codes 1 to 8 name the failed check, so the child's exit status points at one step.
        if (CspProvList().Size() != 0 || CspHashList().Size() != 0) return 2;
        std::uint8_t b[4];
        CSP_DWORD n = sizeof b;
        if (t.GetProvParam(parents, PP_VERSION, b, &n, 0) ||
            kv::plat::GetLastErrorCode() != NTE_BAD_UID)
            return 3;
        HCRYPTPROV own = 0;
        if (!t.AcquireContext(&own, "C2\0", 0, nullptr)) return 4;
        if (!t.GetProvParam(own, PP_VERSION, b, &n, 0)) return 5;
        if (t.DestroyKey(own, key) || kv::plat::GetLastErrorCode() != NTE_BAD_KEY) return 6;
        if (t.DestroyHash(own, hash) || kv::plat::GetLastErrorCode() != NTE_BAD_HASH) return 7;
        if (!t.ReleaseContext(own, 0)) return 8;
        return 0;
    };
    // First fork: no rebuild is in progress, so the child reads index 1 of the listing the parent
    // finished.
    EXPECT_EQ(kv_test::InChild([&] { return childChecks(false); }), 0);

    // Blocks the next SKF_EnumContainer inside the fake, so lister stops mid-rebuild while holding
    // the listing's lock.
    fake.Hold("SKF_EnumContainer");
    std::thread lister([] {
        char n[128];
        dev_GetContainer(n, 0);
    });
    // Forks only once the lister is actually stopped inside that call.
    EXPECT_TRUE(kv_test::WaitUntil([&] { return fake.Held() == 1; }));
    EXPECT_EQ(kv_test::InChild([&] { return childChecks(true); }), 0);
    // Lets the parent's lister finish before joining it, then frees the thread that holds lock A.
    fake.Hold(nullptr);
    lister.join();
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    inside.join();
    // The parent's hash and key are still valid after both children ran.
    EXPECT_EQ(t.DestroyHash(parents, hash), CSP_TRUE);
    EXPECT_EQ(t.DestroyKey(parents, key), CSP_TRUE);
}

// Four threads race to start the watcher. Afterwards one watcher must be running, and Stop must
// end it.
TEST_F(ProvTest, OneWatcherEvenWhenFirstAcquisitionsRace) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { CspWatcher_StartOnce(); });
    for (auto& th : threads) th.join();
    EXPECT_TRUE(CspWatcher_Running());
    CspWatcher_Stop();
    EXPECT_FALSE(CspWatcher_Running());
}

// ---- creation and deletion -------------------------------------------------------

// A container held open by a provider context of another process: this test
// program again, running only ProvUseMarkChild.HoldsAContainer. It says "held"
// on its standard output once its context is open and keeps it until its
// standard input ends.
class OtherProcessHolding {
public:
    // Spawns /proc/self/exe with a filter that runs only the holder test and with
    // KV_CSP_HOLD_CONTAINER set. The child's stdin and stdout are pipes. Construction blocks until
    // the child prints held or its output ends or times out; in the latter cases held() stays
    // false.
    explicit OtherProcessHolding(const std::string& container) {
        int toChild[2], fromChild[2];
        // If a pipe cannot be made nothing is spawned, and held() stays false. O_CLOEXEC keeps the
        // pipe ends out of the child except through the dup2 onto descriptors 0 and 1.
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        std::vector<std::string> env;
        // The whole environment is copied, so the child uses this fixture's folders and mapping
        // suffix, with the container name added.
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("KV_CSP_HOLD_CONTAINER=" + container);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe",
                    filter = "--gtest_filter=ProvUseMarkChild.HoldsAContainer";
        char* argv[] = {self.data(), filter.data(), nullptr};
        // A failed spawn sets pid to -1, which skips the read loop below.
        if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // The write end is kept. Closing it ends the child's stdin, which tells the child to
        // release its context and exit.
        release_ = toChild[1];
        // Its lines up to "held", each read with a cap only a hung child reaches.
        std::string line;
        char c = 0;
        // Reads one byte at a time and compares whole lines, so any output lines before held are
        // passed over.
        while (pid_ > 0 && !held_) {
            const ssize_t got = kv_test::ReadFromChild(pid_, fromChild[0], &c, 1);
            // Pid is cleared after the timeout so that Release does not wait for a process that is
            // already gone.
            if (got < 0 && errno == ETIMEDOUT) pid_ = -1;  // killed and reaped
            if (got != 1) break;
            line += c;
            if (c != '\n') continue;
            held_ = line == "held\n";
            line.clear();
        }
        ::close(fromChild[0]);
    }
    ~OtherProcessHolding() { Release(); }
    bool held() const { return held_; }
    // Ends the other process (its context goes with it).
    void Release() {
        // Closing the write end ends the child's read loop. Waiting for the child then ensures the
        // container is no longer held once Release returns.
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) kv_test::WaitPid(pid_, nullptr);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

// The other process's part. It is registered only in a program started with
// KV_CSP_HOLD_CONTAINER (the container's name), so a normal run neither has
// nor counts it.
class HoldsAContainer : public ::testing::Test {
public:
    // Runs in the spawned process. It loads the fake SKF library, adds the token and the named
    // container, acquires a context on that container, prints held and keeps the context until
    // stdin ends.
    explicit HoldsAContainer(std::string name) : name_(std::move(name)) {}
    void TestBody() override {
        ASSERT_EQ(LoadSKFFunctionListFile(KV_FAKE_SKF), 0);
        FakeControl fake;
        ASSERT_TRUE(fake.Open(KV_FAKE_SKF));
        fake.Reset();
        fake.AddToken("TOK1", 2);
        fake.AddContainer("TOK1", kOneApp, name_.c_str());
        CspFuncTable t{};
        FillCspFuncTable(&t);
        std::vector<char> buf(name_.begin(), name_.end());
        buf.insert(buf.end(), 2, '\0');
        HCRYPTPROV h = 0;
        // The name is passed with two trailing NULs, the same way Acquire does.
        ASSERT_EQ(t.AcquireContext(&h, buf.data(), 0, nullptr), CSP_TRUE);
        std::printf("held\n");
        // Flushed so the parent, which reads a pipe, sees held at once and not when the buffer
        // fills.
        std::fflush(stdout);
        char c;
        // Blocks until the parent closes its end of the pipe.
        while (::read(0, &c, 1) > 0) {
        }
        t.ReleaseContext(h, 0);
    }

private:
    std::string name_;
};

const bool g_holdsAContainer = [] {
    const char* name = std::getenv("KV_CSP_HOLD_CONTAINER");
    if (name == nullptr) return false;
    ::testing::RegisterTest(
        "ProvUseMarkChild", "HoldsAContainer", nullptr, nullptr, __FILE__, __LINE__,
        [n = std::string(name)]() -> ::testing::Test* { return new HoldsAContainer(n); });
    return true;
}();

// The clean-up before a new container removes only containers that hold no
// key pair and no certificate and that no provider context holds open (in
// this process or another); a pending enrolment keeps every container.
TEST_F(ProvTest, CreationCleansOnlyEmptyUnusedContainers) {
    fake.AddToken("TOK1", 2);
    EVP_PKEY* imported = RsaKey(1024, 1);
    // The private key's DER is decoded into the form dev_ImportRSAKey takes, for the ImportedKey
    // case.
    const Bytes der = RsaPrivateDer(imported);
    RsaPrivateKey rsa;
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rsa), 0u);
    const Bytes cert = MakeCert(RsaKey(1024), "Kept");
    std::vector<HCRYPTPROV> openHere;
    std::unique_ptr<OtherProcessHolding> other;
    struct Case {
        const char* name;
        std::function<void()> fill;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"Empty", [] {}, false},
        {"RsaKey", [&] { Generate(CALG_RSA_SIGN, 128); }, true},
        {"Sm2Key", [&] { Generate(CALG_SM2_KEYX, 32); }, true},
        {"ImportedKey",
         [&] {
             CspKeyObj k = KeyPair(CALG_RSA_SIGN, 0);
             ASSERT_EQ(dev_ImportRSAKey(&info, &k, &rsa), 0u);
         },
         true},
        {"SignCert",
         [&] { fake.SetCert("TOK1", kOneApp, "SignCert", 1, cert.data(), ULONG(cert.size())); },
         true},
        {"ExchCert",
         [&] { fake.SetCert("TOK1", kOneApp, "ExchCert", 0, cert.data(), ULONG(cert.size())); },
         true},
        {"OpenHere",
         [&] {
             HCRYPTPROV h = 0;
             ASSERT_EQ(Acquire("OpenHere", 0, &h), 0u);
             openHere.push_back(h);
         },
         true},
        {"OpenElsewhere",
         [&] {
             other = std::make_unique<OtherProcessHolding>("OpenElsewhere");
             ASSERT_TRUE(other->held());
         },
         true},
    };
    // Each case gets its own container, opened through a fresh device, application and container
    // session in the base fixture's info, filled by the case, then closed.
    for (const Case& c : cases) {
        fake.AddContainer("TOK1", kOneApp, c.name);
        ASSERT_EQ(CSP_SKF(SKF_ConnectDev, const_cast<char*>("TOK1"), &info.hDev), 0u);
        ASSERT_EQ(CSP_SKF(SKF_OpenApplication, info.hDev, const_cast<char*>(kOneApp), &info.hApp),
                  0u);
        ASSERT_EQ(CSP_SKF(SKF_OpenContainer, info.hApp, const_cast<char*>(c.name), &info.hCon), 0u);
        c.fill();
        CloseContext();
    }
    // Three PIN answers are scripted, but only one dialog is expected below.
    env->Script({ProvEnv::Pin("123456"), ProvEnv::Pin("123456"), ProvEnv::Pin("123456")});
    HCRYPTPROV h = 0;
    // The creation runs the clean-up, and each case's kept flag says whether its container must
    // survive it.
    ASSERT_EQ(Acquire("New1", CRYPT_NEWKEYSET, &h), 0u);
    for (const Case& c : cases)
        EXPECT_EQ(fake.HasContainer("TOK1", kOneApp, c.name) != 0, c.kept) << c.name;
    EXPECT_TRUE(fake.HasContainer("TOK1", kOneApp, "New1"));
    EXPECT_EQ(Ctx(h)->newKeySetState, 1u);
    EXPECT_EQ(env->Requests().size(), 1u);

    // A mark ends with its holder: once the other process and this process's
    // context are gone, their empty containers go with the next creation
    // (New1, still open here, stays).
    other->Release();
    for (HCRYPTPROV p : openHere) {
        EXPECT_EQ(t.ReleaseContext(p, 0), CSP_TRUE);
        // Removed from held so TearDown does not release it a second time.
        std::erase(held, p);
    }
    ASSERT_EQ(Acquire("New2", CRYPT_NEWKEYSET), 0u);
    EXPECT_FALSE(fake.HasContainer("TOK1", kOneApp, "OpenHere"));
    EXPECT_FALSE(fake.HasContainer("TOK1", kOneApp, "OpenElsewhere"));
    EXPECT_TRUE(fake.HasContainer("TOK1", kOneApp, "New1"));

    fake.AddContainer("TOK1", kOneApp, "Old2");
    // With a pending enrolment nothing is cleaned, so even the empty Old2 survives the creation of
    // New3.
    g_PendingEnrollment = true;
    std::strcpy(g_PendingEnrollmentContainer, "New1");
    ASSERT_EQ(Acquire("New3", CRYPT_NEWKEYSET), 0u);
    EXPECT_TRUE(fake.HasContainer("TOK1", kOneApp, "Old2"));
    // Each context still held accounts for three open SKF handles, and no other handle is open.
    EXPECT_EQ(fake.OpenHandles(), static_cast<long>(3 * held.size()));
}

TEST_F(ProvTest, DeletionAnswersNoContextAndBusyOnFailure) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    fake.AddContainer("TOK1", kOneApp, "C2");
    env->Script({ProvEnv::Pin("123456"), ProvEnv::Pin("123456")});
    // Seeded with 0x77 to show that a deletion leaves the out handle untouched.
    HCRYPTPROV h = 0x77;
    EXPECT_EQ(t.AcquireContext(&h, "C1\0", CRYPT_DELETEKEYSET, nullptr), CSP_TRUE);
    EXPECT_EQ(h, 0x77u);
    EXPECT_FALSE(fake.HasContainer("TOK1", kOneApp, "C1"));
    // While SKF_DeleteContainer fails, the acquisition answers 170.
    fake.Fail("SKF_DeleteContainer", SAR_FAIL);
    EXPECT_EQ(Acquire("C2", CRYPT_DELETEKEYSET), 170u);
    fake.Fail("SKF_DeleteContainer", 0);
    // A name that is not on the token gives NTE_BAD_KEYSET.
    EXPECT_EQ(Acquire("Gone", CRYPT_DELETEKEYSET), NTE_BAD_KEYSET);
    env->Script({ProvEnv::Pin("123456")});
    // The delete call is no longer failed, but the silent deletion still answers 170 without any
    // dialog, and C2 stays.
    EXPECT_EQ(Acquire("C2", CRYPT_DELETEKEYSET | CRYPT_SILENT), 170u);  // no dialog when silent
    EXPECT_TRUE(fake.HasContainer("TOK1", kOneApp, "C2"));
    // None of the failed paths leaves an SKF handle open.
    EXPECT_EQ(fake.OpenHandles(), 0);
}

TEST_F(ProvTest, NewApplicationThroughTheChoiceDialog) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", "AppA", "");
    fake.AddContainer("TOK1", "AppB", "");
    // The token is put in the PIN cache's device list so the PIN typed can be cached under it.
    ProvEnv::CacheDevices({"TOK1"});
    const auto& key = SuiteSettings_Get().factoryDevAuthKey;
    // The application dialog's reply: new, then the hex of the application name, the user PIN and
    // the device authentication key.
    env->Script({"ok new " + CspHex("Fresh") + " " + CspHex("654321") + " " +
                 CspHex(std::string(key.begin(), key.end()))});
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("NewC", CRYPT_NEWKEYSET, &h), 0u);
    EXPECT_TRUE(fake.HasContainer("TOK1", "Fresh", "NewC"));
    char so[64];
    ULONG soTries = 0, userTries = 0, rights = 0;
    // The fake records the last application creation, so the SO PIN, the try counts and the rights
    // the provider chose can be checked.
    fake.LastCreateApp(so, sizeof so, &soTries, &userTries, &rights);
    EXPECT_EQ(std::string(so), SuiteSettings_Get().factorySoPin);
    EXPECT_EQ(soTries, 6u);
    EXPECT_EQ(userTries, 6u);
    EXPECT_EQ(rights, 0u);
    // One dialog only: the PIN given in the application dialog is not asked for again.
    EXPECT_EQ(env->Requests(), std::vector<std::string>{"app 2"});
    // The PIN typed is in the cache under the token and the new application.
    CspContainerInfo probe{};
    std::strcpy(probe.deviceName, "TOK1");
    std::strcpy(probe.appName, "Fresh");
    EXPECT_TRUE(CspPinCache_Lookup(&probe));
    EXPECT_STREQ(probe.pin, "654321");
    CspContainerInfo_Wipe(&probe);

    // A wrong key: the application is not made, nothing stays open.
    env->Script(
        {"ok new " + CspHex("Other") + " " + CspHex("654321") + " " + CspHex("0123456789abcdef")});
    // An authentication key different from the factory key makes the creation fail.
    EXPECT_NE(Acquire("NewD", CRYPT_NEWKEYSET), 0u);
    EXPECT_EQ(fake.HasContainer("TOK1", "Other", "NewD"), 0);
    // Cancelled, and silent.
    env->Script({"cancel"});
    EXPECT_EQ(Acquire("NewE", CRYPT_NEWKEYSET), ERROR_CANCELLED);
    // A silent context cannot show the choice dialog and fails with NTE_SILENT_CONTEXT.
    EXPECT_EQ(Acquire("NewE", CRYPT_NEWKEYSET | CRYPT_SILENT), NTE_SILENT_CONTEXT);
    std::uint32_t open = 0;
    // Only contexts with an open container count, at three handles each.
    for (HCRYPTPROV p : held) open += Ctx(p)->info.hCon ? 3 : 0;
    EXPECT_EQ(fake.OpenHandles(), long(open));
}

TEST_F(ProvTest, DeviceChoiceWhenSeveralTokens) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "");
    fake.AddToken("TOK2", 1);
    fake.AddContainer("TOK2", kOneApp, "");
    // The device index counts from 0, so ok 1 picks TOK2. The request device 2 shows two tokens
    // were offered.
    env->Script({"ok 1", ProvEnv::Pin("123456")});
    ASSERT_EQ(Acquire("Picked", CRYPT_NEWKEYSET), 0u);
    EXPECT_TRUE(fake.HasContainer("TOK2", kOneApp, "Picked"));
    EXPECT_EQ(env->Requests(), (std::vector<std::string>{"device 2", "pin 31"}));
    env->Script({"ok 7"});  // out of range: taken as cancelled
    EXPECT_EQ(Acquire("Picked2", CRYPT_NEWKEYSET), ERROR_CANCELLED);
}

TEST_F(ProvTest, NoHelperOrAnUntrustedOneCancels) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "");
    const std::string copy = (env->root / "helper").string();
    fs::copy_file(KV_DIALOG_SCRIPT_BIN, copy);
    // The copy is made group- and world-writable. It is the first of three helper paths that must
    // all cancel; the other two are a relative path and a missing file.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_write | fs::perms::others_all);
    env->Script({ProvEnv::Pin("123456")});
    for (const std::string& helper :
         {copy, std::string("relative/helper"), std::string("/nonexistent/helper")}) {
        ::setenv("KVSOFT_CSP_DIALOG", helper.c_str(), 1);
        EXPECT_EQ(Acquire("X", CRYPT_NEWKEYSET), ERROR_CANCELLED) << helper;
    }
    // No helper ever ran, so no request was logged.
    EXPECT_TRUE(env->Requests().empty());
}

// ---- the user PIN ----------------------------------------------------------------

TEST_F(ProvTest, ThreeWrongPinsLockWithTheMessagesOnTheWay) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    // Three tries, so three wrong PINs lock it.
    fake.SetPin("TOK1", kOneApp, "123456", 3);
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("C1", 0, &h), 0u);
    env->Script({ProvEnv::Pin("918273"), ProvEnv::Pin("827364"), ProvEnv::Pin("736455")});
    // Each wrong PIN is followed by a message with the tries left, and the last one by the locked
    // message.
    EXPECT_EQ(Verify(h, false), ERROR_LOCKED);
    const std::vector<std::string> want = {
        "pin 31",
        "message PIN code is wrong, you left 2 times retry opportunities, please input again.",
        "pin 31",
        "message PIN code is wrong, you left 1 time retry opportunity, please input again.",
        "pin 31",
        "message PIN is locked, please contact the Personnel."};
    EXPECT_EQ(env->Requests(), want);
    // Locked: no dialog at all.
    env->Script({ProvEnv::Pin("123456")});
    // Once the PIN is locked the verification fails at once and makes no request.
    EXPECT_EQ(Verify(h, false), ERROR_LOCKED);
    EXPECT_TRUE(env->Requests().empty());
}

TEST_F(ProvTest, OtherVerificationErrorsAndSilentContexts) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    HCRYPTPROV h = 0, silent = 0;
    ASSERT_EQ(Acquire("C1", 0, &h), 0u);
    ASSERT_EQ(Acquire("C1", CRYPT_SILENT, &silent), 0u);
    // A silent context fails before any dialog is shown.
    EXPECT_EQ(Verify(silent, false), NTE_SILENT_CONTEXT);
    EXPECT_TRUE(env->Requests().empty());
    // The PIN information unreadable: the dialog is shown and the token decides.
    fake.Fail("SKF_GetPINInfo", SAR_FAIL);
    env->Script({ProvEnv::Pin("123456")});
    EXPECT_EQ(Verify(h, false), 0u);
    fake.Fail("SKF_GetPINInfo", 0);
    // A VerifyPIN failure other than a wrong PIN is returned unchanged and shown as a message with
    // its code in hex.
    fake.Fail("SKF_VerifyPIN", SAR_FILEERR);
    env->Script({ProvEnv::Pin("123456")});
    EXPECT_EQ(Verify(h, false), std::uint32_t(SAR_FILEERR));
    EXPECT_EQ(env->Requests().back(), "message Operater Failed. Error Code is 0x0a000004.");
}

TEST_F(ProvTest, RefusedCachedPinCostsOneTryThenTheDialog) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    ProvEnv::CacheDevices({"TOK1"});
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("C1", 0, &h), 0u);
    // A PIN cached earlier that the token no longer takes.
    std::strcpy(Ctx(h)->info.pin, "999999");
    Ctx(h)->info.pinLen = 6;
    // Stored under the context's own device and application names.
    CspPinCache_Store(&Ctx(h)->info);
    env->Script({"cancel"});
    EXPECT_EQ(Verify(h, true), ERROR_CANCELLED);
    // The cached PIN was sent once before the dialog, which leaves five tries.
    EXPECT_EQ(Tries("TOK1", kOneApp), 5u);
    // The context's held PIN is cleared after the token refuses it.
    EXPECT_EQ(Ctx(h)->info.pinLen, 0u);
    // Its slot is gone: the next verification spends no try on it.
    const ULONG before = fake.Calls("SKF_VerifyPIN");
    env->Script({ProvEnv::Pin("123456")});
    EXPECT_EQ(Verify(h, true), 0u);
    // Exactly one VerifyPIN, for the typed PIN. No cached slot was tried.
    EXPECT_EQ(fake.Calls("SKF_VerifyPIN"), before + 1);
    EXPECT_EQ(env->Requests(), std::vector<std::string>{"pin 31"});
    // Held and good now: no dialog.
    env->Script({});
    // The typed PIN is now held and accepted, so a third verification shows no dialog.
    EXPECT_EQ(Verify(h, true), 0u);
    EXPECT_TRUE(env->Requests().empty());
}

// Tick source installed through SetTickSource. Each case sets it once before storing and again
// before verifying.
std::uint32_t g_tick = 0;
std::uint32_t FakeTick() { return g_tick; }

TEST_F(ProvTest, CachedPinExpiresAndTheTickWrapCountsForward) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    ProvEnv::CacheDevices({"TOK1"});
    // PIN cache on, time control on, and a 1000 ms lifetime.
    env->Settings(1, 1, 1000);
    kv::plat::SetTickSource(FakeTick);
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("C1", 0, &h), 0u);
    struct Case {
        std::uint32_t stored, now;
        bool dialog;
    };
    // Stored at 1000 and checked at 1900 is 900 ms old, so still good. At 3001 it is 2001 ms old
    // and expired. Stored at 0xFFFFFF00, checked at 0x100 is 0x200 = 512 ms across the wrap, so
    // good. At 0x400 it is 0x500 = 1280 ms, so expired.
    for (const Case& c : {Case{1000, 1900, false}, Case{1000, 3001, true},
                          Case{0xFFFFFF00u, 0x100, false}, Case{0xFFFFFF00u, 0x400, true}}) {
        g_tick = c.stored;
        std::strcpy(Ctx(h)->info.pin, "123456");
        Ctx(h)->info.pinLen = 6;
        CspPinCache_Store(&Ctx(h)->info);
        g_tick = c.now;
        // The answer is cancel, so a shown dialog makes the verification return ERROR_CANCELLED,
        // which tells the two outcomes apart.
        env->Script({"cancel"});
        EXPECT_EQ(Verify(h, true), c.dialog ? ERROR_CANCELLED : 0u) << c.stored << " " << c.now;
        EXPECT_EQ(env->Requests().size(), c.dialog ? 1u : 0u);
        if (c.dialog) {  // the expired slot was dropped
            CspContainerInfo probe{};
            std::strcpy(probe.deviceName, "TOK1");
            std::strcpy(probe.appName, kOneApp);
            EXPECT_FALSE(CspPinCache_Lookup(&probe));
        }
    }
}

TEST_F(ProvTest, PinParameter) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    ProvEnv::CacheDevices({"TOK1"});
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("C1", 0, &h), 0u);
    struct Case {
        const char* pin;
        std::uint32_t rv;
        std::uint32_t heldLen;
    };
    // Five and seventeen characters are refused as bad data. 123456 is verified and held. 654321
    // gives the token's incorrect-PIN code and clears the held PIN. Null clears it and succeeds.
    for (const Case& c :
         {Case{"12345", NTE_BAD_DATA, 0}, Case{"12345678901234567", NTE_BAD_DATA, 0},
          Case{"123456", 0, 6}, Case{"654321", std::uint32_t(SAR_PIN_INCORRECT), 0},
          Case{"123456", 0, 6}, Case{nullptr, 0, 0}}) {
        EXPECT_EQ(
            uk_SetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const std::uint8_t*>(c.pin)),
            c.rv)
            << (c.pin ? c.pin : "NULL");
        EXPECT_EQ(Ctx(h)->info.pinLen, c.heldLen) << (c.pin ? c.pin : "NULL");
    }
    // The admin PIN parameter is refused as a bad type.
    EXPECT_EQ(uk_SetProvParam(h, PP_ADMIN_PIN, reinterpret_cast<const std::uint8_t*>("123456")),
              NTE_BAD_TYPE);
    // A refused PIN leaves no PIN in the cache.
    uk_SetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const std::uint8_t*>("654321"));
    CspContainerInfo probe{};
    std::strcpy(probe.deviceName, "TOK1");
    std::strcpy(probe.appName, kOneApp);
    EXPECT_FALSE(CspPinCache_Lookup(&probe));
    EXPECT_EQ(env->Logs().find("654321"), std::string::npos);
}

// ---- the PIN-cache routines -----------------------------------------------------

TEST_F(ProvTest, PinCacheByEitherNameSlotsAndRemoval) {
    // Two devices in the cache's list, each slot holding a path and a serial.
    ProvEnv::CacheDevices({"SNA", "SNB"});
    CspContainerInfo a{};
    std::strcpy(a.deviceName, "sna");  // any letter case
    // A 33-character name is stored whole. The lookup below, with only its first 32 bytes, must
    // still find it.
    std::strcpy(a.appName, "App-With-A-Name-Longer-Than-32-Ch");
    std::strcpy(a.pin, "111111");
    a.pinLen = 6;
    CspPinCache_Store(&a);
    CspContainerInfo b{};
    std::strcpy(b.deviceName, "\\\\?\\CDROM#SNA");  // the path names the same entry
    std::memcpy(b.appName, "App-With-A-Name-Longer-Than-32-Ch", 32);
    EXPECT_TRUE(CspPinCache_Lookup(&b));
    EXPECT_STREQ(b.pin, "111111");
    // Without an application the record learns both names.
    CspContainerInfo c{};
    std::strcpy(c.deviceName, "\\\\?\\cdrom#SNB");
    // With no application given, the lookup writes the serial after the NUL that ends the path.
    CspPinCache_Lookup(&c);
    EXPECT_STREQ(c.deviceName + std::strlen(c.deviceName) + 1, "SNB");
    // The whole entry of one device goes; the other stays.
    std::strcpy(c.deviceName, "SNB");
    std::strcpy(c.appName, "X");
    std::strcpy(c.pin, "222222");
    c.pinLen = 6;
    CspPinCache_Store(&c);
    // Named here by its path, the SNA device loses every entry it had.
    CspPinCache_Remove("\\\\?\\cdrom#SNA", nullptr, 3);
    CspContainerInfo probe{};
    std::strcpy(probe.deviceName, "SNA");
    std::memcpy(probe.appName, a.appName, 32);
    EXPECT_FALSE(CspPinCache_Lookup(&probe));
    std::strcpy(probe.deviceName, "SNB");
    std::strcpy(probe.appName, "X");
    EXPECT_TRUE(CspPinCache_Lookup(&probe));
    // The provider's sync drops only entries whose serial no token has.
    CspPinCache_SyncSerials({"SNA"});
    probe.pinLen = 0;
    EXPECT_FALSE(CspPinCache_Lookup(&probe));
}

TEST_F(ProvTest, FoundationSyncGivesAPathOnlyEntryItsSerial) {
    // A slot with a path and no serial. The provider's sync then adds the serial, so a PIN stored
    // by serial is found by path.
    char one[kPinCacheNamesSize] = "\\\\?\\cdrom#P1";
    PinCache_SyncDevices(one, 1);
    ProvEnv::CacheDevices({"P1"});  // path "\\?\cdrom#P1", serial "P1"
    CspContainerInfo c{};
    std::strcpy(c.deviceName, "P1");
    std::strcpy(c.appName, "A");
    std::strcpy(c.pin, "481516");
    c.pinLen = 6;
    CspPinCache_Store(&c);
    CspContainerInfo probe{};
    std::strcpy(probe.deviceName, "\\\\?\\cdrom#P1");
    std::strcpy(probe.appName, "A");
    EXPECT_TRUE(CspPinCache_Lookup(&probe));
}

// ---- provider parameters ---------------------------------------------------------

TEST_F(ProvTest, AlgorithmWalksAndFixedAnswers) {
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire(nullptr, CRYPT_VERIFYCONTEXT, &h), 0u);
    std::vector<std::uint32_t> ids;
    PROV_ENUMALGS a;
    CSP_DWORD n = 0;
    // A null buffer asks for the size, and PROV_ENUMALGS is 32 bytes.
    EXPECT_EQ(uk_GetProvParam(h, PP_ENUMALGS, nullptr, &n, 0), 0u);
    EXPECT_EQ(n, 32u);
    // Eighteen algorithms in order. The next call answers ERROR_NO_MORE_ITEMS, and CRYPT_FIRST
    // restarts the walk.
    for (int i = 0; i < 18; ++i) {
        n = sizeof a;
        ASSERT_EQ(uk_GetProvParam(h, PP_ENUMALGS, reinterpret_cast<std::uint8_t*>(&a), &n, 0), 0u);
        ids.push_back(a.aiAlgid);
    }
    EXPECT_EQ(ids.front(), 0x6801u);
    EXPECT_EQ(ids[3], 0x6609u);
    EXPECT_EQ(ids.back(), 0x6666u);
    EXPECT_EQ(uk_GetProvParam(h, PP_ENUMALGS, reinterpret_cast<std::uint8_t*>(&a), &n, 0),
              ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(uk_GetProvParam(h, PP_ENUMALGS, reinterpret_cast<std::uint8_t*>(&a), &n, CRYPT_FIRST),
              0u);
    EXPECT_EQ(a.aiAlgid, 0x6801u);
    PROV_ENUMALGS_EX e;
    std::vector<PROV_ENUMALGS_EX> rows;
    // The flags are CRYPT_FIRST on the first call and 0 after it, until an error ends the walk.
    for (CSP_DWORD f = CRYPT_FIRST;; f = 0) {
        n = sizeof e;
        if (uk_GetProvParam(h, PP_ENUMALGS_EX, reinterpret_cast<std::uint8_t*>(&e), &n, f) != 0)
            break;
        rows.push_back(e);
    }
    ASSERT_EQ(rows.size(), 18u);
    EXPECT_EQ(rows[6].dwNameLen, 7u);
    // The long-name length counts the NUL, so the 7-character SHA-256 gives 8.
    EXPECT_EQ(rows[6].dwLongNameLen, 8u);
    EXPECT_STREQ(rows[6].szLongName, "SHA-256");
    EXPECT_EQ(rows[10].dwLongNameLen, 4u);
    EXPECT_EQ(rows[0].dwMinLen, 40u);
    EXPECT_EQ(rows[3].dwDefaultLen, 168u);
    EXPECT_EQ(rows[8].dwMaxLen, 2048u);

    struct Dword {
        std::uint32_t param, value;
    };
    // Each DWORD parameter fills a 4-byte buffer. With 3 bytes it fails with NTE_BUFFER_TOO_SMALL
    // and leaves the length at 3.
    for (const Dword& d : {Dword{PP_VERSION, 0x200}, Dword{PP_KEYSPEC, 3}, Dword{PP_IMPTYPE, 3},
                           Dword{PP_PROVTYPE, 1}, Dword{PP_KEYSTORAGE, 1},
                           Dword{PP_SIG_KEYSIZE_INC, 1024}, Dword{PP_VENDOR_TOKEN_COUNT, 0}}) {
        std::uint32_t v = 0;
        n = 4;
        EXPECT_EQ(uk_GetProvParam(h, d.param, reinterpret_cast<std::uint8_t*>(&v), &n, 0), 0u)
            << d.param;
        EXPECT_EQ(v, d.value) << d.param;
        n = 3;
        EXPECT_EQ(uk_GetProvParam(h, d.param, reinterpret_cast<std::uint8_t*>(&v), &n, 0),
                  NTE_BUFFER_TOO_SMALL);
        EXPECT_EQ(n, 3u);
    }
    n = 0;
    EXPECT_EQ(uk_GetProvParam(h, PP_NAME, nullptr, &n, 0), 0u);
    // A size query for the name reports 29 bytes.
    EXPECT_EQ(n, 29u);
    std::uint8_t sd[40];
    n = sizeof sd;
    EXPECT_EQ(uk_GetProvParam(h, PP_KEYSET_SEC_DESCR, sd, &n, 0), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(sd, sd + 5), (std::vector<std::uint8_t>{1, 0, 4, 0, 0}));
    n = 4;
    EXPECT_EQ(uk_GetProvParam(h, PP_USE_HARDWARE_RNG, sd, &n, 0), 0u);
    // These parameter numbers are not handled and give NTE_BAD_TYPE.
    for (std::uint32_t bad : {7u, 9u, 23u, 37u, 41u})
        EXPECT_EQ(uk_GetProvParam(h, bad, sd, &n, 0), NTE_BAD_TYPE) << bad;
    EXPECT_EQ(uk_SetProvParam(h, 99, sd), NTE_BAD_TYPE);
}

TEST_F(ProvTest, ContainersOfTwoTokensAndTheVendorRanges) {
    fake.AddToken("TOK1", 2);
    fake.AddContainer("TOK1", kOneApp, "C1");
    fake.AddToken("TOK2", 1);
    fake.AddContainer("TOK2", "A2", "C2");
    fake.AddContainer("TOK2", "A2", "C3");
    // C3 gets a certificate, so the listing covers containers both with and without one.
    const Bytes cert = MakeCert(RsaKey(1024), "Holder");
    fake.SetCert("TOK2", "A2", "C3", 1, cert.data(), ULONG(cert.size()));
    HCRYPTPROV h = 0;
    ASSERT_EQ(Acquire("C1", 0, &h), 0u);
    std::vector<std::string> names;
    char name[129];
    // n is reset to 128 on every call, and each call gives 128 back, not the name's length.
    for (CSP_DWORD f = CRYPT_FIRST;; f = 0) {
        CSP_DWORD n = 128;
        const std::uint32_t rv =
            uk_GetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<std::uint8_t*>(name), &n, f);
        if (rv == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rv, 0u);
        EXPECT_EQ(n, 128u);
        names.push_back(name);
    }
    // Containers of both tokens, token by token.
    EXPECT_EQ(names, (std::vector<std::string>{"C1", "C2", "C3"}));
    CSP_DWORD n = 2;
    // A 2-byte buffer is too small even for C1 and its NUL.
    EXPECT_EQ(uk_GetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<std::uint8_t*>(name), &n,
                              CRYPT_FIRST),
              NTE_BUFFER_TOO_SMALL);

    struct Vendor {
        std::uint32_t param, index, rv;
        std::string text;
    };
    // The flags argument carries a 1-based token index, so 0 and 3 are out of range with two
    // tokens. 202 returns a token's serial as text. 203 returns one byte, 1 for the second token.
    for (const Vendor& v :
         {Vendor{202, 0, NTE_BAD_FLAGS, ""}, Vendor{202, 1, 0, "TOK1"}, Vendor{202, 2, 0, "TOK2"},
          Vendor{202, 3, NTE_BAD_FLAGS, ""}, Vendor{203, 0, NTE_BAD_FLAGS, ""},
          Vendor{203, 2, 0, "1"}, Vendor{203, 3, NTE_BAD_FLAGS, ""}}) {
        std::uint8_t buf[64] = {};
        n = sizeof buf;
        EXPECT_EQ(uk_GetProvParam(h, v.param, buf, &n, v.index), v.rv) << v.param << "/" << v.index;
        if (v.rv != 0) continue;
        if (v.param == 202) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), v.text);
            // The returned length excludes the NUL, while a size query with a null buffer includes
            // it.
            EXPECT_EQ(n, v.text.size());
            CSP_DWORD size = 0;
            uk_GetProvParam(h, 202, nullptr, &size, v.index);
            EXPECT_EQ(size, v.text.size() + 1);
        } else {
            EXPECT_EQ(std::to_string(buf[0]), v.text);
        }
    }
    fake.Fail("SKF_EnumDev", SAR_FAIL);
    n = 4;
    std::uint8_t v[4];
    // Parameter 201 reports a failed device enumeration as ERROR_ENUM_FAILED.
    EXPECT_EQ(uk_GetProvParam(h, 201, v, &n, 0), ERROR_ENUM_FAILED);
    fake.Fail("SKF_EnumDev", 0);
    char cont[129];
    n = 128;
    EXPECT_EQ(uk_GetProvParam(h, PP_CONTAINER, reinterpret_cast<std::uint8_t*>(cont), &n, 0), 0u);
    EXPECT_STREQ(cont, "C1");
    // PP_CONTAINER counts the NUL, giving 3 for C1, unlike the fixed 128 from PP_ENUMCONTAINERS.
    EXPECT_EQ(n, 3u);
}

// ---- dialogs and texts -----------------------------------------------------------

TEST(CspDialogReply, Forms) {
    struct Case {
        CspDialogKind kind;
        const char* reply;
        bool ok;
    };
    // The last two parser arguments, 2 and 31, bound the choice index and the PIN length. Index 1
    // passes and 2 fails, and a 32-character PIN fails.
    const std::string pin = "ok " + CspHex("123456");
    const std::string longPin = "ok " + CspHex(std::string(32, '1'));
    const std::string appNew = "ok new " + CspHex("N") + " " + CspHex("123456") + " " + CspHex("k");
    // The literal is split so that \0 and 34 are not read together as one octal escape. The 5
    // bytes include a NUL, which a PIN may not contain.
    const std::string nulPin = "ok " + CspHex(std::string("12\0"
                                                          "34",
                                                          5));
    for (const Case& c :
         std::vector<Case>{{CspDialogKind::Pin, pin.c_str(), true},
                           {CspDialogKind::Pin, longPin.c_str(), false},
                           {CspDialogKind::Pin, nulPin.c_str(), false},
                           {CspDialogKind::Pin, "ok 3g", false},
                           {CspDialogKind::Pin, "ok", false},
                           {CspDialogKind::Pin, "cancel", false},
                           {CspDialogKind::Message, "ok", true},
                           {CspDialogKind::Device, "ok 1", true},
                           {CspDialogKind::Device, "ok 2", false},
                           {CspDialogKind::Device, "ok -1", false},
                           {CspDialogKind::Device, "ok 00001", false},
                           {CspDialogKind::App, appNew.c_str(), true},
                           {CspDialogKind::App, "ok existing 1 313233343536", true},
                           {CspDialogKind::App, "ok existing 2 313233343536", false},
                           {CspDialogKind::App, "ok new  3132 3132", false},
                           {CspDialogKind::App, "ok a b c d e f g", false}}) {
        CspDialogReply r;
        CspDialog_ParseReply(c.kind, c.reply, std::strlen(c.reply), 2, 31, &r);
        EXPECT_EQ(r.ok, c.ok) << c.reply;
    }
}

TEST(CspLanguage, IdsAndTables) {
    struct Case {
        const char* locale;
        std::uint32_t id;
    };
    // zh_TW maps to 1028, zh_CN and zh_SG to 2052, zh_HK to 3076, and anything else, including C
    // and the empty string, to 1033. An @ modifier does not change the result.
    for (const Case& c : {Case{"zh_TW.UTF-8", 1028}, Case{"zh_CN.UTF-8", 2052}, Case{"zh_SG", 2052},
                          Case{"zh_HK.UTF-8", 3076}, Case{"en_US.UTF-8", 1033}, Case{"C", 1033},
                          Case{"", 1033}, Case{"zh_TW@euro", 1028}})
        EXPECT_EQ(kv::plat::LanguageIdOfLocale(c.locale), c.id) << c.locale;
    EXPECT_STREQ(CspTableFor(1028)[3], "UKey錯誤");
    // Id 3076 gets the English table.
    EXPECT_STREQ(CspTableFor(3076)[3], "UKey Error");
    EXPECT_STREQ(CspTableFor(2052)[0], "确 定");
    for (std::uint32_t id : {1028u, 2052u, 1033u}) {
        const std::string t15 = CspTableFor(id)[15];
        const auto at = t15.find("0x%08x");
        ASSERT_NE(at, std::string::npos);
        // Three bytes leave room for a full-width stop, which takes three bytes in UTF-8.
        EXPECT_LE(t15.size() - at - 6, 3u) << id;  // only the closing stop follows
        EXPECT_STRNE(CspTableFor(id)[20], "");
    }
    EXPECT_EQ(std::string(CspTableFor(1033)[20]).rfind("    Tip", 0), 0u);
}

}  // namespace
}  // namespace csp_test

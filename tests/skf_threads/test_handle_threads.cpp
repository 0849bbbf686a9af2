// Handles that another thread is using while they are closed: a call in
// progress finishes on a record that stays valid, a call after the close
// answers SAR_INVALIDHANDLEERR, and each record is freed once, by the last
// call that used it.
//
// The library is loaded by file name ($KV_SKF_LIBRARY, else the build's);
// one simulated token (the ready-made personalised image) serves every test.
//
// Also a measuring mode, not run by default: the cost of one SKF_Digest
//   KV_SKF_LIBRARY=<lib> taskset -c 2 test_skf_threads
//       --gtest_also_run_disabled_tests --gtest_filter='*DigestLoop*'
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "free_watch.h"
#include "personalised_image.h"
#include "run_names.h"
#include "skf_api.h"
#include "build_dir.h"
#include "sim_process.h"
#include "child.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSerial = kv::testdata::kPersonalisedSerial;
constexpr const char* kAppName = "REVA-Zuzivezudiz";
constexpr const char* kUserPin = "907142";

struct Api {
#define SKF_FN(entry, name, impl, params, args) PFN_##name name = nullptr;
#include "skf_functions.h"
};

// The token, the library and a container with an SM2 key pair, made once.
struct Env {
    kv::sim::SimProcess sim;
    Api api;
    std::string container;
    std::string error;
};

Env* SetUp(Env* env) {
    if (std::string e = env->sim.installPersonalised(); !e.empty()) {
        env->error = "personalised image: " + e;
        return nullptr;
    }
    if (std::string e = env->sim.serve({kSerial}); !e.empty()) {
        env->error = "serve: " + e;
        return nullptr;
    }
    env->sim.exportTokenDir();
    std::string lib;
    if (const char* l = std::getenv("KV_SKF_LIBRARY"); l != nullptr && *l != 0) {
        lib = l;
    } else {
        lib = kv_test::SkfLibraryPath();
    }
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        env->error = std::string("dlopen: ") + dlerror();
        return nullptr;
    }
#define SKF_FN(entry, name, impl, params, args)                    \
    env->api.name = reinterpret_cast<PFN_##name>(dlsym(h, #name)); \
    if (env->api.name == nullptr) {                                \
        env->error = "export missing: " #name;                     \
        return nullptr;                                            \
    }
#include "skf_functions.h"
    return env;
}

Env& TheEnv() {
    static Env env;
    return env;
}

// The environment, set up once; null when it could not be (the reason is in
// TheEnv().error).
Env* GetEnv() {
    static Env* ready = nullptr;
    static std::once_flag once;
    std::call_once(once, [] { ready = SetUp(&TheEnv()); });
    return ready;
}

// Names in zero-filled room: the library looks for the extended-name
// fields behind a name's terminator.
std::vector<char> NameBuf(const std::string& name) {
    std::vector<char> b(name.begin(), name.end());
    b.resize(name.size() + 160, 0);
    return b;
}

class HandleThreads : public ::testing::Test {
protected:
    void SetUp() override {
        env_ = GetEnv();
        ASSERT_NE(env_, nullptr) << TheEnv().error;
        skf = &env_->api;
    }
    void TearDown() override {
        for (DEVHANDLE d : keep_) skf->SKF_DisConnectDev(d);
    }

    DEVHANDLE Connect() {
        DEVHANDLE d = nullptr;
        EXPECT_EQ(skf->SKF_ConnectDev(const_cast<char*>(kSerial), &d), SAR_OK);
        return d;
    }
    // An application handle of dev with the user PIN verified.
    HAPPLICATION OpenApp(DEVHANDLE dev) {
        HAPPLICATION app = nullptr;
        EXPECT_EQ(skf->SKF_OpenApplication(dev, const_cast<char*>(kAppName), &app), SAR_OK);
        ULONG retry = 0;
        if (app != nullptr) {
            EXPECT_EQ(skf->SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retry),
                      SAR_OK);
        }
        return app;
    }
    // The name of a container with an SM2 signature key pair, made once per run.
    std::string Sm2Container() {
        if (!env_->container.empty()) return env_->container;
        DEVHANDLE dev = Connect();
        keep_.push_back(dev);
        HAPPLICATION app = OpenApp(dev);
        const std::string name = "threads" + kv_test::RunSuffix();
        HCONTAINER con = nullptr;
        ULONG rv = skf->SKF_CreateContainer(app, NameBuf(name).data(), &con);
        EXPECT_EQ(rv, SAR_OK);
        ECCPUBLICKEYBLOB pub{};
        if (rv == SAR_OK) {
            rv = skf->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub);
            EXPECT_EQ(rv, SAR_OK);
        }
        if (rv == SAR_OK) env_->container = name;
        return env_->container;
    }

    Api* skf = nullptr;

private:
    Env* env_ = nullptr;
    std::vector<DEVHANDLE> keep_;
};

// What a thread saw that it should not have: the call, its result, and
// whether the disconnect had begun by the time the call returned.
struct Odd {
    const char* call;
    ULONG rv;
    bool late;
};

class Recorder {
public:
    explicit Recorder(const std::atomic<bool>& late) : late_(late) {}
    // Called when the call has returned. A call that ended before the
    // disconnect began succeeded; one that overlapped it either still
    // succeeded (it got in first) or found its handle gone.
    void Check(const char* call, ULONG rv) {
        const bool late = late_.load();
        if (rv == SAR_OK || (late && rv == SAR_INVALIDHANDLEERR)) return;
        std::lock_guard<std::mutex> g(lock_);
        if (odd_.size() < 20) odd_.push_back(Odd{call, rv, late});
    }
    std::string Report() {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        char line[160];
        for (const Odd& o : odd_) {
            std::snprintf(line, sizeof line, "%s answered %#lx (%s the disconnect began)\n", o.call,
                          static_cast<unsigned long>(o.rv), o.late ? "after" : "before");
            s += line;
        }
        return s;
    }

private:
    const std::atomic<bool>& late_;
    std::mutex lock_;
    std::vector<Odd> odd_;
};

BLOCKCIPHERPARAM NoPadding() {
    BLOCKCIPHERPARAM p{};
    p.IVLen = 16;
    return p;
}

// Four threads call on handles made under one device (a session key, a
// MAC, a hash, an application and a container: encryption, MACs, digests,
// key agreement and listings) and make and close handles of their own, while
// a fifth disconnects the device. Every call answers SAR_OK or
// SAR_INVALIDHANDLEERR, nothing crashes or is freed twice (the sanitizer
// build watches), and each record of the device is freed by the end of the
// round.
TEST_F(HandleThreads, DisconnectWhileFourThreadsUseTheDevicesHandles) {
    const std::string container = Sm2Container();
    ASSERT_FALSE(container.empty());
    int rounds = 1000;
    if (const char* r = std::getenv("KV_SKF_THREAD_ROUNDS"); r != nullptr && std::atoi(r) > 0)
        rounds = std::atoi(r);
    std::atomic<bool> late{false};
    Recorder rec(late);
    const std::vector<uint8_t> keyBytes(16, 0x5A), data(64, 0x11);
    const BYTE id[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                         '1', '2', '3', '4', '5', '6', '7', '8'};
    int inFlight = 0;  // rounds whose disconnect found a call inside

    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        DEVHANDLE dev = Connect();
        ASSERT_NE(dev, nullptr);
        HANDLE key = nullptr, macKey = nullptr, mac = nullptr, hash = nullptr;
        ASSERT_EQ(
            skf->SKF_SetSymmKey(dev, const_cast<BYTE*>(keyBytes.data()), SGD_AES128_ECB, &key),
            SAR_OK);
        ASSERT_EQ(skf->SKF_EncryptInit(key, NoPadding()), SAR_OK);
        ASSERT_EQ(
            skf->SKF_SetSymmKey(dev, const_cast<BYTE*>(keyBytes.data()), SGD_AES128_CBC, &macKey),
            SAR_OK);
        BLOCKCIPHERPARAM macParam = NoPadding();
        ASSERT_EQ(skf->SKF_MacInit(macKey, &macParam, &mac), SAR_OK);
        ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
        HAPPLICATION app = nullptr;
        ASSERT_EQ(skf->SKF_OpenApplication(dev, const_cast<char*>(kAppName), &app), SAR_OK);
        HCONTAINER con = nullptr;
        ASSERT_EQ(skf->SKF_OpenContainer(app, NameBuf(container).data(), &con), SAR_OK);

        std::atomic<bool> go{false}, done{false};
        late.store(false);
        std::atomic<int> started{0}, inside{0};
        // A worker: from the start signal on, its work again and again
        // until the device's handle it uses is gone (at most 200 times
        // after the disconnect has returned).
        auto run = [&](auto work) {
            while (!go.load()) std::this_thread::yield();
            bool first = true;
            for (int after = 0; after < 200; after += done.load() ? 1 : 0) {
                inside.fetch_add(1);
                const bool alive = work();
                inside.fetch_sub(1);
                if (first) started.fetch_add(1);
                first = false;
                if (!alive) break;
            }
        };
        // A call on one of the device's handles, then a handle of the
        // worker's own made, used and closed. False once the device's
        // handle is gone.
        auto step = [&](const char* call, auto onDevice, const char* make, auto makeOwn,
                        const char* use, auto useOwn) {
            const ULONG rv = onDevice();
            rec.Check(call, rv);
            HANDLE own = nullptr;
            const ULONG made = makeOwn(&own);
            rec.Check(make, made);
            if (made == SAR_OK) {
                const ULONG used = useOwn(own);
                rec.Check(use, used);
                const ULONG closed = skf->SKF_CloseHandle(own);
                rec.Check("SKF_CloseHandle", closed);
            }
            return rv == SAR_OK;
        };
        BYTE* in = const_cast<BYTE*>(data.data());
        auto enc = [&]() {
            return step(
                "SKF_EncryptUpdate",
                [&] {
                    BYTE out[64];
                    ULONG n = sizeof out;
                    return skf->SKF_EncryptUpdate(key, in, 64, out, &n);
                },
                "SKF_SetSymmKey",
                [&](HANDLE* own) {
                    return skf->SKF_SetSymmKey(dev, const_cast<BYTE*>(keyBytes.data()),
                                               SGD_AES128_ECB, own);
                },
                "SKF_EncryptInit+SKF_Encrypt",
                [&](HANDLE own) {
                    BYTE out[32];
                    ULONG n = sizeof out;
                    const ULONG r = skf->SKF_EncryptInit(own, NoPadding());
                    return r != SAR_OK ? r : skf->SKF_Encrypt(own, in, 32, out, &n);
                });
        };
        auto dig = [&]() {
            return step(
                "SKF_DigestUpdate", [&] { return skf->SKF_DigestUpdate(hash, in, 64); },
                "SKF_DigestInit",
                [&](HANDLE* own) {
                    return skf->SKF_DigestInit(dev, SGD_SHA256, nullptr, nullptr, 0, own);
                },
                "SKF_Digest",
                [&](HANDLE own) {
                    BYTE out[32];
                    ULONG n = sizeof out;
                    return skf->SKF_Digest(own, in, 64, out, &n);
                });
        };
        auto macs = [&]() {
            return step(
                "SKF_MacUpdate", [&] { return skf->SKF_MacUpdate(mac, in, 16); }, "SKF_MacInit",
                [&](HANDLE* own) {
                    BLOCKCIPHERPARAM p = NoPadding();
                    return skf->SKF_MacInit(macKey, &p, own);
                },
                "SKF_Mac",
                [&](HANDLE own) {
                    BYTE out[16];
                    ULONG n = sizeof out;
                    return skf->SKF_Mac(own, in, 32, out, &n);
                });
        };
        int turn = 0;
        auto agree = [&]() {
            ULONG rv = SAR_OK;
            switch (turn++ % 3) {
                case 0: {
                    ECCPUBLICKEYBLOB temp{};
                    HANDLE agr = nullptr;
                    rv = skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp,
                                                               const_cast<BYTE*>(id), 16, &agr);
                    rec.Check("SKF_GenerateAgreementDataWithECC", rv);
                    if (rv == SAR_OK) {
                        const ULONG c = skf->SKF_CloseHandle(agr);
                        rec.Check("SKF_CloseHandle(agreement)", c);
                    }
                    break;
                }
                case 1: {
                    ULONG size = 0;
                    rv = skf->SKF_EnumContainer(app, nullptr, &size);
                    rec.Check("SKF_EnumContainer", rv);
                    break;
                }
                default: {
                    ULONG size = 0;
                    rv = skf->SKF_EnumApplication(dev, nullptr, &size);
                    rec.Check("SKF_EnumApplication", rv);
                    break;
                }
            }
            return rv == SAR_OK;
        };

        const std::vector<kv_test::FreeWatch> records = {{dev},  {key}, {macKey}, {mac},
                                                         {hash}, {app}, {con}};
        const std::vector<int> freed = kv_test::WatchFrees(records, [&] {
            std::vector<std::thread> workers;
            workers.emplace_back(run, enc);
            workers.emplace_back(run, dig);
            workers.emplace_back(run, macs);
            workers.emplace_back(run, agree);
            go.store(true);
            while (started.load() < 4) std::this_thread::yield();
            // A different moment of each round, up to 0.4 ms into the work.
            const auto until = Clock::now() + std::chrono::microseconds((round * 37) % 400);
            while (Clock::now() < until) std::this_thread::yield();
            late.store(true);
            if (inside.load() > 0) ++inFlight;
            EXPECT_EQ(skf->SKF_DisConnectDev(dev), SAR_OK) << "round " << round;
            done.store(true);
            for (std::thread& t : workers) t.join();
        });
        for (std::size_t i = 0; i < freed.size(); ++i)
            EXPECT_NE(freed[i], -1) << "round " << round << ": record " << i << " never freed";

        // Everything made under the device is gone with it.
        BYTE out[64];
        ULONG n = sizeof out;
        EXPECT_EQ(skf->SKF_EncryptUpdate(key, const_cast<BYTE*>(data.data()), 16, out, &n),
                  SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_DigestUpdate(hash, const_cast<BYTE*>(data.data()), 16),
                  SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_CloseHandle(mac), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_CloseContainer(con), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_CloseApplication(app), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
    }
    EXPECT_EQ(rec.Report(), "");
    RecordProperty("rounds_with_a_call_inside", inFlight);
    std::printf("%d rounds, %d with a call inside at the disconnect\n", rounds, inFlight);
}

// A call that waits inside the library (for the token's lock, which another
// handle of this process holds) while its device is disconnected: the
// disconnect returns at once, later calls on the device's handles are
// refused, the waiting call finishes once the lock is free, and only then
// are the device's records freed.
TEST_F(HandleThreads, CallInsideKeepsItsRecordsUntilItReturns) {
    DEVHANDLE dev = Connect();
    DEVHANDLE holder = Connect();
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(holder, nullptr);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(skf->SKF_OpenApplication(dev, const_cast<char*>(kAppName), &app), SAR_OK);
    HANDLE hash = nullptr;
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);

    // A thread of its own holds the token's lock until told to give it back.
    std::atomic<int> lockState{0};  // 1 held (or failed), 2 give it back
    ULONG locked = SAR_FAIL, listed = SAR_FAIL;
    std::atomic<bool> returned{false};
    std::thread locker([&] {
        locked = skf->SKF_LockDev(holder, 0xFFFFFFFF);
        lockState.store(1);
        while (lockState.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (locked == SAR_OK) {
            EXPECT_EQ(skf->SKF_UnlockDev(holder), SAR_OK);
        }
    });
    std::thread caller;
    struct Joiner {  // whatever fails, both threads end before the test does
        std::atomic<int>& state;
        std::thread& a;
        std::thread& b;
        ~Joiner() {
            state.store(2);
            if (a.joinable()) a.join();
            if (b.joinable()) b.join();
        }
    } joiner{lockState, locker, caller};
    while (lockState.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(locked, SAR_OK);

    caller = std::thread([&] {
        ULONG size = 0;
        listed = skf->SKF_EnumContainer(app, nullptr, &size);
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_FALSE(returned.load()) << "the listing did not wait for the token's lock";

    const auto start = Clock::now();
    std::vector<int> freed = kv_test::WatchFrees({{dev}, {app}, {hash}}, [&] {
        EXPECT_EQ(skf->SKF_DisConnectDev(dev), SAR_OK);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the disconnect waited";
        ULONG size = 0;
        EXPECT_EQ(skf->SKF_EnumContainer(app, nullptr, &size), SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_DigestUpdate(hash, reinterpret_cast<BYTE*>(&size), 4),
                  SAR_INVALIDHANDLEERR);
        EXPECT_EQ(skf->SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
        EXPECT_FALSE(returned.load());
    });
    // The hash, which no call held, went at once; the application and the
    // device wait for the listing.
    EXPECT_EQ(freed, (std::vector<int>{-1, -1, 1}));

    freed = kv_test::WatchFrees({{dev}, {app}}, [&] {
        lockState.store(2);
        caller.join();
    });
    EXPECT_EQ(listed, SAR_OK);
    EXPECT_EQ(freed, (std::vector<int>{1, 1}));
    locker.join();
    EXPECT_EQ(skf->SKF_DisConnectDev(holder), SAR_OK);
}

// A child made by fork while other threads of the parent are inside file,
// container and cipher calls (holding the library's file-operation lock,
// its handle table, the device library's locks, the logs' locks) can use
// the library: its first file call returns (on the inherited application
// handle, which is the parent's and not the child's: SAR_INVALIDHANDLEERR),
// and it connects anew and reads the file the parent keeps writing. The
// parent waits for each child far longer than any call takes; a child that
// has not ended by then hangs, and the test fails (it is killed).
// (Not built with AddressSanitizer: its allocator takes no care of fork, so
// a child forked while another thread allocates waits on the allocator's
// lock forever, whatever the library does.)
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(HandleThreads, ChildForkedWhileThreadsAreInsideCallsUsesTheLibrary) {
    const std::string container = Sm2Container();
    ASSERT_FALSE(container.empty());
    DEVHANDLE dev = Connect();
    ASSERT_NE(dev, nullptr);
    HAPPLICATION app = OpenApp(dev);
    ASSERT_NE(app, nullptr);
    const std::string file = "forked" + kv_test::RunSuffix().substr(0, 16);
    const std::vector<BYTE> content(300, 0x6B);
    ASSERT_EQ(skf->SKF_CreateFile(app, NameBuf(file).data(), 300, SECURE_ANYONE_ACCOUNT,
                                  SECURE_ANYONE_ACCOUNT),
              SAR_OK);
    ASSERT_EQ(
        skf->SKF_WriteFile(app, NameBuf(file).data(), 0, const_cast<BYTE*>(content.data()), 300),
        SAR_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> rounds[4] = {};
    std::atomic<int> odd{0};
    auto loop = [&](int n, auto work) {
        while (!stop.load()) {
            if (!work()) odd.fetch_add(1);
            rounds[n].fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(loop, 0, [&] {  // files: write and read back
        std::vector<char> name = NameBuf(file);
        BYTE out[300];
        ULONG n = sizeof out;
        return skf->SKF_WriteFile(app, name.data(), 0, const_cast<BYTE*>(content.data()), 300) ==
                   SAR_OK &&
               skf->SKF_ReadFile(app, name.data(), 0, 300, out, &n) == SAR_OK;
    });
    threads.emplace_back(loop, 1, [&] {  // files: listing and attributes
        char list[1024];
        ULONG size = sizeof list;
        FILEATTRIBUTE info{};
        return skf->SKF_EnumFiles(app, list, &size) == SAR_OK &&
               skf->SKF_GetFileInfo(app, NameBuf(file).data(), &info) == SAR_OK;
    });
    threads.emplace_back(loop, 2, [&] {  // containers: open, list, close
        HCONTAINER con = nullptr;
        char list[1024];
        ULONG size = sizeof list;
        const ULONG opened = skf->SKF_OpenContainer(app, NameBuf(container).data(), &con);
        const ULONG listed = skf->SKF_EnumContainer(app, list, &size);
        if (opened == SAR_OK) skf->SKF_CloseContainer(con);
        return opened == SAR_OK && listed == SAR_OK;
    });
    threads.emplace_back(loop, 3, [&] {  // ciphers: SM4 on the token
        const BYTE keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        BYTE in[32] = {}, out[32];
        ULONG n = sizeof out;
        HANDLE key = nullptr;
        if (skf->SKF_SetSymmKey(dev, const_cast<BYTE*>(keyBytes), SGD_SM4_ECB, &key) != SAR_OK)
            return false;
        const bool ok = skf->SKF_EncryptInit(key, NoPadding()) == SAR_OK &&
                        skf->SKF_Encrypt(key, in, 32, out, &n) == SAR_OK;
        skf->SKF_CloseHandle(key);
        return ok;
    });

    // In the child: exit codes 10 + the step that went wrong.
    auto child = [&]() -> int {
        char list[1024];
        ULONG size = sizeof list;
        if (skf->SKF_EnumFiles(app, list, &size) != SAR_INVALIDHANDLEERR) return 10;
        DEVHANDLE d = nullptr;
        if (skf->SKF_ConnectDev(const_cast<char*>(kSerial), &d) != SAR_OK) return 11;
        HAPPLICATION a = nullptr;
        if (skf->SKF_OpenApplication(d, const_cast<char*>(kAppName), &a) != SAR_OK) return 12;
        ULONG retry = 0;
        if (skf->SKF_VerifyPIN(a, USER_TYPE, const_cast<char*>(kUserPin), &retry) != SAR_OK)
            return 13;
        BYTE out[300];
        ULONG n = sizeof out;
        if (skf->SKF_ReadFile(a, NameBuf(file).data(), 0, 300, out, &n) != SAR_OK) return 14;
        if (n != 300 || std::memcmp(out, content.data(), 300) != 0) return 15;
        HANDLE key = nullptr;
        const BYTE keyBytes[16] = {};
        if (skf->SKF_SetSymmKey(d, const_cast<BYTE*>(keyBytes), SGD_SM4_ECB, &key) != SAR_OK)
            return 16;
        skf->SKF_CloseHandle(key);
        skf->SKF_CloseApplication(a);
        skf->SKF_DisConnectDev(d);
        return 0;
    };

    constexpr int kForks = 20;
    // Far beyond what one child's calls take on a loaded machine: reaching it means a hang.
    constexpr int kHangMs = 120000;
    std::string failures;
    for (int i = 0; i < kForks; ++i) {
        // Each fork lands while all four threads are inside their calls
        // again (their counts moved on since the last fork).
        int seen[4];
        for (int k = 0; k < 4; ++k) seen[k] = rounds[k].load();
        for (int k = 0; k < 4; ++k)
            while (rounds[k].load() < seen[k] + 1 && odd.load() < 1000)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(child());
        ASSERT_GT(pid, 0);
        kv_test::Child reaper;
        reaper.Adopt(pid);
        const int code = reaper.Wait(kHangMs);
        if (code != 0) {
            failures += "child " + std::to_string(i) +
                        (code < 0 ? std::string(" hung") : " ended with " + std::to_string(code)) +
                        "\n";
        }
    }
    stop.store(true);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures, "");
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(skf->SKF_DeleteFile(app, NameBuf(file).data()), SAR_OK);
    skf->SKF_CloseApplication(app);
    skf->SKF_DisConnectDev(dev);
}
#endif

// The measuring mode: nanoseconds per SKF_Digest of 32 bytes on one hash
// handle, best of five runs.
TEST_F(HandleThreads, DISABLED_DigestLoop) {
    DEVHANDLE dev = Connect();
    ASSERT_NE(dev, nullptr);
    HANDLE hash = nullptr;
    ASSERT_EQ(skf->SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    BYTE in[32] = {1, 2, 3}, out[32];
    const int calls = 500000;
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        for (int i = 0; i < calls; ++i) {
            ULONG n = sizeof out;
            if (skf->SKF_Digest(hash, in, sizeof in, out, &n) != SAR_OK) FAIL();
        }
        const double ns =
            std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
        best = ns < best ? ns : best;
        std::printf("run %d: %.1f ns per SKF_Digest\n", run, ns);
    }
    std::printf("best: %.1f ns per SKF_Digest\n", best);
    EXPECT_EQ(skf->SKF_CloseHandle(hash), SAR_OK);
    EXPECT_EQ(skf->SKF_DisConnectDev(dev), SAR_OK);
}

}  // namespace

// Initialisation, finalisation and locking of the library, the functions with
// a fixed answer, session look-ups, a forked child, and threads under the
// library's own mutex. In-process, through the library's static core.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/impl_api.h"
#include "common/log_pin_mapping.h"
#include "core/lib_object.h"
#include "export/export_log.h"
#include "include/cryptoki.h"
#include "log/p11_log.h"
#include "child.h"
#include "p11_test_util.h"
#include "session/session_obj.h"

namespace {

// Application locking callbacks that count their calls.
struct AppLocks {
    // Each callback bumps its own counter, even when it then fails. The tests compare these counts
    // to show whether the library used the application's callbacks, and whether every lock was
    // paired with an unlock.
    static std::atomic<int> created, destroyed, locked, unlocked;
    // When either value is not CKR_OK, Create or Lock returns it before doing any work. This lets
    // a test make mutex creation or locking fail on demand.
    static std::atomic<CK_RV> createResult, lockResult;
    // Zeroes the four counters and lets both callbacks succeed again. SetUp calls it, and so does
    // each case of the loop test, so the counts cover one start only.
    static void Reset() {
        created = destroyed = locked = unlocked = 0;
        createResult = CKR_OK;
        lockResult = CKR_OK;
    }
    // A failed create still counts as a call, but it allocates nothing and leaves *pp untouched.
    static CK_RV Create(CK_VOID_PTR_PTR pp) {
        ++created;
        if (createResult != CKR_OK) return createResult;
        *pp = new std::mutex();
        return CKR_OK;
    }
    // Frees the mutex that Create allocated. A test that sees destroyed equal to created has seen
    // the mutex released.
    static CK_RV Destroy(CK_VOID_PTR p) {
        ++destroyed;
        delete static_cast<std::mutex*>(p);
        return CKR_OK;
    }
    // A refused lock returns before locking anything. The library must then skip the matching
    // Unlock, which FailingLockStopsEveryStatefulCall checks.
    static CK_RV Lock(CK_VOID_PTR p) {
        ++locked;
        if (lockResult != CKR_OK) return lockResult;
        static_cast<std::mutex*>(p)->lock();
        return CKR_OK;
    }
    static CK_RV Unlock(CK_VOID_PTR p) {
        ++unlocked;
        static_cast<std::mutex*>(p)->unlock();
        return CKR_OK;
    }
};
// Static atomics start at zero before Reset is first called.
std::atomic<int> AppLocks::created, AppLocks::destroyed, AppLocks::locked, AppLocks::unlocked;
std::atomic<CK_RV> AppLocks::createResult, AppLocks::lockResult;

// SetUp installs one fake device, TOKEN01. TearDown finalises and ignores the result, because many
// tests have already finalised; this way the next test always starts uninitialised.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppLocks::Reset();
        p11test::InstallFakeDevices({"TOKEN01"});
    }
    void TearDown() override { C_Finalize(nullptr); }
};

// Bit 1 sets CreateMutex, 2 sets DestroyMutex, 4 sets LockMutex and 8 sets UnlockMutex. For
// example, 15 sets all four, and 1|4 = 5 sets only create and lock. Callbacks left unset stay null
// because `a` is value-initialised.
CK_C_INITIALIZE_ARGS Args(int callbacks, CK_FLAGS flags) {
    CK_C_INITIALIZE_ARGS a{};
    if (callbacks & 1) a.CreateMutex = AppLocks::Create;
    if (callbacks & 2) a.DestroyMutex = AppLocks::Destroy;
    if (callbacks & 4) a.LockMutex = AppLocks::Lock;
    if (callbacks & 8) a.UnlockMutex = AppLocks::Unlock;
    a.flags = flags;
    return a;
}

TEST_F(LibraryTest, InitializeAndFinalizeCases) {
    // A case passes only with all four callbacks or none. Any other mix, or a non-null pReserved,
    // must give CKR_ARGUMENTS_BAD. With flags alone, the library uses its own locking and creates
    // no application mutex.
    struct Case {
        const char* what;
        bool nullArgs;
        int callbacks;  // bit mask of the four callbacks
        CK_FLAGS flags;
        bool reserved;
        CK_RV createResult;
        CK_RV expect;
        bool appMutex;  // the application's callbacks in force
    } cases[] = {
        {"no arguments", true, 0, 0, false, CKR_OK, CKR_OK, false},
        {"no callbacks, no flag", false, 0, 0, false, CKR_OK, CKR_OK, false},
        {"own OS locking", false, 0, CKF_OS_LOCKING_OK, false, CKR_OK, CKR_OK, false},
        {"four callbacks", false, 15, 0, false, CKR_OK, CKR_OK, true},
        {"four callbacks and OS flag", false, 15, CKF_OS_LOCKING_OK, false, CKR_OK, CKR_OK, true},
        {"create and lock only", false, 1 | 4, 0, false, CKR_OK, CKR_ARGUMENTS_BAD, false},
        {"one callback", false, 8, CKF_OS_LOCKING_OK, false, CKR_OK, CKR_ARGUMENTS_BAD, false},
        {"three callbacks", false, 7, 0, false, CKR_OK, CKR_ARGUMENTS_BAD, false},
        {"reserved pointer", false, 0, 0, true, CKR_OK, CKR_ARGUMENTS_BAD, false},
        {"create fails", false, 15, 0, false, CKR_HOST_MEMORY, CKR_HOST_MEMORY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Counters are reset per case so that the created, locked and destroyed checks see this
        // case alone.
        AppLocks::Reset();
        AppLocks::createResult = c.createResult;
        CK_C_INITIALIZE_ARGS a = Args(c.callbacks, c.flags);
        int dummy = 0;
        if (c.reserved) a.pReserved = &dummy;
        EXPECT_EQ(C_Initialize(c.nullArgs ? nullptr : &a), c.expect);
        CK_INFO info;
        // This branch also covers "create fails". That case returns the callback's own
        // CKR_HOST_MEMORY, and the library must end up not initialised.
        if (c.expect != CKR_OK) {
            // Refused: not initialised, and a correct call succeeds afterwards.
            EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
            EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
            CK_ULONG n = 0;
            EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
            continue;
        }
        // Exactly one mutex is made when the application's callbacks are in force, and none
        // otherwise, even with CKF_OS_LOCKING_OK set.
        EXPECT_EQ(AppLocks::created.load(), c.appMutex ? 1 : 0);
        EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
        EXPECT_EQ(C_GetInfo(&info), CKR_OK);
        // C_GetInfo runs under the application mutex when one is in force. Every lock it takes is
        // matched by an unlock.
        EXPECT_EQ(AppLocks::locked.load() > 0, c.appMutex);
        EXPECT_EQ(AppLocks::locked.load(), AppLocks::unlocked.load());
        int dummy2 = 0;
        // A non-null argument to C_Finalize is refused without finalising, as the C_GetInfo that
        // follows shows.
        EXPECT_EQ(C_Finalize(&dummy2), CKR_ARGUMENTS_BAD);  // and still initialised
        EXPECT_EQ(C_GetInfo(&info), CKR_OK);
        EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
        // Finalising hands the application mutex back to DestroyMutex once.
        EXPECT_EQ(AppLocks::destroyed.load(), c.appMutex ? 1 : 0);
        EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

// The refused call must create no mutex, so only the accepted call counts: created is 1. With
// tokenPresent false, four slots are listed even though one fake device is installed.
TEST_F(LibraryTest, RefusedArgumentsThenFourCallbacksCreateOnce) {
    CK_C_INITIALIZE_ARGS part = Args(1 | 4, 0);
    EXPECT_EQ(C_Initialize(&part), CKR_ARGUMENTS_BAD);
    CK_C_INITIALIZE_ARGS all = Args(15, 0);
    EXPECT_EQ(C_Initialize(&all), CKR_OK);
    EXPECT_EQ(AppLocks::created.load(), 1);
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
}

// Once locking fails, every stateful call returns the callback's error. C_SeedRandom on handle 5
// gets CKR_CANT_LOCK although no such session exists, so the lock is taken before the handle is
// looked up.
TEST_F(LibraryTest, FailingLockStopsEveryStatefulCall) {
    CK_C_INITIALIZE_ARGS all = Args(15, 0);
    ASSERT_EQ(C_Initialize(&all), CKR_OK);
    AppLocks::lockResult = CKR_CANT_LOCK;
    // A snapshot taken after initialisation. An unchanged count later proves that no unlock
    // followed a refused lock.
    const int unlocked = AppLocks::unlocked;
    CK_ULONG n = 0;
    CK_INFO info;
    CK_SLOT_INFO slot;
    CK_BYTE seed[4] = {};
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CANT_LOCK);
    EXPECT_EQ(C_GetInfo(&info), CKR_CANT_LOCK);
    EXPECT_EQ(C_GetSlotInfo(1, &slot), CKR_CANT_LOCK);
    EXPECT_EQ(C_SeedRandom(5, seed, sizeof seed), CKR_CANT_LOCK);
    // The failed finalise leaves the library running and its mutex undestroyed. After locking is
    // restored, C_GetInfo works again.
    EXPECT_EQ(C_Finalize(nullptr), CKR_CANT_LOCK);  // stays initialised
    EXPECT_EQ(AppLocks::unlocked.load(), unlocked);
    EXPECT_EQ(AppLocks::destroyed.load(), 0);
    AppLocks::lockResult = CKR_OK;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
}

// Every call in the array runs while it is being initialised, before any C_Initialize. Argument
// checks come before the initialisation check. For example, GetInfo with null gives
// CKR_ARGUMENTS_BAD, while GetInfo with a buffer gives CKR_CRYPTOKI_NOT_INITIALIZED. Handle 0 is
// refused as a bad argument.
TEST_F(LibraryTest, FixedAnswersNeedNoInitialisation) {
    CK_BYTE buf[16] = {};
    CK_ULONG len = sizeof buf;
    CK_SLOT_ID slot = 0;
    CK_MECHANISM mech{CKM_SHA_1, nullptr, 0};
    CK_OBJECT_HANDLE h = 0;
    CK_INFO info;
    struct Case {
        const char* what;
        CK_RV got;
        CK_RV expect;
    } cases[] = {
        {"WaitForSlotEvent", C_WaitForSlotEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED},
        {"GetFunctionStatus", C_GetFunctionStatus(1), CKR_FUNCTION_NOT_SUPPORTED},
        {"CancelFunction", C_CancelFunction(1), CKR_FUNCTION_NOT_SUPPORTED},
        {"DeriveKey", C_DeriveKey(1, &mech, 2, nullptr, 0, &h), CKR_FUNCTION_NOT_SUPPORTED},
        {"GetOperationState size query", C_GetOperationState(1, nullptr, &len), CKR_ARGUMENTS_BAD},
        {"GetOperationState", C_GetOperationState(7, buf, &len), CKR_FUNCTION_NOT_SUPPORTED},
        {"GetOperationState handle 0", C_GetOperationState(0, buf, &len), CKR_ARGUMENTS_BAD},
        {"SetOperationState", C_SetOperationState(1, buf, len, 0, 0), CKR_FUNCTION_NOT_SUPPORTED},
        {"SetOperationState no state", C_SetOperationState(1, nullptr, 0, 0, 0), CKR_ARGUMENTS_BAD},
        {"GetInfo null", C_GetInfo(nullptr), CKR_ARGUMENTS_BAD},
        {"GetInfo", C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSlotList null count", C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD},
        {"GetSlotInfo null", C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD},
        {"SeedRandom handle 0", C_SeedRandom(0, buf, 1), CKR_ARGUMENTS_BAD},
        {"SeedRandom", C_SeedRandom(1, buf, 1), CKR_CRYPTOKI_NOT_INITIALIZED},
    };
    // The message names the failing entry, because all entries share one line.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expect) << c.what;
}

// The session is put straight into the core with handle 5. HasReadOnlySession then matches its
// second constructor argument, 1.
TEST_F(LibraryTest, SessionsAreFoundByTheirWholeHandle) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    GetP11lib()->AddSession(
        std::make_unique<CSessionObj>(5, 1, CKS_RO_PUBLIC_SESSION, CKF_SERIAL_SESSION));
    CK_BYTE seed[4] = {1, 2, 3, 4};
    EXPECT_EQ(C_SeedRandom(5, seed, sizeof seed), CKR_OK);
    // 0x100000005 has the same low 32 bits as 5. It is refused, so the look-up compares the whole
    // 64-bit handle and does not truncate it.
    EXPECT_EQ(C_SeedRandom(0x100000005UL, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SeedRandom(6, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_SeedRandom(0, seed, sizeof seed), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(C_SeedRandom(5, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(GetP11lib()->HasReadOnlySession(1));
    EXPECT_FALSE(GetP11lib()->HasReadOnlySession(2));

    // Dual-function updates: not offered, output and its length untouched.
    CK_BYTE part[8] = {}, out[8];
    // The 0xAB fill makes any write to the output visible.
    std::memset(out, 0xAB, sizeof out);
    using Dual = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
    // The four dual-function updates share one signature, so a single loop checks them all.
    for (Dual f : {C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
                   C_DecryptVerifyUpdate}) {
        CK_ULONG outLen = sizeof out;
        EXPECT_EQ(f(5, part, sizeof part, out, &outLen), CKR_FUNCTION_NOT_SUPPORTED);
        EXPECT_EQ(outLen, sizeof out);
        EXPECT_EQ(out[0], 0xAB);
        // Before anything else, the dual-function updates check the handle and the length pointer.
        // A wrong handle is still told apart from a null length.
        EXPECT_EQ(f(0x100000005UL, part, sizeof part, out, &outLen), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(f(5, part, sizeof part, out, nullptr), CKR_ARGUMENTS_BAD);
    }

    // C_Finalize ends every session: the handle is unknown after a new start.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // The session from before finalising does not survive a new start.
    EXPECT_EQ(C_SeedRandom(5, seed, sizeof seed), CKR_SESSION_HANDLE_INVALID);
}

// The exported C_GetInfo forwards through P11ForwardTable, whose entry at first holds C_GetInfo's
// own address. With that entry nulled, the call fails and never reaches the implementation.
TEST_F(LibraryTest, ShellWithoutItsForwardEntryRefusesToRun) {
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    void* saved = p11::exp::P11ForwardTable[p11::exp::kIdx_GetInfo];
    ASSERT_EQ(saved, reinterpret_cast<void*>(&C_GetInfo));
    p11::exp::P11ForwardTable[p11::exp::kIdx_GetInfo] = nullptr;
    CK_INFO info;
    // With every byte of info set to 0xEE, any write by the implementation would show in flags.
    std::memset(&info, 0xEE, sizeof info);
    EXPECT_EQ(C_GetInfo(&info), CKR_FUNCTION_FAILED);
    EXPECT_EQ(info.flags, 0xEEEEEEEEEEEEEEEEUL);  // the implementation did not run
    // The entry is restored before the last check, so later tests get the working call.
    p11::exp::P11ForwardTable[p11::exp::kIdx_GetInfo] = saved;
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
}

// iC_GetFunctionList hands out one list, the same pointer each time, built from the internal iC_
// functions and reporting version 2.20.
TEST_F(LibraryTest, InternalListIsMadeOfTheImplementation) {
    CK_FUNCTION_LIST* list = nullptr;
    EXPECT_EQ(iC_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(iC_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list->version.major, 2);
    EXPECT_EQ(list->version.minor, 20);
    EXPECT_EQ(list->C_GetFunctionList, &iC_GetFunctionList);
    EXPECT_EQ(list->C_Initialize, &iC_Initialize);
    EXPECT_EQ(list->C_ModifyTokenLabel, &iC_ModifyTokenLabel);
    // Treats the list after its version as consecutive pointers. It checks that 69 of them, from
    // C_Initialize on, are all set.
    auto* entries = reinterpret_cast<void* const*>(&list->C_Initialize);
    for (int i = 0; i < 69; ++i) EXPECT_NE(entries[i], nullptr) << i;
    CK_FUNCTION_LIST* again = nullptr;
    ASSERT_EQ(iC_GetFunctionList(&again), CKR_OK);
    EXPECT_EQ(again, list);

    // The list's own entries start and stop the library. GetInfo through them reports Cryptoki
    // minor version 20.
    ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    CK_INFO info;
    EXPECT_EQ(list->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
}

// Over three rounds of start and stop, slots are numbered again from 1 each time: 1, 2, 3, 4.
TEST_F(LibraryTest, SlotsNumberedFromOneAfterEachStart) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SLOT_ID ids[8];
        CK_ULONG n = 8;
        ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
        ASSERT_EQ(n, 4u);
        for (CK_ULONG i = 0; i < n; ++i) EXPECT_EQ(ids[i], i + 1);
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    }
}

// The parent starts with OS locking. The child must find the library not initialised, then start
// it on its own and see the one token-present slot.
TEST_F(LibraryTest, ForkedChildStartsAfresh) {
    CK_C_INITIALIZE_ARGS os = Args(0, CKF_OS_LOCKING_OK);
    ASSERT_EQ(C_Initialize(&os), CKR_OK);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, each failed check sets one bit. For example, an exit code of 24 (8|16) means
    // re-initialising and the C_GetInfo after it both failed. The highest bit, 128, still fits in
    // an exit status.
    if (pid == 0) {
        int fails = 0;
        CK_INFO info;
        CK_ULONG n = 0;
        if (C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) fails |= 1;
        if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) fails |= 2;
        if (C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) fails |= 4;
        if (C_Initialize(&os) != CKR_OK) fails |= 8;
        if (C_GetInfo(&info) != CKR_OK) fails |= 16;
        if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1) fails |= 32;
        if (C_Initialize(nullptr) != CKR_CRYPTOKI_ALREADY_INITIALIZED) fails |= 64;
        if (C_Finalize(nullptr) != CKR_OK) fails |= 128;
        ::_exit(fails);
    }
    int status = 0;
    // Only a normal exit with code 0 counts as success. A crash in the child fails the WIFEXITED
    // check.
    ASSERT_EQ(kv_test::WaitPid(pid, &status), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent keeps its state.
    CK_INFO info;
    // The parent keeps its state after the fork.
    EXPECT_EQ(C_GetInfo(&info), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
}

// Six threads make 200 rounds each of slot listing and slot info under OS locking. The fake
// devices flag any overlapping call, and enumCalls above 1 shows they were really queried.
TEST_F(LibraryTest, ThreadsUnderTheLibraryMutexNeverOverlap) {
    // Errors only in the logs: the lines would cost more than the calls.
    kv::plat::SharedMemory quiet;
    ASSERT_EQ(LogPinMapping_Create(quiet, LOG_ERROR), kv::plat::ShmResult::Ok);
    p11::log::ForgetSharedLevel();
    // Replaces SetUp's devices before initialising, so two token-present slots are expected.
    p11test::InstallFakeDevices({"TOKEN01", "TOKEN02"});
    CK_C_INITIALIZE_ARGS os = Args(0, CKF_OS_LOCKING_OK);
    ASSERT_EQ(C_Initialize(&os), CKR_OK);
    // Atomic, because all six threads may add to it.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Capturing by reference is needed because bad lives in this test, and every thread is
        // joined before it goes out of scope.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CK_ULONG n = 0;
                CK_SLOT_INFO info;
                if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 2) ++bad;
                // Slot 2 must report exactly CKF_TOKEN_PRESENT, and no other flag.
                if (C_GetSlotInfo(2, &info) != CKR_OK || info.flags != CKF_TOKEN_PRESENT) ++bad;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(p11test::FakeDevices::overlapped.load());
    EXPECT_GT(p11test::FakeDevices::enumCalls.load(), 1);
    // Removes the log-level mapping made at the start of this test.
    LogPinMapping_Remove();
    p11::log::ForgetSharedLevel();
}

}  // namespace

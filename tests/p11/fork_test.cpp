// A child made by fork while another thread of its parent held locks of the
// library: after its own C_Initialize it lists the token's objects and makes
// one of its own, and none of its parent's session and object handles names
// anything there. The parent's thread, inside a call under the library's
// mutex, is held inside the object-handle table (a probe only the tests set)
// while the fork happens.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "fresh_token_suite.h"
#include "hung_wait.h"
#include "include/cryptoki.h"
#include "object/p11_object.h"
#include "p11_test_objects.h"

namespace {

using p11test::Find;
using p11test::Tmpl;

class ForkChild : public p11test::FreshTokenSuite<ForkChild> {
public:
    static std::string Serial() { return "KVP11FRK"; }
};

// Holds the thread that reaches the handle table first, of the kind asked
// for, inside the table's lock until Release: it waits on a condition
// variable, in the kernel, so that the fork finds no other lock (of the
// allocator) held by it.
struct Holder {
    enum State { Idle, Armed, Inside, Released };
    std::mutex m;
    std::condition_variable cv;
    State state = Idle;
    bool alloc = true;

    static void Probe(bool alloc) {
        Holder& h = The();
        std::unique_lock<std::mutex> lock(h.m);
        if (h.state != Armed || alloc != h.alloc) return;
        h.state = Inside;
        h.cv.notify_all();
        h.cv.wait(lock, [&] { return h.state == Released; });
    }
    static Holder& The() {
        static Holder h;
        return h;
    }
    void Arm(bool forAlloc) {
        std::lock_guard<std::mutex> lock(m);
        state = Armed;
        alloc = forAlloc;
    }
    bool AwaitInside() {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(kv_test::HungMs()),
                           [&] { return state == Inside; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m);
        state = Released;
        cv.notify_all();
    }
};

CK_RV MakeData(CK_SESSION_HANDLE s, const std::string& label, CK_OBJECT_HANDLE* h,
               bool onToken = false) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, onToken).Str(CKA_LABEL, label).Str(CKA_VALUE, "v");
    return C_CreateObject(s, t.data(), t.size(), h);
}

// The child's work after the fork; 0, or the step that failed.
int ChildChecks(CK_SESSION_HANDLE parentsSession, const std::vector<CK_OBJECT_HANDLE>& parents) {
    P11SetHandleProbe(nullptr);
    CK_C_INITIALIZE_ARGS os{};
    os.flags = CKF_OS_LOCKING_OK;
    if (C_Initialize(&os) != CKR_OK) return 10;
    CK_SESSION_HANDLE s = 0;
    // Opening the session lists the token's objects (the parent's data object).
    if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
        return 11;
    const std::vector<CK_OBJECT_HANDLE> listed = Find(s, Tmpl());
    if (listed.empty() || listed[0] == 0) return 12;
    CK_OBJECT_HANDLE made = 0;
    if (MakeData(s, "child", &made) != CKR_OK) return 13;
    for (const CK_OBJECT_HANDLE h : parents) {
        CK_OBJECT_CLASS cls = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
        if (C_GetAttributeValue(s, h, &a, 1) != CKR_OBJECT_HANDLE_INVALID) return 14;
    }
    CK_SESSION_INFO info;
    if (C_GetSessionInfo(parentsSession, &info) != CKR_SESSION_HANDLE_INVALID) return 15;
    if (C_Finalize(nullptr) != CKR_OK) return 16;
    return 0;
}

TEST_F(ForkChild, FindsTheHandleLockFreeAndNoneOfItsParentsHandles) {
    // The library's own mutex, held by the parent's thread too.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    CK_C_INITIALIZE_ARGS os{};
    os.flags = CKF_OS_LOCKING_OK;
    ASSERT_EQ(C_Initialize(&os), CKR_OK);
    const CK_SESSION_HANDLE s = p11test::OpenRwSession();
    ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
    // An object on the token for the child's listing to find.
    CK_OBJECT_HANDLE stored = 0;
    ASSERT_EQ(MakeData(s, "stored", &stored, true), CKR_OK);
    P11SetHandleProbe(&Holder::Probe);

    for (const bool alloc : {true, false}) {
        SCOPED_TRACE(alloc ? "a parent thread giving a handle out" : "giving a handle back");
        CK_OBJECT_HANDLE mine = 0, doomed = 0;
        ASSERT_EQ(MakeData(s, "parent", &mine), CKR_OK);
        if (!alloc) {
            ASSERT_EQ(MakeData(s, "doomed", &doomed), CKR_OK);
        }
        const std::vector<CK_OBJECT_HANDLE> parents = Find(s, Tmpl());
        ASSERT_EQ(parents.size(), alloc ? 2u : 3u);  // the token's and this session's
        ASSERT_NE(parents[0], 0u);

        Holder& holder = Holder::The();
        holder.Arm(alloc);
        CK_RV threadRv = CKR_GENERAL_ERROR;
        CK_OBJECT_HANDLE made = 0;
        std::thread held(
            [&] { threadRv = alloc ? MakeData(s, "held", &made) : C_DestroyObject(s, doomed); });
        const bool inside = holder.AwaitInside();
        const pid_t pid = inside ? kv_test::ForkWhenQuiet() : -1;
        if (pid == 0) ::_exit(ChildChecks(s, parents));
        int status = 0;
        const pid_t waited = pid > 0 ? kv_test::WaitPid(pid, &status) : -1;
        holder.Release();
        held.join();
        ASSERT_TRUE(inside) << "the thread never reached the handle table";
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waited, pid) << "the child hung";
        EXPECT_EQ(kv_test::ExitCode(status), 0);
        EXPECT_EQ(threadRv, CKR_OK);
        if (alloc) {
            EXPECT_EQ(C_DestroyObject(s, made), CKR_OK);
        }
        EXPECT_EQ(C_DestroyObject(s, mine), CKR_OK);
    }
    P11SetHandleProbe(nullptr);
}

}  // namespace

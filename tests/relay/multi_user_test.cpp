// Several users of one machine, with real users (root only: the users are
// made for the test and removed again; otherwise the tests are skipped):
//   - no user can keep the token service from stopping (or from handling
//     token removals) by holding his own PIN-cache lock;
//   - the users of a token (its group) share its DeviceMutex and take turns,
//     a user outside the group can neither use the token nor block it;
//   - a token folder that the suite finds (rather than is given) is the
//     user's own: a squat at its name in /tmp keeps him from nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_pin_mapping.h"
#include "platform/device/device_mutex.h"
#include "platform/device/sim_tokens.h"
#include "platform/file_lock.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "child.h"
#include "relay_support.h"
#include "test_users.h"
#include "user_process.h"

namespace {

using namespace relay_test;

class MultiUser : public UsersTest {
protected:
    static void SetUpTestSuite() { MakeUsers("mu", {"a", "b"}, {"c"}); }
};

// A user holds his own PIN-cache lock in a process that he stops (and
// empties his mapping's file, which the service never maps): the service
// still handles token removals, and a stop asked for meanwhile completes
// within 2 s.
TEST_F(MultiUser, NoUserKeepsTheServiceFromStopping) {
    struct Case {
        const char* what;
        bool emptied;  // the mapping's file shrunk to nothing as well
    } cases[] = {{"the user's record lock held by a stopped process", false},
                 {"the same, and the mapping emptied", true}};
    const TestUser& a = U("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::sim::SimProcess sim;
        const std::string serial = relay_test::UniqueSerial("M");
        ASSERT_EQ(sim.start({{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
        relay_test::Service service;
        ASSERT_EQ(service.Start(relay_test::UniqueName("m"), sim.tokenDir(),
                                {"--mapping-user", std::to_string(a.uid)}),
                  "");
        const std::string suffix = service.pinSuffix();

        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        if (holder == 0) {
            if (!kv_test::BecomeUser(a)) _exit(126);
            LogPinMapping_SetNameSuffix(suffix.c_str());
            kv::plat::SharedMemory m;
            if (LogPinMapping_Open(m) != kv::plat::ShmResult::Ok) _exit(2);
            if (kv::plat::WaitFileLock(m.fd(), 1000) != kv::plat::WaitResult::Acquired) _exit(3);
            if (c.emptied && ftruncate(m.fd(), 0) != 0) _exit(5);
            char ok = 1;
            if (write(ready[1], &ok, 1) != 1) _exit(4);
            raise(SIGSTOP);
            pause();
            _exit(0);
        }
        kv_test::Child holderProcess;
        holderProcess.Adopt(holder);
        close(ready[1]);  // a holder that fails ends the read below
        char byte = 0;
        const bool told = ChildSaid(holder, ready[0], &byte, 1);
        close(ready[0]);
        ASSERT_TRUE(told) << "the holder could not take the lock";

        // A removal is still handled, in bounded time.
        ASSERT_EQ(sim.control(serial, "remove"), "ok");
        auto t0 = Clock::now();
        while (service.Log().find("remove devpath") == std::string::npos && MsSince(t0) < 5000)
            usleep(10000);
        EXPECT_NE(service.Log().find("remove devpath"), std::string::npos) << service.Log();
        EXPECT_LT(MsSince(t0), 3000);

        // Once more, and the stop comes while the service waits for the user.
        ASSERT_EQ(sim.control(serial, "insert"), "ok");
        ASSERT_TRUE(sim.waitDescriptor(serial, true));
        usleep(200 * 1000);
        ASSERT_EQ(sim.control(serial, "remove"), "ok");
        usleep(150 * 1000);
        int elapsed = 0;
        int status = service.Stop(&elapsed);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                                   << service.Log();
        EXPECT_LT(elapsed, 2000) << service.Log();

        holderProcess.Kill();
        LogPinMapping_SetNameSuffix(suffix.c_str());
        LogPinMapping_Remove(a.uid);
        LogPinMapping_SetNameSuffix(nullptr);
    }
    ::rmdir(LogPinMapping_Folder(a.uid).c_str());
}

// Users a and b are in the token's group (the group of its token folder,
// which they may write, and of its sockets); c is not. a and b take turns on
// the token's DeviceMutex; c can neither use the token nor make, hold or
// spoil its DeviceMutex, wherever he puts a file of that name.
TEST_F(MultiUser, TheTokensGroupSharesItsMutexAndNobodyElseCanBlockIt) {
    kv::sim::SimProcess sim;
    const std::string serial = relay_test::UniqueSerial("G");
    ASSERT_EQ(sim.createImages({{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
    ASSERT_EQ(chmod(sim.folder().c_str(), 0755), 0);
    ASSERT_EQ(chown(sim.tokenDir().c_str(), 0, users_->Group()), 0);
    ASSERT_EQ(chmod(sim.tokenDir().c_str(), 03770), 0);
    ASSERT_EQ(sim.serve({serial}, {"--socket-mode", "0660"}), "");
    const std::string path = CdromPath(serial);
    const std::string lockFile =
        sim.tokenDir() + "/" +
        kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(path), 'm').substr(1);
    const std::string shmSquat =
        "/dev/shm" + kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(path), 'm');
    const std::vector<std::string> env = ClientEnv(sim.tokenDir());
    RemovedAtEnd cleanup{{shmSquat, "/tmp/kvsoft-" + std::to_string(U("a").uid),
                          "/tmp/kvsoft-" + std::to_string(U("b").uid)}};

    // c tries to get in first: the name in shared memory (where the mutex used
    // to be), a file in the token folder, the token itself.
    EXPECT_EQ(AsUser(U("c"),
                     [&] {
                         int fd = open(shmSquat.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                         if (fd < 0) return 2;
                         flock(fd, LOCK_EX);  // (released when c ends: he cannot stay anyway)
                         close(fd);
                         int mine = open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                         return mine < 0 && errno == EACCES ? 0 : 3;
                     }),
              0);
    {
        UserProcess c(
            U("c"),
            {Client(), "init-default", "enum", "path", path, "open", "0", "hold", "0", "100"}, env);
        EXPECT_EQ(c.Finish(20000), 0) << c.Output();
        EXPECT_NE(c.Output().find("enum 0x00000000 0\n"), std::string::npos)
            << c.Output();  // sees no token
        EXPECT_EQ(c.Output().find("open 0x00000000"), std::string::npos) << c.Output();
        EXPECT_NE(c.Output().find("hold 0x20000003"), std::string::npos) << c.Output();
    }

    // a and b take turns, either first.
    for (const auto& [first, second] :
         {std::pair<const char*, const char*>{"a", "b"}, {"b", "a"}}) {
        SCOPED_TRACE(std::string(first) + " holds, " + second + " waits");
        UserProcess holder(U(first), {Client(), "init-default", "enum", "hold", "0", "700"}, env);
        ASSERT_TRUE(holder.WaitFor("hold 0x00000000", 10000)) << holder.Output();
        auto t0 = Clock::now();
        UserProcess waiter(
            U(second),
            {Client(), "init-default", "enum", "open", "0", "apdu", "B061000030", "close"}, env);
        EXPECT_EQ(waiter.Finish(20000), 0) << waiter.Output();
        EXPECT_GE(MsSince(t0), 400) << waiter.Output();  // it waited for the holder
        EXPECT_NE(waiter.Output().find("open 0x00000000"), std::string::npos) << waiter.Output();
        EXPECT_NE(waiter.Output().find("apdu 0x00000000"), std::string::npos) << waiter.Output();
        EXPECT_NE(waiter.Output().find("close 0x00000000"), std::string::npos) << waiter.Output();
        EXPECT_EQ(holder.Finish(10000), 0) << holder.Output();
        EXPECT_NE(holder.Output().find("held"), std::string::npos) << holder.Output();
    }
    // The mutex is the token group's file in the token folder.
    struct stat st {};
    ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, users_->Group());
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// The found token folder /tmp/kvsoft-<uid>/tokens (neither KVSOFT_TOKEN_DIR
// nor XDG_RUNTIME_DIR set): made afresh it is used; when another user made
// /tmp/kvsoft-<uid> first (a folder, a link), or others may write it, the
// user's own folder beside it is used instead, so the squat keeps him from
// nothing; a part below his own folder that another user made is refused, by
// name.
TEST_F(MultiUser, AFoundTokenFolderMustBeTheUsersOwn) {
    const TestUser& a = U("a");
    const TestUser& c = U("c");
    const std::string top = "/tmp/kvsoft-" + std::to_string(a.uid);
    // The user's own folder beside a name he cannot use (its random part
    // aside): empty when there is none.
    auto beside = [&]() -> std::string {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
            if (e.path().filename().string().rfind("kvsoft-" + std::to_string(a.uid) + ".", 0) == 0)
                return e.path().string();
        return {};
    };
    auto removeBeside = [&] {
        for (std::string b = beside(); !b.empty(); b = beside()) std::filesystem::remove_all(b);
    };
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string refused;    // the folder the message names; empty: accepted
        bool besideIt = false;  // accepted in a folder of his own beside top
    } cases[] = {
        {"made by another user, open to all",
         [&] {
             mkdir(top.c_str(), 0777);
             chmod(top.c_str(), 0777);
             chown(top.c_str(), c.uid, c.gid);
         },
         "", true},
        {"the user's own, open to all",
         [&] {
             mkdir(top.c_str(), 0777);
             chmod(top.c_str(), 0777);
             chown(top.c_str(), a.uid, a.gid);
         },
         "", true},
        {"a link made by another user",
         [&] {
             symlink("/tmp", top.c_str());
             lchown(top.c_str(), c.uid, c.gid);
         },
         "", true},
        {"the tokens folder made by another user",
         [&] {
             mkdir(top.c_str(), 0700);
             chown(top.c_str(), a.uid, a.gid);
             mkdir((top + "/tokens").c_str(), 0755);
             chown((top + "/tokens").c_str(), c.uid, c.gid);
         },
         top + "/tokens"},
        {"nothing there before", [] {}, ""},
    };
    kv_test::TempFolder work("kvmu-img");
    RemovedAtEnd cleanup{{top}};
    ASSERT_EQ(chown(work.path().c_str(), a.uid, a.gid), 0);
    const std::string image = work.Path("token.img");
    const std::string sim = kv::sim::SimProcess::binaryPath();
    std::vector<std::string> env = ClientEnv("");
    {
        UserProcess make(a, {sim, "create", image, "--serial", "MUFOUND1"}, env);
        ASSERT_EQ(make.Finish(10000), 0) << make.Output();
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(top);
        removeBeside();
        k.prepare();
        UserProcess serve(a, {sim, "serve", image}, env);
        if (k.refused.empty()) {
            // Served: the folder is made, the user's own, closed to others.
            auto t0 = Clock::now();
            std::string folder = top;
            while (MsSince(t0) < 5000) {
                if (k.besideIt) folder = beside();
                if (!folder.empty() && std::filesystem::exists(folder + "/tokens/MUFOUND1.dev"))
                    break;
                usleep(10000);
            }
            ASSERT_FALSE(folder.empty()) << serve.Output();
            UserProcess lister(a, {Client(), "init-default", "enum"}, env);
            EXPECT_EQ(lister.Finish(10000), 0);
            EXPECT_NE(lister.Output().find("enum 0x00000000 1"), std::string::npos)
                << lister.Output();
            EXPECT_TRUE(serve.Running()) << serve.Output();
            for (const std::string& f : {folder, folder + "/tokens"}) {
                struct stat st {};
                ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
                EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
                EXPECT_EQ(st.st_uid, a.uid) << f;
                EXPECT_EQ(st.st_mode & 0077, 0u) << f;
            }
            continue;
        }
        EXPECT_EQ(serve.Finish(10000), 1 << 8) << serve.Output();
        EXPECT_NE(serve.Output().find("folder " + k.refused + " refused"), std::string::npos)
            << serve.Output();
        // The libraries read that folder neither: no token, and a line that names it.
        UserProcess lister(a, {Client(), "init-default", "enum"}, env);
        EXPECT_EQ(lister.Finish(10000), 0);
        EXPECT_NE(lister.Output().find("enum 0x00000000 0"), std::string::npos) << lister.Output();
        EXPECT_NE(lister.Output().find("folder " + k.refused + " refused"), std::string::npos)
            << lister.Output();
    }
    removeBeside();
}

}  // namespace

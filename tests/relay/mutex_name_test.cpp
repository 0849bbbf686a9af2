// A token's DeviceMutex name against its members (throwaway users, root
// only, else skipped): a root service whose relay group has the members a,
// b and c; a personalised token in their group's token folder (3770), served
// by root, whose sockets a may open himself (the direct user) while b and c
// reach it through the relay. c attacks the mutex's name:
//   (a) he links the mutex's file and, while he sends relayed opens, tries
//       to make the name himself the moment it is free;
//   (b) he makes the name of a token that is still to come (its serial
//       number tells it), mode 0600, before root serves the token;
//   (c) he holds an exclusive flock on the mutex's file while b takes the
//       mutex, then links the file and sends one relayed open.
// Each ends with b's exchanges through the relay and a's direct ones served,
// and the mutex held by one of them at a time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/device/device_mutex.h"
#include "platform/shm.h"
#include "relay_support.h"
#include "user_process.h"

namespace {

using namespace relay_test;

std::string SkfLibrary() { return BuildDir() + "/lib/libTovren_Kalvio_RIRUV.so"; }
std::string SkfClient() { return BuildDir() + "/bin/relay_skf_client"; }

bool Has(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line) != std::string::npos;
}

class MutexNameRelay : public UsersTest {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("XDG_RUNTIME_DIR");
        MakeUsers("mn", {"a", "b", "c"}, {});
    }
    void SetUp() override {
        UsersTest::SetUp();
        serial_ = UniqueSerial("M");
        name_ = UniqueName("n");
        ASSERT_EQ(chmod(go_.path().c_str(), 0755), 0);
    }
    void TearDown() override {
        if (users_ != nullptr) RemoveUserFolders({"a", "b", "c"});
    }
    // The token's image, and the members' token folder (root's, their
    // group's, 3770) that root serves it in.
    void MakeToken() {
        kv::sim::TokenSetup token;
        token.serial = serial_;
        token.interfaces = kv::sim::kIfCdrom;
        ASSERT_EQ(sim_.createPersonalised({token}), "");
        ASSERT_EQ(chmod(sim_.folder().c_str(), 0755), 0);
        ASSERT_EQ(chown(sim_.tokenDir().c_str(), 0, users_->Group()), 0);
        ASSERT_EQ(chmod(sim_.tokenDir().c_str(), 03770), 0);
    }
    // Served by root; a may open its socket himself, b and c may not.
    void ServeToken() {
        ASSERT_EQ(sim_.serve({serial_}, {"--socket-mode", "0600"}), "");
        const std::string socket = sim_.tokenDir() + "/" + serial_ + ".cdrom";
        ASSERT_EQ(chown(socket.c_str(), 0, U("a").gid), 0);
        ASSERT_EQ(chmod(socket.c_str(), 0660), 0);
        service_.SetGroup(users_->Group());
        ASSERT_EQ(service_.Start(name_, sim_.tokenDir()), "");
    }
    std::vector<std::string> Env() const {
        std::vector<std::string> env = ClientEnv(sim_.tokenDir());
        env.push_back("KVSOFT_RELAY_NAME=" + name_);
        return env;
    }
    std::string Path() const { return CdromPath(serial_); }
    // The name of the token's DeviceMutex: anybody who has an image with the
    // token's serial number can tell it.
    std::string MutexFile() const {
        return sim_.tokenDir() + "/" +
               kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(Path()), 'm').substr(1);
    }
    std::string Flag() { return go_.path() + "/go" + std::to_string(++flags_); }
    // For a client that ends with the token still open (a close would wait
    // for the mutex): the handle it leaves behind is no leak to report.
    std::vector<std::string> EnvLeavingOpen() const {
        std::vector<std::string> env = Env();
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        return env;
    }
    // c's relayed open of the token (his end closes it).
    void RelayedOpenOfC() {
        UserProcess c(U("c"), {Client(), "init-default", "path", Path(), "open", "0"},
                      EnvLeavingOpen());
        EXPECT_EQ(c.Finish(60000), 0) << c.Output();
        EXPECT_TRUE(Has(c.Output(), "open 0x00000000")) << c.Output();
    }
    // The mutex's file is root's, and entries of nobody's making are not
    // left in the folder.
    void NameIsRoots() {
        struct stat st {};
        ASSERT_EQ(lstat(MutexFile().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        for (const auto& e : std::filesystem::directory_iterator(sim_.tokenDir())) {
            const std::string f = e.path().filename().string();
            EXPECT_TRUE(f.rfind("kvsoft.new.", 0) != 0 && f.rfind("kvsoft.aside.", 0) != 0) << f;
        }
    }
    // b takes the mutex through the relay and holds it: a (directly) opens
    // the token but cannot take the mutex; once b lets go, a exchanges and
    // takes it.
    void ServedOneHolderAtATime() {
        const std::string flag = Flag();
        UserProcess b(U("b"),
                      {Client(), "init-default", "path", Path(), "open", "0", "apdu", "B061000030",
                       "take", "0", "await", flag, "close"},
                      Env());
        ASSERT_TRUE(b.WaitFor("take 0x", 60000)) << b.Output();
        EXPECT_TRUE(Has(b.Output(), "open 0x00000000")) << b.Output();
        EXPECT_TRUE(Has(b.Output(), "apdu 0x00000000")) << b.Output();
        ASSERT_TRUE(Has(b.Output(), "take 0x00000000")) << b.Output();
        // (Without a close, which would wait for the mutex.)
        UserProcess waits(U("a"),
                          {Client(), "init-default", "path", Path(), "open", "0", "hold", "0", "0"},
                          EnvLeavingOpen());
        EXPECT_EQ(waits.Finish(60000), 0) << waits.Output();
        EXPECT_TRUE(Has(waits.Output(), "open 0x00000000")) << waits.Output();
        EXPECT_TRUE(Has(waits.Output(), "hold 0x20000003")) << waits.Output();
        std::ofstream(flag) << "go";
        ASSERT_EQ(b.Finish(60000), 0) << b.Output();
        EXPECT_TRUE(Has(b.Output(), "close 0x00000000")) << b.Output();
        UserProcess direct(U("a"),
                           {Client(), "init-default", "path", Path(), "open", "0", "apdu",
                            "B061000030", "hold", "0", "0", "close"},
                           Env());
        EXPECT_EQ(direct.Finish(60000), 0) << direct.Output();
        EXPECT_TRUE(Has(direct.Output(), "apdu 0x00000000")) << direct.Output();
        EXPECT_TRUE(Has(direct.Output(), "hold 0x00000000")) << direct.Output();
    }

    kv::sim::SimProcess sim_;
    Service service_;
    kv_test::TempFolder go_{"kvgo"};
    int flags_ = 0;
    std::string serial_, name_;
};

// (a) However often c sends a relayed open, the name never goes: his link
// and his tries at the free name change nothing.
TEST_F(MutexNameRelay, ALinkAndRelayedOpensNeverFreeTheName) {
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    ASSERT_NO_FATAL_FAILURE(ServeToken());
    const std::string file = MutexFile();
    struct stat before {};
    ASSERT_EQ(lstat(file.c_str(), &before), 0);
    const std::string link = sim_.tokenDir() + "/kvsoft.t.c-link";
    const std::string stop = Flag();
    // c's link, then his tries at making the name until told to stop: 0 when
    // none of them made it.
    const pid_t spinner = fork();
    if (spinner == 0) {
        if (!kv_test::BecomeUser(U("c")) || ::link(file.c_str(), link.c_str()) != 0) _exit(2);
        while (access(stop.c_str(), F_OK) != 0) {
            const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
            if (fd >= 0) _exit(3);
        }
        _exit(0);
    }
    kv_test::Child spinning;
    spinning.Adopt(spinner);
    for (auto t0 = Clock::now(); access(link.c_str(), F_OK) != 0 && MsSince(t0) < 60000;)
        usleep(10000);
    ASSERT_EQ(access(link.c_str(), F_OK), 0);
    for (int i = 0; i < 12; ++i) RelayedOpenOfC();
    std::ofstream(stop) << "stop";
    EXPECT_EQ(spinning.Wait(60000), 0) << "0: the name was never c's to make";
    struct stat after {};
    ASSERT_EQ(lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_NO_FATAL_FAILURE(NameIsRoots());
    ASSERT_NO_FATAL_FAILURE(ServedOneHolderAtATime());
    unlink(link.c_str());
}

// (b) c's file under the name of a token still to come is not the token's
// mutex: root's file takes the name as the token is served.
TEST_F(MutexNameRelay, ANameMadeBeforeTheTokenComesIsNotItsMutex) {
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    const std::string file = MutexFile();
    ASSERT_EQ(AsUser(U("c"),
                     [&] {
                         const int fd =
                             open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
                         return fd >= 0 && close(fd) == 0 ? 0 : 1;
                     }),
              0);
    ASSERT_NO_FATAL_FAILURE(ServeToken());
    RelayedOpenOfC();
    ASSERT_NO_FATAL_FAILURE(NameIsRoots());
    ASSERT_NO_FATAL_FAILURE(ServedOneHolderAtATime());
}

// (c) b holds the mutex through SKF (c's flock on its file while b took it);
// c links the file and sends a relayed open: a's wait for the mutex still
// ends without it while b holds it, and a's SKF_LockDev has it once b lets
// go.
TEST_F(MutexNameRelay, AFlockAndALinkMakeNoSecondHolder) {
    ASSERT_NO_FATAL_FAILURE(MakeToken());
    ASSERT_NO_FATAL_FAILURE(ServeToken());
    const std::string file = MutexFile();
    const std::string link = sim_.tokenDir() + "/kvsoft.t.c-link";
    const std::string unlock = Flag();
    int locked[2];
    ASSERT_EQ(pipe2(locked, O_CLOEXEC), 0);
    const pid_t flocker = fork();
    if (flocker == 0) {
        if (!kv_test::BecomeUser(U("c"))) _exit(2);
        const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const char one = 1;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(locked[1], &one, 1) != 1) _exit(3);
        while (access(unlock.c_str(), F_OK) != 0) usleep(10000);
        close(fd);
        _exit(::link(file.c_str(), link.c_str()) == 0 ? 0 : 4);
    }
    kv_test::Child flocking;
    flocking.Adopt(flocker);
    close(locked[1]);
    char one = 0;
    const bool flocked = ChildSaid(flocker, locked[0], &one, 1);
    close(locked[0]);
    ASSERT_TRUE(flocked);

    const std::string release = Flag();
    UserProcess b(
        U("b"),
        {SkfClient(), SkfLibrary(), "-", "lock", "random", "await", release, "random", "unlock"},
        Env());
    ASSERT_TRUE(b.WaitFor("random 0x", 60000)) << b.Output();
    ASSERT_TRUE(Has(b.Output(), "lock 0x00000000")) << b.Output();
    EXPECT_TRUE(Has(b.Output(), "random 0x00000000")) << b.Output();
    std::ofstream(unlock) << "go";
    ASSERT_EQ(flocking.Wait(60000), 0);
    RelayedOpenOfC();

    // (The device library's own wait of 5 s: SKF would not connect while b
    // holds the mutex, and its disconnection would wait for it.)
    UserProcess waits(U("a"),
                      {Client(), "init-default", "path", Path(), "open", "0", "hold", "0", "0"},
                      EnvLeavingOpen());
    EXPECT_EQ(waits.Finish(60000), 0) << waits.Output();
    EXPECT_TRUE(Has(waits.Output(), "open 0x00000000")) << waits.Output();
    EXPECT_TRUE(Has(waits.Output(), "hold 0x20000003")) << "a second holder:\n" << waits.Output();
    std::ofstream(release) << "go";
    ASSERT_EQ(b.Finish(60000), 0) << b.Output();
    EXPECT_TRUE(Has(b.Output(), "unlock 0x00000000")) << b.Output();
    UserProcess direct(U("a"), {SkfClient(), SkfLibrary(), "-", "lock", "random", "unlock"}, Env());
    EXPECT_EQ(direct.Finish(60000), 0) << direct.Output();
    EXPECT_TRUE(Has(direct.Output(), "lock 0x00000000")) << direct.Output();
    EXPECT_TRUE(Has(direct.Output(), "random 0x00000000")) << direct.Output();
    ASSERT_NO_FATAL_FAILURE(NameIsRoots());
    unlink(link.c_str());
}

}  // namespace

// What one user of a machine can do to another's token traffic, with real
// users made for the test (root only, else skipped): a root service whose
// relay group has the members a and b, who are also the token's users, and
// an outsider c. Each test replays what a review of the suite once could do:
//   1. a user who scribbles over his PIN-cache mapping while his token is
//      pulled crashes nobody, and holds up no stop;
//   2. a member who scribbles over a token's DeviceMutex file, or dies
//      holding it, makes nobody fail or wait for long;
//   3. a member sees nothing of another member's exchange, can use none of
//      his handles and cannot stand in for the service;
//   4. squats at the service's names keep it from nothing;
//   5. squats at another user's names keep his PIN cache from nothing;
//   6. a member's 130 handles and his exit, or a service gone in the middle
//      of a request, stall nobody;
//   7. SendToTool never talks into a folder somebody else made;
//   8. a shared token folder keeps its members' files.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/log_pin_mapping.h"
#include "common/notify_socket.h"
#include "common/pin_cache.h"
#include "common/relay_record.h"
#include "platform/device/device_mutex.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/shm.h"
#include "child.h"
#include "relay_support.h"
#include "run_names.h"
#include "user_process.h"

namespace {

using namespace relay_test;
using Bytes = std::vector<uint8_t>;

const Bytes kSerialCmd = {0xB0, 0x61, 0x00, 0x00, 0x30};

// The status word of an answer record (offset 8).
uint32_t Status(const Bytes& a) { return a.size() >= 12 ? RelayGetU32(a.data() + 8) : ~0u; }

class Isolation : public UsersTest {
protected:
    static void SetUpTestSuite() {
        // The users' processes find their own folders, not this process's.
        ::unsetenv("XDG_RUNTIME_DIR");
        MakeUsers("iso", {"a", "b"}, {"c"});
    }
    void SetUp() override {
        UsersTest::SetUp();
        serial_ = UniqueSerial("I");
        name_ = UniqueName("i");
    }
    void TearDown() override {
        if (users_ == nullptr) return;
        // The users' folders that the test or the service made.
        std::error_code ec;
        for (const char* t : {"a", "b", "c"}) {
            const std::string uid = std::to_string(U(t).uid);
            std::filesystem::remove_all("/run/kvsoft/users/" + uid, ec);
            std::filesystem::remove_all("/tmp/kvsoft-" + uid, ec);
        }
    }

    // The token in a folder of the token's users (the relay group): with
    // socketMode 0600 only root (the service) may open its interfaces, with
    // 0660 the members may too; the folder is the token's lock folder.
    void ServeToken(mode_t folderMode, const std::string& socketMode = "0600") {
        ASSERT_EQ(sim_.createImages(
                      {{serial_, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid}}),
                  "");
        ASSERT_EQ(chmod(sim_.folder().c_str(), 0755), 0);
        ASSERT_EQ(chown(sim_.tokenDir().c_str(), 0, users_->Group()), 0);
        ASSERT_EQ(chmod(sim_.tokenDir().c_str(), folderMode), 0);
        ASSERT_EQ(sim_.serve({serial_}, {"--socket-mode", socketMode}), "");
    }
    // The service as root with the members' group as its relay group.
    void StartService(const std::vector<std::string>& args = {}) {
        service_.SetGroup(users_->Group());
        ASSERT_EQ(service_.Start(name_, sim_.tokenDir(), args), "");
    }
    std::string ServiceSocket() const {
        return std::string(kv::plat::kServiceFolder) + "/" +
               RelayObjectFile(name_, RelayObject::Socket);
    }
    // A connection to the service as it comes from another process.
    int Connect() const {
        int error = 0;
        return kv::plat::ConnectLocal(ServiceSocket(), 2000, &error);
    }
    static Bytes Exchange(int fd, const Bytes& record) {
        if (kv::plat::SendPacket(fd, record.data(), record.size(), 2000) != 0) return {};
        Bytes answer(kRelayMappingSize);
        bool truncated = false;
        int error = 0;
        const ssize_t got =
            kv::plat::ReceivePacket(fd, answer.data(), answer.size(), 5000, &truncated, &error);
        answer.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return answer;
    }
    bool ServiceRunning() const {
        return service_.running() && waitpid(service_.pid(), nullptr, WNOHANG) == 0;
    }

    kv::sim::SimProcess sim_;
    Service service_;
    std::string serial_, name_;
};

// Processes of one user that scribble over a file of his until killed:
// garbage everywhere, the two words a robust mutex keeps its list links in
// set to an address of their choosing, and the file shrunk and grown.
struct Scribblers {
    std::vector<pid_t> pids;
    Scribblers(const TestUser& user, const std::string& path, int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                if (!kv_test::BecomeUser(user)) _exit(126);
                const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) _exit(2);
                std::vector<uint8_t> junk(10240);
                const uint64_t link = 0x4141414141414140ull;
                for (unsigned k = 0;; ++k) {
                    for (size_t j = 0; j < junk.size(); ++j)
                        junk[j] = static_cast<uint8_t>(k * 7 + j * 13 + i);
                    std::memcpy(junk.data() + 32, &link, 8);
                    std::memcpy(junk.data() + 40, &link, 8);
                    (void)!pwrite(fd, junk.data(), junk.size(), 0);
                    if (k % 5 == static_cast<unsigned>(i))
                        (void)!ftruncate(fd, static_cast<off_t>((k * 37) % 10240));
                }
            }
            pids.push_back(pid);
        }
    }
    ~Scribblers() {
        for (pid_t p : pids) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
};

// 1. A user who scribbles over his own PIN-cache mapping (and holds its lock
// in a stopped process) while his token is pulled again and again: the root
// service prunes his cache without trusting a byte of it, stays up, serves
// the others and stops within 2 s.
TEST_F(Isolation, AUsersPinCacheScribblesCrashNobody) {
    const TestUser& a = U("a");
    ASSERT_NO_FATAL_FAILURE(ServeToken(03770));
    ASSERT_NO_FATAL_FAILURE(StartService({"--mapping-user", std::to_string(a.uid)}));
    LogPinMapping_SetNameSuffix(service_.pinSuffix().c_str());
    const std::string mapping =
        LogPinMapping_Folder(a.uid) + kv::plat::ShmObjectName(LogPinMapping_Name(a.uid)).substr(1);
    LogPinMapping_SetNameSuffix(nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(mapping.c_str(), &st), 0) << mapping;
    EXPECT_EQ(st.st_uid, a.uid);

    {
        Scribblers scribble(a, mapping, 4);
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(sim_.control(serial_, "remove"), "ok");
            ASSERT_TRUE(sim_.waitDescriptor(serial_, false));
            ASSERT_EQ(sim_.control(serial_, "insert"), "ok");
            ASSERT_TRUE(sim_.waitDescriptor(serial_, true));
            usleep(100 * 1000);
        }
        // Every removal was handled; the service is still there and serves.
        // (Waited for as long as a loaded machine needs: four scribblers
        // spin beside the service, and the order matters here, not the time.)
        auto t0 = Clock::now();
        size_t handled = 0;
        while (MsSince(t0) < 30000) {
            const std::string log = service_.Log();
            handled = 0;
            for (size_t at = log.find("remove devpath"); at != std::string::npos;
                 at = log.find("remove devpath", at + 1))
                ++handled;
            if (handled >= 5) break;
            usleep(20 * 1000);
        }
        EXPECT_GE(handled, 5u) << service_.Log();
        ASSERT_TRUE(ServiceRunning()) << service_.Log();
        const int fd = Connect();
        ASSERT_GE(fd, 0);
        const Bytes answer = Exchange(fd, HandleRecord(9, 0));
        ASSERT_EQ(answer.size(), 8u);
        EXPECT_EQ(RelayGetU32(answer.data() + 4), 0x10007u);
        kv::plat::CloseConnection(fd);
    }

    // The user holds his record's lock in a stopped process while his token
    // goes: the stop ends within 2 s all the same.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const std::string suffix = service_.pinSuffix();
    pid_t holder = fork();
    if (holder == 0) {
        if (!kv_test::BecomeUser(a)) _exit(126);
        const int fd = open(mapping.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || kv::plat::WaitFileLock(fd, 1000) != kv::plat::WaitResult::Acquired) _exit(2);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        raise(SIGSTOP);
        _exit(0);
    }
    kv_test::Child holderProcess;
    holderProcess.Adopt(holder);
    close(ready[1]);
    char c = 0;
    ASSERT_TRUE(ChildSaid(holder, ready[0], &c, 1)) << "the holder could not take the lock";
    close(ready[0]);
    ASSERT_EQ(sim_.control(serial_, "remove"), "ok");
    usleep(100 * 1000);
    int ms = 0;
    const int status = service_.Stop(&ms);
    holderProcess.Kill();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << service_.Log();
    EXPECT_LT(ms, 2000) << service_.Log();
}

// 2. Between the token's users: a member scribbles over the token's
// DeviceMutex file (which every member may write) while another works with
// the token, then takes the mutex and dies holding it. The other member's
// commands all succeed, and the dead holder keeps him waiting no longer than
// it takes the kernel to notice.
TEST_F(Isolation, ADeviceMutexScribbledOrAbandonedHurtsNoMember) {
    ASSERT_NO_FATAL_FAILURE(ServeToken(03770, "0660"));
    const std::string path = CdromPath(serial_);
    const std::string lockFile =
        sim_.tokenDir() + "/" +
        kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(path), 'm').substr(1);
    const std::vector<std::string> env = ClientEnv(sim_.tokenDir());
    {
        // b makes the mutex (its file is b's, 0660, the token's group).
        UserProcess first(U("b"), {Client(), "init-default", "path", path, "open", "0", "close"},
                          env);
        ASSERT_EQ(first.Finish(20000), 0) << first.Output();
    }
    std::vector<std::string> work = {Client(), "init-default", "path", path, "open", "0"};
    for (int i = 0; i < 30; ++i) {
        work.push_back("apdu");
        work.push_back("B061000030");
    }
    work.push_back("close");
    {
        Scribblers scribble(U("a"), lockFile, 2);
        UserProcess b(U("b"), work, env);
        ASSERT_EQ(b.Finish(60000), 0) << b.Output();
        size_t ok = 0;
        for (size_t at = b.Output().find("apdu 0x00000000"); at != std::string::npos;
             at = b.Output().find("apdu 0x00000000", at + 1))
            ++ok;
        EXPECT_EQ(ok, 30u) << b.Output();
    }
    // a holds the mutex and is killed while holding it.
    UserProcess holder(U("a"), {Client(), "init-default", "path", path, "hold", "0", "60000"}, env);
    ASSERT_TRUE(holder.WaitFor("hold 0x00000000", 10000)) << holder.Output();
    auto t0 = Clock::now();
    UserProcess b(U("b"),
                  {Client(), "init-default", "path", path, "open", "0", "sleep", "300", "apdu",
                   "B061000030", "close"},
                  env);
    usleep(200 * 1000);
    holder.Kill();  // with the mutex held
    ASSERT_EQ(b.Finish(20000), 0) << b.Output();
    EXPECT_NE(b.Output().find("apdu 0x00000000"), std::string::npos) << b.Output();
    EXPECT_LT(MsSince(t0), 5000) << b.Output();
}

// 3. A member's exchanges are his: another member, connected to the same
// service, receives nothing of them, can neither use nor close his handle,
// and can put nothing where the service or a client would look for the relay.
TEST_F(Isolation, NoMemberSeesUsesOrAnswersAnothersExchange) {
    ASSERT_NO_FATAL_FAILURE(ServeToken(03770));
    ASSERT_NO_FATAL_FAILURE(StartService());
    int handlePipe[2], go[2];
    ASSERT_EQ(pipe(handlePipe), 0);
    ASSERT_EQ(pipe(go), 0);
    const std::string socket = ServiceSocket();
    const std::string tokenPath = CdromPath(serial_);
    pid_t a = fork();
    if (a == 0) {
        if (!kv_test::BecomeUser(U("a"))) _exit(126);
        int error = 0;
        const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
        if (fd < 0) _exit(2);
        const Bytes opened = Exchange(fd, OpenRecord(tokenPath));
        if (Status(opened) != 0) _exit(3);
        const uint64_t h = RelayGetU64(opened.data() + 12);
        if (write(handlePipe[1], &h, sizeof h) != sizeof h) _exit(4);
        // Commands (a PIN presentation among them) while b listens.
        for (int i = 0; i < 20; ++i) {
            if (Status(Exchange(fd, ApduRecord(h, kSerialCmd))) != 0) _exit(5);
            Exchange(fd,
                     ApduRecord(h, {0x00, 0x20, 0x00, 0x01, 0x06, '1', '2', '3', '4', '5', '6'}));
        }
        char c;
        if (read(go[0], &c, 1) != 1) _exit(6);
        // After all that b tried, the handle is still a's and works.
        _exit(Status(Exchange(fd, ApduRecord(h, kSerialCmd))) == 0 ? 0 : 7);
    }
    kv_test::Child aProcess;
    aProcess.Adopt(a);
    close(handlePipe[1]);  // a child that fails ends the read below
    uint64_t handle = 0;
    ASSERT_TRUE(ChildSaid(a, handlePipe[0], &handle, sizeof handle)) << "a opened nothing";
    pid_t b = fork();
    if (b == 0) {
        if (!kv_test::BecomeUser(U("b"))) _exit(126);
        int error = 0;
        const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
        if (fd < 0) _exit(2);
        // Nothing arrives that b did not ask for.
        uint8_t buf[kRelayMappingSize];
        bool truncated = false;
        if (kv::plat::ReceivePacket(fd, buf, sizeof buf, 1000, &truncated, &error) != -1 ||
            error != ETIMEDOUT)
            _exit(3);
        // a's handle is refused to b, for a command and for a close.
        if (Status(Exchange(fd, ApduRecord(handle, kSerialCmd))) != kRelayApduFailed) _exit(4);
        if (Status(Exchange(fd, HandleRecord(SRV_CLOSEDEVICE, handle))) == 0) _exit(5);
        // Nobody but root may make anything where the service listens.
        const std::string squat = std::string(kv::plat::kServiceFolder) + "/squat";
        if (mkdir(squat.c_str(), 0777) == 0 || errno != EACCES) _exit(6);
        if (unlink(socket.c_str()) == 0 || errno != EACCES) _exit(7);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(b, &status, ChildCapMs()), b);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(aProcess.Wait(ChildCapMs()), 0);

    // A member cannot stand in for the service: a socket of his own (in his
    // own folder, or one root made for him to listen on) is not taken for the
    // relay by another member's library.
    const int bound = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // (Made beside the service's socket: a rename never crosses file systems.
    // Under the run's suffix: the run's end sweeps it away when the test
    // stops early.)
    const std::string other =
        std::string(kv::plat::kServiceFolder) + "/kvsoft.k.isofake" + kv_test::RunSuffix();
    std::strncpy(addr.sun_path, other.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    pid_t impostor = fork();
    if (impostor == 0) {
        // Listens as b: the kernel reports b to whoever connects.
        if (!kv_test::BecomeUser(U("b")) || listen(bound, 4) != 0) _exit(2);
        pause();
        _exit(0);
    }
    kv_test::Child impostorProcess;
    impostorProcess.Adopt(impostor);
    close(bound);
    service_.Stop();
    ASSERT_EQ(rename(other.c_str(), socket.c_str()), 0);  // where the service's was
    ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
    UserProcess client(U("a"), {Client(), "init", name_}, ClientEnv(sim_.tokenDir()));
    EXPECT_EQ(client.Finish(20000), 0) << client.Output();
    EXPECT_NE(client.Output().find("init 0x2000000d"), std::string::npos) << client.Output();
    impostorProcess.Kill();
    unlink(socket.c_str());
    for (int fd : {handlePipe[0], handlePipe[1], go[0], go[1]}) close(fd);
}

// 4. Anybody may make folders, files and sockets at the names in the
// shared-memory folder where the service's objects once were: the service
// starts and serves all the same. Where they are now, nobody but root may
// make anything.
TEST_F(Isolation, SquatsAtTheServicesNamesKeepItFromNothing) {
    ASSERT_NO_FATAL_FAILURE(ServeToken(03770));
    const std::string rn = name_;
    const std::string rootMapping =
        "/dev/shm/kvsoft.s.Tovren_Kalvio_SRV_MAPFILE_LOG_PIN_X64_u0" + service_.pinSuffix();
    const std::vector<std::string> folders = {
        "/dev/shm/kvsoft.m." + rn + "_SRV_INSTANCE_X64",
        "/dev/shm/kvsoft.m." + rn + "_SRV_MAPFILE_MUTEX_X64",
        "/dev/shm/kvsoft.e." + rn + "_SRV_RECV_X64",
        "/dev/shm/kvsoft.e." + rn + "_SRV_SEND_X64",
        "/dev/shm/kvsoft.s." + rn + "_SRV_MAPFILE_X64",
        rootMapping,
    };
    RemovedAtEnd cleanup{folders};
    EXPECT_EQ(AsUser(U("c"),
                     [&] {
                         for (const std::string& f : folders)
                             if (mkdir(f.c_str(), 0755) != 0) return 2;
                         // Where the service's objects are now.
                         const std::string mine = std::string(kv::plat::kServiceFolder) + "/" +
                                                  RelayObjectFile(rn, RelayObject::InstanceLock);
                         if (mkdir(mine.c_str(), 0755) == 0 || errno != EACCES) return 3;
                         return 0;
                     }),
              0);
    ASSERT_NO_FATAL_FAILURE(StartService());
    UserProcess client(U("a"), {Client(), "init", name_, "enum", "open", "0", "close"},
                       ClientEnv(sim_.tokenDir()));
    EXPECT_EQ(client.Finish(20000), 0) << client.Output();
    EXPECT_NE(client.Output().find("init 0x00000000"), std::string::npos) << client.Output();
    EXPECT_NE(client.Output().find("open 0x00000000"), std::string::npos) << client.Output();
    EXPECT_EQ(service_.Stop(), 0);
}

// 5. Squats at another user's names (a file and a folder where the mapping
// once was, his fallback folder in /tmp) keep neither the service from
// making his mapping nor him from his PIN cache; what the service made for
// him nobody else can touch.
TEST_F(Isolation, SquatsAtAUsersNamesKeepHisPinCacheFromNothing) {
    const TestUser& a = U("a");
    const TestUser& b = U("b");
    ASSERT_NO_FATAL_FAILURE(ServeToken(03770));
    const std::string suffix = service_.pinSuffix();
    auto oldName = [&](const TestUser& u) {
        return "/dev/shm/kvsoft.s.Tovren_Kalvio_SRV_MAPFILE_LOG_PIN_X64_u" + std::to_string(u.uid) +
               suffix;
    };
    RemovedAtEnd cleanup{{oldName(a), oldName(b)}};
    EXPECT_EQ(AsUser(U("c"),
                     [&] {
                         const int fd = open(oldName(a).c_str(), O_CREAT | O_RDWR, 0644);
                         if (fd < 0 || mkdir(oldName(b).c_str(), 0755) != 0) return 2;
                         close(fd);
                         const std::string tmpA = "/tmp/kvsoft-" + std::to_string(a.uid);
                         const std::string tmpB = "/tmp/kvsoft-" + std::to_string(b.uid);
                         if (mkdir(tmpA.c_str(), 0777) != 0) return 3;
                         chmod(tmpA.c_str(), 0777);
                         const int f = open(tmpB.c_str(), O_CREAT | O_RDWR, 0644);
                         if (f < 0) return 4;
                         close(f);
                         return 0;
                     }),
              0);
    ASSERT_NO_FATAL_FAILURE(StartService(
        {"--mapping-user", std::to_string(a.uid), "--mapping-user", std::to_string(b.uid)}));
    for (const TestUser* u : {&a, &b}) {
        SCOPED_TRACE(u->name);
        EXPECT_EQ(AsUser(*u,
                         [&] {
                             LogPinMapping_SetNameSuffix(suffix.c_str());
                             std::int32_t level = 0;
                             if (SharedLogLevel_Read(&level) != 0 || level != 1) return 2;
                             PinCacheSession session;
                             if (session.status() != 0) return 3;
                             PinCacheTable table{};
                             if (session.Load(&table) != 0 || session.Save(&table) != 0) return 4;
                             // The tool's create finds it there.
                             kv::plat::SharedMemory m;
                             if (LogPinMapping_Create(m, 0) != kv::plat::ShmResult::Exists ||
                                 LogPinMapping_Open(m) != kv::plat::ShmResult::Ok)
                                 return 5;
                             return 0;
                         }),
                  0);
    }
    const std::string folderA = "/run/kvsoft/users/" + std::to_string(a.uid);
    EXPECT_EQ(AsUser(U("c"),
                     [&] {
                         const std::string in = folderA + "/kvsoft.s.squat";
                         const int fd = open(in.c_str(), O_CREAT | O_RDWR, 0644);
                         return fd < 0 && errno == EACCES ? 0 : 2;
                     }),
              0);
    EXPECT_EQ(service_.Stop(), 0);
}

// 6. A member who opens 130 handles gets the first 128 and then "too many",
// for himself only; when his connection goes, so do his handles. A client
// whose service goes in the middle of a request learns it at once.
TEST_F(Isolation, OneMembersHandlesOrAServiceGoneStallNobody) {
    ASSERT_NO_FATAL_FAILURE(ServeToken(03770));
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string socket = ServiceSocket();
    const std::string tokenPath = CdromPath(serial_);
    auto openMany = [&](int n, int* opened, int* refused) {
        int error = 0;
        const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
        if (fd < 0) return -1;
        for (int i = 0; i < n; ++i) {
            const uint32_t s = Status(Exchange(fd, OpenRecord(tokenPath)));
            if (s == 0) ++*opened;
            if (s == 4) ++*refused;
        }
        return fd;
    };
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t a = fork();
    if (a == 0) {
        if (!kv_test::BecomeUser(U("a"))) _exit(126);
        int opened = 0, refused = 0;
        if (openMany(130, &opened, &refused) < 0) _exit(2);
        if (opened != 128 || refused != 2) _exit(3);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        _exit(0);  // its handles never closed
    }
    kv_test::Child aProcess;
    aProcess.Adopt(a);
    close(ready[1]);  // a child that fails ends the read below
    char c = 0;
    ASSERT_TRUE(ChildSaid(a, ready[0], &c, 1)) << "a's handles were not opened";
    // Meanwhile b opens and works as ever.
    EXPECT_EQ(AsUser(U("b"),
                     [&] {
                         int opened = 0, refused = 0;
                         const int fd = openMany(1, &opened, &refused);
                         return fd >= 0 && opened == 1 ? 0 : 1;
                     }),
              0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    EXPECT_EQ(aProcess.Wait(ChildCapMs()), 0);
    // a's handles went with his connection: he gets 128 again.
    EXPECT_EQ(AsUser(U("a"),
                     [&] {
                         int opened = 0, refused = 0;
                         return openMany(128, &opened, &refused) >= 0 && opened == 128 ? 0 : 1;
                     }),
              0);

    // The service goes while b's command is on the way to a token that does
    // not answer (its simulator stopped): b learns it at once, not after
    // the relay's 180 s.
    UserProcess client(U("b"),
                       {Client(), "init", name_, "path", tokenPath, "open", "0", "sleep", "1000",
                        "apdu", "B061000030", "close"},
                       ClientEnv(sim_.tokenDir()));
    ASSERT_TRUE(client.WaitFor("open 0x00000000", 10000)) << client.Output();
    kill(sim_.pid(), SIGSTOP);
    usleep(1500 * 1000);
    auto t0 = Clock::now();
    service_.Kill();
    ASSERT_TRUE(client.WaitFor("apdu ", 5000)) << client.Output();
    EXPECT_LT(MsSince(t0), 3000);
    EXPECT_NE(client.Output().find("apdu 0x20000007"), std::string::npos) << client.Output();
    kill(sim_.pid(), SIGCONT);
    client.Finish(10000);
    // What the killed service left.
    for (RelayObject o : {RelayObject::Socket, RelayObject::InstanceLock})
        unlink((std::string(kv::plat::kServiceFolder) + "/" + RelayObjectFile(name_, o)).c_str());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

// 7. The provider's notice to the user's tool goes only into the user's own
// folder: one another user made in the user's place (with a socket that
// listens) gets nothing.
TEST_F(Isolation, SendToToolTalksIntoNoFolderOfAnotherUser) {
    const TestUser& a = U("a");
    const std::string folder = "/tmp/kvsoft-" + std::to_string(a.uid);
    std::filesystem::remove_all(folder);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t listener = fork();
    if (listener == 0) {
        if (!kv_test::BecomeUser(U("c"))) _exit(126);
        if (mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0) _exit(2);
        kv::plat::LocalServer server;
        if (server.Listen(folder + "/client.sock", 0660) != 0) _exit(3);
        chmod((folder + "/client.sock").c_str(), 0777);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        kv::plat::LocalServer::Events ev;
        for (int i = 0; i < 30; ++i) {
            server.Wait(100, {}, &ev);
            if (!ev.accepted.empty()) _exit(4);  // somebody talked to c
        }
        _exit(0);
    }
    kv_test::Child listening;
    listening.Adopt(listener);
    close(ready[1]);  // a child that fails ends the read below
    char c = 0;
    ASSERT_TRUE(ChildSaid(listener, ready[0], &c, 1)) << "c's listener did not start";
    EXPECT_EQ(AsUser(a,
                     [] {
                         ::unsetenv("XDG_RUNTIME_DIR");
                         return kv::notify::SendToTool(kv::notify::kCertImported) == EPERM ? 0 : 1;
                     }),
              0);
    EXPECT_EQ(listening.Wait(ChildCapMs()), 0);
    close(ready[0]);
}

// 8. A token folder its group may write needs the sticky bit: without it the
// simulator does not serve there and the libraries do not look there; with
// it no member can remove or replace what another keeps there (the token's
// sockets, a DeviceMutex he holds).
TEST_F(Isolation, ASharedTokenFolderKeepsItsMembersFiles) {
    ASSERT_EQ(sim_.createImages({{serial_, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
    ASSERT_EQ(chmod(sim_.folder().c_str(), 0755), 0);
    ASSERT_EQ(chown(sim_.tokenDir().c_str(), 0, users_->Group()), 0);
    ASSERT_EQ(chmod(sim_.tokenDir().c_str(), 02770), 0);
    EXPECT_NE(sim_.serve({serial_}, {"--socket-mode", "0660"}), "");
    UserProcess looker(U("a"), {Client(), "init-default", "enum"}, ClientEnv(sim_.tokenDir()));
    EXPECT_EQ(looker.Finish(20000), 0);
    EXPECT_NE(looker.Output().find("enum 0x00000000 0"), std::string::npos) << looker.Output();
    EXPECT_NE(looker.Output().find("no sticky bit"), std::string::npos) << looker.Output();

    ASSERT_EQ(chmod(sim_.tokenDir().c_str(), 03770), 0);
    ASSERT_EQ(sim_.serve({serial_}, {"--socket-mode", "0660"}), "");
    const std::string path = CdromPath(serial_);
    const std::string lockFile =
        sim_.tokenDir() + "/" +
        kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(path), 'm').substr(1);
    UserProcess holder(U("a"), {Client(), "init-default", "path", path, "hold", "0", "3000"},
                       ClientEnv(sim_.tokenDir()));
    ASSERT_TRUE(holder.WaitFor("hold 0x00000000", 10000)) << holder.Output();
    const std::string dir = sim_.tokenDir() + "/";
    EXPECT_EQ(AsUser(U("b"),
                     [&] {
                         for (const std::string& f :
                              {lockFile, dir + serial_ + ".cdrom", dir + serial_ + ".dev"}) {
                             if (unlink(f.c_str()) == 0 || errno != EPERM) return 2;
                             if (rename(f.c_str(), (f + ".x").c_str()) == 0 || errno != EPERM)
                                 return 3;
                         }
                         return 0;
                     }),
              0);
    EXPECT_EQ(holder.Finish(10000), 0) << holder.Output();
}

}  // namespace

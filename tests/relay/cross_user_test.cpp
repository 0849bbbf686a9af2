// Between the users of one machine, round two, with real users made for the
// test (root only, else skipped): a root service whose relay group has the
// members a, b and c, a personalised token in their group's token folder
// whose interfaces only root may open (so the members reach it through the
// relay), and an outsider o. Each test replays what an attacker once did:
//   1. c, without the PIN, made the token sign after a had logged in and
//      left; two members with the PIN who sign at once both keep working;
//   2. one member's connect flood, or his 64 connections looping, kept the
//      others out or slowed them to a crawl;
//   3. a member's bytes in a shared DeviceMutex file failed the others' SKF
//      and PKCS #11;
//   4. few descriptors left: the others hung and the service spun;
//   5. a squat at /tmp/kvsoft-<uid> took a user's shared tokens away;
//   6. a session kept across a service restart answered CKR_DEVICE_ERROR for
//      good;
//   7. one stalled token held up every client and the stop;
//   8. a member's link in the shared token folder made root serve another
//      user's private token;
//   9. a forked child kept its parent's token lock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_pin_mapping.h"
#include "common/relay_record.h"
#include "platform/device/device_mutex.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/shm.h"
#include "child.h"
#include "relay_support.h"
#include "wait_for.h"
#include "stalled_fuse.h"
#include "user_process.h"

namespace {

using namespace relay_test;
using Bytes = std::vector<uint8_t>;

constexpr char kPin[] = "907142";  // the personalised token's user PIN

uint32_t Status(const Bytes& a) { return a.size() >= 12 ? RelayGetU32(a.data() + 8) : ~0u; }

std::string P11Module() { return BuildDir() + "/lib/libTovren_Kalvio_P11.so"; }
std::string SkfLibrary() { return BuildDir() + "/lib/libTovren_Kalvio_RIRUV.so"; }
std::string P11Client() { return BuildDir() + "/bin/relay_p11_client"; }
std::string SkfClient() { return BuildDir() + "/bin/relay_skf_client"; }

// How many lines of out start with text.
size_t Count(const std::string& out, const std::string& text) {
    size_t n = 0;
    const std::string line = "\n" + text;
    const std::string all = "\n" + out;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
}

// The "sign OK/N MS" line of relay_p11_client: OK, and *ms; -1 without one.
int Signed(const std::string& out, int* ms = nullptr) {
    const std::string all = "\n" + out;
    const size_t at = all.find("\nsign ");
    int ok = -1, n = 0, t = 0;
    if (at == std::string::npos ||
        std::sscanf(all.c_str() + at + 1, "sign %d/%d %d", &ok, &n, &t) != 3)
        return -1;
    if (ms) *ms = t;
    return ok;
}

// The user and system CPU time of a process so far, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::vector<std::string> f;
    std::string cur;
    for (size_t i = close + 2; i < text.size(); ++i) {
        if (text[i] == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += text[i];
        }
    }
    // Fields 14 and 15 of the line: utime, stime (after pid and name: 11, 12).
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

// A loopback TCP connection whose last close waits `seconds`: it lingers,
// and its peer (*peer, kept open by the caller) reads nothing while the data
// it still has to send fill both ends.
int LingeringSocket(int* peer, int seconds = 10) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const int small = 4096;
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    *peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    if (*peer < 0 || setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return -1;
    std::vector<char> data(65536, 'x');
    while (send(c, data.data(), data.size(), MSG_DONTWAIT) > 0) {
    }
    const linger l{1, seconds};
    if (setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) return -1;
    return c;
}

// Sends a record with these open files passed along (the caller's copies
// stay his).
bool SendWithFiles(int fd, const Bytes& record, const std::vector<int>& files) {
    iovec io{const_cast<uint8_t*>(record.data()), record.size()};
    std::vector<char> control(CMSG_SPACE(files.size() * sizeof(int)));
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(files.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), files.data(), files.size() * sizeof(int));
    return sendmsg(fd, &m, MSG_NOSIGNAL) >= 0;
}

class CrossUser : public UsersTest {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("XDG_RUNTIME_DIR");
        MakeUsers("xu", {"a", "b", "c"}, {"o"});
    }
    void SetUp() override {
        UsersTest::SetUp();
        serial_ = UniqueSerial("X");
        name_ = UniqueName("x");
        // The figure below may be taken with a build whose libraries know only
        // the default relay name.
        if (const char* n = std::getenv("KV_RELAY_FIGURE_NAME"); n != nullptr && *n != 0) name_ = n;
    }
    void TearDown() override {
        if (users_ == nullptr) return;
        std::error_code ec;
        for (const char* t : {"a", "b", "c", "o"}) {
            const std::string uid = std::to_string(U(t).uid);
            std::filesystem::remove_all("/run/kvsoft/users/" + uid, ec);
            std::filesystem::remove_all("/tmp/kvsoft-" + uid, ec);
            for (const auto& e : std::filesystem::directory_iterator("/tmp", ec))
                if (e.path().filename().string().rfind("kvsoft-" + uid + ".", 0) == 0)
                    std::filesystem::remove_all(e.path(), ec);
        }
    }

    // The personalised token (and more, blank) in the members' token folder
    // (3770, their group), its sockets root's alone: members reach it only
    // through the service.
    void ServeTokens(const std::vector<std::string>& blanks = {}) {
        std::vector<kv::sim::TokenSetup> setups = {
            {serial_, kv::sim::AppMode::One, kv::sim::kIfCdrom}};
        ASSERT_EQ(sim_.createPersonalised(setups), "");
        std::vector<kv::sim::TokenSetup> more;
        for (const std::string& s : blanks)
            more.push_back({s, kv::sim::AppMode::One, kv::sim::kIfCdrom});
        if (!more.empty()) {
            ASSERT_EQ(sim_.createImages(more), "");
        }
        ASSERT_EQ(chmod(sim_.folder().c_str(), 0755), 0);
        ASSERT_EQ(chown(sim_.tokenDir().c_str(), 0, users_->Group()), 0);
        ASSERT_EQ(chmod(sim_.tokenDir().c_str(), 03770), 0);
        std::vector<std::string> serials = {serial_};
        serials.insert(serials.end(), blanks.begin(), blanks.end());
        ASSERT_EQ(sim_.serve(serials, {"--socket-mode", "0600"}), "");
    }
    void StartService() {
        service_.SetGroup(users_->Group());
        ASSERT_EQ(service_.Start(name_, sim_.tokenDir()), "");
    }
    // The clients' environment: the service's relay name, and no debugger
    // output (the results are read from their output).
    std::vector<std::string> Env() const {
        std::vector<std::string> env = ClientEnv(sim_.tokenDir());
        for (std::string& e : env)
            if (e.rfind("KVSOFT_DEBUG_OUTPUT=", 0) == 0) e = "KVSOFT_DEBUG_OUTPUT=0";
        env.push_back("KVSOFT_RELAY_NAME=" + name_);
        return env;
    }
    std::string ServiceSocket() const {
        return std::string(kv::plat::kServiceFolder) + "/" +
               RelayObjectFile(name_, RelayObject::Socket);
    }
    // A program of a user to its end; its output.
    std::string Run(const char* user, std::vector<std::string> argv, int timeoutMs = 60000) {
        UserProcess p(U(user), std::move(argv), Env());
        const int status = p.Finish(timeoutMs);
        EXPECT_EQ(status, 0) << p.Output();
        return p.Output();
    }
    std::vector<std::string> P11(std::vector<std::string> rest, const std::string& pin = kPin) {
        std::vector<std::string> argv = {P11Client(), P11Module(), pin};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }
    // Another token, served into the members' folder by a simulator of its
    // own (which can be stopped alone), used once by the user.
    void ServeAnother(kv::sim::SimProcess& images, const std::string& other, kv_test::Child& sim,
                      const char* user) {
        ASSERT_EQ(images.createImages({{other, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
        ASSERT_EQ(sim.Start({kv::sim::SimProcess::binaryPath(), "serve", images.imagePath(other),
                             "--dir", sim_.tokenDir(), "--socket-mode", "0600"}),
                  "");
        const std::string descriptor = sim_.tokenDir() + "/" + other + ".dev";
        for (auto t0 = Clock::now(); access(descriptor.c_str(), F_OK) != 0 && MsSince(t0) < 10000;)
            usleep(10000);
        ASSERT_EQ(access(descriptor.c_str(), F_OK), 0);
        const std::string out = Exchange(user, other);
        ASSERT_NE(out.find("apdu 0x00000000"), std::string::npos) << out;
    }
    // A user's program that opens a token through the device library,
    // exchanges once (B0 61) and closes it: its output.
    std::string Exchange(const char* user, const std::string& serial) {
        return Run(user, {Client(), "init-default", "path", CdromPath(serial), "open", "0", "apdu",
                          "B061000030", "close"});
    }
    std::string DeviceMutexFile() const {
        return sim_.tokenDir() + "/" +
               kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(CdromPath(serial_)), 'm')
                   .substr(1);
    }

    // Runs `work` in a process of the user's: when it returns 0 the test
    // goes on and the process stays, holding what it made, until the test
    // kills it (`child`). False when it returned another value (its exit
    // code then) or did not get there within waitMs (then it is killed).
    bool StartAs(const char* user, kv_test::Child& child, const std::function<int()>& work,
                 int waitMs = ChildCapMs()) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (!kv_test::BecomeUser(U(user))) _exit(126);
            const int rc = work();
            if (rc != 0) _exit(rc);
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        child.Adopt(pid);
        pollfd p{ready[0], POLLIN, 0};
        char r = 0;
        const bool started = poll(&p, 1, waitMs) == 1 && read(ready[0], &r, 1) == 1;
        close(ready[0]);
        if (!started) child.Kill();
        return started;
    }
    // c connects to the relay and hangs up in a loop from `processes`
    // processes (for two minutes at most), until the test kills them.
    std::vector<std::unique_ptr<kv_test::Child>> StartFlood(int processes) {
        const std::string socket = ServiceSocket();
        std::vector<std::unique_ptr<kv_test::Child>> flood;
        for (int i = 0; i < processes; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                if (!kv_test::BecomeUser(U("c"))) _exit(126);
                for (auto t0 = Clock::now(); MsSince(t0) < 120000;) {
                    int error = 0;
                    const int fd = kv::plat::ConnectLocal(socket, 100, &error);
                    if (fd >= 0) close(fd);
                }
                _exit(0);
            }
            flood.push_back(std::make_unique<kv_test::Child>());
            if (pid > 0) flood.back()->Adopt(pid);
        }
        usleep(300 * 1000);
        return flood;
    }
    // a's PKCS #11 start (C_Initialize to C_Login) as the client program
    // measures it, in ms (at least 1); a failed start fails the test.
    int StartMs() {
        const std::string out = Run("a", P11({"start"}), 180000);
        int ms = -1;
        unsigned rv = ~0u;
        const size_t at = ("\n" + out).find("\nstart ");
        if (at != std::string::npos) std::sscanf(out.c_str() + at, "start 0x%x %d", &rv, &ms);
        EXPECT_EQ(rv, 0u) << out;
        return std::max(ms, 1);
    }
    // Whether a thread of the service is inside close() now.
    bool ServiceWaitsInClose() const {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(service_.pid()) + "/task", ec)) {
            std::ifstream in(e.path() / "syscall");
            long nr = -1;
            if (in >> nr && nr == SYS_close) return true;
        }
        return false;
    }
    // A process of the user's that holds up his closes in the service: it
    // passes, with a record, a loopback socket whose last close waits 60 s
    // (the service's copy is the last one), keeps its peer open and stays
    // until the test kills it (then what lingers ends at once); or, given
    // one, a file of his FUSE mount (StalledFuse), whose close waits until
    // the mount goes. Set up when a thread of the service waits in that
    // close.
    void StallClosesOf(const char* user, kv_test::Child& staller,
                       const std::string& fuseFile = "") {
        const std::string socket = ServiceSocket();
        // (Whose close of the socket is the last decides who waits: the
        // process closes its copy at once after passing it, but a loaded
        // machine may let the service close its own first; then the
        // process's close lingers, and it is tried again.)
        for (int attempt = 0; attempt < 5; ++attempt) {
            staller.Kill();
            const bool passed = StartAs(
                user, staller,
                [&] {
                    int error = 0;
                    const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
                    int peer = -1;
                    const int waits = fuseFile.empty()
                                          ? LingeringSocket(&peer, 60)
                                          : open(fuseFile.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0 || waits < 0) return 2;
                    if (!SendWithFiles(fd, HandleRecord(SRV_CLOSEDEVICE, 0x1234), {waits}))
                        return 3;
                    close(waits);
                    // Answered: the record and its file were taken.
                    uint8_t answer[kRelayMappingSize];
                    bool truncated = false;
                    return kv::plat::ReceivePacket(fd, answer, sizeof answer, 5000, &truncated,
                                                   &error) > 0
                               ? 0
                               : 4;
                },
                8000);
            if (!passed) continue;
            for (auto t0 = Clock::now(); MsSince(t0) < 2000; usleep(10000))
                if (ServiceWaitsInClose()) return;
        }
        FAIL() << "no close of the service's waited on the file " << user << " passed";
    }
    // The entries of the service's /proc folder `what` (its threads, its
    // descriptors).
    size_t ServiceEntries(const char* what) const {
        size_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(service_.pid()) + "/" + what, ec)) {
            (void)e;
            ++n;
        }
        return n;
    }

    kv::sim::SimProcess sim_;
    Service service_;
    std::string serial_, name_;
};

// 1. a logs in and leaves (a program of his that signs, logs out and ends,
// and pkcs11-tool logging in): c, who never had the PIN, asks the token to
// sign with a's key through the relay and is refused every time. With the
// PIN, he may. a and b, both with the PIN, sign 50 times each at the same
// time: every signature is made.
TEST_F(CrossUser, NobodyUsesAnothersLoginAndTwoWithThePinBothSign) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    auto cSigns = [&](const std::string& pin) {
        std::vector<std::string> argv = {SkfClient(), SkfLibrary()};
        if (!pin.empty()) argv.push_back(pin);
        const std::string out = Run("c", argv);
        EXPECT_GE(Count(out, "sign "), 1u) << out;  // the key was there to try
        return Count(out, "sign 0x00000000");
    };
    EXPECT_EQ(cSigns(""), 0u) << "after the key generation";
    const std::string once = Run("a", P11({"sign", "1"}));
    ASSERT_EQ(Signed(once), 1) << once;
    EXPECT_EQ(cSigns(""), 0u) << "after C_Login, C_Sign, C_Logout, C_Finalize";
    // pkcs11-tool logs in and leaves as well (not with a sanitised module,
    // which a program built without the sanitiser cannot load).
    const std::string tool = "/usr/bin/pkcs11-tool";
    bool sanitised = false;
#if defined(__SANITIZE_ADDRESS__)
    sanitised = true;
#endif
    if (!sanitised && access(tool.c_str(), X_OK) == 0) {
        const std::string out =
            Run("a", {tool, "--module", P11Module(), "--login", "--pin", kPin, "--list-objects"});
        EXPECT_EQ(cSigns(""), 0u) << "after pkcs11-tool logged in:\n" << out;
    }
    EXPECT_GE(cSigns(kPin), 1u) << "with the PIN";

    UserProcess a(U("a"), P11({"sign", "50"}), Env());
    UserProcess b(U("b"), P11({"sign", "50"}), Env());
    EXPECT_EQ(a.Finish(180000), 0);
    EXPECT_EQ(b.Finish(180000), 0);
    EXPECT_EQ(Signed(a.Output()), 50) << a.Output();
    EXPECT_EQ(Signed(b.Output()), 50) << b.Output();
}

// 2. While c connects and hangs up from 8 processes, a's PKCS #11 start
// (C_Initialize to C_Login) and his program that opens the token and makes
// 100 exchanges succeed; while c keeps 64 connections looping GET
// CHALLENGE, every one of a's signatures is made. The times of each pair
// (alone, then beside c) are printed, not judged: a loaded machine stretches
// them whatever the relay does. The order in which the relay takes users'
// connections is asserted in AMembersWaitingConnectionsTakeTurnsWithAnothers,
// and the figures on a calm machine come from DISABLED_ConnectFloodCost
// (bench/RESULTS.md).
TEST_F(CrossUser, OneMembersFloodOrConnectionsStarveNobody) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    const std::string path = CdromPath(serial_);
    const std::string socket = ServiceSocket();
    // The median of the three ratios of a pair's second half to its first.
    auto median = [](std::vector<double> r) {
        std::sort(r.begin(), r.end());
        return r[r.size() / 2];
    };
    // a's program: the token opened, 100 exchanges, closed; its time, and
    // whether every exchange was made.
    int ok = 0, tries = 0;
    std::string failed;
    auto exchangesMs = [&] {
        std::vector<std::string> argv = {Client(), "init-default", "path", path, "open", "0"};
        for (int i = 0; i < 100; ++i) {
            argv.push_back("apdu");
            argv.push_back("B061000030");
        }
        argv.push_back("close");
        const auto t0 = Clock::now();
        UserProcess p(U("a"), argv, Env());
        p.Finish(30000);
        const int ms = MsSince(t0);
        ++tries;
        if (Count(p.Output(), "apdu 0x00000000") == 100)
            ++ok;
        else
            failed = p.Output();
        return std::max(ms, 1);
    };
    std::vector<double> ratios, exchangeRatios;
    std::string rounds, exchangeRounds;
    for (int round = 0; round < 3; ++round) {
        const int alone = StartMs();
        const int exchangesAlone = exchangesMs();
        auto flood = StartFlood(8);
        const int beside = StartMs();
        std::vector<double> besides;
        for (int i = 0; i < 3; ++i) besides.push_back(exchangesMs());
        const int exchangesBeside = static_cast<int>(median(besides));
        for (auto& f : flood) f->Kill();
        ratios.push_back(double(beside) / alone);
        exchangeRatios.push_back(double(exchangesBeside) / exchangesAlone);
        rounds += " " + std::to_string(alone) + "/" + std::to_string(beside);
        exchangeRounds +=
            " " + std::to_string(exchangesAlone) + "/" + std::to_string(exchangesBeside);
    }
    std::printf("PKCS #11 start alone/beside the flood, ms:%s\n", rounds.c_str());
    std::printf("100 exchanges alone/beside the flood, ms:%s\n", exchangeRounds.c_str());
    std::printf("median ratios: start %.2f, exchanges %.2f\n", median(ratios),
                median(exchangeRatios));
    EXPECT_GE(ok, tries - 1) << failed;

    // The loop: 64 connections of c's, each with a GET CHALLENGE waiting at
    // all times (the next sent as soon as an answer comes).
    auto startLoop = [&] {
        pid_t looper = fork();
        if (looper != 0) return looper;
        if (!kv_test::BecomeUser(U("c"))) _exit(126);
        std::vector<int> fds;
        std::vector<uint64_t> handles;
        for (int i = 0; i < 64; ++i) {
            int error = 0;
            const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
            if (fd < 0) _exit(2);
            Bytes answer(kRelayMappingSize);
            const Bytes open = OpenRecord(path);
            bool truncated = false;
            if (kv::plat::SendPacket(fd, open.data(), open.size(), 2000) != 0) _exit(3);
            const ssize_t got =
                kv::plat::ReceivePacket(fd, answer.data(), answer.size(), 5000, &truncated, &error);
            if (got < 20 || Status(Bytes(answer.begin(), answer.begin() + got)) != 0) _exit(4);
            handles.push_back(RelayGetU64(answer.data() + 12));
            fds.push_back(fd);
        }
        // Every connection keeps one GET CHALLENGE waiting at all times.
        for (size_t i = 0; i < fds.size(); ++i) {
            const Bytes r = ApduRecord(handles[i], {0x00, 0x84, 0x00, 0x00, 0x08});
            (void)kv::plat::SendPacket(fds[i], r.data(), r.size(), 2000);
        }
        // Each answer is followed by the next request at once.
        std::vector<pollfd> waits;
        for (int fd : fds) waits.push_back({fd, POLLIN, 0});
        for (auto t0 = Clock::now(); MsSince(t0) < 120000;) {
            if (poll(waits.data(), waits.size(), 1000) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (waits[i].revents == 0) continue;
                uint8_t buf[kRelayMappingSize];
                bool truncated = false;
                int error = 0;
                if (kv::plat::ReceivePacket(fds[i], buf, sizeof buf, 0, &truncated, &error) <= 0)
                    _exit(5);
                const Bytes r = ApduRecord(handles[i], {0x00, 0x84, 0x00, 0x00, 0x08});
                (void)kv::plat::SendPacket(fds[i], r.data(), r.size(), 2000);
            }
        }
        _exit(0);
    };
    // Five pairs, alone and beside the loop in turn (a signing round varies
    // more with the machine's load than a start).
    ratios.clear();
    rounds.clear();
    for (int round = 0; round < 5; ++round) {
        int alone = 0, busy = 0;
        ASSERT_EQ(Signed(Run("a", P11({"sign", "40"})), &alone), 40);
        kv_test::Child looping;
        looping.Adopt(startLoop());
        usleep(1000 * 1000);
        const std::string out = Run("a", P11({"sign", "40"}), 180000);
        looping.Kill();
        // Every signature is made: the turn stays with a's sequence.
        EXPECT_EQ(Signed(out, &busy), 40) << out;
        ratios.push_back(double(std::max(busy, 1)) / std::max(alone, 1));
        rounds += " " + std::to_string(alone) + "/" + std::to_string(busy);
    }
    std::printf("40 signatures alone/beside the loop, ms:%s (median ratio %.2f)\n", rounds.c_str(),
                median(ratios));
}

// 3. c writes garbage into the token's DeviceMutex file (the "held" byte
// included) again and again: a's SKF (EnumDev, ConnectDev, a signature) and
// PKCS #11 (sign) work every time.
TEST_F(CrossUser, AScribbledSharedLockFileFailsNobody) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    const std::string file = DeviceMutexFile();
    ASSERT_EQ(access(file.c_str(), F_OK), 0) << file;
    std::vector<std::unique_ptr<kv_test::Child>> scribblers;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!kv_test::BecomeUser(U("c"))) _exit(126);
            const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) _exit(2);
            for (unsigned k = 0;; ++k) {
                const uint8_t one = 1;
                (void)!pwrite(fd, &one, 1, 64);
                uint8_t junk[128];
                for (size_t j = 0; j < sizeof junk; ++j) junk[j] = static_cast<uint8_t>(k + j);
                if (k % 3 == 0) (void)!pwrite(fd, junk, sizeof junk, 0);
            }
        }
        scribblers.push_back(std::make_unique<kv_test::Child>());
        scribblers.back()->Adopt(pid);
    }
    for (int i = 0; i < 5; ++i) {
        const std::string skf = Run("a", {SkfClient(), SkfLibrary(), kPin});
        EXPECT_NE(skf.find("connect 0x00000000"), std::string::npos) << skf;
        EXPECT_NE(skf.find("sign 0x00000000"), std::string::npos) << skf;
        EXPECT_EQ(Signed(Run("a", P11({"sign", "2"}))), 2);
    }
}

// 4. With 256 descriptors, a and b each hold as many connections and
// handles as they may: c still signs within 10 s, and the service spends
// less than a fifth of a CPU meanwhile.
TEST_F(CrossUser, FewDescriptorsLeaveRoomForOneMore) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    service_.SetDescriptorLimit(256);
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("c", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    const std::string path = CdromPath(serial_);
    const std::string socket = ServiceSocket();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::vector<std::unique_ptr<kv_test::Child>> holders;
    for (const char* who : {"a", "b"}) {
        pid_t pid = fork();
        if (pid == 0) {
            if (!kv_test::BecomeUser(U(who))) _exit(126);
            std::vector<int> fds;
            // Connections until refused, then handles on each until refused.
            for (int i = 0; i < 80; ++i) {
                int error = 0;
                const int fd = kv::plat::ConnectLocal(socket, 1000, &error);
                if (fd < 0) break;
                fds.push_back(fd);
            }
            for (int fd : fds)
                for (int k = 0; k < 4; ++k) {
                    const Bytes open = OpenRecord(path);
                    Bytes answer(kRelayMappingSize);
                    bool truncated = false;
                    int error = 0;
                    if (kv::plat::SendPacket(fd, open.data(), open.size(), 1000) != 0) break;
                    if (kv::plat::ReceivePacket(fd, answer.data(), answer.size(), 3000, &truncated,
                                                &error) <= 0)
                        break;
                }
            // Still more connections that wait in the queue.
            for (int i = 0; i < 200; ++i) {
                int error = 0;
                const int fd = kv::plat::ConnectLocal(socket, 50, &error);
                if (fd >= 0) fds.push_back(fd);
            }
            char c = 1;
            (void)!write(ready[1], &c, 1);
            pause();
            _exit(0);
        }
        holders.push_back(std::make_unique<kv_test::Child>());
        holders.back()->Adopt(pid);
    }
    close(ready[1]);
    for (const auto& holder : holders) {
        char c = 0;
        ASSERT_TRUE(ChildSaid(holder->pid(), ready[0], &c, 1)) << "a holder did not get ready";
    }
    close(ready[0]);
    const long cpu0 = CpuTicks(service_.pid());
    const auto t0 = Clock::now();
    int ms = 0;
    UserProcess signer(U("c"), P11({"sign", "1"}), Env());
    ASSERT_EQ(signer.Finish(30000), 0) << signer.Output();
    EXPECT_EQ(Signed(signer.Output(), &ms), 1) << signer.Output();
    EXPECT_LT(MsSince(t0), 10000) << signer.Output();
    // The two were held to their share (handles refused them), not c.
    EXPECT_NE(service_.Log().find("uk_srv_Openfile Error Code is 0x00000004"), std::string::npos)
        << service_.Log();
    usleep(1000 * 1000);  // and a second of nothing but the holders
    const long cpu1 = CpuTicks(service_.pid());
    const double seconds = MsSince(t0) / 1000.0;
    EXPECT_LT((cpu1 - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK)), 0.2 * seconds)
        << cpu1 - cpu0 << " ticks in " << seconds << " s";
    for (auto& h : holders) h->Kill();
}

// 5. o makes /tmp/kvsoft-<uid of a> first (a folder, then a link): a, who
// has no runtime folder, still reaches the shared token (its DeviceMutex's
// private half is his) and keeps his PIN cache.
TEST_F(CrossUser, ASquatInTmpTakesNothingFromAUser) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string squat = "/tmp/kvsoft-" + std::to_string(U("a").uid);
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a folder");
        std::error_code ec;
        std::filesystem::remove_all(squat, ec);
        ASSERT_EQ(AsUser(U("o"),
                         [&] {
                             if (link) return symlink("/tmp", squat.c_str()) == 0 ? 0 : 1;
                             return mkdir(squat.c_str(), 0777) == 0 &&
                                            chmod(squat.c_str(), 0777) == 0
                                        ? 0
                                        : 1;
                         }),
                  0);
        const std::string out = Exchange("a", serial_);
        EXPECT_NE(out.find("open 0x00000000"), std::string::npos) << out;
        EXPECT_NE(out.find("apdu 0x00000000"), std::string::npos) << out;
        // His PIN cache: made and found again by his processes.
        const std::string suffix = service_.pinSuffix();
        EXPECT_EQ(AsUser(U("a"),
                         [&] {
                             LogPinMapping_SetNameSuffix(suffix.c_str());
                             kv::plat::SharedMemory m;
                             if (LogPinMapping_Create(m, 0) != kv::plat::ShmResult::Ok &&
                                 LogPinMapping_Open(m) != kv::plat::ShmResult::Ok)
                                 return 1;
                             std::string problem;
                             const std::string own = kv::plat::OwnObjectFolder(false, &problem);
                             return own.rfind(squat + "/", 0) == 0 || own.empty() ? 2 : 0;
                         }),
                  0);
        std::filesystem::remove_all(squat, ec);
    }
}

// 6. A PKCS #11 client keeps its session while the service restarts: the
// session answers CKR_DEVICE_REMOVED or CKR_SESSION_HANDLE_INVALID (never
// CKR_DEVICE_ERROR), and the client signs again in a new session within
// 10 s, without being restarted.
TEST_F(CrossUser, ARestartedServiceIsFoundAgain) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        close(in[1]);
        std::vector<std::string> argv = P11({"keep"});
        std::vector<std::string> env = Env();
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        const std::string out = "/tmp/kvsoft-keep-" + name_;
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !kv_test::BecomeUser(U("a"))) _exit(126);
        dup2(fd, 1);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    kv_test::Child client;
    client.Adopt(pid);
    close(in[0]);
    const std::string outFile = "/tmp/kvsoft-keep-" + name_;
    RemovedAtEnd gone{{outFile}};
    auto output = [&] {
        std::ifstream f(outFile);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };
    for (auto t0 = Clock::now();
         output().find("ready") == std::string::npos && MsSince(t0) < 60000;)
        usleep(20000);
    ASSERT_NE(output().find("ready 0x00000000"), std::string::npos) << output();
    int elapsed = 0;
    ASSERT_EQ(service_.Stop(&elapsed), 0) << service_.Log();
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_EQ(write(in[1], "go\n", 3), 3);
    close(in[1]);
    for (auto t0 = Clock::now();
         output().find("again") == std::string::npos && MsSince(t0) < 60000;)
        usleep(20000);
    const std::string out = output();
    unsigned first = 0, second = 0, again = 1;
    int ms = -1;
    const size_t kept = out.find("kept ");
    ASSERT_NE(kept, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + kept, "kept 0x%x 0x%x", &first, &second), 2) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + out.find("again "), "again 0x%x %d", &again, &ms), 2)
        << out;
    for (unsigned rv : {first, second})
        EXPECT_TRUE(rv == 0x32 /*CKR_DEVICE_REMOVED*/ || rv == 0xB3 /*CKR_SESSION_HANDLE_INVALID*/)
            << out;
    EXPECT_EQ(second, 0xB3u) << out;
    EXPECT_EQ(again, 0u) << out;
    EXPECT_LT(ms, 10000) << out;
}

// 7. One of two tokens stops answering (its simulator stopped): a's
// exchange with the other token takes less than 3 s while b's requests wait
// on the stopped one, and SIGTERM ends the service within 2 s meanwhile.
// a's SKF listing and PKCS #11 start end within seconds too (once b's
// exchange has gone unanswered, the stopped token's opens are answered
// "busy" and its exchanges refused at once), not after the relay's full
// answer wait, and both find the other token: the stopped one is left out
// of the listing, not every token with it.
TEST_F(CrossUser, AStalledTokenCostsOthersNothing) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    // The other token, served into the same folder by a simulator of its own.
    kv::sim::SimProcess images;
    kv_test::Child stalled;
    const std::string other = UniqueSerial("Y");
    ASSERT_NO_FATAL_FAILURE(ServeAnother(images, other, stalled, "b"));
    kill(stalled.pid(), SIGSTOP);
    std::vector<std::unique_ptr<UserProcess>> stuck;
    for (int i = 0; i < 3; ++i)
        stuck.push_back(std::make_unique<UserProcess>(
            U("b"),
            std::vector<std::string>{Client(), "init-default", "path", CdromPath(other), "open",
                                     "0", "apdu", "B061000030"},
            Env()));
    usleep(1500 * 1000);
    const auto t0 = Clock::now();
    const std::string out = Exchange("a", serial_);
    EXPECT_LT(MsSince(t0), 3000) << out;
    EXPECT_NE(out.find("apdu 0x00000000"), std::string::npos) << out;
    const std::string listed = Run("a", {SkfClient(), SkfLibrary(), "-", "random"});
    EXPECT_NE(listed.find("enum 0x00000000 1\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("random 0x00000000"), std::string::npos) << listed;
    const auto t1 = Clock::now();
    const std::string start = Run("a", P11({"start"}));
    EXPECT_NE(start.find("start 0x00000000"), std::string::npos) << start;
    // The listing above waited for b's exchange to go unanswered (the
    // simulator's 10 s): from then on every open of the stopped token is
    // answered "busy" at once, so the start's listings and connect wait for
    // it no more, far from the relay's full answer wait.
    EXPECT_LT(MsSince(t1), 15000) << start;
    int elapsed = 0;
    const int status = service_.Stop(&elapsed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << service_.Log();
    EXPECT_LT(elapsed, 2000) << service_.Log();
    for (auto& p : stuck) p->Kill();
    kill(stalled.pid(), SIGCONT);
    stalled.Kill();
}

// Round five, 1. a holds the token's DeviceMutex (SKF_LockDev) while his
// exchanges follow each other (16 random numbers 0.5 s apart, every one
// answered): b, starting 1.5 s later, lists the token and connects to it
// through SKF, or starts PKCS #11 on it, waiting for the mutex as every entry
// does. An open needs none of the token's working state, so nobody's turn
// keeps it waiting (it was answered "busy" after 3 s: the token was listed
// absent, SKF_ConnectDev failed, PKCS #11 found no token).
TEST_F(CrossUser, ATokenAnotherMemberHoldsIsListedAndOpened) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    std::vector<std::string> holding = {SkfClient(), SkfLibrary(), "-", "lock"};
    for (int i = 0; i < 16; ++i) holding.insert(holding.end(), {"random", "sleep", "500"});
    holding.push_back("unlock");
    struct Case {
        const char* name;
        std::vector<std::string> bArgv;
        std::vector<std::string> bSays;
    };
    const Case cases[] = {
        {"SKF",
         {SkfClient(), SkfLibrary(), "-", "random"},
         {"enum 0x00000000 1\n", "connect 0x00000000\n", "random 0x00000000\n"}},
        {"PKCS #11", P11({"start"}), {"start 0x00000000 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserProcess a(U("a"), holding, Env());
        ASSERT_TRUE(a.WaitFor("lock 0x", 60000)) << a.Output();
        ASSERT_NE(a.Output().find("lock 0x00000000"), std::string::npos) << a.Output();
        usleep(1500 * 1000);
        const std::string out = Run("b", c.bArgv, 120000);
        for (const std::string& line : c.bSays) EXPECT_NE(out.find(line), std::string::npos) << out;
        EXPECT_EQ(a.Finish(60000), 0) << a.Output();
        EXPECT_EQ(Count(a.Output(), "random 0x00000000"), 16u) << a.Output();
        EXPECT_NE(a.Output().find("unlock 0x00000000"), std::string::npos) << a.Output();
    }
}

// Round five, 4. One of two tokens stops answering (its simulator stopped):
// once a member's exchange with it has gone unanswered (0x203 after the
// simulator's 10 s), every later open of it is answered at once, so five
// fresh PKCS #11 starts on the other token take less than 5 s each (each
// took 25 to 41 s: its listings waited 10 s on the stopped token three
// times). What a member does to a token that answers (records left unread,
// commands the token refuses) teaches the service nothing of the kind, and
// the stopped token is served again once it answers again.
TEST_F(CrossUser, AStoppedTokenIsLearnedOnceAndCostsNoStart) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    kv::sim::SimProcess images;
    kv_test::Child stopped;
    const std::string other = UniqueSerial("W");
    ASSERT_NO_FATAL_FAILURE(ServeAnother(images, other, stopped, "b"));
    const std::string socket = ServiceSocket();
    const int rc = AsUser(U("c"), [&] {
        // A command answered, one of a class the token refuses, one cut short.
        const Bytes commands[] = {{0xB0, 0x61, 0, 0, 0x30}, {0xFF, 0xFF, 0xFF, 0xFF, 0}, {0xB0}};
        for (const Bytes& command : commands) {
            for (int i = 0; i < 5; ++i) {
                int error = 0;
                const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
                if (fd < 0) return 2;
                Bytes answer(kRelayMappingSize);
                bool truncated = false;
                const Bytes open = OpenRecord(CdromPath(other));
                (void)kv::plat::SendPacket(fd, open.data(), open.size(), 2000);
                const ssize_t got = kv::plat::ReceivePacket(fd, answer.data(), answer.size(), 5000,
                                                            &truncated, &error);
                if (got < 20 || Status(Bytes(answer.begin(), answer.begin() + got)) != 0) return 3;
                const Bytes r = ApduRecord(RelayGetU64(answer.data() + 12), command);
                (void)kv::plat::SendPacket(fd, r.data(), r.size(), 2000);
                if (i % 2 == 0)  // the answer left unread, or read
                    (void)kv::plat::ReceivePacket(fd, answer.data(), answer.size(), 5000,
                                                  &truncated, &error);
                close(fd);
            }
        }
        return 0;
    });
    ASSERT_EQ(rc, 0);
    auto t0 = Clock::now();
    const std::string healthy = Exchange("a", other);
    EXPECT_NE(healthy.find("apdu 0x00000000"), std::string::npos) << healthy;
    EXPECT_LT(MsSince(t0), 5000) << healthy;

    kill(stopped.pid(), SIGSTOP);
    const std::string unanswered = Exchange("b", other);
    EXPECT_EQ(unanswered.find("apdu 0x00000000"), std::string::npos) << unanswered;
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("start " + std::to_string(i + 1));
        t0 = Clock::now();
        const std::string start = Run("a", P11({"start"}));
        EXPECT_NE(start.find("start 0x00000000"), std::string::npos) << start;
        EXPECT_LT(MsSince(t0), 5000) << start;
    }

    kill(stopped.pid(), SIGCONT);
    std::string again;
    t0 = Clock::now();
    do {
        again = Exchange("b", other);
    } while (again.find("apdu 0x00000000") == std::string::npos && MsSince(t0) < 20000 &&
             usleep(200 * 1000) == 0);
    EXPECT_NE(again.find("apdu 0x00000000"), std::string::npos) << again;
    stopped.Kill();
}

// Round five, 4, the other way a token is found not answering: its
// exchange in hand goes on past the bound (shortened to 2.5 s here, below
// the simulator's own 10 s). While that exchange has still not ended, what
// waits for the token (c's open, queued behind it) is answered, and a's
// PKCS #11 start on the other token goes on at once.
TEST_F(CrossUser, AnExchangeInHandPastTheBoundIsNotWaitedFor) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    service_.SetGroup(users_->Group());
    ASSERT_EQ(service_.Start(name_, sim_.tokenDir(), {}, true, {"KVSOFT_WAIT_SCALE=:2500"}), "");
    kv::sim::SimProcess images;
    kv_test::Child stopped;
    const std::string other = UniqueSerial("V");
    ASSERT_NO_FATAL_FAILURE(ServeAnother(images, other, stopped, "b"));
    kill(stopped.pid(), SIGSTOP);
    const auto t0 = Clock::now();
    UserProcess b(
        U("b"),
        {Client(), "init-default", "path", CdromPath(other), "open", "0", "apdu", "B061000030"},
        Env());
    ASSERT_TRUE(b.WaitFor("open 0x00000000", 5000)) << b.Output();
    const std::string queued = Exchange("c", other);
    EXPECT_NE(queued.find("open 0x"), std::string::npos) << queued;
    EXPECT_EQ(queued.find("open 0x00000000"), std::string::npos) << queued;
    // (The simulator's transport gives up after 10 s.)
    EXPECT_LT(MsSince(t0), 8000) << queued;
    const auto t1 = Clock::now();
    const std::string start = Run("a", P11({"start"}));
    EXPECT_NE(start.find("start 0x00000000"), std::string::npos) << start;
    EXPECT_LT(MsSince(t1), 5000) << start;
    kill(stopped.pid(), SIGCONT);
    stopped.Kill();
}

// 8. c puts a token of his own making in the shared token folder whose
// descriptor and CD-ROM socket are links to a private token of another
// user's: the service lists it, and serves it, to nobody.
TEST_F(CrossUser, ALinkedTokenInASharedFolderIsNotServed) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    kv::sim::SimProcess privateSim;
    const std::string hidden = UniqueSerial("P");
    ASSERT_EQ(privateSim.start({{hidden, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
    const std::string evil = "EVIL" + std::to_string(getpid() % 10000);
    {
        // Root plays c's part for what c could read elsewhere (a copy of a
        // descriptor names nothing secret); the links are c's own.
        std::ifstream in(privateSim.tokenDir() + "/" + hidden + ".dev");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t at;
        while ((at = text.find(hidden)) != std::string::npos) text.replace(at, hidden.size(), evil);
        ASSERT_EQ(AsUser(U("c"),
                         [&] {
                             const std::string d = sim_.tokenDir() + "/" + evil;
                             std::ofstream(d + ".dev.part") << text;
                             if (rename((d + ".dev.part").c_str(), (d + ".dev").c_str()) != 0)
                                 return 1;
                             return symlink(
                                        (privateSim.tokenDir() + "/" + hidden + ".cdrom").c_str(),
                                        (d + ".cdrom").c_str()) == 0
                                        ? 0
                                        : 2;
                         }),
                  0);
    }
    // Nor as a link for the descriptor.
    const std::string evil2 = evil + "L";
    ASSERT_EQ(
        AsUser(U("c"),
               [&] {
                   const std::string d = sim_.tokenDir() + "/" + evil2;
                   return symlink((privateSim.tokenDir() + "/" + hidden + ".dev").c_str(),
                                  (d + ".dev").c_str()) == 0 &&
                                  symlink((privateSim.tokenDir() + "/" + hidden + ".cdrom").c_str(),
                                          (d + ".cdrom").c_str()) == 0
                              ? 0
                              : 1;
               }),
        0);
    int error = 0;
    const int served = AsUser(U("c"), [&] {
        const int s = kv::plat::ConnectLocal(ServiceSocket(), 2000, &error);
        if (s < 0) return 2;
        for (const std::string& serial : {evil, evil2, hidden}) {
            const Bytes open = OpenRecord(CdromPath(serial));
            if (kv::plat::SendPacket(s, open.data(), open.size(), 2000) != 0) return 3;
            Bytes answer(kRelayMappingSize);
            bool truncated = false;
            const ssize_t got =
                kv::plat::ReceivePacket(s, answer.data(), answer.size(), 5000, &truncated, &error);
            if (got <= 0) return 4;
            answer.resize(static_cast<size_t>(got));
            if (Status(answer) == 0) return 5;  // served
        }
        return 0;
    });
    EXPECT_EQ(served, 0) << service_.Log();
}

// 9. a takes the token's DeviceMutex, forks a child that lives on (without
// exec, 20 s) and ends holding it: b's open and exchange, and his SKF
// connect, succeed while the child still lives (a lock it kept would hold
// b to its end).
TEST_F(CrossUser, AForkedChildHoldsNoLock) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string path = CdromPath(serial_);
    UserProcess parent(
        U("a"),
        {Client(), "init-default", "path", path, "open", "0", "take", "0", "fork", "20000", "exit"},
        Env());
    ASSERT_EQ(parent.Finish(20000), 0) << parent.Output();
    ASSERT_NE(parent.Output().find("take 0x00000000"), std::string::npos) << parent.Output();
    const size_t at = parent.Output().find("fork ");
    ASSERT_NE(at, std::string::npos) << parent.Output();
    const pid_t child = std::atoi(parent.Output().c_str() + at + 5);
    ASSERT_GT(child, 0) << parent.Output();
    // (Its parent has ended: once it ends it is gone, or a zombie where
    // nobody reaps it.)
    auto childLives = [&] {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        const size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    ASSERT_TRUE(childLives());
    const std::string out = Run(
        "b", {Client(), "init-default", "path", path, "open", "0", "apdu", "B061000030", "close"});
    EXPECT_NE(out.find("apdu 0x00000000"), std::string::npos) << out;
    EXPECT_TRUE(childLives()) << "b's exchange waited for the child's end\n" << out;
    const std::string skf = Run("b", {SkfClient(), SkfLibrary()});
    EXPECT_NE(skf.find("connect 0x00000000"), std::string::npos) << skf;
    EXPECT_TRUE(childLives()) << "b's connect waited for the child's end\n" << skf;
    kill(child, SIGKILL);
}

// Round three, 1. a leaves a private-key result waiting to be read and the
// token cipher set up under his key with an output waiting; c, without the
// PIN, asks through the relay for a's result, for the cipher's output, and
// for another block under a's key: he gets none of them. The simulated
// chip's clear keeps the operations under way here, as a real chip may: the
// relay's own refusal is all that stands between c and a's work.
TEST_F(CrossUser, NothingAMembersOperationsLeaveServesAnother) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_EQ(sim_.control(serial_, "clear keep-work"), "ok");
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string path = CdromPath(serial_);
    const std::string block = "00" + std::string(254, '1');  // below any modulus
    const std::string a = Run("a", {Client(), "init-default",
                                    "path",   path,
                                    "open",   "0",
                                    "login",  kPin,
                                    "apdu",   "B03400000400010001",
                                    "apdu",   "B0A4030000",
                                    "apdu",   "B038000080" + block,
                                    "apdu",   "B038010000",
                                    "apdu",   "B09B000110" + std::string(32, 'A'),
                                    "apdu",   "B09B010010" + std::string(32, '3'),
                                    "close"});
    ASSERT_EQ(Count(a, "apdu 0x00000000"), 6u) << a;
    const std::string c =
        Run("c", {Client(), "init-default", "path", path, "open", "0", "apdu", "B038020080", "apdu",
                  "B09B020000", "apdu", "B09B010010" + std::string(32, '3'), "apdu", "B09B020000",
                  "close"});
    ASSERT_EQ(Count(c, "apdu "), 4u) << c;
    // 69 85 each: conditions of use not satisfied.
    EXPECT_EQ(Count(c, "apdu 0x80006985 00026985"), 4u) << c;
}

// Round three, 1, through the libraries: a decrypts with RSA through
// PKCS #11 (C_Decrypt, CKM_RSA_PKCS), with SM2 and with SM4 under a key of
// his own through SKF, and ends without logging out; c, without the PIN,
// then sends through the relay what those libraries send to read a result or
// run the cipher on: the RSA result's two halves, the SM2 plain text, and
// a's cipher text again through the SM4 set-up. Every one is refused, and
// none of a's plain texts reaches c (the chip's clear keeps them, as above).
TEST_F(CrossUser, NothingAMembersLibraryDecryptionsLeaveServesAnother) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_EQ(sim_.control(serial_, "clear keep-work"), "ok");
    ASSERT_NO_FATAL_FAILURE(StartService());
    // The plain text of the line "word 0x00000000 HEX" of out, or "".
    auto plain = [](const std::string& out, const std::string& word) {
        const std::string ok = "\n" + word + " 0x00000000 ";
        const std::string all = "\n" + out;
        const size_t at = all.find(ok);
        if (at == std::string::npos) return std::string();
        const size_t from = at + ok.size();
        return all.substr(from, all.find('\n', from) - from);
    };
    const std::string rsaOut = Run("a", P11({"decrypt"}));
    const std::string rsa = plain(rsaOut, "decrypt");
    ASSERT_EQ(rsa.size(), 32u) << rsaOut;
    const std::string skfOut = Run("a", {SkfClient(), SkfLibrary(), kPin, "decrypt"});
    const std::string sm2 = plain(skfOut, "sm2"), sm4 = plain(skfOut, "sm4");
    ASSERT_EQ(sm2.size(), 32u) << skfOut;
    ASSERT_EQ(sm4.size(), 32u) << skfOut;
    // The SM4 cipher text a decrypted (relay_skf_client's data).
    std::string cipher;
    for (int i = 0; i < 16; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", (0x5A ^ (i * 11)) & 0xFF);
        cipher += b;
    }
    const std::string c =
        Run("c", {Client(), "init-default", "path", CdromPath(serial_), "open", "0", "apdu",
                  "B038020080", "apdu", "B038028080", "apdu", "B055020010", "apdu",
                  "B09B010010" + cipher, "apdu", "B09B020010", "close"});
    ASSERT_EQ(Count(c, "apdu "), 5u) << c;
    // 69 85 each: conditions of use not satisfied.
    EXPECT_EQ(Count(c, "apdu 0x80006985 00026985"), 5u) << c;
    for (const std::string* p : {&rsa, &sm2, &sm4}) EXPECT_EQ(c.find(*p), std::string::npos) << c;
}

// Round three, 2. The token's owner opens it himself (a member of the token
// group, who is also a relay member; and root) and logs in, while c keeps a
// relay handle open that he used before: c's next private-key operation is
// refused for want of the PIN (the service saw the direct use and cleared the
// token's state first).
TEST_F(CrossUser, ALoginMadeBesideTheRelayServesNoMember) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    // a may open the token's sockets himself (his own group's, 0660); c may not.
    for (const auto& e : std::filesystem::directory_iterator(sim_.tokenDir())) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        ASSERT_EQ(chown(e.path().c_str(), 0, U("a").gid), 0);
        ASSERT_EQ(chmod(e.path().c_str(), 0660), 0);
    }
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string path = CdromPath(serial_);
    const std::string gen = Run("a", {Client(), "init-default", "path", path, "open", "0", "login",
                                      kPin, "apdu", "B03400000400010001", "close"});
    ASSERT_EQ(Count(gen, "apdu 0x00000000"), 1u) << gen;
    const TestUser root{"root", 0, 0};
    kv_test::TempFolder go("kvgo");
    ASSERT_EQ(chmod(go.path().c_str(), 0755), 0);
    int round = 0;
    for (const TestUser* owner : {&U("a"), &root}) {
        SCOPED_TRACE(owner->name);
        const std::string flag = go.path() + "/go" + std::to_string(round++);
        UserProcess c(U("c"),
                      {Client(), "init-default", "path", path, "open", "0", "apdu", "B061000030",
                       "await", flag, "apdu", "B0A4030000", "apdu",
                       "B038000080" + std::string(256, '0'), "apdu", "B038010000", "close"},
                      Env());
        ASSERT_TRUE(c.WaitFor("apdu 0x", 60000)) << c.Output();
        // The owner's login, on the token he opened himself.
        UserProcess direct(*owner,
                           {Client(), "init-default", "path", path, "open", "0", "login", kPin,
                            "apdu", "B061000030", "close"},
                           Env());
        ASSERT_EQ(direct.Finish(60000), 0) << direct.Output();
        ASSERT_NE(direct.Output().find("login 0x00000000"), std::string::npos) << direct.Output();
        std::ofstream(flag) << "go";
        ASSERT_EQ(c.Finish(60000), 0) << c.Output();
        // The serial number and the selection pass; the block and the
        // operation need the PIN: 69 82, security status not satisfied.
        EXPECT_EQ(Count(c.Output(), "apdu 0x00000000"), 2u) << c.Output();
        EXPECT_GE(Count(c.Output(), "apdu 0x80006982"), 1u) << c.Output();
    }
}

// Round three, 4. c sends his raw records only while the token's
// DeviceMutex is held (by a, who presents his PIN and signs under it): the
// service sees through the mutex file a's library passed that the holder is
// a, so the turn stays with a's sequence, and all of a's 100 signatures are
// made.
TEST_F(CrossUser, ASequenceKeepsItsTurnHoweverAnotherTimesHisRecords) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    const std::string socket = ServiceSocket();
    const std::string path = CdromPath(serial_);
    const std::string mutexFile = DeviceMutexFile();
    pid_t pid = fork();
    if (pid == 0) {
        if (!kv_test::BecomeUser(U("c"))) _exit(126);
        int error = 0;
        const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
        if (fd < 0) _exit(2);
        auto exchange = [&](const Bytes& record, Bytes* answer) {
            answer->assign(kRelayMappingSize, 0);
            bool truncated = false;
            if (kv::plat::SendPacket(fd, record.data(), record.size(), 2000) != 0) return false;
            const ssize_t got = kv::plat::ReceivePacket(fd, answer->data(), answer->size(), 30000,
                                                        &truncated, &error);
            if (got <= 0) return false;
            answer->resize(static_cast<size_t>(got));
            return true;
        };
        Bytes answer;
        if (!exchange(OpenRecord(path), &answer) || Status(answer) != 0) _exit(3);
        const uint64_t handle = RelayGetU64(answer.data() + 12);
        const Bytes challenge = ApduRecord(handle, {0x00, 0x84, 0x00, 0x00, 0x08});
        int lock = -1;
        for (auto t0 = Clock::now(); MsSince(t0) < 170000;) {
            if (lock < 0) lock = open(mutexFile.c_str(), O_RDONLY | O_CLOEXEC);
            if (lock >= 0 && kv::plat::dev::DeviceMutexFileHeld(lock)) {
                if (!exchange(challenge, &answer)) _exit(4);
            } else {
                usleep(200);
            }
        }
        _exit(0);
    }
    kv_test::Child timer;
    timer.Adopt(pid);
    const std::string out = Run("a", P11({"sign", "100"}), 180000);
    timer.Kill();
    EXPECT_EQ(Signed(out), 100) << out;
}

// Round three, 6. With the token's simulator stopped, c opens, sends and
// hangs up 50 times: the service keeps one worker for the token (new
// requests wait behind the stuck one, or are answered at once once the
// token is known not to answer), so its threads and descriptors stay where
// they were, and its descriptor count holds what the stuck worker keeps
// open.
TEST_F(CrossUser, AStoppedTokenGetsNoNewWorkerForEveryOpen) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    kv::sim::SimProcess images;
    kv_test::Child stalled;
    const std::string other = UniqueSerial("Z");
    ASSERT_NO_FATAL_FAILURE(ServeAnother(images, other, stalled, "c"));
    auto count = [&](const char* what) { return ServiceEntries(what); };
    // Settled: the worker of the last exchange has left.
    size_t threads = count("task");
    for (auto t0 = Clock::now(); MsSince(t0) < 3000; usleep(50000)) threads = count("task");
    const size_t fds = count("fd");
    kill(stalled.pid(), SIGSTOP);
    const std::string socket = ServiceSocket();
    const std::string path = CdromPath(other);
    const int rc = AsUser(U("c"), [&] {
        for (int i = 0; i < 50; ++i) {
            int error = 0;
            const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
            if (fd < 0) return 2;
            Bytes answer(kRelayMappingSize);
            const Bytes open = OpenRecord(path);
            bool truncated = false;
            (void)kv::plat::SendPacket(fd, open.data(), open.size(), 2000);
            const ssize_t got =
                kv::plat::ReceivePacket(fd, answer.data(), answer.size(), 200, &truncated, &error);
            if (got >= 20 && Status(Bytes(answer.begin(), answer.begin() + got)) == 0) {
                const Bytes r =
                    ApduRecord(RelayGetU64(answer.data() + 12), {0xB0, 0x61, 0, 0, 0x30});
                (void)kv::plat::SendPacket(fd, r.data(), r.size(), 2000);
                usleep(20000);
            }
            close(fd);
        }
        return 0;
    });
    EXPECT_EQ(rc, 0);
    // Settled again: a user's thread that closed c's connections leaves
    // once it has had nothing to do for a moment (200 ms), which a loaded
    // machine may stretch.
    size_t threadsAfter = 0, fdsAfter = 0;
    for (auto t0 = Clock::now(); MsSince(t0) < 3000; usleep(50000)) {
        threadsAfter = count("task");
        fdsAfter = count("fd");
        if (MsSince(t0) >= 500 && threadsAfter <= threads + 1 && fdsAfter <= fds + 3) break;
    }
    kill(stalled.pid(), SIGCONT);
    stalled.Kill();
    // The stuck worker's thread and what it holds (its device, the gone
    // client's connection) at most.
    EXPECT_LE(threadsAfter, threads + 1) << "threads " << threads << " -> " << threadsAfter;
    EXPECT_LE(fdsAfter, fds + 3) << "descriptors " << fds << " -> " << fdsAfter;
}

// Round four, 1. a takes the token's DeviceMutex through SKF
// (SKF_LockDev) and is killed holding it, with an exchange under it or
// none, while b keeps the token open through the relay: the service holds
// nothing of a's, so b's SKF_LockDev has the mutex within a second of a's
// death (it waited its 5 s and failed while the service kept a's file), and
// b's PKCS #11 signs at once. Round five: the same while another process of
// a's holds up a's closes in the service (his file waited behind them, and
// kept the lock 60 s after his death).
TEST_F(CrossUser, AClientKilledHoldingTheMutexFreesIt) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("b", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    kv_test::TempFolder go("kvgo");
    ASSERT_EQ(chmod(go.path().c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::vector<std::string> afterLock;  // a's steps under the mutex
        bool p11;                            // b's next use: PKCS #11, else SKF_LockDev
        bool stalled;  // another process of a's holds up a's closes in the service
    };
    const Case cases[] = {
        {"an exchange under the lock, SKF", {"random"}, false, false},
        {"no exchange after the lock, SKF", {}, false, false},
        {"an exchange under the lock, PKCS #11", {"random"}, true, false},
        {"no exchange after the lock, PKCS #11", {}, true, false},
        {"an exchange under the lock, a's closes held up, SKF", {"random"}, false, true},
        {"an exchange under the lock, a's closes held up, PKCS #11", {"random"}, true, true}};
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_test::Child staller;
        if (c.stalled) {
            ASSERT_NO_FATAL_FAILURE(StallClosesOf("a", staller));
        }
        const std::string flag = go.path() + "/go" + std::to_string(round++);
        UserProcess b(U("b"),
                      {SkfClient(), SkfLibrary(), "-", "random", "await", flag, "lock", "unlock"},
                      Env());
        ASSERT_TRUE(b.WaitFor("random 0x", 60000)) << b.Output();
        std::vector<std::string> argv = {SkfClient(), SkfLibrary(), "-", "random", "lock"};
        argv.insert(argv.end(), c.afterLock.begin(), c.afterLock.end());
        argv.push_back("hold");
        UserProcess a(U("a"), argv, Env());
        ASSERT_TRUE(a.WaitFor("holding", 60000)) << a.Output();
        ASSERT_NE(a.Output().find("lock 0x00000000"), std::string::npos) << a.Output();
        a.Kill();
        const auto t0 = Clock::now();
        if (c.p11) {
            const std::string out = Run("b", P11({"sign", "1"}));
            EXPECT_EQ(Signed(out), 1) << out;
            EXPECT_LT(MsSince(t0), 10000) << out;
        }
        std::ofstream(flag) << "go";
        ASSERT_EQ(b.Finish(60000), 0) << b.Output();
        unsigned rv = ~0u;
        int ms = -1;
        const size_t at = b.Output().find("lock 0x");
        ASSERT_NE(at, std::string::npos) << b.Output();
        ASSERT_EQ(std::sscanf(b.Output().c_str() + at, "lock 0x%x %d", &rv, &ms), 2);
        EXPECT_EQ(rv, 0u) << b.Output();
        if (!c.p11) {
            EXPECT_LT(MsSince(t0), 3000) << b.Output();
        }
    }
}

// Round four, 2. a passes, with each of his records, a socket whose last
// close waits (as the first, the second or the fifth file, the others
// harmless): another client's requests that need no token are answered at
// once all the while (each took 8 s and more while the relay's thread closed
// a's files). Round five: the same with a file of a's own FUSE mount, which
// makes every close of a copy wait, not only the last (as the second file,
// the relay's thread closed a copy it had taken and stopped for good).
TEST_F(CrossUser, FilesAMemberPassesDelayNobodyElse) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string socket = ServiceSocket();
    for (const bool fuse : {false, true}) {
        std::unique_ptr<StalledFuse> mount;
        if (fuse && !(mount = MountStalledFuse(U("a").uid, U("a").gid))) continue;
        for (int position : {1, 2, 5}) {
            SCOPED_TRACE(
                (fuse ? "a file of a's FUSE mount as file " : "the lingering socket as file ") +
                std::to_string(position));
            kv_test::Child attacker;
            ASSERT_TRUE(StartAs("a", attacker, [&] {
                int error = 0;
                const int fd = kv::plat::ConnectLocal(socket, 2000, &error);
                if (fd < 0) return 2;
                for (int k = 0; k < 3; ++k) {
                    int peer = -1;  // (kept open: what lingers waits for it)
                    const int waits = fuse ? open(mount->file().c_str(), O_RDONLY | O_CLOEXEC)
                                           : LingeringSocket(&peer);
                    if (waits < 0) return 3;
                    std::vector<int> files;
                    for (int i = 1; i <= position; ++i)
                        files.push_back(i == position ? waits : open("/dev/null", O_RDONLY));
                    if (!SendWithFiles(fd, HandleRecord(SRV_CLOSEDEVICE, 0x1234), files)) return 4;
                    // The service's copies are the last ones now.
                    for (int f : files) close(f);
                }
                return 0;
            })) << "a's records were not sent";
            RawClient other;
            ASSERT_TRUE(other.Open(name_));
            int slowest = 0;
            for (auto t0 = Clock::now(); MsSince(t0) < 2500;) {
                const auto t1 = Clock::now();
                Bytes answer;
                ASSERT_TRUE(other.Exchange(HandleRecord(SRV_CLOSEDEVICE, 0x5678), &answer, 20000));
                EXPECT_EQ(Status(answer), 6u);
                slowest = std::max(slowest, MsSince(t1));
                usleep(20000);
            }
            EXPECT_LT(slowest, 1000);
            // (a's end closes the peers: what lingers ends; the mount's end
            // ends the closes that wait on it.)
            attacker.Kill();
        }
        // (The service's closes of a's file did wait.)
        if (fuse) {
            EXPECT_GE(mount->waiting(), 1);
        }
    }
}

// Round five, 3. a holds up his own closes in the service (StallClosesOf)
// and then, from another process, floods it: the service's descriptors
// come back within a's share, and b's new process lists the token and signs
// meanwhile. (The service ran out of
// its 1,024 descriptors with a's hang-ups queued behind the stalled close:
// b's listing found no token and his connect failed, 0x0A000001.)
TEST_F(CrossUser, AMembersStalledClosesCostOnlyHim) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    service_.SetDescriptorLimit(1024);
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("b", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    // What one user may hold of a limit of 1,024: half of what is left of it
    // after the service's own 64 and the reserve of 32.
    constexpr size_t kShare = (1024 - 64 - 32) / 2;
    kv_test::TempFolder folder("kvfifo", 0755);
    const std::string fifo = folder.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    const std::string socket = ServiceSocket();
    auto listAndSign = [&](int* ms) {
        const auto t0 = Clock::now();
        const std::string out = Run("b", {SkfClient(), SkfLibrary(), kPin});
        *ms = MsSince(t0);
        EXPECT_NE(out.find("enum 0x00000000 1\n"), std::string::npos) << out;
        EXPECT_NE(out.find("connect 0x00000000"), std::string::npos) << out;
        EXPECT_NE(out.find("sign 0x00000000"), std::string::npos) << out;
    };
    int alone = 0;
    listAndSign(&alone);
    const size_t settled = ServiceEntries("fd");
    enum class Flood { HangUps, FilesBeforeTaken, FilesOnKeptConnections };
    struct Case {
        const char* name;
        Flood flood;
        size_t bound;  // more descriptors of the service's at most
    };
    const Case cases[] = {
        {"1,000 connections hung up at once", Flood::HangUps, 16},
        {"1,000 connections, each with a FIFO passed before it is taken, hung up",
         Flood::FilesBeforeTaken, kShare},
        {"60 kept connections, each passing a file with 10 records", Flood::FilesOnKeptConnections,
         kShare},
    };
    for (const bool fuse : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fuse ? ", a's closes held up by his FUSE mount"
                                                     : ", by a lingering socket"));
            std::unique_ptr<StalledFuse> mount;
            if (fuse && !(mount = MountStalledFuse(U("a").uid, U("a").gid))) continue;
            kv_test::Child staller;
            ASSERT_NO_FATAL_FAILURE(StallClosesOf("a", staller, fuse ? mount->file() : ""));
            const size_t before = ServiceEntries("fd");
            kv_test::Child flood;
            ASSERT_TRUE(StartAs("a", flood, [&] {
                const int passed = c.flood == Flood::FilesBeforeTaken
                                       ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                                       : open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (passed < 0) return 2;
                const Bytes record = HandleRecord(SRV_CLOSEDEVICE, 0x1234);
                const int n = c.flood == Flood::FilesOnKeptConnections ? 60 : 1000;
                for (int i = 0; i < n; ++i) {
                    int error = 0;
                    const int fd = kv::plat::ConnectLocal(socket, 100, &error);
                    if (fd < 0) continue;
                    if (c.flood == Flood::HangUps) {
                        close(fd);
                    } else if (c.flood == Flood::FilesBeforeTaken) {
                        (void)SendWithFiles(fd, record, {passed});
                        close(fd);
                    } else {
                        // (Kept open while the process stays.)
                        for (int k = 0; k < 10; ++k) (void)SendWithFiles(fd, record, {passed});
                    }
                }
                return 0;
            })) << "the flood did not run";
            // What came is taken (the listening queue holds 32 at most) and
            // what a left beyond his share is let go, however slowly a
            // loaded machine runs the service.
            size_t after = ServiceEntries("fd");
            EXPECT_TRUE(kv_test::WaitUntil(
                [&] {
                    after = ServiceEntries("fd");
                    return after <= before + c.bound;
                },
                kv_test::kEventCapMs, 50))
                << "descriptors " << before << " -> " << after;
            // b lists the token and signs (before, he found no token); the
            // times are printed, not judged.
            int beside = 0;
            listAndSign(&beside);
            std::printf(
                "%s%s: descriptors %zu -> %zu; b listed and signed in %d ms (%d ms alone)\n",
                c.name, fuse ? " (FUSE)" : "", before, after, beside, alone);
            flood.Kill();
            staller.Kill();
            mount.reset();
            // What a left goes with his processes (and with his mount).
            size_t now = ServiceEntries("fd");
            for (auto t0 = Clock::now(); now > settled + 4 && MsSince(t0) < 10000; usleep(50000))
                now = ServiceEntries("fd");
            EXPECT_LE(now, settled + 4) << "descriptors " << settled << " -> " << now;
        }
}

// The relay's cost: one member signs 3 x 100 times through the relay (each
// C_Sign some ten exchanges). Not run by default; docs/relay.md has the
// figures and how they were taken.
TEST_F(CrossUser, DISABLED_SignRateThroughTheRelay) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    for (int round = 0; round < 3; ++round) {
        int ms = 0;
        const std::string out = Run("a", P11({"sign", "100"}), 300000);
        ASSERT_EQ(Signed(out, &ms), 100) << out;
        // The same, by root, who opens the token's sockets himself.
        int direct = 0;
        const kv_test::ProgramResult r = kv_test::RunProgram(
            P11({"sign", "100"}), {"KVSOFT_TOKEN_DIR=" + sim_.tokenDir(), "KVSOFT_DEBUG_OUTPUT=0"},
            300000);
        ASSERT_EQ(Signed(r.output, &direct), 100) << r.output;
        std::printf("100 signatures: through the relay %d ms, directly %d ms\n", ms, direct);
    }
    // One exchange (the serial number, B0 61): 1000 in one process, less a
    // process that makes none.
    auto exchanges = [&](const char* user, int n) {
        std::vector<std::string> argv = {Client(),           "init-default", "path",
                                         CdromPath(serial_), "open",         "0"};
        for (int i = 0; i < n; ++i) {
            argv.push_back("apdu");
            argv.push_back("B061000030");
        }
        argv.push_back("close");
        const auto t0 = Clock::now();
        std::string out;
        if (user != nullptr) {
            out = Run(user, argv, 300000);
        } else {
            out =
                kv_test::RunProgram(
                    argv, {"KVSOFT_TOKEN_DIR=" + sim_.tokenDir(), "KVSOFT_DEBUG_OUTPUT=0"}, 300000)
                    .output;
        }
        EXPECT_EQ(Count(out, "apdu 0x00000000"), static_cast<size_t>(n)) << out;
        return MsSince(t0);
    };
    for (int round = 0; round < 3; ++round) {
        const int relay = exchanges("a", 1000) - exchanges("a", 0);
        const int direct = exchanges(nullptr, 1000) - exchanges(nullptr, 0);
        std::printf("1000 exchanges: through the relay %d ms, directly %d ms\n", relay, direct);
    }
}

// One member's connections waiting to be taken do not keep another's out:
// with the service held (SIGSTOP), c queues 24 connections, each with a
// request that needs no token, and then root queues one; once the service
// goes on, root's answer comes after at most one of c's. (The order is the
// kernel's: each answer is stamped as it is queued for its client.) Before,
// the relay took new connections in the order they came, and root's answer
// came after all of c's.
TEST_F(CrossUser, AMembersWaitingConnectionsTakeTurnsWithAnothers) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string socket = ServiceSocket();
    const Bytes request = HandleRecord(SRV_CLOSEDEVICE, 0x1234);
    constexpr int kFlood = 24;  // within the service's listening queue (32)
    ASSERT_EQ(kill(service_.pid(), SIGSTOP), 0);
    struct GoOn {
        pid_t pid;
        ~GoOn() { kill(pid, SIGCONT); }
    } goOn{service_.pid()};
    // c's connections, each with its request, handed to this process.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    kv_test::Child c;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        if (!kv_test::BecomeUser(U("c"))) _exit(126);
        std::vector<int> fds;
        for (int i = 0; i < kFlood; ++i) {
            int error = 0;
            const int fd = kv::plat::ConnectLocal(socket, 10000, &error);
            if (fd < 0 || send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) _exit(3);
            fds.push_back(fd);
        }
        _exit(SendWithFiles(pair[1], {1}, fds) ? 0 : 4);
    }
    ASSERT_GT(pid, 0);
    c.Adopt(pid);
    close(pair[1]);
    std::vector<int> flood;
    {
        char byte;
        iovec io{&byte, 1};
        std::vector<char> control(CMSG_SPACE(kFlood * sizeof(int)));
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control.data();
        m.msg_controllen = control.size();
        pollfd p{pair[0], POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 30000), 1) << "c's connections did not come";
        ASSERT_EQ(recvmsg(pair[0], &m, MSG_CMSG_CLOEXEC), 1);
        const cmsghdr* h = CMSG_FIRSTHDR(&m);
        ASSERT_TRUE(h != nullptr && h->cmsg_type == SCM_RIGHTS);
        flood.resize((h->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        std::memcpy(flood.data(), CMSG_DATA(h), flood.size() * sizeof(int));
        close(pair[0]);
    }
    ASSERT_EQ(flood.size(), static_cast<size_t>(kFlood));
    EXPECT_EQ(c.Wait(30000), 0);
    int error = 0;
    const int mine = kv::plat::ConnectLocal(socket, 10000, &error);
    ASSERT_GE(mine, 0) << error;
    ASSERT_GT(send(mine, request.data(), request.size(), MSG_NOSIGNAL), 0);
    std::vector<int> all = flood;
    all.push_back(mine);
    const int on = 1;
    for (int fd : all) ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
    ASSERT_EQ(kill(service_.pid(), SIGCONT), 0);
    // Each answer and the time the kernel queued it.
    auto stamp = [](int fd) -> long double {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return -1;
        uint8_t answer[64];
        iovec io{answer, sizeof answer};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        if (recvmsg(fd, &m, 0) < 12 || Status(Bytes(answer, answer + 12)) != 6) return -1;
        for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr; h = CMSG_NXTHDR(&m, h)) {
            if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t;
                std::memcpy(&t, CMSG_DATA(h), sizeof t);
                return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec;
            }
        }
        return -1;
    };
    const long double mineAt = stamp(mine);
    ASSERT_GE(mineAt, 0) << "no stamped answer\n" << service_.Log();
    int before = 0;
    for (int fd : flood) {
        const long double at = stamp(fd);
        EXPECT_GE(at, 0) << "one of c's requests was not answered";
        if (at >= 0 && at < mineAt) ++before;
    }
    EXPECT_LE(before, 1) << "of c's " << kFlood << " answers, " << before << " came before root's";
    for (int fd : all) close(fd);
}

// What one member's connect flood costs another: c connects and hangs up in
// a loop from one process; a's PKCS #11 start (C_Initialize to C_Login) and
// the latency of his exchanges (200 in one process, each timed), alone and
// beside the flood, in pairs taken in turn. Not run by default (a figure
// for a calm machine); bench/RESULTS.md has the figures and how they were
// taken.
TEST_F(CrossUser, DISABLED_ConnectFloodCost) {
    ASSERT_NO_FATAL_FAILURE(ServeTokens());
    ASSERT_NO_FATAL_FAILURE(StartService());
    const std::string gen = Run("a", P11({"gen"}));
    ASSERT_NE(gen.find("gen 0x00000000"), std::string::npos) << gen;
    const char* roundsEnv = std::getenv("KV_FLOOD_ROUNDS");
    const int rounds = roundsEnv != nullptr ? std::max(1, std::atoi(roundsEnv)) : 5;
    // a's exchanges: median, 90th percentile and longest, microseconds.
    auto exchangeUs = [&](long* p90, long* most) {
        const std::string out = Run("a",
                                    {Client(), "init-default", "path", CdromPath(serial_), "open",
                                     "0", "apdus", "200", "B061000030", "close"},
                                    60000);
        const size_t at = ("\n" + out).find("\napdus ");
        unsigned ok = 0;
        long median = -1;
        if (at == std::string::npos ||
            std::sscanf(out.c_str() + at, "apdus %u %ld %ld %ld", &ok, &median, p90, most) != 4)
            ADD_FAILURE() << out;
        EXPECT_EQ(ok, 200u) << out;
        return median;
    };
    for (int round = 0; round < rounds; ++round) {
        long p90Alone = 0, maxAlone = 0, p90Beside = 0, maxBeside = 0;
        const int alone = StartMs();
        const long exAlone = exchangeUs(&p90Alone, &maxAlone);
        auto flood = StartFlood(1);
        const long cpu0 = CpuTicks(service_.pid());
        const auto t0 = Clock::now();
        const int beside = StartMs();
        const long exBeside = exchangeUs(&p90Beside, &maxBeside);
        const double cpu = double(CpuTicks(service_.pid()) - cpu0) / sysconf(_SC_CLK_TCK) * 1000 /
                           std::max(MsSince(t0), 1);
        for (auto& f : flood) f->Kill();
        std::printf(
            "round %d: start %d / %d ms; exchange median %ld / %ld us, 90%% %ld / %ld us, "
            "longest %ld / %ld us (alone / beside the flood); the service's CPU beside the "
            "flood %.2f\n",
            round + 1, alone, beside, exAlone, exBeside, p90Alone, p90Beside, maxAlone, maxBeside,
            cpu);
        std::fflush(stdout);
    }
}

}  // namespace

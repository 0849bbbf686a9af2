// The token's direct-use mark against what a relay member puts in the token's
// lock folder (throwaway users, root only, else skipped): a root service
// whose relay group has the members a and c, a personalised token in their
// group's token folder that a may open himself and c only through the relay.
// Before the service starts, c has put a hard link to a root file, a folder,
// a symbolic link or a FIFO under the name the mark once had there: the relay
// serves, no file changes its owner or mode, and a's login made beside the
// relay does not serve c.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/device/device_mutex.h"
#include "platform/device/sim_tokens.h"
#include "platform/shm.h"
#include "relay_support.h"
#include "user_process.h"

namespace {

using namespace relay_test;

constexpr char kPin[] = "907142";  // the personalised token's user PIN

size_t Count(const std::string& out, const std::string& text) {
    size_t n = 0;
    const std::string all = "\n" + out, line = "\n" + text;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
    return n;
}

struct Seen {
    bool there = false;
    mode_t type = 0, mode = 0;
    uid_t uid = 0;
    bool operator==(const Seen&) const = default;
};

Seen Look(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return {true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid};
}

class DirectUseMarkRelay : public UsersTest {
protected:
    static void SetUpTestSuite() {
        ::unsetenv("XDG_RUNTIME_DIR");
        MakeUsers("dm", {"a", "c"}, {});
    }
    void SetUp() override {
        UsersTest::SetUp();
        serial_ = UniqueSerial("D");
        name_ = UniqueName("d");
    }
    void TearDown() override {
        if (users_ != nullptr) RemoveUserFolders({"a", "c"});
    }
    std::vector<std::string> Env() const {
        std::vector<std::string> env = ClientEnv(sim_.tokenDir());
        env.push_back("KVSOFT_RELAY_NAME=" + name_);
        return env;
    }
    // The personalised token, served in the relay group's token folder (root's,
    // 3770): a may open its sockets himself (his own group's); c may not.
    void ServeToken() {
        ASSERT_EQ(sim_.createPersonalised({{serial_, kv::sim::AppMode::One, kv::sim::kIfCdrom}}),
                  "");
        ASSERT_EQ(chmod(sim_.folder().c_str(), 0755), 0);
        ASSERT_EQ(chown(sim_.tokenDir().c_str(), 0, users_->Group()), 0);
        ASSERT_EQ(chmod(sim_.tokenDir().c_str(), 03770), 0);
        ASSERT_EQ(sim_.serve({serial_}, {"--socket-mode", "0600"}), "");
        for (const auto& e : std::filesystem::directory_iterator(sim_.tokenDir())) {
            struct stat st {};
            if (lstat(e.path().c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            ASSERT_EQ(chown(e.path().c_str(), 0, U("a").gid), 0);
            ASSERT_EQ(chmod(e.path().c_str(), 0660), 0);
        }
    }
    // As a user, in a child process: what `act` says.
    bool As(const char* user, const std::function<bool()>& act) {
        const pid_t pid = fork();
        if (pid == 0) _exit(kv_test::BecomeUser(U(user)) && act() ? 0 : 1);
        int status = -1;
        return pid > 0 && kv_test::WaitPid(pid, &status, ChildCapMs()) == pid &&
               WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    kv::sim::SimProcess sim_;
    std::string serial_, name_;
};

TEST_F(DirectUseMarkRelay, WhatAMemberPutsUnderItsNameCostsNobodyTheRelay) {
    ASSERT_NO_FATAL_FAILURE(ServeToken());
    const std::string path = CdromPath(serial_);
    // The name the mark once had in the token's folder, which the members
    // may write, and a root file beside it (as a DeviceMutex file is).
    const auto tokens = kv::plat::dev::sim::ScanFolder(sim_.tokenDir() + "/");
    ASSERT_EQ(tokens.size(), 1u);
    std::string token = kv::plat::dev::sim::UsbPath(tokens[0]);
    for (char& ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string name =
        sim_.tokenDir() + "/" +
        kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(token), 'd').substr(1);
    const std::string rootFile = sim_.tokenDir() + "/kvsoft.m.rootfile";
    { std::ofstream(rootFile) << "root's"; }
    ASSERT_EQ(chmod(rootFile.c_str(), 0640), 0);

    const std::string gen = [&] {
        UserProcess p(U("a"),
                      {Client(), "init-default", "path", path, "open", "0", "login", kPin, "apdu",
                       "B03400000400010001", "close"},
                      Env());
        EXPECT_EQ(p.Finish(60000), 0);
        return p.Output();
    }();
    ASSERT_EQ(Count(gen, "apdu 0x00000000"), 1u) << gen;

    struct Case {
        const char* what;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        // (As root: c's part, who may write the file, say the mark itself.)
        {"hard link", [&] { return link(rootFile.c_str(), name.c_str()) == 0; }},
        {"folder", [&] { return As("c", [&] { return mkdir(name.c_str(), 0700) == 0; }); }},
        {"symbolic link",
         [&] { return As("c", [&] { return symlink(rootFile.c_str(), name.c_str()) == 0; }); }},
        {"FIFO", [&] { return As("c", [&] { return mkfifo(name.c_str(), 0600) == 0; }); }},
    };
    kv_test::TempFolder go("kvgo", 0755);
    int round = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::error_code ec;
        std::filesystem::remove(name, ec);
        ASSERT_TRUE(k.plant());
        const Seen planted = Look(name), root = Look(rootFile);
        Service service;  // (a log of its own: its start is this one's)
        service.SetGroup(users_->Group());
        ASSERT_EQ(service.Start(name_, sim_.tokenDir()), "");

        // c works through the relay, then waits while a logs in beside it.
        const std::string flag = go.path() + "/go" + std::to_string(round++);
        UserProcess c(U("c"),
                      {Client(), "init-default", "path", path, "open", "0", "apdu", "B061000030",
                       "await", flag, "apdu", "B0A4030000", "apdu",
                       "B038000080" + std::string(256, '0'), "apdu", "B038010000", "close"},
                      Env());
        ASSERT_TRUE(c.WaitFor("apdu 0x", 60000)) << c.Output();
        UserProcess direct(U("a"),
                           {Client(), "init-default", "path", path, "open", "0", "login", kPin,
                            "apdu", "B061000030", "close"},
                           Env());
        ASSERT_EQ(direct.Finish(60000), 0) << direct.Output();
        ASSERT_NE(direct.Output().find("login 0x00000000"), std::string::npos) << direct.Output();
        std::ofstream(flag) << "go";
        ASSERT_EQ(c.Finish(60000), 0) << c.Output();
        // The serial number and the selection pass; the operation needs the
        // PIN: 69 82, security status not satisfied.
        EXPECT_EQ(Count(c.Output(), "apdu 0x00000000"), 2u) << c.Output();
        EXPECT_GE(Count(c.Output(), "apdu 0x80006982"), 1u) << c.Output();

        EXPECT_EQ(Look(name), planted);
        EXPECT_EQ(Look(rootFile), root);
        const std::string log = service.Log();
        EXPECT_EQ(log.find("no direct-use mark"), std::string::npos) << log;
        EXPECT_EQ(service.Stop(), 0);
    }
    std::error_code ec;
    std::filesystem::remove(name, ec);
}

// The token's DeviceMutex in the same folder: the name free (root's part),
// c puts a folder (with a file of his in it), a FIFO, a symbolic link or a
// hard link to a file of his own under it before the service starts (or
// while it runs, before the token's first open, as for a token that arrives
// then): the mutex's file takes the name in one step, the relay serves c,
// a's direct open takes the mutex, and nothing c put there changes owner,
// mode or content (his folder stays beside, under another name).
TEST_F(DirectUseMarkRelay, WhatAMemberPutsUnderTheMutexNameCostsNobodyTheToken) {
    ASSERT_NO_FATAL_FAILURE(ServeToken());
    const std::string path = CdromPath(serial_);
    std::string lower = path;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string folder = sim_.tokenDir() + "/";
    const std::string name =
        folder + kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(lower), 'm').substr(1);
    const std::string own = folder + "kvsoft.t.c-own";
    auto clear = [&] {
        std::error_code ec;
        std::filesystem::remove_all(name, ec);
        std::filesystem::remove(own, ec);
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().rfind("kvsoft.new.", 0) == 0)
                std::filesystem::remove_all(e.path(), ec);
    };
    struct Case {
        const char* what;
        std::function<bool()> plant;
        bool whileRunning;
    };
    auto folderOfHis = [&] {
        return mkdir(name.c_str(), 0700) == 0 && std::ofstream(name + "/inside").good();
    };
    const Case cases[] = {
        {"folder", folderOfHis, false},
        {"FIFO", [&] { return mkfifo(name.c_str(), 0600) == 0; }, false},
        {"symbolic link", [&] { return symlink(own.c_str(), name.c_str()) == 0; }, false},
        {"hard link", [&] { return link(own.c_str(), name.c_str()) == 0; }, false},
        {"folder while it runs", folderOfHis, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        clear();
        ASSERT_TRUE(As("c", [&] {
            std::ofstream(own) << "c's own";
            return chmod(own.c_str(), 0600) == 0;
        }));
        const Seen ownBefore = Look(own);
        Service service;
        service.SetGroup(users_->Group());
        Seen planted;
        if (!k.whileRunning) {
            ASSERT_TRUE(As("c", k.plant));
            planted = Look(name);
        }
        ASSERT_EQ(service.Start(name_, sim_.tokenDir()), "");
        if (k.whileRunning) {
            // The name free again (root's part), then c's object under it.
            ASSERT_EQ(unlink(name.c_str()), 0);
            ASSERT_TRUE(As("c", k.plant));
            planted = Look(name);
        }

        UserProcess c(
            U("c"),
            {Client(), "init-default", "path", path, "open", "0", "apdu", "B061000030", "close"},
            Env());
        ASSERT_EQ(c.Finish(60000), 0) << c.Output();
        EXPECT_EQ(Count(c.Output(), "apdu 0x00000000"), 1u) << c.Output();
        UserProcess direct(U("a"),
                           {Client(), "init-default", "path", path, "open", "0", "login", kPin,
                            "apdu", "B061000030", "close"},
                           Env());
        ASSERT_EQ(direct.Finish(60000), 0) << direct.Output();
        EXPECT_NE(direct.Output().find("login 0x00000000"), std::string::npos) << direct.Output();

        // The mutex's file under the name; c's file as it was, his folder
        // beside it as he made it.
        struct stat st {};
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(Look(own), ownBefore);
        std::ifstream in(own);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "c's own");
        std::vector<Seen> aside;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().rfind("kvsoft.new.", 0) == 0) {
                aside.push_back(Look(e.path()));
                EXPECT_TRUE(std::filesystem::exists(e.path() / "inside"));
            }
        EXPECT_EQ(aside,
                  planted.type == S_IFDIR ? std::vector<Seen>{planted} : std::vector<Seen>{});
        EXPECT_EQ(service.Stop(), 0);
    }
    clear();
}

}  // namespace

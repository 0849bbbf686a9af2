// The token's direct-use mark: made by the service alone in its own folder,
// whatever is under its name; a direct user counts in it, and one who looked
// before a service started counts with it from the service's first exchange.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/device/device.h"
#include "platform/device/device_mutex.h"
#include "fake_sysfs.h"
#include "platform/device/text_num.h"
#include "platform/shm.h"
#include "child.h"
#include "run_names.h"
#include "temp_folder.h"

namespace dev = kv::plat::dev;

namespace {

// A token whose node belongs to the caller's group, in a lock folder of the
// test's own.
class MarkRegistry : public dev::DeviceRegistry {
public:
    explicit MarkRegistry(std::string folder) : folder_(std::move(folder)) {}
    uint32_t UsbDevicePaths(std::vector<std::string>*) override { return 0; }
    std::vector<std::string> Children(const std::string&) override { return {}; }
    std::string InterfacePath(const std::string&, dev::InterfaceKind) override { return {}; }
    bool ParentId(const std::string&, std::string*) override { return false; }
    uint32_t OpenHid(const std::string&, std::unique_ptr<dev::HidDevice>*) override { return 2; }
    uint32_t OpenScsi(const std::string&, std::unique_ptr<dev::ScsiDevice>*) override { return 2; }
    std::string LockFolder(const std::string&) override { return folder_ + "/"; }
    bool InterfaceNode(const std::string& path, dev::NodeInfo* out) override {
        out->token = "\\\\?\\usb#vid_347a&pid_1007#" + path + "#";
        out->uid = 0;
        out->gid = getegid();
        out->mode = 0660;
        return true;
    }

private:
    std::string folder_;
};

// A temporary folder made under base (under TMPDIR when base is empty).
std::unique_ptr<kv_test::TempFolder> FolderUnder(const std::string& base, const char* stem,
                                                 mode_t mode = 0700) {
    std::optional<kv_test::ScopedEnv> tmp;
    if (!base.empty()) tmp.emplace("TMPDIR", base);
    return std::make_unique<kv_test::TempFolder>(stem, mode);
}

class DirectUseMarkTest : public ::testing::Test {
protected:
    void SetUp() override { MakeLocks(""); }
    void TearDown() override { dev::SetRegistryForTest(nullptr); }

    // The test's lock folder, under base (FolderUnder), and the registry
    // that leads there.
    void MakeLocks(const std::string& base) {
        locks_ = FolderUnder(base, "kvdm");
        registry_ = std::make_unique<MarkRegistry>(locks_->path());
        dev::SetRegistryForTest(registry_.get());
    }

    std::unique_ptr<kv_test::TempFolder> locks_;
    std::unique_ptr<MarkRegistry> registry_;
};

struct FileState {
    uid_t uid;
    mode_t mode;
    std::string data;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), 0, ""};
    std::ifstream in(path);
    return {st.st_uid, st.st_mode & 07777,
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

// Whether one exchange of the direct user moves the count the service
// reads between two of its own.
bool CountsOne(dev::DirectUseMark& service, dev::DirectUseMark& direct) {
    uint64_t c0 = 0, c1 = 0;
    if (!service.Hold(&c0, {})) return false;
    service.Let();
    if (!direct.Begin(10000)) return false;
    direct.End();
    if (!service.Hold(&c1, {})) return false;
    service.Let();
    return c1 == c0 + 1;
}

// Whatever is under the mark's name when the service makes it (a hard link
// to another file, a symbolic link, a FIFO, a folder, a file without the
// service's stamp, a mark of the service's own with a second link) loses the
// name, and no file changes its owner, mode or data; the service's mark is
// then there and a direct user counts in it.
TEST_F(DirectUseMarkTest, WhateverIsUnderItsNameStaysAsItIs) {
    // The mark's file name, from a mark made and put away again.
    std::string file;
    {
        dev::DirectUseMark first;
        ASSERT_TRUE(first.MakeFor("names"));
        file = first.file();
    }
    ASSERT_EQ(unlink(file.c_str()), 0);
    const std::string folder = file.substr(0, file.rfind('/') + 1);
    // Files of others beside the mark (the same file system, for the links).
    const std::string victim = folder + "kvsoft.t.victim" + kv_test::RunSuffix();
    const std::string second = folder + "kvsoft.t.second" + kv_test::RunSuffix();
    struct Case {
        const char* what;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"hard link", [&] { return link(victim.c_str(), file.c_str()) == 0; }},
        {"symbolic link", [&] { return symlink(victim.c_str(), file.c_str()) == 0; }},
        {"FIFO", [&] { return mkfifo(file.c_str(), 0666) == 0; }},
        {"folder", [&] { return mkdir(file.c_str(), 0777) == 0; }},
        {"unstamped file",
         [&] {
             std::ofstream(file) << std::string(64, '\0');
             return chmod(file.c_str(), 0600) == 0;
         }},
        {"own mark with a second link",
         [&] {
             dev::DirectUseMark earlier;
             return earlier.MakeFor("names") && link(file.c_str(), second.c_str()) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(victim) << "somebody's data"; }
        ASSERT_EQ(chmod(victim.c_str(), 0640), 0);
        ASSERT_TRUE(c.plant());
        const FileState before = StateOf(victim);
        const FileState secondBefore = StateOf(second);

        dev::DirectUseMark service;
        ASSERT_TRUE(service.MakeFor("names"));
        EXPECT_EQ(StateOf(victim), before);
        EXPECT_EQ(StateOf(second), secondBefore);
        struct stat st {
        }, v{};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        ASSERT_EQ(stat(victim.c_str(), &v), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(st.st_ino, v.st_ino);
        EXPECT_EQ(st.st_uid, geteuid());

        dev::DirectUseMark direct;
        ASSERT_TRUE(direct.OpenFor("names"));
        EXPECT_TRUE(CountsOne(service, direct));

        service.Close();
        direct.Close();
        unlink(file.c_str());
        unlink(victim.c_str());
        unlink(second.c_str());
    }
}

// A direct user who looked while no service ran looks again before the
// service's first exchange ends its wait: his next exchange is counted.
// A file under the name that is not the service's is never counted in.
TEST_F(DirectUseMarkTest, AServiceThatStartsLaterIsCountedWith) {
    dev::DirectUseMark direct;
    EXPECT_FALSE(direct.Follow("later"));
    EXPECT_FALSE(direct.valid());

    dev::DirectUseMark service;
    ASSERT_TRUE(service.MakeFor("later"));
    // (Its first Hold ends its wait for the direct users' looks.)
    uint64_t count = 0;
    ASSERT_TRUE(service.Hold(&count, {}));
    service.Let();
    ASSERT_TRUE(direct.Follow("later"));
    EXPECT_TRUE(CountsOne(service, direct));

    // The mark goes (its service ended) and a file not of the service's make
    // takes the name: the direct user lets the old one go and counts in
    // neither.
    const std::string file = service.file();
    service.Close();
    ASSERT_EQ(unlink(file.c_str()), 0);
    { std::ofstream(file) << std::string(64, '\0'); }
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    dev::DirectUseMark later;
    EXPECT_FALSE(later.OpenFor("later"));
    // Looked at again within the look's period (a generous bound).
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = !direct.Follow("later");
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone);
    unlink(file.c_str());
}

// A mark of the service's own make that an earlier run left (killed, say
// before it gave the node's group the mark) is taken over as it is: the
// direct user who has it keeps counting in it.
TEST_F(DirectUseMarkTest, ItsOwnMarkIsTakenOver) {
    dev::DirectUseMark earlier, direct;
    ASSERT_TRUE(earlier.MakeFor("again"));
    const std::string file = earlier.file();
    ASSERT_TRUE(direct.OpenFor("again"));
    earlier.Close();
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(file.c_str(), &before), 0);

    dev::DirectUseMark service;
    ASSERT_TRUE(service.MakeFor("again"));
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0660u);
    EXPECT_TRUE(CountsOne(service, direct));
    service.Close();
    unlink(file.c_str());
}

// The mark of a simulated token whose folder went, left by a service that
// was killed, goes when a service makes a mark; one whose folder is there
// stays.
TEST_F(DirectUseMarkTest, AMarkWhoseTokenFolderWentIsSwept) {
    dev::DirectUseMark kept;
    ASSERT_TRUE(kept.MakeFor("kept"));
    const std::string keptFile = kept.file();
    kept.Close();
    std::string file;
    {
        kv_test::TempFolder gone{"kvgone"};
        MarkRegistry other{gone.path()};
        dev::SetRegistryForTest(&other);
        dev::DirectUseMark killed;
        const bool made = killed.MakeFor("swept");
        dev::SetRegistryForTest(registry_.get());
        ASSERT_TRUE(made);
        file = killed.file();
    }
    ASSERT_EQ(access(file.c_str(), F_OK), 0);

    dev::DirectUseMark service;
    ASSERT_TRUE(service.MakeFor("another"));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(access(keptFile.c_str(), F_OK), 0);
}

// A process of the test's, reaped when the object goes however the test
// ended.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() { Exit(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Its exit code once it ended (-1: it did not exit, or was reaped).
    int Exit() {
        int status = -1;
        const bool ended = pid_ > 0 && kv_test::WaitPid(pid_, &status) == pid_;
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_;
};

// One end of a pipe, closed when the object goes.
struct PipeEnd {
    int fd = -1;
    ~PipeEnd() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// The token's DeviceMutex name in a lock folder of root's: one its group may
// write too (sticky, as a simulated token's folder that members share) or
// one only root writes (as /run/kvsoft/locks). The member is the user
// nobody, in the folder's group, with a runtime folder of his own. (Root
// only.) He must reach both folders: when the temporary folder lies where he
// may not pass (a TMPDIR in a home of mode 0700), they are made in /tmp.
class DeviceMutexNameTest : public DirectUseMarkTest {
protected:
    static constexpr uid_t kMember = 65534;
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string base;
        const char* tmp = std::getenv("TMPDIR");
        auto enters = [&](const std::string& folder) {
            return AsMember([&] { return access(folder.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
        };
        if (tmp != nullptr && *tmp != '\0' && !enters(tmp)) {
            if (!enters("/tmp"))
                GTEST_SKIP() << "the user nobody may enter neither TMPDIR (" << tmp
                             << ") nor /tmp, where his folders would be";
            base = "/tmp";
        }
        MakeLocks(base);
        memberRun_ = FolderUnder(base, "kvmr");
        ASSERT_EQ(chown(locks_->path().c_str(), 0, kMember), 0);
        ASSERT_EQ(chmod(locks_->path().c_str(), 03770), 0);
        ASSERT_EQ(chown(memberRun_->path().c_str(), kMember, kMember), 0);
        file_ = dev::DeviceMutexFile(path_);
        ASSERT_FALSE(file_.empty());
    }
    // A process running fn as the member; its exit code is fn's.
    pid_t StartAsMember(const std::function<int()>& fn) {
        const pid_t pid = fork();
        if (pid == 0) {
            const gid_t g = kMember;
            if (memberRun_) setenv("XDG_RUNTIME_DIR", memberRun_->path().c_str(), 1);
            _exit(setgroups(1, &g) == 0 && setgid(kMember) == 0 && setuid(kMember) == 0 ? fn()
                                                                                        : 126);
        }
        return pid;
    }
    // fn's exit code, run by the member.
    int AsMember(const std::function<int()>& fn) { return Child(StartAsMember(fn)).Exit(); }
    // The member opens the mutex (made when create is true and he may) and
    // takes it: 0 when he holds it through the file numbered ino; else the
    // open's result (1 + OpenResult) or 20 (not taken), 21 (another file).
    int MemberTakes(bool create, ino_t ino) {
        return AsMember([&] {
            kv::plat::NamedMutex m;
            const kv::plat::OpenResult r = dev::OpenDeviceMutex(path_, m, create);
            if (r != kv::plat::OpenResult::Opened && r != kv::plat::OpenResult::Created)
                return 1 + static_cast<int>(r);
            if (m.Wait(0) != kv::plat::WaitResult::Acquired) return 20;
            struct stat st {};
            const bool there = fstat(m.HeldThroughFile(), &st) == 0 && st.st_ino == ino;
            m.Release();
            return there ? 0 : 21;
        });
    }
    static int Code(kv::plat::OpenResult r) { return 1 + static_cast<int>(r); }
    // What was left under a name of the folder's own (a member's folder that
    // stood under the mutex's name).
    std::vector<std::string> LeftAside() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(locks_->path()))
            if (e.path().filename().string().rfind("kvsoft.new.", 0) == 0)
                found.push_back(e.path().string());
        return found;
    }

    const std::string path_ = "\\\\?\\usb#vid_347a&pid_1007#mutex#";
    std::string file_;
    std::unique_ptr<kv_test::TempFolder> memberRun_;
};

// Whatever a member put under the name before it was kept (his file, mode
// 0600, of a token he knows will come; a link; a FIFO; a folder; another
// token's mutex file linked there) loses the name to a file of root's in one
// step, the name never free meanwhile, and nothing of his changes. The
// mutex's file stays what it is however many names he gives it elsewhere:
// its name is never taken away for that. Each time the member takes the
// mutex through the file under the name.
TEST_F(DeviceMutexNameTest, WhatAMemberPutsUnderTheNameNeverBecomesTheMutex) {
    const std::string folder = locks_->path() + "/";
    const std::string own = folder + "kvsoft.t.own" + kv_test::RunSuffix();
    const std::string away = folder + "kvsoft.t.away" + kv_test::RunSuffix();
    const std::string otherPath = "\\\\?\\usb#vid_347a&pid_1007#other#";
    ASSERT_EQ(dev::KeepDeviceMutexName(otherPath), dev::MutexName::Made);
    const std::string other = dev::DeviceMutexFile(otherPath);
    struct Case {
        const char* what;
        std::function<bool()> plant;  // as the member
        bool renewLinked;             // kept as the token arrives
        dev::MutexName result;
    };
    const Case cases[] = {
        {"a free name", [] { return true; }, false, dev::MutexName::Made},
        {"his file, mode 0600",
         [&] {
             const int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
             return fd >= 0 && close(fd) == 0;
         },
         false, dev::MutexName::Replaced},
        {"his hard link to his file", [&] { return link(own.c_str(), file_.c_str()) == 0; }, false,
         dev::MutexName::Replaced},
        {"his symbolic link", [&] { return symlink(own.c_str(), file_.c_str()) == 0; }, false,
         dev::MutexName::Replaced},
        {"his FIFO", [&] { return mkfifo(file_.c_str(), 0600) == 0; }, false,
         dev::MutexName::Replaced},
        {"his empty folder", [&] { return mkdir(file_.c_str(), 0700) == 0; }, false,
         dev::MutexName::Replaced},
        {"his folder with a file in it",
         [&] { return mkdir(file_.c_str(), 0700) == 0 && std::ofstream(file_ + "/inside").good(); },
         false, dev::MutexName::Replaced},
        {"another token's mutex file, linked there",
         [&] { return link(other.c_str(), file_.c_str()) == 0; }, true, dev::MutexName::Replaced},
        {"the mutex's file, which he linked elsewhere",
         [&] { return link(file_.c_str(), away.c_str()) == 0; }, false, dev::MutexName::Kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const std::string& f : LeftAside()) std::filesystem::remove_all(f, ec);
        std::filesystem::remove_all(file_, ec);
        std::filesystem::remove(own, ec);
        std::filesystem::remove(away, ec);
        if (c.result == dev::MutexName::Kept) {
            ASSERT_EQ(dev::KeepDeviceMutexName(path_), dev::MutexName::Made);
        }
        ASSERT_EQ(AsMember([&] {
                      std::ofstream(own) << "the member's own";
                      return chmod(own.c_str(), 0600) == 0 && c.plant() ? 0 : 1;
                  }),
                  0);
        const FileState ownBefore = StateOf(own), otherBefore = StateOf(other);
        struct stat planted {};
        const bool wasThere = lstat(file_.c_str(), &planted) == 0;

        EXPECT_EQ(dev::KeepDeviceMutexName(path_, c.renewLinked), c.result);
        struct stat st {};
        ASSERT_EQ(lstat(file_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, kMember);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        if (wasThere) {
            EXPECT_EQ(st.st_ino == planted.st_ino, c.result == dev::MutexName::Kept);
        }
        EXPECT_EQ(StateOf(own), ownBefore);
        EXPECT_EQ(StateOf(other), otherBefore);
        // A folder with something in it stays beside, as he made it.
        const std::vector<std::string> aside = LeftAside();
        EXPECT_EQ(aside.size(), std::string(c.what) == "his folder with a file in it" ? 1u : 0u);
        for (const std::string& f : aside) EXPECT_TRUE(std::filesystem::exists(f + "/inside"));
        // Kept now: a second look changes nothing.
        EXPECT_EQ(dev::KeepDeviceMutexName(path_), dev::MutexName::Kept);
        EXPECT_EQ(MemberTakes(false, st.st_ino), 0);
    }
    std::error_code ec;
    for (const std::string& f : LeftAside()) std::filesystem::remove_all(f, ec);
    std::filesystem::remove(own, ec);
    std::filesystem::remove(away, ec);
}

// Who keeps the name where: root in a lock folder of his own and where the
// folder's group may write; nobody in a folder of the caller's that nobody
// else may enter, in a folder refused, or in another user's private folder;
// never a member. Whoever may not make the file takes no file of his own for
// it: where the group writes he finds the mutex not there (or refused, when
// his file stands under the name); where only root writes (as
// /run/kvsoft/locks) he keeps the mutex in his own folder until root made it,
// and takes root's then.
TEST_F(DeviceMutexNameTest, OnlyItsMakersMakeIt) {
    struct Case {
        uid_t owner;
        mode_t mode;
        dev::MutexName root;  // root keeps the name there (a FIFO stood under it)
        int member;           // the member's open and take of a free name
    };
    const int notFound = Code(kv::plat::OpenResult::NotFound);
    const Case cases[] = {
        {0, 03770, dev::MutexName::Replaced, notFound},
        {0, 0750, dev::MutexName::Replaced, 21},  // (his own folder's file)
        {0, 0700, dev::MutexName::Elsewhere, -1},
        {0, 02770, dev::MutexName::Elsewhere, -1},
        {kMember, 03770, dev::MutexName::Replaced, -1},
        {kMember, 0750, dev::MutexName::Elsewhere, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner) + " " + std::to_string(c.mode));
        std::error_code ec;
        std::filesystem::remove_all(file_, ec);
        ASSERT_EQ(chown(locks_->path().c_str(), c.owner, kMember), 0);
        ASSERT_EQ(chmod(locks_->path().c_str(), c.mode), 0);
        if (c.member >= 0) {
            EXPECT_EQ(
                AsMember([&] { return static_cast<int>(dev::KeepDeviceMutexName(path_, true)); }),
                static_cast<int>(dev::MutexName::Elsewhere));
            EXPECT_EQ(MemberTakes(true, 0), c.member);
            EXPECT_NE(access(file_.c_str(), F_OK), 0);
        }
        ASSERT_EQ(mkfifo(file_.c_str(), 0600), 0);
        EXPECT_EQ(dev::KeepDeviceMutexName(path_), c.root);
        struct stat st {};
        ASSERT_EQ(lstat(file_.c_str(), &st), 0);
        EXPECT_EQ(S_ISFIFO(st.st_mode), c.root == dev::MutexName::Elsewhere);
        if (c.member >= 0) {
            EXPECT_EQ(MemberTakes(false, st.st_ino), 0);
        }
    }
    ASSERT_EQ(chown(locks_->path().c_str(), 0, kMember), 0);
    ASSERT_EQ(chmod(locks_->path().c_str(), 03770), 0);
    // His own file under the name is refused, never taken for the mutex.
    std::error_code ec;
    std::filesystem::remove_all(file_, ec);
    ASSERT_EQ(AsMember([&] {
                  const int fd = open(file_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
                  return fd >= 0 && close(fd) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(MemberTakes(true, 0), Code(kv::plat::OpenResult::Refused));
}

// A holder's handle was opened on the mutex's file before one of its makers
// put a new file under the name (as a simulated token arrives anew after a
// member linked its file elsewhere). The member takes the mutex, the new
// file, and holds it: a wait on the old handle takes the lock on the file
// the name leads to now, so it waits for him, and has the mutex once he lets
// go: one holder at a time.
TEST_F(DeviceMutexNameTest, ALockIsTakenOnTheFileTheNameLeadsTo) {
    ASSERT_EQ(dev::KeepDeviceMutexName(path_), dev::MutexName::Made);
    kv::plat::NamedMutex old;
    ASSERT_EQ(dev::OpenDeviceMutex(path_, old, false), kv::plat::OpenResult::Opened);
    const std::string away = locks_->path() + "/kvsoft.t.away";
    ASSERT_EQ(link(file_.c_str(), away.c_str()), 0);
    ASSERT_EQ(dev::KeepDeviceMutexName(path_, true), dev::MutexName::Replaced);
    struct stat now {};
    ASSERT_EQ(lstat(file_.c_str(), &now), 0);

    // The member says when he holds the mutex (held) and lets it go when told
    // (go). Each side keeps only its own ends, so a member that fails ends
    // the wait for him at once, and so does a test that stops early.
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    PipeEnd heldIn{held[0]}, heldOut{held[1]}, goIn{go[0]}, goOut{go[1]};
    Child member(StartAsMember([&] {
        heldIn.Close();
        goOut.Close();
        kv::plat::NamedMutex m;
        char c = 1;
        if (dev::OpenDeviceMutex(path_, m, false) != kv::plat::OpenResult::Opened ||
            m.Wait(0) != kv::plat::WaitResult::Acquired || write(heldOut.fd, &c, 1) != 1 ||
            read(goIn.fd, &c, 1) != 1)
            return 1;
        return m.Release() ? 0 : 2;
    }));
    heldOut.Close();
    goIn.Close();
    char c = 0;
    ASSERT_EQ(read(heldIn.fd, &c, 1), 1)
        << "the member did not take the mutex (exit code " << (goOut.Close(), member.Exit()) << ")";
    EXPECT_EQ(old.Wait(300), kv::plat::WaitResult::Timeout);
    ASSERT_EQ(write(goOut.fd, &c, 1), 1);
    EXPECT_EQ(old.Wait(10000), kv::plat::WaitResult::Acquired);
    struct stat locked {};
    EXPECT_EQ(fstat(old.HeldThroughFile(), &locked), 0);
    EXPECT_EQ(locked.st_ino, now.st_ino);
    EXPECT_TRUE(old.Release());
    EXPECT_EQ(member.Exit(), 0);
    unlink(away.c_str());
}

// What the udev rule runs at a token's arrival: root makes the mutex file of
// every interface of every token present (here a token of three interfaces
// and one of a HID interface alone, in a sysfs of the test's), each under the
// name its users form from the interface's path.
TEST_F(DeviceMutexNameTest, TheArrivalsRunMakesEveryInterfacesFile) {
    ASSERT_EQ(chmod(locks_->path().c_str(), 0750), 0);
    kv_test::TempFolder root("kvsys");
    kv_test::FakeSysfs sys(root.path() + "/sys");
    kv_test::MkdirP(root.path() + "/dev");
    sys.AddUsb("1-2", "347a", "1007", "FULL");
    sys.AddStorage("1-2", 0, 4, {{0, 0, "sg4", "21:4"}, {1, 5, "sg5", "21:5"}});
    sys.AddHid("1-2", 1, kv_test::TokenHidDescriptor(), "hidraw4", "243:4");
    sys.AddUsb("1-3", "347a", "1007", "HIDONLY");
    sys.AddHid("1-3", 0, kv_test::TokenHidDescriptor(), "hidraw5", "243:5");
    class Registry : public dev::real::RealRegistry {
    public:
        Registry(const std::string& root, std::string locks)
            : RealRegistry(Options{root + "/sys", root + "/dev", nullptr}),
              locks_(std::move(locks)) {}
        std::string LockFolder(const std::string&) override { return locks_ + "/"; }

    private:
        std::string locks_;
    } registry(root.path(), locks_->path());

    EXPECT_EQ(dev::KeepPresentDeviceMutexNames(registry), 4u);
    size_t files = 0;
    for (const dev::real::SysfsToken& t : registry.Tokens())
        for (const dev::real::SysfsInterface& i : t.interfaces) {
            const std::string path = dev::AsciiLower(dev::real::InterfacePathOf(t, i));
            const std::string file =
                locks_->path() + "/" +
                kv::plat::ShmObjectName(dev::DeviceMutexName(path), 'm').substr(1);
            struct stat st {};
            ASSERT_EQ(lstat(file.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0660);
            ++files;
        }
    EXPECT_EQ(files, 4u);
    EXPECT_EQ(dev::KeepPresentDeviceMutexNames(registry), 4u);  // kept: nothing new
}

}  // namespace

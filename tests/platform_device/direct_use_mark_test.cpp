// The token's direct-use mark: made by the service alone in its own folder,
// whatever is under its name; a direct user counts in it, and one who looked
// before a service started counts with it from the service's first exchange.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "platform/device/device.h"
#include "platform/device/device_mutex.h"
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

class DirectUseMarkTest : public ::testing::Test {
protected:
    void SetUp() override { dev::SetRegistryForTest(&registry_); }
    void TearDown() override { dev::SetRegistryForTest(nullptr); }

    kv_test::TempFolder locks_{"kvdm"};
    MarkRegistry registry_{locks_.path()};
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
        dev::SetRegistryForTest(&registry_);
        ASSERT_TRUE(made);
        file = killed.file();
    }
    ASSERT_EQ(access(file.c_str(), F_OK), 0);

    dev::DirectUseMark service;
    ASSERT_TRUE(service.MakeFor("another"));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(access(keptFile.c_str(), F_OK), 0);
}

// The token's DeviceMutex name in a lock folder of root's that its group may
// write (sticky, as /run/kvsoft/locks): the service keeps it for a file that
// every member may open. (Root only: nobody else keeps it.)
class DeviceMutexNameTest : public DirectUseMarkTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        DirectUseMarkTest::SetUp();
        ASSERT_EQ(chmod(locks_.path().c_str(), 03770), 0);
    }
};

// Whatever a member put under the name first leaves it as it is, and the
// file that the first opener would make takes its place; a regular file of
// one link stays, and so does one with another name while it is in use.
TEST_F(DeviceMutexNameTest, WhatIsUnderItsNameMakesWayForTheMutexFile) {
    const std::string path = "\\\\?\\usb#vid_347a&pid_1007#mutex#";
    const std::string file = dev::DeviceMutexFile(path);
    ASSERT_FALSE(file.empty());
    const std::string folder = file.substr(0, file.rfind('/') + 1);
    const std::string own = folder + "kvsoft.t.own" + kv_test::RunSuffix();
    int openOwn = -1;
    struct Case {
        const char* what;
        std::function<bool()> plant;
        dev::MutexName result;
        bool made;  // the name holds a new file of the service's
    };
    const Case cases[] = {
        {"free name", [] { return true; }, dev::MutexName::Made, true},
        {"folder",
         [&] { return mkdir(file.c_str(), 0700) == 0 && std::ofstream(file + "/inside").good(); },
         dev::MutexName::Cleared, true},
        {"FIFO", [&] { return mkfifo(file.c_str(), 0600) == 0; }, dev::MutexName::Cleared, true},
        {"symbolic link", [&] { return symlink(own.c_str(), file.c_str()) == 0; },
         dev::MutexName::Cleared, true},
        {"hard link", [&] { return link(own.c_str(), file.c_str()) == 0; }, dev::MutexName::Cleared,
         true},
        {"hard link to a file in use",
         [&] {
             openOwn = open(own.c_str(), O_RDONLY | O_CLOEXEC);
             return openOwn >= 0 && flock(openOwn, LOCK_SH) == 0 &&
                    link(own.c_str(), file.c_str()) == 0;
         },
         dev::MutexName::Failed, false},
        {"a member's file", [&] { return rename(own.c_str(), file.c_str()) == 0; },
         dev::MutexName::Kept, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        { std::ofstream(own) << "a member's data"; }
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(own.c_str(), 0600), 0);
        const FileState ownBefore = StateOf(own);
        ASSERT_TRUE(c.plant());
        struct stat planted {};
        ASSERT_EQ(lstat(file.c_str(), &planted) == 0, std::string(c.what) != "free name");

        EXPECT_EQ(dev::KeepDeviceMutexName(path), c.result);
        struct stat st {};
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        if (c.made) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, getegid());
            EXPECT_EQ(st.st_mode & 07777, 0660u);
            EXPECT_EQ(st.st_size, 0);
        } else {
            EXPECT_EQ(st.st_ino, planted.st_ino);
        }
        // Nothing a member put there changed; his folder is kept aside.
        if (access(own.c_str(), F_OK) == 0) {
            EXPECT_EQ(StateOf(own), ownBefore);
        }
        size_t aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            if (e.path().filename().string().rfind("kvsoft.aside.", 0) != 0) continue;
            ++aside;
            EXPECT_TRUE(std::filesystem::exists(e.path() / "inside"));
            std::filesystem::remove_all(e.path());
        }
        EXPECT_EQ(aside, std::string(c.what) == "folder" ? 1u : 0u);
        // Kept now: a second look changes nothing.
        EXPECT_EQ(dev::KeepDeviceMutexName(path),
                  c.result == dev::MutexName::Failed ? c.result : dev::MutexName::Kept);
        if (c.made) {
            kv::plat::NamedMutex m;
            ASSERT_EQ(dev::OpenDeviceMutex(path, m, false), kv::plat::OpenResult::Opened);
            EXPECT_EQ(m.Wait(0), kv::plat::WaitResult::Acquired);
            EXPECT_TRUE(m.Release());
        }
        if (openOwn >= 0) close(openOwn);
        openOwn = -1;
        unlink(file.c_str());
        unlink(own.c_str());
    }
}

// Any other lock folder is not the service's to keep.
TEST_F(DeviceMutexNameTest, OnlyARootFolderThatMembersMayWriteIsKept) {
    const std::string path = "\\\\?\\usb#vid_347a&pid_1007#elsewhere#";
    const std::string file = dev::DeviceMutexFile(path);
    const std::pair<uid_t, mode_t> folders[] = {{0, 0700}, {0, 0750}, {0, 02770}, {65534, 03770}};
    for (const auto& [owner, mode] : folders) {
        SCOPED_TRACE(std::to_string(owner) + " " + std::to_string(mode));
        ASSERT_EQ(chown(locks_.path().c_str(), owner, -1), 0);
        ASSERT_EQ(chmod(locks_.path().c_str(), mode), 0);
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        EXPECT_EQ(dev::KeepDeviceMutexName(path), dev::MutexName::Elsewhere);
        struct stat st {};
        EXPECT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        unlink(file.c_str());
    }
    ASSERT_EQ(chown(locks_.path().c_str(), 0, -1), 0);
}

}  // namespace

// Passed files on a local socket: a look at a packet takes at most a copy
// of its one file, tells when more came, closes nothing, and leaves the
// packet in place until it is dropped; a connection is closed where it is
// let go only when no file waits in it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "platform/local_socket.h"
#include "refuse_syscall.h"
#include "temp_folder.h"

namespace {

// Sends bytes with `files` open files of /dev/null passed along.
void SendWithFiles(int fd, const char* text, int files) {
    std::vector<int> fds;
    for (int i = 0; i < files; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    iovec io{const_cast<char*>(text), std::strlen(text)};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (files > 0 ? files : 1)));
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    if (files > 0) {
        m.msg_control = control.data();
        m.msg_controllen = CMSG_SPACE(sizeof(int) * files);
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * files);
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * files);
    }
    ASSERT_EQ(sendmsg(fd, &m, 0), static_cast<ssize_t>(io.iov_len));
    for (int f : fds) close(f);
}

// Whether fd is an open descriptor of this process.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(LocalSocket, PeekTakesOneFileAndLeavesThePacket) {
    struct Case {
        int files;
        bool taken;
        bool more;
    };
    for (const Case& c :
         {Case{0, false, false}, Case{1, true, false}, Case{2, true, true}, Case{5, true, true}}) {
        SCOPED_TRACE(c.files);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        SendWithFiles(pair[0], "first", c.files);
        SendWithFiles(pair[0], "second", 0);
        char buf[16] = {};
        bool truncated = true;
        int error = 0;
        kv::plat::PacketFiles files;
        ASSERT_EQ(kv::plat::PeekPacket(pair[1], buf, sizeof buf, &truncated, &error, &files), 5);
        EXPECT_EQ(std::string(buf, 5), "first");
        EXPECT_FALSE(truncated);
        EXPECT_EQ(files.taken >= 0, c.taken);
        EXPECT_EQ(files.more, c.more);
        if (files.taken >= 0) {
            EXPECT_EQ(fcntl(files.taken, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
            close(files.taken);
        }
        // Still there until dropped; then the next one.
        kv::plat::PacketFiles again;
        ASSERT_EQ(kv::plat::PeekPacket(pair[1], buf, sizeof buf, &truncated, &error, &again), 5);
        if (again.taken >= 0) close(again.taken);
        ASSERT_TRUE(kv::plat::DropPacket(pair[1]));
        ASSERT_EQ(kv::plat::ReceivePacket(pair[1], buf, sizeof buf, 0, &truncated, &error), 6);
        EXPECT_EQ(std::string(buf, 6), "second");
        // Nothing waits any more; a gone peer reads as the end.
        EXPECT_EQ(kv::plat::PeekPacket(pair[1], buf, sizeof buf, &truncated, &error, &files), -1);
        EXPECT_EQ(error, ETIMEDOUT);
        close(pair[0]);
        EXPECT_EQ(kv::plat::PeekPacket(pair[1], buf, sizeof buf, &truncated, &error, &files), 0);
        close(pair[1]);
    }
}

// A look installs at most the one copy it hands over: none of a packet's
// other files is installed and closed on the caller's thread (a close of a
// file of a FUSE mount waits for its server, whichever copy it is).
TEST(LocalSocket, PeekClosesNothing) {
    EXPECT_EQ(
        kv_test::InChild([] {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return 1;
            SendWithFiles(pair[0], "first", 3);
            // The lowest free numbers, where the kernel installs copies.
            const int free1 = dup(0), free2 = dup(0);
            close(free1);
            close(free2);
            // From now on a close fails and leaves the descriptor open.
            if (!kv_test::RefuseSyscall(SYS_close, EPERM)) return 2;
            char buf[16];
            bool truncated = false;
            int error = 0;
            kv::plat::PacketFiles files;
            if (kv::plat::PeekPacket(pair[1], buf, sizeof buf, &truncated, &error, &files) != 5)
                return 3;
            if (files.taken != free1 || !files.more) return 4;
            return IsOpen(free2) ? 5 : 0;
        }),
        0);
}

// Shut down, a connection's queue is what it is: closed at once when no
// file waits in it (however many packets without one came first), else
// left open for a thread that may wait.
TEST(LocalSocket, ClosedAtOnceOnlyWithoutAFileQueued) {
    struct Case {
        const char* name;
        std::vector<int> packets;  // the files of each packet sent, in order
        bool peerStays;            // the peer keeps its end open
        bool closed;
    };
    const Case cases[] = {
        {"nothing sent, the peer gone", {}, false, true},
        {"nothing sent, the peer still there", {}, true, true},
        {"packets without files", {0, 0, 0}, false, true},
        {"a file after packets without", {0, 0, 1}, false, false},
        {"files, the peer still there", {2}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        int files = 0;
        for (int n : c.packets) {
            SendWithFiles(pair[0], "x", n);
            files += n;
        }
        if (!c.peerStays) close(pair[0]);
        EXPECT_EQ(kv::plat::FilesQueued(pair[1]), files);
        EXPECT_EQ(kv::plat::CloseIfNothingPassed(pair[1]), c.closed);
        EXPECT_EQ(IsOpen(pair[1]), !c.closed);
        if (c.peerStays) {
            // Shut down: the peer adds nothing more to what is queued.
            EXPECT_LT(send(pair[0], "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT), 0);
            close(pair[0]);
        }
        if (!c.closed) {
            EXPECT_EQ(kv::plat::FilesQueued(pair[1]), files);
            close(pair[1]);
        }
    }
}

// A listening socket shows under its own name only, with exactly the mode
// asked for (the simulator's sockets open to others too), and answers at
// once.
TEST(LocalSocket, ListensUnderItsNameWithTheModeAsked) {
    struct Case {
        const char* name;
        mode_t mode;
    };
    const Case cases[] = {
        {"kvsoft.k.R_SRV_SOCKET_X64", 0660},
        {"S.ctl", 0600},
        {"S.cdrom", 0666},
        {"S.hid", 0644},
        {"ends.in~", 0604},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kv_test::TempFolder folder("kvls");
        const std::string path = folder.Path(c.name);
        int error = 0;
        const int fd = kv::plat::ListenLocal(path, c.mode, &error);
        ASSERT_GE(fd, 0) << std::strerror(error);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder.path()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{c.name});
        const int client = kv::plat::ConnectLocal(path, 1000, &error);
        EXPECT_GE(client, 0) << std::strerror(error);
        if (client >= 0) close(client);
        close(fd);
    }
}

}  // namespace

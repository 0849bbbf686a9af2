// A file system of a user's own (FUSE, made by root for the test) with one
// file, "f", whose closes by root wait: the kernel asks the file system at
// every close of a descriptor of the file (FLUSH), whichever copy it is, and
// this one answers root's never (his own closes at once), until the object
// goes, which ends the file system and with it every wait. The mount is the
// user's as a mount of his own is (user_id, no allow_other): only he may use
// the file; root may close it, and may ask nothing else of it.
//
// The file system is served by a process of its own, forked while the test
// is still one thread, and only that process holds the device: the test's
// other children start from a process without threads (a child forked
// beside a thread that allocates may hang in the sanitizers' allocator for
// good), and none of them keeps the file system alive past its end.
#pragma once

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace relay_test {

class StalledFuse {
public:
    StalledFuse(uid_t uid, gid_t gid) : uid_(uid), gid_(gid) {
        dev_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (dev_ < 0) {
            absent_ = errno == ENOENT || errno == ENODEV || errno == ENXIO;
            why_ = std::string("/dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options = "fd=" + std::to_string(dev_) +
                                    ",rootmode=40755,user_id=" + std::to_string(uid) +
                                    ",group_id=" + std::to_string(gid);
        if (::mount("kvfuse", dir_.path().c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            absent_ = errno == EPERM || errno == ENODEV;
            why_ = std::string("mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            why_ = std::string("mmap: ") + std::strerror(errno);
            return;
        }
        waiting_ = new (shared) std::atomic<int>(0);
        const pid_t parent = ::getpid();
        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            Serve();
            ::_exit(0);
        }
        if (server_ < 0) why_ = std::string("fork: ") + std::strerror(errno);
        // The server's copy is the device's only one from here on.
        ::close(dev_);
        dev_ = -1;
    }
    ~StalledFuse() {
        // The file system's end (its server and the device with it): every
        // close that waits on it returns.
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        if (dev_ >= 0) ::close(dev_);
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
        if (waiting_ != nullptr) ::munmap(waiting_, sizeof(std::atomic<int>));
    }
    StalledFuse(const StalledFuse&) = delete;
    StalledFuse& operator=(const StalledFuse&) = delete;

    // "" when it serves, else why not.
    const std::string& why() const { return why_; }
    // Whether it does not serve because the machine has no FUSE for it (no
    // device, or mounting not allowed here): a case it is for is left out,
    // with why() printed.
    bool absent() const { return absent_; }
    std::string file() const { return dir_.Path("f"); }
    // Closes by root that wait so far.
    int waiting() const { return waiting_ != nullptr ? waiting_->load() : 0; }

private:
    static constexpr uint64_t kFile = 2;  // the node of "f" (1: the root)

    void Reply(uint64_t unique, int error, const void* data = nullptr, size_t n = 0) {
        std::vector<char> out(sizeof(fuse_out_header) + n);
        fuse_out_header h{static_cast<uint32_t>(out.size()), -error, unique};
        std::memcpy(out.data(), &h, sizeof h);
        if (n != 0) std::memcpy(out.data() + sizeof h, data, n);
        (void)!::write(dev_, out.data(), out.size());
    }
    fuse_attr Attr(uint64_t node) const {
        fuse_attr a{};
        a.ino = node;
        a.mode = node == kFile ? (S_IFREG | 0600) : (S_IFDIR | 0755);
        a.nlink = node == kFile ? 1 : 2;
        a.uid = uid_;
        a.gid = gid_;
        a.blksize = 4096;
        return a;
    }
    void Serve() {
        std::vector<char> buf(FUSE_MIN_READ_BUFFER + 128 * 1024);
        for (;;) {
            const ssize_t got = ::read(dev_, buf.data(), buf.size());
            if (got < 0 && errno == ENODEV) return;  // the mount is gone
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
            fuse_in_header in;
            std::memcpy(&in, buf.data(), sizeof in);
            const char* arg = buf.data() + sizeof in;
            switch (in.opcode) {
                case FUSE_INIT: {
                    fuse_init_in init;
                    std::memcpy(&init, arg, sizeof init);
                    fuse_init_out out{};
                    out.major = FUSE_KERNEL_VERSION;
                    out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
                    out.max_readahead = init.max_readahead;
                    out.max_background = 16;
                    out.congestion_threshold = 12;
                    out.max_write = 4096;
                    out.time_gran = 1;
                    Reply(in.unique, 0, &out, sizeof out);
                    break;
                }
                case FUSE_LOOKUP:
                    if (in.nodeid == FUSE_ROOT_ID && std::strcmp(arg, "f") == 0) {
                        fuse_entry_out e{};
                        e.nodeid = kFile;
                        e.attr = Attr(kFile);
                        Reply(in.unique, 0, &e, sizeof e);
                    } else {
                        Reply(in.unique, ENOENT);
                    }
                    break;
                case FUSE_GETATTR: {
                    fuse_attr_out a{};
                    a.attr = Attr(in.nodeid);
                    Reply(in.unique, 0, &a, sizeof a);
                    break;
                }
                case FUSE_OPEN: {
                    fuse_open_out o{};
                    o.fh = 1;
                    Reply(in.unique, 0, &o, sizeof o);
                    break;
                }
                case FUSE_FLUSH:
                    if (in.uid == 0)
                        ++*waiting_;  // never answered
                    else
                        Reply(in.unique, 0);
                    break;
                case FUSE_RELEASE:
                    Reply(in.unique, 0);
                    break;
                case FUSE_FORGET:
                case FUSE_BATCH_FORGET:
                case FUSE_INTERRUPT:
                    break;  // no answer is due
                default:
                    Reply(in.unique, ENOSYS);
                    break;
            }
        }
    }

    uid_t uid_;
    gid_t gid_;
    kv_test::TempFolder dir_{"kvfuse", 0755};
    int dev_ = -1;
    bool mounted_ = false;
    pid_t server_ = -1;
    std::string why_;
    bool absent_ = false;
    std::atomic<int>* waiting_ = nullptr;  // shared with the server
};

// A user's stalled file system for a test case that needs one; nullptr where
// it does not serve: the case is left out (and says so) when the machine has
// no FUSE for it, and fails for any other reason.
inline std::unique_ptr<StalledFuse> MountStalledFuse(uid_t uid, gid_t gid) {
    auto mount = std::make_unique<StalledFuse>(uid, gid);
    if (mount->why().empty()) return mount;
    if (mount->absent())
        std::printf("FUSE cases left out: %s\n", mount->why().c_str());
    else
        ADD_FAILURE() << "FUSE mount: " << mount->why();
    return nullptr;
}

}  // namespace relay_test

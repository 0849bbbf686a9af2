/*
 * Sends a notice record to the users' management tools over their notify sockets. NoticeTargets
 * picks the uids; NotifyAllTools forks one child per uid, and each child (after becoming that
 * user, when running as root) connects and sends one record. The parent reaps the children, counts
 * those that exited 0, and kills any still running at the deadline or on cancel. ToolNotifier
 * feeds commands from a queue to NotifyAllTools on its own thread, and its destructor's stop_ also
 * cancels a send under way.
 */
#include "BrenvoService/tool_notice.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/notify_socket.h"
#include "platform/debug_out.h"
#include "platform/user_account.h"

namespace srv {
namespace {

// Takes only one to ten decimal digits with a value below 0xFFFFFFFF: "1000" gives 1000, while "",
// "12a" and "4294967295" are refused.
bool ParseUidName(const char* s, std::uint32_t* uid) {
    std::uint64_t v = 0;
    std::size_t n = 0;
    for (; s[n] != '\0'; ++n) {
        if (s[n] < '0' || s[n] > '9' || n >= 10) return false;
        v = v * 10 + static_cast<unsigned>(s[n] - '0');
    }
    if (n == 0 || v >= 0xFFFFFFFFull) return false;
    *uid = static_cast<std::uint32_t>(v);
    return true;
}

// Appends a slash so that names can be joined directly; an empty folder becomes "/".
std::string Folder(const std::string& runtimeFolder) {
    std::string f = runtimeFolder;
    if (f.empty() || f.back() != '/') f += '/';
    return f;
}

struct Target {
    std::uint32_t uid = 0;
    kv::plat::UserAccount account;
    bool drop = false;
    sockaddr_un addr{};
    pid_t pid = -1;
};

// The child's part: only system calls.
[[noreturn]] void SendChild(const Target& t, const std::uint8_t* record) {
    // Each failing step exits with its own nonzero code, and NotifyAllTools counts only exit 0 as
    // delivered. Dropping to the user comes first, so the connect runs with that user's rights.
    if (t.drop && kv::plat::DropToUser(t.account) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(3);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) != 0) ::_exit(4);
    if (::send(fd, record, kv::notify::kRecordSize, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kv::notify::kRecordSize))
        ::_exit(5);
    ::close(fd);
    ::_exit(0);
}

}  // namespace

std::vector<std::uint32_t> NoticeTargets(const std::string& runtimeFolder) {
    std::vector<std::uint32_t> uids;
    const std::uint32_t me = static_cast<std::uint32_t>(::geteuid());
    if (me != 0) {
        uids.push_back(me);
        return uids;
    }
    const std::string base = Folder(runtimeFolder);
    DIR* d = ::opendir(base.c_str());
    if (d == nullptr) return uids;
    while (dirent* e = ::readdir(d)) {
        std::uint32_t uid = 0;
        if (!ParseUidName(e->d_name, &uid)) continue;
        struct stat st {};
        // lstat does not follow a symlink, and the entry must be a folder owned by the uid its
        // name gives.
        if (::lstat((base + e->d_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != uid)
            continue;
        uids.push_back(uid);
        if (uids.size() >= 1024) break;
    }
    ::closedir(d);
    std::sort(uids.begin(), uids.end());
    return uids;
}

int NotifyAllTools(const std::string& runtimeFolder, std::uint32_t command, int timeoutMs,
                   const std::atomic<bool>* cancel) {
    const bool root = ::geteuid() == 0;
    std::vector<Target> targets;
    for (std::uint32_t uid : NoticeTargets(runtimeFolder)) {
        Target t;
        t.uid = uid;
        if (root) {
            if (!kv::plat::LookupUser(uid, &t.account)) continue;  // no such user: nobody to tell
            t.drop = true;
        }
        const std::string path =
            Folder(runtimeFolder) + std::to_string(uid) + "/kvsoft/" + kv::notify::kSocketName;
        // A path that would leave no room for the terminating zero is skipped; addr was
        // zero-filled, so the copied path stays terminated.
        if (path.size() >= sizeof t.addr.sun_path) continue;
        t.addr.sun_family = AF_UNIX;
        std::memcpy(t.addr.sun_path, path.data(), path.size());
        targets.push_back(std::move(t));
    }
    std::uint8_t record[kv::notify::kRecordSize];
    kv::notify::EncodeRecord({command, 0}, record);
    for (Target& t : targets) {
        // A failed fork leaves pid at -1, so that target is neither waited for nor counted.
        t.pid = ::fork();
        if (t.pid == 0) SendChild(t, record);
    }
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int delivered = 0;
    std::size_t open = 0;
    for (const Target& t : targets) open += t.pid > 0 ? 1 : 0;
    while (open > 0) {
        // Once late, every remaining child is killed and waited for with blocking waitpid, so the
        // loop ends within that pass.
        const bool late = Clock::now() >= end || (cancel != nullptr && cancel->load());
        for (Target& t : targets) {
            if (t.pid <= 0) continue;
            if (late) ::kill(t.pid, SIGKILL);
            int status = 0;
            pid_t r = ::waitpid(t.pid, &status, late ? 0 : WNOHANG);
            // A child is done when it has been reaped, or when waitpid fails for any reason other
            // than EINTR.
            if (r == t.pid || (r < 0 && errno != EINTR)) {
                if (r == t.pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++delivered;
                t.pid = -1;
                --open;
            }
        }
        if (open > 0) ::usleep(2000);
    }
    return delivered;
}

ToolNotifier::ToolNotifier(std::string runtimeFolder) : runtimeFolder_(std::move(runtimeFolder)) {
    thread_ = std::thread([this] { Run(); });
}

ToolNotifier::~ToolNotifier() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ToolNotifier::Post(std::uint32_t command) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // A command already pending is not queued a second time.
        if (std::find(pending_.begin(), pending_.end(), command) != pending_.end()) return;
        pending_.push_back(command);
    }
    wake_.notify_one();
}

void ToolNotifier::Run() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        wake_.wait(g, [this] { return stop_.load() || !pending_.empty(); });
        if (stop_) return;
        const std::uint32_t command = pending_.front();
        pending_.pop_front();
        // The lock is released during the send so that Post never waits for it; stop_ is passed as
        // the cancel flag.
        g.unlock();
        NotifyAllTools(runtimeFolder_, command, 1000, &stop_);
        g.lock();
    }
}

}  // namespace srv

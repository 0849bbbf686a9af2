// Arrival and removal of tokens.
//
// Simulated tokens: inotify on the token folder. A token arrives when its
// descriptor appears (it is written by rename after the sockets listen) and
// leaves when the descriptor goes.
//
// Real tokens: the kernel's uevent messages. They tell that something
// changed, not what the token looks like now (a token's interfaces and nodes
// come one by one), so after a burst of events has settled sysfs is read
// again and compared with what was known: a new token arrives, a vanished one
// leaves (with the paths it had), and a token whose interface paths changed
// arrives again with the new list. Only tokens with at least one interface
// node count as present.
//
// One watch waits on all sources at once.
#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "platform/device/device.h"
#include "platform/device/sim_tokens.h"
#include "platform/device/uevent.h"
#include "platform/device/watch.h"
#include "platform/debug_out.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/eintr.h"

namespace kv::plat::dev {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll timeout: 0 once it has passed, otherwise the remaining milliseconds
// clamped to the largest int, so a far deadline never becomes a negative value, which poll would
// take as waiting forever.
int MsUntil(Clock::time_point t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    if (ms <= 0) return 0;
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

// One pollable descriptor. OnReadable turns input into events or into deferred work, and DueInMs
// and OnDue let that work wait for a time, which MultiWatch folds into its poll timeout.
class Source {
public:
    virtual ~Source() = default;
    virtual int fd() const = 0;
    virtual void OnReadable(std::vector<DeviceEvent>* events) = 0;
    // Milliseconds until OnDue wants to run; -1 when nothing is pending.
    virtual int DueInMs() const { return -1; }
    virtual void OnDue(std::vector<DeviceEvent>*) {}
};

// One path per listed interface kind, in the descriptor's order; the same list goes out with the
// arrival and, from known_, with the removal.
std::vector<std::string> PathsOf(const sim::TokenDescriptor& d) {
    std::vector<std::string> paths;
    for (InterfaceKind k : d.interfaces) paths.push_back(sim::InterfacePathOf(d, k));
    return paths;
}

class FolderSource : public Source {
public:
    // Tokens already in the folder are seeded into known_, so they raise no arrival later but
    // still leave with their paths.
    FolderSource(std::string folder, int ino) : folder_(std::move(folder)), ino_(ino) {
        for (const sim::TokenDescriptor& d : sim::ScanFolder(folder_))
            known_[d.serial] = PathsOf(d);
    }
    ~FolderSource() override { ::close(ino_); }
    int fd() const override { return ino_; }

    void OnReadable(std::vector<DeviceEvent>* events) override {
        // The buffer is aligned because records are cast in place; each record is a header plus
        // len name bytes, so q advances by both.
        alignas(inotify_event) char buf[8192];
        ssize_t n = ::read(ino_, buf, sizeof buf);
        if (n <= 0) return;
        for (char* q = buf; q < buf + n;) {
            auto* ev = reinterpret_cast<inotify_event*>(q);
            q += sizeof(inotify_event) + ev->len;
            // An event about the folder itself has len 0, so its empty name fails the suffix check
            // below.
            std::string name = ev->len ? std::string(ev->name) : std::string();
            // The name needs at least one character before ".dev": "ab.dev" gives serial "ab",
            // while ".dev" alone is skipped.
            if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dev") != 0) continue;
            std::string serial = name.substr(0, name.size() - 4);
            if (!sim::IsValidSerial(serial)) continue;
            if (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)) {
                std::string text;
                sim::TokenDescriptor d;
                // Reads at most 4096 bytes, and the parsed serial must match the file name.
                if (!ReadWholeFile(folder_ + name, text, 4096) || !sim::ParseDescriptor(text, &d) ||
                    d.serial != serial)
                    continue;  // not complete yet; a later event brings it
                // A create event and a close-after-write event for the same file would otherwise
                // give two arrivals; a serial that is already known keeps its first path list.
                if (known_.count(serial)) continue;
                known_[serial] = PathsOf(d);
                events->push_back({DeviceEvent::Kind::kArrival, serial, known_[serial]});
            } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                // Only known serials leave, and they leave with the paths remembered at arrival,
                // since the file can no longer be read.
                auto it = known_.find(serial);
                if (it == known_.end()) continue;
                events->push_back({DeviceEvent::Kind::kRemoval, serial, it->second});
                known_.erase(it);
            }
        }
    }

private:
    std::string folder_;
    int ino_;
    // Serial to the paths reported at its arrival.
    std::map<std::string, std::vector<std::string>> known_;
};

class UeventSource : public Source {
public:
    // Takes ownership of fd, which the destructor closes; known_ starts as the current sysfs
    // state, so tokens already present raise no arrival.
    UeventSource(int fd, std::shared_ptr<real::RealRegistry> registry, uint32_t settle_ms,
                 uint32_t settle_max_ms)
        : fd_(fd), registry_(std::move(registry)), settle_(settle_ms), settle_max_(settle_max_ms) {
        known_ = Present();
    }
    ~UeventSource() override { ::close(fd_); }
    int fd() const override { return fd_; }

    void OnReadable(std::vector<DeviceEvent>*) override {
        // Reports nothing directly: each relevant message only restarts the settle timer. At most
        // 256 datagrams are read per call; any left keep the socket readable for the next poll.
        for (int i = 0; i < 256; ++i) {
            alignas(8) uint8_t buf[8192];
            sockaddr_nl from{};
            iovec iov{buf, sizeof buf};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // MSG_DONTWAIT makes an empty queue fail with EAGAIN, which ends the loop without
            // touching.
            const ssize_t n = RetryOnEintr([&] { return ::recvmsg(fd_, &msg, MSG_DONTWAIT); });
            if (n < 0) {
                if (errno == ENOBUFS) Touch();  // events were lost: read sysfs again
                return;
            }
            if (n == 0) return;
            // On the netlink socket only the kernel's own messages count.
            if (msg.msg_namelen >= sizeof(sockaddr_nl) && from.nl_family == AF_NETLINK &&
                from.nl_pid != 0)
                continue;
            // A truncated message cannot be parsed, so it is counted as relevant.
            if (msg.msg_flags & MSG_TRUNC) {
                Touch();
                continue;
            }
            real::Uevent ev;
            if (real::ParseUevent(buf, static_cast<size_t>(n), &ev) && real::ConcernsTokens(ev))
                Touch();
        }
    }

    // Due at the earlier of settle_ after the last message and settle_max_ after the first one of
    // the burst. With settle 200 and max 1000, messages every 100 ms keep pushing last_ forward,
    // but the rescan still comes 1000 ms after the first.
    int DueInMs() const override {
        if (!pending_) return -1;
        Clock::time_point due = std::min(last_ + std::chrono::milliseconds(settle_),
                                         first_ + std::chrono::milliseconds(settle_max_));
        return MsUntil(due);
    }

    void OnDue(std::vector<DeviceEvent>* events) override {
        // pending_ is cleared before rescanning, so a message read later starts a new burst.
        // Removals go out first, then arrivals in sysfs order; a token whose paths changed gets
        // only a new arrival, with no removal before it.
        if (!pending_ || DueInMs() != 0) return;
        pending_ = false;
        std::map<std::string, Known> now = Present();
        for (const auto& [key, k] : known_)
            if (!now.count(key)) events->push_back({DeviceEvent::Kind::kRemoval, k.name, k.paths});
        for (const std::string& key : order_) {
            // Present fills order_ together with the map, so every key here exists in now.
            const Known& k = now[key];
            auto old = known_.find(key);
            if (old == known_.end() || old->second.paths != k.paths)
                events->push_back({DeviceEvent::Kind::kArrival, k.name, k.paths});
        }
        known_ = std::move(now);
    }

private:
    // name is what events carry; paths is what rescans compare.
    struct Known {
        std::string name;
        std::vector<std::string> paths;
    };

    // first_ is set only when a burst starts; last_ moves with every message.
    void Touch() {
        Clock::time_point now = Clock::now();
        if (!pending_) first_ = now;
        last_ = now;
        pending_ = true;
    }

    // The present tokens with at least one interface node; order_ keeps their order.
    std::map<std::string, Known> Present() {
        std::map<std::string, Known> out;
        // order_ is rebuilt on every scan, so after OnDue it lists exactly the keys of known_.
        order_.clear();
        for (const real::SysfsToken& t : registry_->Tokens()) {
            std::vector<std::string> paths = real::PreferredPaths(t);
            if (paths.empty()) continue;
            std::string key = real::TokenKey(t);
            // When two tokens share a key, the first one listed by the registry wins.
            if (out.count(key)) continue;
            out[key] = {real::EventName(t), std::move(paths)};
            order_.push_back(key);
        }
        return out;
    }

    int fd_;
    std::shared_ptr<real::RealRegistry> registry_;
    uint32_t settle_, settle_max_;
    bool pending_ = false;
    Clock::time_point first_, last_;
    std::map<std::string, Known> known_;
    std::vector<std::string> order_;
};

// Polls every source plus an eventfd; p_ holds the sources' descriptors in the order of sources_,
// with the wake-up descriptor last.
class MultiWatch : public DeviceWatch {
public:
    MultiWatch(std::vector<std::unique_ptr<Source>> sources, int wake)
        : sources_(std::move(sources)), wake_(wake) {
        for (const auto& s : sources_) p_.push_back({s->fd(), POLLIN, 0});
        p_.push_back({wake_, POLLIN, 0});
    }
    ~MultiWatch() override { ::close(wake_); }

    bool Wait(uint32_t timeout_ms, std::vector<DeviceEvent>* events) override {
        events->clear();
        // 0xFFFFFFFF means wait without a deadline. Wait returns true with events, or false on
        // timeout, Cancel or a poll error; events is empty whenever it returns false.
        const bool forever = timeout_ms == 0xFFFFFFFFu;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
        std::vector<pollfd>& p = p_;
        while (true) {
            // The timeout is the smaller of the time left and the nearest due source, so a settled
            // burst is handled on time even when no new input arrives.
            int wait = forever ? -1 : MsUntil(deadline);
            for (const auto& s : sources_) {
                int due = s->DueInMs();
                if (due >= 0 && (wait < 0 || due < wait)) wait = due;
            }
            for (pollfd& q : p) q.revents = 0;
            int r = ::poll(p.data(), p.size(), wait);
            // EINTR goes round the loop again with a fresh timeout.
            if (r < 0 && errno != EINTR) return false;
            // Cancel is checked before any source is read; reading the eventfd resets its counter,
            // so only one Wait per burst of Cancels returns early.
            if (r > 0 && (p.back().revents & POLLIN)) {
                uint64_t v;
                ssize_t n = ::read(wake_, &v, sizeof v);
                (void)n;
                return false;
            }
            // Index i matches p[i] because p_ was built in the order of sources_.
            for (size_t i = 0; r > 0 && i < sources_.size(); ++i) {
                if (p[i].revents & (POLLIN | POLLERR))
                    sources_[i]->OnReadable(events);
                else if (p[i].revents & (POLLHUP | POLLNVAL))
                    p[i].fd = -1;  // a source that ended is not polled again
            }
            // Due sources run even when poll timed out (r == 0).
            for (const auto& s : sources_)
                if (s->DueInMs() == 0) s->OnDue(events);
            if (!events->empty()) return true;
            // A rescan that found no change does not end the wait; the loop continues until the
            // deadline.
            if (!forever && MsUntil(deadline) == 0) return false;
        }
    }

    // Makes the eventfd readable; a Cancel before Wait makes the next Wait return false at once.
    void Cancel() override {
        uint64_t one = 1;
        ssize_t n = ::write(wake_, &one, sizeof one);
        (void)n;
    }

private:
    std::vector<std::unique_ptr<Source>> sources_;
    int wake_;
    std::vector<pollfd> p_;  // the sources' descriptors, then the wake-up
};

// Null when the folder is missing or inotify cannot be set up; on success the inotify descriptor
// passes to the source.
std::unique_ptr<Source> FolderSourceOf(const std::string& folder) {
    if (!FolderExists(folder)) return nullptr;
    int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (ino < 0) return nullptr;
    if (inotify_add_watch(ino, folder.c_str(),
                          IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) <
        0) {
        ::close(ino);
        return nullptr;
    }
    return std::make_unique<FolderSource>(folder, ino);
}

// A non-blocking netlink socket for kernel uevents, or -1 on failure.
int UeventSocket() {
    int fd =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;  // the kernel's own broadcast
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Null when there are no sources or no eventfd; either way the sources and their descriptors are
// then destroyed.
std::unique_ptr<DeviceWatch> Combine(std::vector<std::unique_ptr<Source>> sources) {
    if (sources.empty()) return nullptr;
    int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    return std::make_unique<MultiWatch>(std::move(sources), wake);
}

}  // namespace

// Null when the folder cannot be watched.
std::unique_ptr<DeviceWatch> CreateFolderWatch(const std::string& folder) {
    std::vector<std::unique_ptr<Source>> sources;
    if (auto s = FolderSourceOf(folder)) sources.push_back(std::move(s));
    return Combine(std::move(sources));
}

// Ownership of fd passes to the source; a negative fd, such as a failed UeventSocket, gives null.
std::unique_ptr<DeviceWatch> CreateUeventWatchOnFd(int fd,
                                                   std::shared_ptr<real::RealRegistry> registry,
                                                   uint32_t settle_ms, uint32_t settle_max_ms) {
    if (fd < 0) return nullptr;
    std::vector<std::unique_ptr<Source>> sources;
    sources.push_back(
        std::make_unique<UeventSource>(fd, std::move(registry), settle_ms, settle_max_ms));
    return Combine(std::move(sources));
}

std::unique_ptr<DeviceWatch> CreateUeventWatch(std::shared_ptr<real::RealRegistry> registry) {
    return CreateUeventWatchOnFd(UeventSocket(), std::move(registry), kUeventSettleMs,
                                 kUeventSettleMaxMs);
}

// Each source is optional; the result is null only when neither could be set up.
std::unique_ptr<DeviceWatch> CreateDeviceWatch() {
    std::vector<std::unique_ptr<Source>> sources;
    // A found token folder that is not the user's own is not watched (nor read).
    std::string problem;
    const std::string folder = UsableTokenFolder(false, &problem);
    if (folder.empty())
        DebugOutput("device watch: " + problem + "\n");
    else if (auto s = FolderSourceOf(folder))
        sources.push_back(std::move(s));
    int fd = UeventSocket();
    if (fd >= 0)
        sources.push_back(std::make_unique<UeventSource>(fd, std::make_shared<real::RealRegistry>(),
                                                         kUeventSettleMs, kUeventSettleMaxMs));
    return Combine(std::move(sources));
}

}  // namespace kv::plat::dev

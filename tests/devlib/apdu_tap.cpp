/*
 * Stands between the device library and one simulated token's HID socket, presenting a copy of the
 * token's descriptor that offers only HID. The constructor publishes the descriptor and a
 * listening socket in the tap's folder, then starts run() on its own thread. For each client it
 * accepts, run() opens its own connection to the simulator and relays packets one for one. Along
 * the way it records each command APDU and lets the replace hook answer a command itself, or the
 * alter hook rewrite a finished answer. seen_ and both hooks are shared with the test thread under
 * lock_, and the destructor stops the thread through the wake pipe before removing the files.
 */
#include "apdu_tap.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace devlib_test {

namespace {

// Receive buffer size for one packet. A larger SEQPACKET message does not fit this buffer, so recv
// returns only its first 64 KiB.
constexpr size_t kMaxMessage = 65536;

int ConnectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most size-1 bytes, so the zeroed address keeps its terminator. A longer path is
    // cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request upstream and its reply; false when the simulator is gone.
bool Ask(int fd, const Bytes& req, Bytes* reply) {
    // MSG_NOSIGNAL makes a closed simulator socket return an error here instead of raising
    // SIGPIPE.
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return false;
    reply->resize(kMaxMessage);
    ssize_t n = recv(fd, reply->data(), reply->size(), 0);
    // Zero means the simulator closed its end, and a negative value is an error; both count as the
    // simulator being gone.
    if (n <= 0) return false;
    reply->resize(static_cast<size_t>(n));
    return true;
}

// Lowercase hex, two digits per byte, so the serial "AB" gives "4142".
std::string Hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

// A feature report of len bytes carrying a finished answer: [0]["KVR"][len][answer];
// all zeros when the answer does not fit.
Bytes AnswerReport(size_t len, const Bytes& ans) {
    Bytes report(len, 0);
    // Needs six header bytes before the answer. A 64-byte report carries answers of up to 58
    // bytes; anything longer leaves the report all zeros.
    if (len >= 6 + ans.size()) {
        report[1] = 'K';
        report[2] = 'V';
        report[3] = 'R';
        report[4] = static_cast<uint8_t>(ans.size() >> 8);
        report[5] = static_cast<uint8_t>(ans.size());
        std::copy(ans.begin(), ans.end(), report.begin() + 6);
    }
    return report;
}

}  // namespace

ApduTap::ApduTap(const std::string& simTokenDir, const std::string& parentDir,
                 const std::string& serial)
    : dir_(parentDir + "/tap"), simSocket_(simTokenDir + "/" + serial + ".hid"), serial_(serial) {
    mkdir(dir_.c_str(), 0700);
    std::ifstream in(simTokenDir + "/" + serial + ".dev");
    std::stringstream desc;
    std::string line;
    while (std::getline(in, line))
        desc << (line.rfind("interfaces=", 0) == 0 ? "interfaces=hid" : line) << "\n";
    // With no descriptor file (or an empty one), no socket is made and ok_ stays false.
    if (desc.str().empty()) return;

    listenFd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string sock = dir_ + "/" + serial + ".hid";
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    // Removes a socket left from an earlier run, so bind does not fail on an existing path.
    unlink(sock.c_str());
    if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listenFd_, 8) != 0 || pipe(wakeFd_) != 0)
        return;
    {
        std::ofstream out(dir_ + "/" + serial + ".dev.tmp");
        out << desc.str();
    }
    // The descriptor appears only after the socket is listening. Writing it to a temporary file
    // and renaming it means a reader never sees it half written.
    if (rename((dir_ + "/" + serial + ".dev.tmp").c_str(),
               (dir_ + "/" + serial + ".dev").c_str()) != 0)
        return;
    ok_ = true;
    thread_ = std::thread([this] { run(); });
}

ApduTap::~ApduTap() {
    if (thread_.joinable()) {
        char c = 1;
        (void)!write(wakeFd_[1], &c, 1);
        thread_.join();
    }
    unlink((dir_ + "/" + serial_ + ".dev").c_str());
    unlink((dir_ + "/" + serial_ + ".hid").c_str());
    if (listenFd_ >= 0) close(listenFd_);
    for (int fd : wakeFd_)
        if (fd >= 0) close(fd);
    rmdir(dir_.c_str());
}

std::string ApduTap::hidPath() const {
    return "\\\\?\\hid#vid_347a&pid_1007#" + Hex(serial_) +
           "&0#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

std::vector<Bytes> ApduTap::commands() {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

void ApduTap::clear() {
    std::lock_guard<std::mutex> g(lock_);
    seen_.clear();
}

void ApduTap::setReplace(std::function<std::optional<Bytes>(const Bytes&)> f) {
    std::lock_guard<std::mutex> g(lock_);
    replace_ = std::move(f);
}

void ApduTap::setAlter(std::function<void(const Bytes&, Bytes&)> f) {
    std::lock_guard<std::mutex> g(lock_);
    alter_ = std::move(f);
}

void ApduTap::run() {
    struct Conn {
        int up = -1;
        std::optional<Bytes> pending;  // a replaced answer waiting for its GetFeature
        Bytes lastApdu;
    };
    std::map<int, Conn> conns;
    auto drop = [&](int fd) {
        close(conns[fd].up);
        close(fd);
        conns.erase(fd);
    };
    for (;;) {
        std::vector<pollfd> fds = {{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
        // A failed poll, such as one cut short by a signal, is retried.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        // The wake pipe is checked before any accept or read, so shutdown takes priority over
        // pending traffic.
        if (fds[0].revents) break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int up = ConnectTo(simSocket_);
                // With no simulator to reach, the client is closed right away, and the library
                // sees the device fail.
                if (up < 0) {
                    close(fd);
                } else {
                    conns[fd].up = up;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            Conn& c = conns[fd];
            Bytes req(kMaxMessage);
            ssize_t n = recv(fd, req.data(), req.size(), 0);
            if (n <= 0) {
                drop(fd);
                continue;
            }
            req.resize(static_cast<size_t>(n));
            Bytes reply;
            if (req[0] == 'S' && req.size() >= 7 && req[2] == 'K' && req[3] == 'V' &&
                req[4] == 'S') {
                // Length is big-endian in bytes 5 and 6. It is cut to the bytes actually received,
                // so a claimed length of 300 with 10 bytes after the header takes 10.
                size_t len = (size_t{req[5]} << 8) | req[6];
                Bytes apdu(req.begin() + 7, req.begin() + 7 + std::min(len, req.size() - 7));
                std::function<std::optional<Bytes>(const Bytes&)> replace;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    seen_.push_back(apdu);
                    // The hook is copied under the lock and called outside it. That lets a test
                    // replace the hook while a call is still running.
                    replace = replace_;
                }
                c.lastApdu = apdu;
                c.pending.reset();
                if (replace) c.pending = replace(apdu);
                // The Disconnect marker closes both sides, so the library sees the device go away.
                if (c.pending && *c.pending == Disconnect()) {
                    drop(fd);
                    continue;
                }
                if (c.pending) {
                    // The command is kept from the simulator. A bare status byte 0 acknowledges
                    // it, and the answer waits for the next 'G'.
                    reply = {0};
                } else if (!Ask(c.up, req, &reply)) {
                    drop(fd);
                    continue;
                }
            } else if (req[0] == 'G' && c.pending) {
                // Here the length is little-endian, so bytes 0x40 0x00 ask for a 64-byte report.
                size_t len = req.size() >= 3 ? (size_t{req[1]} | (size_t{req[2]} << 8)) : 0;
                const Bytes report = AnswerReport(len, *c.pending);
                reply = {0};
                reply.insert(reply.end(), report.begin(), report.end());
                c.pending.reset();
            } else {
                if (!Ask(c.up, req, &reply)) {
                    drop(fd);
                    continue;
                }
                std::function<void(const Bytes&, Bytes&)> alter;
                {
                    std::lock_guard<std::mutex> g(lock_);
                    alter = alter_;
                }
                // A finished answer: [status][0]["KVR"][len][answer ...].
                if (req[0] == 'G' && alter && reply.size() >= 7 && reply[0] == 0 &&
                    reply[2] == 'K' && reply[3] == 'V' && reply[4] == 'R') {
                    size_t len = (size_t{reply[5]} << 8) | reply[6];
                    if (7 + len <= reply.size()) {
                        Bytes ans(reply.begin() + 7, reply.begin() + 7 + len);
                        alter(c.lastApdu, ans);
                        // The report keeps the original reply's size. If the hook makes the answer
                        // too long for it, AnswerReport returns zeros.
                        const Bytes report = AnswerReport(reply.size() - 1, ans);
                        reply.resize(1);
                        reply.insert(reply.end(), report.begin(), report.end());
                    }
                }
            }
            send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }
    // Closes the connections still open when the wake pipe stopped the loop.
    for (auto& [fd, c] : conns) {
        close(c.up);
        close(fd);
    }
}

}  // namespace devlib_test

/*
 * Serves simulated tokens over local sockets in one folder: each token always has a control socket
 * SERIAL.ctl and, while inserted, one listening socket per interface it has plus a SERIAL.dev
 * descriptor file. A single epoll set watches a wake-up pipe, every listener and every connection,
 * and a Watch record maps each ready descriptor back to its token and slot. serveOnce accepts
 * connections or passes a packet to serveRequest, which dispatches to onControl, hidRequest or
 * scsiRequest; the latter two feed the token's ChipOs and keep its answer in InterfaceState until
 * it is fetched. run loops until every token has quit, and stop wakes the loop through the pipe so
 * that all tokens quit.
 */
#include "token_sim/server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sstream>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/device/device_mutex.h"
#include "platform/device/sim_tokens.h"
#include "platform/device/text_num.h"
#include "platform/local_socket.h"
#include "token_sim/sim_os.h"
#include "token_sim/writer_kill.h"

namespace kv::sim {

namespace {

// Passed to acceptConnection for every accepted interface or control connection.
constexpr int kSendTimeoutMs = 2000;
constexpr int kListenBacklog = 16;
constexpr uint8_t kScsiGood = 0;
constexpr uint8_t kScsiCheck = 2;
// A SCSI request is handed to the chip only when its CDB starts with these bytes; any other CDB
// gets check status.
constexpr uint8_t kVendorCdb[6] = {0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02};

// A slot indexes listenFd, conns and kSuffix. The first three also index kIfaceBit and socketMode;
// the control slot has no interface bit and exists whether or not the token is inserted.
enum IfaceSlot { kSlotCdrom = 0, kSlotHid = 1, kSlotDisk = 2, kSlotControl = 3 };
const char* const kSuffix[4] = {".cdrom", ".hid", ".disk", ".ctl"};
const uint8_t kIfaceBit[3] = {kIfCdrom, kIfHid, kIfDisk};

// Only one server receives signals: handleSignals sets it and that server's destructor clears it.
Server* g_signalTarget = nullptr;

// Only writes one byte to the wake-up pipe, and write may be called from a signal handler.
void onSignal(int) {
    if (g_signalTarget) g_signalTarget->stop();
}

// Little-endian: put16(0x1234) appends 34 12, and get16 reads it back the same way.
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, uint16_t(v));
    put16(b, uint16_t(v >> 16));
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) | uint32_t(get16(p + 2)) << 16; }

// High byte first: 0x9000 gives 90 00.
Bytes statusWordOnly(uint16_t s) { return Bytes{uint8_t(s >> 8), uint8_t(s)}; }

// The token's DeviceMutex files, made by the simulator (the token's owner)
// as the token arrives, where others may write the token folder too: there
// nobody but the token's makers may make them (nothing is made in a folder
// of the simulator's own). One that somebody linked elsewhere is renewed.
void keepMutexNames(const std::string& dir, const TokenState& s) {
    namespace dev = kv::plat::dev;
    // The descriptor is filled only so that the interface paths can be named the way clients name
    // them.
    dev::sim::TokenDescriptor d;
    d.serial = s.serial;
    d.vid = kTokenVid;
    d.pid = kTokenPid;
    const dev::InterfaceKind kinds[3] = {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kHid,
                                         dev::InterfaceKind::kDisk};
    for (int i = 0; i < 3; ++i) {
        if (!(s.interfaces & kIfaceBit[i])) continue;
        const std::string path = dev::AsciiLower(dev::sim::InterfacePathOf(d, kinds[i]));
        // A failure is reported and the insertion goes on; the token is still served.
        if (dev::KeepDeviceMutexNameIn(dir, path, kv::plat::UserId(), true) ==
            dev::MutexName::Failed)
            std::fprintf(stderr, "kvtoken-sim: the DeviceMutex of %s cannot be made in %s\n",
                         s.serial.c_str(), dir.c_str());
    }
}

// Makes a socket of the given mode listen at path (its name shows only once
// it listens): "" and *fd, or the error text.
std::string listenAt(const std::string& path, unsigned mode, int* fd) {
    int error = 0;
    *fd = kv::plat::ListenLocal(path, mode, &error, kListenBacklog);
    if (*fd >= 0) return "";
    return "cannot listen on " + path + ": " + std::strerror(error);
}

}  // namespace

// Builds one HID input report of kHidReportLen bytes: zero at 0, "KVR" at 1..3, the big-endian
// answer length at 4..5, then the answer. An answer that does not fit after the 6-byte header is
// replaced by the wrong-length status word. Faults alter only the announced length: Short
// announces one byte fewer than is copied, and Overlong announces kHidReportLen - 5, one byte more
// than the report holds after its header.
Bytes hidAnswerReport(const Bytes& answer, Fault fault) {
    static const Bytes kTooLong = statusWordOnly(sw::kWrongLength);
    const Bytes& ans = answer.size() + 6 > kHidReportLen ? kTooLong : answer;
    Bytes r(kHidReportLen, 0);
    r[1] = 'K';
    r[2] = 'V';
    r[3] = 'R';
    size_t len = ans.size();
    if (fault == Fault::Short) len -= 1;                    // one byte too short
    if (fault == Fault::Overlong) len = kHidReportLen - 5;  // reaches beyond the report
    r[4] = uint8_t(len >> 8);
    r[5] = uint8_t(len);
    std::copy(ans.begin(), ans.end(), r.begin() + 6);
    return r;
}

// One length byte, then the answer; an answer over 255 bytes becomes the wrong-length status word.
// Example: answer 90 00 gives 02 90 00; with Short it gives 02 90, and with Overlong FF 90 00.
Bytes scsiAnswerData(const Bytes& answer, Fault fault) {
    static const Bytes kTooLong = statusWordOnly(sw::kWrongLength);
    const Bytes& ans = answer.size() > 255 ? kTooLong : answer;
    Bytes d;
    d.reserve(1 + ans.size());
    d.push_back(uint8_t(ans.size()));
    d.insert(d.end(), ans.begin(), ans.end());
    if (fault == Fault::Short) {
        d.pop_back();  // the transfer ends one byte before the announced answer
    } else if (fault == Fault::Overlong) {
        // When the length byte is already 255 it cannot grow, so the last byte is dropped instead
        // and the announced 255 still exceeds what follows.
        if (d[0] == 255)
            d.pop_back();
        else
            d[0] = 255;  // announces more bytes than the transfer carries
    }
    return d;
}

// Everything served for one image. cos works on state, a listenFd entry is -1 while that socket is
// closed, and socketMode survives removal so a chmod holds for later insertions.
struct Server::Token {
    std::string image;
    TokenState state;
    std::unique_ptr<ChipOs> cos;
    // True while the interface sockets and the descriptor exist; insert and remove keep this in
    // step, and each is a no-op when already in the wanted state.
    bool inserted = false;
    // Set by quit; run drops the token at the top of its next loop.
    bool quitting = false;
    int listenFd[4] = {-1, -1, -1, -1};
    std::vector<int> conns[4];
    unsigned socketMode[3] = {0600, 0600, 0600};
    InterfaceState io;
    WriterKill writerKill;
    bool diskFull = false;  // test hook "disk full": saves fail
};

// A descriptor in the wait set: what it belongs to.
struct Server::Watch {
    Token* token = nullptr;  // null: the wake-up pipe
    int slot = 0;
    bool listener = false;
    int fd = -1;
};

// If the pipe cannot be made, both ends are -1: watch skips them and stop does nothing. If epoll
// cannot be made, watch adds nothing.
Server::Server(ServeOptions opt) : opt_(std::move(opt)) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    watch(nullptr, 0, false, wake_[0]);
}

// Quitting each token removes its sockets and descriptor file, so nothing is left in the folder.
Server::~Server() {
    for (auto& t : tokens_) quit(*t);
    if (g_signalTarget == this) g_signalTarget = nullptr;
    closeWatched(wake_[0]);
    os::closeFd(wake_[1]);
    os::closeFd(epoll_);
}

// The Watch is owned by watches_, keyed by descriptor, and the epoll entry points at it. It is
// kept only if the descriptor was actually added.
void Server::watch(Token* t, int slot, bool listener, int fd) {
    if (fd < 0 || epoll_ < 0) return;
    auto w = std::make_unique<Watch>();
    w->token = t;
    w->slot = slot;
    w->listener = listener;
    w->fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = w.get();
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) watches_[fd] = std::move(w);
}

// Frees the descriptor's Watch, which is why serveOnce copies a Watch before handling it.
void Server::closeWatched(int fd) {
    if (fd < 0) return;
    if (watches_.erase(fd) != 0 && epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    os::closeFd(fd);
}

// Safe to call from a signal handler or from a thread other than the one in run. The pipe is
// non-blocking, so when it is full the byte is dropped, but a wake-up is already pending.
void Server::stop() {
    if (wake_[1] >= 0) {
        char c = 'q';
        ssize_t ignored = write(wake_[1], &c, 1);
        (void)ignored;
    }
}

// With SIGPIPE ignored, sending to a connection whose peer is gone fails with an error instead of
// ending the process.
void Server::handleSignals() {
    g_signalTarget = this;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// E.g. folder /run/t, serial KVSIM0001 and ".hid" give /run/t/KVSIM0001.hid.
std::string Server::path(const Token& t, const char* suffix) const {
    return opt_.dir + "/" + t.state.serial + suffix;
}

std::string Server::addImage(const std::string& image) {
    auto t = std::make_unique<Token>();
    t->image = image;
    if (std::string e = loadImage(image, t->state); !e.empty()) return e;
    for (const auto& other : tokens_)
        if (other->state.serial == t->state.serial)
            return "two images with serial number " + t->state.serial;
    // Every socket the token may show must fit a socket address (clients
    // connect to the same names): a folder too deep is refused at once.
    for (int s = 0; s < 4; ++s) {
        // The control socket is checked always; each interface socket only when the token has that
        // interface.
        if (s != kSlotControl && !(t->state.interfaces & kIfaceBit[s])) continue;
        if (std::string e = os::socketPathProblem(path(*t, kSuffix[s])); !e.empty())
            return "cannot serve token " + t->state.serial + " in " + opt_.dir + ": " + e;
    }
    if (std::string e = os::makeFolder(opt_.dir); !e.empty()) return e;

    // A live control socket means another simulator serves this token.
    std::string ctl = path(*t, kSuffix[kSlotControl]);
    // A control socket that accepts a connection belongs to a running simulator. One that refuses
    // is a leftover and is removed so listening can succeed.
    if (os::fileExists(ctl)) {
        int probe = os::connectSeqpacket(ctl);
        if (probe >= 0) {
            os::closeFd(probe);
            return "token " + t->state.serial + " is already served by another simulator";
        }
        os::removeFile(ctl);  // left behind by a killed simulator
    }
    os::removeStaleTemporaries(image);
    os::removeStaleTemporaries(path(*t, ".dev"));
    for (unsigned& m : t->socketMode) m = opt_.socketMode;
    Token* raw = t.get();
    // ChipOs gets two callbacks: one saves the state to the image, the other asks whether the
    // image can be replaced. With the disk-full hook set, both fail without touching the file.
    // Either error is printed and returned to ChipOs.
    raw->cos = std::make_unique<ChipOs>(
        raw->state,
        [raw](const TokenState& s) {
            std::string e = raw->diskFull ? "cannot replace " + raw->image +
                                                ": No space left on device (disk full)"
                                          : saveImage(raw->image, s);
            if (!e.empty()) std::fprintf(stderr, "kvtoken-sim: %s\n", e.c_str());
            return e;
        },
        [raw] {
            std::string e = raw->diskFull ? "cannot replace " + raw->image +
                                                ": No space left on device (disk full)"
                                          : os::checkReplaceable(raw->image);
            if (!e.empty()) std::fprintf(stderr, "kvtoken-sim: %s\n", e.c_str());
            return e;
        });
    // The control socket is always 0600, whatever --socket-mode says.
    if (std::string e = listenAt(ctl, 0600, &raw->listenFd[kSlotControl]); !e.empty()) return e;
    watch(raw, kSlotControl, true, raw->listenFd[kSlotControl]);
    // The token joins tokens_ before insertion, so a failed insertion still leaves it for the
    // destructor to quit.
    tokens_.push_back(std::move(t));
    if (opt_.insert) {
        if (std::string e = insert(*raw); !e.empty()) return e;
    }
    return "";
}

// The descriptor is key=value lines; vid and pid are four lower-case hex digits, e.g. vid=1234.
std::string Server::descriptorText(const Token& t) const {
    char hex[16];
    std::ostringstream o;
    o << "serial=" << t.state.serial << "\n";
    std::snprintf(hex, sizeof hex, "%04x", kTokenVid);
    o << "vid=" << hex << "\n";
    std::snprintf(hex, sizeof hex, "%04x", kTokenPid);
    o << "pid=" << hex << "\n";
    o << "interfaces=" << interfacesText(t.state.interfaces) << "\n";
    o << "hid_report_len=" << kHidReportLen << "\n";
    o << "hid_input_len=" << kHidInputLen << "\n";
    o << "hid_output_len=" << kHidOutputLen << "\n";
    o << "pid_of_server=" << getpid() << "\n";
    return o.str();
}

// Each present interface listens with its remembered mode. On a failure, inserted is set first so
// that remove closes the sockets already made.
std::string Server::insert(Token& t) {
    if (t.inserted) return "";
    for (int s = 0; s < 3; ++s) {
        if (!(t.state.interfaces & kIfaceBit[s])) continue;
        std::string p = path(t, kSuffix[s]);
        std::string e = listenAt(p, t.socketMode[s], &t.listenFd[s]);
        watch(&t, s, true, t.listenFd[s]);
        if (!e.empty()) {
            t.inserted = true;
            remove(t);
            return e;
        }
    }
    keepMutexNames(opt_.dir, t.state);
    // The descriptor appears only once every interface socket listens.
    std::string text = descriptorText(t);
    // Written last and world-readable, so a reader that sees the descriptor finds every interface
    // socket listening.
    std::string e = os::replaceFile(path(t, ".dev"), text.data(), text.size(), 0644);
    t.inserted = true;
    if (!e.empty()) {
        remove(t);
        return e;
    }
    return "";
}

// Connections and listeners are closed and their socket files removed. The chip is power-cycled
// and answers not yet fetched are dropped, so a re-inserted token never hands out a stale answer.
void Server::remove(Token& t) {
    if (!t.inserted) return;
    // The descriptor goes first, then the interfaces.
    os::removeFile(path(t, ".dev"));
    for (int s = 0; s < 3; ++s) {
        for (int fd : t.conns[s]) closeWatched(fd);
        t.conns[s].clear();
        if (t.listenFd[s] >= 0) {
            closeWatched(t.listenFd[s]);
            t.listenFd[s] = -1;
            os::removeFile(path(t, kSuffix[s]));
        }
    }
    t.inserted = false;
    // Unplugging cuts the power.
    t.cos->powerCycle();
    t.io.hidPending.reset();
    t.io.scsiPending.reset();
}

// The token leaves in this order: interfaces and descriptor, then the control socket. Only then is
// the "ok" sent, and after it every control connection, including replyFd, is closed.
void Server::quit(Token& t, int replyFd) {
    remove(t);
    if (t.listenFd[kSlotControl] >= 0) {
        closeWatched(t.listenFd[kSlotControl]);
        t.listenFd[kSlotControl] = -1;
        os::removeFile(path(t, kSuffix[kSlotControl]));
    }
    // The reply goes out once every file of the token is gone.
    if (replyFd >= 0) os::sendPacket(replyFd, "ok", 2);
    for (int fd : t.conns[kSlotControl]) closeWatched(fd);
    t.conns[kSlotControl].clear();
    t.quitting = true;
}

// At most four words are read; "chmod hid 660" gives slot 1 with mode 0660, and a fourth word
// leaves chmod without its mode and so refused.
std::string parseControlCommand(const std::string& line, ControlCommand* out) {
    // Words are separated by white space; a command takes at most the words
    // it names (delay, fault, restart and button ignore any further words,
    // chmod refuses them).
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        w.push_back(word);
        if (w.size() > 3) break;
    }
    const std::string cmd = w.size() > 0 ? w[0] : "";
    const std::string arg = w.size() > 1 ? w[1] : "";
    using K = ControlCommand::Kind;
    ControlCommand c;
    if (cmd == "insert") {
        c.kind = K::Insert;
    } else if (cmd == "remove") {
        c.kind = K::Remove;
    } else if (cmd == "power-cycle") {
        c.kind = K::PowerCycle;
    } else if (cmd == "delay") {
        char* end = nullptr;
        long k = std::strtol(arg.c_str(), &end, 10);
        // The end pointer refuses "12x", and the empty check refuses a missing count.
        if (arg.empty() || *end || k < 0 || k > 100000) return "delay needs a poll count 0..100000";
        c.kind = K::Delay;
        c.delay = int(k);
    } else if (cmd == "fault") {
        c.kind = K::SetFault;
        if (arg == "none")
            c.fault = Fault::None;
        else if (arg == "short")
            c.fault = Fault::Short;
        else if (arg == "overlong")
            c.fault = Fault::Overlong;
        else
            return "fault none|short|overlong";
    } else if (cmd == "press" || cmd == "refuse") {
        c.kind = K::Button;
        c.button = cmd == "press" ? Button::Press : Button::Refuse;
    } else if (cmd == "restart") {
        // restart [1|2|3]: the next confirmation poll answers FF 11..FF 13.
        c.kind = K::Button;
        if (arg.empty() || arg == "1")
            c.button = Button::Restart1;
        else if (arg == "2")
            c.button = Button::Restart2;
        else if (arg == "3")
            c.button = Button::Restart3;
        else
            return "restart [1|2|3]";
    } else if (cmd == "button") {
        c.kind = K::SetButtonMode;
        if (arg == "manual")
            c.buttonMode = ButtonMode::Manual;
        else if (arg == "auto-press")
            c.buttonMode = ButtonMode::AutoPress;
        else if (arg == "auto-refuse")
            c.buttonMode = ButtonMode::AutoRefuse;
        else
            return "button manual|auto-press|auto-refuse";
    } else if (cmd == "clear") {
        c.kind = K::SetClearMode;
        if (arg == "drop-work")
            c.clearKeepsWork = false;
        else if (arg == "keep-work")
            c.clearKeepsWork = true;
        else
            return "clear drop-work|keep-work";
    } else if (cmd == "display") {
        c.kind = K::Display;
    } else if (cmd == "save") {
        c.kind = K::Save;
    } else if (cmd == "info") {
        c.kind = K::Info;
    } else if (cmd == "stats") {
        // stats [reset]: the counters, then (with reset) back to zero.
        c.kind = K::Stats;
        if (arg == "reset")
            c.reset = true;
        else if (!arg.empty())
            return "stats [reset]";
    } else if (cmd == "timing") {
        // timing [reset]: the token's crypto and persistence time, then (with
        // reset) back to zero.
        c.kind = K::Timing;
        if (arg == "reset")
            c.reset = true;
        else if (!arg.empty())
            return "timing [reset]";
    } else if (cmd == "chmod") {
        // chmod cdrom|hid|disk MODE: exactly one octal mode word, at most 0777.
        c.kind = K::Chmod;
        c.interfaceSlot = arg == "cdrom"  ? kSlotCdrom
                          : arg == "hid"  ? kSlotHid
                          : arg == "disk" ? kSlotDisk
                                          : -1;
        const std::string m = w.size() == 3 ? w[2] : "";
        char* end = nullptr;
        // Read as octal, so "660" and "0660" both mean 0660. The '-' check is needed because
        // strtoul accepts a sign.
        unsigned long mode = m.empty() ? 0 : std::strtoul(m.c_str(), &end, 8);
        if (c.interfaceSlot < 0 || m.empty() || *end || m[0] == '-' || mode > 0777)
            return "chmod cdrom|hid|disk MODE";
        c.mode = unsigned(mode);
    } else if (cmd == "quit") {
        c.kind = K::Quit;
    } else if (cmd == "kill-writer") {
        // kill-writer N: the sender of the Nth saved change from now is killed.
        char* end = nullptr;
        long n = std::strtol(arg.c_str(), &end, 10);
        if (arg.empty() || *end || n < 0 || n > 100000)
            return "kill-writer needs a write count 0..100000";
        c.kind = K::KillWriter;
        c.writes = int(n);
    } else if (cmd == "disk") {
        // disk full|ok: test hook, every save fails as on a full disk.
        if (arg != "full" && arg != "ok") return "disk full|ok";
        c.kind = K::Disk;
        c.diskFull = arg == "full";
    } else {
        return "unknown command";
    }
    *out = c;
    return "";
}

// A parse error gives "err " plus its text and changes nothing. Quit returns no bytes because quit
// has already sent its reply and closed the connection.
Bytes Server::onControl(Token& t, int fd, const std::string& line) {
    ControlCommand c;
    std::string reply = "ok";
    if (std::string e = parseControlCommand(line, &c); !e.empty()) {
        reply = "err " + e;
        return Bytes(reply.begin(), reply.end());
    }
    using K = ControlCommand::Kind;
    switch (c.kind) {
        case K::Insert:
            if (std::string e = insert(t); !e.empty()) reply = "err " + e;
            break;
        case K::Remove:
            remove(t);
            break;
        // Power-cycling also drops answers not yet fetched, as on removal.
        case K::PowerCycle:
            t.cos->powerCycle();
            t.io.hidPending.reset();
            t.io.scsiPending.reset();
            break;
        case K::Delay:
            // Delay and fault apply to the next HID command only: hidRequest uses them once and
            // clears them, and a SCSI command clears them too.
            t.io.nextDelay = c.delay;
            break;
        case K::SetFault:
            t.io.nextFault = c.fault;
            break;
        case K::Button:
            t.cos->pushButton(c.button);
            break;
        case K::SetButtonMode:
            t.cos->setButtonMode(c.buttonMode);
            break;
        case K::SetClearMode:
            t.cos->setClearKeepsWork(c.clearKeepsWork);
            break;
        case K::Display: {
            // What the token's display shows: the message of the running
            // confirmation, control characters as '.', at most 2048 bytes.
            Bytes shown = t.cos->shownMessage();
            std::string text;
            // E.g. a message "Pay\n10" shows as "Pay.10".
            for (size_t i = 0; i < shown.size() && i < 2048; ++i)
                text.push_back(shown[i] < 0x20 || shown[i] == 0x7F ? '.' : char(shown[i]));
            reply = "ok state=" + t.cos->confirmationState() +
                    " queued=" + std::to_string(t.cos->queuedButtons()) +
                    " bytes=" + std::to_string(shown.size()) + " text=" + text;
            break;
        }
        case K::Save:
            if (std::string e = saveImage(t.image, t.state); !e.empty()) reply = "err " + e;
            break;
        case K::Info: {
            char version[9];
            std::snprintf(version, sizeof version, "%02X%02X%02X%02X", t.state.version[0],
                          t.state.version[1], t.state.version[2], t.state.version[3]);
            reply = "ok serial=" + t.state.serial + " inserted=" + (t.inserted ? "1" : "0") +
                    " version=" + version +
                    " mode=" + (t.state.mode == AppMode::Multi ? "multi" : "one") +
                    " interfaces=" + interfacesText(t.state.interfaces) +
                    " generation=" + std::to_string(t.state.generation) +
                    " label=" + t.state.label();
            break;
        }
        case K::Stats:
            reply = "ok commands=" + std::to_string(t.io.commands) +
                    " requests=" + std::to_string(t.io.requests) +
                    " busy_ns=" + std::to_string(t.io.busyNs);
            // The reply is built before the reset, so it still shows the counts that are being
            // cleared.
            if (c.reset) t.io.commands = t.io.requests = t.io.busyNs = 0;
            break;
        case K::Timing:
            reply = "ok crypto_ns=" + std::to_string(t.cos->timing().cryptoNs) +
                    " persist_ns=" + std::to_string(t.cos->timing().persistNs);
            if (c.reset) t.cos->resetTiming();
            break;
        case K::Chmod:
            // Applied now and at every later insertion.
            t.socketMode[c.interfaceSlot] = c.mode;
            // A closed socket only gets its mode stored; insert applies it when the socket is
            // made.
            if (t.listenFd[c.interfaceSlot] >= 0 &&
                chmod(path(t, kSuffix[c.interfaceSlot]).c_str(), mode_t(c.mode)) != 0)
                reply = std::string("err ") + std::strerror(errno);
            break;
        case K::Quit:
            quit(t, fd);
            return {};
        case K::KillWriter:
            t.writerKill.arm(c.writes);
            break;
        case K::Disk:
            t.diskFull = c.diskFull;
            break;
    }
    return Bytes(reply.begin(), reply.end());
}

// The first byte picks the request. 'I' returns status 0 and three little-endian lengths. 'S'
// needs exactly kHidReportLen bytes after it, starting 00 'K' 'V' 'S' with a big-endian length at
// 4..5. Status 1 means wrong size; 2 means a bad header or an unknown request.
Bytes hidRequest(ChipOs& cos, InterfaceState& io, const Bytes& msg) {
    Bytes reply;
    reply.reserve(1 + kHidReportLen);
    switch (msg.empty() ? 0 : msg[0]) {
        case 'I':
            reply.push_back(0);
            put16(reply, kHidInputLen);
            put16(reply, kHidOutputLen);
            put16(reply, kHidReportLen);
            break;
        case 'S': {
            const uint8_t* r = msg.data() + 1;
            size_t n = msg.size() - 1;
            if (n != kHidReportLen) {
                reply.push_back(1);
                break;
            }
            if (r[0] != 0 || r[1] != 'K' || r[2] != 'V' || r[3] != 'S') {
                reply.push_back(2);
                break;
            }
            size_t len = size_t(r[4]) << 8 | r[5];
            // A length reaching past the report gets the wrong-length status word without calling
            // the chip.
            Bytes answer = len + 6 > n ? statusWordOnly(sw::kWrongLength) : cos.process(r + 6, len);
            ++io.commands;
            io.hidPending = hidAnswerReport(answer, io.nextFault);
            io.hidPollsLeft = io.nextDelay;
            io.nextFault = Fault::None;
            io.nextDelay = 0;
            reply.push_back(0);
            break;
        }
        // 'G' needs a little-endian length equal to kHidReportLen, else status 1 and that many
        // zero bytes. With delay 2, the first two polls get an all-zero report and the third gets
        // the answer, which is then gone.
        case 'G': {
            if (msg.size() != 3) {
                reply.push_back(1);
                break;
            }
            size_t len = get16(msg.data() + 1);
            if (len != kHidReportLen) {
                reply.assign(1 + len, 0);
                reply[0] = 1;
                break;
            }
            if (io.hidPending && io.hidPollsLeft == 0) {
                reply.reserve(1 + io.hidPending->size());
                reply.push_back(0);
                reply.insert(reply.end(), io.hidPending->begin(), io.hidPending->end());
                io.hidPending.reset();
            } else {
                if (io.hidPending) --io.hidPollsLeft;
                reply.assign(1 + len, 0);  // not ready: no "KVR"
            }
            break;
        }
        default:
            reply.push_back(2);
    }
    return reply;
}

// A request is 'X', a CDB length, the CDB, a direction byte, a little-endian 32-bit transfer
// length, then any data sent out. The reply is a status byte, a little-endian 32-bit data length,
// then the data. It starts as check status with no data, which is what every malformed request
// gets.
Bytes scsiRequest(ChipOs& cos, InterfaceState& io, const Bytes& msg) {
    // Status, length and at most one answer of 256 bytes: one allocation.
    Bytes reply;
    reply.reserve(5 + 256);
    reply.push_back(kScsiCheck);
    put32(reply, 0);
    if (msg.size() < 2 || msg[0] != 'X') return reply;
    size_t cdbLen = msg[1];
    if (msg.size() < 2 + cdbLen + 5) return reply;
    const uint8_t* cdb = msg.data() + 2;
    uint8_t direction = msg[2 + cdbLen];
    uint32_t transfer = get32(msg.data() + 3 + cdbLen);
    const uint8_t* out = msg.data() + 7 + cdbLen;
    size_t outLen = msg.size() - 7 - cdbLen;
    // Direction 1 must carry exactly transfer bytes; any other direction must carry none.
    if (direction == 1 ? outLen != transfer : outLen != 0) return reply;
    if (cdbLen < sizeof kVendorCdb || std::memcmp(cdb, kVendorCdb, sizeof kVendorCdb) != 0)
        return reply;

    if (direction == 1 && transfer > 0) {
        Bytes answer = cos.process(out, outLen);
        ++io.commands;
        io.scsiPending = scsiAnswerData(answer, io.nextFault);
        io.nextFault = Fault::None;
        io.nextDelay = 0;  // a SCSI answer is never late
        reply[0] = kScsiGood;
        return reply;
    }
    // Direction 2 fetches the kept answer once, cut to the transfer length: 5 kept bytes with
    // transfer 3 give 3 bytes, and the other 2 are lost. With nothing kept, the reply stays check
    // status.
    if (direction == 2 && io.scsiPending) {
        Bytes d = std::move(*io.scsiPending);
        io.scsiPending.reset();
        if (d.size() > transfer) d.resize(transfer);
        reply.resize(1);
        reply[0] = kScsiGood;
        put32(reply, uint32_t(d.size()));
        reply.insert(reply.end(), d.begin(), d.end());
    }
    return reply;
}

void Server::serveOnce(int timeoutMs) {
    // One wait over every descriptor, one event at a time (handling it may
    // close other watched descriptors). The wait set hands out the ready
    // descriptors in turn, a served one behind those still waiting, so every
    // connection is served in the order its requests came and the server
    // never waits while any request is there.
    epoll_event ev{};
    int rc = epoll_wait(epoll_, &ev, 1, timeoutMs);
    if (rc <= 0) return;
    // Copied, because handling may close this descriptor and free its Watch.
    const Watch w = *static_cast<Watch*>(ev.data.ptr);
    if (w.token == nullptr) {
        char buf[16];
        // The pipe is drained so that later waits do not wake again; every token quits and run
        // then returns.
        while (read(wake_[0], buf, sizeof buf) > 0) {
        }
        for (auto& t : tokens_) quit(*t);
        return;
    }
    Token& t = *w.token;
    const int slot = w.slot;
    const int fd = w.fd;
    if (w.listener) {
        int c = os::acceptConnection(fd, kSendTimeoutMs);
        if (c >= 0) {
            t.conns[slot].push_back(c);
            watch(&t, slot, false, c);
        }
        return;
    }
    serveRequest(t, slot, fd);
}

void Server::serveRequest(Token& t, int slot, int fd) {
    auto& list = t.conns[slot];
    auto forget = [&] {
        auto it = std::find(list.begin(), list.end(), fd);
        if (it != list.end()) list.erase(it);
        closeWatched(fd);
    };
    // Read without waiting: the descriptor was reported ready.
    long n = os::recvPacket(fd, msg_, true);
    // EAGAIN means nothing could be read this time, and the connection is kept. End of stream or
    // any other error closes it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        forget();
        return;
    }
    Bytes reply;
    // Kept so that writerKill can tell whether this request saved a change.
    const uint64_t generationBefore = t.state.generation;
    const auto started = std::chrono::steady_clock::now();
    try {
        reply = slot == kSlotControl ? onControl(t, fd, std::string(msg_.begin(), msg_.end()))
                : slot == kSlotHid   ? hidRequest(*t.cos, t.io, msg_)
                                     : scsiRequest(*t.cos, t.io, msg_);
    } catch (const std::exception& e) {
        // No request ends the simulator: the token keeps serving and the
        // sender gets an error (a control reply, or the interface's error).
        std::fprintf(stderr, "kvtoken-sim: request failed: %s\n", e.what());
        static const char kErr[] = "err request failed";
        reply = slot == kSlotControl ? Bytes(kErr, kErr + sizeof kErr - 1)
                : slot == kSlotHid   ? Bytes{2}
                                     : Bytes{kScsiCheck, 0, 0, 0, 0};
    }
    // msg_ is reused for every request, so it is wiped after each one.
    wipe(msg_);  // commands may carry PINs and keys
    // Only interface requests are counted and timed, including those that failed.
    if (slot != kSlotControl) {
        ++t.io.requests;
        t.io.busyNs += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
    }
    // quit has answered and closed its connections itself.
    if (std::find(list.begin(), list.end(), fd) == list.end()) return;
    // When the kill-writer hook fires, the connection is closed without a reply.
    if (slot != kSlotControl &&
        t.writerKill.afterRequest(fd, generationBefore, t.state.generation)) {
        forget();
        return;
    }
    if (!os::sendPacket(fd, reply.data(), reply.size())) forget();
}

// Quit tokens are dropped at the top of each loop; the wait has no timeout, and the loop ends with
// 0 once no token is left.
int Server::run() {
    while (true) {
        tokens_.erase(std::remove_if(tokens_.begin(), tokens_.end(),
                                     [](const auto& t) { return t->quitting; }),
                      tokens_.end());
        if (tokens_.empty()) return 0;
        serveOnce(-1);
    }
}

}  // namespace kv::sim

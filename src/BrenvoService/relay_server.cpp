#include "BrenvoService/relay_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "BrenvoService/passed_files.h"
#include "BrenvoService/service_hooks.h"
#include "BrenvoService/token_worker.h"
#include "common/log_pin_mapping.h"
#include "common/pin_cache.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/device/text_num.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/random.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;
using kv::plat::ShmResult;

namespace srv {
namespace {

constexpr std::uint16_t kTokenVid = 0x347A;
constexpr std::uint16_t kTokenPid = 0x1007;

// Status values of refused requests (Windows error numbers).
constexpr std::uint32_t kErrAccessDenied = 5;       // not a token path this service found
constexpr std::uint32_t kErrInvalidHandle = 6;      // a handle this service did not give out
constexpr std::uint32_t kErrTooManyOpen = 4;        // the handle table is full
constexpr std::uint32_t kErrInvalidParameter = 87;  // malformed request

// The worker looks at its running flag at least this often, whatever wakes
// it or not.
constexpr int kStopCheckMs = 100;

// Connections accepted and not yet taken by the relay's thread, at most,
// over all users (each a descriptor that counts in nobody's share yet): the
// acceptor waits for room beyond it. The relay's thread takes them so fast
// (one per user a round) that the kernel's queue only fills behind them
// while the relay's thread is held up; what has hung up never waits here.
constexpr std::size_t kMaxArrivals = 64;
constexpr std::size_t kAcceptPass = 64;
// Connections handed over to be closed (a file waits in each) in one pass,
// at most: each holds a descriptor outside its user's share until the
// relay's thread takes it, so a pass ends there, and the next waits until
// the relay's thread has taken them.
constexpr std::size_t kMaxCloses = 64;
constexpr int kListenBacklog = 32;

void Debug(const char* format, std::uint32_t code) {
    char line[128];
    std::snprintf(line, sizeof line, format, static_cast<unsigned>(code));
    kv::plat::DebugOutput(line);
}

// Vendor and product id from "...#vid_XXXX&pid_YYYY#..." of a USB device path.
bool UsbVidPid(const std::string& lowerPath, unsigned* vid, unsigned* pid) {
    size_t first = lowerPath.find('#');
    if (first == std::string::npos) return false;
    int used = 0;
    if (std::sscanf(lowerPath.c_str() + first + 1, "vid_%4x&pid_%4x%n", vid, pid, &used) != 2 ||
        used == 0)
        return false;
    return true;
}

// The device instance identifier of a device interface path:
// "\\?\usb#vid_..#serial#{class}" gives "usb\vid_..\serial".
std::string InstanceOf(const std::string& lowerPath) {
    std::string s = lowerPath;
    if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
    size_t last = s.rfind('#');
    if (last == std::string::npos) return {};
    s.resize(last);
    for (char& c : s)
        if (c == '#') c = '\\';
    return s;
}

// The user's LogPinMapping with SharedLogLevel 1: created, or, when it is
// there already and belongs to the user, taken over with its PIN cache.
// *created tells which: only a mapping this service made is removed again at
// its stop (another one belongs to whoever made it). Anything else under the
// mapping's name (another user's file, a folder, a socket) is removed and the
// mapping made anew. Another user's mapping is kept as a descriptor only.
bool SetUpLogPinMapping(std::uint32_t uid, kv::plat::SharedMemory& out, bool* created) {
    ShmResult r = LogPinMapping_Create(out, 1, uid);
    *created = r == ShmResult::Ok;
    if (r == ShmResult::Exists) {
        r = LogPinMapping_Open(out, uid);
        if (r == ShmResult::Refused) {
            // Not the user's cache.
            kv::plat::SharedMemory::Unlink(LogPinMapping_Folder(uid), LogPinMapping_Name(uid));
            r = LogPinMapping_Create(out, 1, uid);
            *created = r == ShmResult::Ok;
        } else if (r == ShmResult::Ok) {
            const std::int32_t one = 1;
            if (out.data() != nullptr)
                std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(out.data())).store(1);
            else
                out.WriteAt(&one, sizeof one, kSharedLogLevelOffset);
        }
    }
    return r == ShmResult::Ok;
}

// May this peer use the relay: root, the service's own user, or a member of
// the service's group (the relay group), as the kernel saw it connect.
bool MayUseRelay(int fd, std::uint32_t* uid) {
    kv::plat::PeerIdentity peer;
    if (!kv::plat::PeerOf(fd, &peer)) return false;
    *uid = peer.uid;
    return peer.uid == 0 || peer.uid == kv::plat::UserId() ||
           kv::plat::PeerInGroup(fd, kv::plat::GroupId());
}

}  // namespace

RelayServer::RelayServer(RelayConfig config) : config_(std::move(config)) {}

RelayServer::~RelayServer() { TearDown(); }

bool RelayServer::TakeInstanceLock() {
    // One service per relay name: a second one must not take the socket away
    // from the first. The folder is one only root (the service's user) may
    // write, so nobody else can hold the lock or put anything in its way.
    const std::string& rn = config_.relayName;
    std::string problem;
    folder_ = kv::plat::OwnObjectFolder(true, &problem);
    if (folder_.empty()) {
        kv::plat::DebugOutput("RelayWorker: " + problem + "\n");
        failure_ = "the relay's folder cannot be used: " + problem;
        return false;
    }
    bool busy = false;
    instance_ =
        kv::plat::HoldInstanceLock(folder_, RelayObjectFile(rn, RelayObject::InstanceLock), &busy);
    if (instance_ >= 0) return true;
    if (busy) {
        kv::plat::DebugOutput("RelayWorker: another service serves this relay name\n");
        failure_ = "another instance serves relay name \"" + rn + "\"";
    } else {
        kv::plat::DebugOutput("RelayWorker: instance lock cannot be set up\n");
        failure_ = "the instance lock of relay name \"" + rn + "\" cannot be set up";
    }
    return false;
}

bool RelayServer::SetUp() {
    if (!TakeInstanceLock()) return false;
    socketPath_ = folder_ + RelayObjectFile(config_.relayName, RelayObject::Socket);
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        // Anything but a socket under the socket's name is put out of the way
        // (only the folder's writers can have made it).
        kv::plat::SharedMemory::Unlink(
            folder_, RelayObjectName(config_.relayName, RelayObject::Socket), 'k');
        const int rc = server_.Listen(socketPath_, config_.objectMode & 0770, kListenBacklog);
        if (rc != 0) {
            Debug("RelayWorker: the relay socket cannot be set up (errno %u)\n",
                  static_cast<std::uint32_t>(rc));
            failure_ = "the relay socket " + socketPath_ + " cannot be set up";
            return false;
        }
    }
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    shared_ = std::make_shared<RelayShared>();
    arrivalsReady_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptorStop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared_->ready < 0 || arrivalsReady_ < 0 || acceptorStop_ < 0) {
        failure_ = "the relay's workers cannot be set up";
        return false;
    }
    try {
        acceptor_ = std::thread([this] { AcceptLoop(); });
    } catch (...) {
        failure_ = "the relay's acceptor cannot be started";
        return false;
    }
    UserMapping own;
    own.uid = kv::plat::UserId();
    if (!SetUpLogPinMapping(kv::plat::kCallerUid, own.mapping, &own.created)) {
        kv::plat::DebugOutput("CreateFileMapping LogPinMapping failed\n");
        return false;
    }
    std::lock_guard<std::mutex> users(usersLock_);
    logPin_.push_back(std::move(own));
    for (std::uint32_t uid : config_.mappingUsers) AddMappingLocked(uid);
    setUp_ = true;
    return true;
}

void RelayServer::StopAcceptor() {
    if (acceptor_.joinable()) {
        const std::uint64_t one = 1;
        (void)!write(acceptorStop_, &one, sizeof one);
        acceptor_.join();
    }
    std::lock_guard<std::mutex> g(arrivalsLock_);
    std::size_t n = closes_.size();
    for (const Arrival& a : closes_) shared_->passed->CloseConnection(a.uid, a.fd);
    for (const auto& [uid, queue] : waiting_) {
        n += queue.size();
        for (const Arrival& a : queue) shared_->passed->CloseConnection(a.uid, a.fd);
    }
    if (shared_) shared_->descriptors->arriving -= n;
    closes_.clear();
    waiting_.clear();
    waitingTotal_ = 0;
    for (int* fd : {&arrivalsReady_, &acceptorStop_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

void RelayServer::TearDown() {
    StopAcceptor();
    // The token workers leave after the exchange in hand; one that a token
    // keeps waiting is left behind (it holds nothing of the server's) so that
    // the stop never waits for a token.
    for (auto& [token, worker] : workers_) worker->Stop();
    const std::uint64_t deadline = kv::plat::MonotonicMs() + 500;
    for (auto& [token, worker] : workers_)
        if (!worker->WaitLeft(deadline))
            kv::plat::DebugOutput("RelayWorker: a token's thread is still in an exchange\n");
    workers_.clear();
    // The connections go first: every client learns at once that the service
    // went, and the devices opened for them are closed.
    handles_.clear();
    // (Shut down, so that a client whose request a stalled token's worker
    // still holds learns it too; the descriptor goes with its last holder.)
    for (Client& c : clients_) shutdown(c.fd, SHUT_RDWR);
    clients_.clear();
    use_.clear();
    if (spare_ >= 0) close(spare_);
    spare_ = -1;
    if (shared_) {
        std::lock_guard<std::mutex> g(shared_->lock);
        shared_->finished.clear();
    }
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        server_.Close();  // the socket's name goes with the service
    }
    {
        // The service's own PIN cache, pruned at a token's removal, keeps
        // the service's mapping open in this process: it is let go first,
        // so that the mapping goes below as it does after a run without a
        // removal. (The logs' hold is let go too, should a line have
        // looked the level up.)
        {
            std::lock_guard<std::recursive_mutex> cache(PinCacheLock());
            LogPinMapping_ForgetKeptForPinCache();
        }
        SharedLogLevel_ForgetForLog();
        std::lock_guard<std::mutex> users(usersLock_);
        for (UserMapping& m : logPin_) {
            m.mapping.Close();
            // Only a mapping this service made goes, and only when nobody has
            // it open any more and no tool the service started for its user
            // still runs (stopping the service leaves the tools running).
            if (!m.created) continue;
            if (keepMapping_ && keepMapping_(m.uid)) {
                Debug("LogPinMapping of user %u kept: the user's tool still runs\n", m.uid);
                continue;
            }
            const std::uint32_t uid = m.uid == kv::plat::UserId() ? kv::plat::kCallerUid : m.uid;
            if (!kv::plat::SharedMemory::RemoveIfUnused(LogPinMapping_Folder(uid),
                                                        LogPinMapping_Name(uid)))
                Debug("LogPinMapping of user %u kept: still in use\n", m.uid);
        }
        logPin_.clear();
        setUp_ = false;
    }
    kv::plat::DropInstanceLock(instance_, folder_,
                               RelayObjectFile(config_.relayName, RelayObject::InstanceLock));
    instance_ = -1;
}

bool RelayServer::Run(std::atomic<int>& running) {
    bool ok = false;
    try {
        ok = SetUp();
        if (ok) kv::plat::DebugOutput("RelayWorker: serving\n");
        std::vector<pollfd> fds;
        while (ok && running.load() == kWorkerRunning) {
            fds.clear();
            fds.push_back({server_.wakeFd(), POLLIN, 0});
            fds.push_back({shared_->ready, POLLIN, 0});
            fds.push_back({arrivalsReady_, POLLIN, 0});
            // A connection whose request is with a worker is watched only for
            // its end (its next request waits for the answer), unless the
            // worker answers it without handing the job back.
            for (Client& c : clients_) {
                if (c.busy && c.exchange && c.connection->flight.load() == RelayConnection::kIdle) {
                    c.busy = false;
                    c.exchange = false;
                    c.awaiting = false;
                    c.pendingOn = nullptr;
                }
                // (Not while a packet of it is still being taken elsewhere,
                // nor while its user's held-up closes fill his share.)
                const bool watch =
                    ((!c.busy && !WaitsUnread(c.uid)) || (c.exchange && !c.awaiting)) &&
                    !c.connection->draining.load();
                fds.push_back({c.fd, static_cast<short>(watch ? POLLIN : 0), 0});
            }
            // (Connections still waiting in their users' queues: no sleep.)
            const int timeout = moreWaiting_ ? 0 : kStopCheckMs;
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) usleep(1000);
            // A stop wakes the worker: it leaves without serving what came
            // with the wake-up.
            if (running.load() != kWorkerRunning) break;
            if (fds[0].revents != 0) server_.DrainWake();
            if (fds[1].revents != 0) TakeFinished();
            // One request of each connection that has one; a token's turns
            // go by user (TokenWorker). The connected clients' requests come
            // before the connections the acceptor handed over, of which each
            // round takes one per user (AcceptClients).
            const std::size_t n = fds.size() - 3;
            for (std::size_t k = 0; k < n && k < clients_.size(); ++k) {
                Client& c = clients_[k];
                const short ev = fds[3 + k].revents;
                if (ev == 0 || c.fd != fds[3 + k].fd) continue;
                if (c.busy && c.exchange && !c.awaiting && (ev & POLLIN) != 0) {
                    // The next request came before the relay's thread saw
                    // the answer go: over, or handed back when it ends.
                    int inFlight = RelayConnection::kInFlight;
                    if (c.connection->flight.compare_exchange_strong(inFlight,
                                                                     RelayConnection::kAwaited)) {
                        c.awaiting = true;
                    } else {
                        c.busy = false;
                        c.exchange = false;
                        c.pendingOn = nullptr;
                    }
                }
                if (c.busy || c.connection->draining.load() || WaitsUnread(c.uid)) {
                    if (ev & (POLLHUP | POLLERR)) c.gone = true;
                    continue;
                }
                if (!ServeOne(c)) c.gone = true;
            }
            for (std::size_t i = clients_.size(); i-- > 0;)
                if (clients_[i].gone) DropClient(i);
            if (fds[2].revents != 0 || moreWaiting_) AcceptClients();
            AnswerForTokensNotAnswering();
            ForgetIdleWorkers();
        }
    } catch (...) {
        kv::plat::DebugOutput("RelayWorker: unexpected failure\n");
        ok = false;
    }
    if (!ok && failure_.empty())
        failure_ = "the relay worker could not run (KVSOFT_DEBUG_OUTPUT=1 shows why)";
    TearDown();
    kv::plat::DebugOutput("RelayWorker: left\n");
    running.store(kWorkerLeft);
    return ok;
}

std::size_t RelayServer::DescriptorsInUse() const {
    // Every connection and device still open, also those only a token's
    // worker holds; a connection accepted but not yet counted as a client
    // is the one being checked.
    if (!shared_) return clients_.size() + handles_.size();
    return shared_->descriptors->connections.load() + shared_->descriptors->devices.load() +
           shared_->descriptors->arriving.load() + shared_->passed->Held();
}

std::size_t RelayServer::DescriptorLimit() const {
    // The limit may change while the service runs (prlimit): read again
    // now and then, not for every request.
    const std::uint64_t now = kv::plat::MonotonicMs();
    if (limit_ == 0 || now >= limitReadAt_ + kStopCheckMs || now < limitReadAt_) {
        rlimit nofile{};
        limit_ = 1024;
        if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
            limit_ = static_cast<std::size_t>(nofile.rlim_cur);
        limitReadAt_ = now;
    }
    return limit_;
}

bool RelayServer::MayTakeDescriptor(std::uint32_t uid) const {
    const std::size_t limit = DescriptorLimit();
    const std::size_t budget = limit > kOwnDescriptors + 2 * kReserveDescriptors
                                   ? limit - kOwnDescriptors
                                   : kReserveDescriptors;
    const std::size_t total = DescriptorsInUse();
    if (total + 1 > budget) return false;
    auto it = use_.find(uid);
    const std::size_t mine = (it == use_.end() ? 0 : it->second.connections + it->second.handles) +
                             (shared_ ? shared_->passed->Held(uid) : 0);
    // A user who holds only a few may use the reserve, so that one more user
    // can always be served; nobody holds more than half of the rest.
    if (mine + 1 <= kSmallUse) return true;
    const std::size_t general = budget - kReserveDescriptors;
    return total + 1 <= general && mine + 1 <= std::max(kSmallUse, general / 2);
}

bool RelayServer::WaitsUnread(std::uint32_t uid) const {
    return shared_->passed->Held(uid) > 0 && !MayTakeDescriptor(uid);
}

void RelayServer::AcceptLoop() {
    // Its own thread, so that however many connect and hang up, the relay's
    // thread sleeps until a client's request (or a connection that may stay)
    // comes: accepting and checking never delay the others' requests. Each
    // pass takes everything the kernel has queued (up to kAcceptPass, and
    // while fewer than kMaxArrivals wait) before it hands it over, so that
    // the relay's thread sees a newcomer beside the connections queued
    // before him, and takes his in turn with theirs.
    std::uint64_t pausedUntil = 0;
    std::vector<Arrival> batch;
    for (;;) {
        const std::uint64_t now = kv::plat::MonotonicMs();
        bool room;
        std::size_t closing;  // handed over to be closed, or to be so in this pass
        std::size_t waiting;  // waiting to be taken, or to be so after this pass
        {
            std::lock_guard<std::mutex> g(arrivalsLock_);
            // (A pass waits for the closes handed over before: the relay's
            // thread decides where each goes by the descriptors in use,
            // which those still here would leave out.)
            closing = closes_.size();
            waiting = waitingTotal_;
            room = waiting < kMaxArrivals && closing == 0;
        }
        // No descriptor left, or the relay's thread has not taken what came:
        // the waiting clients stay queued a moment instead of waking this
        // thread again and again.
        const bool accepting = room && now >= pausedUntil;
        pollfd p[2] = {{acceptorStop_, POLLIN, 0},
                       {accepting ? server_.listenFd() : -1, POLLIN, 0}};
        const int timeout =
            accepting ? kStopCheckMs
            : room    ? static_cast<int>(std::min<std::uint64_t>(kStopCheckMs, pausedUntil - now))
                      : 10;
        if (poll(p, 2, timeout) < 0 && errno != EINTR) usleep(1000);
        if (p[0].revents != 0) return;
        if (!accepting || p[1].revents == 0) continue;
        batch.clear();
        for (std::size_t k = 0; k < kAcceptPass && closing < kMaxCloses && waiting < kMaxArrivals;
             ++k) {
            int error = 0;
            const int fd = server_.AcceptOne(&error);
            if (fd < 0) {
                if (error == EMFILE || error == ENFILE) {
                    // No descriptor left: the first waiting client is refused
                    // with the spare one, the others wait.
                    if (spare_ >= 0) {
                        close(spare_);
                        spare_ = -1;
                        const int c = server_.AcceptOne(&error);
                        kv::plat::PeerIdentity peer;
                        if (c >= 0) Refuse(c, kv::plat::PeerOf(c, &peer) ? peer.uid : 0, batch);
                        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    }
                    pausedUntil = kv::plat::MonotonicMs() + kStopCheckMs;
                    kv::plat::DebugOutput("RelayWorker: no descriptor left\n");
                }
                break;
            }
            Arrival a;
            a.fd = fd;
            // A client that has hung up already (a connect flood's) costs
            // nothing more: who he was matters only for a file left in its
            // queue.
            char peek;
            if (recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                if (kv::plat::CloseIfNothingPassed(fd)) continue;
                kv::plat::PeerIdentity peer;
                a.uid = kv::plat::PeerOf(fd, &peer) ? peer.uid : 0;
                a.close = true;
                batch.push_back(a);
                ++closing;
                continue;
            }
            if (!MayUseRelay(fd, &a.uid)) {
                Debug("RelayWorker: user %u may not use the relay\n", a.uid);
                const std::size_t before = batch.size();
                Refuse(fd, a.uid, batch);
                closing += batch.size() - before;
                continue;
            }
            batch.push_back(a);
            ++waiting;
        }
        HandOver(batch);
    }
}

void RelayServer::HandOver(std::vector<Arrival>& batch) {
    if (batch.empty()) return;
    std::vector<Arrival> over;  // beyond their users' bound: closed here
    {
        std::lock_guard<std::mutex> g(arrivalsLock_);
        for (const Arrival& a : batch) {
            if (a.close) {
                closes_.push_back(a);
                ++shared_->descriptors->arriving;
                continue;
            }
            std::deque<Arrival>& queue = waiting_[a.uid];
            if (queue.size() >= kMaxConnectionsPerUser) {
                // He may not have more connections than this: those he has
                // waiting would all be taken before this one anyway.
                over.push_back(a);
                continue;
            }
            queue.push_back(a);
            ++waitingTotal_;
            ++shared_->descriptors->arriving;
        }
    }
    batch.clear();
    for (const Arrival& a : over) {
        Debug("RelayWorker: user %u has too many connections waiting\n", a.uid);
        Refuse(a.fd, a.uid, batch);
    }
    if (!batch.empty()) {
        std::lock_guard<std::mutex> g(arrivalsLock_);
        for (const Arrival& a : batch) {
            closes_.push_back(a);
            ++shared_->descriptors->arriving;
        }
        batch.clear();
    }
    const std::uint64_t one = 1;
    (void)!write(arrivalsReady_, &one, sizeof one);
}

void RelayServer::Refuse(int fd, std::uint32_t uid, std::vector<Arrival>& batch) {
    // Where nothing can make its close wait, it goes here and now; never
    // behind the user's closes on his own thread.
    if (kv::plat::CloseIfNothingPassed(fd)) return;
    Arrival a;
    a.fd = fd;
    a.uid = uid;
    a.close = true;
    batch.push_back(a);
}

void RelayServer::CloseArrival(int fd, std::uint32_t uid) {
    if (!kv::plat::CloseIfNothingPassed(fd)) ParkClose(fd, uid);
}

void RelayServer::ParkClose(int fd, std::uint32_t uid) {
    // On his own thread it counts in his share until it is closed. Beyond
    // his share (his thread held up by a close that waits) it is closed on
    // a thread of its own, which holds no descriptor while it waits: what
    // one user parks in the service stays within his share.
    if (!MayTakeDescriptor(uid)) {
        if (shared_->passed->CloseAside(fd)) return;
        Debug("RelayWorker: user %u parks more closes than his share\n", uid);
    }
    shared_->passed->CloseLater(uid, fd);
}

void RelayServer::AcceptClients() {
    // The closes handed over, and the oldest waiting connection of each user
    // who has one, beginning after the user who came first last time.
    std::vector<Arrival> closes, came;
    {
        std::lock_guard<std::mutex> g(arrivalsLock_);
        std::uint64_t n;
        (void)!read(arrivalsReady_, &n, sizeof n);
        closes.swap(closes_);
        auto it = waiting_.upper_bound(firstTaken_);
        for (std::size_t k = 0; k < waiting_.size(); ++k, ++it) {
            if (it == waiting_.end()) it = waiting_.begin();
            came.push_back(it->second.front());
        }
        for (const Arrival& a : came) {
            auto q = waiting_.find(a.uid);
            q->second.pop_front();
            if (q->second.empty()) waiting_.erase(q);
            --waitingTotal_;
        }
        if (!came.empty()) firstTaken_ = came.front().uid;
        moreWaiting_ = !waiting_.empty();
    }
    for (const Arrival& a : closes) {
        --shared_->descriptors->arriving;
        ParkClose(a.fd, a.uid);
    }
    for (const Arrival& a : came) {
        --shared_->descriptors->arriving;
        // Its client may have hung up while it waited (a connect flood's):
        // closed as the acceptor closes such.
        char peek;
        if (recv(a.fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            CloseArrival(a.fd, a.uid);
            continue;
        }
        Client c;
        c.fd = a.fd;
        c.uid = a.uid;
        const char* refused = nullptr;
        if (use_[c.uid].connections >= kMaxConnectionsPerUser)
            refused = "RelayWorker: user %u has too many connections\n";
        else if (!MayTakeDescriptor(c.uid))
            refused = "RelayWorker: no descriptor left for user %u\n";
        if (refused != nullptr) {
            Debug(refused, c.uid);
            CloseArrival(a.fd, a.uid);
            auto it = use_.find(c.uid);
            if (it != use_.end() && it->second.connections == 0 && it->second.handles == 0)
                use_.erase(it);
            continue;
        }
        c.id = nextClientId_++;
        c.connection =
            std::make_shared<RelayConnection>(a.fd, a.uid, shared_->descriptors, shared_->passed);
        ++use_[c.uid].connections;
        clients_.push_back(c);
    }
}

void RelayServer::DropClient(std::size_t index) {
    const std::uint64_t id = clients_[index].id;
    // What it still has queued with a token goes too.
    if (clients_[index].busy)
        for (auto& [token, worker] : workers_) worker->Forget(id);
    const std::uint32_t uid = clients_[index].uid;
    UserUse& use = use_[uid];
    // Its handles go with it (a request of it that a worker still carries
    // out keeps its device until it ends; the answer goes nowhere).
    for (auto it = handles_.begin(); it != handles_.end();) {
        if (it->second.client == id) {
            it = handles_.erase(it);
            if (use.handles > 0) --use.handles;
        } else {
            ++it;
        }
    }
    if (use.connections > 0) --use.connections;
    if (use.connections == 0 && use.handles == 0) use_.erase(uid);
    shutdown(clients_[index].fd, SHUT_RDWR);  // closed with its last holder
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
}

RelayServer::Client* RelayServer::FindClient(std::uint64_t id) {
    for (Client& c : clients_)
        if (c.id == id) return &c;
    return nullptr;
}

std::shared_ptr<TokenWorker> RelayServer::WorkerFor(const std::string& token) {
    auto it = workers_.find(token);
    if (it != workers_.end()) return it->second;
    auto worker = std::make_shared<TokenWorker>(token, shared_);
    if (!worker->Start(worker)) return nullptr;
    workers_[token] = worker;
    return worker;
}

void RelayServer::ForgetIdleWorkers() {
    // A token's worker goes with the last handle of the token once it has
    // done what it has; until then it stays the token's only worker.
    for (auto it = workers_.begin(); it != workers_.end();) {
        bool used = false;
        for (const auto& [h, d] : handles_) used = used || d.worker == it->second;
        for (const Client& c : clients_) used = used || c.pendingOn == it->second.get();
        if (!used && it->second->RetireIfIdle()) {
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void RelayServer::TakeFinished() {
    std::vector<std::unique_ptr<RelayJob>> done;
    {
        std::lock_guard<std::mutex> g(shared_->lock);
        std::uint64_t n;
        (void)!read(shared_->ready, &n, sizeof n);
        done.swap(shared_->finished);
    }
    for (std::unique_ptr<RelayJob>& job : done) {
        Client* c = FindClient(job->client);
        if (c == nullptr || c->gone) continue;  // went meanwhile; an opened device closes here
        if (job->kind == RelayJob::Kind::Apdu) {
            // Answered by the worker already (and seen over by its flag, or
            // by the one here: a wake-up for the request that waits).
            if (!job->answered) c->gone = true;
            continue;
        }
        // An open answered already (the token was busy): its device closes here.
        if (c->openNumber != job->number) continue;
        c->busy = false;
        c->pendingOn = nullptr;
        c->openNumber = 0;
        std::uint8_t out[kRelayMappingSize];
        std::size_t outLen;
        if (job->status != dev::kOk) {
            Debug("uk_srv_Openfile Error Code is 0x%08x\n", job->status);
            outLen = RelayAnswer_WriteOpenFile(out, sizeof out, job->status, 0);
        } else if (c->handles >= kMaxRelayHandles || use_[c->uid].handles >= kMaxRelayHandles ||
                   !MayTakeDescriptor(c->uid)) {
            Debug("uk_srv_Openfile Error Code is 0x%08x\n", kErrTooManyOpen);
            outLen = RelayAnswer_WriteOpenFile(out, sizeof out, kErrTooManyOpen, 0);
        } else {
            std::shared_ptr<TokenWorker> worker = WorkerFor(job->token);
            if (!worker) {
                outLen = RelayAnswer_WriteOpenFile(out, sizeof out, dev::kErrGenFailure, 0);
            } else {
                const std::uint64_t handle = NewHandleValue();
                OpenDevice d;
                d.client = c->id;
                d.uid = c->uid;
                d.path = job->path;
                d.device = std::move(job->opened);
                d.worker = std::move(worker);
                handles_[handle] = std::move(d);
                ++c->handles;
                ++use_[c->uid].handles;
                outLen = RelayAnswer_WriteOpenFile(out, sizeof out, 0, handle);
            }
        }
        if (!SendAnswer(*c, out, outLen)) c->gone = true;
        RelayWipe(out, sizeof out);
    }
    for (std::size_t i = clients_.size(); i-- > 0;)
        if (clients_[i].gone) DropClient(i);
}

bool RelayServer::SendAnswer(Client& client, const std::uint8_t* out, std::size_t n) {
    // A client that does not take its answer at once is dropped: the relay
    // waits for nobody.
    return kv::plat::SendPacket(client.fd, out, n, 0) == 0;
}

void RelayServer::AddMappingLocked(std::uint32_t uid) {
    if (uid == kv::plat::UserId()) return;
    for (const UserMapping& entry : logPin_)
        if (entry.uid == uid) return;
    UserMapping m;
    m.uid = uid;
    if (SetUpLogPinMapping(uid, m.mapping, &m.created))
        logPin_.push_back(std::move(m));
    else
        Debug("LogPinMapping of user %u cannot be created\n", uid);
}

void RelayServer::SetMappingKeeper(std::function<bool(std::uint32_t)> keep) {
    std::lock_guard<std::mutex> users(usersLock_);
    keepMapping_ = std::move(keep);
}

void RelayServer::AddMappingUser(std::uint32_t uid) {
    std::lock_guard<std::mutex> users(usersLock_);
    if (setUp_) {
        AddMappingLocked(uid);
        return;
    }
    for (std::uint32_t u : config_.mappingUsers)
        if (u == uid) return;
    config_.mappingUsers.push_back(uid);
}

void RelayServer::RequestStop(std::atomic<int>& running) {
    std::lock_guard<std::mutex> lock(wakeLock_);
    int expected = kWorkerRunning;
    running.compare_exchange_strong(expected, kWorkerStopAsked);
    server_.Wake();
}

bool RelayServer::ServeOne(Client& client) {
    std::uint8_t req[kRelayMappingSize] = {};
    bool truncated = false;
    int error = 0;
    // The one file a client passes along (its DeviceMutex file) is kept
    // with the request; anything else that came with the packet goes on the
    // user's own thread, with the packet, and the request is served without
    // a file.
    kv::plat::PacketFiles files;
    const ssize_t got =
        kv::plat::PeekPacket(client.fd, req, sizeof req, &truncated, &error, &files);
    std::shared_ptr<PassedFile> passed;
    if (files.taken >= 0) {
        // (Kept only while the user has room for it in the budget.)
        if (!files.more && !MayTakeDescriptor(client.uid)) files.more = true;
        passed = std::make_shared<PassedFile>(shared_->passed, client.uid, files.taken);
    }
    if (got == 0 || (got < 0 && error != ETIMEDOUT)) return false;  // the client went
    if (got < 0) return true;                                       // nothing after all
    if (files.more) {
        passed.reset();
        std::shared_ptr<RelayConnection> c = client.connection;
        c->draining.store(true);
        shared_->passed->Run(client.uid, [c] {
            kv::plat::DropPacket(c->fd);
            c->draining.store(false);
        });
    } else if (!kv::plat::DropPacket(client.fd)) {
        return false;
    }
    // A record is read only within the packet that carried it.
    const RelayRequest r =
        RelayRecord_ReadRequest(req, truncated ? 0 : static_cast<std::size_t>(got));
    std::uint8_t out[kRelayMappingSize];
    std::size_t outLen = 0;
    bool echo = false;
    switch (r.code) {
        case SRV_OPENFILE:
            outLen = ServeOpenFile(client, r, out, sizeof out);
            break;
        case SRV_SENDAPDU:
            outLen = ServeSendApdu(client, r, out, sizeof out, std::move(passed));
            break;
        case SRV_CLOSEDEVICE:
            outLen = ServeCloseDevice(client, r, out, sizeof out);
            break;
        case SRV_CERTREFRESH:
            if (r.lengthOk) NotifyToolRefresh();
            echo = true;  // the record goes back as the client wrote it
            break;
        default:
            outLen = RelayAnswer_WriteUnknown(out, sizeof out);
            break;
    }
    bool sent = true;
    if (echo)
        sent = SendAnswer(client, req, static_cast<std::size_t>(got));
    else if (outLen != 0)
        sent = SendAnswer(client, out, outLen);
    // else: a token's worker answers (the client is busy until then)
    RelayWipe(req, sizeof req);
    RelayWipe(out, sizeof out);
    return sent;
}

void RelayServer::AnswerForTokensNotAnswering() {
    const std::uint64_t now = kv::plat::MonotonicMs();
    bool any = false;
    for (auto& [token, worker] : workers_) {
        if (!worker->NotAnswering(now)) continue;
        any = true;
        // Its thread is inside an exchange that does not end (or refuses
        // what comes, one by one): what waits for it is answered here.
        for (std::unique_ptr<RelayJob>& job : worker->TakeQueued()) {
            if (job->kind != RelayJob::Kind::Apdu) continue;  // its opener is answered below
            job->passed.reset();
            RefuseExchange(*job);
            if (job->handBack) shared_->Post(std::move(job));
        }
    }
    if (!any) return;
    for (Client& c : clients_) {
        if (c.openNumber == 0 || c.gone || c.pendingOn == nullptr ||
            !c.pendingOn->NotAnswering(now))
            continue;
        // The open goes from the queue; one under way is answered no more.
        for (auto& [token, worker] : workers_)
            if (worker.get() == c.pendingOn) worker->Forget(c.id);
        c.busy = false;
        c.pendingOn = nullptr;
        c.openNumber = 0;
        Debug("uk_srv_Openfile Error Code is 0x%08x (the token does not answer)\n", kErrBusy);
        std::uint8_t out[kRelayMappingSize];
        const std::size_t outLen = RelayAnswer_WriteOpenFile(out, sizeof out, kErrBusy, 0);
        if (!SendAnswer(c, out, outLen)) c.gone = true;
    }
}

std::vector<std::pair<std::string, std::string>> RelayServer::TokenMassStoragePaths() {
    std::vector<std::pair<std::string, std::string>> found;
    dev::DeviceRegistry& reg = dev::Registry();
    std::vector<std::string> usb;
    if (reg.UsbDevicePaths(&usb) != dev::kOk) return found;
    for (const std::string& path : usb) {
        const std::string lower = dev::AsciiLower(path);
        unsigned vid = 0, pid = 0;
        if (!UsbVidPid(lower, &vid, &pid) || vid != kTokenVid || pid != kTokenPid) continue;
        const std::string root = InstanceOf(lower);
        if (root.empty()) continue;
        // The device's nodes, breadth first, with a bound for safety.
        std::vector<std::string> nodes = {root};
        for (size_t i = 0; i < nodes.size() && nodes.size() < 64; ++i) {
            for (dev::InterfaceKind kind :
                 {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kDisk}) {
                std::string p = reg.InterfacePath(nodes[i], kind);
                if (!p.empty()) found.emplace_back(std::move(p), lower);
            }
            for (std::string& child : reg.Children(nodes[i])) nodes.push_back(std::move(child));
        }
    }
    return found;
}

void RelayServer::KeepMutexNames() {
    for (const auto& [path, token] : TokenMassStoragePaths())
        dev::KeepDeviceMutexName(dev::AsciiLower(path));
}

std::uint64_t RelayServer::NewHandleValue() {
    // Unpredictable values, so that a handle cannot be guessed by another client.
    static std::uint64_t fallback = 0x5256000000000000ull;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t v = 0;
        if (!kv::plat::SystemRandom(&v, sizeof v)) v = ++fallback;
        if (v != 0 && handles_.find(v) == handles_.end()) return v;
    }
    do {
        ++fallback;
    } while (handles_.find(fallback) != handles_.end());
    return fallback;
}

std::size_t RelayServer::ServeOpenFile(Client& client, const RelayRequest& req, std::uint8_t* out,
                                       std::size_t room) {
    std::string path;
    if (!RelayRequest_OpenFile(req, &path)) {
        Debug("uk_srv_Openfile Error Code is 0x%08x\n", kErrInvalidParameter);
        return RelayAnswer_WriteOpenFile(out, room, kErrInvalidParameter, 0);
    }
    // Only a mass-storage interface of a token that this service finds
    // itself; the device is opened under the service's own name for it.
    std::string canonical, token;
    const std::string want = dev::AsciiLower(path);
    for (const auto& [p, t] : TokenMassStoragePaths()) {
        if (dev::AsciiLower(p) == want) {
            canonical = p;
            token = t;
            break;
        }
    }
    if (canonical.empty()) {
        Debug("uk_srv_Openfile Error Code is 0x%08x (not a token)\n", kErrAccessDenied);
        return RelayAnswer_WriteOpenFile(out, room, kErrAccessDenied, 0);
    }
    if (client.handles >= kMaxRelayHandles || use_[client.uid].handles >= kMaxRelayHandles ||
        !MayTakeDescriptor(client.uid)) {
        Debug("uk_srv_Openfile Error Code is 0x%08x\n", kErrTooManyOpen);
        return RelayAnswer_WriteOpenFile(out, room, kErrTooManyOpen, 0);
    }
    // Opened by the token's worker: a token that does not answer keeps only
    // its own users waiting.
    std::shared_ptr<TokenWorker> worker = WorkerFor(token);
    if (!worker) {
        Debug("uk_srv_Openfile Error Code is 0x%08x\n", dev::kErrGenFailure);
        return RelayAnswer_WriteOpenFile(out, room, dev::kErrGenFailure, 0);
    }
    // A token found not answering (until it answers again) costs its
    // opener no wait: a listing of tokens goes on without it at once.
    if (worker->NotAnswering(kv::plat::MonotonicMs())) {
        Debug("uk_srv_Openfile Error Code is 0x%08x (the token does not answer)\n", kErrBusy);
        return RelayAnswer_WriteOpenFile(out, room, kErrBusy, 0);
    }
    auto job = std::make_unique<RelayJob>();
    job->kind = RelayJob::Kind::Open;
    job->client = client.id;
    job->uid = client.uid;
    job->path = canonical;
    job->token = token;
    job->number = nextOpen_++;
    client.busy = true;
    client.pendingOn = worker.get();
    client.openNumber = job->number;
    worker->Post(std::move(job));
    return 0;
}

std::size_t RelayServer::ServeSendApdu(Client& client, const RelayRequest& req, std::uint8_t* out,
                                       std::size_t room, std::shared_ptr<PassedFile> passed) {
    std::uint64_t handle = 0;
    const std::uint8_t* apdu = nullptr;
    std::uint32_t n = 0;
    auto it = handles_.end();
    if (RelayRequest_SendApdu(req, &handle, &apdu, &n)) it = handles_.find(handle);
    // A handle is its connection's alone.
    if (it != handles_.end() && it->second.client != client.id) it = handles_.end();
    // (Nor does an exchange with a token found not answering wait for it.)
    if (it == handles_.end() || n > kRelayMaxApdu ||
        it->second.worker->NotAnswering(kv::plat::MonotonicMs())) {
        Debug("uk_srv_SendAPDUCmd Error Code is 0x%08x\n", kRelayApduFailed);
        return RelayAnswer_WriteSendApdu(out, room, kRelayApduFailed, nullptr, 0);
    }
    auto job = std::make_unique<RelayJob>();
    job->kind = RelayJob::Kind::Apdu;
    job->client = client.id;
    job->uid = client.uid;
    job->device = it->second.device;
    job->connection = client.connection;
    // Kept with the request until the token's worker takes it up.
    job->passed = std::move(passed);
    std::memcpy(job->apdu, apdu, n);
    job->apduLen = n;
    client.busy = true;
    client.exchange = true;
    client.awaiting = false;
    client.pendingOn = it->second.worker.get();
    client.connection->flight.store(RelayConnection::kInFlight);
    it->second.worker->Post(std::move(job));
    return 0;
}

std::size_t RelayServer::ServeCloseDevice(Client& client, const RelayRequest& req,
                                          std::uint8_t* out, std::size_t room) {
    std::uint64_t handle = 0;
    if (!RelayRequest_Handle(req, &handle)) {
        Debug("uk_srv_CloseDevice Error Code is 0x%08x\n", kErrInvalidParameter);
        return RelayAnswer_WriteCloseDevice(out, room, kErrInvalidParameter);
    }
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.client != client.id) {
        Debug("uk_srv_CloseDevice Error Code is 0x%08x\n", kErrInvalidHandle);
        return RelayAnswer_WriteCloseDevice(out, room, kErrInvalidHandle);
    }
    handles_.erase(it);
    --client.handles;
    UserUse& use = use_[client.uid];
    if (use.handles > 0) --use.handles;
    return RelayAnswer_WriteCloseDevice(out, room, 0);
}

}  // namespace srv

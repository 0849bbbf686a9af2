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
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <set>
#include <thread>
#include <utility>

#include "BrenvoService/service_hooks.h"
#include "BrenvoService/token_work.h"
#include "common/log_pin_mapping.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/device/device_mutex.h"
#include "platform/device/scsi_apdu.h"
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

// Connections accepted and not yet taken by the relay's thread, at most
// (the acceptor waits for room), and queued by the kernel until they are
// accepted: a short queue, so that a newcomer waits behind a flood's few
// connections (each freed place as much his as the flood's), never behind
// thousands of them.
constexpr std::size_t kMaxArrivals = 64;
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

// The descriptors the relay holds for its clients, wherever they are held
// (a stalled token's worker may hold a connection and a device long after
// their client went): all of them count in the descriptor budget.
struct RelayDescriptors {
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> devices{0};
    std::atomic<std::size_t> arriving{0};  // accepted, not yet taken by the relay's thread
};

// A client's connection: its descriptor goes with the last holder.
struct RelayConnection {
    int fd = -1;
    std::shared_ptr<RelayDescriptors> count;
    // An exchange of the connection with a token's worker: kIdle, or
    // kInFlight until the worker has answered, or kAwaited when the relay's
    // thread has meanwhile found the client's next request waiting and wants
    // the worker to hand the job back. (Otherwise the worker keeps it: the
    // relay's thread sees the exchange over by this flag alone, and nobody
    // wakes it for that.)
    static constexpr int kIdle = 0, kInFlight = 1, kAwaited = 2;
    std::atomic<int> flight{kIdle};
    RelayConnection(int f, std::shared_ptr<RelayDescriptors> c) : fd(f), count(std::move(c)) {
        ++count->connections;
    }
    ~RelayConnection() {
        kv::plat::CloseConnection(fd);
        --count->connections;
    }
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;
};

// The DeviceMutex file a client holds the mutex through, as it passed it
// with a request: the kernel shows through it whether the lock is held
// through that very open file (by that client) or through another one.
//
// Whatever a client passed may be a file of his own file system (a FUSE
// mount), whose server would answer a question about it or its close only
// when it likes: the service asks nothing about the file itself (its
// identity comes from /proc, which asks no file system), locks only one
// that is the token's mutex file, and closes every passed file on a thread
// of its own.
struct FileId {
    long mount = -1;
    unsigned long long inode = 0;
    bool operator==(const FileId& o) const { return mount == o.mount && inode == o.inode; }
};
FileId IdOf(int fd) {
    FileId id;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return id;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        long m;
        unsigned long long i;
        if (std::sscanf(line, "mnt_id: %ld", &m) == 1) id.mount = m;
        if (std::sscanf(line, "ino: %llu", &i) == 1) id.inode = i;
    }
    std::fclose(f);
    if (id.mount < 0) id.inode = 0;
    return id;
}

// Closes the passed files, one after the other, on a thread of its own.
class Closer {
public:
    static Closer& Get() {
        static Closer* c = new Closer;  // lives with the process
        return *c;
    }
    void Close(int fd) {
        std::lock_guard<std::mutex> g(lock_);
        if (!started_) {
            try {
                std::thread([this] { Loop(); }).detach();
                started_ = true;
            } catch (...) {
                return;  // left open rather than waited for
            }
        }
        fds_.push_back(fd);
        wake_.notify_one();
    }
    std::size_t Waiting() {
        std::lock_guard<std::mutex> g(lock_);
        return fds_.size();
    }

private:
    void Loop() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            wake_.wait(g, [this] { return !fds_.empty(); });
            const int fd = fds_.front();
            fds_.pop_front();
            g.unlock();
            close(fd);
            g.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<int> fds_;
    bool started_ = false;
};
// Files waiting to be closed beyond which passed files are not taken (the
// kernel drops them unopened).
constexpr std::size_t kMaxClosing = 64;

struct LockProof {
    int fd = -1;
    FileId id;
    std::shared_ptr<RelayDescriptors> count;
    LockProof(int f, std::shared_ptr<RelayDescriptors> c)
        : fd(f), id(IdOf(f)), count(std::move(c)) {
        ++count->devices;
    }
    ~LockProof() {
        Closer::Get().Close(fd);
        --count->devices;
    }
    LockProof(const LockProof&) = delete;
    LockProof& operator=(const LockProof&) = delete;
    bool usable() const { return id.inode != 0; }
};

// A request that a token's worker carries out, and its answer record.
struct RelayJob {
    enum class Kind { Open, Apdu } kind = Kind::Apdu;
    std::uint64_t client = 0;
    std::uint32_t uid = 0;
    std::string path;                         // Open: the enumerated path
    std::string token;                        // Open: its token (USB device path)
    std::shared_ptr<dev::ScsiDevice> opened;  // Open: the device, when it opened
    std::shared_ptr<dev::ScsiDevice> device;  // Apdu
    std::uint8_t apdu[kRelayMaxApdu] = {};    // Apdu
    std::uint32_t apduLen = 0;
    std::uint32_t status = 0;                         // Open: 0 or the error
    std::uint8_t out[kRelayMaxApduAnswer + 64] = {};  // Apdu: the answer record
    std::size_t outLen = 0;
    std::shared_ptr<RelayConnection> connection;  // Apdu: where the answer goes
    std::shared_ptr<LockProof> proof;             // Apdu: the client's DeviceMutex file
    bool answered = false;                        // Apdu: the client took it
    bool handBack = true;                         // goes back to the relay's thread
    ~RelayJob() {
        RelayWipe(apdu, sizeof apdu);
        RelayWipe(out, sizeof out);
    }
};

// What the token workers hand back to the relay's thread. It lives as long as
// any worker does: one that is stuck in a token's exchange when the service
// stops is left behind, and may finish after the server has gone.
struct RelayShared {
    std::mutex lock;
    std::vector<std::unique_ptr<RelayJob>> finished;
    int ready = -1;  // eventfd, readable while finished holds something
    std::shared_ptr<RelayDescriptors> descriptors = std::make_shared<RelayDescriptors>();
    RelayShared() { ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~RelayShared() {
        if (ready >= 0) close(ready);
    }
    void Post(std::unique_ptr<RelayJob> job) {
        std::lock_guard<std::mutex> g(lock);
        finished.push_back(std::move(job));
        const std::uint64_t one = 1;
        (void)!write(ready, &one, sizeof one);
    }
};

// One thread per token: carries out the opens and exchanges of the token's
// handles, the users in turn (then each user's requests in the order they
// came, one per connection at a time), and clears the token's security
// state (verified PINs, authenticated keys) whenever it starts to work for a
// user other than the one it last worked for: nobody's exchange ever runs on
// a state that another user's exchanges established.
class TokenWorker {
public:
    TokenWorker(std::string token, std::shared_ptr<RelayShared> shared)
        : token_(std::move(token)), shared_(std::move(shared)) {}
    ~TokenWorker() {
        if (mark_.valid()) --shared_->descriptors->devices;
    }

    const std::string& token() const { return token_; }

    bool Start(const std::shared_ptr<TokenWorker>& self) {
        try {
            std::thread([self] { self->Loop(); }).detach();
            return true;
        } catch (...) {
            return false;
        }
    }
    void Post(std::unique_ptr<RelayJob> job) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (job->proof) NoteProof(job->uid, job->proof);
            queues_[job->uid].push_back(std::move(job));
            ++queued_;
        }
        // (Woken after the lock is let go: the thread need not wait for it.)
        wake_.notify_one();
    }
    // Drops what a connection that went still has queued.
    void Forget(std::uint64_t client) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = queues_.begin(); it != queues_.end();) {
            auto& q = it->second;
            const std::size_t before = q.size();
            q.erase(std::remove_if(
                        q.begin(), q.end(),
                        [&](const std::unique_ptr<RelayJob>& j) { return j->client == client; }),
                    q.end());
            queued_ -= before - q.size();
            it = q.empty() ? queues_.erase(it) : std::next(it);
        }
    }
    // Leaves when it has nothing queued and no job in hand: true then, and
    // the thread touches the token no more. A worker whose thread is still
    // inside an exchange (a token that does not answer) stays the token's
    // worker: new jobs wait behind it, and no second thread ever works on
    // the token beside it. (Stop: leaves after the job in hand, what is
    // queued is dropped.)
    bool RetireIfIdle() {
        std::lock_guard<std::mutex> g(lock_);
        if (queued_ != 0 || inHand_) return false;
        retire_ = true;
        wake_.notify_one();
        return true;
    }
    void Stop() {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
        wake_.notify_one();
    }
    // Waits until the thread has left, at most until deadline (monotonic ms).
    bool WaitLeft(std::uint64_t deadline) {
        std::unique_lock<std::mutex> g(lock_);
        while (!left_) {
            const std::uint64_t now = kv::plat::MonotonicMs();
            if (now >= deadline) return false;
            wake_.wait_for(g, std::chrono::milliseconds(deadline - now));
        }
        return true;
    }

private:
    // The next job, by the turns above; null when the thread is to leave.
    std::unique_ptr<RelayJob> Next(std::unique_lock<std::mutex>& g) {
        for (;;) {
            if (stop_ || (retire_ && queued_ == 0)) return nullptr;
            if (queued_ == 0) {
                wake_.wait(g);
                continue;
            }
            const std::uint64_t now = kv::plat::MonotonicMs();
            auto mine = queues_.find(turn_);
            const bool hasMine = haveTurn_ && mine != queues_.end() && !mine->second.empty();
            const bool othersWait = queued_ > (hasMine ? mine->second.size() : 0);
            const bool turnLeft = turnUsedMs_ < kTurnMs;
            const bool lingering = now < lastAnswer_ + kLingerMs;
            // A command sequence under way is not cut (another user's turn
            // would clear the PIN it presented): while the user whose turn
            // it is holds the token's DeviceMutex, his turn goes on while his
            // exchanges follow within kHeldGapMs, up to kHeldTurnMs. He holds
            // it when it is held and nobody else who waits could (a client
            // that takes the mutex sends only while he holds it; one seen
            // exchanging without it cannot).
            bool sequence = false;
            const bool ending = !turnLeft || !lingering;
            if (!ending)
                endingSince_ = 0;
            else if (endingSince_ == 0)
                endingSince_ = now;
            if (haveTurn_ && othersWait && ending && now < endingSince_ + kHeldTurnMs &&
                (hasMine || now < lastAnswer_ + kHeldGapMs) && raw_.count(turn_) == 0) {
                bool anotherMayHoldIt = false;
                for (const auto& [uid, q] : queues_)
                    anotherMayHoldIt =
                        anotherMayHoldIt || (uid != turn_ && !q.empty() && raw_.count(uid) == 0);
                // When another who waits could hold it too, only a file the
                // turn's user passed tells (the kernel shows the lock held
                // through it): however the others time their records, the
                // holder keeps his sequence.
                std::vector<std::shared_ptr<LockProof>> proofs;
                if (auto p = proofs_.find(turn_); anotherMayHoldIt && p != proofs_.end())
                    proofs.assign(p->second.begin(), p->second.end());
                if (!anotherMayHoldIt || !proofs.empty()) {
                    g.unlock();
                    sequence = anotherMayHoldIt ? HeldThrough(proofs) : DeviceMutexHeld();
                    g.lock();
                    if (stop_) return nullptr;
                    mine = queues_.find(turn_);
                    if (hasMine != (haveTurn_ && mine != queues_.end() && !mine->second.empty()))
                        continue;
                }
            }
            if (hasMine && (turnLeft || sequence || !othersWait)) return Take(mine);
            if (!hasMine && haveTurn_ && ((turnLeft && lingering) || sequence)) {
                // The user whose turn it is may send his next exchange at
                // once (a PIN and then the command it allows): the others
                // wait a moment longer.
                const std::uint64_t until = sequence ? now + 10 : lastAnswer_ + kLingerMs;
                wake_.wait_for(g, std::chrono::milliseconds(until > now ? until - now : 1));
                continue;
            }
            // The next user after the one whose turn ends, who has something.
            auto next = haveTurn_ ? queues_.upper_bound(turn_) : queues_.begin();
            for (std::size_t k = 0; k <= queues_.size(); ++k) {
                if (next == queues_.end()) next = queues_.begin();
                if (!next->second.empty()) break;
                ++next;
            }
            turn_ = next->first;
            haveTurn_ = true;
            turnUsedMs_ = 0;
            endingSince_ = 0;
            return Take(next);
        }
    }
    std::unique_ptr<RelayJob> Take(
        std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>>::iterator it) {
        std::unique_ptr<RelayJob> job = std::move(it->second.front());
        it->second.pop_front();
        if (it->second.empty()) queues_.erase(it);
        --queued_;
        return job;
    }

    void Loop() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            std::unique_ptr<RelayJob> job = Next(g);
            if (!job) break;
            inHand_ = true;
            g.unlock();
            // A user whose exchange comes while nobody holds the token's
            // DeviceMutex does not take it for his sequences: his turns are
            // never drawn out for a held mutex. (Looked at only while other
            // users work with the token too: a user alone needs no turns.)
            if (job->kind == RelayJob::Kind::Apdu) NoteUser(job->uid);
            const std::uint64_t start = kv::plat::MonotonicMs();
            if (job->kind == RelayJob::Kind::Open)
                Open(*job);
            else
                Exchange(*job);
            const std::uint64_t end = kv::plat::MonotonicMs();
            if (job->handBack)
                shared_->Post(std::move(job));
            else
                job.reset();
            g.lock();
            inHand_ = false;
            turnUsedMs_ += end - start;
            lastAnswer_ = end;
        }
        queues_.clear();
        left_ = true;
        wake_.notify_all();
    }

    void Open(RelayJob& job) {
        std::unique_ptr<dev::ScsiDevice> opened;
        std::uint32_t err = dev::Registry().OpenScsi(job.path, &opened);
        if (err == dev::kOk && !opened) err = dev::kErrGenFailure;
        if (err == dev::kOk) {
            // Counted until its last holder lets it go.
            std::shared_ptr<RelayDescriptors> count = shared_->descriptors;
            ++count->devices;
            job.opened =
                std::shared_ptr<dev::ScsiDevice>(opened.release(), [count](dev::ScsiDevice* d) {
                    delete d;
                    --count->devices;
                });
        }
        job.status = err;
        if (err != dev::kOk) return;
        // Where the clients keep this interface's DeviceMutex (they name it
        // by the path as they have it, in lower case).
        const std::string file = dev::DeviceMutexFile(dev::AsciiLower(job.path));
        if (!file.empty() &&
            std::find(lockFiles_.begin(), lockFiles_.end(), file) == lockFiles_.end())
            lockFiles_.push_back(file);
        // The token's direct-use mark, made once (then kept open).
        if (!mark_.valid() && !markTried_) {
            markTried_ = true;
            if (mark_.MakeFor(job.path))
                ++shared_->descriptors->devices;
            else
                kv::plat::DebugOutput(
                    "RelayWorker: no direct-use mark for a token: its state is cleared before "
                    "every exchange\n");
        }
    }

    void NoteUser(std::uint32_t uid) {
        const std::uint64_t now = kv::plat::MonotonicMs();
        recent_[uid] = now;
        bool others = false;
        for (auto it = recent_.begin(); it != recent_.end();) {
            if (it->second + kRecentMs < now) {
                it = recent_.erase(it);
                continue;
            }
            others = others || it->first != uid;
            ++it;
        }
        // Looked at for a user's first exchange here, and for every one while
        // others work with the token too.
        const bool first = checked_.insert(uid).second;
        if ((first || others) && raw_.count(uid) == 0 && !DeviceMutexHeld()) raw_.insert(uid);
    }

    // Keeps the last few DeviceMutex files a user passed (lock_ held).
    void NoteProof(std::uint32_t uid, const std::shared_ptr<LockProof>& proof) {
        if (!proof->usable()) return;
        auto& mine = proofs_[uid];
        for (const auto& p : mine)
            if (p == proof) return;
        mine.push_front(proof);
        if (mine.size() > kProofsPerUser) mine.pop_back();
    }

    // Whether the token's DeviceMutex is held through one of these files
    // (the client who passed it holds it). (Worker thread only.)
    bool HeldThrough(const std::vector<std::shared_ptr<LockProof>>& proofs) {
        for (const std::string& f : lockFiles_) {
            const int fd = open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            const FileId mutexFile = IdOf(fd);
            const bool held = dev::DeviceMutexFileHeld(fd);
            close(fd);
            if (!held || mutexFile.inode == 0) continue;
            // Only the very file is asked about (held through the client's
            // open file, the kernel shows it free to him).
            for (const auto& p : proofs)
                if (p->id == mutexFile && !kv::plat::FileLockHeldElsewhere(p->fd)) return true;
        }
        return false;
    }

    // Whether a client holds the token's DeviceMutex now (the kernel lock
    // on its file). The service only looks: it never takes the mutex, and a
    // file that is not a regular one is no mutex. (Worker thread only.)
    bool DeviceMutexHeld() {
        for (const std::string& f : lockFiles_) {
            const int fd = open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            const bool held = dev::DeviceMutexFileHeld(fd);
            close(fd);
            if (held) return true;
        }
        return false;
    }

    void Exchange(RelayJob& job) {
        std::uint8_t answer[kRelayMaxApduAnswer];
        std::uint32_t m = 0;
        std::uint32_t err = dev::kOk;
        // Nobody exchanges with the token directly meanwhile; when somebody
        // did since the last exchange here, the token's state is nobody's.
        std::uint64_t direct = 0;
        const bool held = mark_.valid() && mark_.Hold(&direct, [this] {
            std::lock_guard<std::mutex> g(lock_);
            return stop_;
        });
        if (!held || direct != lastDirect_ || !directKnown_) {
            haveOwner_ = false;
            work_.Forget();
            lastDirect_ = direct;
            directKnown_ = held;
        }
        if (mark_.valid() && !held) {
            Refuse(job);  // the service stops
            return;
        }
        if (!work_.Allows(job.uid, job.apdu, job.apduLen)) {
            // Another user's operation or result: the token is not asked.
            Debug("RelayWorker: an operation of another user refused (%02x)\n", job.apdu[1]);
            const std::uint8_t refused[4] = {0x00, 0x02, kWorkNotYours >> 8, kWorkNotYours & 0xFF};
            job.outLen = RelayAnswer_WriteSendApdu(job.out, sizeof job.out, 0, refused, 4);
            if (held) mark_.Let();
            Answer(job);
            return;
        }
        if (!haveOwner_ || owner_ != job.uid) {
            // Another user's PINs and keys must not serve this one.
            haveOwner_ = false;
            err = dev::TokenScsiExchange(job.device.get(), kClearSecureState,
                                         sizeof kClearSecureState, answer, sizeof answer, &m);
            if (err == dev::kOk && (m < 4 || answer[m - 2] != 0x90 || answer[m - 1] != 0x00)) {
                Debug("RelayWorker: the token refused to clear its security state (%04x)\n",
                      m >= 2 ? (std::uint32_t{answer[m - 2]} << 8) | answer[m - 1] : 0u);
                err = dev::kErrGenFailure;
            }
            if (err == dev::kOk) {
                owner_ = job.uid;
                haveOwner_ = true;
            }
        }
        if (err == dev::kOk) {
            err = dev::TokenScsiExchange(job.device.get(), job.apdu, job.apduLen, answer,
                                         sizeof answer, &m);
            work_.Sent(job.uid, job.apdu, job.apduLen);
        }
        if (held) mark_.Let();
        if (err != dev::kOk) {
            RelayWipe(answer, sizeof answer);
            Refuse(job);
            return;
        }
        job.outLen = RelayAnswer_WriteSendApdu(job.out, sizeof job.out, 0, answer, m);
        RelayWipe(answer, sizeof answer);
        Answer(job);
    }

    void Refuse(RelayJob& job) {
        Debug("uk_srv_SendAPDUCmd Error Code is 0x%08x\n", kRelayApduFailed);
        job.outLen =
            RelayAnswer_WriteSendApdu(job.out, sizeof job.out, kRelayApduFailed, nullptr, 0);
        Answer(job);
    }

    void Answer(RelayJob& job) {
        job.device.reset();
        // Over before the answer goes, so that the relay's thread finds the
        // exchange over when the client's next request wakes it.
        job.handBack =
            job.connection->flight.exchange(RelayConnection::kIdle) == RelayConnection::kAwaited;
        // Straight to the client, who need not wait for the relay's thread; a
        // client that does not take it at once is dropped (its connection
        // shut down here, so the relay's thread sees it end).
        job.answered = kv::plat::SendPacket(job.connection->fd, job.out, job.outLen, 0) == 0;
        RelayWipe(job.out, sizeof job.out);
        if (!job.answered) shutdown(job.connection->fd, SHUT_RDWR);
        job.connection.reset();
    }

    const std::string token_;
    std::shared_ptr<RelayShared> shared_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>> queues_;  // per user
    std::size_t queued_ = 0;
    bool retire_ = false, stop_ = false, left_ = false;
    bool inHand_ = false;  // a job is being carried out
    // Whose turn it is, how much of the token's time it has had, and when
    // the last answer went.
    std::uint32_t turn_ = 0;
    bool haveTurn_ = false;
    std::uint64_t turnUsedMs_ = 0;
    std::uint64_t endingSince_ = 0;  // since when the turn would have ended (0: not)
    std::uint64_t lastAnswer_ = 0;
    // The DeviceMutex files of the interfaces opened, the users seen
    // exchanging without it, and the users whose exchanges came in the last
    // kRecentMs (worker thread only).
    std::vector<std::string> lockFiles_;
    // The DeviceMutex files the users passed (lock_ held).
    static constexpr std::size_t kProofsPerUser = 4;
    std::map<std::uint32_t, std::deque<std::shared_ptr<LockProof>>> proofs_;
    std::set<std::uint32_t> raw_;
    std::set<std::uint32_t> checked_;
    static constexpr std::uint64_t kRecentMs = 5000;
    std::map<std::uint32_t, std::uint64_t> recent_;
    // The user whose exchanges the token's security state belongs to; none
    // at first (whatever the token holds is nobody's to use) and after a
    // failed clear.
    std::uint32_t owner_ = 0;
    bool haveOwner_ = false;
    // Whose operations the token's working state holds (worker thread only).
    TokenWork work_;
    // The token's direct-use mark and its count at the last exchange here
    // (worker thread only).
    dev::DirectUseMark mark_;
    bool markTried_ = false;
    std::uint64_t lastDirect_ = 0;
    bool directKnown_ = false;
};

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
    for (const Arrival& a : arrivals_) kv::plat::CloseConnection(a.fd);
    if (shared_) shared_->descriptors->arriving -= arrivals_.size();
    arrivals_.clear();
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
                const bool watch = !c.busy || (c.exchange && !c.awaiting);
                fds.push_back({c.fd, static_cast<short>(watch ? POLLIN : 0), 0});
            }
            const int timeout = kStopCheckMs;
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) usleep(1000);
            // A stop wakes the worker: it leaves without serving what came
            // with the wake-up.
            if (running.load() != kWorkerRunning) break;
            if (fds[0].revents != 0) server_.DrainWake();
            if (fds[1].revents != 0) TakeFinished();
            // One request of each connection that has one; a token's turns
            // go by user (TokenWorker). The connected clients' requests come
            // before the connections the acceptor handed over.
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
                if (c.busy) {
                    if (ev & (POLLHUP | POLLERR)) c.gone = true;
                    continue;
                }
                if (!ServeOne(c)) c.gone = true;
            }
            for (std::size_t i = clients_.size(); i-- > 0;)
                if (clients_[i].gone) DropClient(i);
            if (fds[2].revents != 0) AcceptClients();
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
           shared_->descriptors->arriving.load();
}

bool RelayServer::MayTakeDescriptor(std::uint32_t uid) const {
    // The limit may change while the service runs (prlimit): read each time.
    rlimit nofile{};
    std::size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY)
        limit = static_cast<std::size_t>(nofile.rlim_cur);
    const std::size_t budget = limit > kOwnDescriptors + 2 * kReserveDescriptors
                                   ? limit - kOwnDescriptors
                                   : kReserveDescriptors;
    const std::size_t total = DescriptorsInUse();
    if (total + 1 > budget) return false;
    auto it = use_.find(uid);
    const std::size_t mine = it == use_.end() ? 0 : it->second.connections + it->second.handles;
    // A user who holds only a few may use the reserve, so that one more user
    // can always be served; nobody holds more than half of the rest.
    if (mine + 1 <= kSmallUse) return true;
    const std::size_t general = budget - kReserveDescriptors;
    return total + 1 <= general && mine + 1 <= std::max(kSmallUse, general / 2);
}

void RelayServer::AcceptLoop() {
    // Its own thread, so that however many connect and hang up, the relay's
    // thread sleeps until a client's request (or a connection that may stay)
    // comes: accepting and checking never delay the others' requests.
    std::uint64_t pausedUntil = 0;
    for (;;) {
        const std::uint64_t now = kv::plat::MonotonicMs();
        bool room;
        {
            std::lock_guard<std::mutex> g(arrivalsLock_);
            room = arrivals_.size() < kMaxArrivals;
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
        for (std::size_t k = 0; k < kMaxArrivals; ++k) {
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
                        if (c >= 0) kv::plat::CloseConnection(c);
                        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
                    }
                    pausedUntil = kv::plat::MonotonicMs() + kStopCheckMs;
                    kv::plat::DebugOutput("RelayWorker: no descriptor left\n");
                }
                break;
            }
            Arrival a;
            a.fd = fd;
            if (!MayUseRelay(fd, &a.uid)) {
                Debug("RelayWorker: user %u may not use the relay\n", a.uid);
                kv::plat::CloseConnection(fd);
                continue;
            }
            // A client that has hung up already (a connect flood's) costs
            // nothing more.
            char peek;
            if (recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
                kv::plat::CloseConnection(fd);
                continue;
            }
            bool full;
            {
                std::lock_guard<std::mutex> g(arrivalsLock_);
                arrivals_.push_back(a);
                ++shared_->descriptors->arriving;
                full = arrivals_.size() >= kMaxArrivals;
            }
            const std::uint64_t one = 1;
            (void)!write(arrivalsReady_, &one, sizeof one);
            if (full) break;
        }
    }
}

void RelayServer::AcceptClients() {
    // Each handed connection counted by its user before it costs more.
    std::vector<Arrival> came;
    {
        std::lock_guard<std::mutex> g(arrivalsLock_);
        std::uint64_t n;
        (void)!read(arrivalsReady_, &n, sizeof n);
        came.swap(arrivals_);
    }
    for (const Arrival& a : came) {
        --shared_->descriptors->arriving;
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
            kv::plat::CloseConnection(a.fd);
            auto it = use_.find(c.uid);
            if (it != use_.end() && it->second.connections == 0 && it->second.handles == 0)
                use_.erase(it);
            continue;
        }
        c.id = nextClientId_++;
        c.connection = std::make_shared<RelayConnection>(a.fd, shared_->descriptors);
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
        c->busy = false;
        c->pendingOn = nullptr;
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
    int passed = -1;
    // (While many passed files wait to be closed, none are taken.)
    const bool takeFiles = Closer::Get().Waiting() < kMaxClosing;
    const ssize_t got = kv::plat::ReceivePacket(client.fd, req, sizeof req, 0, &truncated, &error,
                                                takeFiles ? &passed : nullptr);
    // A file passed along (the client's DeviceMutex) is kept only with an
    // exchange of a handle of the client's.
    std::shared_ptr<LockProof> proof;
    if (passed >= 0) proof = std::make_shared<LockProof>(passed, shared_->descriptors);
    if (got == 0 || (got < 0 && error != ETIMEDOUT)) return false;  // the client went
    if (got < 0) return true;                                       // nothing after all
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
            outLen = ServeSendApdu(client, r, out, sizeof out, std::move(proof));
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
    auto job = std::make_unique<RelayJob>();
    job->kind = RelayJob::Kind::Open;
    job->client = client.id;
    job->uid = client.uid;
    job->path = canonical;
    job->token = token;
    client.busy = true;
    client.pendingOn = worker.get();
    worker->Post(std::move(job));
    return 0;
}

std::size_t RelayServer::ServeSendApdu(Client& client, const RelayRequest& req, std::uint8_t* out,
                                       std::size_t room, std::shared_ptr<LockProof> proof) {
    std::uint64_t handle = 0;
    const std::uint8_t* apdu = nullptr;
    std::uint32_t n = 0;
    auto it = handles_.end();
    if (RelayRequest_SendApdu(req, &handle, &apdu, &n)) it = handles_.find(handle);
    // A handle is its connection's alone.
    if (it != handles_.end() && it->second.client != client.id) it = handles_.end();
    if (it == handles_.end() || n > kRelayMaxApdu) {
        Debug("uk_srv_SendAPDUCmd Error Code is 0x%08x\n", kRelayApduFailed);
        return RelayAnswer_WriteSendApdu(out, room, kRelayApduFailed, nullptr, 0);
    }
    auto job = std::make_unique<RelayJob>();
    job->kind = RelayJob::Kind::Apdu;
    job->client = client.id;
    job->uid = client.uid;
    job->device = it->second.device;
    job->connection = client.connection;
    // Kept with the handle (one at a time, within the user's budget).
    if (proof && proof->usable() && (it->second.proof || MayTakeDescriptor(client.uid)))
        it->second.proof = std::move(proof);
    job->proof = it->second.proof;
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

#include "BrenvoService/token_worker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/device/scsi_apdu.h"
#include "platform/device/text_num.h"
#include "platform/file_lock.h"
#include "platform/local_socket.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;

namespace srv {
namespace {

void Debug(const char* format, std::uint32_t code) {
    char line[128];
    std::snprintf(line, sizeof line, format, static_cast<unsigned>(code));
    kv::plat::DebugOutput(line);
}

}  // namespace

RelayConnection::RelayConnection(int f, std::uint32_t user, std::shared_ptr<RelayDescriptors> c,
                                 std::shared_ptr<PassedFiles> closer)
    : fd(f), uid(user), count(std::move(c)), files(std::move(closer)) {
    ++count->connections;
}

RelayConnection::~RelayConnection() {
    files->CloseConnection(uid, fd);
    --count->connections;
}

RelayJob::~RelayJob() {
    RelayWipe(apdu, sizeof apdu);
    RelayWipe(out, sizeof out);
}

RelayShared::RelayShared() { ready = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

RelayShared::~RelayShared() {
    if (ready >= 0) close(ready);
}

void RelayShared::Post(std::unique_ptr<RelayJob> job) {
    std::lock_guard<std::mutex> g(lock);
    finished.push_back(std::move(job));
    const std::uint64_t one = 1;
    (void)!write(ready, &one, sizeof one);
}

TokenWorker::TokenWorker(std::string token, std::shared_ptr<RelayShared> shared)
    : token_(std::move(token)), shared_(std::move(shared)) {}

TokenWorker::~TokenWorker() {
    if (mark_.valid()) --shared_->descriptors->devices;
}

bool TokenWorker::Start(const std::shared_ptr<TokenWorker>& self) {
    try {
        std::thread([self] { self->Loop(); }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

void TokenWorker::Post(std::unique_ptr<RelayJob> job) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (job->kind == RelayJob::Kind::Open)
            opens_.push_back(std::move(job));
        else
            queues_[job->uid].push_back(std::move(job));
        ++queued_;
        ++posted_;
    }
    // (Woken after the lock is let go: the thread need not wait for it.)
    wake_.notify_one();
}

void TokenWorker::Forget(std::uint64_t client) {
    std::lock_guard<std::mutex> g(lock_);
    auto drop = [&](std::deque<std::unique_ptr<RelayJob>>& q) {
        const std::size_t before = q.size();
        q.erase(
            std::remove_if(q.begin(), q.end(),
                           [&](const std::unique_ptr<RelayJob>& j) { return j->client == client; }),
            q.end());
        queued_ -= before - q.size();
        if (before != q.size()) ++posted_;
    };
    drop(opens_);
    for (auto it = queues_.begin(); it != queues_.end();) {
        drop(it->second);
        it = it->second.empty() ? queues_.erase(it) : std::next(it);
    }
}

std::vector<std::unique_ptr<RelayJob>> TokenWorker::TakeQueued() {
    std::vector<std::unique_ptr<RelayJob>> taken;
    std::lock_guard<std::mutex> g(lock_);
    for (auto& [uid, q] : queues_)
        for (auto& job : q) taken.push_back(std::move(job));
    for (auto& job : opens_) taken.push_back(std::move(job));
    queues_.clear();
    opens_.clear();
    if (queued_ != 0) ++posted_;
    queued_ = 0;
    return taken;
}

bool TokenWorker::NotAnswering(std::uint64_t now) const {
    if (silent_.load()) return true;
    const std::uint64_t since = inHandSince_.load();
    return since != 0 && now > since + kv::plat::WaitMs(kNoAnswerMs);
}

bool TokenWorker::RetireIfIdle() {
    std::lock_guard<std::mutex> g(lock_);
    // A worker that knows its token does not answer keeps it: its users learn
    // it at once, until it answers again.
    if (queued_ != 0 || inHand_ || silent_.load()) return false;
    retire_ = true;
    wake_.notify_one();
    return true;
}

void TokenWorker::Stop() {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
    wake_.notify_one();
}

bool TokenWorker::WaitLeft(std::uint64_t deadline) {
    std::unique_lock<std::mutex> g(lock_);
    while (!left_) {
        const std::uint64_t now = kv::plat::MonotonicMs();
        if (now >= deadline) return false;
        wake_.wait_for(g, std::chrono::milliseconds(deadline - now));
    }
    return true;
}

std::optional<bool> TokenWorker::TurnHolds(std::unique_lock<std::mutex>& g, std::uint32_t turn,
                                           bool anotherMayHold) {
    const std::uint64_t before = posted_;
    // When another who waits could hold it too, only a file a user passed
    // tells (the kernel shows the lock held through it): however the others
    // time their records, the holder keeps his sequence.
    std::vector<std::shared_ptr<PassedFile>> passed;
    std::vector<std::uint32_t> users;
    if (anotherMayHold)
        for (const auto& [uid, q] : queues_)
            for (const auto& job : q)
                if (job->passed) {
                    passed.push_back(job->passed);
                    users.push_back(uid);
                }
    g.unlock();
    bool held;
    if (anotherMayHold) {
        LookAtHolder(passed, users);
        held = holder_ == turn;
    } else {
        held = DeviceMutexHeld();
    }
    passed.clear();  // (the jobs keep them, or they go to their users' threads)
    g.lock();
    if (stop_ || posted_ != before) return std::nullopt;
    return held;
}

std::unique_ptr<RelayJob> TokenWorker::Next(std::unique_lock<std::mutex>& g, bool* probe) {
    *probe = false;
    for (;;) {
        if (stop_ || (retire_ && queued_ == 0)) return nullptr;
        if (queued_ == 0) {
            if (!silent_.load()) {
                wake_.wait(g);
                continue;
            }
            const std::uint64_t now = kv::plat::MonotonicMs();
            if (now >= nextProbe_) {
                *probe = true;
                return nullptr;
            }
            wake_.wait_for(g, std::chrono::milliseconds(nextProbe_ - now));
            continue;
        }
        // An open waits for nobody's turn (a user who holds the token for a
        // command sequence keeps it from the others' exchanges, not from
        // their opens); while exchanges wait too, the two take turns, so
        // that neither keeps the other waiting.
        if (!opens_.empty() && (!lastOpen_ || queued_ == opens_.size())) return TakeOpen();
        std::map<std::uint32_t, std::size_t> waiting;
        for (const auto& [uid, q] : queues_)
            if (!q.empty()) waiting[uid] = q.size();
        const TurnScheduler::Choice c = turns_.Next(
            kv::plat::MonotonicMs(), waiting,
            [&](std::uint32_t turn, bool another) { return TurnHolds(g, turn, another); });
        if (stop_) return nullptr;
        if (c.kind == TurnScheduler::Choice::Kind::Wait) {
            if (!opens_.empty()) return TakeOpen();
            wake_.wait_for(g, std::chrono::milliseconds(c.waitMs));
            continue;
        }
        if (c.kind != TurnScheduler::Choice::Kind::Take) continue;
        auto it = queues_.find(c.uid);
        if (it == queues_.end() || it->second.empty()) continue;
        return Take(it);
    }
}

std::unique_ptr<RelayJob> TokenWorker::Take(
    std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>>::iterator it) {
    std::unique_ptr<RelayJob> job = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) queues_.erase(it);
    --queued_;
    lastOpen_ = false;
    return job;
}

std::unique_ptr<RelayJob> TokenWorker::TakeOpen() {
    std::unique_ptr<RelayJob> job = std::move(opens_.front());
    opens_.pop_front();
    --queued_;
    lastOpen_ = true;
    return job;
}

void TokenWorker::Loop() {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        bool probe = false;
        std::unique_ptr<RelayJob> job = Next(g, &probe);
        if (probe) {
            inHand_ = true;
            g.unlock();
            Probe();
            g.lock();
            inHand_ = false;
            nextProbe_ = kv::plat::MonotonicMs() + kv::plat::WaitMs(kProbeMs);
            continue;
        }
        if (!job) break;
        inHand_ = true;
        const bool raw = turns_.IsRaw(job->uid);
        g.unlock();
        inHandSince_.store(std::max<std::uint64_t>(kv::plat::MonotonicMs(), 1));
        std::uint64_t start = 0, end = 0;
        bool exchanged = false;
        if (silent_.load()) {
            // What comes for a token that does not answer is answered at
            // once, without it.
            Unanswerable(*job);
        } else if (job->kind == RelayJob::Kind::Open) {
            Open(*job);  // (nobody's token time: an open takes no turn)
        } else {
            TakeUp(*job, raw);
            start = kv::plat::MonotonicMs();
            Exchange(*job);
            end = kv::plat::MonotonicMs();
            exchanged = true;
        }
        inHandSince_.store(0);
        if (job->handBack)
            shared_->Post(std::move(job));
        else
            job.reset();
        g.lock();
        inHand_ = false;
        if (exchanged) turns_.Ran(start, end);
    }
    queues_.clear();
    opens_.clear();
    left_ = true;
    wake_.notify_all();
}

void TokenWorker::TakeUp(RelayJob& job, bool raw) {
    // A user whose exchange comes while nobody holds the token's
    // DeviceMutex does not take it for his sequences: his turns are never
    // drawn out for a held mutex. (Looked at only while other users work
    // with the token too: a user alone needs no turns.)
    const bool first = checked_.insert(job.uid).second;
    const bool others = NoteUser(job.uid);
    bool markRaw = false;
    if ((first || others) && !raw && !DeviceMutexHeld()) markRaw = true;
    // The file the client passed tells whether he holds the mutex; then it
    // goes (nothing of a client's is kept beyond his request).
    if (job.passed && (others || holder_ != job.uid)) LookAtHolder({job.passed}, {job.uid});
    job.passed.reset();
    if (markRaw) {
        std::lock_guard<std::mutex> m(lock_);
        turns_.MarkRaw(job.uid);
    }
}

void TokenWorker::Unanswerable(RelayJob& job) {
    job.passed.reset();
    if (job.kind == RelayJob::Kind::Open)
        job.status = kErrBusy;
    else
        RefuseExchange(job);
}

void TokenWorker::Open(RelayJob& job) {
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
    // Before the client opens it: whatever a member put under its name
    // meanwhile makes way for it.
    dev::KeepDeviceMutexName(dev::AsciiLower(job.path));
    // Where the clients keep this interface's DeviceMutex (they name it
    // by the path as they have it, in lower case).
    const std::string file = dev::DeviceMutexFile(dev::AsciiLower(job.path));
    if (!file.empty() && std::find(lockFiles_.begin(), lockFiles_.end(), file) == lockFiles_.end())
        lockFiles_.push_back(file);
    lastPath_ = job.path;
    // Its clients' copies of it are closed at once (their lock goes with them).
    if (!file.empty()) shared_->passed->NoteLockFile(file);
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

bool TokenWorker::NoteUser(std::uint32_t uid) {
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
    return others;
}

void TokenWorker::LookAtHolder(const std::vector<std::shared_ptr<PassedFile>>& passed,
                               const std::vector<std::uint32_t>& users) {
    bool heldAtAll = false;
    for (const std::string& f : lockFiles_) {
        const int fd = open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const FileId mutexFile = IdOf(fd);
        const bool held = dev::DeviceMutexFileHeld(fd);
        close(fd);
        if (!held) continue;
        heldAtAll = true;
        if (!mutexFile.known()) continue;
        // Only the very file is asked about (held through the client's open
        // file, the kernel shows it free to him); a passed file that is not
        // the mutex file is asked nothing.
        for (std::size_t i = 0; i < passed.size(); ++i)
            if (passed[i]->id() == mutexFile && !kv::plat::FileLockHeldElsewhere(passed[i]->fd())) {
                holder_ = users[i];
                return;
            }
    }
    if (!heldAtAll) holder_.reset();
}

bool TokenWorker::DeviceMutexHeld() {
    // The service only looks: it never takes the mutex, and a file that is
    // not a regular one is no mutex.
    for (const std::string& f : lockFiles_) {
        const int fd = open(f.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        const bool held = dev::DeviceMutexFileHeld(fd);
        close(fd);
        if (held) return true;
    }
    holder_.reset();
    return false;
}

bool TokenWorker::HoldMark(std::uint64_t* direct) {
    return mark_.valid() && mark_.Hold(direct, [this] {
        std::lock_guard<std::mutex> g(lock_);
        return stop_;
    });
}

void TokenWorker::Exchange(RelayJob& job) {
    std::uint8_t answer[kRelayMaxApduAnswer];
    std::uint32_t m = 0;
    std::uint32_t err = dev::kOk;
    // Nobody exchanges with the token directly meanwhile; when somebody
    // did since the last exchange here, the token's state is nobody's.
    std::uint64_t direct = 0;
    const bool held = HoldMark(&direct);
    if (!held || direct != lastDirect_ || !directKnown_) {
        haveOwner_ = false;
        work_.Forget();
        lastDirect_ = direct;
        directKnown_ = held;
    }
    if (mark_.valid() && !held) {
        RefuseExchange(job);  // the service stops
        return;
    }
    if (!work_.Allows(job.uid, job.apdu, job.apduLen)) {
        // Another user's operation or result: the token is not asked.
        Debug("RelayWorker: an operation of another user refused (%02x)\n", job.apdu[1]);
        const std::uint8_t refused[4] = {0x00, 0x02, kWorkNotYours >> 8, kWorkNotYours & 0xFF};
        job.outLen = RelayAnswer_WriteSendApdu(job.out, sizeof job.out, 0, refused, 4);
        if (held) mark_.Let();
        AnswerExchange(job);
        return;
    }
    if (!haveOwner_ || owner_ != job.uid) {
        // Another user's PINs and keys must not serve this one.
        haveOwner_ = false;
        err = dev::TokenScsiExchange(job.device.get(), kClearSecureState, sizeof kClearSecureState,
                                     answer, sizeof answer, &m);
        Learn(err);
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
        err = dev::TokenScsiExchange(job.device.get(), job.apdu, job.apduLen, answer, sizeof answer,
                                     &m);
        Learn(err);
        // What the token made of it (a start it refused is no start).
        std::optional<std::uint16_t> sw;
        if (err == dev::kOk && m >= 4)
            sw = static_cast<std::uint16_t>((std::uint32_t{answer[m - 2]} << 8) | answer[m - 1]);
        work_.Sent(job.uid, job.apdu, job.apduLen, sw);
    }
    if (held) mark_.Let();
    if (err != dev::kOk) {
        RelayWipe(answer, sizeof answer);
        RefuseExchange(job);
        return;
    }
    job.outLen = RelayAnswer_WriteSendApdu(job.out, sizeof job.out, 0, answer, m);
    RelayWipe(answer, sizeof answer);
    AnswerExchange(job);
}

void TokenWorker::Learn(std::uint32_t err) {
    if (err == dev::kOk) {
        if (silent_.exchange(false))
            kv::plat::DebugOutput("RelayWorker: a token that did not answer answers again\n");
        return;
    }
    if (err != dev::kErrSemTimeout) return;  // (an answer all the same, or no token any more)
    // Its transport gave up waiting for the answer: the token's state is
    // unknown (it may have started afresh), and nobody's.
    haveOwner_ = false;
    work_.Forget();
    if (silent_.exchange(true)) return;
    kv::plat::DebugOutput(
        "RelayWorker: a token does not answer: its opens are answered busy until it answers "
        "again\n");
    std::lock_guard<std::mutex> g(lock_);
    nextProbe_ = kv::plat::MonotonicMs() + kv::plat::WaitMs(kProbeMs);
}

void TokenWorker::Probe() {
    // Through a device of its own (an interface of the token it opened for
    // its users): the relay's own exchanges are this thread's, and a direct
    // user's wait for the mark's lock as for an exchange.
    std::unique_ptr<dev::ScsiDevice> device;
    const std::uint32_t err =
        lastPath_.empty() ? dev::kErrFileNotFound : dev::Registry().OpenScsi(lastPath_, &device);
    if (err == dev::kErrFileNotFound || err == dev::kErrDeviceNotConnected) {
        // Gone (pulled out, its simulator ended): nothing more to learn here;
        // its path is refused until it comes again.
        silent_.store(false);
        return;
    }
    if (err != dev::kOk || !device) return;
    ++shared_->descriptors->devices;
    std::uint64_t direct = 0;
    const bool held = HoldMark(&direct);
    if (held || !mark_.valid()) {
        static constexpr std::uint8_t kTestUnitReady[6] = {};
        dev::ScsiRequest r;
        r.cdb = kTestUnitReady;
        r.cdb_len = sizeof kTestUnitReady;
        r.direction = dev::ScsiDirection::kNone;
        r.timeout_s = kProbeTimeoutS;
        // Any answer will do (a check condition too): the token is there.
        Learn(device->PassThrough(&r));
    }
    if (held) mark_.Let();
    device.reset();
    --shared_->descriptors->devices;
}

void RefuseExchange(RelayJob& job) {
    Debug("uk_srv_SendAPDUCmd Error Code is 0x%08x\n", kRelayApduFailed);
    job.outLen = RelayAnswer_WriteSendApdu(job.out, sizeof job.out, kRelayApduFailed, nullptr, 0);
    AnswerExchange(job);
}

void AnswerExchange(RelayJob& job) {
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

}  // namespace srv

// A token's worker: one thread per token carries out the opens and
// exchanges of the token's relay handles: the exchanges the users in turn
// (TurnScheduler), each user's requests in the order they came (one per
// connection at a time); the opens, which need none of the token's working
// state, outside the turns, as soon as the job in hand ends. It clears the
// token's security state (verified PINs, authenticated keys) whenever it
// starts to work for a user other than the one it last worked for: nobody's
// exchange ever runs on a state that another user's exchanges established.
// It keeps who owns the operations under way on the token (TokenWork),
// counts the token's direct use through its direct-use mark, and learns
// when the token stops answering (and when it answers again).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BrenvoService/passed_files.h"
#include "BrenvoService/token_work.h"
#include "BrenvoService/turn_scheduler.h"
#include "common/relay_record.h"
#include "platform/device/device.h"
#include "platform/device/device_mutex.h"

namespace srv {

// The token's own clear-secure-state command (as SKF_ClearSecureState sends
// it): sent before the first exchange for a user other than the one the
// token last worked for.
inline constexpr std::uint8_t kClearSecureState[4] = {0xB0, 0x99, 0x00, 0x00};

// The descriptors the relay holds for its clients, wherever they are held
// (a stalled token's worker may hold a connection and a device long after
// their client went): all of them count in the descriptor budget, and so do
// the passed files waiting to be closed (PassedFiles).
struct RelayDescriptors {
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> devices{0};
    std::atomic<std::size_t> arriving{0};  // accepted, not yet taken by the relay's thread
};

// A client's connection: its descriptor goes with the last holder, closed at
// once when no file waits in it, else on its user's own thread (packets it
// still holds may carry files whose last close waits).
struct RelayConnection {
    int fd = -1;
    std::uint32_t uid = 0;
    std::shared_ptr<RelayDescriptors> count;
    std::shared_ptr<PassedFiles> files;
    // An exchange of the connection with a token's worker: kIdle, or
    // kInFlight until the worker has answered, or kAwaited when the relay's
    // thread has meanwhile found the client's next request waiting and wants
    // the worker to hand the job back. (Otherwise the worker keeps it: the
    // relay's thread sees the exchange over by this flag alone, and nobody
    // wakes it for that.)
    static constexpr int kIdle = 0, kInFlight = 1, kAwaited = 2;
    std::atomic<int> flight{kIdle};
    // A packet of it that carried files the relay did not want is being
    // taken on its user's own thread: its next one waits until then.
    std::atomic<bool> draining{false};
    RelayConnection(int f, std::uint32_t user, std::shared_ptr<RelayDescriptors> c,
                    std::shared_ptr<PassedFiles> closer);
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;
};

// An exchange in hand for longer than this has gone unanswered: no command
// of a token that answers takes as long (the longest, a key generation,
// takes seconds; a signature that waits for the token's button is a series
// of short polls). A simulated token's transport gives up after 10 s, which
// tells the same sooner.
inline constexpr std::uint32_t kNoAnswerMs = 60000;
// While a token does not answer, its worker looks this often whether it
// answers again, with a SCSI TEST UNIT READY (which reaches no token
// command and changes nothing of the token's state), waiting this long for
// the answer.
inline constexpr std::uint32_t kProbeMs = 1000;
inline constexpr std::uint32_t kProbeTimeoutS = 10;
// The status an open of a token that does not answer gets (Windows' "the
// requested resource is in use").
inline constexpr std::uint32_t kErrBusy = 170;

// A request that a token's worker carries out, and its answer record.
struct RelayJob {
    enum class Kind { Open, Apdu } kind = Kind::Apdu;
    std::uint64_t client = 0;
    std::uint64_t number = 0;  // Open: tells a late answer from the awaited one
    std::uint32_t uid = 0;
    std::string path;                                   // Open: the enumerated path
    std::string token;                                  // Open: its token (USB device path)
    std::shared_ptr<kv::plat::dev::ScsiDevice> opened;  // Open: the device, when it opened
    std::shared_ptr<kv::plat::dev::ScsiDevice> device;  // Apdu
    std::uint8_t apdu[kRelayMaxApdu] = {};              // Apdu
    std::uint32_t apduLen = 0;
    std::uint32_t status = 0;                         // Open: 0 or the error
    std::uint8_t out[kRelayMaxApduAnswer + 64] = {};  // Apdu: the answer record
    std::size_t outLen = 0;
    std::shared_ptr<RelayConnection> connection;  // Apdu: where the answer goes
    // Apdu: the DeviceMutex file the client passed with it, kept until the
    // worker takes the job up.
    std::shared_ptr<PassedFile> passed;
    bool answered = false;  // Apdu: the client took it
    bool handBack = true;   // goes back to the relay's thread
    ~RelayJob();
};

// What the token workers hand back to the relay's thread. It lives as long as
// any worker does: one that is stuck in a token's exchange when the service
// stops is left behind, and may finish after the server has gone.
struct RelayShared {
    std::mutex lock;
    std::vector<std::unique_ptr<RelayJob>> finished;
    int ready = -1;  // eventfd, readable while finished holds something
    std::shared_ptr<RelayDescriptors> descriptors = std::make_shared<RelayDescriptors>();
    std::shared_ptr<PassedFiles> passed = std::make_shared<PassedFiles>();
    RelayShared();
    ~RelayShared();
    void Post(std::unique_ptr<RelayJob> job);
};

// An exchange's answer record goes straight to its client (who need not
// wait for the relay's thread); RefuseExchange answers it as failed (0x203)
// without the token. The job is over for the client then.
void AnswerExchange(RelayJob& job);
void RefuseExchange(RelayJob& job);

class TokenWorker {
public:
    TokenWorker(std::string token, std::shared_ptr<RelayShared> shared);
    ~TokenWorker();
    TokenWorker(const TokenWorker&) = delete;
    TokenWorker& operator=(const TokenWorker&) = delete;

    const std::string& token() const { return token_; }

    bool Start(const std::shared_ptr<TokenWorker>& self);
    void Post(std::unique_ptr<RelayJob> job);
    // Drops what a connection still has queued (its passed files with it).
    void Forget(std::uint64_t client);
    // Leaves when it has nothing queued and no job in hand: true then, and
    // the thread touches the token no more. A worker whose thread is still
    // inside an exchange (a token that does not answer) stays the token's
    // worker: new jobs wait behind it, and no second thread ever works on
    // the token beside it. (Stop: leaves after the job in hand, what is
    // queued is dropped.)
    bool RetireIfIdle();
    // Whether the token does not answer (now: monotonic ms): an exchange
    // with it ended unanswered (its transport gave up) and nothing it
    // answered since, or the job in hand has gone on longer than
    // kNoAnswerMs. Its opens are answered "busy" and its exchanges refused
    // at once then, without the token; a worker that knows it keeps the
    // token (it does not retire) and looks whether it answers again.
    bool NotAnswering(std::uint64_t now) const;
    // Takes out everything queued (the relay's thread refuses it, while the
    // thread is inside an exchange that does not end).
    std::vector<std::unique_ptr<RelayJob>> TakeQueued();
    void Stop();
    // Waits until the thread has left, at most until deadline (monotonic ms).
    bool WaitLeft(std::uint64_t deadline);

private:
    // The next job: an open when one waits (alternating with the
    // exchanges while both wait), else an exchange by the turns; null when
    // the thread is to leave, or (*probe) when it is to look whether a token
    // that does not answer answers again.
    std::unique_ptr<RelayJob> Next(std::unique_lock<std::mutex>& g, bool* probe);
    std::unique_ptr<RelayJob> Take(
        std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>>::iterator it);
    // Whether user `turn` holds the token's DeviceMutex now (lock_ held, let
    // go while looking); nullopt when what waits changed meanwhile.
    std::optional<bool> TurnHolds(std::unique_lock<std::mutex>& g, std::uint32_t turn,
                                  bool anotherMayHold);
    std::unique_ptr<RelayJob> TakeOpen();
    void Loop();
    // Before an exchange: who exchanges, and who holds the DeviceMutex (the
    // file the client passed goes then).
    void TakeUp(RelayJob& job, bool raw);
    void Open(RelayJob& job);
    // A job of a token that does not answer, answered without the token.
    void Unanswerable(RelayJob& job);
    // Looks whether the token answers again (worker thread, lock_ let go).
    void Probe();
    // An exchange's outcome: err is the transport's (kErrSemTimeout: it
    // gave up waiting for the answer).
    void Learn(std::uint32_t err);
    // Notes uid's exchange; true when other users worked with the token too
    // lately.
    bool NoteUser(std::uint32_t uid);
    // Looks through the passed files at who holds the DeviceMutex: the user
    // of the first one it is held through becomes the holder; none when
    // nobody holds it. (Worker thread only.)
    void LookAtHolder(const std::vector<std::shared_ptr<PassedFile>>& passed,
                      const std::vector<std::uint32_t>& users);
    bool DeviceMutexHeld();
    // The direct-use mark's lock, for an exchange of the service's (waits
    // while a direct one is under way, gives up when the service stops);
    // false without a mark. *direct: the mark's count.
    bool HoldMark(std::uint64_t* direct);
    void Exchange(RelayJob& job);

    const std::string token_;
    std::shared_ptr<RelayShared> shared_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>> queues_;  // per user
    std::deque<std::unique_ptr<RelayJob>> opens_;  // in the order they came
    bool lastOpen_ = false;                        // the last job taken was an open
    std::size_t queued_ = 0;                       // opens and exchanges
    std::uint64_t posted_ = 0;                     // jobs posted or dropped so far (tells a change)
    bool retire_ = false, stop_ = false, left_ = false;
    bool inHand_ = false;  // a job (or a probe) is being carried out
    // Since when the job in hand is (monotonic ms; 0: none).
    std::atomic<std::uint64_t> inHandSince_{0};
    // An exchange ended unanswered, and the token answered nothing since.
    std::atomic<bool> silent_{false};
    std::uint64_t nextProbe_ = 0;  // lock_ held
    TurnScheduler turns_;          // lock_ held
    // The DeviceMutex files of the interfaces opened, and the last
    // interface opened (worker thread only).
    std::vector<std::string> lockFiles_;
    std::string lastPath_;
    // The user whose passed file the DeviceMutex was last seen held
    // through, while it stays held (worker thread only).
    std::optional<std::uint32_t> holder_;
    std::map<std::uint32_t, std::uint64_t> recent_;  // users' last exchanges
    std::set<std::uint32_t> checked_;                // users looked at once
    static constexpr std::uint64_t kRecentMs = 5000;
    // The user whose exchanges the token's security state belongs to; none
    // at first (whatever the token holds is nobody's to use) and after a
    // failed clear.
    std::uint32_t owner_ = 0;
    bool haveOwner_ = false;
    // Whose operations the token's working state holds (worker thread only).
    TokenWork work_;
    // The token's direct-use mark and its count at the last exchange here
    // (worker thread only).
    kv::plat::dev::DirectUseMark mark_;
    bool markTried_ = false;
    std::uint64_t lastDirect_ = 0;
    bool directKnown_ = false;
};

}  // namespace srv

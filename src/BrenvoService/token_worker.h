// A token's worker: one thread per token carries out the opens and
// exchanges of the token's relay handles, the users in turn (TurnScheduler),
// each user's requests in the order they came (one per connection at a
// time), and clears the token's security state (verified PINs,
// authenticated keys) whenever it starts to work for a user other than the
// one it last worked for: nobody's exchange ever runs on a state that
// another user's exchanges established. It keeps who owns the operations
// under way on the token (TokenWork) and counts the token's direct use
// through its direct-use mark.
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

// A client's connection: its descriptor goes with the last holder, closed on
// its user's own thread (packets it still holds may carry files whose last
// close waits).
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
    // An open waited too long behind the job in hand (a token that does not
    // answer): until that job ends, further opens are answered busy at once
    // rather than each waiting as long again.
    void NoteStalled() { stalledAt_.store(done_.load() + 1); }
    bool Stalled() const { return stalledAt_.load() == done_.load() + 1; }
    void Stop();
    // Waits until the thread has left, at most until deadline (monotonic ms).
    bool WaitLeft(std::uint64_t deadline);

private:
    // The next job, by the turns; null when the thread is to leave.
    std::unique_ptr<RelayJob> Next(std::unique_lock<std::mutex>& g);
    std::unique_ptr<RelayJob> Take(
        std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>>::iterator it);
    // Whether user `turn` holds the token's DeviceMutex now (lock_ held, let
    // go while looking); nullopt when what waits changed meanwhile.
    std::optional<bool> TurnHolds(std::unique_lock<std::mutex>& g, std::uint32_t turn,
                                  bool anotherMayHold);
    void Loop();
    void Open(RelayJob& job);
    // Notes uid's exchange; true when other users worked with the token too
    // lately.
    bool NoteUser(std::uint32_t uid);
    // Looks through the passed files at who holds the DeviceMutex: the user
    // of the first one it is held through becomes the holder; none when
    // nobody holds it. (Worker thread only.)
    void LookAtHolder(const std::vector<std::shared_ptr<PassedFile>>& passed,
                      const std::vector<std::uint32_t>& users);
    bool DeviceMutexHeld();
    void Exchange(RelayJob& job);
    void Refuse(RelayJob& job);
    void Answer(RelayJob& job);

    const std::string token_;
    std::shared_ptr<RelayShared> shared_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::uint32_t, std::deque<std::unique_ptr<RelayJob>>> queues_;  // per user
    std::size_t queued_ = 0;
    std::uint64_t posted_ = 0;  // jobs posted or dropped so far (tells a change)
    bool retire_ = false, stop_ = false, left_ = false;
    bool inHand_ = false;                      // a job is being carried out
    std::atomic<std::uint64_t> done_{0};       // jobs carried out so far
    std::atomic<std::uint64_t> stalledAt_{0};  // done_ + 1 while NoteStalled holds
    TurnScheduler turns_;                      // lock_ held
    // The DeviceMutex files of the interfaces opened (worker thread only).
    std::vector<std::string> lockFiles_;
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

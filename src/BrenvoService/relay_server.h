// The relay worker of the token service: takes the instance lock of its
// relay name, listens on the relay socket, makes the users' shared
// log-level/PIN-cache mappings, then serves the clients' SrvRelayRecord
// requests until it is asked to stop. One thread takes the requests of every
// connection and answers what needs no token; each token has a thread of its
// own for its exchanges (token_worker.h), so a token that stalls holds up only
// its own users, and takes its users in turn (turn_scheduler.h). The files
// the clients pass along are closed on their users' own threads
// (passed_files.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/relay_record.h"
#include "platform/device/device.h"
#include "platform/local_socket.h"
#include "platform/shm.h"

namespace srv {

// The worker's running flag.
inline constexpr int kWorkerStopAsked = 0;
inline constexpr int kWorkerRunning = 1;
inline constexpr int kWorkerLeft = 2;

// Open relay handles at most per client connection, and per user over all
// his connections (a full table refuses further opens).
inline constexpr std::size_t kMaxRelayHandles = 128;
// Connections at most per user (further ones are closed at once).
inline constexpr std::size_t kMaxConnectionsPerUser = 64;
// Descriptors the service keeps for itself out of its limit (its files,
// sockets, threads' needs, the device watch); the rest is the clients'
// budget: connections and open devices, one descriptor each.
inline constexpr std::size_t kOwnDescriptors = 64;
// Of the clients' budget, this many are kept for users who hold only a few
// (kSmallUse at most), so that another user can always be served; nobody
// holds more than half of the rest.
inline constexpr std::size_t kReserveDescriptors = 32;
inline constexpr std::size_t kSmallUse = 8;

struct RelayConfig {
    std::string relayName = "Tovren_Kalvio";
    // Permission bits of the relay socket: the owner (the service's user)
    // and the service's group, never others. Clients of other users reach
    // the relay through that group.
    std::uint32_t objectMode = 0660;
    // Users (besides the service's own) whose LogPinMapping the service
    // creates at start; only root may create them for others.
    std::vector<std::uint32_t> mappingUsers;
};

class TokenWorker;
struct RelayShared;
struct RelayJob;
struct RelayConnection;
class PassedFile;

class RelayServer {
public:
    explicit RelayServer(RelayConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Runs the worker on the calling thread: set-up, then serving while the
    // flag is kWorkerRunning. Marks the flag kWorkerLeft on every way out.
    // True when it served until asked to stop, false when set-up failed.
    bool Run(std::atomic<int>& running);

    // Keeps the DeviceMutex name of every token present now for its file
    // (dev::KeepDeviceMutexName), before anybody opens them.
    void KeepMutexNames();

    // Why Run returned false (for the program's standard error); "" else.
    const std::string& failure() const { return failure_; }

    // From another thread: clears the flag and wakes the worker.
    void RequestStop(std::atomic<int>& running);

    // From another thread: the user's LogPinMapping is created, or taken
    // over with SharedLogLevel 1, now (or at set-up when the worker has not
    // set up yet). When the worker leaves, the mappings it created are
    // removed unless somebody still has them open; those it took over stay.
    void AddMappingUser(std::uint32_t uid);

    // At the stop, a mapping this service created for a user for whom
    // keep(uid) is true stays (that user's tool still runs).
    void SetMappingKeeper(std::function<bool(std::uint32_t)> keep);

private:
    struct Client {
        int fd = -1;
        // The connection's descriptor, closed when the last holder lets it
        // go: a token's worker that answers the client holds it too, so the
        // number can never stand for another connection meanwhile.
        std::shared_ptr<RelayConnection> connection;
        std::uint64_t id = 0;  // never reused, unlike the descriptor
        std::uint32_t uid = 0;
        std::size_t handles = 0;  // open relay handles of this connection
        bool busy = false;        // a request of it is with a token's worker
        bool exchange = false;    // that request is an exchange (the worker may keep the job)
        bool awaiting = false;    // the worker is to hand it back (its next request waits)
        const TokenWorker* pendingOn = nullptr;  // that worker (null: none, or no token's)
        std::uint64_t openNumber = 0;            // the open it waits for (0: none)
        bool gone = false;
    };
    struct OpenDevice {
        std::uint64_t client = 0;  // the connection the handle belongs to
        std::uint32_t uid = 0;
        std::string path;
        std::shared_ptr<kv::plat::dev::ScsiDevice> device;
        std::shared_ptr<TokenWorker> worker;
    };
    struct UserUse {
        std::size_t connections = 0;
        std::size_t handles = 0;
    };

    bool SetUp();
    void TearDown();
    bool TakeInstanceLock();
    // The acceptor's thread: takes every waiting connection at once, asks
    // the kernel who each is, closes at once those that may not use the
    // relay, whose client has gone already or whose user has as many
    // waiting to be taken as he may have connections, and hands the others
    // over in one go into their users' queues.
    void AcceptLoop();
    void StopAcceptor();
    // The relay's thread, after the requests of its clients: takes the
    // oldest waiting connection of each user who has one, the users in
    // turn, and counts it by its user before it costs more (or closes it:
    // too many of that user's, no descriptor left in the budget, its client
    // gone meanwhile). One user's queue of connections so never delays
    // another's requests or connections by more than one of his own.
    void AcceptClients();
    void DropClient(std::size_t index);
    // Closes a connection that never became a client: at once when no file
    // waits in it, else as ParkClose.
    void CloseArrival(int fd, std::uint32_t uid);
    // Closes a connection of uid that a file waits in (its close may wait as
    // long as he likes): on his own thread while he has room in his share,
    // beyond it on a thread of its own.
    void ParkClose(int fd, std::uint32_t uid);
    // Whether the user may take one more descriptor (a connection or a
    // device) of the clients' budget.
    bool MayTakeDescriptor(std::uint32_t uid) const;
    std::size_t DescriptorsInUse() const;
    // The descriptor limit, read again at most every 100 ms.
    std::size_t DescriptorLimit() const;
    // Whether the user's requests wait unread: his closes are held up while
    // they fill his share (a request taken may bring one more file).
    bool WaitsUnread(std::uint32_t uid) const;
    // Serves one request of the client, or hands it to a token's worker;
    // false when the client is to go.
    bool ServeOne(Client& client);
    // Answers and clears the requests the workers finished.
    void TakeFinished();
    bool SendAnswer(Client& client, const std::uint8_t* out, std::size_t n);
    void AddMappingLocked(std::uint32_t uid);  // usersLock_ held
    // Each returns the bytes of the answer record written into out, 0 for
    // none (the request went to a token's worker).
    std::size_t ServeOpenFile(Client& client, const RelayRequest& req, std::uint8_t* out,
                              std::size_t room);
    std::size_t ServeSendApdu(Client& client, const RelayRequest& req, std::uint8_t* out,
                              std::size_t room, std::shared_ptr<PassedFile> passed);
    // Answers at once what waits for a token that does not answer (its
    // opens "busy", its exchanges refused).
    void AnswerForTokensNotAnswering();
    std::size_t ServeCloseDevice(Client& client, const RelayRequest& req, std::uint8_t* out,
                                 std::size_t room);
    // The mass-storage interface paths of the tokens present now, each with
    // the token it belongs to (its USB device path): the interfaces of one
    // token share one security state.
    std::vector<std::pair<std::string, std::string>> TokenMassStoragePaths();
    std::uint64_t NewHandleValue();
    std::shared_ptr<TokenWorker> WorkerFor(const std::string& token);
    void ForgetIdleWorkers();
    Client* FindClient(std::uint64_t id);

    RelayConfig config_;
    std::string folder_;  // where the socket and the instance lock are
    int instance_ = -1;   // the instance lock's file, locked while this service serves
    std::string failure_;
    std::string socketPath_;
    std::mutex wakeLock_;  // orders RequestStop against the worker's set-up and close
    kv::plat::LocalServer server_;
    std::vector<Client> clients_;
    std::uint64_t nextClientId_ = 1;
    std::uint64_t nextOpen_ = 1;
    std::map<std::uint32_t, UserUse> use_;
    // The acceptor (its own thread) and what it hands over.
    struct Arrival {
        int fd = -1;
        std::uint32_t uid = 0;
        bool close = false;  // to be closed: a file waits in it
    };
    // (Acceptor) hands the connections of one pass over: into their users'
    // queues, or to be closed.
    void HandOver(std::vector<Arrival>& batch);
    // (Acceptor) closes the connection at once, or puts it in the batch to
    // be closed when a file waits in it.
    void Refuse(int fd, std::uint32_t uid, std::vector<Arrival>& batch);
    std::thread acceptor_;
    int acceptorStop_ = -1;  // eventfd: the acceptor is to leave
    std::mutex arrivalsLock_;
    // Per user, the connections waiting to be taken, oldest first.
    std::map<std::uint32_t, std::deque<Arrival>> waiting_;
    std::size_t waitingTotal_ = 0;
    std::vector<Arrival> closes_;  // handed over to be closed
    int arrivalsReady_ = -1;       // eventfd, readable when more was handed over
    // (Relay's thread) whose queue was taken from first last time, and
    // whether connections still wait after the last round.
    std::uint32_t firstTaken_ = 0;
    bool moreWaiting_ = false;
    int spare_ = -1;  // a descriptor given up when none is left, to refuse a waiting client
    mutable std::size_t limit_ = 0;                                // DescriptorLimit's
    mutable std::uint64_t limitReadAt_ = 0;                        // when (monotonic ms)
    std::shared_ptr<RelayShared> shared_;                          // the workers' finished requests
    std::map<std::string, std::shared_ptr<TokenWorker>> workers_;  // per token
    struct UserMapping {
        std::uint32_t uid = 0;
        kv::plat::SharedMemory mapping;  // held open (its in-use mark) until the stop
        bool created = false;            // made by this service (else taken over)
    };
    std::mutex usersLock_;  // guards logPin_, config_.mappingUsers, keepMapping_ and setUp_
    std::vector<UserMapping> logPin_;  // per user
    std::function<bool(std::uint32_t)> keepMapping_;
    bool setUp_ = false;  // the worker has made its mappings
    std::map<std::uint64_t, OpenDevice> handles_;
};

}  // namespace srv

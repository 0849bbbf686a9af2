// Test support for the relay: the service program in the foreground, the
// client program in a process that may not open the token's mass-storage
// interface, a raw client that sends records itself, and a fake service.
//
// "May not open": when the tests run as root (as in CI) the client process
// drops to the user nobody before it starts, and the simulated token's
// sockets (mode 0600, owned by root) refuse it like any device node of
// another user; the service keeps root's rights and runs with nobody's group
// as its relay group. Otherwise (an ordinary user, KV_RELAY_TEST_CLIENT=view,
// or a build folder that nobody cannot reach)
// the client sees the token folder through a view in which the token's
// descriptor and HID socket are links to the real ones and its CD-ROM and
// disk entries are files with mode 0, which cannot be connected.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "build_dir.h"
#include "platform/local_socket.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace relay_test {

using kv_test::BuildDir;
bool DropsToNobody();
// The user id of the client processes.
uint32_t ClientUid();
// A relay name of this process that no other test shares (below 20 chars).
std::string UniqueName(const char* tag);
// A serial number of this process that no other test shares.
std::string UniqueSerial(const char* tag);

// A suite settings file of this process whose [service] section points at
// private folders that do not exist (no unit folder, no systemctl, no
// sessions, no users' runtime folders): a service started by these tests
// never reaches the system's.
std::string SettingsFile();

// The token folder as the client process sees it (prepares the sim folder):
// the mass-storage interfaces of `denied` tokens cannot be opened by the
// client, those of `allowed` tokens can.
std::string ClientTokenDir(kv::sim::SimProcess& sim, const std::vector<std::string>& denied,
                           const std::vector<std::string>& allowed = {});

struct ClientRun {
    int status = -1;
    std::string out;
    std::vector<std::string> lines;
    // The n-th line that starts with word + " ", or "".
    std::string Line(const std::string& word, size_t n = 0) const;
    // The result code of that line, or 0xFFFFFFFF.
    uint32_t Code(const std::string& word, size_t n = 0) const;
};

// Runs the client program with these commands.
ClientRun RunClient(const std::vector<std::string>& commands, const std::string& tokenDir,
                    const std::string& waitScale = "1:1500");

// The service program in the foreground.
class Service {
public:
    Service();
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Starts it and waits until its relay objects are there. Error text or "".
    // It inherits the test run (names, folders); extraEnv: NAME=value entries
    // that win over the fixed ones.
    std::string Start(const std::string& relayName, const std::string& tokenDir,
                      const std::vector<std::string>& extraArgs = {}, bool waitReady = true,
                      const std::vector<std::string>& extraEnv = {});
    // The signal (SIGTERM: 15) and wait; the exit status (as from waitpid),
    // -1 on a time-out.
    int Stop(int* elapsedMs = nullptr, int signal = 15);
    void Kill();
    // Waits for the process to end by itself; its status or -1.
    int WaitExit(int timeoutMs);
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // The relay group the service runs with (its group; root only), for the
    // next Start.
    void SetGroup(gid_t group) { group_ = group; }
    // The service's descriptor limit (RLIMIT_NOFILE, soft and hard), for the
    // next Start; 0: as this process has it.
    void SetDescriptorLimit(unsigned long n) { descriptors_ = n; }
    std::string Log() const;  // debugger output so far
    const std::string& pinSuffix() const { return suffix_; }

private:
    pid_t pid_ = -1;
    gid_t group_ = static_cast<gid_t>(-1);
    unsigned long descriptors_ = 0;
    kv_test::TempFolder dir_{"kvrelay"};
    std::string folder_ = dir_.path();
    std::string suffix_;
};

// The relay socket that a service of this process's user serves for
// relayName (in the user's own object folder; root's is /run/kvsoft).
std::string RelaySocketPath(const std::string& relayName);

// A client that sends records itself over a connection of its own, for the
// protocol's edge cases.
class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // Connects to the relay socket; false when nobody serves it.
    bool Open(const std::string& relayName);
    // Sends the record and waits for the answer; false on a time-out or when
    // the service went away. *answer: the answer packet.
    bool Exchange(const std::vector<uint8_t>& record, std::vector<uint8_t>* answer,
                  uint32_t waitMs = 3000);
    // Sends without waiting for the answer.
    bool Send(const std::vector<uint8_t>& record);
    // Whether the service has closed the connection (waits at most waitMs).
    bool Closed(uint32_t waitMs);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Record builders.
std::vector<uint8_t> OpenRecord(const std::string& path);
std::vector<uint8_t> ApduRecord(uint64_t handle, const std::vector<uint8_t>& apdu);
std::vector<uint8_t> HandleRecord(uint32_t code, uint64_t handle);

// A stand-in service in this process: listens on the relay socket (as a
// service of this process's user would) and answers with scripted
// behaviours.
class FakeService {
public:
    enum class Reply {
        Proper,     // open: a handle; APDU: 00 02 90 00; close: status 0
        WrongCode,  // an answer with another request's code
        Untouched,  // the request sent back as it came
        Silent,     // no answer at all
        Failed,     // APDU: status 515
        HangUp,     // the connection closed instead of an answer
        Oversized,  // a length field past the answer
    };
    explicit FakeService(std::string relayName);
    ~FakeService();
    // Listens on the relay socket; false when it cannot.
    bool Create();
    void Start();
    // Replies for the coming APDU requests, in order (then Proper).
    void Script(std::deque<Reply> replies);
    int requests() const { return requests_.load(); }

private:
    void Serve();
    std::string name_;
    kv::plat::LocalServer server_;
    std::vector<int> connections_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex lock_;
    std::deque<Reply> script_;
};

}  // namespace relay_test

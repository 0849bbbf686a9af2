// Serves simulated tokens: per token a control socket, while inserted one
// socket per interface (HID feature reports, SCSI vendor commands) and the
// descriptor file through which the device library discovers the token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "token_sim/cos.h"
#include "token_sim/state.h"

namespace kv::sim {

constexpr uint16_t kTokenVid = 0x347A;
constexpr uint16_t kTokenPid = 0x1007;
constexpr uint16_t kHidReportLen = 512;
constexpr uint16_t kHidInputLen = 65;
constexpr uint16_t kHidOutputLen = 65;

enum class Fault { None, Short, Overlong };

// HID framing: the answer report for an answer (data, SW1, SW2).
Bytes hidAnswerReport(const Bytes& answer, Fault fault);
// SCSI framing: the data-in bytes [n][answer] for an answer.
Bytes scsiAnswerData(const Bytes& answer, Fault fault);

// What a token's interfaces keep between requests. The chip answers one
// command at a time; each interface keeps the answer until the host fetches
// it. Delay and fault apply to the next answer only.
struct InterfaceState {
    std::optional<Bytes> hidPending;
    int hidPollsLeft = 0;
    std::optional<Bytes> scsiPending;
    int nextDelay = 0;
    Fault nextFault = Fault::None;
    // Served since the last "stats reset": commands (APDUs) the chip
    // processed, interface requests answered, and the time spent answering
    // them (from a request's arrival to its reply, socket I/O excluded).
    uint64_t commands = 0;
    uint64_t requests = 0;
    uint64_t busyNs = 0;
};

// One request packet of the HID socket ('I', 'S', 'G') or of a SCSI socket
// ('X'), as the device sends them, and the reply packet. Commands go to cos.
Bytes hidRequest(ChipOs& cos, InterfaceState& io, const Bytes& msg);
Bytes scsiRequest(ChipOs& cos, InterfaceState& io, const Bytes& msg);

// A control-socket command, parsed. Malformed commands are refused by the
// parser with the error text of the reply; none of them throws.
struct ControlCommand {
    enum class Kind {
        Insert,
        Remove,
        PowerCycle,
        Delay,
        SetFault,
        Button,
        SetButtonMode,
        SetClearMode,
        Display,
        Save,
        Info,
        Stats,
        Timing,
        Chmod,
        Quit,
        KillWriter,
        Disk
    };
    Kind kind = Kind::Info;
    int delay = 0;                               // Delay: polls, 0..100000
    Fault fault = Fault::None;                   // SetFault
    Button button = Button::Press;               // Button: press, refuse, restart N
    ButtonMode buttonMode = ButtonMode::Manual;  // SetButtonMode
    bool clearKeepsWork = false;                 // SetClearMode
    int interfaceSlot = 0;                       // Chmod: 0 cdrom, 1 hid, 2 disk
    unsigned mode = 0;                           // Chmod: 0..0777
    bool reset = false;     // Stats, Timing: set the counters to zero after reading
    int writes = 0;         // KillWriter: 0..100000 (0 disarms)
    bool diskFull = false;  // Disk: saves fail as on a full disk until "disk ok"
};
// "" and *out filled, or the error text ("unknown command", "chmod
// cdrom|hid|disk MODE", ...).
std::string parseControlCommand(const std::string& line, ControlCommand* out);

struct ServeOptions {
    std::string dir;             // token folder
    bool insert = true;          // insert every token at start
    unsigned socketMode = 0600;  // file mode of the interface sockets
};

class Server {
public:
    explicit Server(ServeOptions opt);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Loads an image and starts serving it (control socket, and its
    // interfaces when options.insert). Error text or "".
    std::string addImage(const std::string& path);
    // Runs until every token has quit or stop() is called (also from a
    // signal handler). Removes descriptors and sockets on the way out.
    int run();
    void stop();
    // Installs SIGTERM/SIGINT handlers that call stop() on the current server.
    void handleSignals();

    struct Token;

private:
    struct Watch;
    // Waits for one event of the watched descriptors (no list is built per
    // request: descriptors join the wait set when opened and leave it when
    // closed) and handles it.
    void serveOnce(int timeoutMs);
    // Receives the request waiting on a connection and answers it.
    void serveRequest(Token& t, int slot, int fd);
    void watch(Token* t, int slot, bool listener, int fd);
    // Leaves the wait set and closes.
    void closeWatched(int fd);
    // Each returns the reply packet.
    Bytes onControl(Token& t, int fd, const std::string& cmd);
    std::string insert(Token& t);
    void remove(Token& t);
    void quit(Token& t, int replyFd = -1);
    std::string descriptorText(const Token& t) const;
    std::string path(const Token& t, const char* suffix) const;

    ServeOptions opt_;
    std::vector<std::unique_ptr<Token>> tokens_;
    int wake_[2] = {-1, -1};
    int epoll_ = -1;
    std::map<int, std::unique_ptr<Watch>> watches_;  // by descriptor
    Bytes msg_;  // the request being handled (its buffer kept between requests)
};

}  // namespace kv::sim

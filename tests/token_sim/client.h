// Minimal clients of the simulator's sockets, speaking the wire format
// directly so that the tests check the bytes a device back end sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "token_sim/sim_os.h"
#include "token_sim/state.h"

namespace kv::sim::test {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);  // "B0 61 00 00 30" -> bytes
std::string hexText(const Bytes& b);
Bytes cat(Bytes a, const Bytes& b);

// Two-key triple DES, ECB (whole blocks), for the test's side of external
// authentication and secure messaging.
Bytes ede2(const Bytes& key, const Bytes& in, bool encrypt);
// The command [B4 INS P1 P2 n E([d][data][80 00..])] as the host wraps it.
Bytes secureCommand(const Bytes& sessionKey, const std::string& header, const Bytes& data);

class Conn {
public:
    explicit Conn(const std::string& path) : fd_(os::connectSeqpacket(path)) {}
    ~Conn() { os::closeFd(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Sends one packet, returns the reply packet (nullopt on EOF or error).
    std::optional<Bytes> call(const Bytes& msg);

private:
    int fd_;
};

// HID: SetFeature with a "KVS" report carrying the APDU.
Bytes hidCommandReport(const Bytes& apdu);
// One SetFeature; returns the status byte (or -1 on a broken connection).
int hidSet(Conn& c, const Bytes& report);
// One GetFeature of `len` bytes; returns status + report bytes.
std::optional<Bytes> hidGet(Conn& c, uint16_t len = 512);
// Sends the APDU and polls until "KVR" (at most maxPolls); returns the
// answer (data, SW1, SW2) taken from the report, and the number of polls.
std::optional<Bytes> hidExchange(Conn& c, const Bytes& apdu, int* polls = nullptr,
                                 int maxPolls = 100);

// SCSI: 'X' request with the vendor CDB.
Bytes scsiRequest(const Bytes& cdb, uint8_t direction, uint32_t transfer, const Bytes& out = {});
const Bytes& vendorCdb();
// Data-out of the APDU then data-in of 256 bytes; returns the data-in bytes
// ([n][answer]) or nullopt when a phase failed.
std::optional<Bytes> scsiExchange(Conn& c, const Bytes& apdu);

}  // namespace kv::sim::test

// In-process token for the object-store tests: the library's own file
// commands and object-store code run against the simulated token's chip
// operating system in this process (no sockets, no image file), so that
// every layout can be driven quickly and inspected byte by byte.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/link/internal.h"
#include "token_sim/cos.h"
#include "token_sim/state.h"

namespace storetest {

using Bytes = std::vector<uint8_t>;

class FakeToken {
public:
    explicit FakeToken(const kv::sim::TokenState& image);
    explicit FakeToken(kv::sim::TokenState&& image);
    ~FakeToken();
    FakeToken(const FakeToken&) = delete;
    FakeToken& operator=(const FakeToken&) = delete;

    UkTokenContext* handle() { return &ctx_; }
    kv::sim::TokenState& state() { return state_; }

    // The bytes of a file as the token keeps them now.
    Bytes file(uint8_t type, uint8_t index) const;
    Bytes bytes(uint8_t type, uint8_t index, uint32_t offset, uint32_t n) const;
    bool hasFile(uint8_t type, uint8_t index) const { return state_.file(type, index) != nullptr; }

    // Commands seen since the last clear (when kept).
    const std::vector<Bytes>& commands() const { return commands_; }
    bool keepCommands = true;
    void clearCommands() { commands_.clear(); }

    // Called for each command: a status word returned is answered instead of
    // the token's, and the command is not run.
    std::function<std::optional<uint16_t>(const Bytes& apdu)> fault;

    // apdu as the token gets it; plain: the command before secure messaging
    // (what commands() and fault see), when it differs.
    Bytes process(const uint8_t* apdu, uint32_t n, const uint8_t* plain = nullptr,
                  uint32_t plainLen = 0);

private:
    kv::sim::TokenState state_;
    std::unique_ptr<kv::sim::ChipOs> os_;
    UkTokenContext ctx_;
    std::vector<Bytes> commands_;
};

// Trace lines written since the last clear.
std::vector<std::string>& TraceLines();
bool TraceHas(const std::string& text);

}  // namespace storetest

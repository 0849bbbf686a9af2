/*
 * Stands in for the token library's device layer in the test process. Each FakeToken registers its
 * context's address in a shared map, and the transport entry points use that map to route commands
 * to the matching simulated chip. Secure commands are decrypted on the way in and their answers
 * encrypted on the way out. Trace output is collected in memory so tests can search it.
 */
#include "store_harness.h"

#include <map>
#include <mutex>

#include "KV_HD_Ulvar7/trace.h"

using namespace uklr;

namespace storetest {
namespace {

std::mutex g_lock;
// Keyed by the address of each token's own ctx_; an entry lives exactly as long as its FakeToken,
// and every access takes g_lock.
std::map<const UkTokenContext*, FakeToken*> g_tokens;

FakeToken* Find(const UkTokenContext* ctx) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_tokens.find(ctx);
    return it == g_tokens.end() ? nullptr : it->second;
}

}  // namespace

// Copies the image and hands the copy to the move constructor, so the caller's state is left
// untouched.
FakeToken::FakeToken(const kv::sim::TokenState& image) : FakeToken(kv::sim::TokenState(image)) {}

FakeToken::FakeToken(kv::sim::TokenState&& image) : state_(std::move(image)) {
    // Nothing is saved (the state is kept here), so no command needs undoing.
    os_ = std::make_unique<kv::sim::ChipOs>(state_, nullptr);
    std::lock_guard<std::mutex> lock(g_lock);
    // Registers only after os_ exists, so a lookup never reaches a half-built token.
    g_tokens[&ctx_] = this;
}

FakeToken::~FakeToken() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_tokens.erase(&ctx_);
}

Bytes FakeToken::file(uint8_t type, uint8_t index) const {
    const kv::sim::TokenFile* f = state_.file(type, index);
    return f ? f->data : Bytes();
}

Bytes FakeToken::bytes(uint8_t type, uint8_t index, uint32_t offset, uint32_t n) const {
    Bytes all = file(type, index);
    // A range that runs past the end gives an empty result, not a short one.
    if (offset + n > all.size()) return Bytes();
    return Bytes(all.begin() + offset, all.begin() + offset + n);
}

Bytes FakeToken::process(const uint8_t* apdu, uint32_t n, const uint8_t* plain, uint32_t plainLen) {
    if (plain == nullptr) {
        plain = apdu;
        plainLen = n;
    }
    // The plain form is what gets recorded and what the fault hook sees, even when the chip gets a
    // rebuilt command.
    if (keepCommands) commands_.emplace_back(plain, plain + plainLen);
    if (fault) {
        // A hook that returns a status word short-circuits the chip; the word comes back high byte
        // first as a two-byte answer.
        if (std::optional<uint16_t> sw = fault(Bytes(plain, plain + plainLen)))
            return Bytes{static_cast<uint8_t>(*sw >> 8), static_cast<uint8_t>(*sw)};
    }
    return os_->process(apdu, n);
}

std::vector<std::string>& TraceLines() {
    static std::vector<std::string> lines;
    return lines;
}

bool TraceHas(const std::string& text) {
    for (const std::string& l : TraceLines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace storetest

// ---- the pieces of the library below the object store, in this process ----

uint32_t uk_dev_SendAPDUCmd(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen,
                            uint8_t* answer, uint32_t* pAnswerLen) {
    storetest::FakeToken* t = storetest::Find(ctx);
    if (t == nullptr) return UKLR_DEV_RECV;
    // Every selection is noted, as the library's exchange notes it: the
    // record commands know the index file by it.
    if (apduLen >= 2 && apdu[1] == 0xA4) {
        // Only a select of class 0xB0 with both P1 and P2 names a file; any other select clears
        // the noted type and index to zero.
        const bool byFid = apdu[0] == 0xB0 && apduLen >= 4;
        ctx->selected_type = byFid ? apdu[2] : 0;
        ctx->selected_index = byFid ? apdu[3] : 0;
    }
    // Commands of class 0xB4 travel under secure messaging, as the library's
    // exchange sends them (the commands seen keep the plain form).
    storetest::Bytes cmd(apdu, apdu + apduLen);
    const bool secure = apduLen > 0 && apdu[0] == 0xB4;
    // Without a session key, a secure command is refused with status 0x6982 before the chip sees
    // it.
    if (secure && !ctx->session_key_valid) return CardStatusCode(0x6982);
    if (secure && apduLen > 5) {
        uint8_t body[kMaxCommand];
        uint32_t room = sizeof body;
        uint32_t rc = GetCryptByte(ctx, apdu + 5, apduLen - 5, body, &room);
        if (rc != UKLR_OK) return rc;
        // The rebuilt command keeps the 4-byte header and takes the decrypted length as its new
        // Lc, e.g. 16 cipher bytes that decrypt to 10 give 4 header bytes, 0x0A and 10 data bytes.
        cmd.assign(apdu, apdu + 4);
        cmd.push_back(static_cast<uint8_t>(room));
        cmd.insert(cmd.end(), body, body + room);
    }
    storetest::Bytes out = t->process(cmd.data(), static_cast<uint32_t>(cmd.size()), apdu, apduLen);
    // Only a header-only secure command (a read) has its answer data decrypted; the two status
    // bytes are split off and put back after the plain data.
    if (secure && apduLen == 5 && out.size() > 2) {
        uint8_t plain[kMaxCommand];
        uint32_t p = sizeof plain;
        uint32_t rc =
            GetPlainByte(ctx, out.data(), static_cast<uint32_t>(out.size() - 2), plain, &p);
        if (rc != UKLR_OK) return rc;
        storetest::Bytes sw(out.end() - 2, out.end());
        out.assign(plain, plain + p);
        out.insert(out.end(), sw.begin(), sw.end());
    }
    // The answer carries a two-byte big-endian length first, e.g. a bare 90 00 becomes 00 02 90 00
    // with *pAnswerLen set to 4, so the buffer needs room for out plus 2.
    if (out.size() < 2 || out.size() + 2 > *pAnswerLen) return UKLR_DEV_RECV;
    answer[0] = static_cast<uint8_t>(out.size() >> 8);
    answer[1] = static_cast<uint8_t>(out.size());
    std::copy(out.begin(), out.end(), answer + 2);
    *pAnswerLen = static_cast<uint32_t>(out.size() + 2);
    return CardStatusCode((uint32_t{out[out.size() - 2]} << 8) | out.back());
}

uint32_t uk_Transmit(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen, UkAnswer* ans) {
    ans->len = sizeof ans->raw;
    uint32_t rc = uk_dev_SendAPDUCmd(ctx, apdu, apduLen, ans->raw, &ans->len);
    // A failure code with the top bit clear leaves no answer; a code with the top bit set keeps
    // the answer bytes.
    if (rc != UKLR_OK && (rc & 0x80000000u) == 0) ans->len = 0;
    return rc;
}

bool IsLiveToken(const UkTokenContext* h) { return storetest::Find(h) != nullptr; }
bool UseToken(UkTokenContext* h) { return IsLiveToken(h); }
void UnuseToken(UkTokenContext*) {}
// No other process shares the fake device, so the mutex is always granted.
uint32_t UK_USB_WaitDevMutex(UkTokenContext*) { return UKLR_OK; }
void UK_USB_ReleaseDevMutex(UkTransport*) {}

namespace uktrace {
void Debug(const char*) {}
// Only Write and WriteCode keep text, which TraceHas later searches by substring.
void Write(const char* text) { storetest::TraceLines().push_back(text); }
void WriteCode(uint32_t code) { storetest::TraceLines().push_back("code " + std::to_string(code)); }
void HexDump(const uint8_t*, size_t) {}
void SetTraceFile() {}
bool TraceFileSet() { return false; }
}  // namespace uktrace

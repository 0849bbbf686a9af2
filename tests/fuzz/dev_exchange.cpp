// The device library's reading of what a token sends back: HID answer
// reports, SCSI data-in and answers under secure messaging, through the
// library's own exchange (uk_dev_SendAPDUCmd) over a fake device.
//   [mode][feature_len - 8][apdu: n, bytes][answers: n, bytes ...]
// mode bit 0: SCSI (else HID); bit 1: class B4 with a session key; bit 2:
// the answer data (all but the status word) are enciphered under the
// session key by the fake token first, so that the fuzzer reaches the
// checks of the deciphered body; bit 3: the SCSI phase reports CHECK
// CONDITION; bits 4..7: the room of the caller's buffer (in 64-byte steps,
// 0: the full 2096 bytes).
// Invariants: the answer handed to the caller lies in its buffer, carries
// its length field (L + 2 = bytes) and at least the status word. The same
// answers then meet uk_FetchAnswer with the APDU's header (B0 ins p1 p2 n):
// it writes exactly n bytes on success and nothing otherwise.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "fuzz_support.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;
using Bytes = std::vector<uint8_t>;

namespace {

const uint8_t kSessionKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

struct Script {
    std::deque<Bytes> answers;
    bool checkCondition = false;
};
Script* g_script = nullptr;

class FakeHid : public dev::HidDevice {
public:
    explicit FakeHid(uint16_t featureLen) : len_(featureLen) {}
    uint32_t GetCaps(dev::HidCaps* caps) override {
        caps->feature_len = len_;
        return dev::kOk;
    }
    uint32_t FlushQueue() override { return dev::kOk; }
    uint32_t SetFeature(const uint8_t*, size_t len) override {
        FUZZ_CHECK(len == len_);
        return dev::kOk;
    }
    uint32_t GetFeature(uint8_t* report, size_t len) override {
        FUZZ_CHECK(len == len_);
        if (g_script->answers.empty()) return dev::kErrIoDevice;  // ends the poll loop
        Bytes b = std::move(g_script->answers.front());
        g_script->answers.pop_front();
        std::memset(report, 0, len);
        if (!b.empty()) std::memcpy(report, b.data(), b.size() < len ? b.size() : len);
        return dev::kOk;
    }

private:
    uint16_t len_;
};

class FakeScsi : public dev::ScsiDevice {
public:
    uint32_t PassThrough(dev::ScsiRequest* req) override {
        req->scsi_status = g_script->checkCondition ? dev::kScsiCheckCondition : dev::kScsiGood;
        req->data_len = 0;
        if (req->direction != dev::ScsiDirection::kIn) return dev::kOk;
        if (g_script->answers.empty()) return dev::kErrIoDevice;
        Bytes b = std::move(g_script->answers.front());
        g_script->answers.pop_front();
        // What a back end promises: never more than the room asked for.
        const uint32_t n =
            b.size() < req->transfer_len ? static_cast<uint32_t>(b.size()) : req->transfer_len;
        if (n != 0) std::memcpy(req->data, b.data(), n);
        req->data_len = n;
        return dev::kOk;
    }
};

}  // namespace

// The pieces of the library around the exchange.
uint32_t uk_srv_SendAPDUCmd(uint64_t, uint64_t, const uint8_t*, uint32_t, uint8_t*, uint32_t,
                            uint32_t*, int) {
    return uklr::UKLR_DEV_RECV;
}
uint32_t uk_srv_Openfile(const char*, uint64_t*, uint64_t*) { return uklr::UKLR_DEV_OPEN; }
bool IsLiveToken(const UkTokenContext*) { return true; }
bool UseToken(UkTokenContext*) { return true; }
void UnuseToken(UkTokenContext*) {}
uint32_t UK_USB_WaitDevMutex(UkTokenContext*) { return uklr::UKLR_OK; }
void UK_USB_ReleaseDevMutex(UkTransport*) {}
namespace uktrace {
void Debug(const char*) {}
void Write(const char*) {}
void WriteCode(uint32_t) {}
void HexDump(const uint8_t*, size_t) {}
void SetTraceFile() {}
bool TraceFileSet() { return false; }
}  // namespace uktrace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Not-ready HID polls pause 1 ms instead of 100.
    kv::plat::SetWaitScale(0.0, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.u8();
    // 8..512 bytes, as the library accepts at open.
    const uint16_t featureLen = static_cast<uint16_t>(8 + (in.u8() % 253) * 2);
    Bytes apdu = in.sized();
    if (apdu.empty()) apdu = {0xB0, 0x84, 0x00, 0x00, 0x08};
    const bool secure = mode & 2;
    apdu[0] = secure ? 0xB4 : 0xB0;
    Script script;
    script.checkCondition = mode & 8;
    Script again;
    while (!in.empty() && script.answers.size() < 8) {
        Bytes a = in.sized();
        if ((mode & 4) && a.size() >= 2) {
            // [n][n bytes] (SCSI) or the report's answer part (HID) carry data +
            // SW; the data part becomes [p][P][80 00..] enciphered.
            Bytes plain(a.begin(), a.end() - 2);
            Bytes body;
            body.push_back(static_cast<uint8_t>(plain.size()));
            body.insert(body.end(), plain.begin(), plain.end());
            if (body.size() % 8 != 0) body.push_back(0x80);
            while (body.size() % 8 != 0) body.push_back(0);
            if (body.size() > 1024) body.resize(1024);
            Bytes enc(body.size());
            Des3EcbEncrypt(kSessionKey, body.data(), static_cast<uint32_t>(body.size()),
                           enc.data());
            Bytes framed;
            const size_t n = enc.size() + 2;
            if (mode & 1) {
                framed.push_back(static_cast<uint8_t>(n));
            } else {
                framed = {0, 'K', 'V', 'R', static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            }
            framed.insert(framed.end(), enc.begin(), enc.end());
            framed.push_back(a[a.size() - 2]);
            framed.push_back(a.back());
            a = std::move(framed);
        }
        script.answers.push_back(std::move(a));
    }
    again = script;
    g_script = &script;

    UkTransport t;
    UkTokenContext ctx;
    ctx.transport = &t;
    if (mode & 1) {
        t.kind = kTransportMass;
        t.mass_mode = kMassModeDirect;
        t.scsi = std::make_unique<FakeScsi>();
    } else {
        t.kind = kTransportHid;
        t.hid = std::make_unique<FakeHid>(featureLen);
        t.feature_len = featureLen;
    }
    if (secure) {
        std::memcpy(ctx.session_key, kSessionKey, 16);
        ctx.session_key_valid = true;
    }
    const uint32_t room =
        (mode >> 4) == 0 ? static_cast<uint32_t>(kHidAnswerRoom) : (mode >> 4) * 64u;
    Bytes answer(room);
    uint32_t len = room;
    const uint32_t rc = uk_dev_SendAPDUCmd(&ctx, apdu.data(), static_cast<uint32_t>(apdu.size()),
                                           answer.data(), &len);
    if (rc == uklr::UKLR_OK || (rc & 0x80000000u) != 0) {
        FUZZ_CHECK(len >= 4 && len <= room);
        FUZZ_CHECK(((uint32_t{answer[0]} << 8) | answer[1]) + 2 == len);
        FUZZ_CHECK(rc == uklr::CardStatusCode((uint32_t{answer[len - 2]} << 8) | answer[len - 1]));
    }
    if (!secure && apdu.size() >= 5) {
        g_script = &again;
        const uint8_t n = apdu[4];
        Bytes out(256, 0xA5);
        const uint32_t got = uk_FetchAnswer(&ctx, apdu[1], apdu[2], apdu[3], out.data(), n);
        for (size_t i = got == uklr::UKLR_OK ? n : 0; i < out.size(); ++i)
            FUZZ_CHECK(out[i] == 0xA5);
    }
    g_script = nullptr;
    return 0;
}

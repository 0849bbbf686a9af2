// The core exchange: one command APDU over the token's transport, the answer
// in the ApduAnswer form ([L hi][L lo][data][SW1][SW2]) and the status word
// as the result. Commands of class 0xB4 travel under secure messaging: the
// body [d][data][0x80 00..] enciphered with two-key triple DES (ECB) under the
// session key that SetTransKey fetched; a 5-byte 0xB4 command's answer data
// come back enciphered the same way.
#include <cstdio>
#include <cstring>
#include <optional>

#include "KV_HD_Ulvar7/face/face_shape.h"
#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/soft_error.h"
#include "platform/waits.h"

using namespace uklr;

namespace {

// The failed command in the trace: its header only, and how many bytes
// followed it; command data never reach the trace.
void TraceCommand(const uint8_t* apdu, uint32_t n) {
    if (!uktrace::TraceFileSet()) return;
    uktrace::Write("----> ");
    uktrace::HexDump(apdu, n < 5 ? n : 5);
    if (n > 5) {
        char line[64];
        std::snprintf(line, sizeof line, "----> and %u more bytes\n", static_cast<unsigned>(n - 5));
        uktrace::Write(line);
    }
}

// A token opened directly counts each exchange in its direct-use mark, under
// the mark's lock: the service relays nothing for others while the exchange
// is under way, and clears the token's state before its next one. Whether a
// service made a mark is looked at now and then, not for every exchange.
class DirectExchange {
public:
    DirectExchange(UkTokenContext* ctx) : t_(ctx->transport) {
        t_->mark.Follow(ctx->device_path);
        held_ = !t_->mark.valid() || t_->mark.Begin(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs));
    }
    ~DirectExchange() {
        if (held_) t_->mark.End();
    }
    DirectExchange(const DirectExchange&) = delete;
    DirectExchange& operator=(const DirectExchange&) = delete;
    bool held() const { return held_; }

private:
    UkTransport* t_;
    bool held_ = false;
};

uint32_t SendOverTransport(UkTokenContext* ctx, const uint8_t* cmd, uint32_t n, uint8_t* answer,
                           uint32_t room, uint32_t* pLen) {
    UkTransport* t = ctx->transport;
    uint32_t rc;
    std::optional<DirectExchange> direct;
    if (t->kind == kTransportHid || t->mass_mode != kMassModeRelay) {
        direct.emplace(ctx);
        if (!direct->held()) {
            uktrace::Write("---->UKLR_DEV_BLOCK(direct-use mark)\n");
            return UKLR_DEV_BLOCK;
        }
    }
    if (t->kind == kTransportHid) {
        uktrace::Debug("usb_hid_SendAPDU Start......\n");
        rc = uk_HidWrite(t, cmd, n);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_HidWrite\n");
            return rc;
        }
        rc = uk_HidRead(t, answer, room, pLen);
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_HidRead\n");
            return rc;
        }
        uktrace::Debug("usb_hid_SendAPDU End......\n");
        return UKLR_OK;
    }
    if (t->mass_mode == kMassModeRelay) {
        // The file this process holds the DeviceMutex through goes to the
        // service with every exchange under it: the service keeps it only
        // while the exchange waits for the token (to see who holds the
        // mutex), never beyond.
        rc = uk_srv_SendAPDUCmd(t->relay_handle, t->relay_connection, cmd, n, answer, room, pLen,
                                t->mutex.HeldThroughFile());
        if (rc != UKLR_OK) {
            uktrace::Write("---->uk_srv_SendAPDUCmd. Code is :");
            uktrace::WriteCode(rc);
        }
        return rc;
    }
    uint32_t err = Mass_SendAPDU(t->scsi.get(), cmd, n, answer, room, pLen);
    if (err != 0) {
        uktrace::Write("---->Mass_SendAPDU Error.Code is ");
        uktrace::WriteCode(err);
        return UKLR_DEV_RECV;
    }
    return UKLR_OK;
}

}  // namespace

uint32_t uk_dev_SendAPDUCmd(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen,
                            uint8_t* answer, uint32_t* pAnswerLen) {
    if (apduLen == 0 || apduLen > kMaxCommand) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    // The exports that read the selected file settle the index file first
    // when it is the one selected: every selection is noted (a failed one, or
    // one by another form, as none).
    if (apduLen >= 2 && apdu[1] == 0xA4) {
        const bool byFid = apdu[0] == 0xB0 && apduLen >= 4;
        ctx->selected_type = byFid ? apdu[2] : 0;
        ctx->selected_index = byFid ? apdu[3] : 0;
    }
    const bool secure = apdu[0] == 0xB4;
    uint8_t wrapped[kMaxCommand];
    UkWipeOnExit wipe_wrapped{wrapped, sizeof wrapped};
    const uint8_t* cmd = apdu;
    uint32_t cmd_len = apduLen;
    if (secure) {
        // Never under a key that the token did not hand out in this session.
        if (!ctx->session_key_valid) {
            uktrace::Write("---->no session key \n");
            return CardStatusCode(0x6982);
        }
        if (apduLen > 5) {
            uint32_t room = sizeof wrapped - 5;
            uint32_t rc = GetCryptByte(ctx, apdu + 5, apduLen - 5, wrapped + 5, &room);
            if (rc != UKLR_OK) {
                uktrace::Write("---->GetCryptByte \n");
                return rc;
            }
            std::memcpy(wrapped, apdu, 4);
            wrapped[4] = static_cast<uint8_t>(room);
            cmd = wrapped;
            cmd_len = 5 + room;
        }
    }
    // The answer may carry decrypted data or key material, whatever the path out.
    uint8_t got[kHidAnswerRoom];
    UkWipeOnExit wipe_got{got, sizeof got};
    uint32_t got_len = 0;
    uint32_t rc = SendOverTransport(ctx, cmd, cmd_len, got, sizeof got, &got_len);
    if (rc != UKLR_OK) {
        TraceCommand(apdu, apduLen);
        uktrace::Write("---->UK_USB_SendCommand Code is : ");
        uktrace::WriteCode(rc);
        return rc;
    }
    // Every transport delivers the length field, which must match, and the status word.
    if (got_len < 4 || got_len > sizeof got || ((uint32_t{got[0]} << 8) | got[1]) + 2 != got_len) {
        uktrace::Write("---->answer length is ");
        uktrace::WriteCode(got_len);
        return UKLR_DEV_RECV;
    }
    const uint8_t sw1 = got[got_len - 2], sw2 = got[got_len - 1];
    const uint32_t sw = (uint32_t{sw1} << 8) | sw2;
    const uint8_t* out = got;
    uint32_t out_len = got_len;
    uint8_t plain_answer[kHidAnswerRoom];
    UkWipeOnExit wipe_plain{plain_answer, sizeof plain_answer};
    if (secure && apduLen == 5 && !(got_len == 4 && sw != 0x9000)) {
        // The answer data come enciphered (an error status without data is
        // delivered as it is).
        uint32_t p = sizeof plain_answer - 4;
        rc = GetPlainByte(ctx, got + 2, got_len - 4, plain_answer + 2, &p);
        if (rc != UKLR_OK) {
            uktrace::Write("---->GetPlainByte\n");
            return rc;
        }
        plain_answer[0] = static_cast<uint8_t>((p + 2) >> 8);
        plain_answer[1] = static_cast<uint8_t>(p + 2);
        plain_answer[2 + p] = sw1;
        plain_answer[3 + p] = sw2;
        out = plain_answer;
        out_len = p + 4;
    }
    if (*pAnswerLen < out_len) {
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL\n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    std::memcpy(answer, out, out_len);
    *pAnswerLen = out_len;
    if (sw1 != 0x90 && sw1 != 0x00) {
        TraceCommand(apdu, apduLen);
        if (uktrace::TraceFileSet()) {
            uktrace::Write("----> ");
            uktrace::HexDump(got + got_len - 2, 2);
        }
    }
    return CardStatusCode(sw);
}

uint32_t uk_Transmit(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen, UkAnswer* ans) {
    ans->len = sizeof ans->raw;
    uint32_t rc = uk_dev_SendAPDUCmd(ctx, apdu, apduLen, ans->raw, &ans->len);
    if (rc != UKLR_OK && (rc & 0x80000000u) == 0) ans->len = 0;
    return rc;
}

extern "C" UK_EXPORT DWORD RZ771_SendAPDUCmd(UkTokenContext* hToken, const BYTE* apdu,
                                             DWORD apduLen, BYTE* answer, DWORD* pAnswerLen) {
    const kv::plat::HostCall call;
    if (!call) return ukface::kLibraryClosed;
    uktrace::Debug("SendAPDUCmd starting......\n");
    if (apdu == nullptr || answer == nullptr || pAnswerLen == nullptr) {
        uktrace::Debug("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    UkTokenUse use;
    uint32_t rc = ukface::CheckHandle(use, hToken, true, ukface::kParamLine);
    if (rc != UKLR_OK) return rc;
    rc = use.Lock();
    if (rc != UKLR_OK) {
        uktrace::Debug("---->UK_USB_WaitDevMutex...\n");
        return rc;
    }
    rc = uk_dev_SendAPDUCmd(hToken, apdu, apduLen, answer, pAnswerLen);
    use.Unlock();
    if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd \n");
    uktrace::Debug("SendAPDUCmd end......\n");
    return rc;
}

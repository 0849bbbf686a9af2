// The core exchange: one command APDU over the token's transport, the answer
// in the ApduAnswer form ([L hi][L lo][data][SW1][SW2]) and the status word
// as the result.
#include <cstdio>
#include <cstring>

#include "KV_HD_Ulvar7/uk_internal.h"
#include "KV_HD_Ulvar7/uk_trace.h"

using namespace uklr;

namespace {

// The failed command in the trace: its header only, and how many bytes
// followed it; command data never reach the trace.
void TraceCommand(const uint8_t* apdu, uint32_t n) {
  // Without a named trace file nothing is logged. Otherwise at most the first five bytes are
  // dumped; for example, a 20-byte command logs five header bytes and then "and 15 more bytes", so
  // command data stay out of the trace.
  if (!uktrace::TraceFileSet()) return;
  uktrace::Write("----> ");
  uktrace::HexDump(apdu, n < 5 ? n : 5);
  if (n > 5) {
    char line[64];
    std::snprintf(line, sizeof line, "----> and %u more bytes\n", static_cast<unsigned>(n - 5));
    uktrace::Write(line);
  }
}

// HID tokens do a write and then a read. Any other kind is treated as mass storage, either relayed
// through the service or sent by direct SCSI pass-through. A nonzero pass-through error is traced
// and then reported as UKLR_DEV_RECV.
uint32_t SendOverTransport(UkTokenContext* ctx, const uint8_t* cmd, uint32_t n, uint8_t* answer,
                           uint32_t room, uint32_t* pLen) {
  UkTransport* t = ctx->transport;
  uint32_t rc;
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
    rc = uk_srv_SendAPDUCmd(t->relay_handle, cmd, n, answer, room, pLen);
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
  // Accepts lengths 1 to kMaxCommand (1024) only, and rejects others before any transport I/O.
  if (apduLen == 0 || apduLen > kMaxCommand) {
    uktrace::Write("---->UKLR_DATA_LENGTH \n");
    return UKLR_DATA_LENGTH;
  }
  if (apdu[0] == 0xB4) {
    // Commands under secure messaging need the session-key wrapping, which
    // this build does not have yet.
    uktrace::Write("---->GetCryptByte \n");
    return UKLR_FUNCTION_SUPPORT;
  }
  // The answer lands here first, so the caller's buffer is written only after its capacity has
  // been checked against the real length.
  uint8_t got[kHidAnswerRoom];
  uint32_t got_len = 0;
  uint32_t rc = SendOverTransport(ctx, apdu, apduLen, got, sizeof got, &got_len);
  if (rc != UKLR_OK) {
    TraceCommand(apdu, apduLen);
    uktrace::Write("---->UK_USB_SendCommand Code is : ");
    uktrace::WriteCode(rc);
    return rc;
  }
  // Every transport delivers at least the length field and the status word.
  if (got_len < 4) return UKLR_DEV_RECV;
  // *pAnswerLen is in/out: capacity on entry, bytes written on success. When it is too small,
  // nothing is copied and the value stays as given.
  if (*pAnswerLen < got_len) {
    uktrace::Write("---->UKLR_BUFFER_TOO_SMALL\n");
    return UKLR_BUFFER_TOO_SMALL;
  }
  std::memcpy(answer, got, got_len);
  *pAnswerLen = got_len;
  // The status word is always the last two bytes, after the length field and the data.
  uint8_t sw1 = got[got_len - 2], sw2 = got[got_len - 1];
  // Any SW1 other than 0x90 or 0x00 logs the command header and both status bytes. The code is
  // still returned the normal way below.
  if (sw1 != 0x90 && sw1 != 0x00) {
    TraceCommand(apdu, apduLen);
    if (uktrace::TraceFileSet()) {
      uktrace::Write("----> ");
      uktrace::HexDump(got + got_len - 2, 2);
    }
  }
  // For example, SW1 0x6A and SW2 0x82 give 0x6A82, which CardStatusCode maps to the library
  // result.
  return CardStatusCode((uint32_t{sw1} << 8) | sw2);
}

// Checks pointers, handle liveness and the DeviceMutex in that order. The exchange runs while the
// mutex is held, and the mutex is released whatever the exchange returns.
extern "C" UK_EXPORT DWORD RZ771_SendAPDUCmd(UkTokenContext* hToken, const BYTE* apdu,
                                             DWORD apduLen, BYTE* answer, DWORD* pAnswerLen) {
  uktrace::Debug("SendAPDUCmd starting......\n");
  if (apdu == nullptr || answer == nullptr || pAnswerLen == nullptr) {
    uktrace::Debug("---->UKLR_PARAM_VALUE \n");
    return UKLR_PARAM_VALUE;
  }
  if (hToken == nullptr) {
    uktrace::Debug("---->UKLR_PARAM_VALUE......\n");
    return UKLR_PARAM_VALUE;
  }
  if (!IsLiveToken(hToken)) {
    uktrace::Debug("---->UKLR_HANDLE_INVALID......\n");
    return UKLR_HANDLE_INVALID;
  }
  uint32_t rc = UK_USB_WaitDevMutex(hToken->transport);
  if (rc != UKLR_OK) {
    uktrace::Debug("---->UK_USB_WaitDevMutex...\n");
    return rc;
  }
  rc = uk_dev_SendAPDUCmd(hToken, apdu, apduLen, answer, pAnswerLen);
  UK_USB_ReleaseDevMutex(hToken->transport);
  if (rc != UKLR_OK) uktrace::Write("---->uk_dev_SendAPDUCmd \n");
  uktrace::Debug("SendAPDUCmd end......\n");
  return rc;
}

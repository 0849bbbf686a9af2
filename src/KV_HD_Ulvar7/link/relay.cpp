// Client side of the service relay: the four named objects through which a
// process reaches a mass-storage token that it may not open itself, and the
// one-request-at-a-time exchange over the relay mapping.
//
// The objects are opened only when they belong to root (the installed
// service) or to the caller itself (a service run by the same user); objects
// of anybody else are refused as if the service were absent. The mapping is
// wiped before the relay mutex is given back, since it carries PIN commands.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/relay_record.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "platform/waits.h"

using namespace uklr;

namespace {

struct RelayObjects {
    kv::plat::NamedMutex mutex;
    kv::plat::NamedEvent recv;
    kv::plat::NamedEvent send;
    kv::plat::SharedMemory mapping;
};

// The open objects; an exchange keeps its own reference, so that FinalEnv on
// another thread never pulls them away from under it. The holder is never
// destroyed: the library's unload handler closes the objects after the
// static destructors may have run.
struct RelayState {
    std::mutex lock;
    std::shared_ptr<RelayObjects> objects;
};

// Kept in static storage rather than on the heap: the library can be
// unloaded, and a heap block whose only pointer lived in the unloaded image
// would be lost.
RelayState& State() {
    alignas(RelayState) static unsigned char storage[sizeof(RelayState)];
    static RelayState* state = new (storage) RelayState;
    return *state;
}

std::shared_ptr<RelayObjects> Current() {
    std::lock_guard<std::mutex> lock(State().lock);
    return State().objects;
}

// A Windows-like error number for a failed open.
uint32_t OpenError(kv::plat::OpenResult r) {
    switch (r) {
        case kv::plat::OpenResult::NotFound:
            return 2;  // not found
        case kv::plat::OpenResult::Refused:
            return 5;  // access denied
        default:
            return 31;  // general failure
    }
}

uint32_t OpenError(kv::plat::ShmResult r) {
    switch (r) {
        case kv::plat::ShmResult::NotFound:
            return 2;
        case kv::plat::ShmResult::Refused:
            return 5;
        default:
            return 31;
    }
}

void DebugErr(const char* what, uint32_t code) {
    char line[96];
    std::snprintf(line, sizeof line, "%s err[%#x]\n", what, static_cast<unsigned>(code));
    uktrace::Debug(line);
}

void TraceFailedExchange(uint32_t rc) {
    uktrace::Write("SendReqAndRecvAns Error, Code is :");
    uktrace::WriteCode(rc);
}

// One exchange. answer (at least kRelayMaxLengthField bytes) receives the
// record from offset 4; *pAnswerLen the record's length field.
uint32_t SendReqAndRecvAns(uint32_t code, const void* payload, uint32_t payloadLen, uint8_t* answer,
                           uint32_t* pAnswerLen) {
    std::shared_ptr<RelayObjects> relay = Current();
    if (!relay || !relay->mapping.valid() || relay->mapping.size() < kRelayMappingSize) {
        uktrace::Write("MapViewOfFile ERR...");
        uktrace::WriteCode(6);  // invalid handle
        return UKLR_SRV_MAPPING;
    }
    uint8_t request[kRelayMappingSize];
    const size_t reqLen =
        RelayRecord_WriteRequest(request, sizeof request, code, payload, payloadLen);
    if (reqLen == 0) return UKLR_DATA_LENGTH;  // callers bound their payloads; never reached

    kv::plat::WaitResult w = relay->mutex.Wait(kv::plat::WaitMs(kv::plat::kRelayMutexWaitMs));
    // An abandoned relay mutex is owned by the caller now: taking it once is
    // enough. Whatever its owner left in the mapping is overwritten below.
    if (w != kv::plat::WaitResult::Acquired && w != kv::plat::WaitResult::Abandoned) {
        uktrace::Write("---->UKLR_DEV_BLOCK(Send).Error Code is :");
        uktrace::WriteCode(w == kv::plat::WaitResult::Timeout ? 0x102u : 0xFFFFFFFFu);
        RelayWipe(request, reqLen);
        return UKLR_DEV_BLOCK;
    }
    auto* rec = static_cast<uint8_t*>(relay->mapping.data());
    std::memcpy(rec, request, reqLen);
    RelayWipe(request, reqLen);
    // A signal left by an answer that came after its client had given up
    // must not pass for the answer to this request.
    relay->send.Reset();
    relay->recv.Set();
    w = relay->send.Wait(kv::plat::WaitMs(kv::plat::kRelayAnswerWaitMs));
    uint32_t rc = UKLR_OK;
    if (w != kv::plat::WaitResult::Acquired) {
        rc = UKLR_SRV_TIMEOUT;
    } else {
        // One read of the length field; the copy is bounded by it and by the
        // mapping, and only the copy is examined afterwards.
        uint32_t length = 0;
        std::memcpy(&length, rec, 4);
        length = RelayGetU32(reinterpret_cast<const uint8_t*>(&length));
        if (length > kRelayMaxLengthField) {
            rc = UKLR_ANS_CODE;
        } else {
            std::memcpy(answer, rec + 4, length);
            *pAnswerLen = length;
        }
    }
    RelayWipe(rec, kRelayMappingSize);
    relay->mutex.Release();
    return rc;
}

}  // namespace

uint32_t UK_Srv_InitSrvEvent(const char* relayName) {
    RelayState& st = State();
    std::lock_guard<std::mutex> lock(st.lock);
    st.objects.reset();
    if (relayName == nullptr || relayName[0] == 0) return UKLR_OK;
    const std::string name = relayName;
    auto relay = std::make_shared<RelayObjects>();
    using kv::plat::OpenResult;
    // Owner: the caller itself, or root.
    OpenResult r = kv::plat::NamedMutex::Open(RelayObjectName(name, RelayObject::Mutex),
                                              relay->mutex, kv::plat::kCallerUid, true);
    if (r != OpenResult::Opened) {
        DebugErr("OpenMutex", OpenError(r));
        return UKLR_SRV_MUTEX;
    }
    r = kv::plat::NamedEvent::Open(RelayObjectName(name, RelayObject::RecvEvent), relay->recv,
                                   kv::plat::kCallerUid, true);
    if (r != OpenResult::Opened) {
        DebugErr("OpenEvent SrvRecvEvent", OpenError(r));
        return UKLR_SRV_RECV_EVENT;
    }
    r = kv::plat::NamedEvent::Open(RelayObjectName(name, RelayObject::SendEvent), relay->send,
                                   kv::plat::kCallerUid, true);
    if (r != OpenResult::Opened) {
        DebugErr("OpenEvent SrvSendEvent", OpenError(r));
        return UKLR_SRV_SEND_EVENT;
    }
    kv::plat::ShmResult s =
        kv::plat::SharedMemory::Open(RelayObjectName(name, RelayObject::Mapping), kRelayMappingSize,
                                     relay->mapping, kv::plat::kCallerUid, true);
    if (s != kv::plat::ShmResult::Ok) {
        DebugErr("OpenFileMapping", OpenError(s));
        return UKLR_SRV_MAPPING;
    }
    st.objects = std::move(relay);
    return UKLR_OK;
}

uint32_t uk_dev_FinalEnv() {
    RelayState& st = State();
    std::lock_guard<std::mutex> lock(st.lock);
    st.objects.reset();
    return UKLR_OK;
}

uint32_t uk_srv_Openfile(const char* path, uint64_t* pHandle) {
    uint8_t payload[4 + kRelayMaxPath];
    const uint32_t n = RelayPayload_OpenFile(path, payload, sizeof payload);
    if (n == 0) {
        uktrace::Write("---->Get Error.Code is ");
        uktrace::WriteCode(UKLR_DATA_LENGTH);
        return UKLR_DEV_OPEN;
    }
    uint8_t answer[kRelayMaxLengthField];
    uint32_t len = 0;
    uint32_t rc = SendReqAndRecvAns(SRV_OPENFILE, payload, n, answer, &len);
    if (rc != UKLR_OK) {
        TraceFailedExchange(rc);
        return rc;
    }
    uint32_t status = 0;
    uint64_t handle = 0;
    switch (RelayAnswer_OpenFile(answer, len, &status, &handle)) {
        case RelayAnswerCheck::Ok:
            *pHandle = handle;
            return UKLR_OK;
        case RelayAnswerCheck::Failed:
            uktrace::Write("---->Get Error.Code is ");
            uktrace::WriteCode(status);
            return UKLR_DEV_OPEN;
        case RelayAnswerCheck::WrongCode:
            break;
    }
    uktrace::Write("UKLR_ANS_CODE Error \r\n");
    return UKLR_ANS_CODE;
}

uint32_t uk_srv_SendAPDUCmd(uint64_t handle, const uint8_t* apdu, uint32_t n, uint8_t* answer,
                            uint32_t room, uint32_t* pLen) {
    uint8_t payload[12 + kRelayMaxApdu];
    const uint32_t pn = RelayPayload_SendApdu(handle, apdu, n, payload, sizeof payload);
    if (pn == 0) {
        // Longer than the SCSI data buffer that carries it: the same result as
        // on a directly opened mass-storage token, and the service is not asked.
        uktrace::Write("---->uk_srv_SendAPDUCmd APDU length is ");
        uktrace::WriteCode(n);
        return UKLR_DEV_RECV;
    }
    uint8_t got[kRelayMaxLengthField];
    uint32_t len = 0;
    uint32_t rc = SendReqAndRecvAns(SRV_SENDAPDU, payload, pn, got, &len);
    RelayWipe(payload, pn);
    if (rc != UKLR_OK) {
        TraceFailedExchange(rc);
        return rc;
    }
    uint32_t status = 0;
    const uint8_t* data = nullptr;
    uint32_t m = 0;
    RelayAnswerCheck c = RelayAnswer_SendApdu(got, len, &status, &data, &m);
    if (c == RelayAnswerCheck::Ok && m > room) c = RelayAnswerCheck::WrongCode;
    switch (c) {
        case RelayAnswerCheck::Ok:
            std::memcpy(answer, data, m);
            *pLen = m;
            rc = UKLR_OK;
            break;
        case RelayAnswerCheck::Failed:
            uktrace::Write("---->Get Error.Code is ");
            uktrace::WriteCode(status);
            rc = UKLR_SRV_APDU;
            break;
        case RelayAnswerCheck::WrongCode:
            uktrace::Write("UKLR_ANS_CODE Error \r\n");
            rc = UKLR_ANS_CODE;
            break;
    }
    RelayWipe(got, len);
    return rc;
}

uint32_t uk_srv_CloseDevice(uint64_t handle) {
    uint8_t payload[8];
    RelayPayload_Handle(handle, payload, sizeof payload);
    uint8_t answer[kRelayMaxLengthField];
    uint32_t len = 0;
    uint32_t rc = SendReqAndRecvAns(SRV_CLOSEDEVICE, payload, sizeof payload, answer, &len);
    if (rc != UKLR_OK) {
        TraceFailedExchange(rc);
        return rc;
    }
    uint32_t status = 0;
    if (RelayAnswer_CloseDevice(answer, len, &status) == RelayAnswerCheck::WrongCode) {
        uktrace::Write("UKLR_ANS_CODE Error \r\n");
        return UKLR_ANS_CODE;
    }
    return status;
}

uint32_t uk_SendMsgWithCertRefresh() {
    const uint8_t payload[1] = {0};
    uint8_t answer[kRelayMaxLengthField];
    uint32_t len = 0;
    // The service leaves the record as it was; nothing to examine.
    SendReqAndRecvAns(SRV_CERTREFRESH, payload, sizeof payload, answer, &len);
    return UKLR_OK;
}

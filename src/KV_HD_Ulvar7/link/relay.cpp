// Client side of the service relay: the process's own connection to the
// token service's relay socket, through which a process reaches a
// mass-storage token that it may not open itself, one request and its answer
// (one SrvRelayRecord each) at a time.
//
// The socket is taken only from root (the installed service, in /run/kvsoft)
// or from the caller's own user (a service the user runs himself, in his own
// object folder), and the kernel's word on who listens must say the same: a
// service of anybody else is refused as if there were none. The connection
// is the process's alone: nobody else sees its requests (they carry PIN
// commands) or answers, and the service's handles belong to it. When the
// service goes away the pending request ends at once; the next request
// connects again.
#include <pthread.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/relay_record.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/made_once.h"
#include "platform/waits.h"

using namespace uklr;

namespace {

constexpr int kConnectWaitMs = 2000;

// The connection; exchanges of the process's threads take turns on `turn`
// (which also keeps InitEnv and FinalEnv from closing it under an exchange).
struct RelayState {
    std::timed_mutex turn;
    std::mutex lock;     // guards the fields below
    std::string path;    // the socket found by InitEnv; empty: no relay
    uint32_t owner = 0;  // who serves it: root or the caller
    int fd = -1;
    uint32_t pid = 0;  // the process that connected (a forked child connects anew)
    // Counts the connections made: a handle is good only on the connection
    // that opened it (0: none yet).
    uint64_t connection = 0;
};

// In a child made by fork: the parent's connection is the parent's alone.
// The child closes its copy (so that the service sees the connection end when
// the parent's does) and connects anew when it needs the relay; the handles
// it inherited are gone for it. The locks are made anew: a thread of the
// parent may have held them at the fork, and no thread of the child does.
void ForgetParentConnection();

// Kept in static storage rather than on the heap: the library can be
// unloaded, and a heap block whose only pointer lived in the unloaded image
// would be lost. Made at the first use (platform/made_once.h: a child
// forked while a thread of its parent was making it makes its own); the
// fork handler is registered at the load.
constinit kv::plat::MadeOnce<RelayState> g_state;

RelayState& State() {
    return g_state.Get([] { return RelayState(); });
}

const bool g_forkHandlerSet = pthread_atfork(nullptr, nullptr, ForgetParentConnection) == 0;

void ForgetParentConnection() {
    // None made yet, or only half: the child makes its own at its first use.
    RelayState* made = g_state.IfMade();
    if (made == nullptr) return;
    RelayState& st = *made;
    new (&st.turn) std::timed_mutex;
    new (&st.lock) std::mutex;
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    ++st.connection;
}

void Disconnect(RelayState& st) {
    if (st.fd >= 0 && st.pid == kv::plat::ProcessId()) ::close(st.fd);
    st.fd = -1;
}

// A Windows-like error number for a failed look-up or connection.
uint32_t ConnectError(int e) {
    switch (e) {
        case ENOENT:
        case ECONNREFUSED:
            return 2;  // not found
        case EACCES:
        case EPERM:
            return 5;  // access denied
        default:
            return 31;  // general failure
    }
}

// Connects to the socket at path served by `owner`: the descriptor, or -1
// with *error.
int Connect(const std::string& path, uint32_t owner, int* error) {
    const int fd = kv::plat::ConnectLocal(path, kConnectWaitMs, error);
    if (fd < 0) return -1;
    kv::plat::PeerIdentity peer;
    if (!kv::plat::PeerOf(fd, &peer) || peer.uid != owner) {
        ::close(fd);
        *error = EPERM;
        return -1;
    }
    return fd;
}

// Finds the relay socket: root's service first, then one of the caller's
// own. *error for the first candidate that was there but refused.
bool FindRelay(const std::string& relayName, std::string* path, uint32_t* owner, int* fd,
               int* error) {
    const std::string file = RelayObjectFile(relayName, RelayObject::Socket);
    const uint32_t me = kv::plat::UserId();
    std::string problem;
    const std::string own = kv::plat::OwnObjectFolder(false, &problem);
    const std::pair<std::string, uint32_t> candidates[] = {
        {std::string(kv::plat::kServiceFolder) + "/", 0}, {own, me}};
    *error = ENOENT;
    for (const auto& [folder, uid] : candidates) {
        if (folder.empty()) continue;
        const std::string p = folder + file;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        int e = 0;
        int c = -1;
        if (!S_ISSOCK(st.st_mode) || st.st_uid != uid)
            e = EPERM;
        else
            c = Connect(p, uid, &e);
        if (c >= 0) {
            *path = p;
            *owner = uid;
            *fd = c;
            return true;
        }
        if (*error == ENOENT) *error = e;
    }
    return false;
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

// The connection to use now (connected again when it broke or the process
// forked), and its number; -1 when the service cannot be reached.
int Connection(RelayState& st, uint64_t* number) {
    std::lock_guard<std::mutex> g(st.lock);
    if (st.fd >= 0 && st.pid == kv::plat::ProcessId()) {
        *number = st.connection;
        return st.fd;
    }
    st.fd = -1;
    if (st.path.empty()) return -1;
    int error = 0;
    st.fd = Connect(st.path, st.owner, &error);
    st.pid = kv::plat::ProcessId();
    if (st.fd >= 0) ++st.connection;
    *number = st.connection;
    return st.fd;
}

// One exchange. answer (at least kRelayMaxLengthField bytes) receives the
// record from offset 4; *pAnswerLen the record's length field. *connection:
// in, the connection the request's handle belongs to (0: any), out, the one
// used; a request for a handle of a lost connection is not sent (the token
// is gone for it). passFd: an open file that goes to the service with the
// request (-1: none).
uint32_t SendReqAndRecvAns(uint32_t code, const void* payload, uint32_t payloadLen, uint8_t* answer,
                           uint32_t* pAnswerLen, uint64_t* connection, int passFd = -1) {
    RelayState& st = State();
    {
        std::lock_guard<std::mutex> g(st.lock);
        if (st.path.empty()) {
            uktrace::Write("MapViewOfFile ERR...");
            uktrace::WriteCode(6);  // invalid handle
            return UKLR_SRV_MAPPING;
        }
    }
    uint8_t request[kRelayMappingSize];
    const size_t reqLen =
        RelayRecord_WriteRequest(request, sizeof request, code, payload, payloadLen);
    if (reqLen == 0) return UKLR_DATA_LENGTH;  // callers bound their payloads; never reached

    // The process's threads take turns on its connection.
    if (!st.turn.try_lock_for(
            std::chrono::milliseconds(kv::plat::WaitMs(kv::plat::kRelayMutexWaitMs)))) {
        uktrace::Write("---->UKLR_DEV_BLOCK(Send).Error Code is :");
        uktrace::WriteCode(0x102u);
        RelayWipe(request, reqLen);
        return UKLR_DEV_BLOCK;
    }
    std::lock_guard<std::timed_mutex> turn(st.turn, std::adopt_lock);
    uint64_t number = 0;
    const int fd = Connection(st, &number);
    if (fd >= 0 && *connection != 0 && *connection != number) {
        // Its connection was lost (the service went away or restarted): the
        // new one knows nothing of the handle.
        RelayWipe(request, reqLen);
        uktrace::Write("---->the service's connection of this token was lost\n");
        return UKLR_SRV_TIMEOUT;
    }
    if (fd < 0) {
        RelayWipe(request, reqLen);
        uktrace::Write("MapViewOfFile ERR...");
        uktrace::WriteCode(2);
        return *connection != 0 ? UKLR_SRV_TIMEOUT : UKLR_SRV_MAPPING;
    }
    *connection = number;
    const int answerWait = static_cast<int>(kv::plat::WaitMs(kv::plat::kRelayAnswerWaitMs));
    int sent = kv::plat::SendPacket(fd, request, reqLen, answerWait, passFd);
    RelayWipe(request, reqLen);
    uint8_t rec[kRelayMappingSize];
    ssize_t got = -1;
    bool truncated = false;
    if (sent == 0) {
        int error = 0;
        got = kv::plat::ReceivePacket(fd, rec, sizeof rec, answerWait, &truncated, &error);
    }
    uint32_t rc = UKLR_OK;
    if (got <= 0) {
        // No answer: the service went away (known at once), or is silent.
        rc = UKLR_SRV_TIMEOUT;
        std::lock_guard<std::mutex> g(st.lock);
        Disconnect(st);
    } else {
        // The length field, bounded by the record received.
        const uint32_t length = got >= 4 ? RelayGetU32(rec) : 0xFFFFFFFFu;
        if (truncated || length > kRelayMaxLengthField || length > static_cast<size_t>(got) - 4) {
            rc = UKLR_ANS_CODE;
        } else {
            std::memcpy(answer, rec + 4, length);
            *pAnswerLen = length;
        }
    }
    RelayWipe(rec, sizeof rec);
    return rc;
}

}  // namespace

// Both wait for an exchange of another thread to end (each of its waits is
// bounded), so that no exchange finds its connection closed under it.
uint32_t UK_Srv_InitSrvEvent(const char* relayName) {
    RelayState& st = State();
    std::lock_guard<std::timed_mutex> turn(st.turn);
    std::lock_guard<std::mutex> lock(st.lock);
    Disconnect(st);
    st.path.clear();
    if (relayName == nullptr || relayName[0] == 0) return UKLR_OK;
    int fd = -1;
    int error = 0;
    if (!FindRelay(relayName, &st.path, &st.owner, &fd, &error)) {
        st.path.clear();
        DebugErr("OpenMutex", ConnectError(error));
        return UKLR_SRV_MUTEX;
    }
    st.fd = fd;
    st.pid = kv::plat::ProcessId();
    ++st.connection;
    return UKLR_OK;
}

uint32_t uk_dev_FinalEnv() {
    RelayState& st = State();
    std::lock_guard<std::timed_mutex> turn(st.turn);
    std::lock_guard<std::mutex> lock(st.lock);
    Disconnect(st);
    // Its memory too: the library may be unloaded next.
    std::string().swap(st.path);
    return UKLR_OK;
}

uint32_t uk_srv_Openfile(const char* path, uint64_t* pHandle, uint64_t* pConnection) {
    uint8_t payload[4 + kRelayMaxPath];
    const uint32_t n = RelayPayload_OpenFile(path, payload, sizeof payload);
    if (n == 0) {
        uktrace::Write("---->Get Error.Code is ");
        uktrace::WriteCode(UKLR_DATA_LENGTH);
        return UKLR_DEV_OPEN;
    }
    uint8_t answer[kRelayMaxLengthField];
    uint32_t len = 0;
    uint64_t connection = 0;
    uint32_t rc = SendReqAndRecvAns(SRV_OPENFILE, payload, n, answer, &len, &connection);
    if (rc != UKLR_OK) {
        TraceFailedExchange(rc);
        return rc;
    }
    uint32_t status = 0;
    uint64_t handle = 0;
    switch (RelayAnswer_OpenFile(answer, len, &status, &handle)) {
        case RelayAnswerCheck::Ok:
            *pHandle = handle;
            *pConnection = connection;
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

uint32_t uk_srv_SendAPDUCmd(uint64_t handle, uint64_t connection, const uint8_t* apdu, uint32_t n,
                            uint8_t* answer, uint32_t room, uint32_t* pLen, int lockFile) {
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
    uint32_t rc = SendReqAndRecvAns(SRV_SENDAPDU, payload, pn, got, &len, &connection, lockFile);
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

uint32_t uk_srv_CloseDevice(uint64_t handle, uint64_t connection) {
    uint8_t payload[8];
    RelayPayload_Handle(handle, payload, sizeof payload);
    uint8_t answer[kRelayMaxLengthField];
    uint32_t len = 0;
    uint32_t rc =
        SendReqAndRecvAns(SRV_CLOSEDEVICE, payload, sizeof payload, answer, &len, &connection);
    // A handle of a lost connection was closed with it.
    if (rc == UKLR_SRV_TIMEOUT) return UKLR_OK;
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
    uint64_t connection = 0;
    SendReqAndRecvAns(SRV_CERTREFRESH, payload, sizeof payload, answer, &len, &connection);
    return UKLR_OK;
}

// Client side of the service relay: the four named objects through which a
// process reaches a mass-storage token that it may not open itself.
//
// This build opens and closes the objects; the request exchange over the
// mapping is not carried yet, so every request reports the relay as not open
// (the same answer as when the service is absent).
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "KV_HD_Ulvar7/uk_internal.h"
#include "KV_HD_Ulvar7/uk_trace.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"

using namespace uklr;

namespace {

constexpr size_t kRelayMappingSize = 4096;

struct RelayObjects {
  kv::plat::NamedMutex mutex;
  kv::plat::NamedEvent recv;
  kv::plat::NamedEvent send;
  kv::plat::SharedMemory mapping;
};

std::mutex g_relay_lock;
RelayObjects g_relay;

void CloseAllLocked() {
  g_relay.send.Close();
  g_relay.recv.Close();
  g_relay.mapping.Close();
  g_relay.mutex.Close();
}

void DebugErr(const char* what, int code) {
  char line[96];
  std::snprintf(line, sizeof line, "%s err[%#x]\n", what, static_cast<unsigned>(code));
  uktrace::Debug(line);
}

bool RelayOpen() {
  std::lock_guard<std::mutex> lock(g_relay_lock);
  return g_relay.mapping.valid();
}

}  // namespace

uint32_t UK_Srv_InitSrvEvent(const char* relayName) {
  std::lock_guard<std::mutex> lock(g_relay_lock);
  CloseAllLocked();
  if (relayName == nullptr || relayName[0] == 0) return UKLR_OK;
  std::string base = std::string("Global\\") + relayName;
  using kv::plat::OpenResult;
  OpenResult r = kv::plat::NamedMutex::Open(base + "_SRV_MAPFILE_MUTEX_X64", g_relay.mutex,
                                            kv::plat::kCallerUid, true);
  if (r != OpenResult::Opened) {
    DebugErr("OpenMutex", static_cast<int>(r));
    CloseAllLocked();
    return UKLR_SRV_MUTEX;
  }
  r = kv::plat::NamedEvent::Open(base + "_SRV_RECV_X64", g_relay.recv, kv::plat::kCallerUid, true);
  if (r != OpenResult::Opened) {
    DebugErr("OpenEvent SrvRecvEvent", static_cast<int>(r));
    CloseAllLocked();
    return UKLR_SRV_RECV_EVENT;
  }
  r = kv::plat::NamedEvent::Open(base + "_SRV_SEND_X64", g_relay.send, kv::plat::kCallerUid, true);
  if (r != OpenResult::Opened) {
    DebugErr("OpenEvent SrvSendEvent", static_cast<int>(r));
    CloseAllLocked();
    return UKLR_SRV_SEND_EVENT;
  }
  kv::plat::ShmResult s = kv::plat::SharedMemory::Open(base + "_SRV_MAPFILE_X64", kRelayMappingSize,
                                                       g_relay.mapping, kv::plat::kCallerUid, true);
  if (s != kv::plat::ShmResult::Ok) {
    DebugErr("OpenFileMapping", static_cast<int>(s));
    CloseAllLocked();
    return UKLR_SRV_MAPPING;
  }
  return UKLR_OK;
}

uint32_t uk_dev_FinalEnv() {
  std::lock_guard<std::mutex> lock(g_relay_lock);
  CloseAllLocked();
  return UKLR_OK;
}

uint32_t uk_srv_Openfile(const char* /*path*/, uint64_t* /*pHandle*/) {
  if (!RelayOpen()) return UKLR_SRV_MAPPING;
  return UKLR_FUNCTION_SUPPORT;
}

uint32_t uk_srv_SendAPDUCmd(uint64_t /*handle*/, const uint8_t* /*apdu*/, uint32_t /*n*/,
                            uint8_t* /*answer*/, uint32_t /*room*/, uint32_t* /*pLen*/) {
  if (!RelayOpen()) return UKLR_SRV_MAPPING;
  return UKLR_FUNCTION_SUPPORT;
}

uint32_t uk_srv_CloseDevice(uint64_t /*handle*/) {
  if (!RelayOpen()) return UKLR_SRV_MAPPING;
  return UKLR_FUNCTION_SUPPORT;
}

uint32_t uk_SendMsgWithCertRefresh() { return UKLR_OK; }

// Inside the token device library: the token context, its transport and the
// routines that the entries share.
#pragma once

#include <cstdint>
#include <memory>

#include "KV_HD_Ulvar7/uk_api.h"
#include "KV_HD_Ulvar7/uk_codes.h"
#include "platform/device/device.h"
#include "platform/named_mutex.h"

inline constexpr uint16_t kTokenVid = 0x347A;
inline constexpr uint16_t kTokenPid = 0x1007;
inline constexpr uint32_t kIdentityWord1 = 0x10000;
inline constexpr uint32_t kIdentityWord2 = 0x5000000;

inline constexpr uint32_t kTransportHid = 1;
inline constexpr uint32_t kTransportMass = 2;

// How a mass-storage token is reached. Kept per token: two tokens of one
// process may be reached in different ways.
inline constexpr uint32_t kMassModeNone = 0;
inline constexpr uint32_t kMassModeDirect = 1;
inline constexpr uint32_t kMassModeRelay = 2;

inline constexpr size_t kMaxHidReport = 512;
inline constexpr size_t kMaxCommand = 1024;
inline constexpr size_t kHidAnswerRoom = 2096;
inline constexpr size_t kScsiDataBuffer = 272;

struct UkTransport {
  uint32_t kind = 0;
  std::unique_ptr<kv::plat::dev::HidDevice> hid;    // kind 1
  std::unique_ptr<kv::plat::dev::ScsiDevice> scsi;  // kind 2, direct
  uint64_t relay_handle = 0;                         // kind 2 through the service
  uint32_t mass_mode = kMassModeNone;
  kv::plat::NamedMutex mutex;                        // the token's DeviceMutex
  uint16_t input_len = 0;
  uint16_t output_len = 0;
  uint16_t feature_len = 0;
};

struct UkTokenContext {
  UkTransport* transport = nullptr;
  uint32_t identity1 = 0;
  uint32_t identity2 = 0;
  char device_path[kUkPathSlot] = {};
  uint8_t last_retry_count = 0;
  uint8_t session_key[16] = {};
};

// ---- token handles (uk_token.cpp) ----
// True when h is a context that OpenToken gave out and CloseToken has not freed.
bool IsLiveToken(const UkTokenContext* h);
// Waits for the token's DeviceMutex: 0 or UKLR_DEV_BLOCK.
uint32_t UK_USB_WaitDevMutex(UkTransport* t);
void UK_USB_ReleaseDevMutex(UkTransport* t);
// The undecided file-system type is restored by OpenToken and CloseToken.
void ResetFileSystemType();

// ---- transports (uk_transport.cpp) ----
uint32_t usb_hid_OpenToken(const char* path, UkTransport* t);
uint32_t usb_mass_OpenToken(const char* path, UkTransport* t);
uint32_t uk_HidWrite(UkTransport* t, const uint8_t* apdu, uint32_t n);
uint32_t uk_HidRead(UkTransport* t, uint8_t* answer, uint32_t room, uint32_t* pLen);
// 0, or the device error of the failed pass-through (the exchange reports 0x203).
uint32_t Mass_SendAPDU(kv::plat::dev::ScsiDevice* dev, const uint8_t* apdu, uint32_t n,
                       uint8_t* answer, uint32_t room, uint32_t* pLen);

// ---- core exchange (uk_exchange.cpp) ----
uint32_t uk_dev_SendAPDUCmd(UkTokenContext* ctx, const uint8_t* apdu, uint32_t apduLen,
                            uint8_t* answer, uint32_t* pAnswerLen);

// ---- service relay client (uk_relay.cpp) ----
uint32_t UK_Srv_InitSrvEvent(const char* relayName);
uint32_t uk_dev_FinalEnv();
uint32_t uk_srv_Openfile(const char* path, uint64_t* pHandle);
uint32_t uk_srv_SendAPDUCmd(uint64_t handle, const uint8_t* apdu, uint32_t n, uint8_t* answer,
                            uint32_t room, uint32_t* pLen);
uint32_t uk_srv_CloseDevice(uint64_t handle);
uint32_t uk_SendMsgWithCertRefresh();

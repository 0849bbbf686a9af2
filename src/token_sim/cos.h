// The simulated token's chip operating system: one command table from
// instruction byte to handler, the session state that power loss clears, and
// the rule that every command changing the persistent state is saved before
// its answer leaves the token.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "token_sim/state.h"

namespace kv::sim {

// Status words the token answers with.
namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kAuthFailed = 0x6300;      // external authentication: wrong cryptogram
constexpr uint16_t kWrongPin = 0x63C0;        // | tries left
constexpr uint16_t kMemoryFailure = 0x6581;   // the state could not be saved
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSmNotSupported = 0x6882;  // command not taken under secure messaging
constexpr uint16_t kPinAbsent = 0x6981;
constexpr uint16_t kSecurity = 0x6982;        // security status not satisfied
constexpr uint16_t kPinBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;      // conditions of use (no challenge, import not started)
constexpr uint16_t kNotAllowed = 0x6986;      // no current file / wrong file kind
constexpr uint16_t kSmData = 0x6988;          // secure-messaging body malformed
constexpr uint16_t kBadData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kNoRoom = 0x6A84;
constexpr uint16_t kBadParams = 0x6A86;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kUnknownCla = 0x6E00;
constexpr uint16_t kInternal = 0x6F00;        // the token could not compute (key generation)
}  // namespace sw

constexpr uint8_t kClaPlain = 0xB0;
constexpr uint8_t kClaSecure = 0xB4;

// A parsed command: header, optional data field (Lc) and optional Le.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  SecretBytes data;  // may carry PINs and keys
  bool hasLe = false;
  uint32_t le = 0;  // 1..256 (a Le byte of 0 means 256)
};

struct Answer {
  Bytes data;
  uint16_t sw = sw::kOk;
  Bytes encode() const;  // data, SW1, SW2
};

// What a token forgets when it loses power.
struct Session {
  std::optional<uint16_t> selected;     // current file (type << 8 | index)
  std::set<uint8_t> verifiedPins;
  std::set<uint8_t> authenticatedKeys;  // external authentication passed
  std::optional<uint8_t> lastAuthKey;   // enciphers the next session key
  std::optional<std::array<uint8_t, 8>> challenge;
  std::optional<std::array<uint8_t, 16>> sessionKey;  // secure messaging
  void clear() { *this = Session(); }
};

class ChipOs {
 public:
  // Called with the new state after a command changed it; returns an error
  // text ("" on success). A failure undoes the command and answers 65 81.
  using Persist = std::function<std::string(const TokenState&)>;

  ChipOs(TokenState& state, Persist persist);

  // One command APDU in, its answer (data, SW1, SW2) out.
  Bytes process(const uint8_t* apdu, size_t n);
  // Power loss or reset: the session state is dropped.
  void powerCycle() { session_.clear(); }
  // Source of challenges and session keys; tests install a fixed one to
  // compute secure messaging from known values. Empty restores the system one.
  using RandomSource = std::function<void(uint8_t*, size_t)>;
  void setRandomSourceForTest(RandomSource source) { randomSource_ = std::move(source); }
  const Session& session() const { return session_; }
  const TokenState& state() const { return state_; }
  const std::string& lastPersistError() const { return persistError_; }

  using Handler = Answer (ChipOs::*)(const Apdu&);
  // Classes a command is accepted in.
  static constexpr uint8_t kPlain = 1;   // class 0xB0
  static constexpr uint8_t kSecure = 2;  // class 0xB4 (secure messaging)
  struct Command {
    uint8_t ins;
    uint8_t classes;  // kPlain, kSecure or both
    const char* name;
    Handler handler;
  };
  // The command table; later commands are added here and nowhere else.
  static const std::vector<Command>& commands();

 private:
  // Secure messaging (class 0xB4): unwraps the command body in place.
  // Without an established session key the token refuses with 69 82.
  bool unwrapSecure(Apdu& a, uint16_t& status);
  // Enciphers the answer data of a 5-byte class-0xB4 command.
  Answer wrapAnswer(const Answer& plain, const std::array<uint8_t, 16>& key) const;
  void randomBytes(uint8_t* p, size_t n);
  bool issuerAuthenticated() const;
  TokenFile* selectedKeyFile(uint8_t type);
  Answer checkPin(PinObject& pin, const uint8_t* value, size_t n);

  bool allowed(uint8_t condition) const;
  TokenFile* selectedDataFile();
  void changed() { dirty_ = true; }

  Answer serialNumber(const Apdu& a);
  Answer versionWord(const Apdu& a);
  Answer deviceId(const Apdu& a);
  Answer challenge(const Apdu& a);
  Answer selectFile(const Apdu& a);
  Answer readBinary(const Apdu& a);
  Answer writeBinary(const Apdu& a);
  Answer createObject(const Apdu& a);
  Answer deleteMf(const Apdu& a);
  Answer pinInfo(const Apdu& a);
  Answer externalAuth(const Apdu& a);
  Answer sessionKey(const Apdu& a);
  Answer clearSecurity(const Apdu& a);
  Answer verifyPin(const Apdu& a);
  Answer changePin(const Apdu& a);
  Answer resetPin(const Apdu& a);
  Answer generateRsa(const Apdu& a);
  Answer generateSm2(const Apdu& a);
  Answer importRsaPrivate(const Apdu& a);
  Answer importSm2Private(const Apdu& a);
  Answer importRsaPublic(const Apdu& a);
  Answer importSm2Public(const Apdu& a);
  Answer exportRsaPublic(const Apdu& a);
  Answer exportSm2Public(const Apdu& a);

  TokenState& state_;
  Persist persist_;
  Session session_;
  bool dirty_ = false;
  std::string persistError_;
  std::random_device random_;
  RandomSource randomSource_;
};

// Parses the bytes of a command APDU. Returns 0 or the status word to answer.
uint16_t parseApdu(const uint8_t* p, size_t n, Apdu& out);

}  // namespace kv::sim

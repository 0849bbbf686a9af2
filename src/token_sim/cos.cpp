#include "token_sim/cos.h"

#include <algorithm>
#include <cstring>

namespace kv::sim {

Bytes Answer::encode() const {
  Bytes out = data;
  out.push_back(uint8_t(sw >> 8));
  out.push_back(uint8_t(sw));
  return out;
}

uint16_t parseApdu(const uint8_t* p, size_t n, Apdu& out) {
  if (n < 4) return sw::kWrongLength;
  out = Apdu();
  out.cla = p[0];
  out.ins = p[1];
  out.p1 = p[2];
  out.p2 = p[3];
  if (n == 4) return 0;
  if (n == 5) {
    out.hasLe = true;
    out.le = p[4] == 0 ? 256 : p[4];
    return 0;
  }
  size_t lc = p[4];
  if (lc == 0) return sw::kWrongLength;  // no extended lengths
  if (n != 5 + lc && n != 6 + lc) return sw::kWrongLength;
  out.data.assign(p + 5, p + 5 + lc);
  if (n == 6 + lc) {
    out.hasLe = true;
    out.le = p[5 + lc] == 0 ? 256 : p[5 + lc];
  }
  return 0;
}

const std::vector<ChipOs::Command>& ChipOs::commands() {
  // Every command may also come under secure messaging (the same command
  // in class 0xB4); commands that carry secrets will accept only that.
  constexpr uint8_t kAny = kPlain | kSecure;
  static const std::vector<Command> table = {
      {0x25, kAny, "PIN information", &ChipOs::pinInfo},
      {0x33, kAny, "write binary", &ChipOs::writeBinary},
      {0x36, kAny, "read binary", &ChipOs::readBinary},
      {0x42, kAny, "write data-object file", &ChipOs::writeBinary},
      {0x43, kAny, "read data-object file", &ChipOs::readBinary},
      {0x61, kAny, "serial number", &ChipOs::serialNumber},
      {0x62, kAny, "version word", &ChipOs::versionWord},
      {0x63, kAny, "erase file system", &ChipOs::deleteMf},
      {0x84, kAny, "get challenge", &ChipOs::challenge},
      {0x93, kAny, "device identifier", &ChipOs::deviceId},
      {0xA4, kAny, "select file", &ChipOs::selectFile},
      {0xE0, kAny, "create file, PIN or key", &ChipOs::createObject},
  };
  return table;
}

ChipOs::ChipOs(TokenState& state, Persist persist) : state_(state), persist_(std::move(persist)) {}

Bytes ChipOs::process(const uint8_t* raw, size_t n) {
  Apdu a;
  if (uint16_t e = parseApdu(raw, n, a)) return Answer{{}, e}.encode();
  if (a.cla != kClaPlain && a.cla != kClaSecure) return Answer{{}, sw::kUnknownCla}.encode();
  const auto& table = commands();
  auto it = std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.ins == a.ins; });
  if (it == table.end()) return Answer{{}, sw::kUnknownIns}.encode();
  if (a.cla == kClaPlain && !(it->classes & kPlain)) return Answer{{}, sw::kSecurity}.encode();
  if (a.cla == kClaSecure && !(it->classes & kSecure)) return Answer{{}, sw::kSmNotSupported}.encode();
  if (a.cla == kClaSecure) {
    uint16_t status = sw::kOk;
    if (!unwrapSecure(a, status)) return Answer{{}, status}.encode();
  }

  // Keep the state as it was, so that a command whose new state cannot be
  // saved leaves the token unchanged.
  TokenState before = state_;
  Session sessionBefore = session_;
  dirty_ = false;
  Answer ans = (this->*(it->handler))(a);
  if (dirty_) {
    ++state_.generation;
    persistError_ = persist_ ? persist_(state_) : "";
    if (!persistError_.empty()) {
      state_ = std::move(before);
      session_ = std::move(sessionBefore);
      ans = Answer{{}, sw::kMemoryFailure};
    }
  }
  dirty_ = false;
  return ans.encode();
}

bool ChipOs::unwrapSecure(Apdu&, uint16_t& status) {
  // Secure messaging needs a session key handed out by the token after an
  // external authentication (session_.sessionKey). The wrapping itself
  // arrives with the key-management commands; until then every class-0xB4
  // command is refused as if no session key had been established.
  status = sw::kSecurity;
  return false;
}

bool ChipOs::allowed(uint8_t condition) const {
  if (condition == kAccessFree) return true;
  if (condition == kAccessNever) return false;
  return session_.verifiedPins.count(condition) != 0;
}

TokenFile* ChipOs::selectedDataFile() {
  if (!session_.selected) return nullptr;
  TokenFile* f = state_.file(uint8_t(*session_.selected >> 8), uint8_t(*session_.selected));
  return (f && !f->data.empty()) ? f : nullptr;
}

Answer ChipOs::serialNumber(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return {{}, sw::kBadParams};
  size_t n = a.hasLe ? a.le : state_.serial.size();
  if (n < state_.serial.size()) return {{}, uint16_t(0x6C00 | state_.serial.size())};
  Bytes d(n, 0);
  std::memcpy(d.data(), state_.serial.data(), state_.serial.size());
  return {d, sw::kOk};
}

Answer ChipOs::versionWord(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return {{}, sw::kBadParams};
  if (a.hasLe && a.le != 4) return {{}, 0x6C04};
  return {Bytes(state_.version.begin(), state_.version.end()), sw::kOk};
}

Answer ChipOs::deviceId(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return {{}, sw::kBadParams};
  if (a.hasLe && a.le != 8) return {{}, 0x6C08};
  return {Bytes(state_.deviceId.begin(), state_.deviceId.end()), sw::kOk};
}

Answer ChipOs::challenge(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return {{}, sw::kBadParams};
  if (!a.hasLe || a.le != 8) return {{}, sw::kWrongLength};
  std::array<uint8_t, 8> c{};
  for (auto& b : c) b = uint8_t(random_());
  session_.challenge = c;
  return {Bytes(c.begin(), c.end()), sw::kOk};
}

Answer ChipOs::selectFile(const Apdu& a) {
  if (a.p1 == kTypeMf) {
    if (a.p2 != 0) return {{}, sw::kBadParams};
    if (!state_.mfPresent) return {{}, sw::kNotFound};
    session_.selected = TokenState::fid(kTypeMf, 0);
    return {};
  }
  if (!state_.mfPresent || !state_.file(a.p1, a.p2)) return {{}, sw::kNotFound};
  session_.selected = TokenState::fid(a.p1, a.p2);
  return {};
}

Answer ChipOs::readBinary(const Apdu& a) {
  if (!a.data.empty() || !a.hasLe) return {{}, sw::kWrongLength};
  TokenFile* f = selectedDataFile();
  if (!f) return {{}, sw::kNotAllowed};
  if (!allowed(f->access[0])) return {{}, sw::kSecurity};
  size_t offset = size_t(a.p1) << 8 | a.p2;
  if (offset >= f->data.size()) return {{}, sw::kBadParams};
  size_t n = std::min<size_t>(a.le, f->data.size() - offset);
  return {Bytes(f->data.begin() + long(offset), f->data.begin() + long(offset + n)), sw::kOk};
}

Answer ChipOs::writeBinary(const Apdu& a) {
  if (a.data.empty() || a.hasLe) return {{}, sw::kWrongLength};
  TokenFile* f = selectedDataFile();
  if (!f) return {{}, sw::kNotAllowed};
  if (!allowed(f->access[1])) return {{}, sw::kSecurity};
  size_t offset = size_t(a.p1) << 8 | a.p2;
  if (offset + a.data.size() > f->data.size()) return {{}, sw::kNoRoom};
  std::copy(a.data.begin(), a.data.end(), f->data.begin() + long(offset));
  changed();
  return {};
}

Answer ChipOs::createObject(const Apdu& a) {
  const uint8_t type = a.p1, index = a.p2;
  if (type == kTypeMf) {
    if (index != 0) return {{}, sw::kBadParams};
    if (state_.mfPresent) return {{}, sw::kExists};
    state_.mfPresent = true;
    state_.mfInfo.assign(a.data.begin(), a.data.end());
    session_.selected = TokenState::fid(kTypeMf, 0);
    changed();
    return {};
  }
  if (!state_.mfPresent) return {{}, sw::kNotFound};

  if (type == kTypePin) {
    // Seven attribute bytes (byte 5: maximum tries), then the PIN.
    if (a.data.size() < 8 || a.data.size() > 7 + 16) return {{}, sw::kBadData};
    if (state_.pins.count(index)) return {{}, sw::kExists};
    PinObject p;
    p.id = index;
    std::copy_n(a.data.begin(), 7, p.attributes.begin());
    uint8_t tries = p.attributes[5];
    if (tries == 0 || tries > 15) return {{}, sw::kBadData};
    p.maxTries = p.triesLeft = tries;
    p.value.assign(a.data.begin() + 7, a.data.end());
    state_.pins[index] = std::move(p);
    changed();
    return {};
  }

  if (type == kTypeKey && a.data.size() == 23) {
    // Key record: four zero bytes and three usage bytes, then 16 key bytes.
    if (state_.keys.count(index)) return {{}, sw::kExists};
    SymKey k;
    k.id = index;
    std::copy_n(a.data.begin(), 7, k.header.begin());
    k.value.assign(a.data.begin() + 7, a.data.end());
    state_.keys[index] = std::move(k);
    changed();
    return {};
  }

  switch (type) {
    case kTypeRsaPublic:
    case kTypeRsaPrivate:
    case kTypeBinary:
    case kTypeKey:
    case kTypeDataObject:
    case kTypeSm2Public:
    case kTypeSm2Private:
      break;
    default:
      return {{}, sw::kBadParams};
  }
  if (a.data.size() != 4) return {{}, sw::kBadData};
  if (state_.file(type, index)) return {{}, sw::kExists};
  TokenFile f;
  f.type = type;
  f.index = index;
  std::copy_n(a.data.begin(), 4, f.access.begin());
  f.data.assign(fileSizeFor(type, index), 0);
  if (type == kTypeBinary && index == 0x09 && state_.mode == AppMode::Multi) {
    // A token issued for several applications carries the header of the
    // application block (version 1, product 28 7A, 08 08 08 'G' ' ' 00) and
    // its slot counts: 4 applications, 8 containers, 8 files.
    static const uint8_t header[9] = {0x01, 0x28, 0x7A, 0x08, 0x08, 0x08, 'G', ' ', 0x00};
    std::copy(header, header + 9, f.data.begin() + 0x0980);
    f.data[0x0980 + 9] = 4;
    f.data[0x0980 + 18] = 8;
    f.data[0x0980 + 27] = 8;
  }
  state_.files[TokenState::fid(type, index)] = std::move(f);
  session_.selected = TokenState::fid(type, index);
  changed();
  return {};
}

Answer ChipOs::deleteMf(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0 || !a.data.empty()) return {{}, sw::kBadParams};
  if (!state_.mfPresent) return {{}, sw::kNotFound};
  // Once the issuer key (2) is installed, only its holder may erase.
  if (state_.keys.count(2) && !session_.authenticatedKeys.count(2)) return {{}, sw::kSecurity};
  state_.erase();
  session_.clear();
  changed();
  return {};
}

Answer ChipOs::pinInfo(const Apdu& a) {
  if (a.p1 > 1) return {{}, sw::kBadParams};
  if (!a.data.empty() || (a.hasLe && a.le != 1)) return {{}, sw::kWrongLength};
  auto it = state_.pins.find(a.p2);
  if (it == state_.pins.end()) return {{}, sw::kPinAbsent};
  if (a.p1 == 0) return {{it->second.triesLeft}, sw::kOk};
  return {{uint8_t(it->second.isDefault ? 0 : 1)}, sw::kOk};
}

}  // namespace kv::sim

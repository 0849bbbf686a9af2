#include "token_sim/cos.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/crypto/des.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"

namespace kv::sim {

namespace {

// Key schedules of the last few two-key triple-DES keys and directions (the
// transport key serves every session, the session key every secure command
// of its session), wiped when they are replaced.
struct Des3Schedule {
    bool used = false;
    bool encrypt = false;
    uint8_t key[16] = {};
    Des3Ctx ctx{};
};

const Des3Ctx* des3ScheduleOf(const uint8_t key[16], bool encrypt) {
    static thread_local Des3Schedule cache[4];
    static thread_local unsigned next = 0;
    for (Des3Schedule& c : cache)
        if (c.used && c.encrypt == encrypt && std::memcmp(c.key, key, 16) == 0) return &c.ctx;
    Des3Schedule& c = cache[next];
    next = (next + 1) % 4;
    soft_wipe(&c, sizeof c);
    c.used = false;
    if (des3key(&c.ctx, encrypt ? CIPHER_ENCRYPT : CIPHER_DECRYPT, key, CIPHER_MODE_ECB, nullptr) !=
        0)
        return nullptr;
    c.used = true;
    c.encrypt = encrypt;
    std::memcpy(c.key, key, 16);
    return &c.ctx;
}

// Two-key triple DES, ECB: encrypt K1, decrypt K2, encrypt K1 per block (or
// the inverse). n is a multiple of 8; in and out may be equal.
void ede2(const uint8_t key[16], const uint8_t* in, size_t n, uint8_t* out, bool encrypt) {
    const Des3Ctx* schedule = des3ScheduleOf(key, encrypt);
    uint32_t rc = SOFT_ERR_PARAM;
    if (schedule != nullptr) {
        Des3Ctx ctx =
            *schedule;  // ECB keeps no chaining state, but the calls take a writable context
        rc = encrypt ? des3_enc(&ctx, in, n, out) : des3_dec(&ctx, in, n, out);
        soft_wipe(&ctx, sizeof ctx);
    }
    if (rc != 0) std::memset(out, 0, n);  // not reached: whole blocks, ECB
}

// Adds the time of its scope to a counter.
class Stopwatch {
public:
    explicit Stopwatch(uint64_t& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~Stopwatch() {
        total_ += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count());
    }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

private:
    uint64_t& total_;
    std::chrono::steady_clock::time_point start_;
};

// The commands whose time is the token's cryptography: private-key
// operations, key generation, signatures, key agreement, the token cipher.
bool isCryptoCommand(uint8_t ins) {
    switch (ins) {
        case 0x34:
        case 0x38:
        case 0x40:
        case 0x50:
        case 0x54:
        case 0x55:
        case 0x59:
        case 0x5A:
        case 0x80:
        case 0x81:
        case 0x9B:
            return true;
        default:
            return false;
    }
}

// Compares secrets without a data-dependent early exit.
bool sameSecret(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
    if (an != bn) return false;
    uint8_t diff = 0;
    for (size_t i = 0; i < an; ++i) diff |= uint8_t(a[i] ^ b[i]);
    return diff == 0;
}

// Key parts of the key files.
constexpr uint8_t kPartModulus = part::kModulus;
constexpr uint8_t kPartPublicExp = part::kPublicExp;
constexpr uint8_t kPartPrivate = part::kPrivate;
constexpr uint8_t kPartX = part::kX;
constexpr uint8_t kPartY = part::kY;

const uint8_t kF4[3] = {0x01, 0x00, 0x01};  // the public exponent 65537

bool validRsaLength(size_t m) { return m == 128 || m == 256; }

// P1 00 of the RSA key imports: the key length m of the two data bytes.
uint16_t rsaKeyLength(const Apdu& a, size_t& m) {
    if (a.p2 != 0) return sw::kBadParams;
    if (a.data.size() != 2) return sw::kBadData;
    m = size_t(a.data[0]) << 8 | a.data[1];
    return validRsaLength(m) ? sw::kOk : sw::kBadData;
}

// A key of m bytes starts with its parts zero; a private key file also
// gets its private exponent.
void startRsaKey(TokenFile& f, size_t m, bool withPrivate) {
    f.parts.clear();
    f.parts[kPartModulus].assign(m, 0);
    f.parts[kPartPublicExp].assign(kF4, kF4 + 3);
    if (withPrivate) f.parts[kPartPrivate].assign(m, 0);
}

// Whether the command's key bytes fit a key part at offset P2.
uint16_t keyBytesFit(const SecretBytes& target, const Apdu& a) {
    if (a.data.empty()) return sw::kBadData;
    if (size_t(a.p2) + a.data.size() > target.size()) return sw::kNoRoom;
    return sw::kOk;
}

void writeKeyBytes(SecretBytes& target, const Apdu& a) {
    std::copy(a.data.begin(), a.data.end(), target.begin() + a.p2);
}

}  // namespace

Bytes Answer::encode() const {
    Bytes out;
    out.reserve(data.size() + 2);
    out.assign(data.begin(), data.end());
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
    // in class 0xB4); commands that carry PINs or private keys accept only that.
    constexpr uint8_t kAny = kPlain | kSecure;
    static const std::vector<Command> table = {
        {0x20, kSecure, "verify PIN", &ChipOs::verifyPin},
        {0x21, kSecure, "change PIN", &ChipOs::changePin},
        {0x22, kAny, "reset PIN", &ChipOs::resetPin},
        {0x25, kAny, "PIN information", &ChipOs::pinInfo},
        {0x30, kAny, "import RSA public key", &ChipOs::importRsaPublic},
        {0x31, kSecure, "import RSA private key", &ChipOs::importRsaPrivate},
        {0x33, kAny, "write binary", &ChipOs::writeBinary},
        {0x34, kAny, "generate RSA key pair", &ChipOs::generateRsa},
        {0x35, kAny, "export RSA public key", &ChipOs::exportRsaPublic},
        {0x36, kAny, "read binary", &ChipOs::readBinary},
        {0x38, kAny, "RSA private-key operation", &ChipOs::rsaPrivate},
        {0x40, kAny, "RSA signature with confirmation", &ChipOs::hashAndSign},
        {0x42, kAny, "write data-object file", &ChipOs::writeBinary},
        {0x43, kAny, "read data-object file", &ChipOs::readBinary},
        {0x50, kAny, "generate SM2 key pair", &ChipOs::generateSm2},
        {0x51, kAny, "import SM2 public key", &ChipOs::importSm2Public},
        {0x52, kSecure, "import SM2 private key", &ChipOs::importSm2Private},
        {0x53, kAny, "export SM2 public key", &ChipOs::exportSm2Public},
        {0x54, kAny, "SM2 signature of a digest", &ChipOs::sm2SignDigest},
        {0x55, kAny, "SM2 decryption", &ChipOs::sm2Decrypt},
        {0x59, kAny, "SM2 signature with confirmation", &ChipOs::hashAndSign},
        {0x5A, kAny, "SM2 key agreement", &ChipOs::keyAgreement},
        {0x61, kAny, "serial number", &ChipOs::serialNumber},
        {0x62, kAny, "version word", &ChipOs::versionWord},
        {0x63, kAny, "erase file system", &ChipOs::deleteMf},
        {0x80, kAny, "RSA signature, hashed on the token", &ChipOs::hashAndSign},
        {0x81, kAny, "SM2 signature, hashed on the token", &ChipOs::hashAndSign},
        {0x82, kAny, "external authentication", &ChipOs::externalAuth},
        {0x84, kAny, "get challenge", &ChipOs::challenge},
        {0x91, kAny, "session key", &ChipOs::sessionKey},
        {0x93, kAny, "device identifier", &ChipOs::deviceId},
        {0x9B, kAny, "token cipher (SM1, SSF33, SM4)", &ChipOs::cipher},
        {0x99, kAny, "clear security state", &ChipOs::clearSecurity},
        {0xA4, kAny, "select file", &ChipOs::selectFile},
        {0xE0, kAny, "create file, PIN or key", &ChipOs::createObject},
    };
    return table;
}

ChipOs::ChipOs(TokenState& state, Persist persist, CheckWritable writable)
    : state_(state), persist_(std::move(persist)), writable_(std::move(writable)) {}

void ChipOs::willChange() {
    if (persist_ && !before_) {
        before_ = state_;
        // The operands of the key commands (a message to be signed may be long)
        // are not copied: those commands change nothing persistent, and the
        // commands that do leave them alone.
        KeyWork work = std::move(session_.work);
        sessionBefore_ = session_;
        session_.work = std::move(work);
    }
    dirty_ = true;
}

std::string ChipOs::writable() {
    if (!persist_) return "";
    Stopwatch persist(timing_.persistNs);
    return writable_ ? writable_() : persist_(state_);
}

Bytes ChipOs::process(const uint8_t* raw, size_t n) {
    Apdu a;
    if (uint16_t e = parseApdu(raw, n, a)) return Answer{{}, e}.encode();
    if (a.cla != kClaPlain && a.cla != kClaSecure) return Answer{{}, sw::kUnknownCla}.encode();
    const auto& table = commands();
    auto it =
        std::find_if(table.begin(), table.end(), [&](const Command& c) { return c.ins == a.ins; });
    if (it == table.end()) return Answer{{}, sw::kUnknownIns}.encode();
    if (a.cla == kClaPlain && !(it->classes & kPlain)) return Answer{{}, sw::kSecurity}.encode();
    if (a.cla == kClaSecure && !(it->classes & kSecure))
        return Answer{{}, sw::kSmNotSupported}.encode();
    // Only a secure command without a body gets its answer data enciphered,
    // under the session key it came with (the command may end the session,
    // as erasure does, or replace its key).
    std::optional<std::array<uint8_t, 16>> answerKey;
    if (a.cla == kClaSecure) {
        uint16_t status = sw::kOk;
        if (!unwrapSecure(a, status)) return Answer{{}, status}.encode();
        if (n == 5) answerKey = session_.sessionKey;
    }

    // A command whose new state cannot be saved leaves the token unchanged:
    // the state and the session are kept as they were by the command itself,
    // right before its first change (willChange), since most commands change
    // nothing persistent and the state is large.
    interruptConfirmation(a);
    dirty_ = false;
    before_.reset();
    sessionBefore_.reset();
    wrongPin_ = rightPin_ = -1;
    Answer ans;
    if (isCryptoCommand(a.ins)) {
        Stopwatch crypto(timing_.cryptoNs);
        ans = (this->*(it->handler))(a);
    } else {
        ans = (this->*(it->handler))(a);
    }
    if (dirty_) {
        ++state_.generation;
        Stopwatch persist(timing_.persistNs);
        persistError_ = persist_ ? persist_(state_) : "";
        if (!persistError_.empty() && wrongPin_ >= 0) unsavedTries_.insert(uint8_t(wrongPin_));
        if (persistError_.empty() && rightPin_ >= 0) unsavedTries_.erase(uint8_t(rightPin_));
        if (!persistError_.empty()) {
            state_ = std::move(*before_);
            KeyWork work = std::move(session_.work);
            session_ = std::move(*sessionBefore_);
            session_.work = std::move(work);
            ans = Answer{{}, sw::kMemoryFailure};
        }
    }
    dirty_ = false;
    before_.reset();
    sessionBefore_.reset();
    if (answerKey && ans.sw == sw::kOk) ans = wrapAnswer(ans, *answerKey);
    if (answerKey) soft_wipe(answerKey->data(), answerKey->size());
    return ans.encode();
}

bool ChipOs::unwrapSecure(Apdu& a, uint16_t& status) {
    if (!session_.sessionKey) {
        status = sw::kSecurity;
        return false;
    }
    if (a.data.empty()) return true;  // header (and Le) only: nothing to unwrap
    const size_t n = a.data.size();
    status = sw::kSmData;
    if (n % 8 != 0) return false;
    SecretBytes body(n);
    ede2(session_.sessionKey->data(), a.data.data(), n, body.data(), false);
    const size_t d = body[0];
    if (d + 1 > n) return false;
    if ((d + 1) % 8 == 0) {
        if (n != d + 1) return false;
    } else {
        if (n != (d + 1 + 7) / 8 * 8 || body[d + 1] != 0x80) return false;
        for (size_t i = d + 2; i < n; ++i)
            if (body[i] != 0) return false;
    }
    a.data.assign(body.begin() + 1, body.begin() + 1 + long(d));
    a.hasLe = false;
    a.le = 0;
    status = sw::kOk;
    return true;
}

Answer ChipOs::wrapAnswer(const Answer& plain, const std::array<uint8_t, 16>& key) const {
    const size_t p = plain.data.size();
    if (p > 247) return {{}, sw::kWrongLength};  // the wrapped length must fit one byte
    Bytes body;
    body.push_back(uint8_t(p));
    body.insert(body.end(), plain.data.begin(), plain.data.end());
    if (body.size() % 8 != 0) {
        body.push_back(0x80);
        while (body.size() % 8 != 0) body.push_back(0);
    }
    ede2(key.data(), body.data(), body.size(), body.data(), true);
    return {body, plain.sw};
}

void ChipOs::randomBytes(uint8_t* p, size_t n) {
    if (randomSource_) {
        randomSource_(p, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(random_());
}

bool ChipOs::issuerAuthenticated() const {
    // Once the issuer authentication key (2) is installed, only its holder
    // may create objects or erase the file system.
    return !state_.keys.count(2) || session_.authenticatedKeys.count(2);
}

TokenFile* ChipOs::selectedKeyFile(uint8_t type) {
    if (!session_.selected || uint8_t(*session_.selected >> 8) != type) return nullptr;
    return state_.file(type, uint8_t(*session_.selected));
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
    randomBytes(c.data(), c.size());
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
    willChange();
    std::copy(a.data.begin(), a.data.end(), f->data.begin() + long(offset));
    return {};
}

Answer ChipOs::createObject(const Apdu& a) {
    const uint8_t type = a.p1, index = a.p2;
    if (type == kTypeMf) {
        if (index != 0) return {{}, sw::kBadParams};
        if (state_.mfPresent) return {{}, sw::kExists};
        willChange();
        state_.mfPresent = true;
        state_.mfInfo.assign(a.data.begin(), a.data.end());
        session_.selected = TokenState::fid(kTypeMf, 0);
        return {};
    }
    if (!state_.mfPresent) return {{}, sw::kNotFound};
    if (!issuerAuthenticated()) return {{}, sw::kSecurity};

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
        willChange();
        state_.pins[index] = std::move(p);
        return {};
    }

    if (type == kTypeKey && a.data.size() == 23) {
        // Key record: four zero bytes and three usage bytes, then 16 key bytes.
        if (state_.keys.count(index)) return {{}, sw::kExists};
        SymKey k;
        k.id = index;
        std::copy_n(a.data.begin(), 7, k.header.begin());
        k.value.assign(a.data.begin() + 7, a.data.end());
        willChange();
        state_.keys[index] = std::move(k);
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
    willChange();
    state_.files[TokenState::fid(type, index)] = std::move(f);
    session_.selected = TokenState::fid(type, index);
    return {};
}

Answer ChipOs::deleteMf(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0 || !a.data.empty()) return {{}, sw::kBadParams};
    if (!state_.mfPresent) return {{}, sw::kNotFound};
    if (!issuerAuthenticated()) return {{}, sw::kSecurity};
    willChange();
    state_.erase();
    session_.clear();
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

// --- Authentication and session key ---------------------------------------

Answer ChipOs::externalAuth(const Apdu& a) {
    if (a.p1 != 0) return {{}, sw::kBadParams};
    if (a.data.size() != 8 || a.hasLe) return {{}, sw::kWrongLength};
    // Every attempt uses up the challenge: one guess per challenge.
    std::optional<std::array<uint8_t, 8>> challenge = session_.challenge;
    session_.challenge.reset();
    auto key = state_.keys.find(a.p2);
    if (key == state_.keys.end() || key->second.value.size() != 16) return {{}, sw::kNotFound};
    if (!challenge) return {{}, sw::kConditions};
    uint8_t expected[8];
    ede2(key->second.value.data(), challenge->data(), 8, expected, true);
    bool ok = sameSecret(expected, 8, a.data.data(), 8);
    soft_wipe(expected, sizeof expected);
    if (!ok) {
        session_.authenticatedKeys.erase(a.p2);
        if (session_.lastAuthKey == a.p2) session_.lastAuthKey.reset();
        return {{}, sw::kAuthFailed};
    }
    session_.authenticatedKeys.insert(a.p2);
    session_.lastAuthKey = a.p2;
    return {};
}

Answer ChipOs::sessionKey(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return {{}, sw::kBadParams};
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (a.hasLe && a.le != 16) return {{}, 0x6C10};
    if (!session_.lastAuthKey || !session_.authenticatedKeys.count(*session_.lastAuthKey))
        return {{}, sw::kSecurity};
    auto key = state_.keys.find(*session_.lastAuthKey);
    if (key == state_.keys.end() || key->second.value.size() != 16) return {{}, sw::kSecurity};
    std::array<uint8_t, 16> fresh{};
    randomBytes(fresh.data(), fresh.size());
    session_.sessionKey = fresh;
    Bytes out(16);
    ede2(key->second.value.data(), fresh.data(), 16, out.data(), true);
    soft_wipe(fresh.data(), fresh.size());
    return {out, sw::kOk};
}

Answer ChipOs::clearSecurity(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return {{}, sw::kBadParams};
    session_.verifiedPins.clear();
    session_.authenticatedKeys.clear();
    session_.lastAuthKey.reset();
    // What a real chip keeps of the operations under way across the clear is
    // its own affair: this one keeps nothing (no operand, result, cipher
    // set-up or signature under way), unless told to keep it all.
    if (!clearKeepsWork_) session_.work = KeyWork();
    return {};
}

// --- PINs -------------------------------------------------------------------

Answer ChipOs::checkPin(PinObject& pin, const uint8_t* value, size_t n) {
    if (pin.triesLeft == 0) return {{}, sw::kPinBlocked};
    if (!sameSecret(pin.value.data(), pin.value.size(), value, n)) {
        // The failed try is saved before the answer leaves.
        willChange();
        wrongPin_ = pin.id;
        --pin.triesLeft;
        session_.verifiedPins.erase(pin.id);
        return {{}, uint16_t(sw::kWrongPin | pin.triesLeft)};
    }
    if (pin.triesLeft != pin.maxTries || unsavedTries_.count(pin.id) != 0) {
        // The counter goes back to its maximum (or a failed try could not be
        // recorded since the last save): saved like a failed try.
        willChange();
        pin.triesLeft = pin.maxTries;
        rightPin_ = pin.id;
    }
    // Otherwise nothing changes and nothing is written, also on a full disk.
    // A failed try that could not be saved is remembered here, so the right
    // PIN after it answers 65 81 too: a token that cannot save tells at most
    // one guess apart.
    session_.verifiedPins.insert(pin.id);
    return {};
}

Answer ChipOs::verifyPin(const Apdu& a) {
    if (a.p1 != 0) return {{}, sw::kBadParams};
    auto it = state_.pins.find(a.p2);
    if (it == state_.pins.end()) return {{}, sw::kPinAbsent};
    if (a.data.empty()) return {{}, sw::kBadData};
    return checkPin(it->second, a.data.data(), a.data.size());
}

Answer ChipOs::changePin(const Apdu& a) {
    if (a.p1 != 0) return {{}, sw::kBadParams};
    auto it = state_.pins.find(a.p2);
    if (it == state_.pins.end()) return {{}, sw::kPinAbsent};
    // [old length][old PIN][new PIN]
    if (a.data.empty()) return {{}, sw::kBadData};
    const size_t oldLen = a.data[0];
    if (oldLen == 0 || 1 + oldLen >= a.data.size()) return {{}, sw::kBadData};
    const size_t newLen = a.data.size() - 1 - oldLen;
    if (newLen > 16) return {{}, sw::kBadData};
    PinObject& pin = it->second;
    // A PIN that can still be tried changes either way (its counter or its
    // value): the session is kept before the comparison touches it.
    if (pin.triesLeft != 0) willChange();
    Answer checked = checkPin(pin, a.data.data() + 1, oldLen);
    if (checked.sw != sw::kOk) return checked;
    pin.value.assign(a.data.begin() + 1 + long(oldLen), a.data.end());
    pin.isDefault = false;
    return {};
}

Answer ChipOs::resetPin(const Apdu& a) {
    if (a.p1 != 0) return {{}, sw::kBadParams};
    auto it = state_.pins.find(a.p2);
    if (it == state_.pins.end()) return {{}, sw::kPinAbsent};
    PinObject& pin = it->second;
    // Attribute byte 4 names the PIN whose holder may reset this one.
    if (!session_.verifiedPins.count(pin.attributes[4])) return {{}, sw::kSecurity};
    if (a.data.empty() || a.data.size() > 16) return {{}, sw::kBadData};
    willChange();
    pin.value.assign(a.data.begin(), a.data.end());
    pin.triesLeft = pin.maxTries;
    pin.isDefault = true;
    session_.verifiedPins.erase(pin.id);
    return {};
}

// --- Key pairs --------------------------------------------------------------

Answer ChipOs::generateRsa(const Apdu& a) {
    if (a.p1 > 1) return {{}, sw::kBadParams};
    static const uint8_t f4[4] = {0x00, 0x01, 0x00, 0x01};
    if (a.data.size() != 4 || !std::equal(a.data.begin(), a.data.end(), f4))
        return {{}, sw::kBadData};
    TokenFile* priv = state_.file(kTypeRsaPrivate, a.p2);
    TokenFile* pub = state_.file(kTypeRsaPublic, a.p2);
    if (!priv || !pub) return {{}, sw::kNotFound};
    if (!allowed(priv->access[3]) || !allowed(pub->access[3])) return {{}, sw::kSecurity};
    const uint32_t bits = a.p1 == 0 ? 1024 : 2048;
    const size_t m = bits / 8;
    auto pk = std::make_unique<RsaPublicKey>();
    auto sk = std::make_unique<RsaPrivateKey>();
    uint32_t rc = RSA_GenerateKey(bits, pk.get(), sk.get());
    Answer ans;
    if (rc != 0) {
        ans = {{}, sw::kInternal};
    } else {
        // Values are right-aligned in 256-byte fields, the primes and CRT
        // values (m / 2 bytes each) in 128-byte ones.
        const uint8_t* n = sk->modulus + RSA_MAX_LEN - m;
        const uint8_t* d = sk->privateExponent + RSA_MAX_LEN - m;
        willChange();
        priv->parts.clear();
        priv->parts[kPartModulus].assign(n, n + m);
        priv->parts[kPartPublicExp].assign(kF4, kF4 + 3);
        priv->parts[kPartPrivate].assign(d, d + m);
        const std::pair<uint8_t, const uint8_t*> crt[] = {{part::kPrime1, sk->prime1},
                                                          {part::kPrime2, sk->prime2},
                                                          {part::kExponent1, sk->prime1Exponent},
                                                          {part::kExponent2, sk->prime2Exponent},
                                                          {part::kCoefficient, sk->coefficient}};
        for (const auto& [name, field] : crt)
            priv->parts[name].assign(field + RSA_MAX_PRIME_LEN - m / 2, field + RSA_MAX_PRIME_LEN);
        pub->parts.clear();
        pub->parts[kPartModulus].assign(n, n + m);
        pub->parts[kPartPublicExp].assign(kF4, kF4 + 3);
    }
    soft_wipe(sk.get(), sizeof *sk);
    return ans;
}

Answer ChipOs::generateSm2(const Apdu& a) {
    if (a.p1 != 0) return {{}, sw::kBadParams};
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    TokenFile* priv = state_.file(kTypeSm2Private, a.p2);
    TokenFile* pub = state_.file(kTypeSm2Public, a.p2);
    if (!priv || !pub) return {{}, sw::kNotFound};
    if (!allowed(priv->access[3]) || !allowed(pub->access[3])) return {{}, sw::kSecurity};
    Sm2PrivateKey sk;
    Sm2PublicKey pk;
    Answer ans;
    if (SM2_GenKey(&sk, &pk) != 0) {
        ans = {{}, sw::kInternal};
    } else {
        willChange();
        priv->parts.clear();
        priv->parts[kPartPrivate].assign(sk.d, sk.d + 32);
        pub->parts.clear();
        pub->parts[kPartX].assign(pk.x, pk.x + 32);
        pub->parts[kPartY].assign(pk.y, pk.y + 32);
    }
    soft_wipe(&sk, sizeof sk);
    return ans;
}

// --- Key import -------------------------------------------------------------

// RSA import (private: B4 31, public: B0 30): P1 00 starts a key of m bytes,
// P1 02 writes modulus bytes at offset P2, P1 01 the private exponent bytes
// (private file) or the exponent 65537 (public file).
Answer ChipOs::importRsaPrivate(const Apdu& a) {
    TokenFile* f = selectedKeyFile(kTypeRsaPrivate);
    if (!f) return {{}, sw::kNotAllowed};
    if (!allowed(f->access[3])) return {{}, sw::kSecurity};
    if (a.p1 == 0) return startRsaImport(*f, a, true);
    if (a.p1 != 1 && a.p1 != 2) return {{}, sw::kBadParams};
    auto n = f->parts.find(kPartModulus);
    auto d = f->parts.find(kPartPrivate);
    if (n == f->parts.end() || d == f->parts.end() || !validRsaLength(n->second.size()) ||
        d->second.size() != n->second.size())
        return {{}, sw::kConditions};
    return writeKeyPart(a.p1 == 1 ? d->second : n->second, a);
}

Answer ChipOs::importRsaPublic(const Apdu& a) {
    TokenFile* f = selectedKeyFile(kTypeRsaPublic);
    if (!f) return {{}, sw::kNotAllowed};
    if (!allowed(f->access[3])) return {{}, sw::kSecurity};
    if (a.p1 == 0) return startRsaImport(*f, a, false);
    if (a.p1 != 1 && a.p1 != 2) return {{}, sw::kBadParams};
    auto n = f->parts.find(kPartModulus);
    if (n == f->parts.end() || !validRsaLength(n->second.size())) return {{}, sw::kConditions};
    if (a.p1 == 1) {
        static const uint8_t f4[4] = {0x00, 0x01, 0x00, 0x01};
        if (a.p2 != 0) return {{}, sw::kBadParams};
        if (a.data.size() != 4 || !std::equal(a.data.begin(), a.data.end(), f4))
            return {{}, sw::kBadData};
        return {};  // 65537 is already the exponent
    }
    return writeKeyPart(n->second, a);
}

Answer ChipOs::startRsaImport(TokenFile& f, const Apdu& a, bool withPrivate) {
    size_t m = 0;
    const uint16_t status = rsaKeyLength(a, m);
    if (status != sw::kOk) return {{}, status};
    willChange();
    startRsaKey(f, m, withPrivate);
    return {};
}

Answer ChipOs::writeKeyPart(SecretBytes& target, const Apdu& a) {
    const uint16_t status = keyBytesFit(target, a);
    if (status != sw::kOk) return {{}, status};
    willChange();
    writeKeyBytes(target, a);
    return {};
}

Answer ChipOs::importSm2Private(const Apdu& a) {
    TokenFile* f = selectedKeyFile(kTypeSm2Private);
    if (!f) return {{}, sw::kNotAllowed};
    if (!allowed(f->access[3])) return {{}, sw::kSecurity};
    if (a.p1 != 1 || a.p2 != 0) return {{}, sw::kBadParams};
    if (a.data.size() != 32 ||
        std::all_of(a.data.begin(), a.data.end(), [](uint8_t b) { return b == 0; }))
        return {{}, sw::kBadData};
    willChange();
    f->parts.clear();
    f->parts[kPartPrivate].assign(a.data.begin(), a.data.end());
    return {};
}

Answer ChipOs::importSm2Public(const Apdu& a) {
    TokenFile* f = selectedKeyFile(kTypeSm2Public);
    if (!f) return {{}, sw::kNotAllowed};
    if (!allowed(f->access[3])) return {{}, sw::kSecurity};
    if ((a.p1 != 1 && a.p1 != 2) || a.p2 != 0) return {{}, sw::kBadParams};
    if (a.data.size() != 32) return {{}, sw::kBadData};
    willChange();
    f->parts[a.p1 == 1 ? kPartX : kPartY].assign(a.data.begin(), a.data.end());
    return {};
}

// --- Public-key export ------------------------------------------------------

namespace {
// Reads min(Le, field - offset) bytes of a field from offset P2.
Answer readField(const Apdu& a, const uint8_t* field, size_t size) {
    if (!a.data.empty()) return {{}, sw::kWrongLength};
    if (a.p2 >= size) return {{}, sw::kBadParams};
    size_t n = size - a.p2;
    if (a.hasLe) n = std::min<size_t>(n, a.le);
    return {Bytes(field + a.p2, field + a.p2 + n), sw::kOk};
}
}  // namespace

Answer ChipOs::exportRsaPublic(const Apdu& a) {
    TokenFile* f = selectedKeyFile(kTypeRsaPublic);
    if (!f) return {{}, sw::kNotAllowed};
    if (!allowed(f->access[0])) return {{}, sw::kSecurity};
    auto n = f->parts.find(kPartModulus);
    if (n == f->parts.end() || n->second.empty()) return {{}, sw::kNotFound};
    const size_t m = n->second.size();
    switch (a.p1) {
        case 0: {
            const uint8_t len[2] = {uint8_t(m >> 8), uint8_t(m)};
            return readField(a, len, 2);
        }
        case 1: {
            const uint8_t e[4] = {0x00, 0x01, 0x00, 0x01};
            return readField(a, e, 4);
        }
        case 2:
            return readField(a, n->second.data(), m);
        default:
            return {{}, sw::kBadParams};
    }
}

Answer ChipOs::exportSm2Public(const Apdu& a) {
    TokenFile* f = selectedKeyFile(kTypeSm2Public);
    if (!f) return {{}, sw::kNotAllowed};
    if (!allowed(f->access[0])) return {{}, sw::kSecurity};
    auto x = f->parts.find(kPartX);
    auto y = f->parts.find(kPartY);
    if (x == f->parts.end() || y == f->parts.end() || x->second.size() != 32 ||
        y->second.size() != 32)
        return {{}, sw::kNotFound};
    if (a.p1 != 1 && a.p1 != 2) return {{}, sw::kBadParams};
    return readField(a, (a.p1 == 1 ? x : y)->second.data(), 32);
}

}  // namespace kv::sim

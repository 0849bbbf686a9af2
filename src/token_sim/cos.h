// The simulated token's chip operating system: one command table from
// instruction byte to handler, the session state that power loss clears, and
// the rule that every command changing the persistent state is saved before
// its answer leaves the token.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/pk/rsa.h"
#include "token_sim/state.h"

namespace kv::sim {

// Status words the token answers with.
namespace sw {
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kAuthFailed = 0x6300;     // external authentication: wrong cryptogram
constexpr uint16_t kWrongPin = 0x63C0;       // | tries left
constexpr uint16_t kMemoryFailure = 0x6581;  // the state could not be saved
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSmNotSupported = 0x6882;  // command not taken under secure messaging
constexpr uint16_t kPinAbsent = 0x6981;
constexpr uint16_t kSecurity = 0x6982;  // security status not satisfied
constexpr uint16_t kPinBlocked = 0x6983;
constexpr uint16_t kConditions = 0x6985;  // conditions of use (no challenge, import not started)
constexpr uint16_t kNotAllowed = 0x6986;  // no current file / wrong file kind
constexpr uint16_t kSmData = 0x6988;      // secure-messaging body malformed
constexpr uint16_t kBadData = 0x6A80;
constexpr uint16_t kNotFound = 0x6A82;
constexpr uint16_t kNoRoom = 0x6A84;
constexpr uint16_t kBadParams = 0x6A86;
constexpr uint16_t kExists = 0x6A89;
constexpr uint16_t kUnknownIns = 0x6D00;
constexpr uint16_t kUnknownCla = 0x6E00;
constexpr uint16_t kInternal = 0x6F00;  // the token could not compute (key generation)
// Push-button confirmation (signing with the data shown on the token).
constexpr uint16_t kConfirmWait = 0xFF05;     // waiting for the holder's button
constexpr uint16_t kConfirmRefused = 0xFF06;  // refused on the token
constexpr uint16_t kConfirmRestart = 0xFF10;  // | 1..3: countdown restarted
}  // namespace sw

// Events of the token's buttons, queued by the control socket and taken by
// the confirmation polls.
enum class Button : uint8_t { Press, Refuse, Restart1, Restart2, Restart3 };
// What a poll finds when no button event is queued.
enum class ButtonMode : uint8_t { Manual, AutoPress, AutoRefuse };

// The token's symmetric cipher set-up: one for the whole device.
struct CipherSetup {
    uint8_t alg = 0;  // low four bits of the mode code: 0 SM1, 1 SM4, 4 SSF33
    bool cbc = false;
    bool decrypt = false;
    SecretBytes key;               // 16 bytes (the stand-ins: their derived key)
    std::array<uint8_t, 16> iv{};  // chaining value (CBC)
};

// A signature over a message that the token hashes itself (B0 80, B0 81)
// or shows and signs after the button (B0 40, B0 59).
struct HashSign {
    enum class Phase : uint8_t { Collecting, Waiting, Signed, Refused };
    uint8_t ins = 0;
    uint16_t keyFid = 0;  // the private-key file selected at the start
    uint8_t hashId = 0;   // RSA: the hash-identifier byte
    Bytes userId;         // SM2: the user ID of Z
    Bytes message;        // at most kMaxMessage bytes
    Phase phase = Phase::Collecting;
    SecretBytes signature;
};

// Operands and results of the private-key and cipher commands between their
// steps; part of the session, so lost on power-cycle.
struct KeyWork {
    SecretBytes rsaIn, rsaOut;  // B0 38
    Bytes sm2Digest;            // B0 54
    SecretBytes sm2Signature;
    Bytes decX, decY, decC2, decC3;  // B0 55
    SecretBytes decOut;
    std::optional<HashSign> hashSign;  // B0 80, B0 81, B0 40, B0 59
    SecretBytes agreeTemp;             // B0 5A: x, y, d of the own temporary key
    Bytes agreePublic;                 // the peer's x, y and temporary x, y
    Bytes agreeOwnId, agreePeerId;
    uint8_t agreeKeyLen = 0, agreeRole = 0;
    bool agreeIdsSet = false;
    SecretBytes agreeKey;
    std::optional<CipherSetup> cipher;  // B0 9B
    std::optional<SecretBytes> cipherOut;
};

// Names of the parts of a key file (TokenFile::parts).
namespace part {
constexpr uint8_t kModulus = 'n';
constexpr uint8_t kPublicExp = 'e';
constexpr uint8_t kPrivate = 'd';  // RSA private exponent, SM2 private key
constexpr uint8_t kX = 'x';        // SM2 public point
constexpr uint8_t kY = 'y';
// RSA keys generated on the token also keep their primes (larger first) and
// CRT values; imported keys carry n, e and d only.
constexpr uint8_t kPrime1 = 'p';
constexpr uint8_t kPrime2 = 'q';
constexpr uint8_t kExponent1 = 'P';    // d mod (p - 1)
constexpr uint8_t kExponent2 = 'Q';    // d mod (q - 1)
constexpr uint8_t kCoefficient = 'c';  // q^-1 mod p
}  // namespace part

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
    std::optional<uint16_t> selected;  // current file (type << 8 | index)
    std::set<uint8_t> verifiedPins;
    std::set<uint8_t> authenticatedKeys;  // external authentication passed
    std::optional<uint8_t> lastAuthKey;   // enciphers the next session key
    std::optional<std::array<uint8_t, 8>> challenge;
    std::optional<std::array<uint8_t, 16>> sessionKey;  // secure messaging
    KeyWork work;
    void clear() { *this = Session(); }
};

class ChipOs {
public:
    // Called with the new state after a command changed it; returns an error
    // text ("" on success). A failure undoes the command and answers 65 81.
    using Persist = std::function<std::string(const TokenState&)>;
    // Tells, without saving anything, whether a save could be made now (""
    // when it could, else the reason). A PIN comparison that changes nothing
    // persistent asks this instead of saving; without it the token saves the
    // unchanged state to find out.
    using CheckWritable = std::function<std::string()>;

    ChipOs(TokenState& state, Persist persist, CheckWritable writable = nullptr);
    ChipOs(const ChipOs&) = delete;
    ChipOs& operator=(const ChipOs&) = delete;

    // One command APDU in, its answer (data, SW1, SW2) out.
    Bytes process(const uint8_t* apdu, size_t n);
    // Power loss or reset: the session state is dropped.
    void powerCycle() {
        session_.clear();
        buttons_.clear();
    }
    // Source of challenges and session keys; tests install a fixed one to
    // compute secure messaging from known values. Empty restores the system one.
    using RandomSource = std::function<void(uint8_t*, size_t)>;
    void setRandomSourceForTest(RandomSource source) { randomSource_ = std::move(source); }
    const Session& session() const { return session_; }
    const TokenState& state() const { return state_; }
    const std::string& lastPersistError() const { return persistError_; }

    // Where the token's time goes, since the last reset: crypto is the time
    // spent in the private-key, key-generation and cipher commands, persist the
    // time spent saving the state or checking that it could be saved.
    struct Timing {
        uint64_t cryptoNs = 0;
        uint64_t persistNs = 0;
    };
    const Timing& timing() const { return timing_; }
    void resetTiming() { timing_ = Timing(); }

    // The buttons (control socket). Events wait in a queue until a
    // confirmation poll takes them; a power-cycle empties it.
    void pushButton(Button b) { buttons_.push_back(b); }
    void setButtonMode(ButtonMode m) { buttonMode_ = m; }
    // Whether clear security state (B0 99) keeps the operations under way,
    // as a real chip may (default: it drops them).
    void setClearKeepsWork(bool keep) { clearKeepsWork_ = keep; }
    // "idle", "collecting", "waiting", "signed" or "refused", and the message
    // the token shows (the bytes received for the running confirmation).
    std::string confirmationState() const;
    Bytes shownMessage() const;
    size_t queuedButtons() const { return buttons_.size(); }
    // Longest message the token takes for hashing on the token.
    static constexpr size_t kMaxMessage = 1 << 20;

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
    // Called by a command right before its first change of the persistent
    // state or of the session (never before a refusal): both are kept as they
    // were, so that a change that cannot be saved is undone, and the state is
    // saved after the command.
    void willChange();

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
    // P1 00 of the RSA key imports: a key of the length given starts with
    // its parts zero. Then the key bytes of a command into one part.
    Answer startRsaImport(TokenFile& f, const Apdu& a, bool withPrivate);
    Answer writeKeyPart(SecretBytes& target, const Apdu& a);
    Answer exportRsaPublic(const Apdu& a);
    Answer exportSm2Public(const Apdu& a);
    // Private-key operations and the token ciphers (cos_crypto.cpp).
    TokenFile* privateKeyFile(uint8_t type, uint16_t& status);
    // out = in^d mod n (k bytes each, in below n) for the RSA key of the file:
    // with the CRT, the exponentiations in constant time. False when in is not
    // below the modulus.
    bool rsaPrivateOp(const TokenFile& f, const uint8_t* in, uint8_t* out);
    // The CRT form of each RSA key used, by key file, made once per key: from
    // the stored primes, or for an imported key from n, e and d.
    struct RsaKeyForm {
        SecretBytes n, d;  // the parts it was made from
        bool crt = false;  // key holds the primes and CRT values
        RsaPrivateKey key{};
        RsaKeyForm() = default;
        RsaKeyForm(const RsaKeyForm&) = delete;
        RsaKeyForm& operator=(const RsaKeyForm&) = delete;
        ~RsaKeyForm();
    };
    const RsaKeyForm& rsaKeyForm(const TokenFile& f);
    TokenFile* keyFileById(uint16_t fid);
    Answer rsaPrivate(const Apdu& a);
    Answer sm2SignDigest(const Apdu& a);
    Answer sm2Decrypt(const Apdu& a);
    Answer hashAndSign(const Apdu& a);
    Answer finishHashSign(HashSign& hs);
    Answer keyAgreement(const Apdu& a);
    Answer cipher(const Apdu& a);
    // A command other than the poll or cancel of a waiting confirmation ends
    // that confirmation: its next poll answers "refused".
    void interruptConfirmation(const Apdu& a);

    // "" when a save could be made now (see CheckWritable).
    std::string writable();

    TokenState& state_;
    Persist persist_;
    CheckWritable writable_;
    Session session_;
    bool dirty_ = false;
    std::optional<TokenState> before_;      // the state before this command's change
    std::optional<Session> sessionBefore_;  // and the session (without its key work)
    std::string persistError_;
    // PINs with a failed try the image could not take since the last save of
    // their counter; the PIN of this command's failed try or reset counter.
    std::set<uint8_t> unsavedTries_;
    int wrongPin_ = -1, rightPin_ = -1;
    std::random_device random_;
    RandomSource randomSource_;
    std::vector<Button> buttons_;
    ButtonMode buttonMode_ = ButtonMode::Manual;
    bool clearKeepsWork_ = false;
    std::map<uint16_t, std::unique_ptr<RsaKeyForm>> rsaKeys_;
    Timing timing_;
};

// Parses the bytes of a command APDU. Returns 0 or the status word to answer.
uint16_t parseApdu(const uint8_t* p, size_t n, Apdu& out);

}  // namespace kv::sim

/*
 * Encodes and decodes the token image: a 16-byte header (magic, format version, payload length), a
 * payload of tagged records, and a CRC-32 over everything before it. Writer appends little-endian
 * fields to a self-wiping buffer and back-patches each record's length; Reader checks every read
 * against its bounds and latches failure. decodeImage verifies the header, length and checksum
 * before parsing records, builds a fresh TokenState and copies it out only when every record is
 * valid. loadImage and saveImage wrap this with file I/O and wipe the raw bytes afterwards; the
 * remaining helpers validate serials and interface lists.
 */
#include "token_sim/state.h"

#include <cstring>

#include "platform/memory.h"
#include "token_sim/sim_os.h"

namespace kv::sim {

namespace {

constexpr char kMagic[8] = {'K', 'V', 'T', 'K', 'I', 'M', 'G', 0};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderLen = 16;                // magic, version, payload length
constexpr size_t kMaxImage = 16u * 1024 * 1024;  // far above any real token

// Record tags of the image payload. Unknown tags are skipped on load, so a
// newer simulator may add records without breaking older images.
enum Tag : uint16_t {
    kTagSerial = 1,
    kTagDeviceId = 2,
    kTagVersion = 3,
    kTagMode = 4,
    kTagInterfaces = 5,
    kTagMf = 6,
    kTagFile = 7,
    kTagPin = 8,
    kTagKey = 9,
    kTagGeneration = 10,
};

class Writer {
public:
    // All integers are written little-endian, one byte at a time.
    void u8(uint8_t v) { b_.push_back(v); }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void raw(const uint8_t* p, size_t n) { b_.insert(b_.end(), p, p + n); }
    void raw(const Bytes& v) { raw(v.data(), v.size()); }
    void blob(const Bytes& v) {
        u32(uint32_t(v.size()));
        raw(v);
    }
    void blob(const SecretBytes& v) {
        u32(uint32_t(v.size()));
        raw(v.data(), v.size());
    }
    template <size_t N>
    void arr(const std::array<uint8_t, N>& a) {
        raw(a.data(), N);
    }
    // Starts a record and returns the position of its length field.
    size_t begin(Tag t) {
        u16(t);
        size_t at = b_.size();
        u32(0);
        return at;
    }
    void end(size_t at) {
        // Length counts only the body after the 4-byte field: with at = 18 and one body byte, the
        // size is 23 and n = 23 - 18 - 4 = 1.
        uint32_t n = uint32_t(b_.size() - at - 4);
        for (int i = 0; i < 4; ++i) b_[at + i] = uint8_t(n >> (8 * i));
    }
    SecretBytes& bytes() { return b_; }

private:
    // The image holds PINs and keys: the buffer is wiped whenever it grows.
    SecretBytes b_;
};

// Bounds-checked reader: every read past the end sets the failure flag and
// yields zeros, so a corrupt image never reads outside its buffer.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return pos_ == n_; }
    size_t left() const { return n_ - pos_; }
    bool take(size_t n, const uint8_t*& out) {
        // Compared as n > n_ - pos_ so a huge n cannot overflow pos_ + n; once ok_ is false every
        // later take fails too.
        if (!ok_ || n > n_ - pos_) {
            ok_ = false;
            return false;
        }
        out = p_ + pos_;
        pos_ += n;
        return true;
    }
    uint8_t u8() {
        const uint8_t* q;
        return take(1, q) ? q[0] : 0;
    }
    uint16_t u16() {
        uint16_t lo = u8();
        // lo is read into its own variable first, so the low byte is taken before the high one.
        return uint16_t(lo | u8() << 8);
    }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    uint64_t u64() {
        uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    Bytes raw(size_t n) {
        const uint8_t* q;
        return take(n, q) ? Bytes(q, q + n) : Bytes();
    }
    Bytes blob() {
        uint32_t n = u32();
        return raw(n);
    }
    SecretBytes secret() {
        uint32_t n = u32();
        const uint8_t* q;
        return take(n, q) ? SecretBytes(q, q + n) : SecretBytes();
    }
    template <size_t N>
    void arr(std::array<uint8_t, N>& a) {
        const uint8_t* q;
        if (take(N, q)) std::memcpy(a.data(), q, N);
    }
    void fail() { ok_ = false; }

private:
    const uint8_t* p_;
    size_t n_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Data of a file without its trailing zero bytes: files are mostly empty.
Bytes trimmed(const Bytes& d) {
    // Example: a 0x1000-byte file with three leading non-zero bytes is stored as 3 bytes; the full
    // size goes into the record separately, and decodeImage pads back to it.
    size_t n = d.size();
    while (n > 0 && d[n - 1] == 0) --n;
    return Bytes(d.begin(), d.begin() + long(n));
}

}  // namespace

void wipe(Bytes& b) {
    // Wipes the contents before clear(), since clear() alone keeps the bytes in the allocation.
    kv::plat::SecureWipe(b.data(), b.size());
    b.clear();
}

uint32_t crc32(const uint8_t* p, size_t n) {
    // Starts with all ones and inverts the result; processes one bit at a time in reflected order.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only for odd c, with no branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TokenFile* TokenState::file(uint8_t type, uint8_t index) {
    auto it = files.find(fid(type, index));
    return it == files.end() ? nullptr : &it->second;
}

const TokenFile* TokenState::file(uint8_t type, uint8_t index) const {
    auto it = files.find(fid(type, index));
    return it == files.end() ? nullptr : &it->second;
}

std::string TokenState::label() const {
    const TokenFile* f = file(kTypeBinary, 0x09);
    // Needs room for 64 label bytes plus one more byte, at least 0x0941 bytes; a 05 09 file made
    // with fileSizeFor (0x0C00) always has it.
    if (!f || f->data.size() < 0x0900 + 65) return "";
    std::string s;
    // Stops at the first zero byte or after 64 characters, whichever comes first.
    for (size_t i = 0x0900; i < 0x0900 + 64 && f->data[i] != 0; ++i) s.push_back(char(f->data[i]));
    return s;
}

void TokenState::erase() {
    // Identity fields, mode, interfaces and generation stay; only the file system is dropped.
    mfPresent = false;
    mfInfo.clear();
    files.clear();
    pins.clear();
    keys.clear();
}

size_t fileSizeFor(uint8_t type, uint8_t index) {
    switch (type) {
        case kTypeBinary:
            // 05 09 holds the container records, the label and the areas of the
            // upper layers up to 0x0BC0; certificate files hold one certificate.
            return index == 0x09 ? 0x0C00 : 0x1000;
        case kTypeDataObject:
            return 0x10000;  // the whole 16-bit offset range of B0 42 / B0 43
        default:
            return 0;  // key files keep key parts, no binary data
    }
}

bool validSerial(const std::string& s) {
    // Accepts 1 to 32 characters from letters, digits, underscore and hyphen; the empty string is
    // rejected.
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string interfacesText(uint8_t mask) {
    std::string s;
    auto add = [&](const char* n) {
        if (!s.empty()) s += ',';
        s += n;
    };
    // Names come out in the fixed order cdrom, hid, disk, whatever the bit order asked for; mask 0
    // gives "".
    if (mask & kIfCdrom) add("cdrom");
    if (mask & kIfHid) add("hid");
    if (mask & kIfDisk) add("disk");
    return s;
}

std::optional<uint8_t> parseInterfaces(const std::string& text) {
    uint8_t mask = 0;
    size_t pos = 0;
    // The <= bound still lets one last, possibly empty, item be checked, so "hid," and "" are
    // rejected as unknown items.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Repeated names are accepted: "hid,hid" gives kIfHid, and "cdrom,hid" gives 1 | 2 = 3.
        if (item == "cdrom")
            mask |= kIfCdrom;
        else if (item == "hid")
            mask |= kIfHid;
        else if (item == "disk")
            mask |= kIfDisk;
        else
            return std::nullopt;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // Unreachable for non-empty valid input, but it keeps a zero mask from ever being returned.
    if (mask == 0) return std::nullopt;
    return mask;
}

Bytes encodeImage(const TokenState& s) {
    Writer w;
    w.raw(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
    w.u32(kFormatVersion);
    // Bytes 12..15 of the header are patched once the payload size is known.
    w.u32(0);  // payload length, filled below

    size_t at = w.begin(kTagSerial);
    w.raw(reinterpret_cast<const uint8_t*>(s.serial.data()), s.serial.size());
    w.end(at);
    at = w.begin(kTagDeviceId);
    w.arr(s.deviceId);
    w.end(at);
    at = w.begin(kTagVersion);
    w.arr(s.version);
    w.end(at);
    at = w.begin(kTagMode);
    w.u8(uint8_t(s.mode));
    w.end(at);
    at = w.begin(kTagInterfaces);
    w.u8(s.interfaces);
    w.end(at);
    at = w.begin(kTagGeneration);
    w.u64(s.generation);
    w.end(at);
    if (s.mfPresent) {
        at = w.begin(kTagMf);
        w.blob(s.mfInfo);
        w.end(at);
    }
    // The maps iterate in key order, so the same state always encodes to the same bytes.
    for (const auto& [id, f] : s.files) {
        at = w.begin(kTagFile);
        w.u8(f.type);
        w.u8(f.index);
        w.arr(f.access);
        // The full file size is stored before the trimmed data, so decoding can restore the
        // trailing zeros.
        w.u32(uint32_t(f.data.size()));
        w.blob(trimmed(f.data));
        // The part count is a single byte, so decodeImage reads back at most 255 parts.
        w.u8(uint8_t(f.parts.size()));
        for (const auto& [name, value] : f.parts) {
            w.u8(name);
            w.blob(value);
        }
        w.end(at);
    }
    for (const auto& [id, p] : s.pins) {
        at = w.begin(kTagPin);
        w.u8(p.id);
        w.arr(p.attributes);
        w.u8(p.maxTries);
        w.u8(p.triesLeft);
        w.u8(p.isDefault ? 1 : 0);
        w.blob(p.value);
        w.end(at);
    }
    for (const auto& [id, k] : s.keys) {
        at = w.begin(kTagKey);
        w.u8(k.id);
        w.arr(k.header);
        w.blob(k.value);
        w.end(at);
    }

    SecretBytes& b = w.bytes();
    // The payload excludes the 16-byte header and the 4-byte CRC that is appended next.
    uint32_t payload = uint32_t(b.size() - kHeaderLen);
    for (int i = 0; i < 4; ++i) b[12 + i] = uint8_t(payload >> (8 * i));
    // The CRC covers header and payload; it is written after the patched length, so the length is
    // covered too.
    uint32_t c = crc32(b.data(), b.size());
    w.u32(c);
    // The returned copy also holds PINs and keys; saveImage wipes it after writing.
    return Bytes(b.begin(), b.end());
}

std::string decodeImage(const Bytes& image, TokenState& out) {
    // A valid image has at least the 16-byte header and the 4-byte CRC, even with no records.
    if (image.size() < kHeaderLen + 4) return "image too short";
    if (std::memcmp(image.data(), kMagic, sizeof kMagic) != 0) return "not a token image";
    Reader head(image.data() + 8, 8);
    uint32_t version = head.u32();
    uint32_t payload = head.u32();
    if (version != kFormatVersion)
        return "unsupported image format version " + std::to_string(version);
    // Declared payload must be the size minus 20: a 100-byte image needs payload 80.
    if (payload != image.size() - kHeaderLen - 4) return "image length does not match its header";
    Reader tail(image.data() + image.size() - 4, 4);
    // The checksum is compared before any record is parsed, so a corrupted body never reaches the
    // parser.
    if (tail.u32() != crc32(image.data(), image.size() - 4)) return "image checksum mismatch";

    // Parsing fills a local state; `out` is assigned only at the end, so a failure leaves it
    // unchanged.
    TokenState s;
    bool haveSerial = false;
    Reader r(image.data() + kHeaderLen, payload);
    while (r.ok() && !r.atEnd()) {
        uint16_t tag = r.u16();
        uint32_t len = r.u32();
        const uint8_t* body;
        // A length beyond the remaining payload fails `r` and ends the loop with the truncation
        // error.
        if (!r.take(len, body)) break;
        // Each body gets its own reader, so an over-long field fails that record instead of
        // running into the next one.
        Reader v(body, len);
        switch (tag) {
            case kTagSerial:
                // A serial over 32 bytes fails here; its characters are checked after the loop by
                // validSerial.
                if (len > 32)
                    v.fail();
                else {
                    Bytes t = v.raw(len);
                    s.serial.assign(t.begin(), t.end());
                }
                haveSerial = true;
                break;
            case kTagDeviceId:
                v.arr(s.deviceId);
                break;
            case kTagVersion:
                v.arr(s.version);
                break;
            case kTagMode: {
                uint8_t m = v.u8();
                // Any mode byte other than One or Multi fails the record; the assignment
                // afterwards is harmless because the function then returns an error.
                if (m != uint8_t(AppMode::One) && m != uint8_t(AppMode::Multi)) v.fail();
                s.mode = AppMode(m);
                break;
            }
            case kTagInterfaces:
                s.interfaces = v.u8();
                // Rejects bits outside the three known interfaces and a mask of zero.
                if ((s.interfaces & ~(kIfCdrom | kIfHid | kIfDisk)) || s.interfaces == 0) v.fail();
                break;
            case kTagGeneration:
                s.generation = v.u64();
                break;
            case kTagMf:
                s.mfPresent = true;
                s.mfInfo = v.blob();
                break;
            case kTagFile: {
                TokenFile f;
                f.type = v.u8();
                f.index = v.u8();
                v.arr(f.access);
                uint32_t size = v.u32();
                Bytes d = v.blob();
                // Size is capped at 0x10000, the data-object file size, and the stored bytes may
                // not exceed the declared size; resize then pads the trimmed data back with zeros.
                if (size > 0x10000 || d.size() > size) {
                    v.fail();
                    break;
                }
                d.resize(size, 0);
                f.data = std::move(d);
                uint8_t nparts = v.u8();
                // A repeated part name overwrites the earlier value.
                for (uint8_t i = 0; i < nparts && v.ok(); ++i) {
                    uint8_t name = v.u8();
                    f.parts[name] = v.secret();
                    // No key part is longer than a 2048-bit modulus.
                    if (f.parts[name].size() > 256) v.fail();
                }
                if (v.ok()) s.files[TokenState::fid(f.type, f.index)] = std::move(f);
                break;
            }
            case kTagPin: {
                PinObject p;
                p.id = v.u8();
                v.arr(p.attributes);
                p.maxTries = v.u8();
                p.triesLeft = v.u8();
                p.isDefault = v.u8() != 0;
                p.value = v.secret();
                // Limits match the PinObject rules: at most 16 PIN bytes and no more tries left
                // than allowed.
                if (p.value.size() > 16 || p.triesLeft > p.maxTries) v.fail();
                if (v.ok()) s.pins[p.id] = std::move(p);
                break;
            }
            case kTagKey: {
                SymKey k;
                k.id = v.u8();
                v.arr(k.header);
                k.value = v.secret();
                // Values over 64 bytes are rejected; a shorter length is not checked here.
                if (k.value.size() > 64) v.fail();
                if (v.ok()) s.keys[k.id] = std::move(k);
                break;
            }
            default:
                break;  // a record of a newer simulator
        }
        // Known records must use their whole body; tags above kTagGeneration are skipped by
        // length, which lets newer records pass.
        if (!v.ok() || (tag <= kTagGeneration && !v.atEnd())) return "malformed record in image";
    }
    if (!r.ok()) return "truncated record in image";
    // A serial record is required; when several occur the last one wins.
    if (!haveSerial || !validSerial(s.serial)) return "image has no valid serial number";
    out = std::move(s);
    return "";
}

std::string loadImage(const std::string& path, TokenState& out) {
    Bytes b;
    // The read is capped at kMaxImage; read errors come back unprefixed, decode errors get the
    // path prefixed below.
    std::string e = os::readFile(path, b, kMaxImage);
    if (!e.empty()) return e;
    e = decodeImage(b, out);
    // The raw image holds PINs and keys, so it is wiped whether decoding succeeded or not.
    wipe(b);
    return e.empty() ? "" : path + ": " + e;
}

std::string saveImage(const std::string& path, const TokenState& s) {
    Bytes b = encodeImage(s);
    // Mode 0600 limits the image file to its owner.
    std::string e = os::replaceFile(path, b.data(), b.size(), 0600);
    wipe(b);
    return e;
}

}  // namespace kv::sim

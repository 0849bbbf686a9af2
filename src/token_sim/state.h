// The simulated token's persistent state and its image file.
//
// Everything a real token keeps across power loss lives in TokenState: the
// identity (serial number, device identifier, version word), the file system
// (master file, binary and data-object files, key files), the PIN objects with
// their retry counters and the installed symmetric keys. The image file holds
// one TokenState, written atomically (temporary file, fsync, rename) so that a
// simulator killed at any moment leaves either the old or the new image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory.h"

namespace kv::sim {

using Bytes = std::vector<uint8_t>;

// Allocator that overwrites memory before giving it back: PINs and keys held
// by the token never linger in freed memory (also across reallocation).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        kv::plat::SecureWipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const {
        return true;
    }
};
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Overwrites a buffer that held secrets (image bytes, command data).
void wipe(Bytes& b);

// File types on the token: the first byte of a two-byte file identifier.
enum FileType : uint8_t {
    kTypePin = 0x01,  // PIN objects (created with B0 E0 01 <id>)
    kTypeRsaPublic = 0x02,
    kTypeRsaPrivate = 0x03,
    kTypeBinary = 0x05,  // certificates 05 00..05 07, index file 05 09
    kTypeKey = 0x06,     // symmetric keys (B0 E0 06 <id>)
    kTypeDataObject = 0x07,
    kTypeMf = 0x08,
    kTypeSm2Public = 0x11,
    kTypeSm2Private = 0x12,
};

// Interfaces a token shows, in discovery order.
enum Interface : uint8_t { kIfCdrom = 1, kIfHid = 2, kIfDisk = 4 };

enum class AppMode : uint8_t { One = 1, Multi = 2 };

// Access condition byte of a file: who may do the action.
constexpr uint8_t kAccessFree = 0x00;   // anybody
constexpr uint8_t kAccessNever = 0xFF;  // nobody
// Any other value n: PIN object n verified in this session.

// One file of the token's file system (everything except the MF, PINs and
// symmetric keys). Binary and data-object files carry `data` of a fixed
// size chosen by the token at creation; key files carry named `parts`
// (RSA: 'n' modulus, 'e' public exponent, 'd' private exponent;
// SM2: 'x', 'y' public point, 'd' private key).
struct TokenFile {
    uint8_t type = 0;
    uint8_t index = 0;
    std::array<uint8_t, 4> access{};  // [read][write][use][update-key]
    Bytes data;                       // size fixed at creation
    std::map<uint8_t, SecretBytes> parts;
    bool operator==(const TokenFile&) const = default;
};

struct PinObject {
    uint8_t id = 0;
    std::array<uint8_t, 7> attributes{};  // as given at creation
    SecretBytes value;                    // at most 16 bytes
    uint8_t maxTries = 6;
    uint8_t triesLeft = 6;
    bool isDefault = true;  // never changed since creation or the last reset
    bool operator==(const PinObject&) const = default;
};

struct SymKey {
    uint8_t id = 0;
    std::array<uint8_t, 7> header{};  // usage bytes of the key record
    SecretBytes value;                // 16 key bytes
    bool operator==(const SymKey&) const = default;
};

struct TokenState {
    std::string serial;  // [A-Za-z0-9_-], at most 32 chars
    std::array<uint8_t, 8> deviceId{};
    std::array<uint8_t, 4> version{};  // version word as B0 62 answers it
    AppMode mode = AppMode::One;
    uint8_t interfaces = kIfCdrom | kIfHid;
    bool mfPresent = false;
    Bytes mfInfo;                         // the data of the MF creation command
    std::map<uint16_t, TokenFile> files;  // key: (type << 8) | index
    std::map<uint8_t, PinObject> pins;
    std::map<uint8_t, SymKey> keys;
    uint64_t generation = 0;  // counts saved state changes
    bool operator==(const TokenState&) const = default;

    static uint16_t fid(uint8_t type, uint8_t index) { return uint16_t(type << 8 | index); }
    TokenFile* file(uint8_t type, uint8_t index);
    const TokenFile* file(uint8_t type, uint8_t index) const;
    // The device label as the host keeps it: text at 0x0900 of file 05 09.
    std::string label() const;
    // Drops the whole file system (MF, files, PINs, keys): a blank token.
    void erase();
};

// Fixed size of a newly created binary or data-object file (0 = no data).
size_t fileSizeFor(uint8_t type, uint8_t index);

bool validSerial(const std::string& s);
std::string interfacesText(uint8_t mask);  // "cdrom,hid"
std::optional<uint8_t> parseInterfaces(const std::string& text);

// Image encoding. encodeImage never fails; decodeImage returns an error text
// (empty on success) and fills `out` only on success.
Bytes encodeImage(const TokenState& s);
std::string decodeImage(const Bytes& image, TokenState& out);

// Load and atomic save. Both return an error text, empty on success.
std::string loadImage(const std::string& path, TokenState& out);
std::string saveImage(const std::string& path, const TokenState& s);

uint32_t crc32(const uint8_t* p, size_t n);

}  // namespace kv::sim

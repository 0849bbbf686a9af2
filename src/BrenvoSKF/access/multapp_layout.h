// The multi-application area of the token's index file 05 09: the 576-byte
// application block with its per-application records, the shared-area
// backup and the sealed device-authentication key.
//
// The block image is read whole from the token and changed here in memory;
// every slot that is read or written stays inside the image, whatever the
// count bytes found on the token say.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace skf {

// Offsets in file 05 09.
inline constexpr std::uint32_t kBackupOffset = 0x08D0;  // 32 bytes: B0 (own), B1 (found)
inline constexpr std::uint32_t kBackupSize = 32;
inline constexpr std::uint32_t kSealedKeyOffset = 0x08F0;  // 16 bytes
inline constexpr std::uint8_t kUnsetKeyByte = 0x53;
inline constexpr std::uint32_t kBlockOffset = 0x0980;
inline constexpr std::uint32_t kBlockSize = 576;
inline constexpr std::uint32_t kSharedOffset = 0x0B00;  // written by other software
inline constexpr std::uint32_t kSharedSize = 16;

// Block layout.
inline constexpr std::size_t kMaxApps = 4;
inline constexpr std::size_t kMaxContainerSlots = 8;
inline constexpr std::size_t kMaxFileSlots = 8;
inline constexpr std::size_t kNameSize = 32;
inline constexpr std::size_t kAppCountAt = 9;
inline constexpr std::size_t kAppFlagsAt = 10;
inline constexpr std::size_t kConCountAt = 18;
inline constexpr std::size_t kConOwnersAt = 19;
inline constexpr std::size_t kFileCountAt = 27;
inline constexpr std::size_t kFileOwnersAt = 28;
inline constexpr std::size_t kFileNamesAt = 36;
inline constexpr std::size_t kRecordsAt = 292;
inline constexpr std::size_t kRecordSize = 71;

// Record layout.
inline constexpr std::size_t kRecState = 0;
inline constexpr std::size_t kRecName = 1;
inline constexpr std::size_t kRecUser = 33;  // verifier 16, left, max, still default
inline constexpr std::size_t kRecAdmin = 52;
inline constexpr std::size_t kVerifierSize = 16;
inline constexpr std::size_t kPinLeft = 16;  // offsets after a PIN's verifier
inline constexpr std::size_t kPinMax = 17;
inline constexpr std::size_t kPinDefault = 18;

// Header written when a token is issued for several applications.
inline constexpr std::uint8_t kBlockHeader[9] = {0x01, 0x28, 0x7A, 0x08, 0x08,
                                                 0x08, 'G',  ' ',  0x00};

// Retry count of a PIN made without one (and of the default application).
inline constexpr std::uint8_t kDefaultRetries = 6;

// Token-file offsets of the pieces written one at a time.
constexpr std::uint32_t AppFlagFileOffset(std::size_t i) {
    return kBlockOffset + kAppFlagsAt + std::uint32_t(i);
}
constexpr std::uint32_t ConOwnerFileOffset(std::size_t i) {
    return kBlockOffset + kConOwnersAt + std::uint32_t(i);
}
constexpr std::uint32_t FileOwnerFileOffset(std::size_t j) {
    return kBlockOffset + kFileOwnersAt + std::uint32_t(j);
}
constexpr std::uint32_t FileNameFileOffset(std::size_t j) {
    return kBlockOffset + kFileNamesAt + std::uint32_t(kNameSize * j);
}
constexpr std::uint32_t RecordFileOffset(std::size_t i) {
    return kBlockOffset + kRecordsAt + std::uint32_t(kRecordSize * i);
}

// Length of a name stored in a 32-byte field: 32 when its last byte is not
// NUL, else up to its first NUL.
std::size_t StoredNameLength(const std::uint8_t* field);
// A stored name equals a given one of equal length and equal bytes.
bool StoredNameEquals(const std::uint8_t* field, const char* name, std::size_t len);
// Stores a name of at most 32 bytes, NUL-padded.
void StoreName(std::uint8_t* field, const char* name, std::size_t len);

// The owner byte of application slot k.
constexpr std::uint8_t OwnerByte(std::size_t k) { return std::uint8_t('A' + k); }

// A 576-byte block image.
class MultAppBlock {
public:
    std::array<std::uint8_t, kBlockSize> bytes{};

    std::uint8_t* data() { return bytes.data(); }
    const std::uint8_t* data() const { return bytes.data(); }

    // Slot counts as stored, bounded to the slots the block has.
    std::size_t appCount() const;
    std::size_t conCount() const;
    std::size_t fileCount() const;

    bool present(std::size_t k) const { return bytes[kAppFlagsAt + k] == 1; }
    void setPresent(std::size_t k, bool on) { bytes[kAppFlagsAt + k] = on ? 1 : 0; }
    std::uint8_t& conOwner(std::size_t i) { return bytes[kConOwnersAt + i]; }
    std::uint8_t conOwner(std::size_t i) const { return bytes[kConOwnersAt + i]; }
    std::uint8_t& fileOwner(std::size_t j) { return bytes[kFileOwnersAt + j]; }
    std::uint8_t fileOwner(std::size_t j) const { return bytes[kFileOwnersAt + j]; }
    std::uint8_t* fileName(std::size_t j) { return bytes.data() + kFileNamesAt + kNameSize * j; }
    const std::uint8_t* fileName(std::size_t j) const {
        return bytes.data() + kFileNamesAt + kNameSize * j;
    }
    std::uint8_t* record(std::size_t k) { return bytes.data() + kRecordsAt + kRecordSize * k; }
    const std::uint8_t* record(std::size_t k) const {
        return bytes.data() + kRecordsAt + kRecordSize * k;
    }
    std::uint8_t* appName(std::size_t k) { return record(k) + kRecName; }
    const std::uint8_t* appName(std::size_t k) const { return record(k) + kRecName; }

    // The present slot whose name equals the given one, or -1.
    int findApp(const char* name, std::size_t len) const;
    int presentApps() const;
    // The lowest slot (below appCount) that is not present, or -1.
    int lowestFreeApp() const;
    bool hasHeader() const;
};

// Offsets of one PIN's fields inside a record: user (type 1) or administrator.
constexpr std::size_t PinFieldsAt(std::uint32_t pinType) {
    return pinType == 1 ? kRecUser : kRecAdmin;
}

// The reconciliation of the block with what the token really holds, without
// the token: containers by their index, data objects by their labels (cut to
// 32 bytes). makeDefault(k) fills record k as the default application and
// sets its present flag (it needs the token's PIN key); a nonzero result
// ends the reconciliation with that result. *changed tells whether the block
// must be written.
struct Reconciler {
    virtual ~Reconciler() = default;
    virtual std::uint32_t makeDefault(MultAppBlock& block, std::size_t k) = 0;
    virtual void note(int level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
};
std::uint32_t ReconcileBlock(MultAppBlock& block, const std::vector<std::uint8_t>& containerIndices,
                             const std::vector<std::string>& dataObjectLabels, Reconciler& r,
                             bool* changed);

// The shared-area handling of a read (mode 5) or a write (mode 6) of the
// range [offset, offset + count): whether the range reaches the area.
bool ReachesSharedArea(std::uint32_t offset, std::uint32_t count);

}  // namespace skf

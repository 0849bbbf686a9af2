/*
 * Helpers for the multi-application block image: length, comparison and storage of the 32-byte
 * name fields, slot counts capped to the image, application lookups, the shared-area overlap test
 * and ReconcileBlock. ReconcileBlock first clears the container and file owner bytes whose
 * container index or data-object label is not in the given lists. It then gives each listed
 * container or label that has no owner an owner chosen by ChooseOwner. ChooseOwner prefers a
 * present application named kOneAppName and asks the Reconciler to create one in the lowest free
 * slot when there is none; a nonzero code from that call stops the reconciliation. Only the
 * in-memory image changes, and *changed tells the caller whether to write it back.
 */
#include "access/multapp_layout.h"

#include <algorithm>
#include <cstring>

#include "common/agent_log.h"
#include "core/device.h"

namespace skf {

// A full 32-byte name has no terminator, so a nonzero last byte gives 32; otherwise memchr is sure
// to find a NUL, e.g. "AB" followed by NULs gives 2.
std::size_t StoredNameLength(const std::uint8_t* field) {
    if (field[kNameSize - 1] != 0) return kNameSize;
    const void* nul = std::memchr(field, 0, kNameSize);
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - field);
}

// Lengths are compared first, so a stored "ABC" does not equal a given "AB" even though their
// first two bytes match.
bool StoredNameEquals(const std::uint8_t* field, const char* name, std::size_t len) {
    return StoredNameLength(field) == len && std::memcmp(field, name, len) == 0;
}

// Names longer than 32 bytes are cut to 32, and the memset clears bytes left by a longer earlier
// name so the field stays NUL-padded.
void StoreName(std::uint8_t* field, const char* name, std::size_t len) {
    len = std::min(len, kNameSize);
    std::memset(field, 0, kNameSize);
    if (len != 0) std::memcpy(field, name, len);
}

// The count byte read from the token is capped, e.g. a stored 9 gives 4, so loops over slots never
// index past the image.
std::size_t MultAppBlock::appCount() const {
    return std::min<std::size_t>(bytes[kAppCountAt], kMaxApps);
}
std::size_t MultAppBlock::conCount() const {
    return std::min<std::size_t>(bytes[kConCountAt], kMaxContainerSlots);
}
std::size_t MultAppBlock::fileCount() const {
    return std::min<std::size_t>(bytes[kFileCountAt], kMaxFileSlots);
}

int MultAppBlock::findApp(const char* name, std::size_t len) const {
    for (std::size_t k = 0; k < appCount(); ++k)
        if (present(k) && StoredNameEquals(appName(k), name, len)) return static_cast<int>(k);
    return -1;
}

int MultAppBlock::presentApps() const {
    int n = 0;
    for (std::size_t k = 0; k < appCount(); ++k) n += present(k) ? 1 : 0;
    return n;
}

int MultAppBlock::lowestFreeApp() const {
    for (std::size_t k = 0; k < appCount(); ++k)
        if (!present(k)) return static_cast<int>(k);
    return -1;
}

bool MultAppBlock::hasHeader() const {
    return std::memcmp(bytes.data(), kBlockHeader, sizeof kBlockHeader) == 0;
}

// The end is computed in 64 bits so offset + count cannot wrap; e.g. offset 0xAF8 with count 8
// ends at 0xB00 and does not reach the area, while count 9 does; an empty range never does.
bool ReachesSharedArea(std::uint32_t offset, std::uint32_t count) {
    // The ranges [offset, offset + count) and [0xB00, 0xB10) overlap.
    const std::uint64_t end = std::uint64_t{offset} + count;
    return count != 0 && end > kSharedOffset && offset < kSharedOffset + kSharedSize;
}

namespace {

// The owner of a new container or data object (see ReconcileBlock).
int ChooseOwner(MultAppBlock& block, Reconciler& r, std::uint32_t* rc) {
    *rc = 0;
    const std::size_t defLen = std::strlen(kOneAppName);
    const int present = block.presentApps();
    // With no present application, the default is created in the lowest free slot; -1 comes back
    // when appCount is 0 (rc stays 0) or when makeDefault fails (rc set).
    if (present == 0) {
        const int k = block.lowestFreeApp();
        if (k < 0) return -1;
        *rc = r.makeDefault(block, static_cast<std::size_t>(k));
        if (*rc != 0) return -1;
        r.note(LOG_DEBUG, "no application index %d %s created", k, kOneAppName);
        return k;
    }
    // Otherwise a present application already named kOneAppName is reused as the owner.
    for (std::size_t k = 0; k < block.appCount(); ++k) {
        if (!block.present(k)) continue;
        r.note(LOG_DEBUG, "AppCt=%d k=%d lenA=%d lenB=%d appA=%.32s appB=%s", present,
               static_cast<int>(k), static_cast<int>(StoredNameLength(block.appName(k))),
               static_cast<int>(defLen), reinterpret_cast<const char*>(block.appName(k)),
               kOneAppName);
        if (StoredNameEquals(block.appName(k), kOneAppName, defLen)) {
            r.note(LOG_DEBUG, "k=%d", static_cast<int>(k));
            r.note(LOG_DEBUG, "fount application index %d %s", static_cast<int>(k), kOneAppName);
            return static_cast<int>(k);
        }
    }
    const int k = block.lowestFreeApp();
    // When every slot is present and none is named kOneAppName, slot 0 becomes the owner.
    if (k < 0) {
        r.note(LOG_DEBUG, "full application use index %d", 0);
        return 0;
    }
    // The default application goes to the lowest free slot, never over a
    // present one; later containers and files find it by its name.
    *rc = r.makeDefault(block, static_cast<std::size_t>(k));
    if (*rc != 0) return -1;
    r.note(LOG_DEBUG, "has application index %d %s created", k, kOneAppName);
    return k;
}

std::size_t LabelLength(const std::string& label) { return std::min(label.size(), kNameSize); }

}  // namespace

std::uint32_t ReconcileBlock(MultAppBlock& block, const std::vector<std::uint8_t>& containerIndices,
                             const std::vector<std::string>& dataObjectLabels, Reconciler& r,
                             bool* changed) {
    *changed = false;
    r.note(LOG_DEBUG, "dev container count %d", static_cast<int>(containerIndices.size()));
    r.note(LOG_DEBUG, "dev file count %d", static_cast<int>(dataObjectLabels.size()));
    r.note(LOG_DEBUG, "application count %d", block.presentApps());

    // First pass: a container slot whose index is not among the token's containers loses its
    // owner, so the second pass can hand it out again.
    for (std::size_t i = 0; i < block.conCount(); ++i) {
        if (block.conOwner(i) == 0) continue;
        r.note(LOG_DEBUG, "app container index %d exist", static_cast<int>(i));
        if (std::find(containerIndices.begin(), containerIndices.end(), i) ==
            containerIndices.end()) {
            block.conOwner(i) = 0;
            *changed = true;
            r.note(LOG_DEBUG, "app container index %d clear", static_cast<int>(i));
        }
    }
    for (std::uint8_t idx : containerIndices) {
        r.note(LOG_DEBUG, "dev container index %d exist", idx);
        // Indices at or beyond the capped slot count are skipped, and so are slots that already
        // have an owner; existing owners are kept, never reassigned.
        if (idx >= block.conCount() || block.conOwner(idx) != 0) continue;
        std::uint32_t rc = 0;
        const int k = ChooseOwner(block, r, &rc);
        // A failure to create the default application ends the reconciliation at once; changes
        // made so far stay in the image.
        if (rc != 0) return rc;
        // A negative k with rc 0 means the block has no application slots, so the container is
        // left without an owner.
        if (k < 0) continue;
        block.conOwner(idx) = OwnerByte(static_cast<std::size_t>(k));
        *changed = true;
        r.note(LOG_DEBUG, "dev container index %d is new", idx);
    }

    // Files are cleared the same way: a slot whose stored name matches no label (each cut to 32
    // bytes) has its name and owner zeroed.
    for (std::size_t j = 0; j < block.fileCount(); ++j) {
        if (block.fileOwner(j) == 0) continue;
        r.note(LOG_DEBUG, "app file %.32s exist", reinterpret_cast<const char*>(block.fileName(j)));
        const bool onToken = std::any_of(
            dataObjectLabels.begin(), dataObjectLabels.end(), [&](const std::string& l) {
                return StoredNameEquals(block.fileName(j), l.data(), LabelLength(l));
            });
        if (!onToken) {
            r.note(LOG_DEBUG, "app file %.32s clear",
                   reinterpret_cast<const char*>(block.fileName(j)));
            std::memset(block.fileName(j), 0, kNameSize);
            block.fileOwner(j) = 0;
            *changed = true;
        }
    }
    for (const std::string& label : dataObjectLabels) {
        const std::size_t len = LabelLength(label);
        r.note(LOG_DEBUG, "dev file %.32s exist", label.c_str());
        bool owned = false;
        // A label that some owned slot already holds needs nothing; the loop stops at the first
        // match.
        for (std::size_t j = 0; j < block.fileCount() && !owned; ++j)
            owned =
                block.fileOwner(j) != 0 && StoredNameEquals(block.fileName(j), label.data(), len);
        if (owned) continue;
        // fileCount() marks no free slot; otherwise the first slot with owner byte 0 is taken.
        std::size_t slot = block.fileCount();
        for (std::size_t j = 0; j < block.fileCount(); ++j) {
            if (block.fileOwner(j) == 0) {
                slot = j;
                break;
            }
        }
        if (slot == block.fileCount()) {
            r.note(LOG_WARN, "dev file %.32s has no free file slot", label.c_str());
            continue;
        }
        std::uint32_t rc = 0;
        const int k = ChooseOwner(block, r, &rc);
        if (rc != 0) return rc;
        if (k < 0) continue;
        StoreName(block.fileName(slot), label.data(), len);
        block.fileOwner(slot) = OwnerByte(static_cast<std::size_t>(k));
        *changed = true;
        r.note(LOG_DEBUG, "dev file %.32s is new", label.c_str());
    }
    return 0;
}

}  // namespace skf

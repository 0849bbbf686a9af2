// Changing the objects of a slotted directory whose values lie packed in one
// area (the 74- and 76-byte directories of 07 00, the token's own list in
// record 7): the values after the deleted one move down by its size and the
// entries after its slot move up by one, as the stored format expects.
//
// The steps are ordered so that the token can be pulled out after any
// command and still hold, for every present entry, exactly that object's
// value (no repair at open is needed):
//  1. the slot's presence byte is cleared in one command: the object is gone;
//  2. each later value, lowest first, is copied to its new place; when the
//     new place overlaps the old one it goes through a copy at the top of the
//     area first. An entry's start changes (one command) only once the copy
//     it names is complete, and a copy never writes over bytes that a present
//     entry names. A value that overlaps its new place while the area has no
//     room above the values for its copy is not moved, nor is any after it:
//     the gap stays (a later create or rewrite may use it);
//  3. each later entry is written into the free slot before it, then both
//     presence bytes (and any absent ones between them) change in one
//     command; the emptied last entry is zeroed;
//  4. the room that no entry names any more (the deleted value and the old
//     places of the moved ones) is overwritten with zeros.
// A cut leaves at worst a gap in the area or an empty slot between entries,
// which the readers take as they are, and bytes in a gap that the next
// create zeroes before its entry counts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "platform/memory.h"

namespace ukstore {

inline constexpr uint32_t kMaxSlots = 8;  // presence bytes written at once, at most

struct SlotList {
    uint32_t slots = 0;
    uint32_t area = 0;  // bytes of the value area
    // The caller's copy of the directory.
    std::function<bool(uint32_t k)> present;
    std::function<uint32_t(uint32_t k)> start;
    std::function<uint32_t(uint32_t k)> size;
    std::function<void(uint32_t k, uint32_t start)> setStart;
    // Entry of slot `from` into slot `to` (its own slot byte, if any, set to
    // `to`); presence is not touched.
    std::function<void(uint32_t to, uint32_t from)> copyEntry;
    std::function<void(uint32_t k)> zeroEntry;
    // Token commands.
    std::function<uint32_t(uint32_t at, uint8_t* buf, uint32_t n)> readValue;
    std::function<uint32_t(uint32_t at, const uint8_t* buf, uint32_t n)> writeValue;
    std::function<uint32_t(uint32_t k)> writeEntry;  // slot k's entry as in the copy, one command
    std::function<uint32_t(uint32_t k, const uint8_t* bytes, uint32_t n)>
        writePresence;  // bytes k.., one command
};

namespace compact_detail {

// Copies n bytes from `from` to `to`, lowest first, in pieces; `to` < `from`
// or the two do not overlap.
inline uint32_t Copy(SlotList& l, uint32_t from, uint32_t to, uint32_t n,
                     std::vector<uint8_t>& buf) {
    buf.resize(n);
    if (n == 0) return 0;
    uint32_t rc = l.readValue(from, buf.data(), n);
    if (rc != 0) return rc;
    return l.writeValue(to, buf.data(), n);
}

}  // namespace compact_detail

// The parts of the ranges `dirty` that none of `kept` covers, lowest first.
inline std::vector<std::pair<uint32_t, uint32_t>> Uncovered(
    std::vector<std::pair<uint32_t, uint32_t>> dirty,
    const std::vector<std::pair<uint32_t, uint32_t>>& kept) {
    for (const auto& [ks, kn] : kept) {
        if (kn == 0) continue;
        std::vector<std::pair<uint32_t, uint32_t>> next;
        for (const auto& [ds, dn] : dirty) {
            const uint64_t de = uint64_t{ds} + dn, ke = uint64_t{ks} + kn;
            if (ke <= ds || de <= ks) {
                next.push_back({ds, dn});
                continue;
            }
            if (ds < ks) next.push_back({ds, ks - ds});
            if (ke < de)
                next.push_back({static_cast<uint32_t>(ke), static_cast<uint32_t>(de - ke)});
        }
        dirty.swap(next);
    }
    std::sort(dirty.begin(), dirty.end());
    return dirty;
}

// Overwrites [at, at + n) with zeros through `write`, in one call.
inline uint32_t Erase(const std::function<uint32_t(uint32_t, const uint8_t*, uint32_t)>& write,
                      uint32_t at, uint32_t n) {
    if (n == 0) return 0;
    const std::vector<uint8_t> zeros(n, 0);
    return write(at, zeros.data(), n);
}

// Deletes slot `slot`: 0, or the first failure (the steps before it stand;
// see above). The caller has checked that every later value lies inside the
// area and after the deleted one.
inline uint32_t DeleteAndCompact(SlotList& l, uint32_t slot) {
    using compact_detail::Copy;
    const uint32_t gone = l.size(slot), goneStart = l.start(slot);
    // 1. The object goes.
    const uint8_t zero = 0;
    uint32_t rc = l.writePresence(slot, &zero, 1);
    if (rc != 0) return rc;
    std::vector<std::pair<uint32_t, uint32_t>> dirty{{goneStart, gone}};

    // 2. Later values move down, lowest first.
    std::vector<uint32_t> moving;
    for (uint32_t k = 0; k < l.slots && gone != 0; ++k)
        if (k != slot && l.present(k) && l.size(k) != 0 && l.start(k) > goneStart)
            moving.push_back(k);
    std::sort(moving.begin(), moving.end(),
              [&](uint32_t a, uint32_t b) { return l.start(a) < l.start(b); });
    uint64_t top = 0;  // end of the highest value named by a present entry
    for (uint32_t k = 0; k < l.slots; ++k)
        if (k != slot && l.present(k))
            top = std::max<uint64_t>(top, uint64_t{l.start(k)} + l.size(k));
    std::vector<uint8_t> buf;
    for (uint32_t k : moving) {
        const uint32_t size = l.size(k), from = l.start(k), to = from - gone;
        if (to + size > from) {
            // Overlapping: through a copy above every value, or not at all.
            if (top + size > l.area) break;
            const uint32_t scratch = l.area - size;
            rc = Copy(l, from, scratch, size, buf);
            if (rc != 0) return rc;
            l.setStart(k, scratch);
            rc = l.writeEntry(k);
            if (rc != 0) return rc;
            dirty.push_back({scratch, size});
            rc = Copy(l, scratch, to, size, buf);
        } else {
            rc = Copy(l, from, to, size, buf);
        }
        if (rc != 0) return rc;
        l.setStart(k, to);
        rc = l.writeEntry(k);
        if (rc != 0) return rc;
        dirty.push_back({from, size});
    }
    if (!buf.empty()) kv::plat::SecureWipe(buf.data(), buf.size());

    // 3. Later entries move up one slot each.
    uint32_t free = slot;
    for (uint32_t k = slot + 1; k < l.slots; ++k) {
        if (!l.present(k)) continue;
        l.copyEntry(free, k);
        rc = l.writeEntry(free);
        if (rc != 0) return rc;
        // Both presence bytes (and the absent ones between them, which an
        // earlier cut may have left) change in one command.
        uint8_t swap[kMaxSlots] = {1};
        rc = l.writePresence(free, swap, k - free + 1);
        if (rc != 0) return rc;
        ++free;
    }
    // The entries from `free` on are not present; the first of them held the
    // last moved entry (or the deleted one): zeroed as the format keeps them.
    if (free < l.slots) {
        l.zeroEntry(free);
        rc = l.writeEntry(free);
        if (rc != 0) return rc;
    }

    // 4. The freed room is erased.
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    for (uint32_t k = 0; k < l.slots; ++k)
        if (l.present(k)) kept.push_back({l.start(k), l.size(k)});
    for (const auto& [at, n] : Uncovered(dirty, kept)) {
        rc = Erase(l.writeValue, at, n);
        if (rc != 0) return rc;
    }
    return 0;
}

// Rewriting a value that takes more than one command: the whole new content
// (`size` bytes) is written to `fresh`, a place that no present entry names
// (the object's own place included), and the entry is switched to it in one
// command; then the value's own place (named by no entry now) is written and
// the entry switched back, and the copy at `fresh` is zeroed. A cut leaves the
// entry naming the old value or the whole new one. A cut while the entry
// names the copy leaves the value there and its own place a gap: nothing
// depends on moving it back, and later writes find free room as before.
struct ValueRewrite {
    std::function<uint32_t(uint32_t at, const uint8_t* buf, uint32_t n)> writeValue;
    std::function<uint32_t(uint32_t start)>
        writeEntryStart;  // the entry with this start, one command
};

inline uint32_t RewriteElsewhere(ValueRewrite& w, uint32_t start, uint32_t fresh,
                                 const uint8_t* bytes, uint32_t size) {
    uint32_t rc = w.writeValue(fresh, bytes, size);
    if (rc == 0) rc = w.writeEntryStart(fresh);
    if (rc == 0) rc = w.writeValue(start, bytes, size);
    if (rc == 0) rc = w.writeEntryStart(start);
    if (rc == 0) rc = Erase(w.writeValue, fresh, size);
    return rc;
}

}  // namespace ukstore

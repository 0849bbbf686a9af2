#include "store/one_app_name.h"

#include <cstdint>
#include <cstring>

#include "platform/memory.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKF_NAME_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SKF_NAME_ASAN 1
#endif
#ifdef SKF_NAME_ASAN
extern "C" void* __asan_region_is_poisoned(void* beg, std::size_t size);
#endif

namespace skf {
namespace {

// The smallest memory page of the supported systems: bytes in the page of
// a caller's terminating NUL can be read without a fault.
constexpr std::uintptr_t kPage = 4096;

// How many of the `want` bytes after the NUL at nul may be looked at: those
// in the NUL's page, then as far as the system says the memory after it can
// be read (a caller's name lands anywhere in its page, its extension often
// in the next one); in sanitizer builds never into memory the sanitizer
// marks as outside any object. False when the system cannot tell how far
// the memory goes on.
bool ReadableAfter(const char* nul, std::size_t want, std::size_t* readable) {
#ifdef SKF_NAME_ASAN
    // First what the sanitizer counts as the caller's (it reads only shadow
    // memory, so it may look at any address).
    if (want != 0) {
        char* p = const_cast<char*>(nul + 1);
        void* bad = __asan_region_is_poisoned(p, want);
        if (bad != nullptr) want = static_cast<std::size_t>(static_cast<char*>(bad) - p);
    }
#endif
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(nul);
    const std::size_t inPage = static_cast<std::size_t>(kPage - 1 - (a % kPage));
    if (want <= inPage) {
        *readable = want;
        return true;
    }
    std::size_t beyond = 0;
    if (!kv::plat::ReadableBytes(nul + 1 + inPage, want - inPage, &beyond)) {
        *readable = 0;
        return false;
    }
    *readable = inPage + beyond;
    return true;
}

constexpr char kMarker[] = "OneApp";  // with its NUL: 7 bytes
constexpr std::size_t kMarkerSize = sizeof(kMarker);
// A file label has at most 32 characters.
constexpr std::size_t kNewLabelMax = 32;

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// Reads one number behind the marker: a decimal digit (else 0).
BYTE DigitAt(const unsigned char* p) { return (*p >= '0' && *p <= '9') ? BYTE(*p - '0') : 0; }

OneAppName Read(const char* name, std::size_t limit, bool wantNumbers) {
    OneAppName out;
    if (name == nullptr) return out;
    const auto* b = reinterpret_cast<const unsigned char*>(name);
    out.labelLen = strnlen(name, limit);
    std::size_t p = out.labelLen + 1;  // first byte of the object id
    if (p >= limit) return out;

    // The object id: empty (a NUL) or a length byte n and n printable
    // characters, then a NUL; 31 bytes of text at most.
    std::size_t idLen = 0;
    for (;;) {
        if (p + idLen >= limit) return out;
        unsigned char c = b[p + idLen];
        if (c == 0) break;
        if (idLen >= kOneAppIdMax + 1) return out;  // 32 or more: plain
        if (idLen > 0 && !Printable(c)) return out;
        if (idLen == 0 && (c == 0 || c > kOneAppIdMax)) return out;
        ++idLen;
    }
    if (idLen > 0 && b[p] != idLen - 1) return out;

    std::size_t m = p + idLen + 1;  // the marker
    for (std::size_t i = 0; i < kMarkerSize; ++i) {
        if (m + i >= limit || b[m + i] != static_cast<unsigned char>(kMarker[i])) return out;
    }
    out.extended = true;
    out.objId = idLen > 0 ? b + p : nullptr;
    out.afterMarker = m + kMarkerSize;
    if (!wantNumbers) return out;

    // digit 00 digit 00; a byte that breaks the layout ends the reading and
    // leaves the numbers that were not reached at 0.
    std::size_t n = out.afterMarker;
    if (n < limit) {
        out.first = DigitAt(b + n);
        out.hasFirst = true;
        if (b[n] >= '0' && b[n] <= '9' && n + 2 < limit && b[n + 1] == 0) {
            out.second = DigitAt(b + n + 2);
        }
        out.hasSecond = true;
    }
    return out;
}

}  // namespace

OneAppName ReadOneAppName(const char* name, std::size_t limit) { return Read(name, limit, true); }

// The bytes of a caller's NUL-terminated name that may be read: the label,
// its NUL and what may follow it, up to `extension` bytes. False when the
// system cannot tell how far the caller's memory goes on.
bool CallerLimit(const char* name, std::size_t extension, std::size_t* limit) {
    const std::size_t labelLen = std::strlen(name);
    std::size_t after = 0;
    const bool known = ReadableAfter(name + labelLen, extension, &after);
    *limit = labelLen + 1 + after;
    return known;
}

OneAppName ReadOneAppName(const char* name) {
    if (name == nullptr) return {};
    std::size_t limit = 0;
    if (!CallerLimit(name, kOneAppExtensionMax, &limit)) {
        OneAppName unknown;
        unknown.labelLen = limit - 1;
        unknown.unknown = true;
        return unknown;
    }
    return Read(name, limit, true);
}

const BYTE* ParseOneAppName(const char* szName, BYTE* pFirst, BYTE* pSecond) {
    if (szName == nullptr) return nullptr;
    bool wantNumbers = pFirst != nullptr || pSecond != nullptr;
    std::size_t limit = 0;
    if (!CallerLimit(szName, kOneAppExtensionMax, &limit)) return nullptr;
    OneAppName n = Read(szName, limit, wantNumbers);
    if (!n.extended) return nullptr;
    if (pFirst != nullptr && n.hasFirst) *pFirst = n.first;
    if (pSecond != nullptr && n.hasSecond) *pSecond = n.second;
    return n.objId;
}

OneAppRename ReadOneAppRename(const char* name, std::size_t limit) {
    OneAppRename out;
    OneAppName first = Read(name, limit, false);
    if (!first.extended) return out;
    std::size_t start = first.afterMarker;
    if (start >= limit) return out;
    const char* rest = name + start;
    // A new label that runs on for more than 32 characters.
    std::size_t newLen = 0;
    while (newLen <= kNewLabelMax && start + newLen < limit && rest[newLen] != '\0') ++newLen;
    if (newLen > kNewLabelMax) {
        out.labelTooLong = true;
        return out;
    }
    OneAppName second = Read(rest, limit - start, false);
    if (!second.extended || second.labelLen > kNewLabelMax) return out;
    out.present = true;
    out.newLabel = second.labelLen > 0 ? rest : nullptr;
    out.newObjId = second.objId;
    return out;
}

OneAppRename ReadOneAppRename(const char* name) {
    if (name == nullptr) return {};
    // First extension without numbers (39 bytes), then a new label of at most
    // 32 characters with its NUL and its own extension.
    const std::size_t extension =
        (kOneAppExtensionMax - 4) + (kNewLabelMax + 1) + (kOneAppExtensionMax - 4);
    std::size_t limit = 0;
    if (!CallerLimit(name, extension, &limit)) {
        OneAppRename unknown;
        unknown.unknown = true;
        return unknown;
    }
    return ReadOneAppRename(name, limit);
}

bool SameObjectId(const BYTE* a, const BYTE* b) {
    BYTE la = a != nullptr ? a[0] : 0;
    BYTE lb = b != nullptr ? b[0] : 0;
    if (la != lb) return false;
    return la == 0 || std::memcmp(a + 1, b + 1, la) == 0;
}

}  // namespace skf

#include "store/one_app_name.h"

#include <cstring>

namespace skf {
namespace {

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
    if (idLen >= kOneAppIdMax + 1) return out;          // 32 or more: plain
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

OneAppName ReadOneAppName(const char* name) {
  if (name == nullptr) return {};
  std::size_t labelLen = std::strlen(name);
  return Read(name, labelLen + 1 + kOneAppExtensionMax, true);
}

const BYTE* ParseOneAppName(const char* szName, BYTE* pFirst, BYTE* pSecond) {
  if (szName == nullptr) return nullptr;
  std::size_t labelLen = std::strlen(szName);
  bool wantNumbers = pFirst != nullptr || pSecond != nullptr;
  OneAppName n = Read(szName, labelLen + 1 + kOneAppExtensionMax, wantNumbers);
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
  std::size_t labelLen = std::strlen(name);
  // First extension without numbers (39 bytes), then a new label of at most
  // 32 characters with its NUL and its own extension.
  std::size_t limit = labelLen + 1 + (kOneAppExtensionMax - 4) + (kNewLabelMax + 1) +
                      (kOneAppExtensionMax - 4);
  return ReadOneAppRename(name, limit);
}

bool SameObjectId(const BYTE* a, const BYTE* b) {
  BYTE la = a != nullptr ? a[0] : 0;
  BYTE lb = b != nullptr ? b[0] : 0;
  if (la != lb) return false;
  return la == 0 || std::memcmp(a + 1, b + 1, la) == 0;
}

}  // namespace skf

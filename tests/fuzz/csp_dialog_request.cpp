// The dialog helper's reading of the provider's request, and the texts it
// shows on a terminal. Invariants: an accepted request has one kind, entry
// counts within the bound, texts within their bound without a NUL; the
// terminal form of every text holds no control character but the line feed.
#include <cstring>

#include "BrenvoCSP/dialog/request.h"
#include "BrenvoCSP/dialog/terminal.h"
#include "fuzz_support.h"

namespace {
void CheckText(const std::string& s) {
  FUZZ_CHECK(s.size() <= kv::cspdlg::kMaxFieldBytes);
  FUZZ_CHECK(s.find('\0') == std::string::npos);
  const std::string shown = kv::cspdlg::TerminalSafe(s);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    FUZZ_CHECK(c >= 0x20 || c == '\n');
    FUZZ_CHECK(c != 0x7f);
    if (c == 0xc2 && i + 1 < shown.size()) {
      const unsigned char d = static_cast<unsigned char>(shown[i + 1]);
      FUZZ_CHECK(d < 0x80 || d > 0x9f);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kv::cspdlg;
  DialogRequest r;
  if (!ParseRequest(reinterpret_cast<const char*>(data), size, &r)) return 0;
  FUZZ_CHECK(size <= kMaxRequestBytes);
  CheckText(r.caption);
  CheckText(r.text);
  switch (r.kind) {
  case RequestKind::Pin:
    FUZZ_CHECK(r.pinMax > 0 && r.pinMax <= 4096);
    break;
  case RequestKind::Device:
    FUZZ_CHECK(r.devices.size() <= kMaxEntries && r.apps.empty());
    for (const auto& e : r.devices) {
      CheckText(e.label);
      CheckText(e.serial);
      CheckText(e.certText);
    }
    break;
  case RequestKind::App:
    FUZZ_CHECK(r.apps.size() <= kMaxEntries && r.devices.empty());
    for (const auto& a : r.apps) CheckText(a);
    break;
  case RequestKind::Message:
    FUZZ_CHECK(r.devices.empty() && r.apps.empty());
    break;
  }
  FUZZ_CHECK(std::strlen(Text(r, 0)) > 0);
  return 0;
}

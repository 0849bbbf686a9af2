// The dialog helper's reading of the provider's request (and of the device
// library's signing confirmation with the events that follow it), and the
// texts it shows. Invariants: an accepted request has one kind, entry counts
// within the bound, texts within their bound without a NUL; the terminal
// form of every text holds no control character but the line feed; every
// text of a confirmation as shown holds none either, and its status line is
// the instruction, the cancelled or the time-out text.
#include <cstring>

#include "BrenvoCSP/dialog/confirm_state.h"
#include "BrenvoCSP/dialog/request.h"
#include "BrenvoCSP/dialog/terminal.h"
#include "fuzz_support.h"

namespace {
// Shown text: well-formed UTF-8 without C0 (but the line feed), DEL or C1.
void CheckShown(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        FUZZ_CHECK(c >= 0x20 || c == '\n');
        FUZZ_CHECK(c != 0x7f);
        std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        FUZZ_CHECK(c < 0x80 || (c >= 0xc2 && c <= 0xf4));
        FUZZ_CHECK(i + len <= s.size());
        for (std::size_t k = 1; k < len; ++k)
            FUZZ_CHECK((static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80);
        if (c == 0xc2) FUZZ_CHECK(static_cast<unsigned char>(s[i + 1]) > 0x9f);
        i += len;
    }
}

void CheckConfirm(const kv::cspdlg::DialogRequest& r, const char* events, size_t n) {
    int answers = 0;
    kv::cspdlg::ConfirmState s(r, [&answers](const std::string&) { ++answers; });
    for (const std::string* t :
         {&s.Caption(), &s.GroupTitle(), &s.Display(), &s.CancelledText(), &s.TimedOutText()})
        CheckShown(*t);
    s.Feed(events, n);
    CheckShown(s.Status());
    FUZZ_CHECK(s.Counting() ? s.Status() == s.InstructionAt(s.Seconds())
                            : s.Status() == s.CancelledText() || s.Status() == s.TimedOutText());
    FUZZ_CHECK(s.Seconds() <= kv::dlgproto::kMaxTick || s.Seconds() == 60);
    s.Cancel();
    s.Cancel();
    FUZZ_CHECK(answers <= 1);
}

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
            FUZZ_CHECK(!r.caption.empty() && !r.text.empty());  // the language's own at least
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
        case RequestKind::Confirm: {
            FUZZ_CHECK(r.display.size() <= kv::dlgproto::kMaxDisplayBytes);
            FUZZ_CHECK(r.display.find('\0') == std::string::npos);
            for (const std::string* t :
                 {&r.confirm.caption, &r.confirm.groupTitle, &r.confirm.instruction,
                  &r.confirm.cancelled, &r.confirm.timedOut, &r.display}) {
                CheckText(*t);
                CheckShown(*t);  // decoded to shown text once, by the reader
            }
            const std::size_t len = RequestLength(reinterpret_cast<const char*>(data), size);
            FUZZ_CHECK(len > 0 && len <= size);
            CheckConfirm(r, reinterpret_cast<const char*>(data) + len, size - len);
            break;
        }
    }
    FUZZ_CHECK(!r.words.ok.empty() && !r.words.cancel.empty());
    return 0;
}

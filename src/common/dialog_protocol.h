// The line protocol of the dialog helper kvcsp-dialog, the parts shared by
// every side that speaks it: the provider (its requests and the answers it
// reads), the helper, and the device library, whose signing confirmation
// is a request of its own kind that stays open while the token waits for
// its button (docs/csp.md, "Dialogs" and "The signing-confirmation window").
//
// Texts travel as hex of their UTF-8 bytes; every line ends in a line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Hex of bytes (lower case), and back (false on an odd length or a non-hex
// character; out is then empty).
std::string CspHex(const std::string& bytes);
bool CspUnhex(const std::string& hex, std::string* out);

namespace kv::dlgproto {

inline constexpr const char* kHelperFile = "kvcsp-dialog";
inline constexpr const char* kFirstLine = "kvcsp-dialog 1";

// ---- the signing confirmation ---------------------------------------------
//
//   kvcsp-dialog 1
//   lang <language id>
//   confirm <hex caption> <hex group title> <hex instruction> <hex cancelled> <hex timed out>
//   display <hex display text>
//   end
//
// The instruction holds "%d" where the seconds left go (the helper puts the
// number there; the text is never used as a format). Standard input then
// stays open for the events, one line each, until "close" or its end:
//
//   tick <seconds left>     0..9999
//   cancelled               the token refused: show the cancelled text
//   timeout                 the countdown ran out: show the time-out text
//   close                   close the window and end
//
// The helper answers on standard output, one line each:
//
//   shown                   the window (or the terminal prompt) is up
//   none                    nothing can be shown here (no display, no terminal)
//   cancel                  the holder pressed Esc (or Ctrl-C on a terminal)

struct ConfirmTexts {
    std::string caption, groupTitle, instruction, cancelled, timedOut;
};

// The display text may be long (the token shows up to 0x20000 UTF-16 units).
inline constexpr std::size_t kMaxDisplayBytes = 3 * 0x20000;
inline constexpr std::uint32_t kMaxTick = 9999;

std::string ConfirmRequest(std::uint32_t lang, const ConfirmTexts& texts,
                           const std::string& displayUtf8);

enum class ConfirmEvent { Tick, Cancelled, TimedOut, Close };
std::string ConfirmEventLine(ConfirmEvent e, std::uint32_t seconds = 0);
// One event line without its line feed; false for anything else.
bool ParseConfirmEvent(const std::string& line, ConfirmEvent* e, std::uint32_t* seconds);

enum class ConfirmAnswer { Shown, Nothing, Cancel };
std::string ConfirmAnswerLine(ConfirmAnswer a);
// One answer line without its line feed; false for anything else.
bool ParseConfirmAnswer(const std::string& line, ConfirmAnswer* a);

// The instruction with its first "%d" replaced by the seconds.
std::string InstructionWithSeconds(const std::string& instruction, std::uint32_t seconds);

// Splits a byte stream into lines. A line longer than maxLine is dropped
// whole (its bytes up to the next line feed), so a peer cannot make the
// reader hold more than maxLine bytes.
class LineReader {
public:
    explicit LineReader(std::size_t maxLine = 64) : max_(maxLine) {}
    void Feed(const char* data, std::size_t n);
    // The next whole line without its line feed; false when none is waiting.
    bool Next(std::string* line);

private:
    std::size_t max_;
    std::string buf_;        // the line being read
    bool skipping_ = false;  // inside a line that was too long
    std::string ready_;      // whole lines, each ending in a line feed
};

}  // namespace kv::dlgproto

/*
 * Builds and reads the lines of the dialog helper's confirmation protocol: texts travel as hex,
 * requests, event lines and answer lines are made from fixed words, the parsers accept only exact
 * lines, and LineReader cuts a byte stream into bounded lines for those parsers.
 */
#include "common/dialog_protocol.h"

#include "platform/memory.h"
#include "platform/text.h"

namespace {

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only called after IsHex accepted c, so anything not a digit or lower-case letter is an
// upper-case letter.
int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

}  // namespace

std::string CspHex(const std::string& bytes) { return kv::plat::HexEncode(bytes); }

// An odd length is rejected before anything is read; a bad pair wipes what was already decoded, so
// for "4a6z" the decoded "J" is wiped and out is left empty.
bool CspUnhex(const std::string& hex, std::string* out) {
    out->clear();
    if (hex.size() % 2) return false;
    out->reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (!IsHex(hex[i]) || !IsHex(hex[i + 1])) {
            if (!out->empty()) kv::plat::SecureWipe(out->data(), out->size());
            out->clear();
            return false;
        }
        // High digit times 16 plus low digit: "4a" gives 4 * 16 + 10 = 74.
        out->push_back(char(HexVal(hex[i]) * 16 + HexVal(hex[i + 1])));
    }
    return true;
}

namespace kv::dlgproto {

// Each text is hex, so spaces or line feeds inside a text cannot split the confirm line's five
// space-separated fields.
std::string ConfirmRequest(std::uint32_t lang, const ConfirmTexts& t,
                           const std::string& displayUtf8) {
    return std::string(kFirstLine) + "\nlang " + std::to_string(lang) + "\nconfirm " +
           CspHex(t.caption) + " " + CspHex(t.groupTitle) + " " + CspHex(t.instruction) + " " +
           CspHex(t.cancelled) + " " + CspHex(t.timedOut) + "\ndisplay " + CspHex(displayUtf8) +
           "\nend\n";
}

std::string ConfirmEventLine(ConfirmEvent e, std::uint32_t seconds) {
    switch (e) {
        case ConfirmEvent::Tick:
            // Clamped to kMaxTick, so the number has at most the four digits ParseConfirmEvent
            // accepts: 12000 is sent as "tick 9999".
            return "tick " + std::to_string(seconds > kMaxTick ? kMaxTick : seconds) + "\n";
        case ConfirmEvent::Cancelled:
            return "cancelled\n";
        case ConfirmEvent::TimedOut:
            return "timeout\n";
        case ConfirmEvent::Close:
            break;
    }
    // Close, and any value the switch does not name, give "close".
    return "close\n";
}

bool ParseConfirmEvent(const std::string& line, ConfirmEvent* e, std::uint32_t* seconds) {
    *seconds = 0;
    // Only exact words match; a trailing carriage return or blank makes the line unknown. seconds
    // is zeroed even when parsing fails.
    if (line == "cancelled")
        *e = ConfirmEvent::Cancelled;
    else if (line == "timeout")
        *e = ConfirmEvent::TimedOut;
    else if (line == "close")
        *e = ConfirmEvent::Close;
    else if (line.rfind("tick ", 0) == 0 && line.size() > 5 && line.size() <= 9) {
        // The length check allows one to four digits, so v stays at most 9999 and cannot overflow;
        // "tick 1a" fails at the 'a'.
        std::uint32_t v = 0;
        for (std::size_t i = 5; i < line.size(); ++i) {
            if (line[i] < '0' || line[i] > '9') return false;
            v = v * 10 + std::uint32_t(line[i] - '0');
        }
        *e = ConfirmEvent::Tick;
        *seconds = v;
    } else {
        return false;
    }
    return true;
}

std::string ConfirmAnswerLine(ConfirmAnswer a) {
    switch (a) {
        case ConfirmAnswer::Shown:
            return "shown\n";
        case ConfirmAnswer::Nothing:
            return "none\n";
        case ConfirmAnswer::Cancel:
            break;
    }
    // Cancel, and any value the switch does not name, give "cancel".
    return "cancel\n";
}

bool ParseConfirmAnswer(const std::string& line, ConfirmAnswer* a) {
    if (line == "shown")
        *a = ConfirmAnswer::Shown;
    else if (line == "none")
        *a = ConfirmAnswer::Nothing;
    else if (line == "cancel")
        *a = ConfirmAnswer::Cancel;
    else
        return false;
    return true;
}

// Plain substitution, never a format call; without "%d" the text comes back unchanged, and "within
// %d s" with 30 becomes "within 30 s".
std::string InstructionWithSeconds(const std::string& instruction, std::uint32_t seconds) {
    std::string out = instruction;
    const std::size_t at = out.find("%d");
    if (at != std::string::npos) out.replace(at, 2, std::to_string(seconds));
    return out;
}

// With max_ 64 a line of exactly 64 bytes is kept; a 65th byte before its line feed drops the
// line, and the next line feed clears skipping_.
void LineReader::Feed(const char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (!skipping_) ready_ += buf_ + '\n';
            buf_.clear();
            skipping_ = false;
        } else if (!skipping_) {
            if (buf_.size() == max_) {
                buf_.clear();
                skipping_ = true;
            } else {
                buf_.push_back(c);
            }
        }
    }
}

// Returns only lines completed by a line feed; a partial line stays in buf_ until more data
// arrives.
bool LineReader::Next(std::string* line) {
    const std::size_t end = ready_.find('\n');
    if (end == std::string::npos) return false;
    line->assign(ready_, 0, end);
    ready_.erase(0, end + 1);
    return true;
}

}  // namespace kv::dlgproto

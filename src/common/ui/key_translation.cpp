/*
 * These functions turn keystrokes into edit actions. TranslateKey maps a virtual key and its
 * modifiers to insert, backspace, delete, swallow or pass-on, and ApplyKey carries that result out
 * on a SecureEdit. VirtualKeyOfKeycode turns X11/xkb keycodes into the virtual keys TranslateKey
 * expects. The checks run in a fixed order, so Ctrl, an arrow or the system policy swallows a key
 * before any character is produced.
 */
#include "common/ui/key_translation.h"

#include <string>

#include "common/ui/secure_edit.h"

namespace kv::ui {
namespace {

KeyResult Char(char c) { return {KeyAction::Insert, c}; }

// The eleven punctuation keys 186..192 and 219..222: without and with Shift.
char Punctuation(std::uint32_t key, bool shift) {
    switch (key) {
        case 186:
            return shift ? ':' : ';';
        case 187:
            return shift ? '+' : '=';
        case 188:
            return shift ? '<' : ',';
        case 189:
            return shift ? '_' : '-';
        case 190:
            return shift ? '>' : '.';
        case 191:
            return shift ? '?' : '/';
        case 192:
            return shift ? '~' : '`';
        case 219:
            return shift ? '{' : '[';
        case 220:
            return shift ? '|' : '\\';
        case 221:
            return shift ? '}' : ']';
        case 222:
            return shift ? '"' : '\'';
        default:
            // Zero tells TranslateKey that the key is not a punctuation key, so the key is passed
            // on.
            return 0;
    }
}

}  // namespace

KeyResult TranslateKey(std::uint32_t key, const KeyModifiers& mods, KeyPolicy policy) {
    // Ctrl is tested first, so Ctrl+A or Ctrl+Backspace never reaches the buffer under either
    // policy.
    if (mods.ctrl) return {KeyAction::Swallow, 0};
    // Arrows 37..40 are swallowed under both policies; Home 36 and End 35 lie just outside this
    // range and are passed on later.
    if (key >= vk::kLeft && key <= vk::kDown) return {KeyAction::Swallow, 0};
    const bool system = policy == KeyPolicy::SwallowSystemKeys;
    if (system) {
        switch (key) {
            case vk::kTab:
            case vk::kMenu:
            case vk::kLMenu:
            case vk::kRMenu:
            case vk::kSnapshot:
            case vk::kLWin:
            case vk::kRWin:
            case vk::kApps:
                return {KeyAction::Swallow, 0};
            default:
                break;
        }
    }
    // A key with Alt held is a menu key, never a character.
    if (mods.alt) return {system ? KeyAction::Swallow : KeyAction::PassOn, 0};

    if (key == vk::kBack) return {KeyAction::Backspace, 0};
    if (key == vk::kDelete) return {KeyAction::Delete, 0};
    if (key == vk::kSpace) return Char(' ');
    // Digits take the US shifted row: Shift+2 gives kShifted[2], which is '@'.
    if (key >= '0' && key <= '9') {
        static const char kShifted[] = ")!@#$%^&*(";
        return Char(mods.shift ? kShifted[key - '0'] : char(key));
    }
    if (key >= 'A' && key <= 'Z') {
        // Shift and Caps Lock cancel each other: 'A' with both gives 'a', and with just one gives
        // 'A'.
        const bool upper = mods.shift != mods.capsLock;
        return Char(upper ? char(key) : char(key - 'A' + 'a'));
    }
    // Keypad keys run from 96 to 111, skipping 108; with Num Lock off they are passed on instead
    // of typed.
    if (key >= vk::kNumpad0 && key <= vk::kDivide && key != 108) {
        if (!mods.numLock) return {KeyAction::PassOn, 0};
        if (key <= vk::kNumpad0 + 9) return Char(char('0' + (key - vk::kNumpad0)));
        static const char kPad[] = "*+?-./";  // 106..111; 108 (separator) is no character
        // kPad is indexed from 106: key 109 gives kPad[3], which is '-'.
        return Char(kPad[key - vk::kMultiply]);
    }
    if (char c = Punctuation(key, mods.shift)) return Char(c);
    // Anything else is left to the front end, such as Enter, Escape, F1..F10, or Tab under the
    // tool's policy.
    return {KeyAction::PassOn, 0};
}

std::uint32_t VirtualKeyOfKeycode(std::uint32_t keycode) {
    // Keycodes below 8 have no input code, because an xkb keycode is the input code plus 8.
    if (keycode < 8) return 0;
    const std::uint32_t code = keycode - 8;  // the Linux input code
    // Rows of the main block: input codes and the keys on them.
    static const struct {
        std::uint32_t first;
        const char* keys;
    } kRows[] = {
        {2, "1234567890"},
        {16, "QWERTYUIOP"},
        {30, "ASDFGHJKL"},
        {44, "ZXCVBNM"},
    };
    for (const auto& row : kRows) {
        // Each row maps consecutive input codes to its letters: keycode 38 gives code 30, the
        // first code of the row that starts at 30, so the result is 'A'.
        const std::uint32_t n = std::uint32_t(std::char_traits<char>::length(row.keys));
        if (code >= row.first && code < row.first + n)
            return std::uint32_t(row.keys[code - row.first]);
    }
    // The remaining keys map one by one; the bare numbers are the punctuation keys that
    // Punctuation translates.
    switch (code) {
        case 1:
            return vk::kEscape;
        case 12:
            return 189;  // minus
        case 13:
            return 187;  // equals
        case 14:
            return vk::kBack;
        case 15:
            return vk::kTab;
        case 26:
            return 219;  // left bracket
        case 27:
            return 221;  // right bracket
        case 28:
            return vk::kReturn;
        case 96:
            return vk::kReturn;  // keypad Enter
        case 29:
        case 97:
            return vk::kControl;
        case 39:
            return 186;  // semicolon
        case 40:
            return 222;  // apostrophe
        case 41:
            return 192;  // grave accent
        case 42:
        case 54:
            return vk::kShift;
        case 43:
            return 220;  // backslash
        case 51:
            return 188;  // comma
        case 52:
            return 190;  // full stop
        case 53:
            return 191;  // slash
        case 55:
            return vk::kMultiply;
        case 56:
            return vk::kLMenu;
        case 100:
            return vk::kRMenu;
        case 57:
            return vk::kSpace;
        case 58:
            return vk::kCapital;
        case 69:
            return vk::kNumLock;
        case 71:
            return vk::kNumpad0 + 7;
        case 72:
            return vk::kNumpad0 + 8;
        case 73:
            return vk::kNumpad0 + 9;
        case 74:
            return vk::kSubtract;
        case 75:
            return vk::kNumpad0 + 4;
        case 76:
            return vk::kNumpad0 + 5;
        case 77:
            return vk::kNumpad0 + 6;
        case 78:
            return vk::kAdd;
        case 79:
            return vk::kNumpad0 + 1;
        case 80:
            return vk::kNumpad0 + 2;
        case 81:
            return vk::kNumpad0 + 3;
        case 82:
            return vk::kNumpad0;
        case 83:
            return vk::kDecimal;
        case 98:
            return vk::kDivide;
        case 99:
            return vk::kSnapshot;
        case 102:
            return vk::kHome;
        case 103:
            return vk::kUp;
        case 105:
            return vk::kLeft;
        case 106:
            return vk::kRight;
        case 107:
            return vk::kEnd;
        case 108:
            return vk::kDown;
        case 111:
            return vk::kDelete;
        case 125:
            return vk::kLWin;
        case 126:
            return vk::kRWin;
        case 127:
            return vk::kApps;
        default:
            // F1..F10 lie on codes 59..68 and map onto 112..121, so code 61 gives 114.
            if (code >= 59 && code <= 68) return 112 + (code - 59);  // F1..F10
            return 0;
    }
}

KeyResult ApplyKey(SecureEdit& edit, std::uint32_t key, const KeyModifiers& mods,
                   KeyPolicy policy) {
    const KeyResult r = TranslateKey(key, mods, policy);
    // Only Insert, Backspace and Delete change the buffer; Swallow leaves the edit untouched.
    switch (r.action) {
        case KeyAction::Insert:
            edit.Insert(r.ch);
            break;
        case KeyAction::Backspace:
            edit.Backspace();
            break;
        case KeyAction::Delete:
            edit.Delete();
            break;
        case KeyAction::PassOn:
            // Home and End come back as PassOn, so the caret moves here while the key still
            // reaches the front end; Shift is handed on so that the move can extend the selection.
            if (key == vk::kHome) edit.SetCaret(0, mods.shift);
            if (key == vk::kEnd) edit.SetCaret(edit.Size(), mods.shift);
            break;
        case KeyAction::Swallow:
            break;
    }
    // The translation is returned whatever the action, so the caller can act on Enter or Escape.
    return r;
}

}  // namespace kv::ui

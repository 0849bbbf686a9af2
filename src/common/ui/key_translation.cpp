#include "common/ui/key_translation.h"

#include "common/ui/secure_edit.h"

namespace kv::ui {
namespace {

KeyResult Char(char c) { return {KeyAction::Insert, c}; }

// The eleven punctuation keys 186..192 and 219..222: without and with Shift.
char Punctuation(std::uint32_t key, bool shift) {
    switch (key) {
    case 186: return shift ? ':' : ';';
    case 187: return shift ? '+' : '=';
    case 188: return shift ? '<' : ',';
    case 189: return shift ? '_' : '-';
    case 190: return shift ? '>' : '.';
    case 191: return shift ? '?' : '/';
    case 192: return shift ? '~' : '`';
    case 219: return shift ? '{' : '[';
    case 220: return shift ? '|' : '\\';
    case 221: return shift ? '}' : ']';
    case 222: return shift ? '"' : '\'';
    default: return 0;
    }
}

}  // namespace

KeyResult TranslateKey(std::uint32_t key, const KeyModifiers& mods, KeyPolicy policy) {
    if (mods.ctrl) return {KeyAction::Swallow, 0};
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
    if (key >= '0' && key <= '9') {
        static const char kShifted[] = ")!@#$%^&*(";
        return Char(mods.shift ? kShifted[key - '0'] : char(key));
    }
    if (key >= 'A' && key <= 'Z') {
        const bool upper = mods.shift != mods.capsLock;
        return Char(upper ? char(key) : char(key - 'A' + 'a'));
    }
    if (key >= vk::kNumpad0 && key <= vk::kDivide && key != 108) {
        if (!mods.numLock) return {KeyAction::PassOn, 0};
        if (key <= vk::kNumpad0 + 9) return Char(char('0' + (key - vk::kNumpad0)));
        static const char kPad[] = "*+?-./";   // 106..111; 108 (separator) is no character
        return Char(kPad[key - vk::kMultiply]);
    }
    if (char c = Punctuation(key, mods.shift)) return Char(c);
    return {KeyAction::PassOn, 0};
}

KeyResult ApplyKey(SecureEdit& edit, std::uint32_t key, const KeyModifiers& mods, KeyPolicy policy) {
    const KeyResult r = TranslateKey(key, mods, policy);
    switch (r.action) {
    case KeyAction::Insert: edit.Insert(r.ch); break;
    case KeyAction::Backspace: edit.Backspace(); break;
    case KeyAction::Delete: edit.Delete(); break;
    case KeyAction::PassOn:
        if (key == vk::kHome) edit.SetCaret(0, mods.shift);
        if (key == vk::kEnd) edit.SetCaret(edit.Size(), mods.shift);
        break;
    case KeyAction::Swallow: break;
    }
    return r;
}

}  // namespace kv::ui

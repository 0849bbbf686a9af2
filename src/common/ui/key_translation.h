// Which keystroke becomes which character of a secure edit, as on a US
// keyboard, and which keys are swallowed. Key codes are the usual virtual
// key numbers (the front ends map their toolkit's keys onto them); the
// translation is a pure function of the key and the modifier state.
#pragma once

#include <cstdint>

namespace kv::ui {

class SecureEdit;

namespace vk {
inline constexpr std::uint32_t kBack = 8, kTab = 9, kReturn = 13, kShift = 16, kControl = 17,
                               kMenu = 18, kCapital = 20, kEscape = 27, kSpace = 32, kEnd = 35,
                               kHome = 36, kLeft = 37, kUp = 38, kRight = 39, kDown = 40,
                               kSnapshot = 44, kDelete = 46, kLWin = 91, kRWin = 92, kApps = 93,
                               kNumpad0 = 96, kMultiply = 106, kAdd = 107, kSubtract = 109,
                               kDecimal = 110, kDivide = 111, kNumLock = 144, kLMenu = 164,
                               kRMenu = 165, kOem1 = 186, kOem7 = 222;
}  // namespace vk

struct KeyModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool capsLock = false;
    bool numLock = false;
};

enum class KeyAction {
    PassOn,     // not the edit's business (the front end may use it: Enter, Escape, Home, End)
    Swallow,    // dropped: nobody sees it
    Insert,     // the character ch goes into the buffer
    Backspace,  // remove the selection or the character before the caret
    Delete,     // remove the selection or the character at the caret
};

struct KeyResult {
    KeyAction action = KeyAction::PassOn;
    char ch = 0;
};

// Which keys besides Ctrl combinations and the arrows are swallowed.
enum class KeyPolicy {
    // The provider's PIN dialog: Tab, Alt, Print Screen and the system keys
    // (Windows and Apps keys) too.
    SwallowSystemKeys,
    // The management tool: only Ctrl combinations and arrows.
    SwallowCtrlAndArrows,
};

KeyResult TranslateKey(std::uint32_t key, const KeyModifiers& mods,
                       KeyPolicy policy = KeyPolicy::SwallowSystemKeys);

// Translates the key and applies it to the edit: characters, Backspace and
// Delete change the buffer; Home and End (passed on) move the caret, with
// Shift extending the selection. Returns the translation.
KeyResult ApplyKey(SecureEdit& edit, std::uint32_t key, const KeyModifiers& mods,
                   KeyPolicy policy = KeyPolicy::SwallowSystemKeys);

// The virtual key of a physical key on a US keyboard, from its X11/xkb
// keycode (the Linux input code + 8), as X11 and Wayland deliver it; 0 for
// a keycode without one.
std::uint32_t VirtualKeyOfKeycode(std::uint32_t keycode);

// Caps Lock and Num Lock from an X11/xkb modifier state (Lock and Mod2).
inline constexpr std::uint32_t kX11LockMask = 1u << 1, kX11NumLockMask = 1u << 4;
inline bool CapsLockOfState(std::uint32_t state) { return (state & kX11LockMask) != 0; }
inline bool NumLockOfState(std::uint32_t state) { return (state & kX11NumLockMask) != 0; }

}  // namespace kv::ui

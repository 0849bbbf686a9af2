// The secure edit buffer, the key translation and the PIN dialog model.
#include <gtest/gtest.h>

#include <string>

#include "common/ui/key_translation.h"
#include "common/ui/pin_dialog_model.h"
#include "common/ui/secure_edit.h"

using namespace kv::ui;

namespace {

// Copies the content out through Read. A buffer of kMaxCapacity fits any edit, since capacity is
// capped there.
std::string Text(const SecureEdit& e) {
    char buf[SecureEdit::kMaxCapacity];
    return std::string(buf, e.Read(buf, sizeof buf));
}

void Type(SecureEdit& e, const std::string& s) {
    for (char c : s) e.Insert(c);
}

// Positional flags in the order shift, ctrl, caps, num, alt, so Mods(true, false, true) means
// Shift with Caps Lock.
KeyModifiers Mods(bool shift = false, bool ctrl = false, bool caps = false, bool num = false,
                  bool alt = false) {
    KeyModifiers m;
    m.shift = shift;
    m.ctrl = ctrl;
    m.capsLock = caps;
    m.numLock = num;
    m.alt = alt;
    return m;
}

}  // namespace

// Insert goes in at the caret, Backspace removes the character before it and Delete the one at it.
// Both return false at the edge where nothing is left.
TEST(SecureEdit, EditingKeepsCaretSelectionAndLimit) {
    SecureEdit e(16);
    Type(e, "abcdef");
    e.SetCaret(3);
    EXPECT_TRUE(e.Insert('X'));
    EXPECT_EQ(Text(e), "abcXdef");
    EXPECT_TRUE(e.Backspace());  // the X before the caret
    EXPECT_TRUE(e.Delete());     // the d at the caret
    EXPECT_EQ(Text(e), "abcef");
    e.SetCaret(0);
    EXPECT_FALSE(e.Backspace());
    // SetCaret clamps to the size: 99 on "abcef" lands at 5.
    e.SetCaret(99);
    EXPECT_EQ(e.Caret(), 5u);
    EXPECT_FALSE(e.Delete());

    // A selection replaced by one character leaves that one.
    e.SelectAll();
    EXPECT_TRUE(e.Insert('z'));
    EXPECT_EQ(Text(e), "z");
    EXPECT_FALSE(e.HasSelection());

    // Sixteen characters fit, the 17th is refused; a selection makes room.
    e.Clear();
    Type(e, "0123456789abcdef");
    EXPECT_FALSE(e.Insert('g'));
    EXPECT_EQ(e.Size(), 16u);
    // The end index is exclusive, so Select(2, 4) covers "23". Replacing those two with Z turns 16
    // characters into 15: "01Z456789abcdef".
    e.Select(2, 4);
    EXPECT_TRUE(e.Insert('Z'));
    EXPECT_EQ(Text(e), "01Z456789abcdef");

    // Only printable characters are taken.
    EXPECT_FALSE(e.Insert('\0'));
    EXPECT_FALSE(e.Insert('\n'));
    EXPECT_EQ(e.Size(), 15u);
}

// Select(1, 4) removes "ecr" from "secret99", leaving "set99". Every byte from Size up to
// kMaxCapacity must then be zero, so removed characters do not linger in Storage.
TEST(SecureEdit, RemovingZeroesTheFreedTail) {
    SecureEdit e(16);
    Type(e, "secret99");
    e.Select(1, 4);
    e.Backspace();
    EXPECT_EQ(Text(e), "set99");
    e.SetCaret(0);
    e.Delete();
    EXPECT_EQ(Text(e), "et99");
    for (std::size_t i = e.Size(); i < SecureEdit::kMaxCapacity; ++i)
        ASSERT_EQ(e.Storage()[i], 0) << "byte " << i;
    // Clear zeroes the whole storage, not just the bytes in use.
    e.Clear();
    for (char c : e.Storage()) ASSERT_EQ(c, 0);
}

// A limit of 1000 is capped at 128, so typing 200 characters keeps 128. SetLimit(4) cuts the
// content to four characters, zeroes byte 4 onward and keeps the caret within the new size.
TEST(SecureEdit, CapacityIsTheLimitAtMost128) {
    SecureEdit e(1000);
    EXPECT_EQ(e.Capacity(), 128u);
    Type(e, std::string(200, 'a'));
    EXPECT_EQ(e.Size(), 128u);
    e.SetLimit(4);  // a smaller limit drops and wipes the rest
    EXPECT_EQ(e.Size(), 4u);
    EXPECT_EQ(e.Storage()[4], 0);
    EXPECT_LE(e.Caret(), 4u);
}

// Letters come out upper case when exactly one of Shift and Caps Lock is on. Shift changes digits
// and punctuation, numpad keys type only with Num Lock on, and Ctrl, Alt, navigation and system
// keys are swallowed. Enter, Escape and F1 are passed on.
TEST(KeyTranslation, Table) {
    struct Case {
        std::uint32_t key;
        KeyModifiers mods;
        KeyAction action;
        char ch;
    } cases[] = {
        {'A', Mods(), KeyAction::Insert, 'a'},
        {'A', Mods(true), KeyAction::Insert, 'A'},
        {'A', Mods(false, false, true), KeyAction::Insert, 'A'},
        {'A', Mods(true, false, true), KeyAction::Insert, 'a'},  // Caps Lock with Shift: lower case
        {'2', Mods(), KeyAction::Insert, '2'},
        {'2', Mods(true), KeyAction::Insert, '@'},
        {'1', Mods(true), KeyAction::Insert, '!'},
        {'0', Mods(true), KeyAction::Insert, ')'},
        {'9', Mods(true), KeyAction::Insert, '('},
        {'5', Mods(true, false, true), KeyAction::Insert, '%'},  // Caps Lock leaves digits alone
        {vk::kSpace, Mods(true), KeyAction::Insert, ' '},
        {vk::kNumpad0 + 7, Mods(false, false, false, true), KeyAction::Insert, '7'},
        {vk::kNumpad0 + 7, Mods(), KeyAction::PassOn, 0},  // Num Lock off
        {vk::kMultiply, Mods(false, false, false, true), KeyAction::Insert, '*'},
        {vk::kAdd, Mods(false, false, false, true), KeyAction::Insert, '+'},
        {vk::kSubtract, Mods(false, false, false, true), KeyAction::Insert, '-'},
        {vk::kDecimal, Mods(false, false, false, true), KeyAction::Insert, '.'},
        {vk::kDivide, Mods(false, false, false, true), KeyAction::Insert, '/'},
        {vk::kDivide, Mods(), KeyAction::PassOn, 0},
        {108, Mods(false, false, false, true), KeyAction::PassOn, 0},  // the separator key
        {186, Mods(), KeyAction::Insert, ';'},
        {186, Mods(true), KeyAction::Insert, ':'},
        {187, Mods(true), KeyAction::Insert, '+'},
        {188, Mods(true), KeyAction::Insert, '<'},
        {189, Mods(true), KeyAction::Insert, '_'},
        {190, Mods(true), KeyAction::Insert, '>'},
        {191, Mods(true), KeyAction::Insert, '?'},
        {192, Mods(), KeyAction::Insert, '`'},
        {192, Mods(true), KeyAction::Insert, '~'},
        {219, Mods(true), KeyAction::Insert, '{'},
        {220, Mods(), KeyAction::Insert, '\\'},
        {220, Mods(true), KeyAction::Insert, '|'},
        {221, Mods(true), KeyAction::Insert, '}'},
        {222, Mods(), KeyAction::Insert, '\''},
        {222, Mods(true), KeyAction::Insert, '"'},
        {'A', Mods(false, true), KeyAction::Swallow, 0},  // Ctrl with any key
        {vk::kBack, Mods(false, true), KeyAction::Swallow, 0},
        {vk::kBack, Mods(), KeyAction::Backspace, 0},
        {vk::kDelete, Mods(), KeyAction::Delete, 0},
        {vk::kTab, Mods(), KeyAction::Swallow, 0},
        {vk::kLeft, Mods(), KeyAction::Swallow, 0},
        {vk::kDown, Mods(true), KeyAction::Swallow, 0},
        {vk::kMenu, Mods(), KeyAction::Swallow, 0},
        {'A', Mods(false, false, false, false, true), KeyAction::Swallow, 0},  // Alt with a key
        {vk::kSnapshot, Mods(), KeyAction::Swallow, 0},
        {vk::kLWin, Mods(), KeyAction::Swallow, 0},
        {vk::kApps, Mods(), KeyAction::Swallow, 0},
        {vk::kReturn, Mods(), KeyAction::PassOn, 0},
        {vk::kEscape, Mods(), KeyAction::PassOn, 0},
        {112, Mods(), KeyAction::PassOn, 0},  // F1
    };
    // Each failure message names the key code, so a bad row can be found in the table.
    for (const Case& c : cases) {
        const KeyResult r = TranslateKey(c.key, c.mods);
        EXPECT_EQ(r.action, c.action) << "key " << c.key;
        EXPECT_EQ(r.ch, c.ch) << "key " << c.key;
    }
}

// Under this policy Tab, Print Screen, the Windows key and Alt combinations pass on. Ctrl
// combinations and the arrow keys are still swallowed, and letters are still translated.
TEST(KeyTranslation, ToolPolicySwallowsOnlyCtrlAndArrows) {
    const KeyPolicy tool = KeyPolicy::SwallowCtrlAndArrows;
    EXPECT_EQ(TranslateKey(vk::kTab, Mods(), tool).action, KeyAction::PassOn);
    EXPECT_EQ(TranslateKey(vk::kSnapshot, Mods(), tool).action, KeyAction::PassOn);
    EXPECT_EQ(TranslateKey(vk::kLWin, Mods(), tool).action, KeyAction::PassOn);
    EXPECT_EQ(TranslateKey('A', Mods(false, false, false, false, true), tool).action,
              KeyAction::PassOn);
    EXPECT_EQ(TranslateKey('A', Mods(false, true), tool).action, KeyAction::Swallow);
    EXPECT_EQ(TranslateKey(vk::kRight, Mods(), tool).action, KeyAction::Swallow);
    EXPECT_EQ(TranslateKey('Q', Mods(), tool).ch, 'q');
}

// ApplyKey translates a key and applies it to the edit. Swallowed keys must leave both the text
// and the caret unchanged.
TEST(KeyTranslation, SwallowedKeysChangeNothingAndHomeEndMoveTheCaret) {
    SecureEdit e(16);
    // Shift turns each letter key into upper case, giving "PIN".
    for (char c : std::string("PIN")) ApplyKey(e, std::uint32_t(c), Mods(true));
    ASSERT_EQ(Text(e), "PIN");
    for (std::uint32_t key :
         {std::uint32_t('A'), std::uint32_t(vk::kBack), std::uint32_t(vk::kDelete)})
        ApplyKey(e, key, Mods(false, true));
    for (std::uint32_t key : {vk::kTab, vk::kLeft, vk::kRight, vk::kUp, vk::kDown})
        ApplyKey(e, key, Mods());
    EXPECT_EQ(Text(e), "PIN");
    EXPECT_EQ(e.Caret(), 3u);

    ApplyKey(e, vk::kHome, Mods(true));  // Shift+Home selects all
    EXPECT_EQ(e.SelectionStart(), 0u);
    EXPECT_EQ(e.SelectionEnd(), 3u);
    ApplyKey(e, '7', Mods());
    EXPECT_EQ(Text(e), "7");
    // Home moves the caret to 0, so Delete removes the '7' and leaves the edit empty.
    ApplyKey(e, vk::kHome, Mods());
    ApplyKey(e, vk::kDelete, Mods());
    EXPECT_EQ(Text(e), "");
}

// By default OK needs six characters, and Result copies nothing while OK is off. OnSoftKey inserts
// a character, and code 8 removes one, taking the count from six back to five.
TEST(PinDialogModel, OkFromSixCharactersAndResultCut) {
    PinDialogModel m;
    for (char c : std::string("12345")) m.OnKey(std::uint32_t(c), Mods());
    EXPECT_FALSE(m.OkEnabled());
    char out[64];
    EXPECT_EQ(m.Result(out, sizeof out), 0u);
    m.OnKey('6', Mods());
    EXPECT_TRUE(m.OkEnabled());
    m.OnKey(vk::kBack, Mods());
    EXPECT_FALSE(m.OkEnabled());
    m.OnSoftKey('x');
    EXPECT_TRUE(m.OkEnabled());
    EXPECT_TRUE(m.OnSoftKey(8));
    EXPECT_FALSE(m.OkEnabled());

    // The result is cut to resultMax (a tool dialog with a wider edit).
    PinDialogLimits wide;
    wide.limit = 64;
    wide.resultMax = 32;
    wide.minChars = 16;
    PinDialogModel k(wide);
    for (int i = 0; i < 40; ++i) k.OnSoftKey('a');
    EXPECT_EQ(k.Edit().Size(), 40u);
    // 40 characters typed, 32 returned. A 5-byte buffer cuts the result to 5.
    EXPECT_EQ(k.Result(out, sizeof out), 32u);
    EXPECT_EQ(k.Result(out, 5), 5u);
}

// Maps Linux input codes from a US keyboard to virtual keys. Code 86 and any keycode without a
// mapping give 0.
TEST(KeyTranslation, PhysicalKeysOfAUsKeyboard) {
    const struct {
        std::uint32_t code;  // Linux input code
        std::uint32_t key;
    } cases[] = {{2, '1'},
                 {11, '0'},
                 {16, 'Q'},
                 {38, 'L'},
                 {50, 'M'},
                 {12, 189},
                 {13, 187},
                 {26, 219},
                 {27, 221},
                 {39, 186},
                 {40, 222},
                 {41, 192},
                 {43, 220},
                 {51, 188},
                 {52, 190},
                 {53, 191},
                 {57, vk::kSpace},
                 {14, vk::kBack},
                 {111, vk::kDelete},
                 {15, vk::kTab},
                 {71, vk::kNumpad0 + 7},
                 {82, vk::kNumpad0},
                 {55, vk::kMultiply},
                 {98, vk::kDivide},
                 {105, vk::kLeft},
                 {99, vk::kSnapshot},
                 {125, vk::kLWin},
                 {127, vk::kApps},
                 {86, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(VirtualKeyOfKeycode(c.code + 8), c.key) << "code " << c.code;
    EXPECT_EQ(VirtualKeyOfKeycode(3), 0u);
    // Caps Lock is read from the Lock mask only, and Num Lock from its own mask.
    EXPECT_TRUE(CapsLockOfState(kX11LockMask));
    EXPECT_FALSE(NumLockOfState(kX11LockMask));
    EXPECT_TRUE(NumLockOfState(kX11NumLockMask));
}

// A PIN dialog without its toolkit: one secure edit, OK from a minimum
// number of characters, the result cut to a maximum length, and whether the
// soft keyboard is shown.
#pragma once

#include <cstddef>

#include "common/ui/key_translation.h"
#include "common/ui/secure_edit.h"

namespace kv::ui {

struct PinDialogLimits {
    std::size_t limit = 16;      // edit limit (characters)
    std::size_t minChars = 6;    // OK from this many characters
    std::size_t resultMax = 32;  // the result is cut to this many bytes
    KeyPolicy keys = KeyPolicy::SwallowSystemKeys;
};

class PinDialogModel {
public:
    explicit PinDialogModel(const PinDialogLimits& limits = {});

    SecureEdit& Edit() { return edit_; }
    const SecureEdit& Edit() const { return edit_; }
    const PinDialogLimits& Limits() const { return limits_; }

    bool OkEnabled() const { return edit_.Size() >= limits_.minChars; }

    // A key pressed while the edit has the focus (see ApplyKey).
    KeyResult OnKey(std::uint32_t key, const KeyModifiers& mods) {
        return ApplyKey(edit_, key, mods, limits_.keys);
    }
    // A soft key: its character, or SoftKeyboardLayout::kBackspace. True
    // when the text changed.
    bool OnSoftKey(char c);

    bool SoftKeyboardVisible() const { return softVisible_; }
    void ToggleSoftKeyboard() { softVisible_ = !softVisible_; }

    // The PIN for OK: at most min(size, resultMax) bytes copied; 0 while OK
    // is disabled.
    std::size_t Result(char* out, std::size_t size) const;

    void Clear() { edit_.Clear(); }

private:
    PinDialogLimits limits_;
    SecureEdit edit_;
    bool softVisible_ = false;
};

}  // namespace kv::ui

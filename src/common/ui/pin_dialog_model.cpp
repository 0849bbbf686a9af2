/*
 * PinDialogModel wraps one SecureEdit built with the dialog's limit. Hardware keys go through
 * ApplyKey with the configured policy, and soft keys go through OnSoftKey.
 */
#include "common/ui/pin_dialog_model.h"

#include <algorithm>

#include "common/ui/soft_keyboard.h"

namespace kv::ui {

PinDialogModel::PinDialogModel(const PinDialogLimits& limits)
    : limits_(limits), edit_(limits.limit) {}

bool PinDialogModel::OnSoftKey(char c) {
    if (c == SoftKeyboardLayout::kBackspace) return edit_.Backspace();
    const std::size_t before = edit_.Size();
    const bool hadSelection = edit_.HasSelection();
    // A selection present before the insert also counts as a change.
    return edit_.Insert(c) || hadSelection || edit_.Size() != before;
}

std::size_t PinDialogModel::Result(char* out, std::size_t size) const {
    if (!OkEnabled()) return 0;
    return edit_.Read(out, std::min(size, limits_.resultMax));
}

}  // namespace kv::ui

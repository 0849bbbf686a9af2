/*
 * Holds printable ASCII in a fixed buffer along with count, caret and anchor indices; the
 * selection is the span between anchor and caret in either order. Each removal shifts the tail
 * down and wipes the bytes it frees, and the whole buffer is wiped on Clear and on destruction.
 */
#include "common/ui/secure_edit.h"

#include <algorithm>
#include <cstring>

#include "platform/memory.h"

namespace kv::ui {

SecureEdit::SecureEdit(std::size_t limit) { SetLimit(limit); }

SecureEdit::~SecureEdit() { kv::plat::SecureWipe(buf_.data(), buf_.size()); }

void SecureEdit::SetLimit(std::size_t limit) {
    capacity_ = std::min(limit, kMaxCapacity);
    // Lowering the limit below the current content cuts the tail off (wiped) and pulls the caret
    // and anchor in.
    if (count_ > capacity_) Remove(capacity_, count_);
    caret_ = std::min(caret_, count_);
    anchor_ = std::min(anchor_, count_);
}

void SecureEdit::SetCaret(std::size_t pos, bool extend) {
    caret_ = std::min(pos, count_);
    if (!extend) anchor_ = caret_;
}

void SecureEdit::Select(std::size_t from, std::size_t to) {
    anchor_ = std::min(from, count_);
    caret_ = std::min(to, count_);
}

// Empty or reversed ranges do nothing; with count 5, Remove(1, 3) moves bytes 3..4 to 1..2, wipes
// bytes 3..4, and leaves count 3 with the caret and anchor at 1.
void SecureEdit::Remove(std::size_t from, std::size_t to) {
    if (from >= to) return;
    std::memmove(buf_.data() + from, buf_.data() + to, count_ - to);
    const std::size_t gone = to - from;
    kv::plat::SecureWipe(buf_.data() + count_ - gone, gone);
    count_ -= gone;
    caret_ = anchor_ = from;
}

bool SecureEdit::Insert(char c) {
    Remove(SelectionStart(), SelectionEnd());
    // A selection is removed even when c is then rejected, so Insert can return false after
    // deleting text; only 0x20..0x7e is stored.
    if (c < 0x20 || c > 0x7e || count_ >= capacity_) return false;
    std::memmove(buf_.data() + caret_ + 1, buf_.data() + caret_, count_ - caret_);
    buf_[caret_] = c;
    ++count_;
    anchor_ = ++caret_;
    return true;
}

bool SecureEdit::Backspace() {
    if (HasSelection()) {
        Remove(SelectionStart(), SelectionEnd());
        return true;
    }
    if (caret_ == 0) return false;
    Remove(caret_ - 1, caret_);
    return true;
}

bool SecureEdit::Delete() {
    if (HasSelection()) {
        Remove(SelectionStart(), SelectionEnd());
        return true;
    }
    if (caret_ >= count_) return false;
    Remove(caret_, caret_ + 1);
    return true;
}

// Copies at most size bytes with no terminator and returns how many were copied.
std::size_t SecureEdit::Read(char* out, std::size_t size) const {
    const std::size_t n = std::min(size, count_);
    if (n) std::memcpy(out, buf_.data(), n);
    return n;
}

void SecureEdit::Clear() {
    kv::plat::SecureWipe(buf_.data(), buf_.size());
    count_ = caret_ = anchor_ = 0;
}

}  // namespace kv::ui

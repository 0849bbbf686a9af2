// The secure edit's text: the typed characters live only here, never in the
// toolkit's edit, which shows one placeholder per character. Caret and
// selection follow the usual edit rules; removing characters closes the gap
// and zeroes the freed tail, and the whole buffer is wiped when the edit
// goes.
#pragma once

#include <array>
#include <cstddef>

namespace kv::ui {

class SecureEdit {
public:
    static constexpr std::size_t kMaxCapacity = 128;

    // limit: the edit's text limit; the capacity is min(limit, 128).
    explicit SecureEdit(std::size_t limit = 16);
    ~SecureEdit();
    SecureEdit(const SecureEdit&) = delete;
    SecureEdit& operator=(const SecureEdit&) = delete;

    // A new limit; text beyond the new capacity is dropped and wiped.
    void SetLimit(std::size_t limit);
    std::size_t Capacity() const { return capacity_; }
    std::size_t Size() const { return count_; }
    bool Empty() const { return count_ == 0; }

    std::size_t Caret() const { return caret_; }
    std::size_t SelectionStart() const { return anchor_ < caret_ ? anchor_ : caret_; }
    std::size_t SelectionEnd() const { return anchor_ < caret_ ? caret_ : anchor_; }
    bool HasSelection() const { return anchor_ != caret_; }

    // Moves the caret (clamped to the text); extend keeps the anchor, so that
    // the text between anchor and caret is selected.
    void SetCaret(std::size_t pos, bool extend = false);
    // Selects [from, to) (clamped); the caret ends at to.
    void Select(std::size_t from, std::size_t to);
    void SelectAll() { Select(0, count_); }

    // Replaces the selection with c. Only printable ASCII is taken. False
    // when nothing was inserted (buffer full, or c not printable); the
    // selection is removed in any case.
    bool Insert(char c);
    // Removes the selection, else the character before the caret. False
    // when nothing was removed.
    bool Backspace();
    // Removes the selection, else the character at the caret.
    bool Delete();

    // Copies at most size characters into out; returns the number copied.
    std::size_t Read(char* out, std::size_t size) const;
    // Empties and wipes the buffer.
    void Clear();

    // The whole storage, also beyond the text (tests check the freed tail).
    const std::array<char, kMaxCapacity>& Storage() const { return buf_; }

private:
    void Remove(std::size_t from, std::size_t to);

    std::array<char, kMaxCapacity> buf_{};
    std::size_t capacity_ = 16;
    std::size_t count_ = 0;
    std::size_t caret_ = 0;
    std::size_t anchor_ = 0;
};

}  // namespace kv::ui

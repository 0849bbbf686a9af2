// The one DER reader of the suite: a view of bytes that every parser of DER
// (certificates, RSA private keys, key envelopes) walks element by element.
// Each read checks its length against the bytes left in the view, so a
// value can never reach past its enclosing element; a failed read leaves
// the view where it was. What length forms a caller accepts is its Limits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::der {

struct Limits {
    // Length bytes a long form may carry (1 to 4); 0 takes the short form
    // (below 0x80) only.
    std::uint8_t maxLengthBytes = 4;
    // Refuses a long form that is not the shortest: a leading zero length
    // byte, or a long form for a length below 0x80.
    bool shortestLength = false;
};

// One element: its tag, where it starts (the tag byte) and its contents.
struct Element {
    std::uint8_t tag = 0;
    const std::uint8_t* start = nullptr;
    const std::uint8_t* value = nullptr;
    std::size_t len = 0;    // contents
    std::size_t total = 0;  // tag, length bytes and contents
};

class Reader {
public:
    Reader() = default;
    Reader(const std::uint8_t* data, std::size_t len, Limits limits = {})
        : p_(data), left_(data ? len : 0), limits_(limits) {}
    // The contents of an element, read under the same limits.
    Reader(const Element& el, Limits limits) : Reader(el.value, el.len, limits) {}

    std::size_t left() const { return left_; }
    bool empty() const { return left_ == 0; }
    const std::uint8_t* data() const { return p_; }
    const Limits& limits() const { return limits_; }

    bool ReadByte(std::uint8_t* b);
    // n bytes: *out points at them.
    bool ReadBytes(std::size_t n, const std::uint8_t** out);
    // A length under the limits, no larger than what is left after it.
    bool ReadLength(std::size_t* len) { return ReadLength(len, limits_); }
    // The same under other limits for this one length.
    bool ReadLength(std::size_t* len, const Limits& limits);
    // The next n bytes as a reader of their own (same limits).
    bool Sub(std::size_t n, Reader* out);

    // A whole element with a one-byte tag (tag numbers of five bits: the
    // multi-byte tag form is refused) and a definite length.
    bool ReadElement(Element* el);
    // The same, refused unless its tag is `tag`.
    bool Expect(std::uint8_t tag, Element* el);

private:
    const std::uint8_t* p_ = nullptr;
    std::size_t left_ = 0;
    Limits limits_;
};

}  // namespace kv::der

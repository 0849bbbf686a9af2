/*
 * Implements the kv::der cursor. ReadLength, ReadElement and Expect work on a copy of the reader
 * and commit it only when every step succeeds, so a failure leaves position and count unchanged;
 * ReadByte and ReadBytes check the bytes left before moving. ReadLength decodes short or long
 * lengths under Limits and refuses any length larger than the bytes after it. ReadElement builds
 * on ReadLength, Expect builds on ReadElement, and Sub turns the next n bytes into a child reader
 * under the same limits.
 */
#include "common/pk/der_reader.h"

namespace kv::der {

bool Reader::ReadByte(std::uint8_t* b) {
    if (left_ == 0) return false;
    *b = *p_++;
    --left_;
    return true;
}

bool Reader::ReadBytes(std::size_t n, const std::uint8_t** out) {
    if (n > left_) return false;
    *out = p_;
    p_ += n;
    left_ -= n;
    return true;
}

bool Reader::ReadLength(std::size_t* len, const Limits& limits) {
    Reader r = *this;
    std::uint8_t first = 0;
    if (!r.ReadByte(&first)) return false;
    std::size_t value = 0;
    if (first < 0x80) {
        value = first;
    } else {
        // 0x80 alone is the indefinite form, which DER does not allow.
        const std::size_t count = first & 0x7Fu;
        if (count == 0 || count > limits.maxLengthBytes || count > r.left_) return false;
        if (limits.shortestLength && r.p_[0] == 0) return false;
        // Big-endian length bytes: 82 01 00 gives count 2 and value 0x0100 = 256.
        for (std::size_t i = 0; i < count; ++i) value = (value << 8) | r.p_[i];
        r.p_ += count;
        r.left_ -= count;
        if (limits.shortestLength && value < 0x80) return false;
    }
    if (value > r.left_) return false;
    *this = r;
    *len = value;
    return true;
}

bool Reader::Sub(std::size_t n, Reader* out) {
    const std::uint8_t* start = p_;
    if (!ReadBytes(n, &start)) return false;
    *out = Reader(start, n, limits_);
    return true;
}

bool Reader::ReadElement(Element* el) {
    Reader r = *this;
    std::uint8_t tag = 0;
    std::size_t len = 0;
    const std::uint8_t* value = nullptr;
    if (!r.ReadByte(&tag) || (tag & 0x1F) == 0x1F || !r.ReadLength(&len) ||
        !r.ReadBytes(len, &value))
        return false;
    el->tag = tag;
    el->start = p_;
    el->value = value;
    el->len = len;
    // Tag byte, length bytes and contents: 30 82 01 00 followed by 256 bytes gives total 4 + 256 =
    // 260.
    el->total = static_cast<std::size_t>(value - p_) + len;
    *this = r;
    return true;
}

bool Reader::Expect(std::uint8_t tag, Element* el) {
    Reader r = *this;
    Element e;
    if (!r.ReadElement(&e) || e.tag != tag) return false;
    *el = e;
    *this = r;
    return true;
}

}  // namespace kv::der

// Helpers shared by the fuzz targets: a reader that splits the input into
// fields, and a check that ends the run as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A broken invariant is a finding: the fuzzer keeps the input that caused it.
#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

namespace fuzz {

// Takes fields from the front of the input; past its end every field is
// empty or zero, so a target never reads outside the input.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    size_t left() const { return n_; }
    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    std::vector<uint8_t> bytes(size_t k) {
        if (k > n_) k = n_;
        std::vector<uint8_t> out(p_, p_ + k);
        p_ += k;
        n_ -= k;
        return out;
    }
    // A field of up to 255 bytes whose length comes first.
    std::vector<uint8_t> sized() { return bytes(u8()); }
    std::string text(size_t k) {
        std::vector<uint8_t> b = bytes(k);
        return std::string(b.begin(), b.end());
    }
    std::vector<uint8_t> rest() { return bytes(n_); }

private:
    const uint8_t* p_;
    size_t n_;
};

}  // namespace fuzz

// Shared conventions of the benchmark program.
//
// Every operation is registered twice, under the names "<operation>/ours" and
// "<operation>/openssl" (or "BM_<operation>_Ours" and "BM_<operation>_OpenSSL"). At the end of the run a table pairs them and prints
// our rate and the ratio to OpenSSL: bytes per second when the benchmark
// sets bytes processed, else items per second, else iterations per second.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvbench {

// Deterministic filler for inputs.
inline std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 0x9e3779b9u * (seed + 1u);
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = std::uint8_t(x);
    }
    return v;
}

}  // namespace kvbench

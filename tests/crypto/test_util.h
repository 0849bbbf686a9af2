// Helpers shared by the cryptography tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypto/cpu.h"

using Bytes = std::vector<std::uint8_t>;

// Reads pairs of hex digits of either case into bytes and skips every other character, so "0a 0B"
// gives {0x0a, 0x0b}; a trailing lone digit stays in hi and is never written out.
inline Bytes hex(const std::string& s) {
    Bytes out;
    int hi = -1;
    for (char ch : s) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;  // spaces separate groups
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Writes each byte as two lowercase digits, high nibble first, so {0xA5} gives "a5".
inline std::string tohex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string tohex(const Bytes& b) { return tohex(b.data(), b.size()); }

// Copies the characters as bytes, without a terminating zero.
inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Runs a test on each code path: everything the processor offers, all but
// AVX-512, and the portable code.
class AllPaths : public ::testing::TestWithParam<SoftCpuPath> {
protected:
    // The path is set before each test body, and TearDown puts Native back so later suites do not
    // inherit this parameter's path.
    void SetUp() override { soft_cpu_set_path(GetParam()); }
    void TearDown() override { soft_cpu_set_path(SoftCpuPath::Native); }
};

// Gives each parameter its test-name suffix; the return after the switch covers a value outside
// the three cases.
inline std::string PathName(const ::testing::TestParamInfo<SoftCpuPath>& info) {
    switch (info.param) {
        case SoftCpuPath::Native:
            return "native";
        case SoftCpuPath::NoAvx512:
            return "no_avx512";
        case SoftCpuPath::Portable:
            return "portable";
    }
    return "unknown";
}

// Runs every test of Suite three times, once per path, each named through PathName.
#define INSTANTIATE_ALL_PATHS(Suite)                                                          \
    INSTANTIATE_TEST_SUITE_P(                                                                 \
        Paths, Suite,                                                                         \
        ::testing::Values(SoftCpuPath::Native, SoftCpuPath::NoAvx512, SoftCpuPath::Portable), \
        PathName)

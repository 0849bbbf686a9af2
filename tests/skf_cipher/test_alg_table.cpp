// The cipher identifiers' tables: key lengths, block sizes, where each runs,
// the token's mode codes for both chip operating systems and the version
// test that chooses between them.
#include <gtest/gtest.h>

#include "cipher/devfunc_cipher.h"

namespace {

using skf::CipherDir;

// Each row pairs an identifier with its expected key length, block size and token flag; identifier
// 5 is one no cipher knows, and it is still expected to report a 16-byte key and block and no
// token.
TEST(CipherTable, KeyLengthsAndBlocks) {
    struct Row {
        ULONG alg;
        ULONG key;
        ULONG block;
        // True only for the SM4, SM1 and SSF33 rows, which IsTokenCipher must report as running on
        // the token.
        bool token;
    } rows[] = {{SGD_DES_ECB, 8, 8, false},        {SGD_DES_ECB_ALT, 8, 8, false},
                {SGD_DES_MAC, 8, 8, false},        {SGD_DES3_CBC, 16, 8, false},
                {SGD_DES3_3KEY_MAC, 24, 8, false}, {SGD_AES128_ECB, 16, 16, false},
                {SGD_AES192_CBC, 24, 16, false},   {SGD_AES256_MAC, 32, 16, false},
                {SGD_SM4_ECB, 16, 16, true},       {SGD_SM1_MAC, 16, 16, true},
                {SGD_SSF33_CBC, 16, 16, true},     {5, 16, 16, false}};
    for (const Row& r : rows) {
        // Printing the identifier in hex names the failing row, since one loop checks every row.
        EXPECT_EQ(skf::SymmKeyLen(r.alg), r.key) << std::hex << r.alg;
        EXPECT_EQ(skf::SymmBlockSize(r.alg), r.block) << std::hex << r.alg;
        EXPECT_EQ(skf::IsTokenCipher(r.alg), r.token) << std::hex << r.alg;
    }
}

// The rows fit reading the four bytes as one big-endian word above 0x03000020: 0x03000021 counts
// as newer, while 0x02FFFFFF counts as older despite its high lower bytes.
TEST(CipherTable, VersionWordChoosesTheCodeSet) {
    struct Row {
        BYTE v[4];
        ULONG newer;
    } rows[] = {{{0x03, 0x00, 0x00, 0x20}, 0}, {{0x03, 0x00, 0x00, 0x21}, 1},
                {{0x04, 0x00, 0x00, 0x00}, 1}, {{0x02, 0xFF, 0xFF, 0xFF}, 0},
                {{0x03, 0x00, 0x01, 0x00}, 1}, {{0x03, 0x01, 0x80, 0x00}, 1}};
    for (const Row& r : rows) EXPECT_EQ(skf::CosVersionIsNewer(r.v), r.newer);
}

// MAC identifiers get -1 for both decrypt codes because they only encrypt, and AES gets -1
// everywhere because it is not a token cipher.
TEST(CipherTable, TokenModeCodes) {
    // Encrypt newer, encrypt older, decrypt newer, decrypt older; -1 refused.
    struct Row {
        ULONG alg;
        int codes[4];
    } rows[] = {
        {SGD_SM1_ECB, {0x00, 0x00, 0x80, 0x01}},   {SGD_SM1_CBC, {0x10, 0x14, 0x90, 0x05}},
        {SGD_SM1_MAC, {0x10, 0x14, -1, -1}},       {SGD_SSF33_ECB, {0x04, 0x40, 0x84, 0x41}},
        {SGD_SSF33_CBC, {0x14, 0x44, 0x94, 0x45}}, {SGD_SSF33_MAC, {0x14, 0x44, -1, -1}},
        {SGD_SM4_ECB, {0x01, 0x10, 0x81, 0x11}},   {SGD_SM4_CBC, {0x11, 0x14, 0x91, 0x19}},
        {SGD_SM4_MAC, {0x11, 0x14, -1, -1}},       {SGD_AES128_ECB, {-1, -1, -1, -1}}};
    // Passing true as the second argument selects the newer chip system, matching the order of the
    // codes array.
    for (const Row& r : rows) {
        EXPECT_EQ(skf::TokenModeCode(r.alg, true, CipherDir::Encrypt), r.codes[0])
            << std::hex << r.alg;
        EXPECT_EQ(skf::TokenModeCode(r.alg, false, CipherDir::Encrypt), r.codes[1])
            << std::hex << r.alg;
        EXPECT_EQ(skf::TokenModeCode(r.alg, true, CipherDir::Decrypt), r.codes[2])
            << std::hex << r.alg;
        EXPECT_EQ(skf::TokenModeCode(r.alg, false, CipherDir::Decrypt), r.codes[3])
            << std::hex << r.alg;
    }
}

}  // namespace

// The cipher identifiers of the library: key length and block size of a
// session key, which identifiers run on the token, the token's mode codes
// for the newer and the older chip operating system, and the version test
// that tells the two apart.
#include "cipher/devfunc_cipher.h"
#include "keys/blob_codec.h"

namespace skf {

ULONG SymmKeyLen(ULONG algId) { return SessionKeyLength(algId); }

ULONG SymmBlockSize(ULONG algId) {
    switch (algId) {
        case SGD_DES_ECB_ALT:
        case SGD_DES_ECB:
        case SGD_DES_CBC:
        case SGD_DES_MAC:
        case SGD_DES3_ECB:
        case SGD_DES3_CBC:
        case SGD_DES3_MAC:
        case SGD_DES3_3KEY_ECB:
        case SGD_DES3_3KEY_CBC:
        case SGD_DES3_3KEY_MAC:
            return 8;
        default:
            return 16;
    }
}

bool IsTokenCipher(ULONG algId) {
    switch (algId) {
        case SGD_SM1_ECB:
        case SGD_SM1_CBC:
        case SGD_SM1_MAC:
        case SGD_SSF33_ECB:
        case SGD_SSF33_CBC:
        case SGD_SSF33_MAC:
        case SGD_SM4_ECB:
        case SGD_SM4_CBC:
        case SGD_SM4_MAC:
            return true;
        default:
            return false;
    }
}

int TokenModeCode(ULONG algId, bool newCos, CipherDir dir) {
    // Columns: encrypt newer, encrypt older, decrypt newer, decrypt older.
    struct Row {
        ULONG alg;
        int code[4];
    };
    static constexpr Row kRows[] = {
        {SGD_SM1_ECB, {0x00, 0x00, 0x80, 0x01}},   {SGD_SM1_CBC, {0x10, 0x14, 0x90, 0x05}},
        {SGD_SM1_MAC, {0x10, 0x14, -1, -1}},       {SGD_SSF33_ECB, {0x04, 0x40, 0x84, 0x41}},
        {SGD_SSF33_CBC, {0x14, 0x44, 0x94, 0x45}}, {SGD_SSF33_MAC, {0x14, 0x44, -1, -1}},
        {SGD_SM4_ECB, {0x01, 0x10, 0x81, 0x11}},   {SGD_SM4_CBC, {0x11, 0x14, 0x91, 0x19}},
        {SGD_SM4_MAC, {0x11, 0x14, -1, -1}},
    };
    if (dir == CipherDir::None) return -1;
    const int col = (dir == CipherDir::Decrypt ? 2 : 0) + (newCos ? 0 : 1);
    for (const Row& r : kRows)
        if (r.alg == algId) return r.code[col];
    return -1;
}

ULONG CosVersionIsNewer(const BYTE version[4]) {
    static constexpr BYTE kBase[4] = {0x03, 0x00, 0x00, 0x20};
    for (int i = 0; i < 4; ++i) {
        if (version[i] != kBase[i]) return version[i] > kBase[i] ? 1 : 0;
    }
    return 0;
}

}  // namespace skf

// The token's private-key operations as command series, shared by the key
// objects (keyobj/tokenkey.cpp) and by whatever else must use a key the
// token keeps (the store's check of a key a cut import left, for one). The
// caller holds the token (its DeviceMutex) and has selected the
// application; each operation selects its key file itself.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "KV_HD_Ulvar7/link/internal.h"

namespace ukkeys {

// A command without answer data: the header bytes, then Lc and the data
// when there is data. The command and answer buffers are wiped (they may
// carry key material). 0 or the token error (traced).
uint32_t SendCommand(UkTokenContext* t, std::initializer_list<uint8_t> head,
                     const uint8_t* data = nullptr, uint32_t n = 0);
// Selects key file `type index` (traced on failure).
uint32_t SelectKeyFile(UkTokenContext* t, uint8_t type, uint8_t index);

// The raw RSA private operation of key file 03 `index` on a k-byte block
// (k 128 or 256) into out (k bytes): 0 or the token error.
uint32_t RsaPrivateOnToken(UkTokenContext* t, uint8_t index, uint32_t k, const uint8_t* block,
                           uint8_t* out);
// The SM2 signature of a 32-byte digest with key file 12 `index`: r || s
// into sig (64 bytes). 0 or the token error.
uint32_t Sm2SignOnToken(UkTokenContext* t, uint8_t index, const uint8_t* digest, uint8_t* sig);

}  // namespace ukkeys

// SKF key blobs of the device layer's key objects (shared by its files).
#pragma once

#include <cstdint>
#include <memory>

#include "BrenvoCSP/csp_records.h"

// The RSA public key of a key object: its own when the provider holds it
// (with its exponent, 65537 when none is kept), else the container's key
// of that slot. false when it cannot be had or is out of bounds.
bool CspKeyRsaPublicBlob(CspContainerInfo* info, const CspKeyObj* key, BOOL signFlag,
                         RSAPUBLICKEYBLOB* blob);
bool CspKeyEccPublicBlob(CspContainerInfo* info, const CspKeyObj* key, BOOL signFlag,
                         ECCPUBLICKEYBLOB* blob);

// A zeroed ECCCIPHERBLOB with room for cipherLen cipher bytes, or null.
std::unique_ptr<std::uint8_t[]> CspAllocCipherBlob(std::uint32_t cipherLen);
// 04 || x || y || C || hash (len > 96) into a blob with room for len - 97
// cipher bytes.
void CspSm2CipherToBlob(const std::uint8_t* cipher, std::uint32_t len, ECCCIPHERBLOB* blob);

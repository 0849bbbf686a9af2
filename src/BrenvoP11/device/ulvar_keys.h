// The token binding's key-pair steps below the CDevLib operations: the
// enveloped import, the software SM2 pair, and the opening of a key's
// container for the private- and public-key operations.
#pragma once

#include "BrenvoSKF/include/skf_api.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"

namespace p11keys {

// The enveloped import of a whole key into a pair of the context's import
// container under the token's cross-process lock (SKF_LockDev, 5000 ms):
// SM2 both blobs (ECCPUBLICKEYBLOB, ECCPRIVATEKEYBLOB), RSA the private blob
// (RsaPriKeyBlob). The key is wrapped under the signing key the container
// holds, which stays until the token switches to the new key; a signing
// pair's import into a container without one generates it first.
CK_RV dev_ImportKeyPair(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType, bool encryptionPair,
                        const void* pubBlob, CK_ULONG pubLen, const void* priBlob, CK_ULONG priLen);
// The same without the lock.
CK_RV dev_ImportKeyPair_NoDevLock(CUlvarDev& dev, DevTokenCtx* ctx, CK_KEY_TYPE keyType,
                                  bool encryptionPair, const void* pubBlob, CK_ULONG pubLen,
                                  const void* priBlob, CK_ULONG priLen);
// An SM2 pair made in software as SKF blobs; 0 or NTE_FAIL (0x80090020).
CK_RV dev_GenExtECCKey(ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri);
// Finds the key's container by the reference's index, opens the token
// application and the container (handle and type in the context); the
// caller closes both with CloseKeyContainer.
CK_RV AsymKeyInit(CUlvarDev& dev, DevTokenCtx* ctx, CK_ULONG ref, HCONTAINER* container);
void CloseKeyContainer(CUlvarDev& dev, DevTokenCtx* ctx);

}  // namespace p11keys

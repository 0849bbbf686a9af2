/*
 * The SKF library's entries of the suite's own: exported for the suite's
 * provider and PKCS #11 library beside the 94 functions of skf_api.h, and
 * never part of that interface. A program that follows skf_api.h meets none
 * of them. Bound by name at run time like the others (kv::skf::SuiteEntry).
 *
 * Each line is SKF_SUITE_FN(export name, (parameters)); the library's linker
 * version script is made from these lines too.
 */
#ifndef KV_SKF_SUITE_H
#define KV_SKF_SUITE_H

#include "skf_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * SKFEX_GenImportWrapKey(hContainer, ulAlgId, ulBitsLen, pbBlob, pulBlobLen)
 *
 * The key that wraps one import of a signature pair into a container whose
 * signature pair holds no key. ulAlgId SGD_RSA with ulBitsLen 1024 or 2048,
 * or SGD_SM2_1 with ulBitsLen 256: the token generates a pair into the
 * signature pair's own key files, and no container record counts it, so the
 * pair stays empty for every handle and every program. pbBlob receives its
 * public key (RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB); *pulBlobLen is the room
 * in, the blob's length out (SAR_BUFFER_TOO_SMALL with the length needed).
 *
 * Only the next SKF_ImportRSAKeyPair or SKF_ImportECCKeyPair on this handle
 * with the import switch on (SKF_ImportSignKeyPairOn) unwraps with it; the
 * imported key takes the pair's files and is counted with the record's last
 * command. That import ends the wrapping key whatever its result, and so do
 * a key-pair generation on the handle, the handle's close, and this call
 * with ulAlgId 0 (which does nothing else). A signature pair that holds a
 * key refuses it (SAR_FAIL): the caller wraps under that key.
 */
/*
 * SKFEX_CloseDevAtStop(hDev)
 *
 * For a library of the suite whose stop (its unload, or the process's end)
 * closes the device handles it left open, with no call of its own inside:
 * closes hDev and every handle made under it, as SKF_DisConnectDev does,
 * but never waits for the token's lock, which another process, or a thread
 * of the host between its calls, may hold for as long as it likes; nor does
 * it refuse a locked handle. Levels of SKF_LockDev that the calling thread
 * holds through hDev are given back; those of another thread stay that
 * thread's. Closing sends nothing to the token. A call of another thread
 * still inside on one of these handles finishes on its records, and the
 * token is closed when it returns. SAR_OK, or SAR_INVALIDHANDLEERR when hDev
 * is no open device handle.
 */
#define SKF_SUITE_FN(name, params) \
    SKF_EXPORT ULONG name params;  \
    typedef ULONG(*PFN_##name) params;
// clang-format off
SKF_SUITE_FN(SKFEX_GenImportWrapKey, (HCONTAINER hContainer, ULONG ulAlgId, ULONG ulBitsLen, BYTE *pbBlob, ULONG *pulBlobLen))
SKF_SUITE_FN(SKFEX_CloseDevAtStop, (DEVHANDLE hDev))
// clang-format on
#undef SKF_SUITE_FN

#ifdef __cplusplus
}
#endif

#endif /* KV_SKF_SUITE_H */

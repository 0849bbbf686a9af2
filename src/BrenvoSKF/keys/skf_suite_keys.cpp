// The suite's own key entry (include/skf_suite.h): the key that wraps one
// signature-pair import into an empty signature pair. Exported beside the
// dispatch table's shells, in the same frame as the other validation
// functions.
#include "core/listener.h"
#include "keys/blob_codec.h"
#include "keys/container_keys.h"
#include "platform/library_life.h"
#include "skf_suite.h"

namespace {

ULONG iSKFEX_GenImportWrapKey(HCONTAINER hContainer, ULONG ulAlgId, ULONG ulBitsLen, BYTE* pbBlob,
                              ULONG* pulBlobLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x], ulBitsLen:[%d]", hContainer, ulAlgId,
               ulBitsLen);
    if (ulAlgId == 0) {
        con->wrapKeyLen = 0;  // a wrapping key asked for and not used ends here
        SKF_MODLOG_END();
        return SAR_OK;
    }
    SKF_CHECK_ARG(pbBlob);
    SKF_CHECK_ARG(pulBlobLen);
    ULONG need = 0;
    if (ulAlgId == SGD_RSA && (ulBitsLen == 1024 || ulBitsLen == 2048)) {
        need = sizeof(RSAPUBLICKEYBLOB);
    } else if (ulAlgId == SGD_SM2_1 && ulBitsLen == 256) {
        need = sizeof(ECCPUBLICKEYBLOB);
    } else {
        SKF_MODLOG(LOG_ERROR, "not support alg [%#x] bits [%d]", ulAlgId, ulBitsLen);
        return SAR_INVALIDPARAMERR;
    }
    if (*pulBlobLen < need) {
        *pulBlobLen = need;
        return SAR_BUFFER_TOO_SMALL;
    }
    ULONG rv = skf::DF_GenImportWrapKey(con, ulAlgId, ulBitsLen, pbBlob);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenImportWrapKey ERR", rv);
    *pulBlobLen = need;
    SKF_MODLOG_HEX("pbBlob", pbBlob, need);
    SKF_MODLOG_END();
    return SAR_OK;
}

}  // namespace

extern "C" SKF_EXPORT ULONG SKFEX_GenImportWrapKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                   ULONG ulBitsLen, BYTE* pbBlob,
                                                   ULONG* pulBlobLen) {
    const kv::plat::HostCall call;
    if (!call) return SAR_FAIL;
    skf::AwaitFirstListing();
    return iSKFEX_GenImportWrapKey(hContainer, ulAlgId, ulBitsLen, pbBlob, pulBlobLen);
}

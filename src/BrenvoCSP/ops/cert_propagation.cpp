// Certificates written through KP_CERTIFICATE: the token, the user's "My"
// store (RSA certificates, with the key-provider property), the settings
// that replace older certificates, and the notice to the management tool.
#include <cstring>
#include <string>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/notify_socket.h"
#include "platform/cert_store.h"

bool AddCertToMyStore(const char* containerName, std::uint32_t keySpec, const std::uint8_t* cert,
                      std::uint32_t len) {
    if (!containerName || !cert || len == 0) return false;
    kv::plat::CertKeyProvInfo prov;
    // The container name as the provider holds it (UTF-8), at most 256
    // characters.
    prov.containerName.assign(containerName, strnlen(containerName, 256));
    prov.providerName = kCspNameAnsi;
    prov.provType = PROV_RSA_FULL;
    prov.flags = 0;
    prov.keySpec = keySpec;
    kv::plat::CertStore store;
    return store.AddReplace(cert, len, &prov);
}

void NotifyClientCertImported() {
    // Nothing when no tool listens; the sender never waits long.
    const int rv = kv::notify::SendToTool(ID_CERT_IMPORTED, 0);
    if (rv != 0) CspTraceFail("---->NotifyClientCertImported, no tool : ", std::uint32_t(rv));
}

std::uint32_t CspWriteKeyCertificate(CspProvCtx* ctx, CspKeyObj* key, const std::uint8_t* pbData) {
    if (!CspIsRsaKeyPair(key->algId) && !CspIsSm2KeyPair(key->algId)) {
        CspTrace("---->NTE_BAD_TYPE(KP_CERTIFICATE).....\n");
        return NTE_BAD_TYPE;
    }
    if (key->sessionFlag != 0) return NTE_BAD_KEY;
    // A DER SEQUENCE with a two-byte length: 30 82 hi lo, at most 2048
    // bytes in all.
    if (pbData[0] != 0x30 || pbData[1] != 0x82) {
        CspTrace("---->NTE_BAD_DATA(KP_CERTIFICATE).....\n");
        return NTE_BAD_DATA;
    }
    const std::uint32_t len = ((std::uint32_t(pbData[2]) << 8) | pbData[3]) + 4;
    if (len > 2048) {
        CspTrace("---->NTE_BAD_DATA(KP_CERTIFICATE).....\n");
        return NTE_BAD_DATA;
    }
    std::uint32_t rv = uk_VerifyUserPin(ctx, true);
    if (rv != 0) {
        CspTrace("----->uk_VerifyUserPin......\n");
        return rv;
    }
    rv = dev_WriteCert(&ctx->info, key, pbData, len);
    if (rv != 0) {
        CspTrace("---->dev_WriteCert(KP_CERTIFICATE).....\n");
        return rv;
    }
    if (CspIsRsaKeyPair(key->algId))
        AddCertToMyStore(ctx->containerName,
                         key->algId == CALG_RSA_KEYX ? AT_KEYEXCHANGE : AT_SIGNATURE, pbData, len);
    if (!ctx->info.hApp) {
        CspTrace("---->App Handle Is Null \n");
    } else if (ctx->info.certoverwrite == 1) {
        DeleteOtherContWithSameCert(&ctx->info, ctx->containerName, nullptr, 0);
    } else if (ctx->info.certdnoverwrite == 1) {
        DeleteOtherContWithSameCert(&ctx->info, ctx->containerName, pbData, len);
    }
    if (CspIsSm2KeyPair(key->algId)) {
        rv = dev_ImportSM2PubKeyFromCert(&ctx->info, key, pbData, len);
        if (rv != 0) {
            CspTrace("---->dev_ImportSM2PubKeyFromCert(KP_CERTIFICATE).....\n");
            return rv;
        }
    }
    NotifyClientCertImported();
    return 0;
}

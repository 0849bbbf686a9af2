// Provider parameters: what CPGetProvParam answers and CPSetProvParam takes.
#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "platform/memory.h"

namespace {

// One row of the algorithm table: bits feeds PP_ENUMALGS, while def, min and max feed the three
// length fields of PP_ENUMALGS_EX; name and longName are copied with their terminators.
struct AlgRow {
    std::uint32_t id;
    const char* name;
    const char* longName;
    std::uint32_t bits, def, min, max;
};

// The enumeration cursors index this table directly and uk_GetProvParam bounds them with the
// literal 18, so adding or removing a row here needs that bound changed too.
constexpr AlgRow kAlgs[18] = {
    {0x6801, "RC4", "RC4", 128, 128, 40, 128},
    {0x6601, "DES", "DES", 56, 56, 56, 56},
    {0x6603, "3DES", "3DES", 168, 168, 168, 168},
    {0x6609, "3DES_112", "3DES_112", 168, 168, 168, 168},
    {0x8003, "MD5", "MD5", 128, 128, 128, 128},
    {0x8004, "SHA1", "SHA1", 160, 160, 160, 160},
    {0x800C, "SHA256", "SHA-256", 256, 256, 256, 256},
    {0x8008, "SSL3 SHAMD5", "SSL3 SHAMD5", 288, 288, 288, 288},
    {0xA400, "RSA_KEYX", "RSA_KEYX", 1024, 1024, 1024, 2048},
    {0x2400, "RSA_SIGN", "RSA_SIGN", 1024, 1024, 1024, 2048},
    {0x6611, "AES", "AES", 128, 128, 128, 128},
    {0x660E, "AES_128", "AES_128", 128, 128, 128, 128},
    {0x660F, "AES_192", "AES_192", 192, 192, 192, 192},
    {0x6610, "AES_256", "AES_256", 256, 256, 256, 256},
    {0xBE00, "SM2_KEYX", "SM2_KEYX", 256, 256, 256, 256},
    {0x3E00, "SM2_SIGN", "SM2_SIGN", 256, 256, 256, 256},
    {0x800F, "SM3", "SM3", 256, 256, 256, 256},
    {0x6666, "SM1", "SM1", 128, 128, 128, 128},
};

// The common rule for an answer of fixed size.
std::uint32_t Answer(const void* value, std::uint32_t size, std::uint8_t* pbData,
                     std::uint32_t* pcbDataLen) {
    // A null buffer is a size query: only the needed size is reported and nothing is read from
    // value.
    if (!pbData) {
        *pcbDataLen = size;
        return 0;
    }
    // When the buffer is short, *pcbDataLen keeps the caller's value rather than the needed size,
    // so the caller learns the size only through a query with a null buffer.
    if (*pcbDataLen < size) return NTE_BUFFER_TOO_SMALL;
    std::memcpy(pbData, value, size);
    *pcbDataLen = size;
    return 0;
}
// The value is copied as four bytes in host byte order.
std::uint32_t AnswerDword(std::uint32_t v, std::uint8_t* pbData, std::uint32_t* pcbDataLen) {
    return Answer(&v, 4, pbData, pcbDataLen);
}

}  // namespace

std::uint32_t uk_GetProvParam(HCRYPTPROV hProv, std::uint32_t dwParam, std::uint8_t* pbData,
                              std::uint32_t* pcbDataLen, std::uint32_t dwFlags) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    switch (dwParam) {
        case PP_ENUMALGS:
        case PP_ENUMALGS_EX: {
            const bool ex = dwParam == PP_ENUMALGS_EX;
            // Each context keeps one cursor per enumeration, so interleaving PP_ENUMALGS and
            // PP_ENUMALGS_EX calls does not disturb either.
            std::uint32_t& pos = ex ? ctx->posEnumAlgsEx : ctx->posEnumAlgs;
            // CRYPT_FIRST resets the cursor even on a size query; after 18 rows have been copied
            // the cursor stands at 18 and every later call answers ERROR_NO_MORE_ITEMS until the
            // next CRYPT_FIRST.
            if (dwFlags & CRYPT_FIRST) pos = 0;
            if (pos >= 18) return ERROR_NO_MORE_ITEMS;
            const AlgRow& r = kAlgs[pos];
            std::uint32_t rv;
            if (ex) {
                PROV_ENUMALGS_EX e;
                // Zeroing first leaves the bytes after each name's terminator, and any padding, as
                // zeros in the answer.
                std::memset(&e, 0, sizeof e);
                e.aiAlgid = r.id;
                e.dwDefaultLen = r.def;
                e.dwMinLen = r.min;
                e.dwMaxLen = r.max;
                e.dwProtocols = 0x3F;
                e.dwNameLen = std::uint32_t(std::strlen(r.name) + 1);
                std::memcpy(e.szName, r.name, e.dwNameLen);
                e.dwLongNameLen = std::uint32_t(std::strlen(r.longName) + 1);
                std::memcpy(e.szLongName, r.longName, e.dwLongNameLen);
                rv = Answer(&e, sizeof e, pbData, pcbDataLen);
            } else {
                PROV_ENUMALGS e;
                std::memset(&e, 0, sizeof e);
                e.aiAlgid = r.id;
                e.dwBitLen = r.bits;
                e.dwNameLen = std::uint32_t(std::strlen(r.name) + 1);
                std::memcpy(e.szName, r.name, e.dwNameLen);
                rv = Answer(&e, sizeof e, pbData, pcbDataLen);
            }
            // The cursor moves only after a row was actually copied, so a size query or a
            // too-small buffer gets the same row again on the next call.
            if (rv == 0 && pbData) ++pos;
            return rv;
        }
        case PP_ENUMCONTAINERS: {
            if (dwFlags & CRYPT_FIRST) ctx->posEnumConts = 0;
            // The size query always answers 128, the most a name may take, without asking the
            // device.
            if (!pbData) {
                *pcbDataLen = 128;
                return 0;
            }
            // One byte beyond the 128 the name may use keeps strnlen bounded and the copied string
            // terminated.
            char name[129] = {};
            const std::uint32_t rv = dev_GetContainer(name, ctx->posEnumConts);
            if (rv != 0) {
                // Running out of containers is the normal end of the enumeration and is returned
                // without a trace.
                if (rv != ERROR_NO_MORE_ITEMS) CspTraceFail("---->dev_GetContainer....\n", rv);
                return rv;
            }
            const std::uint32_t len = std::uint32_t(strnlen(name, 128));
            // Unlike Answer, the buffer only has to hold this name and its terminator, and on
            // success the reported size is 128 again.
            if (*pcbDataLen < len + 1) return NTE_BUFFER_TOO_SMALL;
            std::memcpy(pbData, name, len + 1);
            *pcbDataLen = 128;
            ++ctx->posEnumConts;
            return 0;
        }
        case PP_IMPTYPE:
            return AnswerDword(3, pbData, pcbDataLen);
        case PP_NAME:
            return Answer(kCspNameAnsi, std::uint32_t(std::strlen(kCspNameAnsi) + 1), pbData,
                          pcbDataLen);
        case PP_VERSION:
            return AnswerDword(0x200, pbData, pcbDataLen);
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER: {
            // The length is capped at 127 so that, with the terminator, the answer never exceeds
            // the 128-byte field.
            const std::uint32_t len =
                std::uint32_t(strnlen(ctx->containerName, sizeof ctx->containerName - 1));
            return Answer(ctx->containerName, len + 1, pbData, pcbDataLen);
        }
        case PP_KEYSET_SEC_DESCR: {
            std::uint8_t sd[40] = {0x01, 0x00, 0x04, 0x00};
            return Answer(sd, sizeof sd, pbData, pcbDataLen);
        }
        case PP_PROVTYPE:
        case PP_KEYSTORAGE:
            return AnswerDword(1, pbData, pcbDataLen);
        case PP_SIG_KEYSIZE_INC:
        case PP_KEYX_KEYSIZE_INC:
            return AnswerDword(1024, pbData, pcbDataLen);
        // These two succeed without writing pbData or changing *pcbDataLen.
        case PP_USE_HARDWARE_RNG:
        case PP_ENUMEX_SIGNING_PROT:
            return 0;
        case PP_KEYSPEC:
            return AnswerDword(3, pbData, pcbDataLen);
        case PP_VENDOR_TOKEN_COUNT: {
            NameList toks;
            // A failed token enumeration becomes ERROR_ENUM_FAILED whatever the device layer
            // returned; only the count of names is answered.
            if (EnumToken(&toks) != 0) return ERROR_ENUM_FAILED;
            return AnswerDword(std::uint32_t(toks.names.size()), pbData, pcbDataLen);
        }
        case PP_VENDOR_TOKEN_SN: {
            char sn[33] = {};
            // dwFlags goes to the device layer unchanged rather than being read as enumeration
            // flags; sn has room for 32 characters and a terminator.
            const std::uint32_t rv = dev_GetDevSn(dwFlags, sn);
            if (rv != 0) {
                CspTraceFail("---->dev_GetDevSn....\n", rv);
                return rv;
            }
            const std::uint32_t len = std::uint32_t(strnlen(sn, 32));
            // The size query counts the terminator, while after a copy *pcbDataLen holds the
            // length without it.
            if (!pbData) {
                *pcbDataLen = len + 1;
                return 0;
            }
            if (*pcbDataLen < len + 1) return NTE_BUFFER_TOO_SMALL;
            std::memcpy(pbData, sn, len + 1);
            *pcbDataLen = len;
            return 0;
        }
        case PP_VENDOR_CERT_COUNT: {
            std::uint32_t count = 0;
            const std::uint32_t rv = dev_GetDevCertCt(dwFlags, &count);
            if (rv != 0) {
                CspTraceFail("---->dev_GetDevCertCt....\n", rv);
                return rv;
            }
            return AnswerDword(count, pbData, pcbDataLen);
        }
        default:
            return NTE_BAD_TYPE;
    }
}

std::uint32_t uk_SetProvParam(HCRYPTPROV hProv, std::uint32_t dwParam, const std::uint8_t* pbData) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    if (dwParam == PP_CLIENT_HWND) {
        // A null pbData clears the stored window handle to 0; otherwise a handle-sized value is
        // read from pbData.
        CSP_HWND w = 0;
        if (pbData) std::memcpy(&w, pbData, sizeof w);
        ctx->clientWnd = w;
        return 0;
    }
    // Both PIN parameters end up in the context's single PIN field.
    if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN) return NTE_BAD_TYPE;
    CspContainerInfo* info = &ctx->info;
    // A null pbData forgets the context's PIN only; the shared cache entry is left as it was.
    if (!pbData) {
        kv::plat::SecureWipe(info->pin, sizeof info->pin);
        info->pinLen = 0;
        return 0;
    }
    const char* pin = reinterpret_cast<const char*>(pbData);
    // Reading at most 17 bytes tells a PIN longer than 16 characters apart without needing a
    // terminator within it: 6 to 16 characters pass, while 5 or 17 give NTE_BAD_DATA.
    const std::size_t len = strnlen(pin, 17);
    if (len < 6 || len > 16) return NTE_BAD_DATA;
    // The zeroed 17-byte copy gives dev_Login a terminated string even when pbData has no
    // terminator right after the PIN.
    char copy[17] = {};
    std::memcpy(copy, pin, len);
    const std::uint32_t rv = dev_Login(info->hApp, copy);
    // A PIN the token refuses is not kept: the context's PIN is emptied and that empty value is
    // written to the cache, replacing any PIN cached for this application.
    if (rv != 0) {
        kv::plat::SecureWipe(info->pin, sizeof info->pin);
        info->pinLen = 0;
        CspPinCache_Store(info);
        CspTrace("---->dev_Login....\n");
        kv::plat::SecureWipe(copy, sizeof copy);
        return rv;
    }
    // Only a PIN the token has accepted is stored, zero-padded, and then cached with the current
    // tick.
    std::memset(info->pin, 0, sizeof info->pin);
    std::memcpy(info->pin, copy, len);
    info->pinLen = std::uint32_t(len);
    kv::plat::SecureWipe(copy, sizeof copy);
    CspPinCache_Store(info);
    return 0;
}

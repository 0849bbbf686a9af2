/*
 * Provides the logging helpers behind the AGENT_* macros and the translation of implementation
 * results into Cryptoki codes. Dump writes a hex dump at debug level. DumpLength writes the same
 * header without the bytes, and Template, Output and OutHandle build on these two for templates,
 * output buffers and output handles. Every line carries the calling function's name and the source
 * file and line. StandardResult maps vendor-range results down to standard codes, so a caller
 * never sees a vendor-defined value.
 */
#include "export/export_log.h"

#include <cstdio>

#include "include/p11_vendor.h"
#include "object/key_object.h"

namespace p11::exp {
namespace {

// Every line from this layer goes to the agent log's path and tag, the same pair the AGENT_LOG
// macro uses.
const char* const kPath = ::p11::log::kAgentPath;
const char* const kTag = ::p11::log::kAgentTag;

// CKA_VALUE and the private-key parts count as secret, so Template shows them by length only.
bool Secret(CK_ATTRIBUTE_TYPE type) { return type == CKA_VALUE || IsPrivateKeyPart(type); }

}  // namespace

void Dump(const char* fn, const char* label, const void* data, CK_ULONG length, const char* file,
          int line) {
    // A null buffer or a zero length writes nothing at all, not even the header.
    if (data == nullptr || length == 0) return;
    // CK_UNAVAILABLE_INFORMATION is not a real length, so the bytes are not dumped, to avoid
    // reading that far past the buffer. Only the header appears.
    if (length == CK_UNAVAILABLE_INFORMATION) {
        DumpLength(fn, label, data, length, file, line);
        return;
    }
    ::p11::log::PrintHex(LOG_DEBUG, kPath, kTag, data, length, "[%s] %s(%lu) (%s:%d)", fn, label,
                         length, file, line);
}

void DumpLength(const char* fn, const char* label, const void* data, CK_ULONG length,
                const char* file, int line) {
    if (data == nullptr || length == 0) return;
    ::p11::log::Print(LOG_DEBUG, kPath, kTag, "[%s] %s(%lu) (%s:%d)", fn, label, length, file,
                      line);
}

void Template(const char* fn, const char* name, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
              bool withValues, const char* file, int line) {
    // The type lines are info level, so the whole loop is skipped when info is disabled. That also
    // skips the value dumps.
    if (tmpl == nullptr || !::p11::log::Enabled(LOG_INFO)) return;
    // The label includes the index. With an overlong name, snprintf truncates it to 95 characters
    // instead of overrunning.
    char label[96];
    for (CK_ULONG i = 0; i < count; ++i) {
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s[%lu].type(%s) (%s:%d)", fn, name, i,
                          GetCKAName(tmpl[i].type), file, line);
        // With withValues false, only the attribute types are logged, for templates whose values
        // should not be shown.
        if (!withValues) continue;
        std::snprintf(label, sizeof label, "%s[%lu].pValue", name, i);
        // Secret attributes are shown by their ulValueLen alone. Every other value gets the full
        // hex dump, and Dump still skips null pValue buffers.
        if (Secret(tmpl[i].type))
            DumpLength(fn, label, tmpl[i].pValue, tmpl[i].ulValueLen, file, line);
        else
            Dump(fn, label, tmpl[i].pValue, tmpl[i].ulValueLen, file, line);
    }
}

void Output(const char* fn, const char* lenName, const char* label, const void* data,
            const CK_ULONG* length, bool withBytes, const char* file, int line) {
    // A null length pointer is reported by the length argument's name, since there is no stored
    // length to show.
    if (length == nullptr) {
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s(null) (%s:%d)", fn, lenName, file, line);
        return;
    }
    // withBytes selects a full dump (AGENT_OUT) or a length-only line (AGENT_OUT_LEN) for outputs
    // such as secret data.
    if (withBytes)
        Dump(fn, label, data, *length, file, line);
    else
        DumpLength(fn, label, data, *length, file, line);
}

void OutHandle(const char* fn, const char* name, const CK_ULONG* handle, const char* file,
               int line) {
    // A null handle pointer logs "(null)" rather than being dereferenced.
    if (handle == nullptr)
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s(null) (%s:%d)", fn, name, file, line);
    else
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s(%#lx) (%s:%d)", fn, name, *handle, file,
                          line);
}

CK_RV StandardResult(CK_RV rv) {
    // Codes below CKR_VENDOR_DEFINED pass through unchanged; only vendor-range results are
    // translated.
    if (rv < CKR_VENDOR_DEFINED) return rv;
    // The token service's connection lost (the device library's code, with
    // or without the high bit): the token is gone for this process.
    const CK_RV low = rv & 0x7FFFFFFFUL;
    if (low == 0x20000007UL) return CKR_DEVICE_REMOVED;
    // Codes outside the SKF range fall into this branch. For example, the binding's 0xFFFFFFFF
    // masks to 0x7FFFFFFF, is neither the memory code nor a transport code, and becomes
    // CKR_FUNCTION_FAILED.
    if ((low & 0xFFFFFF00UL) != 0x0A000000UL) {
        // The binding's own failure, the device library's codes, the key
        // objects' codes. A token that could not be reached (the device
        // library's transport and service codes) is the device's error; a
        // full token its memory.
        if (low == 0x20EUL) return CKR_DEVICE_MEMORY;
        const bool transport = low == 0x200UL || low == 0x201UL || low == 0x203UL ||
                               low == 0x204UL || low == 0x205UL ||
                               (low & 0xFFFFFF00UL) == 0x20000000UL;
        return transport ? CKR_DEVICE_ERROR : CKR_FUNCTION_FAILED;
    }
    // For example, 0x8A000024 masks to 0x0A000024 and is returned as CKR_PIN_INCORRECT.
    switch (low) {          // the SKF library's codes
        case 0x0A000023UL:  // SAR_DEVICE_REMOVED
            return CKR_DEVICE_REMOVED;
        case 0x0A000001UL:  // SAR_FAIL: the token failed
        case 0x0A000002UL:  // SAR_UNKNOWNERR
        case 0x0A000004UL:  // SAR_FILEERR
        case 0x0A000007UL:  // SAR_READFILEERR
        case 0x0A000008UL:  // SAR_WRITEFILEERR
        case 0x0A00000FUL:  // SAR_TIMEOUTERR
        case 0x0A000012UL:  // SAR_GENRANDERR
        case 0x0A000015UL:  // SAR_GENRSAKEYERR
        case 0x0A00002EUL:  // SAR_APPLICATION_NOT_EXISTS
            return CKR_DEVICE_ERROR;
        case 0x0A00000EUL:  // SAR_MEMORYERR
            return CKR_HOST_MEMORY;
        case 0x0A000030UL:  // SAR_NO_ROOM
        case 0x0A000032UL:  // SAR_REACH_MAX_CONTAINER_COUNT
            return CKR_DEVICE_MEMORY;
        case 0x0A000024UL:  // SAR_PIN_INCORRECT
            return CKR_PIN_INCORRECT;
        case 0x0A000025UL:  // SAR_PIN_LOCKED
            return CKR_PIN_LOCKED;
        case 0x0A000026UL:  // SAR_PIN_INVALID
            return CKR_PIN_INVALID;
        case 0x0A000027UL:  // SAR_PIN_LEN_RANGE
            return CKR_PIN_LEN_RANGE;
        case 0x0A000028UL:  // SAR_USER_ALREADY_LOGGED_IN
            return CKR_USER_ALREADY_LOGGED_IN;
        case 0x0A000029UL:  // SAR_USER_PIN_NOT_INITIALIZED
            return CKR_USER_PIN_NOT_INITIALIZED;
        case 0x0A00002AUL:  // SAR_USER_TYPE_INVALID
            return CKR_USER_TYPE_INVALID;
        case 0x0A00002DUL:  // SAR_USER_NOT_LOGGED_IN
            return CKR_USER_NOT_LOGGED_IN;
        case 0x0A000010UL:  // SAR_INDATALENERR
            return CKR_DATA_LEN_RANGE;
        case 0x0A000011UL:  // SAR_INDATAERR
            return CKR_DATA_INVALID;
        case 0x0A000019UL:  // SAR_RSADECERR
        case 0x0A00001EUL:  // SAR_DECRYPTPADERR
            return CKR_ENCRYPTED_DATA_INVALID;
        case 0x0A00000BUL:  // SAR_MODULUSLENERR
        case 0x0A000016UL:  // SAR_RSAMODULUSLENERR
            return CKR_KEY_SIZE_RANGE;
        case 0x0A00000AUL:  // SAR_KEYUSAGEERR
            return CKR_KEY_FUNCTION_NOT_PERMITTED;
        case 0x0A000021UL:  // SAR_KEYINFOTYPEERR
            return CKR_KEY_TYPE_INCONSISTENT;
        case 0x0A000009UL:  // SAR_NAMELENERR
            return CKR_ATTRIBUTE_VALUE_INVALID;
        case 0x0A000020UL:  // SAR_BUFFER_TOO_SMALL
            return CKR_BUFFER_TOO_SMALL;
        default:  // a missing key or certificate, a refused argument, ...
            return CKR_FUNCTION_FAILED;
    }
}

}  // namespace p11::exp

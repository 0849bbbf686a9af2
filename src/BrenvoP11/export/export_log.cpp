#include "export/export_log.h"

#include <cstdio>

#include "include/p11_vendor.h"
#include "object/key_object.h"

namespace p11::exp {
namespace {

const char* const kPath = ::p11::log::kAgentPath;
const char* const kTag = ::p11::log::kAgentTag;

bool Secret(CK_ATTRIBUTE_TYPE type) { return type == CKA_VALUE || IsPrivateKeyPart(type); }

}  // namespace

void Dump(const char* fn, const char* label, const void* data, CK_ULONG length, const char* file,
          int line) {
    if (data == nullptr || length == 0) return;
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
    if (tmpl == nullptr || !::p11::log::Enabled(LOG_INFO)) return;
    char label[96];
    for (CK_ULONG i = 0; i < count; ++i) {
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s[%lu].type(%s) (%s:%d)", fn, name, i,
                          GetCKAName(tmpl[i].type), file, line);
        if (!withValues) continue;
        std::snprintf(label, sizeof label, "%s[%lu].pValue", name, i);
        if (Secret(tmpl[i].type))
            DumpLength(fn, label, tmpl[i].pValue, tmpl[i].ulValueLen, file, line);
        else
            Dump(fn, label, tmpl[i].pValue, tmpl[i].ulValueLen, file, line);
    }
}

void Output(const char* fn, const char* lenName, const char* label, const void* data,
            const CK_ULONG* length, bool withBytes, const char* file, int line) {
    if (length == nullptr) {
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s(null) (%s:%d)", fn, lenName, file, line);
        return;
    }
    if (withBytes)
        Dump(fn, label, data, *length, file, line);
    else
        DumpLength(fn, label, data, *length, file, line);
}

void OutHandle(const char* fn, const char* name, const CK_ULONG* handle, const char* file,
               int line) {
    if (handle == nullptr)
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s(null) (%s:%d)", fn, name, file, line);
    else
        ::p11::log::Print(LOG_INFO, kPath, kTag, "[%s] %s(%#lx) (%s:%d)", fn, name, *handle, file,
                          line);
}

}  // namespace p11::exp

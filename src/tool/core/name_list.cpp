/*
 * Reads the SKF library's multi-string name lists and makes token text printable. FetchNameList
 * drives a caller-supplied enumeration call twice, first for the size and then for the bytes. It
 * hands only the length the second call returned to ParseNameList, which splits the NUL-separated
 * names into the vector. ShowableText stands apart: it turns raw token bytes into valid UTF-8 for
 * display.
 */
#include "tool/core/name_list.h"

#include <cstring>
#include <memory>
#include <new>

#include "skf_api.h"
#include "tool/core/client_log.h"

namespace kv::tool {

void ParseNameList(const char* list, std::size_t len, std::size_t maxName, const char* what,
                   std::vector<std::string>& names) {
    std::size_t pos = 0;
    // The loop ends at len or at an empty name: for "ab\0cd\0\0" with len 7 the names are "ab" and
    // "cd", and it stops at offset 6; a last name with no NUL inside len runs to len.
    while (pos < len && list[pos] != '\0') {
        const void* nul = std::memchr(list + pos, 0, len - pos);
        std::size_t n = nul != nullptr
                            ? static_cast<std::size_t>(static_cast<const char*>(nul) - (list + pos))
                            : len - pos;
        if (n > maxName)
            LogWrite(1, "%s name of %zu bytes is longer than %zu, skipped", what, n, maxName);
        else
            names.emplace_back(list + pos, n);
        pos += n + 1;
    }
}

std::uint32_t FetchNameList(const EnumCall& call, std::size_t maxName, const char* what,
                            std::vector<std::string>& names) {
    names.clear();
    std::uint32_t size = 0;
    std::uint32_t rc = call(nullptr, &size);
    if (rc != SAR_OK) return rc;
    // A zero size means an empty list, so names stays cleared and no second call is made.
    if (size == 0) return SAR_OK;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf) {
        LogWrite(1, "malloc(%u) fail", size);
        return SAR_MEMORYERR;
    }
    // Zeroing means any bytes the second call leaves unwritten read as terminators.
    std::memset(buf.get(), 0, size);
    std::uint32_t got = size;
    rc = call(buf.get(), &got);
    if (rc != SAR_OK) return rc;
    // got goes in as the capacity and comes back as the length used, so only those bytes are
    // parsed.
    if (got > size) {
        LogWrite(1, "%s list needs %u bytes, %u announced", what, got, size);
        return SAR_BUFFER_TOO_SMALL;
    }
    ParseNameList(buf.get(), got, maxName, what, names);
    return SAR_OK;
}

std::string ShowableText(const char* bytes, std::size_t len) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    if (bytes == nullptr) return out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const void* nul = std::memchr(p, 0, len);
    if (nul != nullptr) len = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - p);
    std::size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        std::size_t need = 0;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // These narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates
            // (ED) and code points above U+10FFFF (F4).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // C0, C1, F5 to FF and stray continuation bytes are replaced one byte at a time.
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < len; ++k) {
            unsigned char b = p[i + k];
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        }
        // A sequence cut off by the end also lands here: "\xE2\x82" at the end becomes two U+FFFD,
        // one for the lead byte and one when 0x82 is met as a stray continuation byte.
        if (k <= need) {  // broken sequence: one replacement for the lead byte
            out += kReplacement;
            ++i;
            continue;
        }
        out.append(bytes + i, need + 1);
        i += need + 1;
    }
    return out;
}

}  // namespace kv::tool

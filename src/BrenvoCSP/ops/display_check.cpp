/*
 * Decides whether data to be signed as raw data is a display message the token can show. UTF-8
 * validity and the UTF-16 size bound are checked first, so the parser only ever gets bounded text.
 * It then finds "T" and its "D" and measures each child of "D"; uk_SignHash uses the result to
 * choose or refuse a raw signature.
 */
#include "BrenvoCSP/ops/display_check.h"

#include <string_view>

#include "BrenvoCSP/device/skf_binding.h"
#include "common/xml_reader.h"

std::uint32_t CspCheckDisplayXml(const std::uint8_t* data, std::uint32_t len) {
    if (!data && len) return kDisplayNotMessage;
    const std::string_view text(reinterpret_cast<const char*>(data), len);
    // The text must fit the reader's buffer with its NUL.
    if (!kv::xml::ValidUtf8(text) || kv::xml::Utf16Units(text) + 1 > kDisplayMaxUnits) {
        CspTrace("----->loadXML err...\n");
        return kDisplayNotMessage;
    }
    kv::xml::Node doc;
    kv::xml::Limits limits;
    // Four bytes per UTF-16 unit is more than any text that passed the check above can take up.
    limits.maxBytes = 4u * kDisplayMaxUnits;
    if (!kv::xml::Parse(text, &doc, limits)) {
        CspTrace("----->loadXML err...\n");
        return kDisplayNotMessage;
    }
    const kv::xml::Node* t = kv::xml::FirstChildElement(doc, "T");
    const kv::xml::Node* d = t ? kv::xml::FirstChildElement(*t, "D") : nullptr;
    if (!d) {
        CspTrace("catch");
        return kDisplayNotMessage;
    }
    // The first failing item decides the result, so an empty item before a too-long one gives
    // kDisplayItemEmpty.
    for (const auto& item : d->children) {
        const std::string s = kv::xml::TextOf(*item);
        const std::size_t units = kv::xml::Utf16Units(s);
        if (units == 0 || units > kDisplayMaxItem) {
            CspTrace("----->MBCS2Utf8 err...\n");
            return units == 0 ? kDisplayItemEmpty : kDisplayItemTooLong;
        }
    }
    return kDisplayOk;
}

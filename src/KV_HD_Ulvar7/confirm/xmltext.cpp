// The display text of a message to be signed on a token with a display: the
// message is an XML document whose root element T holds an element D; the
// texts of D's children are shown one per line. The document is read by the
// suite's strict XML reader (common/xml_reader.h).
#include <string>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "common/lib_trace.h"
#include "common/xml_reader.h"

namespace ukkeys {

uint32_t uk_GetDisStr(const uint8_t* msg, uint32_t n, char16_t* out, uint32_t room, uint32_t* len) {
    if (msg == nullptr || out == nullptr || len == nullptr || room == 0) return 1;
    out[0] = 0;
    *len = 0;
    if (n > kMaxDisplayMessage) return 1;
    const std::string_view text(reinterpret_cast<const char*>(msg), n);
    kv::xml::Node doc;
    kv::xml::Limits limits;
    limits.maxBytes = kMaxDisplayMessage;
    limits.maxDepth = kMaxXmlDepth;
    if (!kv::xml::Parse(text, &doc, limits)) {
        LibTraceWrite("---->loadXML ......\n");
        return 1;
    }
    const kv::xml::Node* t = kv::xml::FirstChildElement(doc, "T");
    const kv::xml::Node* d = t ? kv::xml::FirstChildElement(*t, "D") : nullptr;
    if (d == nullptr) {
        LibTraceWrite("---->uk_GetDisStr catch ......\n");
        return 1;
    }
    std::string shown;
    for (const auto& c : d->children) {
        // Comments and processing instructions are not shown.
        if (c->kind == kv::xml::Node::Kind::Comment || c->kind == kv::xml::Node::Kind::Instruction)
            continue;
        shown += kv::xml::TextOf(*c);
        shown += "\r\n";
    }
    uint32_t units = 0;
    for (size_t i = 0; i < shown.size();) {
        uint32_t cp;
        if (!kv::xml::DecodeUtf8(shown, &i, &cp)) break;
        const uint32_t need = cp >= 0x10000 ? 2 : 1;
        if (units + need > room - 1) break;  // the text stops at the buffer's end
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out[units++] = static_cast<char16_t>(0xD800 | (cp >> 10));
            out[units++] = static_cast<char16_t>(0xDC00 | (cp & 0x3FF));
        } else {
            out[units++] = static_cast<char16_t>(cp);
        }
    }
    out[units] = 0;
    *len = units;
    return 0;
}

}  // namespace ukkeys

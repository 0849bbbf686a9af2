/*
 * Parses a UTF-8 document into a tree of Node values with a recursive-descent Parser that walks
 * one input view with a single position. Parse first checks the size limit and that the whole
 * input is well-formed UTF-8 without NUL. The Parser then reads the prolog, one root element, and
 * the comments or instructions after it; ElementAt recurses for child elements and counts depth
 * against Limits. Each new node is attached to its parent before it is filled, so a failure leaves
 * the partial tree in place. The remaining functions decode UTF-8, count UTF-16 units, and look up
 * children and text by name.
 */
#include "common/xml_reader.h"

#include <cstring>

#include "platform/text.h"

namespace kv::xml {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Parser {
public:
    Parser(std::string_view s, const Limits& limits) : s_(s), limits_(limits) {}

    bool Parse(Node& doc) {
        // Skips a leading UTF-8 byte order mark, which is accepted only at the very start.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") p_ = 3;
        bool rootSeen = false;
        while (true) {
            SkipSpace();
            // Reaching the end counts as success only once the root element was read, so an input
            // of only white space, comments or instructions fails.
            if (p_ >= s_.size()) return rootSeen;
            if (s_[p_] != '<') return false;
            if (Starts("<?")) {
                if (!Instruction(doc)) return false;
            } else if (Starts("<!--")) {
                if (!Comment(doc)) return false;
            } else if (Starts("<!")) {
                return false;  // DOCTYPE and every other declaration
            } else {
                if (rootSeen) return false;
                auto el = std::make_unique<Node>();
                Node& ref = *el;
                doc.children.push_back(std::move(el));
                // The root counts as depth 1, so with maxDepth 64 the 65th nested element fails.
                if (!ElementAt(ref, 1)) return false;
                rootSeen = true;
            }
        }
    }

private:
    bool Starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
    void SkipSpace() {
        while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
    }
    bool Instruction(Node& parent) {
        // The target is the run up to the first white space, and the rest, with its leading white
        // space removed, is the data: for "<?a  b c?>" the name is "a" and the text is "b c".
        const std::size_t e = s_.find("?>", p_ + 2);
        if (e == std::string_view::npos) return false;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Instruction;
        std::string_view body = s_.substr(p_ + 2, e - p_ - 2);
        std::size_t k = 0;
        while (k < body.size() && !IsSpace(body[k])) ++k;
        n->name.assign(body.substr(0, k));
        while (k < body.size() && IsSpace(body[k])) ++k;
        n->text.assign(body.substr(k));
        parent.children.push_back(std::move(n));
        p_ = e + 2;
        return true;
    }
    bool Comment(Node& parent) {
        // The first "--" after "<!--" must be followed by '>', so a comment that contains "--"
        // anywhere fails instead of ending there.
        const std::size_t e = s_.find("--", p_ + 4);
        if (e == std::string_view::npos || e + 2 >= s_.size() || s_[e + 2] != '>') return false;
        auto n = std::make_unique<Node>();
        n->kind = Node::Kind::Comment;
        n->text.assign(s_.substr(p_ + 4, e - p_ - 4));
        parent.children.push_back(std::move(n));
        p_ = e + 3;
        return true;
    }
    // Any byte other than these delimiters counts, so non-ASCII UTF-8 bytes and ':' may appear in
    // names.
    static bool NameChar(char c) {
        return !(IsSpace(c) || c == '<' || c == '>' || c == '/' || c == '=' || c == '&' ||
                 c == '"' || c == '\'' || c == '?' || c == '!');
    }
    bool Name(std::string& out) {
        const std::size_t start = p_;
        while (p_ < s_.size() && NameChar(s_[p_])) ++p_;
        if (p_ == start) return false;
        const char c = s_[start];
        if ((c >= '0' && c <= '9') || c == '-' || c == '.') return false;
        out.assign(s_.substr(start, p_ - start));
        return true;
    }
    // A reference at '&'; appends its character.
    bool Reference(std::string& out) {
        const std::size_t semi = s_.find(';', p_);
        // At most 11 characters may stand between '&' and ';', which keeps the search for ';' from
        // reaching far into the text; "&;" gives an empty reference and fails below.
        if (semi == std::string_view::npos || semi - p_ > 12) return false;
        const std::string_view ref = s_.substr(p_ + 1, semi - p_ - 1);
        p_ = semi + 1;
        if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "amp")
            out += '&';
        else if (ref == "apos")
            out += '\'';
        else if (ref == "quot")
            out += '"';
        else if (ref.size() > 1 && ref[0] == '#') {
            // Only a lower-case 'x' introduces hex digits; in "&#X41;" the 'X' is not a decimal
            // digit, so the reference fails.
            const bool hex = ref[1] == 'x';
            const std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty()) return false;
            std::uint32_t cp = 0;
            for (char c : digits) {
                int v;
                if (c >= '0' && c <= '9')
                    v = c - '0';
                else if (hex && c >= 'a' && c <= 'f')
                    v = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F')
                    v = c - 'A' + 10;
                else
                    return false;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
                // Checking after each digit keeps cp from overflowing, because it never exceeds
                // 0x10FFFF * 16 + 15 before the check; "&#x41;" gives 65, which is 'A'.
                if (cp > 0x10FFFF) return false;
            }
            // NUL and the surrogate range are not characters, so references to them fail just as
            // malformed UTF-8 does.
            if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            kv::plat::AppendUtf8(out, cp);
        } else {
            return false;  // no other entity is known, and none is expanded
        }
        return true;
    }
    // Checks the attributes up to the end of the tag and reports in empty whether the tag closed
    // with "/>".
    bool Attributes(bool& empty) {
        while (true) {
            const std::size_t before = p_;
            SkipSpace();
            if (p_ >= s_.size()) return false;
            if (Starts("/>")) {
                p_ += 2;
                empty = true;
                return true;
            }
            if (s_[p_] == '>') {
                ++p_;
                empty = false;
                return true;
            }
            // The position after the previous closing quote or the name must be followed by white
            // space, so "<a b='1'c='2'>" fails here.
            if (p_ == before) return false;  // attributes are separated by white space
            std::string name, value;
            if (!Name(name)) return false;
            SkipSpace();
            if (p_ >= s_.size() || s_[p_] != '=') return false;
            ++p_;
            SkipSpace();
            if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) return false;
            const char q = s_[p_++];
            while (true) {
                // A raw '<' in a value fails, and an '&' goes through Reference, so a bad
                // reference fails too.
                if (p_ >= s_.size() || s_[p_] == '<') return false;
                if (s_[p_] == q) break;
                if (s_[p_] == '&') {
                    if (!Reference(value)) return false;
                } else {
                    ++p_;
                }
            }
            ++p_;
        }
    }
    static void AddText(Node& parent, std::string text) {
        auto t = std::make_unique<Node>();
        t->kind = Node::Kind::Text;
        t->text = std::move(text);
        parent.children.push_back(std::move(t));
    }
    bool ElementAt(Node& el, std::uint32_t depth) {
        if (depth > limits_.maxDepth) return false;
        el.kind = Node::Kind::Element;
        ++p_;  // '<'
        if (!Name(el.name)) return false;
        bool empty = false;
        if (!Attributes(empty)) return false;
        // An empty-element tag has no content and no end tag.
        if (empty) return true;
        std::string text;
        while (true) {
            if (p_ >= s_.size()) return false;
            const char c = s_[p_];
            if (c != '<') {
                if (c == '&') {
                    if (!Reference(text)) return false;
                } else if (c == '\r') {
                    text += '\n';
                    ++p_;
                    if (p_ < s_.size() && s_[p_] == '\n') ++p_;
                } else if (c == '>' && p_ >= 2 && s_.substr(p_ - 2, 2) == "]]") {
                    return false;
                } else {
                    text += c;
                    ++p_;
                }
                continue;
            }
            // The text gathered so far becomes one node before any markup, so text split by a
            // comment gives two text nodes.
            if (!text.empty()) {
                AddText(el, std::move(text));
                text.clear();
            }
            if (Starts("</")) {
                p_ += 2;
                std::string name;
                // The end tag must repeat the start name exactly, including case and prefix; white
                // space may come before its '>'.
                if (!Name(name) || name != el.name) return false;
                SkipSpace();
                if (p_ >= s_.size() || s_[p_] != '>') return false;
                ++p_;
                return true;
            }
            if (Starts("<![CDATA[")) {
                const std::size_t e = s_.find("]]>", p_ + 9);
                if (e == std::string_view::npos) return false;
                // CDATA content is taken as it stands, with no references and no line-end change,
                // and it becomes a text node of its own.
                AddText(el, std::string(s_.substr(p_ + 9, e - p_ - 9)));
                p_ = e + 3;
            } else if (Starts("<!--")) {
                if (!Comment(el)) return false;
            } else if (Starts("<?")) {
                if (!Instruction(el)) return false;
            } else if (Starts("<!")) {
                return false;
            } else {
                auto child = std::make_unique<Node>();
                Node& ref = *child;
                el.children.push_back(std::move(child));
                if (!ElementAt(ref, depth + 1)) return false;
            }
        }
    }

    std::string_view s_;
    const Limits& limits_;
    std::size_t p_ = 0;
};

// Only element and document nodes are descended into, so comment and instruction text is left out
// of an element's text.
void AppendText(const Node& n, std::string& out) {
    if (n.kind == Node::Kind::Text) {
        out += n.text;
        return;
    }
    if (n.kind != Node::Kind::Element && n.kind != Node::Kind::Document) return;
    for (const auto& c : n.children) AppendText(*c, out);
}

}  // namespace

bool DecodeUtf8(std::string_view s, std::size_t* pos, std::uint32_t* out) {
    std::size_t i = *pos;
    if (i >= s.size()) return false;
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    std::size_t len;
    std::uint32_t cp, min;
    if (b0 < 0x80) {
        *out = b0;
        *pos = i + 1;
        return true;
    }
    // The lead byte gives the sequence length and its payload bits; a continuation byte (10xxxxxx)
    // or any byte matching none of these masks fails as a lead.
    if ((b0 & 0xE0) == 0xC0)
        len = 2, cp = b0 & 0x1F, min = 0x80;
    else if ((b0 & 0xF0) == 0xE0)
        len = 3, cp = b0 & 0x0F, min = 0x800;
    else if ((b0 & 0xF8) == 0xF0)
        len = 4, cp = b0 & 0x07, min = 0x10000;
    else
        return false;
    // Written as len > size - i so that it cannot overflow, since i < size.
    if (len > s.size() - i) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: C0 80 decodes to 0, which is below 0x80. C3 A9 gives (0x03 << 6)
    // | 0x29 = 0xE9, which is accepted.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    *out = cp;
    *pos = i + len;
    return true;
}

bool ValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp;
        // NUL is rejected even though it decodes.
        if (!DecodeUtf8(text, &i, &cp) || cp == 0) return false;
    }
    return true;
}

std::size_t Utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp;
        // Counting stops at the first malformed sequence; for "a" followed by a four-byte
        // character the result is 1 + 2 = 3.
        if (!DecodeUtf8(text, &i, &cp)) break;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool Parse(std::string_view utf8, Node* doc, const Limits& limits) {
    // Size and encoding are checked over the whole input before parsing, so the Parser never meets
    // malformed UTF-8 or NUL.
    if (!doc || utf8.size() > limits.maxBytes || !ValidUtf8(utf8)) return false;
    doc->kind = Node::Kind::Document;
    Parser p(utf8, limits);
    return p.Parse(*doc);
}

bool BaseNameIs(std::string_view name, std::string_view want) {
    // The text after the last ':' is the base, so "a:b:c" has base "c", and a name without ':' is
    // compared whole.
    const std::size_t colon = name.rfind(':');
    const std::string_view base = colon == std::string_view::npos ? name : name.substr(colon + 1);
    return kv::plat::AsciiEqualNoCase(base, want);
}

const Node* FirstChildElement(const Node& parent, std::string_view want) {
    for (const auto& c : parent.children)
        if (c->kind == Node::Kind::Element && BaseNameIs(c->name, want)) return c.get();
    return nullptr;
}

std::string TextOf(const Node& node) {
    // A text node goes through AppendText, which returns its own text.
    if (node.kind == Node::Kind::Comment || node.kind == Node::Kind::Instruction) return node.text;
    std::string out;
    AppendText(node, out);
    return out;
}

}  // namespace kv::xml

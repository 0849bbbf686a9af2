// The suite's one XML reader: small and strict, for messages that callers
// hand over to be shown on a token's display.
//
// Well-formed XML only; no document type declaration (so no entity can be
// declared), no reference but the five predefined entities and character
// references, UTF-8 input without NUL characters, a bounded input size and a
// bounded element depth. White space between elements is kept as text
// nodes; line ends read as LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::xml {

struct Node {
    enum class Kind { Document, Element, Text, Comment, Instruction };
    Kind kind = Kind::Document;
    std::string name;  // element name (with its prefix), instruction target
    std::string text;  // text or CDATA content, comment or instruction data (UTF-8)
    std::vector<std::unique_ptr<Node>> children;
};

struct Limits {
    std::size_t maxBytes = 0x20000 * 4;
    std::uint32_t maxDepth = 64;
};

// Parses the document into doc (its children: comments, instructions and
// the one root element). false for anything that is not well-formed under
// the rules above; doc is then left with what was read so far.
bool Parse(std::string_view utf8, Node* doc, const Limits& limits = Limits());

// True when text is well-formed UTF-8 without NUL characters.
bool ValidUtf8(std::string_view text);
// The number of UTF-16 code units of well-formed UTF-8 text.
std::size_t Utf16Units(std::string_view text);
// Decodes one UTF-8 sequence at text[*pos] (advanced); false for a
// malformed one (overlong, surrogate, beyond U+10FFFF, cut short).
bool DecodeUtf8(std::string_view text, std::size_t* pos, std::uint32_t* cp);

// The name without its prefix equals want, compared without regard to case
// (ASCII).
bool BaseNameIs(std::string_view name, std::string_view want);
// The first child element of parent whose base name is want, or null.
const Node* FirstChildElement(const Node& parent, std::string_view want);
// The text of a node: its own for text, comments and instructions, the
// joined text of its descendant text nodes for elements.
std::string TextOf(const Node& node);

}  // namespace kv::xml

// The display text of a message to be signed on a token with a display: the
// message is an XML document whose root element T holds an element D; the
// texts of D's children are shown one per line.
//
// The reader is small and strict: well-formed XML only, no document type
// declaration (so no entity can be declared), no reference but the five
// predefined entities and character references, a bounded input size and a
// bounded element depth.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/uk_keyobj_internal.h"

namespace ukkeys {
namespace {

// A parsed node: elements carry a name and children, and text nodes carry decoded character data
// or raw CDATA. Comments and processing instructions stay as empty Other nodes, which keep their
// place among the children but add no text.
struct Node {
  enum Kind { Element, Text, Other } kind = Other;
  std::string name;  // element name
  std::string text;  // text and CDATA content
  std::vector<std::unique_ptr<Node>> children;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes one UTF-8 sequence at s[i]; false for a malformed one.
bool DecodeUtf8(const std::string& s, size_t& i, uint32_t& cp) {
  // The caller guarantees i < s.size(); i moves past the sequence only when the sequence decodes.
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  // The lead byte fixes the length and the smallest code point that length may carry, so overlong
  // forms fail below: C0 80 decodes to 0, under the minimum 0x80, while C3 A9 gives 0xE9.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return false;
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Encodes cp as one to four UTF-8 bytes; its only caller, Reference, passes values already checked
// to be at most 0x10FFFF and not surrogates.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Recursive-descent reader over the whole text in s_, with p_ as its single cursor. Every method
// either consumes what it recognises and returns true, or returns false and the parse is
// abandoned.
class Parser {
 public:
  explicit Parser(std::string s) : s_(std::move(s)) {}

  // The document's children; false when the text is not well-formed.
  bool Parse(Node& doc) {
    if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) p_ = 3;
    bool rootSeen = false;
    while (true) {
      SkipSpace();
      // The end of input is acceptable only after exactly one root element; an empty or
      // comment-only document fails.
      if (p_ >= s_.size()) return rootSeen;
      if (s_[p_] != '<') return false;
      if (Starts("<?")) {
        if (!SkipUntil("?>")) return false;
      } else if (Starts("<!--")) {
        if (!Comment()) return false;
      } else if (Starts("<!")) {
        return false;  // DOCTYPE and every other declaration
      } else {
        if (rootSeen) return false;
        auto el = std::make_unique<Node>();
        // The root is depth 1, and ElementAt counts nesting from here against kMaxXmlDepth.
        if (!ElementAt(*el, 1)) return false;
        doc.children.push_back(std::move(el));
        rootSeen = true;
      }
    }
  }

 private:
  bool Starts(const char* t) const { return s_.compare(p_, std::strlen(t), t) == 0; }
  void SkipSpace() {
    while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
  }
  bool SkipUntil(const char* end) {
    const size_t e = s_.find(end, p_);
    if (e == std::string::npos) return false;
    p_ = e + std::strlen(end);
    return true;
  }
  bool Comment() {
    // The search starts after "<!--", and the first "--" must be followed by '>', so a comment
    // containing "--" fails, as XML requires.
    const size_t e = s_.find("--", p_ + 4);
    if (e == std::string::npos || e + 2 >= s_.size() || s_[e + 2] != '>') return false;
    p_ = e + 3;
    return true;
  }
  static bool NameChar(char c) {
    return !(IsSpace(c) || c == '<' || c == '>' || c == '/' || c == '=' || c == '&' || c == '"' ||
             c == '\'' || c == '?' || c == '!');
  }
  // Reads the longest run of name characters, then rejects a name that starts with a digit, '-' or
  // '.'; any other byte, non-ASCII UTF-8 included, may appear in a name.
  bool Name(std::string& out) {
    const size_t start = p_;
    while (p_ < s_.size() && NameChar(s_[p_])) ++p_;
    if (p_ == start) return false;
    const char c = s_[start];
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') return false;
    out.assign(s_, start, p_ - start);
    return true;
  }
  // A reference after '&'; appends its character.
  bool Reference(std::string& out) {
    // p_ is on '&', and the ';' must come within 12 characters, which bounds both the scan and the
    // reference; "&#x10FFFF;" puts it 9 after.
    const size_t semi = s_.find(';', p_);
    if (semi == std::string::npos || semi - p_ > 12) return false;
    const std::string ref = s_.substr(p_ + 1, semi - p_ - 1);
    p_ = semi + 1;
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "apos") out += '\'';
    else if (ref == "quot") out += '"';
    else if (ref.size() > 1 && ref[0] == '#') {
      // Character reference: "&#65;" and "&#x41;" both append 'A'. The value is checked after each
      // digit, so it cannot overflow, and 0 and surrogates are refused.
      const bool hex = ref[1] == 'x';
      const std::string digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      uint32_t cp = 0;
      for (char c : digits) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else return false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        if (cp > 0x10FFFF) return false;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      AppendUtf8(out, cp);
    } else {
      return false;  // no other entity is known, and none is expanded
    }
    return true;
  }
  // Reads attributes up to '>' or '/>' and reports through empty which one closed the tag; values
  // are checked for well-formedness and references but are not stored.
  bool Attributes(bool& empty) {
    while (true) {
      const size_t before = p_;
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
      // before is where this round began, so an attribute name directly after the element name or
      // after a closing quote, with no white space between, fails.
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
  void AddText(Node& parent, Node::Kind kind, std::string text) {
    auto t = std::make_unique<Node>();
    t->kind = kind;
    t->text = std::move(text);
    parent.children.push_back(std::move(t));
  }
  // Parses one element from its '<'. Character data collects in text and is flushed as a Text node
  // whenever markup begins, so text split by a comment becomes two nodes with an Other node
  // between them.
  bool ElementAt(Node& el, uint32_t depth) {
    // Depth beyond kMaxXmlDepth fails before any recursion, which bounds the stack on deeply
    // nested input.
    if (depth > kMaxXmlDepth) return false;
    el.kind = Node::Element;
    ++p_;  // '<'
    if (!Name(el.name)) return false;
    bool empty = false;
    if (!Attributes(empty)) return false;
    if (empty) return true;
    std::string text;
    while (true) {
      if (p_ >= s_.size()) return false;
      const char c = s_[p_];
      if (c != '<') {
        if (c == '&') {
          if (!Reference(text)) return false;
        } else if (c == '\r') {
          // Line ends read as LF.
          text += '\n';
          ++p_;
          if (p_ < s_.size() && s_[p_] == '\n') ++p_;
        } else if (c == '>' && p_ >= 2 && s_.compare(p_ - 2, 2, "]]") == 0) {
          return false;
        } else {
          text += c;
          ++p_;
        }
        continue;
      }
      if (!text.empty()) {
        AddText(el, Node::Text, std::move(text));
        text.clear();
      }
      if (Starts("</")) {
        p_ += 2;
        std::string name;
        if (!Name(name) || name != el.name) return false;
        SkipSpace();
        if (p_ >= s_.size() || s_[p_] != '>') return false;
        ++p_;
        return true;
      }
      if (Starts("<![CDATA[")) {
        const size_t e = s_.find("]]>", p_ + 9);
        if (e == std::string::npos) return false;
        // CDATA content is kept as written: no reference is decoded and no line end is changed.
        AddText(el, Node::Text, s_.substr(p_ + 9, e - p_ - 9));
        p_ = e + 3;
      } else if (Starts("<!--")) {
        if (!Comment()) return false;
        auto o = std::make_unique<Node>();
        el.children.push_back(std::move(o));
      } else if (Starts("<?")) {
        if (!SkipUntil("?>")) return false;
        auto o = std::make_unique<Node>();
        el.children.push_back(std::move(o));
      } else if (Starts("<!")) {
        return false;
      } else {
        auto child = std::make_unique<Node>();
        if (!ElementAt(*child, depth + 1)) return false;
        el.children.push_back(std::move(child));
      }
    }
  }

  std::string s_;
  size_t p_ = 0;
};

// Compares the local part after the last ':' with a one-letter name in either case. want is the
// capital letter, so 'T' matches "T", "t" and "x:T", but not "TT".
bool BaseNameIs(const std::string& name, char want) {
  const size_t colon = name.rfind(':');
  const std::string base = colon == std::string::npos ? name : name.substr(colon + 1);
  return base.size() == 1 && (base[0] == want || base[0] == want + ('a' - 'A'));
}

const Node* FirstElement(const Node& parent, char name) {
  for (const auto& c : parent.children)
    if (c->kind == Node::Element && BaseNameIs(c->name, name)) return c.get();
  return nullptr;
}

// Concatenates all text below n in document order; Other nodes have no children and add nothing.
void TextOf(const Node& n, std::string& out) {
  if (n.kind == Node::Text) {
    out += n.text;
    return;
  }
  for (const auto& c : n.children) TextOf(*c, out);
}

}  // namespace

// Returns 0 on success and 1 on any failure; out receives a terminated empty string first, so a
// failed check after that point leaves it empty.
uint32_t uk_GetDisStr(const uint8_t* msg, uint32_t n, char16_t* out, uint32_t room, uint32_t* len) {
  if (msg == nullptr || out == nullptr || len == nullptr || room == 0) return 1;
  out[0] = 0;
  *len = 0;
  if (n > kMaxDisplayMessage) return 1;
  std::string text(reinterpret_cast<const char*>(msg), n);
  // The whole message must be UTF-8 without NUL characters.
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    if (!DecodeUtf8(text, i, cp) || cp == 0) return 1;
  }
  Node doc;
  Parser parser(std::move(text));
  if (!parser.Parse(doc)) return 1;
  // The root must be named T (any prefix, either case), and the first such root's first D child is
  // used.
  const Node* t = FirstElement(doc, 'T');
  const Node* d = t ? FirstElement(*t, 'D') : nullptr;
  if (d == nullptr) return 1;
  std::string shown;
  // Each element or text child of D makes one line ending in CR LF, including a text child of only
  // white space between elements.
  for (const auto& c : d->children) {
    if (c->kind == Node::Other) continue;  // comments and processing instructions
    TextOf(*c, shown);
    shown += "\r\n";
  }
  // Converts the UTF-8 text to UTF-16 code units, keeping units at most room - 1 so that
  // out[units] can take the terminator.
  uint32_t units = 0;
  for (size_t i = 0; i < shown.size();) {
    uint32_t cp;
    if (!DecodeUtf8(shown, i, cp)) break;
    const uint32_t need = cp >= 0x10000 ? 2 : 1;
    // Example: room 4 leaves three units. After two BMP characters, a character above U+FFFF needs
    // two more units, so the text stops there without a half pair.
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

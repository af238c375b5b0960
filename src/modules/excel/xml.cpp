/*
 * Builds a tree of XmlNode objects from an XML document in one forward pass, and escapes text for
 * writing. ParseXml drops a byte order mark and hands the rest to a Parser, whose Run loop moves
 * the shared position p_ from one piece of markup or text to the next. A stack of open elements
 * decides which node receives text and children. Tag reads start tags, and Decode resolves
 * references in both text and attribute values. The first failure ends the parse with nullptr and
 * a message, and the partial tree is freed by its owning pointers.
 */
#include "modules/excel/xml.h"

#include <cstdint>
#include <cstdlib>

namespace zarn::excel {

namespace {

// The depth cap also bounds recursion over a parsed tree, as in AllText and in the nested
// destruction of child nodes.
constexpr size_t kMaxDepth = 256;
constexpr size_t kMaxNodes = 6'000'000;

// Cuts at the first colon, so "r:id" becomes "id". The result is a view into the same buffer as
// the argument.
std::string_view Local(std::string_view n) {
  size_t c = n.find(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// The lead byte carries the top bits and each following byte six more. U+20AC takes the three-byte
// branch: 0x20ac >> 12 is 2, giving 0xe2, then 0x82 and 0xac. Decode has ruled out surrogates and
// values above 0x10ffff before calling.
void AppendUtf8(std::string& o, uint32_t c) {
  if (c < 0x80) {
    o += static_cast<char>(c);
  } else if (c < 0x800) {
    o += static_cast<char>(0xc0 | (c >> 6));
    o += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    o += static_cast<char>(0xe0 | (c >> 12));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    o += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    o += static_cast<char>(0xf0 | (c >> 18));
    o += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    o += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    o += static_cast<char>(0x80 | (c & 0x3f));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view d) : d_(d) {}

  std::unique_ptr<XmlNode> Run(std::string& error) {
    std::unique_ptr<XmlNode> root;
    // Holds the open elements, innermost last, as plain pointers. They stay valid while children
    // vectors grow, because growth moves the owning pointers and not the nodes.
    std::vector<XmlNode*> stack;
    while (p_ < d_.size()) {
      if (d_[p_] != '<') {
        size_t lt = d_.find('<', p_);
        if (lt == std::string_view::npos) lt = d_.size();
        std::string_view raw = d_.substr(p_, lt - p_);
        p_ = lt;
        if (stack.empty()) {
          if (raw.find_first_not_of(" \t\r\n") != std::string_view::npos) return Fail(error, "text outside the root element");
          continue;
        }
        if (!Decode(raw, stack.back()->text)) return Fail(error, "bad character reference");
        continue;
      }
      std::string_view rest = d_.substr(p_);
      // Comments and CDATA sections also begin with "<!", so both must be tested before the
      // general declaration branch.
      if (rest.starts_with("<!--")) {
        if (!SkipPast("-->")) return Fail(error, "unterminated comment");
      } else if (rest.starts_with("<?")) {
        if (!SkipPast("?>")) return Fail(error, "unterminated processing instruction");
      } else if (rest.starts_with("<![CDATA[")) {
        size_t end = d_.find("]]>", p_ + 9);
        if (end == std::string_view::npos || stack.empty()) return Fail(error, "bad CDATA section");
        // CDATA content is appended as it stands, without Decode, so "&lt;" inside it stays four
        // characters.
        stack.back()->text.append(d_.substr(p_ + 9, end - p_ - 9));
        p_ = end + 3;
      } else if (rest.starts_with("<!")) {
        // A document type declaration: skipped whole, internal subset included; entities
        // it declares are never expanded.
        int depth = 0;
        // Brackets are counted so that a '>' inside the internal subset does not end the skip. In
        // <!DOCTYPE a [<!ENTITY b "c">]> the first '>' is met at depth 1 and passed, the last at
        // depth 0.
        for (; p_ < d_.size(); ++p_) {
          if (d_[p_] == '[') ++depth;
          if (d_[p_] == ']') --depth;
          if (d_[p_] == '>' && depth <= 0) break;
        }
        if (p_ >= d_.size()) return Fail(error, "unterminated declaration");
        ++p_;
      } else if (rest.starts_with("</")) {
        size_t gt = d_.find('>', p_);
        if (gt == std::string_view::npos) return Fail(error, "unterminated end tag");
        std::string_view name = Trim(d_.substr(p_ + 2, gt - p_ - 2));
        // Node names are stored without their prefix, so the end tag is compared by local name
        // too.
        if (stack.empty() || Local(name) != stack.back()->name) return Fail(error, "mismatched end tag");
        stack.pop_back();
        p_ = gt + 1;
        if (stack.empty()) root_done_ = true;
      } else {
        if (root_done_) return Fail(error, "second root element");
        auto node = std::make_unique<XmlNode>();
        bool selfClosing = false;
        if (!Tag(*node, selfClosing)) return Fail(error, "malformed start tag");
        if (++nodes_ > kMaxNodes) return Fail(error, "document too large");
        // Taken before the move below empties node. The stack needs the address after ownership
        // has passed to the root or the parent.
        XmlNode* raw = node.get();
        if (stack.empty()) {
          root = std::move(node);
        } else {
          stack.back()->children.push_back(std::move(node));
        }
        if (selfClosing) {
          if (stack.empty()) root_done_ = true;
        } else {
          // Tested before the push, so 256 elements can be open at once. A self-closing element is
          // never pushed and does not count.
          if (stack.size() >= kMaxDepth) return Fail(error, "elements nested too deeply");
          stack.push_back(raw);
        }
      }
    }
    if (!root || !stack.empty()) return Fail(error, "unexpected end of document");
    return root;
  }

 private:
  static std::unique_ptr<XmlNode> Fail(std::string& error, std::string_view what) {
    error = "XML syntax error: ";
    error += what;
    return nullptr;
  }

  static std::string_view Trim(std::string_view s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
  }

  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsNameChar(char c) { return !IsSpace(c) && c != '>' && c != '/' && c != '=' && c != '<' && c != '"' && c != '\''; }

  bool SkipPast(std::string_view end) {
    size_t at = d_.find(end, p_);
    if (at == std::string_view::npos) return false;
    p_ = at + end.size();
    return true;
  }

  std::string_view Name() {
    size_t s = p_;
    while (p_ < d_.size() && IsNameChar(d_[p_])) ++p_;
    return d_.substr(s, p_ - s);
  }

  void Spaces() {
    while (p_ < d_.size() && IsSpace(d_[p_])) ++p_;
  }

  // Expects p_ on the '<' and leaves it just past the closing '>'. Attributes need a quoted value,
  // in either quote style. selfClosing is written only for "/>", so the caller must pass it in as
  // false.
  bool Tag(XmlNode& n, bool& selfClosing) {
    ++p_;
    std::string_view name = Name();
    if (name.empty()) return false;
    n.name = Local(name);
    for (;;) {
      Spaces();
      if (p_ >= d_.size()) return false;
      if (d_[p_] == '>') {
        ++p_;
        return true;
      }
      if (d_[p_] == '/') {
        if (p_ + 1 >= d_.size() || d_[p_ + 1] != '>') return false;
        p_ += 2;
        selfClosing = true;
        return true;
      }
      std::string_view an = Name();
      if (an.empty()) return false;
      Spaces();
      if (p_ >= d_.size() || d_[p_] != '=') return false;
      ++p_;
      Spaces();
      if (p_ >= d_.size() || (d_[p_] != '"' && d_[p_] != '\'')) return false;
      char q = d_[p_++];
      size_t end = d_.find(q, p_);
      if (end == std::string_view::npos) return false;
      std::string value;
      if (!Decode(d_.substr(p_, end - p_), value)) return false;
      p_ = end + 1;
      // Namespace declarations carry no data the workbook needs.
      if (an == "xmlns" || an.starts_with("xmlns:")) continue;
      // Attributes that differ only in prefix end up with the same name here, and Attr then
      // returns the one written first.
      n.attrs.emplace_back(std::string(Local(an)), std::move(value));
    }
  }

  // Appends to out, so text split by child elements or comments gathers in one string. Entity
  // names beyond the five built-in ones fail, including those a document type declares. On failure
  // out may hold part of the text, and the callers give up the parse.
  static bool Decode(std::string_view raw, std::string& out) {
    size_t i = 0;
    while (i < raw.size()) {
      size_t amp = raw.find('&', i);
      if (amp == std::string_view::npos) {
        out.append(raw.substr(i));
        break;
      }
      out.append(raw.substr(i, amp - i));
      size_t semi = raw.find(';', amp);
      if (semi == std::string_view::npos || semi - amp > 12) return false;
      std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
      if (ent == "lt") out += '<';
      else if (ent == "gt") out += '>';
      else if (ent == "amp") out += '&';
      else if (ent == "quot") out += '"';
      else if (ent == "apos") out += '\'';
      else if (ent.size() > 1 && ent[0] == '#') {
        bool hex = ent[1] == 'x' || ent[1] == 'X';
        std::string digits(ent.substr(hex ? 2 : 1));
        // Eight digits are at most 0xffffffff in hexadecimal, which fits unsigned long even where
        // that has 32 bits, so strtoul cannot overflow before the range check.
        if (digits.empty() || digits.size() > 8) return false;
        char* endp = nullptr;
        unsigned long c = std::strtoul(digits.c_str(), &endp, hex ? 16 : 10);
        if (*endp != '\0' || c == 0 || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return false;
        AppendUtf8(out, static_cast<uint32_t>(c));
      } else {
        return false;
      }
      i = semi + 1;
    }
    return true;
  }

  std::string_view d_;
  size_t p_ = 0;
  size_t nodes_ = 0;
  bool root_done_ = false;
};

}  // namespace

const std::string* XmlNode::Attr(std::string_view n) const {
  for (const auto& [k, v] : attrs)
    if (k == n) return &v;
  return nullptr;
}

const XmlNode* XmlNode::Child(std::string_view n) const {
  for (const auto& c : children)
    if (c->name == n) return c.get();
  return nullptr;
}

std::string XmlNode::AllText() const {
  std::string out = text;
  for (const auto& c : children) out += c->AllText();
  return out;
}

std::unique_ptr<XmlNode> ParseXml(std::string_view doc, std::string& error) {
  // The mark would otherwise count as text outside the root element and fail the parse.
  if (doc.starts_with("\xEF\xBB\xBF")) doc.remove_prefix(3);
  return Parser(doc).Run(error);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again, while an
// input of "&lt;" becomes "&amp;lt;".
void AppendXmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace zarn::excel

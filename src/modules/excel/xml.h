#pragma once
// A small XML reader for the parts of a workbook: elements with attributes and text,
// namespace prefixes dropped from names, entities and character references decoded,
// comments, processing instructions and the document type skipped. Depth and node
// counts are bounded so that hostile input ends in an error, not exhaustion.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::excel {

struct XmlNode {
  std::string name;  // local name, prefix removed
  std::vector<std::pair<std::string, std::string>> attrs;  // local names
  std::string text;                                         // character data directly inside
  std::vector<std::unique_ptr<XmlNode>> children;

  const std::string* Attr(std::string_view n) const;
  const XmlNode* Child(std::string_view n) const;
  // The text of this node and all nodes below it, in document order.
  std::string AllText() const;
};

// Parses a document; nullptr with `error` set on malformed input.
std::unique_ptr<XmlNode> ParseXml(std::string_view doc, std::string& error);

// Escapes text for element content or a double-quoted attribute.
void AppendXmlEscaped(std::string& out, std::string_view text);

}  // namespace zarn::excel

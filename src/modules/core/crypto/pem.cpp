// The object pem: PEM text blocks written and read.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "modules/core/crypto/bytes_arg.h"
#include "modules/core/crypto/crypto.h"
#include "util/base64.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn {
namespace crypto {

namespace {

// Writes and reads PEM blocks and offers both directions to scripts as encode and decode. Encoding
// turns a script object into a type, headers and body, which EncodePem lays out as text. Decoding
// scans the text for a block whose BEGIN line, headers, END line and base64 all hold together, and
// goes on to the next candidate when one does not. The script functions do the argument checks and
// raise the errors; the two PEM functions only report true or false.
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEndOfLine = "-----";
constexpr std::string_view kEnd = "\n-----END ";

// Each full line carries 48 input bytes as 64 characters. A 50-byte body encodes to 68 characters
// and gives lines of 64 and 4; an empty body gives no line at all.
void AppendBase64Lines(std::string& out, std::string_view in) {
  std::string enc = base64::Encode(in);
  for (size_t p = 0; p < enc.size(); p += 64) {
    out.append(enc, p, 64);
    out += '\n';
  }
}

// Standard alphabet with padding; line breaks are skipped.
bool DecodeBase64(std::string_view in, std::string& out) {
  out.clear();
  return base64::DecodeTo(out, in, {.skipLineBreaks = true});
}

// The next line without its line feed and trailing blanks, tabs and carriage returns.
std::string_view GetLine(std::string_view data, std::string_view& rest) {
  // The input view is passed by value, so a caller may give the same variable as input and as
  // rest.
  size_t i = data.find('\n');
  std::string_view line;
  if (i == std::string_view::npos) {
    line = data;
    rest = {};
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Header names are checked before anything is written, so a false result leaves the output empty.
// A colon in a name would make the decoder split the line at the wrong place.
bool EncodePem(std::string_view type, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string_view body, std::string& out) {
  out.clear();
  for (const auto& h : headers) {
    if (h.first.find(':') != std::string::npos) return false;
  }
  out += kBegin;
  out += type;
  out += "-----\n";
  if (!headers.empty()) {
    std::vector<const std::pair<std::string, std::string>*> order;
    const std::pair<std::string, std::string>* procType = nullptr;
    for (const auto& h : headers) {
      if (h.first == "Proc-Type") {
        procType = &h;
      } else {
        order.push_back(&h);
      }
    }
    // Headers go out sorted by name, with Proc-Type moved to the front: DEK-Info, Proc-Type and
    // Comment become Proc-Type, Comment, DEK-Info.
    std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
    if (procType) order.insert(order.begin(), procType);
    for (const auto* h : order) {
      out += h->first;
      out += ": ";
      out += h->second;
      out += '\n';
    }
    // The blank line closes the headers; it has no colon, which is what ends the header loop in
    // DecodePem.
    out += '\n';
  }
  AppendBase64Lines(out, body);
  out += "-----END ";
  out += type;
  out += "-----\n";
  return true;
}

// Each retry resumes behind a BEGIN marker already consumed, so the search moves forward and ends.
// The block is filled along the way and may hold parts of a rejected candidate when the result is
// false.
bool DecodePem(std::string_view data, PemBlock& block) {
  std::string_view rest = data;
  for (;;) {
    // A marker counts only at the start of a line. GetLine has already taken the line feed before
    // the remaining text, so a marker right at its front needs this separate test.
    if (rest.substr(0, kBegin.size()) == kBegin) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t i = rest.find("\n-----BEGIN "); i != std::string_view::npos) {
      rest.remove_prefix(i + 1 + kBegin.size());
    } else {
      return false;
    }
    std::string_view typeLine = GetLine(rest, rest);
    if (typeLine.size() < kEndOfLine.size() || typeLine.substr(typeLine.size() - kEndOfLine.size()) != kEndOfLine) {
      continue;
    }
    typeLine.remove_suffix(kEndOfLine.size());
    block.type = std::string(typeLine);
    block.headers.clear();
    for (;;) {
      if (rest.empty()) return false;
      std::string_view next;
      std::string_view line = GetLine(rest, next);
      size_t colon = line.find(':');
      // The line without a colon stays in the remaining text, because it may be the first line of
      // the body. If it is the blank separator, the base64 decoder skips its line break.
      if (colon == std::string_view::npos) break;
      std::string key(Trim(line.substr(0, colon)));
      std::string val(Trim(line.substr(colon + 1)));
      auto same = std::find_if(block.headers.begin(), block.headers.end(), [&](auto& h) { return h.first == key; });
      // A repeated name keeps its first position and takes the last value: "A: 1" then "A: 2"
      // gives one header A with 2.
      if (same != block.headers.end()) {
        same->second = std::move(val);
      } else {
        block.headers.emplace_back(std::move(key), std::move(val));
      }
      rest = next;
    }
    size_t endIndex, trailerIndex;
    // With no headers and no body, the END line follows the type line directly and its line feed
    // is already consumed. The marker is therefore compared without its leading line feed, 9
    // characters instead of 10.
    if (block.headers.empty() && rest.substr(0, kEnd.size() - 1) == kEnd.substr(1)) {
      endIndex = 0;
      trailerIndex = kEnd.size() - 1;
    } else {
      endIndex = rest.find(kEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    // The END line must repeat the type and close with five dashes: for the type "RSA PRIVATE KEY"
    // that is 15 + 5 = 20 characters.
    size_t trailerLen = typeLine.size() + kEndOfLine.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (trailer.substr(0, typeLine.size()) != typeLine || trailer.substr(typeLine.size()) != kEndOfLine) continue;
    std::string_view ignored;
    // Only blanks, tabs and carriage returns may follow the closing dashes on that line.
    if (!GetLine(restOfEndLine, ignored).empty()) continue;
    std::string b64;
    // Blanks and tabs are dropped here; line breaks stay in and are skipped by DecodeBase64.
    for (char c : rest.substr(0, endIndex)) {
      if (c != ' ' && c != '\t') b64 += c;
    }
    if (!DecodeBase64(b64, block.body)) continue;
    return true;
  }
}

}  // namespace crypto

namespace {

constexpr std::string_view kDecodeFailed = "解码失败";

Value PemEncode(DefaultFunction*, Args args, Context* ctx) {
  static String* const kType = Intern("type");
  static String* const kBody = Intern("body");
  static String* const kHeaders = Intern("headers");
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Object* o = ToObject(args[0], ctx);
  String* type = ToString(o->Get(kType), ctx);
  std::string body;
  if (!crypto::BytesOf(o->Get(kBody), body, ctx)) ThrowError("Error", kArgTypeError, ctx);
  std::vector<std::pair<std::string, std::string>> headers;
  // Parsing runs with exceptions off, so headers that do not form a JSON object simply yield none.
  // A header value that is not a string is written as empty text.
  nlohmann::json j = nlohmann::json::parse(JsToJson(o->Get(kHeaders)), nullptr, false);
  if (j.is_object()) {
    for (auto& [k, v] : j.items()) headers.emplace_back(k, v.is_string() ? v.get<std::string>() : std::string());
  }
  std::string out;
  // A colon in a header name gives the script an empty buffer, not an error.
  if (!crypto::EncodePem(type->view(), headers, body, out)) out.clear();
  return NativeToBuffer(out);
}

// Text before the first well-formed block is ignored, and so is everything after it. Missing or
// unsuitable arguments and text without a block raise different messages.
Value PemDecode(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  std::string text;
  if (!crypto::BytesOf(args[0], text, ctx)) ThrowError("Error", kArgTypeError, ctx);
  crypto::PemBlock block;
  if (!crypto::DecodePem(text, block)) ThrowError("Error", kDecodeFailed, ctx);
  Object* headers = NewObject();
  for (auto& [k, v] : block.headers) headers->Set(String::New(k), String::New(v));
  Object* o = NewObject();
  o->Set("type", String::New(block.type));
  o->Set("body", NativeToBuffer(block.body));
  o->Set("headers", headers);
  return o;
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewPem() {
  DefaultObject* o = NewDefaultObject("pem");
  o->AddProperty("encode", Fn("encode", PemEncode));
  o->AddProperty("decode", Fn("decode", PemDecode));
  return o;
}

}  // namespace zarn

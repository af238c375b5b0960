/*
 * Renders compiled instruction lists as readable text, one line per record, with nested lists
 * indented below the record that owns them. Disassemble walks a list and recurses into nested
 * bodies, while DisassembleRecord formats a single line by tag and leaves those bodies to the
 * walk. Constants are not read from the value directly: they are marshalled first and the encoded
 * bytes are turned into text, so the output shows what the encoding holds. No state is kept
 * between calls.
 */
#include "compiler/disasm.h"

#include <gmp.h>

#include <cstdio>

namespace zarn {

namespace {

// Bytes from 0x80 up pass through untouched, so UTF-8 text stays whole. The unsigned loop variable
// matters here: as negative chars those bytes would pass the c < 0x20 test and be escaped.
void Quote(std::string& out, std::string_view s) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A null and an empty name both print as [], so the operand keeps its place on the line. One
// space, control byte or quote makes the whole name quoted, which keeps it a single word.
void PutName(std::string& out, const String* s) {
  std::string_view v = s ? s->view() : std::string_view();
  if (v.empty()) {
    out += "[]";
    return;
  }
  for (unsigned char c : v) {
    if (c <= 0x20 || c == '"' || c == 0x7F) {
      Quote(out, v);
      return;
    }
  }
  out += v;
}

void PutNames(std::string& out, const NameList* names) {
  out.push_back('(');
  for (uint32_t i = 0; i < names->size; ++i) {
    if (i) out += ", ";
    PutName(out, (*names)[i]);
  }
  out.push_back(')');
}

// A code without a name still shows as its number, for example ?42.
void PutCode(std::string& out, std::string_view name, int code) {
  if (name.empty()) {
    out += "?" + std::to_string(code);
  } else {
    out += name;
  }
}

// The two unary signs are spelled out, which keeps them apart from binary minus and plus.
std::string_view OperateText(int code) {
  if (code == OpUnaryMinus) return "neg";
  if (code == OpUnaryPlus) return "pos";
  return OperateSymbol(code);
}

void PutSrc(std::string& out, const Src* s) {
  if (!s) return;
  out += " @" + std::to_string(s->StartLine) + ":" + std::to_string(s->StartColumn);
}

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

}  // namespace

std::string DisassembleConstant(Value v) {
  std::string bytes;
  try {
    MarshalConstant(v, bytes);
  } catch (const EncodeError&) {
    return "<not a constant>";
  }
  // The first marshalled byte is the kind of constant and the rest is its payload.
  uint8_t code = static_cast<uint8_t>(bytes[0]);
  std::string_view p = std::string_view(bytes).substr(1);
  std::string out;
  switch (code) {
    case ConstBoolean: return p == "\x01" ? "true" : "false";
    case ConstNull: return "null";
    case ConstUndefined: return "undefined";
    case ConstNumber:
      // A number may be encoded inside quotes, which are dropped: a three-byte payload "x" gives
      // substr(1, 1), the x alone.
      if (p.size() > 1 && p.front() == '"') return std::string(p.substr(1, p.size() - 2));
      return std::string(p);
    case ConstString:
      Quote(out, p);
      return out;
    case ConstBigInt: {
      mpz_t z;
      mpz_init(z);
      // The payload is read as bytes, most significant first: 01 00 becomes 256n.
      mpz_import(z, p.size(), 1, 1, 1, 0, p.data());
      // mpz_sizeinbase may overshoot by one in base 10, and the extra two bytes leave room for a
      // sign and the terminator. The resize below then cuts the string to the digits actually
      // written.
      out.assign(mpz_sizeinbase(z, 10) + 2, '\0');
      mpz_get_str(out.data(), 10, z);
      out.resize(std::char_traits<char>::length(out.c_str()));
      out += "n";
      mpz_clear(z);
      return out;
    }
    case ConstRegExp:
      out = "regexp ";
      Quote(out, p);
      return out;
    case ConstBuffer: {
      out = "buffer ";
      static const char* hex = "0123456789abcdef";
      for (unsigned char c : p) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
      return out;
    }
  }
  return "?" + std::to_string(code);
}

// The index is the record's position within its own list; jump targets are computed from it.
std::string DisassembleRecord(const Instruct& r, size_t index) {
  std::string out = std::to_string(index) + " ";
  out += TagName(r.tag());
  switch (r.tag()) {
    case Tag::Operate:
      out.push_back(' ');
      PutCode(out, OperateText(r.code()), r.code());
      break;
    case Tag::Command:
    case Tag::Cmd:
      out.push_back(' ');
      PutCode(out, CommandName(r.code()), r.code());
      break;
    case Tag::Block:
    case Tag::Iteration:
    case Tag::CreateObject:
    case Tag::Try:
      break;
    case Tag::To:
      // The distance counts from this record itself and may be negative, hence the signed sum: -3
      // at index 7 prints "-3 -> 4".
      out += " " + std::to_string(r.distance()) + " -> " +
             std::to_string(static_cast<int64_t>(index) + r.distance());
      break;
    case Tag::Array:
      out += " " + std::to_string(r.count());
      break;
    case Tag::Skip:
      // Unlike To, the count starts after this record: skipping 2 at index 4 lands on 7.
      out += " " + std::to_string(r.count()) + " -> " + std::to_string(index + r.count() + 1);
      break;
    case Tag::LoadVal:
      out += " " + DisassembleConstant(r.value());
      break;
    case Tag::LoadVar:
    case Tag::ModifyVar:
    case Tag::ModifyProperty:
      out.push_back(' ');
      PutName(out, r.name());
      break;
    case Tag::CreateVar:
      out.push_back(' ');
      PutCode(out, ModifierName(r.mod()), static_cast<int>(r.mod()));
      out.push_back(' ');
      PutName(out, r.name());
      break;
    case Tag::Property:
      out.push_back(' ');
      PutName(out, r.name());
      if (r.isDelete()) out += " delete";
      if (r.isOptional()) out += " optional";
      break;
    case Tag::Call:
      out += " " + std::to_string(r.argc());
      if (r.state() == CallModeAsync) {
        out += " async";
      } else if (r.state() == CallModeSync) {
        out += " sync";
      } else if (r.state() != CallModePlain) {
        out += " state=" + std::to_string(r.state());
      }
      if (r.isConstructor()) out += " new";
      if (r.isOptional()) out += " optional";
      break;
    case Tag::ImportModule: {
      const ImportModule& m = *r.import();
      out.push_back(' ');
      Quote(out, m.From->view());
      // The resolved file is shown only where it differs from the import text as written.
      if (m.File->view() != m.From->view()) {
        out += " file ";
        Quote(out, m.File->view());
      }
      if (!m.DefaultName->empty()) {
        out += " default ";
        PutName(out, m.DefaultName);
      }
      if (!m.Namespace->empty()) {
        out += " namespace ";
        PutName(out, m.Namespace);
      }
      // A null item list prints nothing, while an empty one prints "items {}".
      if (m.Items) {
        out += " items {";
        bool first = true;
        for (const ImportItem& it : *m.Items) {
          if (!first) out += ", ";
          first = false;
          PutName(out, it.name);
          if (!it.local->empty()) {
            out += " as ";
            PutName(out, it.local);
          }
        }
        out.push_back('}');
      }
      break;
    }
    case Tag::ExportItem:
      out.push_back(' ');
      PutName(out, r.name());
      if (!r.as()->empty()) {
        out += " as ";
        PutName(out, r.as());
      }
      break;
    case Tag::Function:
      out.push_back(' ');
      PutNames(out, r.formal());
      break;
    case Tag::ForOf:
      out.push_back(' ');
      PutNames(out, r.vars());
      if (r.isList()) out += " list";
      break;
  }
  PutSrc(out, r.src());
  return out;
}

// Numbering restarts at 0 in each nested list, so a printed target refers to a line at the same
// level of the same list. Text is appended to out, which is never cleared.
void Disassemble(std::span<const Instruct> list, std::string& out, int indent) {
  for (size_t i = 0; i < list.size(); ++i) {
    const Instruct& r = list[i];
    Indent(out, indent);
    out += DisassembleRecord(r, i);
    out.push_back('\n');
    switch (r.tag()) {
      case Tag::Block:
      case Tag::Iteration:
      case Tag::CreateObject:
        Disassemble(r.list()->span(), out, indent + 1);
        break;
      case Tag::Function:
        Disassemble(r.body()->span(), out, indent + 1);
        break;
      case Tag::Try: {
        // All three bodies are dereferenced, so each must be a list, even if empty. Labels sit one
        // level in and their records two.
        const TryCode* t = r.tryCode();
        Indent(out, indent + 1);
        out += "try:\n";
        Disassemble(t->tryBody->span(), out, indent + 2);
        Indent(out, indent + 1);
        out += "finally:\n";
        Disassemble(t->finallyBody->span(), out, indent + 2);
        Indent(out, indent + 1);
        out += "catch";
        if (!t->catchFormal->empty()) {
          out.push_back(' ');
          PutName(out, t->catchFormal);
        }
        out += ":\n";
        Disassemble(t->catchBody->span(), out, indent + 2);
        break;
      }
      default:
        break;
    }
  }
}

std::string Disassemble(const InstructList* list) {
  std::string out;
  if (list) Disassemble(list->span(), out, 0);
  return out;
}

}  // namespace zarn

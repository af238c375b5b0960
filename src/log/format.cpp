// The two line forms of a log event: JSON and the console rendering.
#include <cstdio>
#include <filesystem>

#include "log/log.h"

namespace zarn {

namespace {

// Turns one log event into text appended to a caller's string, either as a JSON object or as a
// console line, each ended by a line feed. Both paths share the time form and the UTF-8 check but
// treat invalid bytes differently: JSON replaces them with U+FFFD, while the quoted console error
// shows them as \x escapes. Empty caller, error and message texts are left out of both forms.
// Nothing is kept between calls, and text already in the string stays in place.
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Bytes 0x80 to 0xc1 match no branch and give 0: they are continuation bytes, or leads that
  // could only start an overlong form.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // from reading past the end.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for e2 82 ac, cp goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (d & 0x3f);
  }
  // Overlong forms, surrogates and values above U+10FFFF pass the byte checks and are caught only
  // here: e0 80 80 gives 0, which is below 0x800. Two-byte forms need no check, since the lowest
  // lead, 0xc2, already gives at least 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return n;
}

// A JSON string: quotes, backslashes and control characters escaped, UTF-8 unchanged,
// invalid bytes as U+FFFD.
void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\\ufffd";
        // Only one byte is skipped, so a valid character right after a bad byte is still
        // recognised.
        i++;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

void appendTime(std::string& out, const std::tm& t) {
  char buf[48];
  // std::tm counts years from 1900 and months from 0, so 124 and 0 print as 2024-01.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour, t.tm_min, t.tm_sec);
  out.append(buf, static_cast<size_t>(n));
}

bool needsQuote(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes from 0x80 up also ask for quotes, although appendQuoted then leaves valid UTF-8
    // unchanged. An empty text needs none.
    if (c < 0x20 || c > 0x7e || c == ' ' || c == '\\' || c == '"') return true;
  }
  return false;
}

// A double-quoted text with escapes; printable UTF-8 stays as it is.
void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      if (n == 0) {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
        i++;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    i++;
  }
  out += '"';
}

// code is the parameter of an ANSI colour sequence. The closing reset ends every attribute, so
// styles don't carry over into the next part.
void colorize(std::string& out, std::string_view s, const char* code, bool color) {
  if (!color) {
    out += s;
    return;
  }
  out += "\x1b[";
  out += code;
  out += 'm';
  out += s;
  out += "\x1b[0m";
}

// start is where the current line began in out, so its first part gets no leading space even when
// out already held other text.
void part(std::string& out, size_t start) {
  if (out.size() > start) out += ' ';
}

}  // namespace

std::string_view LogLevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Panic: return "panic";
    case LogLevel::NoLevel: return "";
    case LogLevel::Disabled: return "disabled";
  }
  // Reached by numeric levels without a name, such as the -5 that ParseLogLevel accepts; like
  // NoLevel they have an empty name.
  return "";
}

void AppendJsonLine(std::string& out, const LogEvent& e) {
  out += '{';
  bool first = true;
  auto member = [&](std::string_view key, std::string_view value) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendJsonString(out, value);
  };
  if (std::string_view name = LogLevelName(e.level); !name.empty()) member("level", name);
  if (!e.caller.empty()) member("caller", e.caller);
  if (!e.error.empty()) member("error", e.error);
  // The time bypasses member because its characters need no escaping, so the comma is handled here
  // by hand.
  if (!first) out += ',';
  first = false;
  out += "\"time\":\"";
  appendTime(out, e.time);
  out += '"';
  if (!e.message.empty()) member("message", e.message);
  out += "}\n";
}

std::string ConsoleLevelLabel(std::string_view level) {
  const char* code = "37";
  // Levels without a branch below, such as trace or the empty name, keep their own text unpadded.
  std::string_view label = level;
  if (level == "info") {
    code = "32";
    label = "INFO ";
  } else if (level == "warn") {
    code = "33";
    label = "WARN ";
  } else if (level == "error") {
    code = "31";
    label = "ERROR";
  } else if (level == "debug") {
    code = "36";
    label = "DEBUG";
  } else if (level == "fatal") {
    code = "31";
    label = "FATAL";
  } else if (level == "panic") {
    code = "31";
    label = "PANIC";
  }
  std::string s = "\x1b[";
  s += code;
  s += 'm';
  s += label;
  s += "\x1b[0m";
  return s;
}

void AppendConsoleLine(std::string& out, const LogEvent& e, bool color, std::string_view cwd) {
  const size_t start = out.size();
  {
    std::string t;
    appendTime(t, e.time);
    colorize(out, t, "90", color);
  }
  part(out, start);
  out += ConsoleLevelLabel(LogLevelName(e.level));
  if (!e.caller.empty()) {
    std::string c(e.caller);
    if (!cwd.empty()) {
      namespace fs = std::filesystem;
      // Works on the path text alone, without reading the disk: /a/b/x.js:3 with cwd /a/b becomes
      // x.js:3. When no relative form exists, as for a relative caller against an absolute cwd,
      // the result is empty and the caller stays whole.
      fs::path rel = fs::path(c).lexically_normal().lexically_relative(fs::path(std::string(cwd)).lexically_normal());
      if (!rel.empty()) c = rel.string();
    }
    part(out, start);
    colorize(out, c, "1", color);
    colorize(out, " >", "36", color);
  }
  if (!e.message.empty()) {
    part(out, start);
    // Trace, Debug, NoLevel and Disabled keep a plain message even with color on.
    bool bold = e.level == LogLevel::Info || e.level == LogLevel::Warn || e.level == LogLevel::Error ||
                e.level == LogLevel::Fatal || e.level == LogLevel::Panic;
    if (bold) {
      colorize(out, e.message, "1", color);
    } else {
      out += e.message;
    }
  }
  if (!e.error.empty()) {
    part(out, start);
    colorize(out, "error=", "36", color);
    std::string v;
    // Only the value is quoted: the text a b gives error="a b", while timeout gives error=timeout.
    if (needsQuote(e.error)) {
      appendQuoted(v, e.error);
    } else {
      v = e.error;
    }
    if (color) {
      out += "\x1b[31m\x1b[1m";
      out += v;
      out += "\x1b[0m\x1b[0m";
    } else {
      out += v;
    }
  }
  out += '\n';
}

}  // namespace zarn

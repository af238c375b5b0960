/*
 * Turns a package descriptor into JSON text and back, and finds it on disk. Writing goes through
 * one hand-built serializer, so key order, escapes and layout stay fixed; reading parses with
 * nlohmann::json and then copies the recognised fields into a Package, checking each one's type.
 * Both folder-based readers load the whole file first and hand its text to ParsePackage. Reading
 * reports failure through an empty optional and an optional error string, while Write throws.
 */
#include "compiler/package.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace zarn {

namespace {

// A JSON text in the descriptor's form: <, > and & (and the two line separators) as
// Unicode escapes, other characters as UTF-8.
void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes of 0x80 and above don't turn negative in the range test and the
    // shifts below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The two trailing bytes are
      // skipped here and the loop's own increment passes the first.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Both layouts share this one path: in compact form the line break and indents are empty strings,
// so only the separators differ. A Package with just the name "a" gives
// {"name":"a","version":"","dependencies":null,"transDependencies":null}.
void Marshal(const Package& p, std::string& out, bool indent) {
  const char* nl = indent ? "\n" : "";
  const char* in1 = indent ? "  " : "";
  const char* in2 = indent ? "    " : "";
  const char* colon = indent ? ": " : ":";
  out += '{';
  out += nl;
  out += in1;
  out += "\"name\"";
  out += colon;
  AppendQuoted(out, p.Name);
  out += ',';
  out += nl;
  out += in1;
  out += "\"version\"";
  out += colon;
  AppendQuoted(out, p.Version);
  out += ',';
  out += nl;
  out += in1;
  out += "\"dependencies\"";
  out += colon;
  // Entries count more than the flag: a table filled in code is written out even if its flag was
  // never set. The flag only decides between null and {} for an empty table.
  if (!p.hasDependencies && p.Dependencies.empty()) {
    out += "null";
  } else if (p.Dependencies.empty()) {
    out += "{}";
  } else {
    out += '{';
    out += nl;
    bool first = true;
    for (const auto& [name, version] : p.Dependencies) {
      if (!first) {
        out += ',';
        out += nl;
      }
      first = false;
      out += in2;
      AppendQuoted(out, name);
      out += colon;
      AppendQuoted(out, version);
    }
    out += nl;
    out += in1;
    out += '}';
  }
  out += ',';
  out += nl;
  out += in1;
  out += "\"transDependencies\"";
  out += colon;
  if (!p.hasTransDependencies && p.TransDependencies.empty()) {
    out += "null";
  } else if (p.TransDependencies.empty()) {
    out += "[]";
  } else {
    out += '[';
    out += nl;
    for (size_t i = 0; i < p.TransDependencies.size(); ++i) {
      if (i) {
        out += ',';
        out += nl;
      }
      out += in2;
      AppendQuoted(out, p.TransDependencies[i]);
    }
    out += nl;
    out += in1;
    out += ']';
  }
  out += nl;
  out += '}';
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string TypeMismatch(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return "json: cannot unmarshal " + std::string(v.type_name()) + " into Go struct field Package." +
         std::string(key) + " of type " + std::string(want);
}

// Leaves `out` untouched on failure. An empty file is a success with empty text, which
// ParsePackage then rejects as invalid JSON.
bool ReadWhole(const std::string& path, std::string& out, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (err) *err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    if (err) *err = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  out = ss.str();
  return true;
}

}  // namespace

std::string Package::MarshalJSON() const {
  std::string out;
  Marshal(*this, out, false);
  return out;
}

std::string Package::MarshalIndent() const {
  std::string out;
  Marshal(*this, out, true);
  return out;
}

void Package::Write(std::string_view path) const {
  // Serialized before the file is opened, because opening truncates what was there.
  std::string data = MarshalIndent();
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) throw std::runtime_error(ec.message());
  std::string target = path.empty() ? cwd.string() + "/package.json" : std::string(path);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("open " + target + ": " + std::strerror(errno));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered bytes, so a late failure such as a full disk shows up in the
  // stream state tested next.
  out.close();
  if (!out) throw std::runtime_error("write " + target + ": " + std::strerror(errno));
  ::chmod(target.c_str(), 0644);
}

std::optional<Package> ParsePackage(std::string_view json, std::string* err) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value
  // instead.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded()) {
    if (err) *err = "invalid character in package.json";
    return std::nullopt;
  }
  Package p;
  // A bare null is a valid descriptor with every field at its default.
  if (doc.is_null()) return p;
  if (!doc.is_object()) {
    if (err) *err = "json: cannot unmarshal " + std::string(doc.type_name()) + " into Go value of type Package";
    return std::nullopt;
  }
  // The parsed object iterates in byte order of its keys, not file order. With both "Name" and
  // "name" present, "name" comes later and its string wins; dependency tables spelled both ways
  // are merged.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& v = it.value();
    if (SameKey(key, "name") || SameKey(key, "version")) {
      std::string& field = SameKey(key, "name") ? p.Name : p.Version;
      if (v.is_null()) continue;
      if (!v.is_string()) {
        if (err) *err = TypeMismatch(SameKey(key, "name") ? "Name" : "Version", v, "string");
        return std::nullopt;
      }
      field = v.get<std::string>();
    } else if (SameKey(key, "dependencies")) {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        if (err) *err = TypeMismatch("Dependencies", v, "map[string]string");
        return std::nullopt;
      }
      // Set even for an empty object, so that {} is written back as {} and not as null.
      p.hasDependencies = true;
      for (auto d = v.begin(); d != v.end(); ++d) {
        if (!d.value().is_string()) {
          // The message carries the offending value's JSON type but not the dependency's name.
          if (err) *err = TypeMismatch("Dependencies", d.value(), "string");
          return std::nullopt;
        }
        p.Dependencies[d.key()] = d.value().get<std::string>();
      }
    } else if (SameKey(key, "transDependencies")) {
      if (v.is_null()) continue;
      if (!v.is_array()) {
        if (err) *err = TypeMismatch("TransDependencies", v, "[]string");
        return std::nullopt;
      }
      p.hasTransDependencies = true;
      for (const auto& t : v) {
        if (!t.is_string()) {
          if (err) *err = TypeMismatch("TransDependencies", t, "string");
          return std::nullopt;
        }
        p.TransDependencies.push_back(t.get<std::string>());
      }
    }
  }
  return p;
}

std::optional<Package> LoadPackage(std::string_view folder, std::string* err) {
  std::string data;
  if (!ReadWhole(std::string(folder) + "/package.json", data, err)) return std::nullopt;
  std::optional<Package> p = ParsePackage(data, err);
  if (p) {
    p->TransDependencies.clear();
    // With the flag set and the list empty, writing this Package back gives [] rather than null.
    p->hasTransDependencies = true;
  }
  return p;
}

// Unlike LoadPackage, this keeps the TransDependencies the file holds.
std::optional<Package> FindAndReadPackageJSON(std::string_view folder, std::string* pkgPath, std::string* err) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(std::filesystem::path(folder), ec).lexically_normal();
  if (ec) {
    if (err) *err = std::string(kPackageMissing);
    return std::nullopt;
  }
  // A trailing slash leaves an empty last component: "/a/b/" becomes "/a/b" here, so the first
  // step up reaches "/a" instead of the same folder again. The root has no filename either and is
  // left alone.
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  for (;;) {
    std::filesystem::path candidate = dir / "package.json";
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      std::string data;
      // The first descriptor found ends the search: if it can't be read or parsed, that error is
      // returned and no parent is tried.
      if (!ReadWhole(candidate.string(), data, err)) return std::nullopt;
      std::optional<Package> p = ParsePackage(data, err);
      if (p && pkgPath) *pkgPath = candidate.string();
      return p;
    }
    // ENOTDIR covers a `folder` that is really a file, so the search moves on to the folder
    // holding it. Other errors, such as a denied permission, stop the climb and are reported as a
    // missing descriptor.
    if (errno != ENOENT && errno != ENOTDIR) break;
    std::filesystem::path parent = dir.parent_path();
    // The root is its own parent, which is what ends the loop.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  if (err) *err = std::string(kPackageMissing);
  return std::nullopt;
}

}  // namespace zarn

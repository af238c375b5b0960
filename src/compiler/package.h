#pragma once
// The package descriptor "package.json": read by import discovery to resolve package
// imports into the modules folder, read and written by the package manager.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn {

struct Package {
  std::string Name;
  std::string Version;
  // Dependency name (repository path) -> version text ("^1.2.0", "v1.2.0", ...). Kept in
  // ascending name order, the order "package.json" lists them in.
  std::map<std::string, std::string> Dependencies;
  std::vector<std::string> TransDependencies;  // "name  version"
  // A table the file held as null (or left out) is written back as null; an empty one
  // as {} or [].
  bool hasDependencies = false;
  bool hasTransDependencies = false;

  // Compact JSON: name, version, dependencies, transDependencies in this order.
  std::string MarshalJSON() const;
  // The indented form (two spaces a level, no line break after the closing brace).
  std::string MarshalIndent() const;
  // Writes the indented form to path (empty: the working folder + "/package.json"), mode
  // 0644, replacing the file. Throws std::runtime_error with the failure's text.
  void Write(std::string_view path) const;
};

// Reads folder + "/package.json". On success TransDependencies is emptied whatever the
// file held. On failure: nullopt and the failure's text in *err.
std::optional<Package> LoadPackage(std::string_view folder, std::string* err = nullptr);

// Decodes a descriptor; keys match without regard to case and other keys are ignored.
std::optional<Package> ParsePackage(std::string_view json, std::string* err = nullptr);

// The nearest "package.json" in folder or one of its parents. Not found: nullopt and
// "文件 package.json 不存在"; found but unreadable or invalid: nullopt and that failure.
std::optional<Package> FindAndReadPackageJSON(std::string_view folder, std::string* pkgPath = nullptr,
                                              std::string* err = nullptr);

inline constexpr std::string_view kPackageMissing = "文件 package.json 不存在";

}  // namespace zarn

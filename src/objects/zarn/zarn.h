#pragma once
// The global object `zarn`: where the running program lives and which runtime runs it. Its
// members are read from the process-wide settings on every read.
#include <string>
#include <string_view>

#include "value/cell.h"

namespace zarn {

// The folder part of a path: the path without its last element, cleaned lexically; the
// root stays "/", and a path without a folder gives ".".
std::string PathDir(std::string_view path);
// Lexical cleaning: repeated separators, "." elements and "name/.." pairs removed; "." for
// the empty result.
std::string CleanPath(std::string_view path);

class ZarnObject final : public Cell {
 public:
  ZarnObject() : Cell(Kind::Native, CapGetProp | CapLocalProps) {}
  std::string_view GetName() const override { return "zarn"; }
  Value GetUserProperty(String* name, Context* ctx) override;
  const PropertyTable* GetLocalProperties() const override;
};

}  // namespace zarn

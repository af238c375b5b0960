#pragma once
// A reader of ".netrc" credential files: "machine NAME login L password P" entries, with
// "default", "account" and "macdef" understood and "#" starting a comment.
#include <string>
#include <string_view>
#include <vector>

namespace zarn::pm {

struct NetrcEntry {
  std::string machine;  // empty for the "default" entry
  bool isDefault = false;
  std::string login;
  std::string password;
};

std::vector<NetrcEntry> ParseNetrc(std::string_view text);
// The first "machine" entry named host, or nullptr.
const NetrcEntry* FindMachine(const std::vector<NetrcEntry>& entries, std::string_view host);

}  // namespace zarn::pm

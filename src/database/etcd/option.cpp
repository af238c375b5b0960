// Request options and their translation into the gateway's request members.
#include "database/etcd/option.h"

#include <charconv>
#include <string>

namespace zarn::etcd {

Options ToOptions(Args args) {
  Options o;
  for (Value v : args) {
    if (!v.IsCell()) continue;
    auto* opt = dynamic_cast<Option*>(v.AsCell());
    if (!opt) continue;
    switch (opt->option()) {
      case OptionKind::Prefix: o.prefix = true; break;
      case OptionKind::CountOnly: o.countOnly = true; break;
      case OptionKind::CreatedNotify: o.createdNotify = true; break;
      case OptionKind::FilterDelete: o.filterDelete = true; break;
      case OptionKind::FilterPut: o.filterPut = true; break;
      case OptionKind::Fragment: o.fragment = true; break;
      case OptionKind::FromKey: o.fromKey = true; break;
      case OptionKind::Lease:
        o.hasLease = true;
        o.lease = opt->lease();
        break;
      case OptionKind::IgnoreLease: o.ignoreLease = true; break;
      case OptionKind::IgnoreValue: o.ignoreValue = true; break;
      case OptionKind::KeysOnly: o.keysOnly = true; break;
      case OptionKind::Serializable: o.serializable = true; break;
    }
  }
  return o;
}

std::string RangeEnd(const std::string& key, const Options& o) {
  if (o.fromKey) return std::string(1, '\0');  // "\0" as the end: every key from the key on
  if (!o.prefix) return std::string();
  // The smallest key above every key with this prefix: the last byte below 0xff raised by
  // one, the bytes after it dropped; no such byte means "every key".
  std::string end = key;
  while (!end.empty()) {
    unsigned char c = static_cast<unsigned char>(end.back());
    if (c < 0xff) {
      end.back() = static_cast<char>(c + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

bool ParseLeaseId(std::string_view text, int64_t& id, std::string& error) {
  std::string_view digits = text;
  bool plus = !digits.empty() && digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  const char* begin = digits.data();
  const char* end = begin + digits.size();
  auto r = std::from_chars(begin, end, id);
  bool bad = digits.empty() || r.ptr != end || (plus && digits[0] == '-');
  if (!bad && r.ec == std::errc()) return true;
  error = "lease id \"" + std::string(text) + "\": " +
          (!bad && r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  return false;
}

}  // namespace zarn::etcd

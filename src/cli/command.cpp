/*
 * Turns a list of words into a call of one command's action. Execute drives it: Find walks down
 * the command tree to the command that is meant, ParseFlags writes flag values through the target
 * pointers given at declaration and collects the positional words, and then help, the argument
 * count and the action follow in that order. Subcommands and flags have to be declared before
 * Execute, and the targets must outlive the commands. Failures travel up as false plus an error
 * text.
 */
#include "cli/command.h"

#include <cstdio>

namespace zarn::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "_" only between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds the kind of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit accepts "0x_1", while "_1" is refused because its underscore
    // follows the start.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Also refuses a doubled underscore: in "1__0" the second one finds '_' as the previous
      // kind.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Accepts just these spellings, so "tRue" fails; out is left alone on failure.
bool parseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned matters: as signed chars, the bytes of UTF-8 text would be negative, fall below 0x20
  // and be escaped. This way they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two hex digits, high half first: byte 0x07 becomes \x07.
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Works digit by digit and writes out only on success. Errors quote s0, the text as given, and not
// the part left after the prefix.
bool ParseUint8(std::string_view s0, uint8_t& out, std::string& error) {
  auto syntax = [&] {
    error = "parsing " + Quote(s0) + ": invalid syntax";
    return false;
  };
  auto range = [&] {
    error = "parsing " + Quote(s0) + ": value out of range";
    return false;
  };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  unsigned base = 10;
  // A prefix needs at least one character after it. A bare "0x" therefore takes the octal branch,
  // where 'x' is no valid digit and gives a syntax error. "0" alone leaves nothing to read and
  // yields 0, and "010" yields 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      // Skipped here and judged at the end on s0, because the rule needs to see the prefix.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntax();
    }
    // Letters count from 10 up, so this one test refuses 'a' in a decimal number, '8' in an octal
    // one and 'g' in a hex one.
    if (d >= base) return syntax();
    n = n * base + d;
    // Testing after each digit keeps n at 255 or less before the next multiplication, so it cannot
    // overflow however long the text is. "0x1F" goes 1, then 1 * 16 + 15 = 31. In "256x" the range
    // error comes before the bad letter is seen.
    if (n > 255) return range();
  }
  if (underscores && !underscoreOK(s0)) return syntax();
  out = static_cast<uint8_t>(n);
  return true;
}

Command::Command(std::string use, std::string description, int minArgs, Action action)
    : description_(std::move(description)), minArgs_(minArgs), action_(std::move(action)) {
  // Without a space, find gives npos and the whole use text is the name.
  name_ = use.substr(0, use.find(' '));
  // The help flag points at this object's own helpFlag_, so a copied or moved Command would still
  // write to the old one. Commands are handled by pointer for that reason.
  flags_.push_back(Flag{"help", 'h', Flag::Kind::Bool, "帮助信息", &helpFlag_, nullptr, nullptr, false});
}

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + name_ : name_; }

Command* Command::Root() { return parent_ ? parent_->Root() : this; }

void Command::AddSwitch(std::string name, char shorthand, std::string usage, bool* target) {
  // The three pointers stand in the order bool, text, uint8, and the one that is set must fit the
  // kind, as setFlag dereferences it by kind alone. A shorthand of 0 means none.
  flags_.push_back(Flag{std::move(name), shorthand, Flag::Kind::Bool, std::move(usage), target, nullptr, nullptr, false});
}
void Command::AddText(std::string name, char shorthand, std::string usage, std::string* target) {
  flags_.push_back(Flag{std::move(name), shorthand, Flag::Kind::Text, std::move(usage), nullptr, target, nullptr, false});
}
void Command::AddUint8(std::string name, char shorthand, std::string usage, uint8_t* target) {
  flags_.push_back(Flag{std::move(name), shorthand, Flag::Kind::Uint8, std::move(usage), nullptr, nullptr, target, false});
}

// Keeps the pointer itself, so sub must stay alive as long as this command. It is returned so that
// the caller can add flags to it.
Command* Command::AddCommand(Command* sub) {
  sub->parent_ = this;
  subs_.push_back(sub);
  return sub;
}

void Command::addHelpCommand() {
  // Find calls this at each level it reaches, so it must act only once per command. Commands
  // without subcommands, among them the help command itself, get none.
  if (hasHelpCommand_ || subs_.empty()) return;
  hasHelpCommand_ = true;
  // "help [command]": help for the command its words name (the root when they name none).
  auto* help = new Command("help [command]", "帮助信息", 0, [](Command& self, const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    // "zarn help build" searches from the root with {"build"} and prints the help of build; an
    // unknown word leaves the root as target.
    Command* target = self.Root()->Find(args, rest);
    target->PrintHelp();
    return 0;
  });
  AddCommand(help);
}

void Command::PrintHelp() const {
  const Command* c = this;
  while (c && !c->help_) c = c->parent_;
  // The printer found higher up is still given the command that was asked about, so path and flags
  // are the right ones.
  if (c) c->help_(*this);
}

Flag* Command::findFlag(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Flag* Command::findShort(char ch) {
  for (Flag& f : flags_) {
    // The first test keeps flags without a shorthand from matching a NUL character.
    if (f.shorthand && f.shorthand == ch) return &f;
  }
  return nullptr;
}

Command* Command::Find(const std::vector<std::string>& args, std::vector<std::string>& rest) {
  addHelpCommand();
  // The first word that is neither a flag nor a flag's value names the subcommand.
  std::string first;
  size_t firstAt = 0;
  bool found = false;
  for (size_t i = 0; i < args.size() && !found; i++) {
    std::string_view s = args[i];
    size_t left = args.size() - i - 1;
    if (s == "--") break;
    bool takesValue = false;
    if (s.size() > 2 && s.substr(0, 2) == "--" && s.find('=') == std::string_view::npos) {
      Flag* f = findFlag(s.substr(2));
      // Only this command's flags are known at this point. An unknown one is assumed to take a
      // value, so the word after it is not mistaken for a subcommand.
      takesValue = !f || f->kind != Flag::Kind::Bool;
    } else if (s.size() == 2 && s[0] == '-' && s[1] != '-' && s.find('=') == std::string_view::npos) {
      Flag* f = findShort(s[1]);
      takesValue = !f || f->kind != Flag::Kind::Bool;
    }
    if (takesValue) {
      // A subcommand needs a word beyond the flag's value. In "zarn --config build" one word is
      // left, so "build" is the value and the search ends.
      if (left <= 1) break;
      i++;
      continue;
    }
    if (!s.empty() && s[0] != '-') {
      first = std::string(s);
      firstAt = i;
      // The first plain word ends the search even when it names no subcommand: "zarn app.js build"
      // stays with the root, and both words become its arguments.
      found = true;
    }
  }
  if (found) {
    for (Command* sub : subs_) {
      if (sub->name_ == first) {
        std::vector<std::string> inner;
        for (size_t i = 0; i < args.size(); i++) {
          // The name is dropped by position, so a later equal word survives. Flags written before
          // it move along: "--cache 0 build x" reaches build as "--cache 0 x", and build must know
          // that flag itself.
          if (i != firstAt) inner.push_back(args[i]);
        }
        return sub->Find(inner, rest);
      }
    }
  }
  rest = args;
  return this;
}

bool Command::setFlag(Flag& f, std::string_view value, std::string& error) {
  std::string why;
  bool ok = true;
  switch (f.kind) {
    case Flag::Kind::Bool: {
      bool b = false;
      ok = parseBool(value, b);
      if (ok) {
        *f.boolTarget = b;
      } else {
        why = "parsing " + Quote(value) + ": invalid syntax";
      }
      break;
    }
    case Flag::Kind::Text: *f.textTarget = std::string(value); break;
    case Flag::Kind::Uint8: {
      uint8_t v = 0;
      ok = ParseUint8(value, v, why);
      if (ok) *f.uint8Target = v;
      break;
    }
  }
  if (!ok) {
    // Shows both forms when there is a shorthand, as in "-c, --config".
    std::string name = f.shorthand ? std::string("-") + f.shorthand + ", --" + f.name : "--" + f.name;
    error = "invalid argument " + Quote(value) + " for " + Quote(name) + " flag: " + why;
    return false;
  }
  f.changed = true;
  return true;
}

bool Command::parseLong(std::string_view s, const std::vector<std::string>& args, size_t& i, std::string& error) {
  std::string_view name = s.substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    error = "bad flag syntax: " + std::string(s);
    return false;
  }
  size_t eq = name.find('=');
  std::string_view flagName = name.substr(0, eq);
  Flag* f = findFlag(flagName);
  if (!f) {
    error = "unknown flag: --" + std::string(flagName);
    return false;
  }
  // An empty value after the sign is passed on, so "--config=" sets an empty text.
  if (eq != std::string_view::npos) return setFlag(*f, name.substr(eq + 1), error);
  // A switch does not take the next word: in "--version false" the "false" becomes a positional
  // word.
  if (f->kind == Flag::Kind::Bool) return setFlag(*f, "true", error);
  // Moves the caller's index too, so ParseFlags does not read the value again as a word of its
  // own.
  if (i + 1 < args.size()) return setFlag(*f, args[++i], error);
  error = "flag needs an argument: " + std::string(s);
  return false;
}

bool Command::parseShort(std::string_view s, const std::vector<std::string>& args, size_t& i, std::string& error) {
  std::string_view shorts = s.substr(1);
  // Each round handles the first letter. Switches drop one letter and go on; any other flag uses
  // up the rest, so "-vcfile" sets v and then gives "file" to c.
  while (!shorts.empty()) {
    char c = shorts[0];
    Flag* f = findShort(c);
    if (!f) {
      error = std::string("unknown shorthand flag: '") + c + "' in -" + std::string(shorts);
      return false;
    }
    // Needs a character after the sign. For a text flag, "-c=" falls through to the attached form
    // and sets the value "=".
    if (shorts.size() > 2 && shorts[1] == '=') {
      if (!setFlag(*f, shorts.substr(2), error)) return false;
      shorts = {};
    } else if (f->kind == Flag::Kind::Bool) {
      if (!setFlag(*f, "true", error)) return false;
      shorts.remove_prefix(1);
    } else if (shorts.size() > 1) {
      if (!setFlag(*f, shorts.substr(1), error)) return false;
      shorts = {};
    } else if (i + 1 < args.size()) {
      if (!setFlag(*f, args[++i], error)) return false;
      shorts = {};
    } else {
      error = std::string("flag needs an argument: '") + c + "' in -" + std::string(shorts);
      return false;
    }
  }
  return true;
}

bool Command::ParseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional,
                         std::string& error) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string_view s = args[i];
    // An empty word and a lone "-" count as positional.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(args[i]);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Words after "--" are taken as they are, even when they start with a dash.
        positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
        break;
      }
      if (!parseLong(s, args, i, error)) return false;
    } else if (!parseShort(s, args, i, error)) {
      return false;
    }
  }
  return true;
}

int Command::Execute(const std::vector<std::string>& args, std::string& error) {
  std::vector<std::string> rest;
  Command* cmd = Find(args, rest);
  std::vector<std::string> positional;
  if (!cmd->ParseFlags(rest, positional, error)) return 1;
  // Tested before the count, so "zarn build --help" works without a file.
  if (cmd->helpFlag_) {
    cmd->PrintHelp();
    return 0;
  }
  // Testing for a positive minimum first keeps a negative one from turning into a huge unsigned
  // number.
  if (cmd->minArgs_ > 0 && positional.size() < static_cast<size_t>(cmd->minArgs_)) {
    error = "requires at least " + std::to_string(cmd->minArgs_) + " arg(s), only received " +
            std::to_string(positional.size());
    return 1;
  }
  return cmd->action_ ? cmd->action_(*cmd, positional) : 0;
}

}  // namespace zarn::cli

#pragma once
// A small command-line parser: commands with subcommands, typed flags (switches, texts,
// whole numbers 0..255) written as --name, --name=value, --name value, -x, -xvalue, -x=value
// or grouped switches (-vh), flags and positional words in any order, "--" ends the flags.
// Every command gets a help flag (-h/--help); a root with subcommands gets a `help`
// subcommand. Errors are texts; the caller prints them.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::cli {

struct Flag {
  enum class Kind { Bool, Text, Uint8 };
  std::string name;
  char shorthand = 0;
  Kind kind = Kind::Bool;
  std::string usage;
  bool* boolTarget = nullptr;
  std::string* textTarget = nullptr;
  uint8_t* uint8Target = nullptr;
  bool changed = false;
};

class Command;
using Action = std::function<int(Command& cmd, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string description, int minArgs, Action action);

  // The first word of the use text.
  const std::string& Name() const { return name_; }
  const std::string& Description() const { return description_; }
  // "zarn", "zarn build".
  std::string Path() const;

  void AddSwitch(std::string name, char shorthand, std::string usage, bool* target);
  void AddText(std::string name, char shorthand, std::string usage, std::string* target);
  void AddUint8(std::string name, char shorthand, std::string usage, uint8_t* target);
  Command* AddCommand(Command* sub);

  const std::vector<Flag>& Flags() const { return flags_; }
  const std::vector<Command*>& Commands() const { return subs_; }
  Command* Parent() const { return parent_; }
  Command* Root();

  // Runs the command line (without the program name): finds the subcommand, parses its
  // flags, prints help for -h/--help, checks the argument count and runs the action.
  // A parse or argument error is returned in `error` with status 1 and nothing run.
  int Execute(const std::vector<std::string>& args, std::string& error);

  // The help printer (installed on the root; subcommands use the root's).
  void SetHelpPrinter(std::function<void(const Command&)> p) { help_ = std::move(p); }
  void PrintHelp() const;

  // The subcommand named by the first word that is not a flag (skipping values of this
  // command's flags), with the remaining words; this command itself when there is none.
  Command* Find(const std::vector<std::string>& args, std::vector<std::string>& rest);

  // Parses flags; the positional words go to `positional`. False with the error text.
  bool ParseFlags(const std::vector<std::string>& args, std::vector<std::string>& positional, std::string& error);

  bool HelpRequested() const { return helpFlag_; }

 private:
  Flag* findFlag(std::string_view name);
  Flag* findShort(char c);
  bool setFlag(Flag& f, std::string_view value, std::string& error);
  bool parseLong(std::string_view arg, const std::vector<std::string>& args, size_t& i, std::string& error);
  bool parseShort(std::string_view arg, const std::vector<std::string>& args, size_t& i, std::string& error);
  void addHelpCommand();

  std::string name_;
  std::string description_;
  int minArgs_;
  Action action_;
  std::vector<Flag> flags_;
  std::vector<Command*> subs_;
  Command* parent_ = nullptr;
  std::function<void(const Command&)> help_;
  bool helpFlag_ = false;
  bool hasHelpCommand_ = false;
};

// Go-style quoted text ("..." with escapes), as parse errors show values.
std::string Quote(std::string_view s);
// A whole number in 0..255 in decimal, 0x/0o/0b or leading-0 octal form, with "_"
// separators; false with "strconv.ParseUint: parsing ...: invalid syntax|value out of range".
bool ParseUint8(std::string_view s, uint8_t& out, std::string& error);

}  // namespace zarn::cli

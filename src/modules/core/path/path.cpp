// The member `path` of "core".
#include "modules/core/path/path.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "modules/core/core_member.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/string.h"

namespace zarn {
namespace corepath {

// Works on paths as text. Clean does the normalising in one pass, and JoinParts, JoinArgs and Dir
// send their results through it, while Base, Ext and IsAbs just inspect the characters. The script
// functions convert their arguments, call these helpers and wrap the result in a new String;
// PathResolve also puts the working folder in front of a relative path. NewUtilPath collects the
// functions and the two separators in the object that is registered as the member.
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == kSeparator;
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r reads p while out grows. For "/a/b/../c", out goes "/", "/a", "/a/b", back to "/a" at the
  // "..", then "/a/c".
  size_t r = 0, dotdot = 0;  // dotdot: where a ".." may no longer back up
  if (rooted) {
    out += kSeparator;
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == kSeparator) {
      r++;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == kSeparator)) {
      r++;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == kSeparator)) {
      // A dot at the very end was taken by the branch above, so reading p[r + 1] in this test
      // stayed in range.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the separator before the last element, or to dotdot when there is none:
        // "a/.." leaves out empty, which ends as ".".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != kSeparator) w--;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += kSeparator;
        out += "..";
        // A kept ".." must not be removed by the next one: "../../a" stays as it is because dotdot
        // moves to 2 and then to 5.
        dotdot = out.size();
      }
    } else {
      // The root already ends in a separator and an empty relative path must not start with one,
      // so both cases add none.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += kSeparator;
      for (; r < n && p[r] != kSeparator; r++) out += p[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinParts(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += kSeparator;
    joined += part;
    any = true;
  }
  // Clean would turn an empty text into ".", so the flag keeps "no parts" apart as "".
  return any ? Clean(joined) : std::string();
}

// The cut keeps the separator, so "/a" gives "/" and not ".". A trailing separator counts as the
// last one: "a/b/" gives "a/b".
std::string Dir(std::string_view p) {
  size_t i = p.rfind(kSeparator);
  return Clean(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == kSeparator) p.remove_suffix(1);
  if (p.empty()) return std::string(1, kSeparator);
  size_t i = p.rfind(kSeparator);
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Scans back from the end and stops at a separator: "a.tar.gz" gives ".gz", "a.b/c" gives "", and
// ".profile" is returned whole.
std::string Ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && p[i - 1] != kSeparator; i--) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return std::string();
}

bool IsAbs(std::string_view p) { return !p.empty() && p[0] == kSeparator; }

}  // namespace corepath

namespace {

using namespace corepath;

// Follows the rule of JoinParts, but converts each argument in turn and copies its text before
// converting the next.
std::string JoinArgs(Args args, Context* ctx) {
  std::string joined;
  bool any = false;
  for (Value a : args) {
    std::string_view part = ToString(a, ctx)->view();
    if (part.empty()) continue;
    if (any) joined += kSeparator;
    joined += part;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string WorkingFolder(Context* ctx) {
  // The buffer doubles while getcwd reports ERANGE (256, 512, 1024 and so on); other errors are
  // raised. Going through c_str() drops the unused NULs after the path.
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) ThrowError("Error", std::string("getwd: ") + std::strerror(errno), ctx);
    buf.resize(buf.size() * 2);
  }
}

// A missing argument counts as the empty path, so dirname and basename then answer "." and extname
// "".
std::string_view OptionalPath(Args args, Context* ctx) {
  return args.empty() ? std::string_view() : ToString(args[0], ctx)->view();
}

Value PathJoin(DefaultFunction*, Args args, Context* ctx) { return String::New(JoinArgs(args, ctx)); }

Value PathResolve(DefaultFunction*, Args args, Context* ctx) {
  std::string joined = JoinArgs(args, ctx);
  // An absolute result needs no working folder. Without arguments joined is "", which JoinParts
  // skips, so the answer is the working folder itself.
  if (IsAbs(joined)) return String::New(joined);
  return String::New(JoinParts({WorkingFolder(ctx), joined}));
}

Value PathDirname(DefaultFunction*, Args args, Context* ctx) {
  return String::New(Dir(OptionalPath(args, ctx)));
}

Value PathExtname(DefaultFunction*, Args args, Context* ctx) {
  return String::New(Ext(OptionalPath(args, ctx)));
}

Value PathBasename(DefaultFunction*, Args args, Context* ctx) {
  std::string_view p = OptionalPath(args, ctx);
  if (args.size() > 1) {
    std::string_view ext = ToString(args[1], ctx)->view();
    if (!ext.empty()) {
      if (size_t at = p.rfind(ext); at != std::string_view::npos) p = p.substr(0, at);
    }
  }
  return String::New(Base(p));
}

Value PathIsAbsolute(DefaultFunction*, Args args, Context* ctx) {
  // Unlike the functions that use OptionalPath, this one raises when the argument is missing.
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  return Value::Bool(IsAbs(ToString(args[0], ctx)->view()));
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewUtilPath() {
  using corepath::kListSeparator;
  using corepath::kSeparator;
  DefaultObject* o = NewDefaultObject("path");
  // The constants are single characters without a terminating NUL, so the length 1 must be given.
  o->AddProperty("separator", String::New(std::string_view(&kSeparator, 1)));
  o->AddProperty("listSeparator", String::New(std::string_view(&kListSeparator, 1)));
  o->AddProperty("join", Fn("join", PathJoin));
  o->AddProperty("resolve", Fn("resolve", PathResolve));
  o->AddProperty("dirname", Fn("dirname", PathDirname));
  o->AddProperty("extname", Fn("extname", PathExtname));
  o->AddProperty("basename", Fn("basename", PathBasename));
  o->AddProperty("isAbsolute", Fn("isAbsolute", PathIsAbsolute));
  return o;
}

ZARN_CORE_MEMBER("path", [] { return Value(NewUtilPath()); });

}  // namespace zarn

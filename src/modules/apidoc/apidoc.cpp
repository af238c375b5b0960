// The native module "apidoc": one Markdown document of a project's HTTP interfaces, made
// from the documentation comments of its sources.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <re2/re2.h>
#include <string>
#include <vector>

#include "compiler/doc_comments.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

// Builds the Markdown file dist/md/name from the comments of the listed source files. Md decodes
// the script's options, createDocFile collects the comments, and toComment splits each one into a
// description and its @ labels. The writer class then gathers a title, a table of routes and one
// section per comment in memory, and Flush sends the whole text to the file. All sources are read
// before the output is opened, so an exception while reading leaves an existing document
// untouched.
struct Config {
  std::string name, title, description, dist;
  std::vector<std::string> main, files;
};

// One @ label with its values. Directly repeated labels share one entry: two @param lines in a row
// give one Label with two values, and so one heading. toComment creates it with a first value,
// which is why front() and back() are used without a check.
struct Label {
  std::string name;
  std::vector<std::string> value;  // each ends in a line feed
};

// description is the text before the first label; the labels keep their source order, which is
// also the order of output.
struct Comment {
  std::string description;
  std::vector<Label> labels;
};

const re2::RE2& labelPattern() {
  // Group 1 is the name and group 2 the rest of the line: "@route GET /users" gives "route" and
  // "GET /users". A label without text leaves group 2 empty.
  static const re2::RE2* p = new re2::RE2(R"(^@(\w+)(?:\s+(.*))?$)");
  return *p;
}

// A key matches exactly, else without regard to case; a value of the wrong kind is skipped.
const nlohmann::json* Member(const nlohmann::json& j, std::string_view key) {
  // The returned pointer refers into j and is valid only as long as j is.
  auto it = j.find(key);
  if (it != j.end()) return &*it;
  for (auto i = j.begin(); i != j.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
  }
  return nullptr;
}

void ReadText(const nlohmann::json& j, std::string_view key, std::string& out) {
  if (const nlohmann::json* v = Member(j, key); v && v->is_string()) out = v->get<std::string>();
}

void ReadList(const nlohmann::json& j, std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = Member(j, key);
  if (!v || !(v->is_array() || v->is_null())) return;
  std::vector<std::string> list;
  if (v->is_array()) {
    for (const auto& e : *v) {
      // One element that isn't a string rejects the whole list; out is still unchanged, because
      // the elements are gathered in a local list first. A null value, by contrast, empties out.
      if (!e.is_string()) return;
      list.push_back(e.get<std::string>());
    }
  }
  out = std::move(list);
}

Config DecodeConfig(Value options) {
  Config c;
  // The false turns parse exceptions off: unreadable text gives a discarded value, which is no
  // object, so the defaults below apply.
  nlohmann::json j = nlohmann::json::parse(JsToJson(options), nullptr, false);
  if (j.is_object()) {
    ReadText(j, "name", c.name);
    ReadText(j, "title", c.title);
    ReadText(j, "description", c.description);
    ReadList(j, "main", c.main);
    ReadList(j, "files", c.files);
    ReadText(j, "dist", c.dist);
  }
  // An explicitly empty text gets the default too, just like a missing one.
  if (c.name.empty()) c.name = "index.md";
  if (c.dist.empty()) c.dist = "./";
  return c;
}

// Keeps empty pieces and returns at least one: "a  b" split at spaces gives "a", "" and "b", and
// an empty text gives one empty piece.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

std::string RemoveSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') out += c;
  }
  return out;
}

std::string WordAt(const std::vector<std::string>& words, size_t i) { return i < words.size() ? words[i] : ""; }

Comment toComment(const std::string& text) {
  Comment c;
  for (const std::string& line : Split(text, '\n')) {
    // Leading spaces are ignored only to recognise a label. Other lines are added from line, not
    // stripped, so the code in an example keeps its indentation.
    size_t a = line.find_first_not_of(' ');
    std::string stripped = a == std::string::npos ? "" : line.substr(a);
    if (!stripped.empty() && stripped[0] == '@') {
      std::string name, content;
      if (!re2::RE2::FullMatch(stripped, labelPattern(), &name, &content)) {
        // For lines the pattern refuses, such as "@foo-bar", the whole line becomes the name. It
        // starts with @ and so equals none of the names createDocFile writes out.
        name = stripped;
        content.clear();
      }
      // Only the label just before is compared: param, returns, param stay three entries and give
      // two parameter headings.
      if (!c.labels.empty() && c.labels.back().name == name) {
        c.labels.back().value.push_back(content + "\n");
      } else {
        c.labels.push_back(Label{name, {content + "\n"}});
      }
    } else if (!c.labels.empty()) {
      // Text after a label continues its latest value, which lets an example span several lines.
      c.labels.back().value.back() += line + "\n";
    } else {
      c.description += line + "\n";
    }
  }
  return c;
}

std::string GetGitUserName() {
  std::FILE* p = popen("git config --get user.name 2>/dev/null", "r");
  if (!p) return "";
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // git config exits with a non-zero status when the name is unset, as does the shell when git is
  // missing; title1 then leaves the creator line out.
  if (pclose(p) != 0) return "";
  return out;
}

// The Markdown writer of one document; write failures after opening are ignored.
class Markdown {
 public:
  // Keeps a reference to the configuration and doesn't own fd: c must outlive this object, and
  // createDocFile closes the descriptor.
  Markdown(const Config& c, int fd) : c_(c), fd_(fd) {}

  // Only adds to memory; nothing reaches the file before Flush.
  void write(std::string_view s) { out_ += s; }
  void title1() {
    write("# " + c_.title + "\n\n");
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    write(std::string("**更新时间:** ") + when + "\n\n");
    std::string user = GetGitUserName();
    if (!user.empty()) write("**创建者:** " + user + "\n\n");
    write(c_.description + "\n\n");
  }
  void directory(const std::vector<Comment>& comments) {
    write("# 目录\n\n");
    write("|名称|Method|Path|描述|\n");
    write("|-------------------|-------------|------------------|----------------------------------------------|\n");
    for (const Comment& c : comments) {
      const Label* route = nullptr;
      for (const Label& l : c.labels) {
        // With several separate route labels the last one counts, and the table takes only its
        // first value, while route() lists them all.
        if (l.name == "route") route = &l;
      }
      if (!route) continue;
      // "GET /users\n" splits into "GET" and "/users\n"; RemoveSpaces drops the line feed, which
      // would otherwise end the table row early.
      std::vector<std::string> words = Split(route->value.front(), ' ');
      std::string method = RemoveSpaces(WordAt(words, 0)), path = RemoveSpaces(WordAt(words, 1));
      // A comment without both parts gets no table row but still has its own section.
      if (method.empty() || path.empty()) continue;
      // The first description line fills the name cell and the remaining lines the last cell.
      size_t nl = c.description.find('\n');
      std::string first = c.description.substr(0, nl);
      std::string rest = nl == std::string::npos ? "" : c.description.substr(nl + 1);
      write("| **" + RemoveSpaces(first) + "**     | `" + method + "`       | `" + path + "`     | " +
            RemoveSpaces(rest) + " |\n");
    }
    write("\n");
  }
  void title2(const Comment& c) { write("## " + c.description + "\n"); }
  void route(const Label& l) {
    write("### HTTP 方法和路径\n");
    for (const std::string& v : l.value) {
      std::vector<std::string> words = Split(v, ' ');
      write("- **" + WordAt(words, 0) + "** `" + WordAt(words, 1) + "`\n");
    }
  }
  void param(const Label& l) {
    write("### 参数\n");
    for (const std::string& v : l.value) write("- " + v + "\n");
  }
  void example(const Label& l) {
    write("### 示例\n");
    for (const std::string& v : l.value) write("```javascript\n" + v + "\n```\n");
  }
  void returns(const Label& l) {
    write("### 返回\n");
    for (const std::string& v : l.value) write("- " + v + "\n");
  }
  void Flush() {
    size_t off = 0;
    while (off < out_.size()) {
      // write may take fewer bytes than asked, so the loop goes on from off. A call interrupted by
      // a signal is repeated; any other failure ends the loop.
      ssize_t n = ::write(fd_, out_.data() + off, out_.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }

 private:
  const Config& c_;
  int fd_;
  std::string out_;
};

// Creates missing parents first by calling itself: for a/b/c where only a exists, a/b is made and
// then a/b/c. An existing path that isn't a directory raises an error.
void MakeDirs(const std::string& path, Context* ctx) {
  if (path.empty()) return;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    ThrowError("Error", "mkdir " + path + ": " + std::strerror(ENOTDIR), ctx);
  }
  // Trailing slashes are passed over first, so the parent of a/b/ is a, not a/b. A slash at
  // position 0 ends the recursion at the root.
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) MakeDirs(path.substr(0, slash), ctx);
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    ThrowError("Error", "mkdir " + path + ": " + std::strerror(errno), ctx);
  }
}

void createDocFile(const Config& c, Context* ctx) {
  std::vector<Comment> comments;
  // Comments from main come before those from files, and the table and the sections keep that
  // order.
  for (const std::string& p : c.main) {
    for (const std::string& text : GetCommentsFromFile(p, kBlockComments)) comments.push_back(toComment(text));
  }
  for (const std::string& p : c.files) {
    for (const std::string& text : GetCommentsFromOneFile(p, kBlockComments, ctx)) comments.push_back(toComment(text));
  }
  // With both defaults this is .//md/index.md; the doubled slash counts as one.
  std::string path = c.dist + "/md/" + c.name;
  size_t slash = path.rfind('/');
  // The joined path contains a slash in any case, so rfind succeeds. A name such as v1/api.md also
  // gets its v1 directory made here.
  MakeDirs(path.substr(0, slash), ctx);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowError("Error", "open " + path + ": " + std::strerror(errno), ctx);
  Markdown md(c, fd);
  md.title1();
  md.directory(comments);
  for (const Comment& cm : comments) {
    md.title2(cm);
    for (const Label& l : cm.labels) {
      // Labels with any other name produce no output.
      if (l.name == "route") md.route(l);
      else if (l.name == "param") md.param(l);
      else if (l.name == "example") md.example(l);
      else if (l.name == "returns") md.returns(l);
    }
  }
  md.Flush();
  close(fd);
}

Value Md(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Value options = Value(ToObject(args[0], ctx));
  createDocFile(DecodeConfig(options), ctx);
  return Value::Undefined();
}

DefaultFunction* md = nullptr;

}  // namespace

ZARN_STARTUP(Modules, 10) {
  RegisterModule("apidoc", [] {
    // Compiles the pattern when the module is made, ahead of the first md call.
    labelPattern();
    // Static data is scanned by the collector, so the function stays alive.
    md = GcNew<DefaultFunction>(Intern("md"), Md);
    DefaultObject* o = NewDefaultObject("apidoc");
    o->AddProperty("md", md);
    return NewDefaultModule(o);
  });
}

}  // namespace zarn

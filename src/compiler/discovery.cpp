#include "compiler/discovery.h"

#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "compiler/cache.h"
#include "compiler/package.h"
#include "util/thread_pool.h"
#include "value/string.h"

namespace zarn {

namespace {

constexpr std::string_view kMissingFile = "文件不存在";

const RE2& ImportPattern() {
  static const RE2 re(R"re(^\s*import\s+.*?['"]([^'"]+)['"])re");
  return re;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Read straight into a text of the file's size: a large source is not grown and copied
// through a stream buffer.
bool ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string bytes;
  // The size is a first guess, one byte over so that the end shows without a regrowth; a
  // file that grows meanwhile is read to its end.
  bytes.resize(S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 0);
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() + 64 * 1024);
    ssize_t r = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  out = std::move(bytes);
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string FolderOf(std::string_view file) {
  return std::filesystem::path(file).parent_path().string();
}

// Descriptors already read during one discovery, by the folder the search started in.
class PackageCache {
 public:
  const Package* Find(const std::string& folder) {
    {
      std::lock_guard l(mu_);
      auto it = byFolder_.find(folder);
      if (it != byFolder_.end()) return it->second ? &*it->second : nullptr;
    }
    std::optional<Package> p = FindAndReadPackageJSON(folder);
    std::lock_guard l(mu_);
    auto it = byFolder_.emplace(folder, std::move(p)).first;
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::mutex mu_;
  // std::map: references to values stay valid while other folders are added.
  std::map<std::string, std::optional<Package>> byFolder_;
};

ResolvedImport Resolve(std::string_view importingFile, std::string_view text, std::string_view modules,
                       PackageCache* cache) {
  ResolvedImport r;
  if (text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos) {
    r.native = true;
    return r;
  }
  std::string folder = FolderOf(importingFile);
  if (text.front() == '.') {
    r.path = AbsolutePath((std::filesystem::path(folder) / std::string(text)).string());
    return r;
  }
  if (modules.empty()) return r;
  std::optional<Package> own;
  const Package* pkg = nullptr;
  if (cache) {
    pkg = cache->Find(folder);
  } else {
    own = FindAndReadPackageJSON(folder);
    pkg = own ? &*own : nullptr;
  }
  if (!pkg) return r;
  // The name must be the whole text or a leading run of whole path steps; of several such
  // names the longest (the most specific package) wins.
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& dep : pkg->Dependencies) {
    const std::string& name = dep.first;
    if (name.empty() || text.size() < name.size() || text.substr(0, name.size()) != name) continue;
    if (text.size() > name.size() && text[name.size()] != '/' && text[name.size()] != '\\' && name.back() != '/')
      continue;
    if (!best || name.size() > best->first.size()) best = &dep;
  }
  if (!best || best->second.empty()) return r;
  std::string rest(text.substr(best->first.size()));
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(0, 1);
  std::filesystem::path p = std::filesystem::path(std::string(modules)) / best->first / ("v" + best->second.substr(1));
  if (!rest.empty()) p /= rest;
  r.path = AbsolutePath(p.string());
  return r;
}

struct Found {
  std::string path;
  std::string import;
  int line = 0;
  bool exists = false;
};

struct Scanned {
  bool read = false;
  std::string content;
  std::vector<Found> imports;
};

// The shared crawl state: the visited set, the work queue and the results, under one lock.
class Crawl {
 public:
  explicit Crawl(std::string modules) : modules_(std::move(modules)) {
    unsigned n = ProcessorCount();
    maxWorkers_ = n < 2 ? 2 : n;
  }

  // The calling thread is the first worker; more start while files wait and no worker is
  // free. Every worker returns once the queue is empty and no scan is running.
  void Run(const std::string& entry) {
    {
      std::lock_guard l(mu_);
      visited_.insert(entry);
      queue_.push_back(entry);
    }
    worker();
    for (auto& t : threads_) t.join();
  }

  std::map<std::string, Scanned>& Results() { return results_; }

 private:
  void worker() {
    std::unique_lock l(mu_);
    for (;;) {
      while (queue_.empty()) {
        if (busy_ == 0) {
          work_.notify_all();
          return;
        }
        ++idle_;
        work_.wait(l);
        --idle_;
      }
      std::string path = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      l.unlock();
      Scanned s = scan(path);
      l.lock();
      for (const Found& f : s.imports) {
        if (!f.exists || f.path == path) continue;
        if (visited_.insert(f.path).second) queue_.push_back(f.path);
      }
      results_.emplace(path, std::move(s));
      --busy_;
      // This thread takes the next file itself; the others go to idle or new workers.
      size_t waiting = queue_.size();
      size_t wake = waiting > 1 ? waiting - 1 : 0;
      for (size_t k = 0; k < wake; ++k) {
        if (k < idle_) work_.notify_one();
        else if (threads_.size() + 1 < maxWorkers_) threads_.emplace_back([this] { worker(); });
      }
      if (queue_.empty() && busy_ == 0) work_.notify_all();
    }
  }

  Scanned scan(const std::string& path) {
    Scanned s;
    s.read = ReadFile(path, s.content);
    if (!s.read) return s;
    for (ScannedImport& imp : ScanImports(s.content)) {
      ResolvedImport r = Resolve(path, imp.text, modules_, &packages_);
      if (r.native) continue;
      Found f;
      f.path = std::move(r.path);
      f.import = std::move(imp.text);
      f.line = imp.line;
      f.exists = !f.path.empty() && Exists(f.path);
      s.imports.push_back(std::move(f));
    }
    return s;
  }

  std::string modules_;
  PackageCache packages_;
  std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::string> queue_;
  std::unordered_set<std::string> visited_;
  std::map<std::string, Scanned> results_;
  std::vector<std::thread> threads_;
  size_t maxWorkers_ = 2;
  size_t idle_ = 0;
  size_t busy_ = 0;
};

String* Text(std::string_view s) { return s.empty() ? String::Empty() : String::New(s); }

}  // namespace

std::string AbsolutePath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) p = std::filesystem::path(path);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

namespace {

bool IsClauseChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == ',' || c == '{' || c == '}' || c == '*';
}

// The module text of an import statement that goes on past its first line: from `at` (just
// after the keyword) over names, braces, commas, white space and comments to the first
// quoted text. Anything else before a quote means this is no import statement.
std::optional<std::string> ImportTextAcrossLines(std::string_view content, size_t at) {
  size_t i = at;
  while (i < content.size()) {
    char c = content[i];
    char next = i + 1 < content.size() ? content[i + 1] : '\0';
    if (IsSpace(c) || IsClauseChar(c)) {
      ++i;
    } else if (c == '/' && next == '/') {
      size_t nl = content.find('\n', i);
      if (nl == std::string_view::npos) return std::nullopt;
      i = nl + 1;
    } else if (c == '/' && next == '*') {
      size_t e = content.find("*/", i + 2);
      if (e == std::string_view::npos) return std::nullopt;
      i = e + 2;
    } else if (c == '\'' || c == '"') {
      size_t e = content.find_first_of(c == '"' ? "\"\n" : "'\n", i + 1);
      if (e == std::string_view::npos || content[e] != c || e == i + 1) return std::nullopt;
      return std::string(content.substr(i + 1, e - i - 1));
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The characters that change the scan's state outside comments, texts and templates.
constexpr auto kCodeStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("/'\"`")) t[c] = true;
  return t;
}();

}  // namespace

std::vector<ScannedImport> ScanImports(std::string_view content) {
  std::vector<ScannedImport> out;
  // Only a line that starts with "import" gives a record: the scan ends with the line that
  // holds the last such word, and a file without it has nothing to read.
  // memmem from the front, each occurrence once: the reverse search compares byte by byte.
  constexpr std::string_view kWord = "import";
  const char* last = nullptr;
  for (const char* from = content.data(), *end = content.data() + content.size();;) {
    const void* hit = ::memmem(from, static_cast<size_t>(end - from), kWord.data(), kWord.size());
    if (!hit) break;
    last = static_cast<const char*>(hit);
    from = last + 1;
  }
  if (!last) return out;
  size_t lastLineEnd = content.find('\n', static_cast<size_t>(last - content.data()));
  lastLineEnd = lastLineEnd == std::string_view::npos ? content.size() : lastLineEnd + 1;
  bool inBlock = false, inTemplate = false;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < lastLineEnd) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view line = content.substr(pos, end - pos);
    pos = end;
    ++lineNo;
    bool startsInCode = !inBlock && !inTemplate;
    char quote = 0;
    const char* d = line.data();
    size_t n = line.size();
    size_t i = 0;
    while (i < n) {
      if (inBlock) {
        size_t e = line.find("*/", i);
        if (e == std::string_view::npos) break;
        inBlock = false;
        i = e + 2;
      } else if (inTemplate || quote) {
        // A backslash hides the character after it.
        char close = inTemplate ? '`' : quote;
        while (i < n && d[i] != close) i += d[i] == '\\' ? 2 : 1;
        if (i >= n) break;
        inTemplate = false;
        quote = 0;
        ++i;
      } else {
        while (i < n && !kCodeStop[static_cast<unsigned char>(d[i])]) ++i;
        if (i >= n) break;
        char c = d[i];
        char next = i + 1 < n ? d[i + 1] : '\0';
        if (c == '/') {
          if (next == '/') break;
          if (next == '*') {
            inBlock = true;
            i += 2;
            continue;
          }
        } else if (c == '`') {
          inTemplate = true;
        } else {
          quote = c;
        }
        ++i;
      }
    }
    if (!startsInCode) continue;
    std::string_view trimmed = Trim(line);
    if (trimmed.substr(0, 6) != "import") continue;
    std::string text;
    // The pattern is built on the first line that starts with "import", not for files without one.
    if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), ImportPattern(), &text)) {
      out.push_back(ScannedImport{std::move(text), lineNo});
    } else if (trimmed.size() == 6 || IsSpace(trimmed[6])) {
      // `import {` with its names and `from` on the lines that follow.
      size_t after = static_cast<size_t>(trimmed.data() - content.data()) + 6;
      if (auto across = ImportTextAcrossLines(content, after)) out.push_back(ScannedImport{std::move(*across), lineNo});
    }
  }
  return out;
}

ResolvedImport ResolveImport(std::string_view importingFile, std::string_view text, std::string_view modules) {
  return Resolve(importingFile, text, modules, nullptr);
}

GcVector<SourceFile*> AnalyzeImport(std::string_view entryPath) {
  std::error_code ec;
  (void)std::filesystem::absolute(std::filesystem::path(entryPath), ec);
  if (ec) throw std::runtime_error(ec.message());
  std::string entry = AbsolutePath(entryPath);
  GcVector<SourceFile*> result;
  Crawl crawl(ModulesFolder());
  crawl.Run(entry);
  auto& results = crawl.Results();
  auto it = results.find(entry);
  if (it == results.end() || !it->second.read) return result;

  auto* head = GcNew<SourceFile>();
  head->FilePath = String::New(entry);
  head->ParentFilePath = String::Empty();
  head->Import = String::Empty();
  head->Exists = true;
  head->FileContent = Text(it->second.content);
  head->Error = String::Empty();
  result.push_back(head);

  // Breadth-first from the entry file: each scanned file's records, in line order.
  std::vector<const std::string*> order{&it->first};
  std::unordered_set<std::string_view> queued{it->first};
  // One String per distinct path and content, shared by all records of the path.
  struct Shared {
    String* path;
    String* content;
  };
  std::unordered_map<std::string_view, Shared> paths{{it->first, {head->FilePath, head->FileContent}}};
  for (size_t k = 0; k < order.size(); ++k) {
    const std::string& file = *order[k];
    const Scanned& s = results[file];
    String* parent = paths[file].path;
    for (const Found& f : s.imports) {
      auto* rec = GcNew<SourceFile>();
      auto r = results.find(f.path);
      auto known = paths.find(f.path);
      if (known == paths.end()) {
        String* content = f.exists && r != results.end() && r->second.read ? Text(r->second.content) : String::Empty();
        known = paths.emplace(f.path, Shared{Text(f.path), content}).first;
      }
      rec->FilePath = known->second.path;
      rec->ParentFilePath = parent;
      rec->Import = Text(f.import);
      rec->ImportLineNumber = f.line;
      rec->Exists = f.exists;
      rec->Error = f.exists ? String::Empty() : String::New(kMissingFile);
      rec->FileContent = f.exists ? known->second.content : String::Empty();
      if (f.exists && r != results.end() && queued.insert(r->first).second) order.push_back(&r->first);
      result.push_back(rec);
    }
  }
  return result;
}

}  // namespace zarn

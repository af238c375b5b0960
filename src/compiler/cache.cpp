/*
 * Keeps compiled instruction lists on disk and decides whether a stored one may replace a fresh
 * compile. ReadCache derives the cache path from the source path and the cache mode, then compares
 * file times, checks the digest, decodes the list and confirms that its imports still resolve as
 * they did; a failed check is a miss, not an error. WriteCache encodes a list and puts it in place
 * through a temporary file and a rename, and it reports failures as script errors. Both sides
 * share the file layout of CacheFileBytes and CacheFileBody.
 */
#include "compiler/cache.h"

#include <fcntl.h>
#include <signal.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/settings.h"
#include "value/constant.h"
#include "value/error.h"
#include "value/registry.h"

namespace zarn {

namespace {

// Strict: two equal times give false, so a cache file stamped at the same instant as its source is
// not used.
bool Older(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail state on ss and not on in, so it reads as success with empty text.
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Declared ahead because the two functions call each other for nested lists.
bool ListImportsMatch(const InstructList* list, std::string_view importer, int depth);

bool RecordImportsMatch(const Instruct& r, std::string_view importer, int depth) {
  switch (r.tag()) {
    case Tag::ImportModule: {
      const ImportModule* m = r.import();
      std::string_view from = m->From ? m->From->view() : std::string_view();
      std::string resolved;
      // Compares what discovery holds now with what the list recorded. Each side falls back to the
      // import text when it has no resolved path, so an import that was unresolved then and still
      // is now matches.
      std::string_view want = moduleCache().Get(importer, from, resolved) ? std::string_view(resolved) : from;
      std::string_view got = m->File ? m->File->view() : from;
      return got == want;
    }
    case Tag::Block:
    case Tag::Iteration:
    case Tag::CreateObject:
      return ListImportsMatch(r.list(), importer, depth + 1);
    case Tag::Function:
      return ListImportsMatch(r.body(), importer, depth + 1);
    case Tag::Try: {
      const TryCode* t = r.tryCode();
      // A try without a finally or catch part passes, as a null list counts as matching.
      return ListImportsMatch(t->tryBody, importer, depth + 1) &&
             ListImportsMatch(t->finallyBody, importer, depth + 1) &&
             ListImportsMatch(t->catchBody, importer, depth + 1);
    }
    default:
      return true;
  }
}

bool ListImportsMatch(const InstructList* list, std::string_view importer, int depth) {
  if (!list) return true;
  if (depth > 10000) return false;  // decoded lists are bounded deeper than this already
  for (const Instruct& r : *list) {
    if (!RecordImportsMatch(r, importer, depth)) return false;
  }
  return true;
}

// A cache file is these 4 bytes, a 32-byte SHA-256 of the body, and the body from offset 36.
constexpr std::string_view kCacheMark = "ZQC1";
constexpr size_t kDigestSize = 32;

// Writes 32 bytes to out; the callers pass buffers of EVP_MAX_MD_SIZE.
void Sha256(std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
}

// "<name>.tmp<pid>_<n>": the temporary name WriteCache gives; the pid of its writer or 0.
pid_t TempWriter(std::string_view name) {
  // The last ".tmp" counts, so a source name that contains ".tmp" does no harm: "a.qn.tmp123_4"
  // gives 123.
  size_t at = name.rfind(".tmp");
  if (at == std::string_view::npos) return 0;
  std::string_view rest = name.substr(at + 4);
  size_t us = rest.find('_');
  if (us == 0 || us == std::string_view::npos || us + 1 == rest.size()) return 0;
  pid_t pid = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i == us) continue;
    // Anything but digits around the first "_" gives 0, which keeps RemoveStaleTemps away from
    // files with other names.
    if (rest[i] < '0' || rest[i] > '9') return 0;
    if (i < us) {
      // Bounds pid before the multiplication: at most 100000000 * 10 + 9, which fits a 32-bit
      // pid_t.
      if (pid > 100000000) return 0;
      pid = pid * 10 + (rest[i] - '0');
    }
  }
  return pid;
}

// A writer killed between creating its temporary file and renaming it leaves the file
// behind; the next write to the folder removes those whose writer is gone.
void RemoveStaleTemps(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t pid = TempWriter(name);
    // Another thread of this process may be writing its own temporary file right now. A pid of 0
    // must not reach kill, where it means the whole process group.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only asks whether the process exists. A refusal for lack of permission means it
    // does, so only ESRCH counts as gone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    if (it->is_regular_file(rm)) std::filesystem::remove(it->path(), rm);
  }
}

}  // namespace

// The result is a view into file, which must outlive it. The size test comes first so that the
// offsets below stay in range.
std::optional<std::string_view> CacheFileBody(std::string_view file) {
  if (file.size() < kCacheMark.size() + kDigestSize || file.substr(0, kCacheMark.size()) != kCacheMark) {
    return std::nullopt;
  }
  std::string_view body = file.substr(kCacheMark.size() + kDigestSize);
  unsigned char digest[EVP_MAX_MD_SIZE];
  Sha256(body, digest);
  if (std::memcmp(digest, file.data() + kCacheMark.size(), kDigestSize) != 0) return std::nullopt;
  return body;
}

std::string CacheFileBytes(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  Sha256(body, digest);
  std::string out;
  out.reserve(kCacheMark.size() + kDigestSize + body.size());
  out += kCacheMark;
  out.append(reinterpret_cast<const char*>(digest), kDigestSize);
  out += body;
  return out;
}

std::string ModulesFolder() {
  const std::string& m = GlobalSettings().ZarnModulesPath;
  if (m.empty()) return {};
  std::error_code ec;
  // Made absolute and cleaned as text only, without following symbolic links. The trailing slash
  // goes because CacheFilePath appends "/.cache" and paths are compared by prefix.
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(m), ec);
  if (ec) return {};
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool IsModuleFile(std::string_view path, std::string_view modules) {
  return !modules.empty() && path.substr(0, modules.size()) == modules;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string CacheFilePath(std::string_view path, std::string_view modules) {
  std::string out(modules);
  if (IsModuleFile(path, modules)) {
    std::string_view rest = path.substr(modules.size());
    size_t sep = rest.find_last_of("/\\");
    size_t dot = rest.rfind('.');
    // A dot counts as the start of an extension only after the last separator. With modules "/m",
    // "/m/lib/a.js" becomes "/m/.cache/lib/a.qn", while the dot in "/m/a.b/c" is kept.
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) rest = rest.substr(0, dot);
    out += "/.cache";
    out += rest;
    out += ".qn";
    return out;
  }
  out += "/.cache/temp/";
  // Hashing gives a flat name of 32 hex digits for a path that lies outside the modules folder.
  out += Md5Hex(path);
  return out;
}

CacheLookup ReadCache(const SourceFile& f, const CacheSettings& s) {
  CacheLookup r;
  // The entry file is compiled every time; with no modules folder there is no cache.
  if (!f.ParentFilePath || f.ParentFilePath->empty() || s.modules.empty()) return r;
  std::string_view path = f.FilePath->view();
  bool readable;
  if (IsModuleFile(path, s.modules)) {
    // Modes 1 and 3 read module files, 2 and 3 read other files. A module file whose mode forbids
    // reading still gets its path filled in below, while the other branch returns with the path
    // empty.
    readable = !(s.mode == 0 || s.mode == 2);
  } else {
    if (s.mode == 0 || s.mode == 1) return r;
    readable = true;
  }
  r.path = CacheFilePath(path, s.modules);
  if (!readable) return r;
  struct stat cst, sst;
  if (::stat(r.path.c_str(), &cst) != 0) return r;
  // The source must exist and be strictly older than the cache file.
  if (::stat(std::string(path).c_str(), &sst) != 0 || !Older(sst, cst)) return r;
  std::string file;
  if (!ReadFile(r.path, file)) return r;
  std::optional<std::string_view> bytes = CacheFileBody(file);
  if (!bytes) return r;
  const InstructList* code = nullptr;
  try {
    code = UnmarshalBinArray(*bytes);
  } catch (const DecodeError&) {
    return r;
  } catch (const ScriptException&) {
    // Damaged or outdated contents lead to a compile instead of an error for the user.
    return r;  // a constant whose reader refuses its payload
  }
  // Resolved paths are baked into the list: a file whose imports now resolve elsewhere
  // (a changed descriptor, a moved dependency) is compiled again.
  if (!ImportsMatchDiscovery(code, path)) return r;
  // A build that keeps paths gets the encoded bytes and an empty list; otherwise the decoded list
  // is handed over. Decoding was needed in both cases for the import check.
  if (s.build && !s.trimPath) {
    r.bytes = String::New(*bytes);
    r.code = InstructList::Empty();
  } else {
    r.code = code;
  }
  // Set last, so each earlier return reports a miss.
  r.hit = true;
  return r;
}

void WriteCache(const std::string& path, const InstructList* list) {
  // An empty path is what ReadCache leaves for files that have no place in the cache.
  if (path.empty()) return;
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  if (ec) ThrowError("Error", "创建文件夹失败:" + ec.message());
  std::string bytes;
  try {
    // Encoding comes before any file is created, so a list that cannot be encoded leaves nothing
    // behind.
    bytes = CacheFileBytes(MarshalBinArray(list));
  } catch (const EncodeError& e) {
    ThrowError("Error", e.message);
  }
  RemoveStaleTemps(p.parent_path());
  static std::atomic<uint64_t> counter{0};
  // The pid separates processes and the counter separates threads and repeated writes. TempWriter
  // parses this form, so the two must change together.
  std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" +
                    std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) ThrowError("Error", "写文件失败:open " + tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data, so the loop goes on from done, and an interrupted call
    // is repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      ThrowError("Error", "写文件失败:write " + tmp + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // A failed close skips the rename, so incomplete data does not reach the final name. The
  // temporary file sits in the same folder, where rename replaces the old file in one step and
  // readers see either the old or the new contents.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    ThrowError("Error", "写文件失败:" + path + ": " + std::strerror(e));
  }
}

bool ImportsMatchDiscovery(const InstructList* list, std::string_view importer) {
  return ListImportsMatch(list, importer, 0);
}

}  // namespace zarn

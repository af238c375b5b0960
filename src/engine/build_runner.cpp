#include "engine/build_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <span>

#include "compiler/pipeline.h"
#include "compiler/program_file.h"
#include "engine/runner.h"
#include "engine/settings.h"
#include "log/log.h"
#include "util/gc.h"
#include "value/constant.h"
#include "value/error.h"

namespace zarn {

namespace {

std::string failure(std::string_view op, std::string_view path) {
  return std::string(op) + " " + std::string(path) + ": " + std::strerror(errno);
}

// Creates path and its missing parents with mode 0755 (less the umask).
void makeFolders(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    errno = ENOTDIR;
    ThrowError("Error", failure("mkdir", path));
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeFolders(path.substr(0, slash));
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) ThrowError("Error", failure("mkdir", path));
}

// Writes the runs one after another as the file's whole content.
void writeFile(const std::string& out, std::span<const std::string_view> runs) {
  size_t slash = out.find_last_of('/');
  if (slash != std::string::npos && slash > 0) makeFolders(out.substr(0, slash));
  int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowError("Error", failure("open", out));
  for (std::string_view bytes : runs) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        std::string err = failure("write", out);
        ::close(fd);
        ThrowError("Error", err);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  if (::close(fd) != 0) ThrowError("Error", failure("close", out));
}

std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowError("Error", failure("open", path));
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      std::string err = failure("read", path);
      ::close(fd);
      ThrowError("Error", err);
    }
    bytes.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return bytes;
}

// An Error raised by the runner's own steps: one error line "Name:Message", no caller.
void logError(const ScriptException& e) {
  const Error* err = e.value().As<Error>();
  JsError(err->Name()->str() + ":" + err->Message()->str(), nullptr);
}

bool isError(const ScriptException& e) { return IsKind(e.value(), Kind::Error); }

// No collection while a build compiles and encodes: nearly everything it allocates stays
// reachable until the file is written (over 90 % of the heap at each collection of a large
// build), so collecting only re-marks the growing program, for about a fifth of the build's
// processor time.
class NoCollection {
 public:
  NoCollection() { GC_disable(); }
  ~NoCollection() { GC_enable(); }
  NoCollection(const NoCollection&) = delete;
  NoCollection& operator=(const NoCollection&) = delete;
};

}  // namespace

std::string BuildOutputPath(std::string_view script) {
  size_t sep = script.find_last_of("/\\");
  size_t dot = script.rfind('.');
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) script = script.substr(0, dot);
  return std::string(script) + ".qn";
}

int RunBuild(const std::string& script, const std::string& output) {
  return RunScriptMain([&]() -> int {
    auto start = std::chrono::steady_clock::now();
    std::fputs("正在编译...\n", stdout);
    std::fflush(stdout);
    std::string out = output.empty() ? BuildOutputPath(script) : output;
    try {
      NoCollection noCollection;
      CompileOptions options;
      options.encodeAsCompiled = true;
      ZarnProgram* p = Compile(script, true, options);
      if (p->Compiler.empty() || p->Compiler[0]->Records() == 0) {
        ThrowError("SyntaxError", "编译错误");
      }
      const Settings& s = GlobalSettings();
      ProgramFileSettings fs;
      fs.version = ProgramVersion{s.Version[0], s.Version[1], s.Version[2]};
      fs.trimPath = s.TrimPath;
      fs.modulesPath = s.ZarnModulesPath;
      fs.mainPath = s.MainPath;
      // Every list is encoded before the file is opened: a list that cannot be written
      // leaves no file behind.
      ProgramFileParts parts;
      try {
        parts = BuildProgramFileParts(*p, fs);
      } catch (const EncodeError& e) {
        ThrowError("Error", e.message);
      }
      writeFile(out, parts.runs());
    } catch (const ScriptException& e) {
      if (!isError(e)) throw;
      logError(e);
      std::fflush(stdout);
      return 1;  // no program file was written
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("编译完成,耗时 %lldms\n", static_cast<long long>(ms));
    std::fflush(stdout);
    return 0;
  });
}

int RunBinFile(const std::string& file, const std::string& configPath) {
  return RunScriptMain([&]() -> int {
    VM* vm = nullptr;
    try {
      InitGlobalVars(file);
      std::string bytes = readFile(file);
      GlobalSettings().MainPath = file;  // as passed, not made absolute
      ProgramBin bin = UnBuild(bytes);
      ZarnProgram* p = ProgramFromBin(bin);
      GetConfigFile(configPath);
      vm = NewVM(p);
    } catch (const ScriptException& e) {
      if (!isError(e)) throw;
      logError(e);
      std::fflush(stdout);
      return 1;  // nothing ran
    }
    bool ok = vm->runProgram();
    std::fflush(stdout);
    return ok ? 0 : 1;
  });
}

}  // namespace zarn

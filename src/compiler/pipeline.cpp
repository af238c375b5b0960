#include "compiler/pipeline.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "compiler/cache.h"
#include "compiler/compiler.h"
#include "compiler/discovery.h"
#include "compiler/program_file.h"
#include "engine/settings.h"
#include "log/exit.h"
#include "syntax/parser.h"
#include "util/gc.h"
#include "util/thread_pool.h"
#include "value/error.h"
#include "value/registry.h"

namespace zarn {

namespace {

// Compile tasks may still run on other threads: the process ends without static
// destructors, standard output and the log writers flushed.
void DefaultExit(int status) { ExitProcess(status); }

std::atomic<PipelineExitHook> g_exitHook{&DefaultExit};

// One failure report at a time, so two failing tasks never interleave their lines.
std::mutex& FailureMutex() {
  static std::mutex mu;
  return mu;
}

void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// Parsing and compiling recurse with the nesting of the source: room for the deepest
// nesting the parser accepts.
constexpr size_t kCompileStack = 64u << 20;
constexpr size_t kMaxCompileThreads = 4;

size_t CallerStack() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

struct ThreadStart {
  std::function<void()> fn;
};

void* ThreadMain(void* arg) {
  ThreadStart* s = static_cast<ThreadStart*>(arg);
  {
    GcThreadScope gc;
    s->fn();
  }
  delete s;
  return nullptr;
}

// Starts fn on a joinable thread registered with the collector.
bool StartThread(pthread_t* tid, size_t stack, std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  auto* s = new ThreadStart{std::move(fn)};
  int rc = GC_pthread_create(tid, &attr, &ThreadMain, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    return false;
  }
  return true;
}

std::string Resolve(std::string_view importer, std::string_view text) {
  std::string out;
  moduleCache().Get(importer, text, out);
  return out;
}

void CompileTask(ZarnProgram* p, int i, const std::string& cachePath, bool encode) {
  SourceFile* f = p->Files[i];
  std::string_view path = f->FilePath->view();
  static const ImportResolver resolver = &Resolve;
  SourceFileInfo info{path, i};
  info.positionTexts = !p->Build;
  // Encoded with the options the program file's writer would use.
  const Settings& settings = GlobalSettings();
  std::function<std::string(std::string_view)> trim = [&](std::string_view file) {
    return RemoveLocalPath(file, settings.ZarnModulesPath, settings.MainPath);
  };
  EncodeOptions opt;
  if (settings.TrimPath) opt.rewriteImportFile = &trim;
  std::unique_ptr<StreamedList> encoded;
  if (encode && cachePath.empty()) {
    encoded = std::make_unique<StreamedList>(opt);
    info.encodeInto = encoded.get();
  }
  StreamedCompile streamed =
      ParseAndCompile(f->FileContent ? f->FileContent->view() : std::string_view(), info, resolver);
  if (streamed.syntax) {
    std::lock_guard l(FailureMutex());
    Print(streamed.syntax->report);
    ExitAfterCompileFailure(1);
  }
  CompileResult& r = streamed.result;
  auto* c = GcNew<CompiledFile>();
  c->Code = r.code;
  c->Encoded = encoded.release();
  c->Modules = std::move(r.modules);
  c->sourceFile = f;
  p->Compiler[i] = c;
  try {
    WriteCache(cachePath, r.code);
  } catch (const ScriptException& e) {
    // The compiled list is sound; only the next run pays for the missing cache file.
    Value v = e.value();
    std::string text = IsKind(v, Kind::Error) ? v.As<Error>()->Message()->str() : std::string("?");
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// Fills every slot: cache hits on the calling thread, the rest on at most twice the
// processor count of threads.
void CompileFiles(ZarnProgram* p, bool encode) {
  const Settings& settings = GlobalSettings();
  CacheSettings cs;
  cs.mode = settings.CompileCache;
  cs.build = p->Build;
  cs.trimPath = settings.TrimPath;
  cs.modules = ModulesFolder();

  struct Job {
    int index;
    std::string cachePath;
  };
  std::vector<Job> jobs;
  for (size_t i = 0; i < p->Files.size(); ++i) {
    CacheLookup hit = ReadCache(*p->Files[i], cs);
    if (hit.hit) {
      auto* c = GcNew<CompiledFile>();
      c->Code = hit.code;
      c->Bytes = hit.bytes;
      c->sourceFile = p->Files[i];
      p->Compiler[i] = c;
    } else {
      jobs.push_back(Job{static_cast<int>(i), std::move(hit.path)});
    }
  }

  std::atomic<size_t> next{0};
  std::mutex errMu;
  std::exception_ptr firstError;
  auto work = [&] {
    for (;;) {
      size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= jobs.size()) return;
      try {
        CompileTask(p, jobs[k].index, jobs[k].cachePath, encode);
      } catch (...) {
        std::lock_guard l(errMu);
        if (!firstError) firstError = std::current_exception();
        next.store(jobs.size(), std::memory_order_relaxed);
        return;
      }
    }
  };
  // At most twice the processor count, and no more than kMaxCompileThreads: past a few
  // threads the tasks contend on the collector's allocation and the name table, and a
  // 10,000-line project compiles slower on 30 threads than on 4.
  unsigned cpus = ProcessorCount();
  size_t limit = 2 * static_cast<size_t>(cpus ? cpus : 1);
  if (limit > kMaxCompileThreads) limit = kMaxCompileThreads;
  size_t nthreads = jobs.size() < limit ? jobs.size() : limit;
  // The calling thread compiles too when its stack has room (the script thread has).
  bool here = CallerStack() >= kCompileStack;
  std::vector<pthread_t> threads;
  for (size_t t = here ? 1 : 0; t < nthreads; ++t) {
    pthread_t tid;
    if (StartThread(&tid, kCompileStack, work)) threads.push_back(tid);
  }
  if (here || threads.empty()) work();
  for (pthread_t tid : threads) pthread_join(tid, nullptr);
  if (firstError) std::rethrow_exception(firstError);

  for (size_t i = 0; i < p->Files.size(); ++i) {
    if (p->Compiler[i]) p->ModuleIndex[p->Files[i]->FilePath] = static_cast<int>(i);
  }
}

}  // namespace

PipelineExitHook SetPipelineExitHook(PipelineExitHook hook) {
  return g_exitHook.exchange(hook ? hook : &DefaultExit, std::memory_order_acq_rel);
}

void ExitAfterCompileFailure(int status) {
  std::fflush(stdout);
  g_exitHook.load(std::memory_order_acquire)(status);
  throw CompileAborted{status};
}

ZarnProgram* Compile(std::string_view file, bool build, const CompileOptions& options) {
  if (options.recordMain) InitGlobalVars(file);
  GcVector<SourceFile*> found = AnalyzeImport(file);
  if (found.empty()) {
    std::lock_guard l(FailureMutex());
    std::string line = "文件";
    line += file;
    line += "不存在\n";
    Print(line);
    ExitAfterCompileFailure(1);
  }
  ZarnProgram* p = NewProgram();
  p->Build = build;
  GcHashSet<String*, StringHash, StringEq> seen;
  for (SourceFile* f : found) {
    if (!f->Exists) {
      std::lock_guard l(FailureMutex());
      std::string line = "\t";
      line += f->ParentFilePath->view();
      line += ':';
      line += std::to_string(f->ImportLineNumber);
      line += ":0 模块";
      line += f->Import->view();
      line += "不存在 \r\n";
      Print(line);
      ExitAfterCompileFailure(1);
    }
    if (seen.insert(f->FilePath).second) p->Files.push_back(f);
    moduleCache().Set(f->ParentFilePath->view(), f->Import->view(), f->FilePath->view());
  }
  p->Compiler.assign(p->Files.size(), nullptr);
  CompileFiles(p, build && options.encodeAsCompiled);
  return p;
}

CompiledFile* GetModule(const ZarnProgram* program, int fileIndex, std::string_view importText) {
  if (!program || fileIndex < 0 || static_cast<size_t>(fileIndex) >= program->Files.size()) return nullptr;
  std::string_view importer = program->Files[fileIndex]->FilePath->view();
  for (size_t i = 0; i < program->Files.size(); ++i) {
    const SourceFile* f = program->Files[i];
    if (f->ParentFilePath->view() == importer && f->Import->view() == importText) return program->Compiler[i];
  }
  return nullptr;
}

}  // namespace zarn

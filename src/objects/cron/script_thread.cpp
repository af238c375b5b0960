/*
 * Runs script callbacks on detached threads registered with the collector and turns what they
 * raise into text or log output. A started thread enters through threadMain, which runs the body
 * and catches whatever escapes it. CallCallback is the usual content of such a body: it calls the
 * function and hands an exception to ReportFailure, which picks the output form and uses the text
 * and stack helpers to fill it.
 */
#include "objects/cron/script_thread.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "util/thread_pool.h"
#include "value/error.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn {

namespace {

void* threadMain(void* arg) {
  // GC_pthread_create registered this thread and kept arg visible until now.
  ThreadBody* body = static_cast<ThreadBody*>(arg);
  try {
    body->Run();
  } catch (...) {
    // Bodies report their own failures; this only keeps a stray one from ending the process.
    std::fprintf(stderr, "callback thread: %s\n", RaisedValueText(std::current_exception()).c_str());
  }
  return nullptr;
}

// Rethrows to learn the type of the exception. raised receives the value of a script exception
// even when it is no Error; for other exceptions it stays as the caller set it. The result is null
// in both of those cases.
const Error* raisedError(std::exception_ptr e, Value& raised) {
  try {
    std::rethrow_exception(e);
  } catch (const ScriptException& ex) {
    raised = ex.value();
    return IsKind(raised, Kind::Error) ? raised.As<Error>() : nullptr;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

bool TryStartThread(ThreadBody* body, std::string* error) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, ThreadPool::kWorkerStack);
  // Nobody joins these threads, so they must be detached for the system to reclaim them when they
  // end.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = GC_pthread_create(&tid, &attr, threadMain, body);
  pthread_attr_destroy(&attr);
  // Thread functions return their error code instead of setting errno, hence strerror on rc.
  if (rc != 0 && error) *error = std::strerror(rc);
  return rc == 0;
}

void StartThread(ThreadBody* body) {
  // Going through threadMain instead of Run keeps an exception from reaching the caller.
  if (!TryStartThread(body)) threadMain(body);
}

std::string RaisedValueText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ScriptException& ex) {
    Value v = ex.value();
    if (v.IsEmpty()) return "undefined";
    try {
      return jsToString(v)->str();
    } catch (...) {
      // Converting the value to text can itself raise, so this falls back to the type name.
      return "[object " + std::string(GetName(v)) + "]";
    }
  } catch (const StartupFailure& f) {
    return f.message;
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string RaisedValueStack(std::exception_ptr e) {
  Value raised;
  const Error* err = raisedError(e, raised);
  std::string out;
  if (!err) return out;
  for (String* line : errorGetStack(err)) {
    out += line->view();
    out += '\n';
  }
  return out;
}

std::string CronPanicLine(std::string_view when, std::string_view text, std::string_view stack) {
  // The stack is bounded so one failing firing cannot flood the output.
  constexpr size_t kMaxStack = 64 * 1024;
  std::string line = "cron: ";
  line += when;
  line += " panic, error=";
  line += text;
  line += ", stack=";
  line += stack.substr(0, kMaxStack);
  // A stack that already ends in a newline gets no second one; without a stack the line ends in
  // "stack=" and a newline.
  if (line.back() != '\n') line += '\n';
  return line;
}

void ReportFailure(std::exception_ptr e, Context* ctx, FailureReport report) {
  try {
    if (report == FailureReport::Cron) {
      char when[32];
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      // Firings can fail on several threads at once, so the result goes into a local tm rather
      // than the shared buffer of localtime.
      localtime_r(&now, &tm);
      std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
      std::string line = CronPanicLine(when, RaisedValueText(e), RaisedValueStack(e));
      std::FILE* out = stdout;
      // The stream stays locked across write and flush, so lines from different threads do not
      // mix; the unlocked calls require that lock to be held.
      flockfile(out);
      fwrite_unlocked(line.data(), 1, line.size(), out);
      fflush_unlocked(out);
      funlockfile(out);
      return;
    }
    Value raised;
    if (const Error* err = raisedError(e, raised)) {
      PrintLog(err);
      return;
    }
    // The callback's context belongs to another thread: its position is not read here.
    (void)ctx;
    JsError(RaisedValueText(e), nullptr);
  } catch (...) {
    // Reporting may raise too, and this last catch keeps CallCallback free of escaping exceptions.
    std::fprintf(stderr, "callback failed and could not be reported\n");
  }
}

void CallCallback(Value fn, Context* ctx, FailureReport report) {
  try {
    fn.AsCell()->Call(CallPlain, Args(), ctx);
  } catch (...) {
    ReportFailure(std::current_exception(), ctx, report);
  }
}

}  // namespace zarn

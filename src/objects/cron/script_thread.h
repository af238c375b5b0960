#pragma once
// Threads that call script functions on behalf of timers, cron schedules and worker pools,
// and the reports of raised values that nothing in the script caught.
#include <exception>
#include <string>
#include <utility>

#include "util/gc.h"
#include "value/cell.h"

namespace zarn {

struct ThreadBody {
  virtual void Run() = 0;
};

// Starts a detached thread, registered with the collector, that runs body (collected
// memory, kept alive by the thread). False with the system's reason in *error when no
// thread can be made.
bool TryStartThread(ThreadBody* body, std::string* error = nullptr);
// TryStartThread for a body that returns soon (one callback): when no thread can be made
// it runs on the calling thread instead, as a late call beats a lost one.
void StartThread(ThreadBody* body);

template <class F>
ThreadBody* NewThreadBody(F&& f) {
  struct Impl final : ThreadBody {
    explicit Impl(F&& fn) : fn(std::forward<F>(fn)) {}
    void Run() override { fn(); }
    std::decay_t<F> fn;
  };
  return GcNew<Impl>(std::forward<F>(f));
}

template <class F>
void StartThread(F&& f) {
  StartThread(NewThreadBody(std::forward<F>(f)));
}

// The text form of a raised value for a report line (an Error's "Name : Message").
std::string RaisedValueText(std::exception_ptr e);
// The script stack of a raised Error, one "file:line:column" line each; empty otherwise.
std::string RaisedValueStack(std::exception_ptr e);

// How a callback that raised is reported.
enum class FailureReport {
  Log,   // one error-level log line with the script stack (as an uncaught error of the run)
  Cron,  // "cron: <local time> panic, error=<text>, stack=<stack>" on standard output
};

// The line written for a cron firing that raised, at the given local time text.
std::string CronPanicLine(std::string_view when, std::string_view text, std::string_view stack);

// Calls fn with no arguments in plain mode in ctx and reports anything it raises; never
// lets an exception escape.
void CallCallback(Value fn, Context* ctx, FailureReport report);
// Reports the exception being handled, as CallCallback does.
void ReportFailure(std::exception_ptr e, Context* ctx, FailureReport report);

}  // namespace zarn

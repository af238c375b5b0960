#pragma once
// The websocket debugger. The execution loop calls `debug` before every instruction while
// a debugger is installed; it pauses the running thread according to the client's current
// request and the breakpoints, and reports each pause as a "stoppedEvent" with the
// file-level stack and the visible variables.
//
// Two sides meet at one hand-off without a buffer: the script thread waits in `debug`
// until the websocket thread hands it a step, and the websocket thread's hand-over waits
// until the script thread has taken it. The current request, the breakpoints and the
// connection are guarded by one lock that is never held while either side waits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/vm.h"
#include "util/gc.h"
#include "value/value.h"

namespace zarn {

namespace net {
class Connection;
}

inline constexpr uint16_t kDebugPort = 9230;
inline constexpr std::string_view kDebugHost = "127.0.0.1";

// ---- event records

struct StackFrame {
  std::string name;  // file number in decimal
  std::string path;
  int line = 0;
  int column = 0;
};

struct DebugVariable {
  std::string name;
  std::string value;  // display form
  std::string type;
  int variablesReference = 0;  // 0: no children; n: the child list is lists[n - 3]
};
using VariableLists = std::vector<std::vector<DebugVariable>>;

// One value as the client sees it; the child lists of arrays and objects are appended to
// refs (descendants first). A value met again inside itself is shown without children.
DebugVariable GetVariables(std::string_view name, Value v, VariableLists& refs);
// The variables visible from c, innermost declaration first, displayed with refs emptied.
std::vector<DebugVariable> LocalVariables(const Context* c, VariableLists& refs);
// The two entries "global" (its child list always appended) and "config".
std::vector<DebugVariable> GlobalVariables(VariableLists& refs);

// The kept file-level stack after a pause at `current`: the chain of files through which
// execution entered, most recent first, each path once.
void UpdateStackTrace(std::vector<StackFrame>& kept, const StackFrame& current);

// The "stoppedEvent" message; globals null stands for the greeting's null member.
std::string StoppedEventJson(const std::vector<StackFrame>& stack, const std::vector<DebugVariable>& locals,
                             const std::vector<DebugVariable>* globals, const VariableLists& refs);

// Both made absolute against the working folder and cleaned, then compared without regard
// to (ASCII) case.
bool PathsAreEqual(std::string_view a, std::string_view b);

// A client request. Keys match without regard to case; unknown keys are ignored.
struct DebugMessage {
  std::string title;
  bool hasSource = false;
  // Members of breakPoints.source: the key and the value's display text.
  std::vector<std::pair<std::string, std::string>> source;
  std::vector<int64_t> lines;
};
bool DecodeDebugMessage(std::string_view text, DebugMessage& out, std::string& err);

// ---- the debugger

class Debugger final : public DebuggerHook {
 public:
  explicit Debugger(VM* vm);

  void debug(Context* c) override;

  // Serves one websocket client (the connection's thread): greeting, then requests until
  // the connection ends, which ends the process with status 1.
  void ServeClient(std::shared_ptr<net::Connection> conn);
  // Applies one request as the websocket side does; may wait until the script thread
  // takes the step it hands over.
  void HandleRequest(const DebugMessage& m);
  // setBreakPointsRequest: replaces the breakpoints of the file the path names.
  void SetBreakPoints(const std::vector<std::pair<std::string, std::string>>& source,
                      const std::vector<int64_t>& lines);
  bool HasBreakPoint(int file, int line) const;
  // The breakpoints as "file:line" -> path text (tests, diagnostics).
  std::vector<std::pair<std::string, std::string>> BreakPoints() const;

  // The greeting: the entry file at line 1.
  std::string GreetingJson() const;

  // Binds 127.0.0.1:9230 and starts serving on a thread of its own. A port that cannot be
  // bound prints the failure and ends the process with status 1 (a paused script could
  // never be resumed).
  void StartDebugServer();

  // The resume position (tests).
  int ResumeFile() const { return file_.load(std::memory_order_relaxed); }
  int ResumeLine() const { return line_.load(std::memory_order_relaxed); }

  // A connection made outside the listener (tests): events go to it.
  void AttachClient(std::shared_ptr<net::Connection> conn);
  // Marks a client as connected without a connection (tests drive requests directly).
  void MarkConnected() { hasClient_.store(true, std::memory_order_release); }

 private:
  enum Rule : int { kPause = 0, kContinue = 1, kNext = 2, kStepIn = 3 };
  static Rule ruleOf(std::string_view title);

  void stop(Context* c, const Src* src);
  void responseStoppedEvent(Context* c, const Src* src);
  void sendLocked(const std::string& msg);
  // The unbuffered hand-off.
  void start();
  void take();

  std::atomic<int> file_{0};
  std::atomic<int> line_{0};
  Root<Context*> ctx_;
  Root<VM*> vm_;

  // Hand-off state: steps offered and taken, in order.
  std::mutex handMu_;
  std::condition_variable offeredCv_;
  std::condition_variable takenCv_;
  uint64_t offered_ = 0;
  uint64_t taken_ = 0;

  // The lock of the request, the breakpoints and the connection.
  mutable std::mutex mu_;
  std::shared_ptr<net::Connection> ws_;
  std::string title_;
  std::atomic<int> rule_{kPause};
  std::atomic<bool> hasClient_{false};
  std::unordered_map<uint64_t, std::string> points_;
  std::atomic<size_t> pointCount_{0};  // lets the continue rule skip the lock when empty

  std::mutex stackMu_;
  std::vector<StackFrame> stackTrace_;

  std::once_flag serverOnce_;
};

// Makes the debugger of vm, installs it as the process-wide one and prints "开启debug模式".
Debugger* NewDebugger(VM* vm);
// The installed debugger, or nullptr.
Debugger* ActiveDebugger();

// Runs a script under the debugger: compile, configuration script, machine, debugger,
// program. Returns the process exit status.
int RunDebug(const std::string& script, const std::string& configPath);

}  // namespace zarn

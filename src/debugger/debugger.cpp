/*
 * Pauses a script thread between instructions and lets a websocket client inspect and resume it.
 * The script thread enters through debug, which starts the server and waits while no client is
 * known, and afterwards compares the current position with the active rule and the breakpoint
 * table. The connection's thread decodes requests, stores the rule or breakpoints, and then offers
 * a step. A pause sends its event first, waits to take a step, and then records the position that
 * later comparisons use. A rule must therefore be stored before its step is offered.
 */
#include "debugger/debugger.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "debugger/net.h"
#include "log/exit.h"
#include "value/json.h"
#include "value/protocol.h"

namespace zarn {

namespace {

// Typed pointer behind ActiveDebugger; NewDebugger also stores the same object in g_debugger.
std::atomic<Debugger*> gDebugger{nullptr};

uint64_t pointKey(int64_t file, int64_t line) {
  return static_cast<uint64_t>(static_cast<uint32_t>(file)) << 32 | static_cast<uint32_t>(line);
}

void printLine(std::string_view s) {
  std::string line(s);
  line += '\n';
  // Text and newline go out in one write, so output from another thread does not land between
  // them.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// "2006/01/02 15:04:05 " in local time, the prefix of fatal lines on standard error.
std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant form is needed because connection threads may build stamps at the same time.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Folds ASCII letters and leaves other bytes, UTF-8 sequences included, as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* jsonTypeName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::null: return "null";
    // Signed, unsigned and floating values are separate kinds in the library and share this name.
    default: return "number";
  }
}

// The display text of a member value of breakPoints.source.
std::string displayText(const nlohmann::json& j) {
  // Taken bare, since dump would add quotes and a quoted path would no longer match a program
  // file.
  if (j.is_string()) return j.get<std::string>();
  if (j.is_null()) return "<nil>";
  if (j.is_boolean()) return j.get<bool>() ? "true" : "false";
  if (j.is_number()) return NumberToString(j.get<double>());
  return j.dump();
}

}  // namespace

// Resets out first, so nothing survives from an earlier message; on failure err is set and out may
// hold the members decoded so far. A top-level null succeeds with an empty message, and a null
// member counts as absent.
bool DecodeDebugMessage(std::string_view text, DebugMessage& out, std::string& err) {
  out = DebugMessage{};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    err = e.what();
    return false;
  }
  auto mismatch = [&](const char* field, const nlohmann::json& v, const char* want) {
    err = std::string("json: cannot unmarshal ") + jsonTypeName(v) + " into field " + field + " of type " + want;
    return false;
  };
  if (j.is_null()) return true;
  if (!j.is_object()) return mismatch("Message", j, "object");
  for (const auto& [key, v] : j.items()) {
    std::string k = lower(key);
    if (k == "title") {
      if (v.is_null()) continue;
      if (!v.is_string()) return mismatch("title", v, "string");
      out.title = v.get<std::string>();
    } else if (k == "breakpoints") {
      if (v.is_null()) continue;
      if (!v.is_object()) return mismatch("breakPoints", v, "object");
      for (const auto& [bk, bv] : v.items()) {
        std::string b = lower(bk);
        if (b == "source") {
          if (bv.is_null()) continue;
          if (!bv.is_object()) return mismatch("breakPoints.source", bv, "object");
          // Set for an empty object too, which separates it from a missing or null source.
          out.hasSource = true;
          out.source.clear();
          for (const auto& [sk, sv] : bv.items()) out.source.emplace_back(sk, displayText(sv));
        } else if (b == "lines") {
          if (bv.is_null()) continue;
          if (!bv.is_array()) return mismatch("breakPoints.lines", bv, "array of integers");
          out.lines.clear();
          for (const auto& line : bv) {
            // Floating values are refused even when whole: 12 passes, 12.0 does not.
            if (!line.is_number_integer()) return mismatch("breakPoints.lines", line, "integer");
            // An unsigned value beyond int64_t is clamped instead of wrapping negative;
            // SetBreakPoints then drops it as out of range.
            out.lines.push_back(line.is_number_unsigned() && line.get<uint64_t>() > INT64_MAX ? INT64_MAX
                                                                                               : line.get<int64_t>());
          }
        }
      }
    }
  }
  return true;
}

Debugger::Debugger(VM* vm) : vm_(vm) {}

// A title not listed here, the empty one included, gives kPause, which stops at the next
// instruction that has a source position.
Debugger::Rule Debugger::ruleOf(std::string_view title) {
  if (title == "continueRequest" || title == "setBreakPointsRequest") return kContinue;
  if (title == "nextRequest") return kNext;
  if (title == "stepInRequest") return kStepIn;
  return kPause;
}

void Debugger::debug(Context* c) {
  ctx_.set(c);
  if (!hasClient_.load(std::memory_order_acquire)) {
    StartDebugServer();
    stop(c, c->CurrentSrc());
    return;
  }
  const Src* src = c->CurrentSrc();
  // Without a source position there is nothing to compare or report, so the instruction runs on.
  if (!src) return;
  int line = src->StartLine;
  switch (rule_.load(std::memory_order_acquire)) {
    case kContinue:
      if (line != line_.load(std::memory_order_relaxed) && HasBreakPoint(c->sourceFile, line)) stop(c, src);
      return;
    case kNext:
      // Staying in the stopped file is what steps over code in other files; kStepIn below also
      // accepts a change of file.
      if (c->sourceFile == file_.load(std::memory_order_relaxed) && line != line_.load(std::memory_order_relaxed)) {
        stop(c, src);
      }
      return;
    case kStepIn:
      if (c->sourceFile != file_.load(std::memory_order_relaxed) || line != line_.load(std::memory_order_relaxed)) {
        stop(c, src);
      }
      return;
    default:
      stop(c, src);
  }
}

// With a null src no event is sent and the old position stays, but the thread still waits for a
// step.
void Debugger::stop(Context* c, const Src* src) {
  if (src) responseStoppedEvent(c, src);
  take();
  if (src) {
    file_.store(c->sourceFile, std::memory_order_relaxed);
    line_.store(src->StartLine, std::memory_order_relaxed);
  }
}

void Debugger::take() {
  std::unique_lock l(handMu_);
  // Counters rather than a flag, so a step offered before this wait begins is not lost: with
  // offered_ 3 and taken_ 2 it returns at once and taken_ becomes 3.
  offeredCv_.wait(l, [&] { return offered_ > taken_; });
  ++taken_;
  takenCv_.notify_all();
}

void Debugger::start() {
  std::unique_lock l(handMu_);
  // The ticket ties this caller to its own step: with ticket 3 it sleeps until taken_ reaches 3,
  // even if step 2 is taken meanwhile.
  uint64_t mine = ++offered_;
  offeredCv_.notify_one();
  takenCv_.wait(l, [&] { return taken_ >= mine; });
}

void Debugger::responseStoppedEvent(Context* c, const Src* src) {
  if (!hasClient_.load(std::memory_order_acquire)) return;
  SrcMap m = GetSrcMap(c);
  StackFrame frame;
  frame.name = std::to_string(c->sourceFile);
  frame.path = m.file ? m.file->str() : std::string();
  frame.line = src->StartLine;
  frame.column = src->StartColumn;
  std::vector<StackFrame> stack;
  {
    std::lock_guard l(stackMu_);
    UpdateStackTrace(stackTrace_, frame);
    // Copied so that the variables and the JSON are built without holding stackMu_.
    stack = stackTrace_;
  }
  VariableLists refs;
  std::vector<DebugVariable> locals = LocalVariables(c, refs);
  std::vector<DebugVariable> globals = GlobalVariables(refs);
  std::string msg = StoppedEventJson(stack, locals, &globals, refs);
  std::lock_guard l(mu_);
  sendLocked(msg);
}

// The caller holds mu_. Without a connection, as after MarkConnected, the message is dropped; a
// failed send is printed and the pause goes on.
void Debugger::sendLocked(const std::string& msg) {
  if (!ws_) return;
  std::string err;
  if (!ws_->SendText(msg, err)) printLine(err);
}

std::string Debugger::GreetingJson() const {
  StackFrame f;
  f.name = "0";
  VM* vm = vm_.get();
  if (vm && vm->program && !vm->program->Files.empty()) f.path = vm->program->FilePath(0)->str();
  f.line = 1;
  f.column = 0;
  // The null globals argument marks this as the greeting rather than a real pause.
  return StoppedEventJson({f}, {}, nullptr, {});
}

// Replaces rather than merges: the target file's old points go first, so an empty lines list
// clears that file. A missing path, or one matching no program file, leaves the table untouched.
void Debugger::SetBreakPoints(const std::vector<std::pair<std::string, std::string>>& source,
                              const std::vector<int64_t>& lines) {
  VM* vm = vm_.get();
  if (!vm || !vm->program) return;
  const auto& files = vm->program->Files;
  const std::string* path = nullptr;
  for (const auto& [k, v] : source) {
    if (k == "path") path = &v;
  }
  if (!path) return;
  int target = -1;
  for (size_t i = 0; i < files.size(); i++) {
    if (PathsAreEqual(files[i]->FilePath->view(), *path)) target = static_cast<int>(i);
  }
  if (target < 0) return;
  std::lock_guard l(mu_);
  for (auto it = points_.begin(); it != points_.end();) {
    // Shifting the key right by 32 recovers the file index stored by pointKey.
    if (static_cast<int>(it->first >> 32) == target) {
      it = points_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [k, v] : source) {
    for (size_t i = 0; i < files.size(); i++) {
      if (!PathsAreEqual(files[i]->FilePath->view(), v)) continue;
      for (int64_t line : lines) {
        // A line outside the positions' range can never be reached.
        if (line < INT32_MIN || line > INT32_MAX) continue;
        points_[pointKey(static_cast<int64_t>(i), line)] = v;
      }
    }
  }
  // Updated before mu_ is released, so the count matches the table whenever the lock is free.
  pointCount_.store(points_.size(), std::memory_order_release);
}

bool Debugger::HasBreakPoint(int file, int line) const {
  if (pointCount_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard l(mu_);
  return points_.count(pointKey(file, line)) != 0;
}

std::vector<std::pair<std::string, std::string>> Debugger::BreakPoints() const {
  std::lock_guard l(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : points_) {
    out.emplace_back(std::to_string(static_cast<uint32_t>(k >> 32)) + ":" +
                         std::to_string(static_cast<int32_t>(static_cast<uint32_t>(k))),
                     v);
  }
  // The map has no fixed order, so the result is sorted, as text: "0:10" comes before "0:9".
  std::sort(out.begin(), out.end());
  return out;
}

void Debugger::HandleRequest(const DebugMessage& m) {
  if (m.title == "setBreakPointsRequest") {
    if (m.hasSource) SetBreakPoints(m.source, m.lines);
    {
      std::lock_guard l(mu_);
      // An empty title_ means no titled request has arrived yet; the first breakpoint request then
      // also acts as a continue and releases the waiting script.
      if (!title_.empty()) return;  // later ones only change the table
      title_ = m.title;
      rule_.store(kContinue, std::memory_order_release);
    }
    start();
    return;
  }
  {
    std::lock_guard l(mu_);
    title_ = m.title;
    rule_.store(ruleOf(m.title), std::memory_order_release);
  }
  // Called after mu_ is released: the script thread needs that lock to send its stopped event
  // before it reaches take, so holding it here would deadlock both threads.
  start();
}

void Debugger::AttachClient(std::shared_ptr<net::Connection> conn) {
  std::lock_guard l(mu_);
  ws_ = std::move(conn);
  hasClient_.store(true, std::memory_order_release);
  // Sent under the same lock that published the connection, so no stopped event can reach this
  // client ahead of the greeting.
  sendLocked(GreetingJson());
}

void Debugger::ServeClient(std::shared_ptr<net::Connection> conn) {
  GcThreadScope gc;
  net::HttpRequest req;
  std::string err;
  if (!conn->ReadRequest(req, err)) return;  // closed before a whole request
  int status = 400;
  if (!net::CheckUpgrade(req, status, err)) {
    // Not a debugger client: refuse it and keep serving.
    std::string line = localStamp() + err + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    conn->WriteResponse(req, status, "text/plain; charset=utf-8",
                        std::string(net::StatusText(status)) + "\n");
    return;
  }
  if (!conn->AcceptWebSocket(req, err)) {
    std::string line = localStamp() + err + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  AttachClient(conn);
  std::string text;
  for (;;) {
    // A script waiting in take would have nobody left to offer it a step, so the process ends.
    if (!conn->ReadMessage(text, err)) ExitProcess(1);  // the client is gone
    DebugMessage m;
    if (!DecodeDebugMessage(text, m, err)) {
      printLine(err);
      // A malformed message offers no step, so a paused script stays paused.
      continue;
    }
    HandleRequest(m);
  }
}

void Debugger::StartDebugServer() {
  // debug comes here on each call made before a client is known; the flag keeps the port from
  // being bound twice.
  std::call_once(serverOnce_, [this] {
    printLine("debug服务已启动(ws://" + std::string(kDebugHost) + ":" + std::to_string(kDebugPort) + ")");
    auto* server = new net::Server();  // lives as long as the process
    std::string err;
    // Binding happens on the calling thread, so a failure ends the process before the script
    // starts waiting.
    if (!server->Listen(std::string(kDebugHost), kDebugPort, err)) {
      printLine(err);
      ExitProcess(1);
    }
    std::thread([this, server] {
      server->Serve([this](std::shared_ptr<net::Connection> c) { ServeClient(std::move(c)); });
    }).detach();
  });
}

Debugger* NewDebugger(VM* vm) {
  auto* d = new Debugger(vm);  // lives until the process ends
  gDebugger.store(d, std::memory_order_release);
  g_debugger.store(d, std::memory_order_release);
  printLine("开启debug模式");
  return d;
}

Debugger* ActiveDebugger() { return gDebugger.load(std::memory_order_acquire); }

}  // namespace zarn

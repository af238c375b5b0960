// The write API: points as line protocol, a buffer sent in batches by its own task, retries,
// the failure stream and the `error` callback tasks.
#include <pthread.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "database/influxdb/client.h"
#include "log/log.h"
#include "util/gc.h"
#include "value/bigint.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/regexp.h"

namespace zarn::influx {

// Turns script calls into line protocol and sends the lines from a background thread. Write and
// WriteLine append to the WriteState's buffer; its Run loop takes batches out and SendBatch posts
// them, repeating some failures after growing waits. What finally fails goes into the
// FailureStream, which the threads started by OnError read and pass to the script's callback. The
// buffer, counters and flags are guarded by the WriteState's mutex, which is released while a
// request is under way; the stream has a mutex of its own.
Value RecordPayload(Value v, bool& isRecord, Column& column);  // query_api.cpp

namespace {

// A batch goes out when this many lines are waiting, when a flush is asked for, or when the
// interval has run out.
constexpr size_t kBatchSize = 5000;
constexpr auto kFlushInterval = std::chrono::milliseconds(1000);
constexpr int kMaxRetries = 5;
constexpr int64_t kRetryIntervalMs = 5000, kMaxRetryIntervalMs = 125000, kMaxRetryTimeMs = 180000;

}  // namespace

void FailureStream::Put(std::string text, bool batchFailure) {
  std::lock_guard<std::mutex> g(mu_);
  // A batch failure is kept only once an error callback was registered, whereas an encoding
  // failure may wait in the slot for a later reader. An unread failure is not overwritten: the
  // newer one goes to stderr.
  if (ended_ || (batchFailure && !read_) || pending_) {
    std::fprintf(stderr, "influxdb: write failure not delivered: %s\n", text.c_str());
    return;
  }
  pending_ = std::move(text);
  cv_.notify_one();
}

bool FailureStream::Take(std::string& text) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return pending_ || ended_; });
  // The slot is checked before the end flag counts, so a failure stored before End is still
  // delivered and the call after it returns false.
  if (!pending_) return false;
  text = std::move(*pending_);
  pending_.reset();
  return true;
}

void FailureStream::MarkRead() {
  std::lock_guard<std::mutex> g(mu_);
  read_ = true;
}

void FailureStream::End() {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  // Wakes each waiting reader, since several error callbacks can wait on the same stream.
  cv_.notify_all();
}

WriteState::WriteState(std::shared_ptr<const Server> server, std::string org, std::string bucket)
    : server_(std::move(server)), org_(std::move(org)), bucket_(std::move(bucket)) {
  // Started in the constructor's body, when the mutex, condition variables and counters that Run
  // uses already exist.
  task_ = std::thread([this] { Run(); });
}

WriteState::~WriteState() { Close(); }

void WriteState::Add(std::string line) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_) return;  // the client was closed: the point is dropped
  buffer_ += line;
  // Below the batch size no wake-up is sent; the task finds the lines when its interval runs out.
  if (++lines_ >= kBatchSize) cv_.notify_one();
}

void WriteState::Flush() {
  std::unique_lock<std::mutex> l(mu_);
  if (closed_) return;
  flushWanted_ = true;
  cv_.notify_one();
  // Waits for the batch in flight as well as the buffer, as lines taken out for sending are no
  // longer counted in lines_. A batch that failed for good also counts as done, so returning does
  // not mean that the server accepted the data.
  idle_.wait(l, [&] { return (lines_ == 0 && !sending_) || closed_; });
}

void WriteState::Close() {
  {
    std::unique_lock<std::mutex> l(mu_);
    if (!closed_) {
      flushWanted_ = true;
      cv_.notify_one();
      idle_.wait(l, [&] { return lines_ == 0 && !sending_; });
      // Set only when the buffer is empty and nothing is being sent. As Add drops lines from then
      // on, the task finds no work and returns.
      closed_ = true;
      cv_.notify_all();
    }
  }
  // A second call, such as the destructor's after an explicit close, finds the thread already
  // joined and skips this.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  // Ended last, so that a failure of the final batch still finds the stream open.
  failures_.End();
}

void WriteState::Run() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    // flushWanted_ stays set until the buffer is empty, so a flush of 12000 points sends 5000,
    // 5000 and 2000 without a pause between them.
    cv_.wait_for(l, kFlushInterval, [&] { return closed_ || flushWanted_ || lines_ >= kBatchSize; });
    if (lines_ == 0) {
      flushWanted_ = false;
      idle_.notify_all();
      if (closed_) return;
      continue;
    }
    // At most one batch of lines per send.
    std::string batch;
    size_t taken = 0, pos = 0;
    // Finds the end of the batch by stepping from line feed to line feed, so the cut falls between
    // lines.
    while (taken < kBatchSize && pos < buffer_.size()) {
      size_t nl = buffer_.find('\n', pos);
      pos = nl == std::string::npos ? buffer_.size() : nl + 1;
      taken++;
    }
    batch = buffer_.substr(0, pos);
    buffer_.erase(0, pos);
    lines_ -= taken;
    // Tells Flush and Close that a batch is out of the buffer but not finished. The lock must be
    // released for the send: Add would otherwise wait on the network, and SendBatch locks the same
    // mutex between its attempts.
    sending_ = true;
    l.unlock();
    SendBatch(batch);
    l.lock();
    sending_ = false;
    if (lines_ == 0) {
      flushWanted_ = false;
      idle_.notify_all();
    }
  }
}

void WriteState::SendBatch(const std::string& batch) {
  std::string path = "/api/v2/write?org=" + QueryEscape(org_) + "&bucket=" + QueryEscape(bucket_) + "&precision=ns";
  auto made = std::chrono::steady_clock::now();
  // The wait doubles after each failure: 5, 10, 20, 40 and 80 seconds. If requests fail at once,
  // the sixth attempt is the last.
  int64_t wait = kRetryIntervalMs;
  for (int attempt = 0;; attempt++) {
    Reply r = server_->Send("POST", path, &batch, "text/plain; charset=utf-8");
    if (r.ok && r.status >= 200 && r.status <= 299) return;
    std::string text = r.ok ? StatusError(r) : r.error;
    // Only an unreachable or overloaded server is worth another try.
    bool retry = !r.ok || r.status == 429 || r.status == 503;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - made);
    // The time limit includes the coming wait. If each request uses its full 20 seconds, the fifth
    // failure comes at about 175 seconds, and with 80 more to wait the batch is given up there.
    if (!retry || attempt >= kMaxRetries || elapsed.count() + wait > kMaxRetryTimeMs) {
      failures_.Put(text, true);
      return;
    }
    std::fprintf(stderr, "influxdb: write failed, retry in %lld ms: %s\n", static_cast<long long>(wait), text.c_str());
    std::unique_lock<std::mutex> l(mu_);
    if (cv_.wait_for(l, std::chrono::milliseconds(wait), [&] { return closed_; })) {
      failures_.Put(text, true);
      return;
    }
    wait = std::min(wait * 2, kMaxRetryIntervalMs);
  }
}

namespace {

class WriteApi final : public Holder<WriteState> {
 public:
  explicit WriteApi(std::shared_ptr<WriteState> s) : Holder(std::move(s), CapGetProp) {}
  std::string_view GetName() const override { return "getWriteApi"; }
  Value GetUserProperty(String* name, Context* ctx) override;
};

WriteState& Self(Value self) { return static_cast<WriteApi*>(self.AsCell())->get(); }

// Line protocol escapes: measurement (comma, space), keys and tag values (comma, equals,
// space), string fields (quote, backslash). Line feeds would end the line: escaped too.
void Escape(std::string& out, std::string_view s, std::string_view special) {
  for (char ch : s) {
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    if (special.find(ch) != std::string_view::npos) out += '\\';
    out += ch;
  }
}

void AppendFloat(std::string& out, double d) {
  char buf[32];
  // Writes the shortest digits that read back as the same double, at most 24 characters, so the
  // buffer is large enough.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, res.ptr);
}

// The wire form of a field value; false for values that are not plain payloads.
bool FieldValue(std::string& out, Value v) {
  if (v.IsNumber()) {
    // Line protocol has no form for NaN or infinity, so such a field is refused and Write leaves
    // it out.
    if (!std::isfinite(v.AsNumber())) return false;
    AppendFloat(out, v.AsNumber());
    return true;
  }
  if (v.IsBool()) {
    out += v.AsBool() ? "true" : "false";
    return true;
  }
  auto quoted = [&](std::string_view s) {
    out += '"';
    Escape(out, s, "\"\\");
    out += '"';
  };
  if (v.IsNullish()) {
    quoted("{}");
    return true;
  }
  if (v.IsString()) {
    quoted(v.AsString()->view());
    return true;
  }
  if (!v.IsCell()) return false;
  switch (v.AsCell()->kind()) {
    case Kind::BigInt: quoted(jsToString(v)->view()); return true;
    case Kind::RegExp: quoted(v.As<RegExp>()->Source()->view()); return true;
    default: break;
  }
  bool isRecord = false;
  Column c;
  RecordPayload(v, isRecord, c);
  if (!isRecord) return false;
  if (auto* d = std::get_if<double>(&c)) {
    if (!std::isfinite(*d)) return false;
    AppendFloat(out, *d);
  } else if (auto* i = std::get_if<int64_t>(&c)) {
    // Integers from a query record keep their type through the "i" suffix and unsigned ones
    // through "u". A plain script number takes the branch at the top and is written as a float.
    out += std::to_string(*i) + "i";
  } else if (auto* u = std::get_if<uint64_t>(&c)) {
    out += std::to_string(*u) + "u";
  } else if (auto* b = std::get_if<bool>(&c)) {
    out += *b ? "true" : "false";
  } else if (auto* s = std::get_if<std::string>(&c)) {
    quoted(*s);
  } else if (auto* t = std::get_if<std::pair<int64_t, int32_t>>(&c)) {
    quoted(std::to_string(t->first));
  } else {
    quoted("{}");
  }
  return true;
}

Value Write(Value self, Args args, Context* ctx) {
  if (args.size() < 3) ThrowError("Error", kArgError, ctx);
  WriteState& w = Self(self);
  String* measurement = ToString(args[0], ctx);
  Object* tags = ToObject(args[1], ctx);
  Object* fields = ToObject(args[2], ctx);
  std::string line;
  Escape(line, measurement->view(), ", ");
  for (String* k : tags->Keys()) {
    String* v = ToString(tags->Get(k), ctx);
    if (k->size() == 0 || v->size() == 0) continue;  // line protocol has no empty tags
    line += ',';
    Escape(line, k->view(), ",= ");
    line += '=';
    Escape(line, v->view(), ",= ");
  }
  size_t nfields = 0;
  for (String* k : fields->Keys()) {
    // The value is built apart from the line, so a refused field leaves no stray comma or key
    // behind.
    std::string value;
    if (k->size() == 0 || !FieldValue(value, fields->Get(k))) continue;
    // The first field follows a space, which ends the tags, and later ones a comma: cpu,host=a
    // load=0.5,ok=true.
    line += nfields++ ? ',' : ' ';
    Escape(line, k->view(), ",= ");
    line += '=';
    line += value;
  }
  // Points that cannot be encoded are reported through the failure stream and the call returns
  // normally, unlike missing arguments or failed conversions, which raise.
  if (measurement->size() == 0) {
    w.failures().Put("encoding point: empty measurement", false);
    return Value::Undefined();
  }
  if (nfields == 0) {
    w.failures().Put("encoding point: no fields", false);
    return Value::Undefined();
  }
  if (args.size() >= 4 && args[3].IsCell() && args[3].AsCell()->kind() == Kind::Date) {
    const ZonedTime& t = args[3].As<Date>()->Data();
    // The product is formed in 128 bits because signed 64-bit nanoseconds reach only from 1677 to
    // 2262. A date outside that range adds no timestamp, and the server then uses its own time.
    __int128 ns = static_cast<__int128>(t.sec) * 1000000000 + t.nsec;
    if (ns >= INT64_MIN && ns <= INT64_MAX) line += ' ' + std::to_string(static_cast<int64_t>(ns));
  }
  line += '\n';
  w.Add(std::move(line));
  return Value::Undefined();
}

Value WriteLine(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  std::string line(ToString(args[0], ctx)->view());
  line += '\n';
  Self(self).Add(std::move(line));
  return Value::Undefined();
}

Value Flush(Value self, Args, Context*) {
  Self(self).Flush();
  return Value::Undefined();
}

// What one `error` task needs; collected memory, kept reachable by the thread argument.
struct ErrorTask {
  Context* ctx;
  Value fn;
  std::shared_ptr<WriteState>* state;  // native copy, freed by the task
};

void* ErrorMain(void* arg) {
  auto* t = static_cast<ErrorTask*>(arg);
  // Takes over the reference, so the WriteState outlives the script's objects until the stream
  // ends; the native copy is freed here.
  std::shared_ptr<WriteState> state = std::move(*t->state);
  delete t->state;
  t->state = nullptr;
  std::string text;
  while (state->failures().Take(text)) {
    // No script code can catch on this thread: report and wait for the next failure.
    try {
      Value a[] = {NewError("Error", text, t->ctx)};
      RunFunction(t->ctx, t->fn, a);
    } catch (const ScriptException& e) {
      // Logging may raise as well, and an exception leaving the thread's function would end the
      // process.
      try {
        LogRaised(e.value());
      } catch (...) {
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "influxdb error callback: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "influxdb error callback: unknown failure\n");
    }
  }
  return nullptr;
}

Value OnError(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Value fn = Value(reinterpret_cast<Cell*>(ToFunction(args[0], ctx)));
  WriteApi* api = static_cast<WriteApi*>(self.AsCell());
  // Marked before the thread starts, so a batch failure in between waits in the slot instead of
  // going to stderr.
  api->get().failures().MarkRead();
  auto* t = GcNew<ErrorTask>(ErrorTask{ctx, fn, new std::shared_ptr<WriteState>(*api->state)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // The collector's own thread call registers the thread, so its stack is scanned and the task
  // with its callback stays reachable.
  int rc = GC_pthread_create(&tid, &attr, ErrorMain, t);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took over the copied reference, so it is released here.
    delete t->state;
    ThrowError("Error", "cannot start the failure task", ctx);
  }
  return Value::Undefined();
}

Value WriteApi::GetUserProperty(String* name, Context* ctx) {
  std::string_view n = name->view();
  NativeMethod m = n == "write"       ? Write
                   : n == "writeLine" ? WriteLine
                   : n == "flush"     ? Flush
                   : n == "error"     ? OnError
                                      : nullptr;
  if (!m) ThrowError("Error", "属性" + std::string(n) + "不存在", ctx);
  return NewBoundMethod(name, m, this);
}

}  // namespace

Value NewWriteApi(std::shared_ptr<WriteState> s) {
  WriteApi* w = GcNew<WriteApi>(std::move(s));
  GcRegisterDestructor(w);
  return w;
}

}  // namespace zarn::influx

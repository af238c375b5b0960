// RateLimiter: token buckets per key text. Buckets live outside collected memory behind
// one mutex; a bucket is dropped once its lifetime since making has passed, and expired
// buckets are swept now and then so keys that never come back do not pile up.
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <unordered_map>

#include "modules/http/http.h"
#include "util/gc.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn::http {

namespace {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kLimitMessage = "You have reached maximum request limit.";
inline constexpr int kLimitStatus = 429;
inline constexpr int64_t kDefaultEntryMinutes = 60;
// How often (at most) a check walks the table for expired buckets.
inline constexpr auto kSweepEvery = std::chrono::seconds(60);

struct Bucket {
  double tokens;
  double rate;
  double burst;
  Clock::time_point last;
  Clock::time_point made;
};

class Limiter {
 public:
  // True when a token was taken.
  bool Take(const std::string& key) {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
    auto life = lifetime();
    if (now - lastSweep_ >= kSweepEvery) {
      lastSweep_ = now;
      std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.made >= life; });
    }
    auto it = buckets_.find(key);
    if (it != buckets_.end() && now - it->second.made >= life) {
      buckets_.erase(it);
      it = buckets_.end();
    }
    if (it == buckets_.end()) {
      it = buckets_.emplace(key, Bucket{burst_, rate_, burst_, now, now}).first;
    } else {
      Bucket& b = it->second;
      double secs = std::chrono::duration<double>(now - b.last).count();
      b.tokens = std::min(b.burst, b.tokens + secs * b.rate);
      b.last = now;
    }
    Bucket& b = it->second;
    if (b.tokens >= 1) {
      b.tokens -= 1;
      return true;
    }
    return false;
  }
  void SetRate(double r) {
    std::lock_guard lock(mu_);
    // A negative rate would drain buckets; it refills nothing instead.
    rate_ = std::isnan(r) || r < 0 ? 0 : r;
  }
  void SetBurst(int64_t b) {
    std::lock_guard lock(mu_);
    burst_ = b < 0 ? 0 : static_cast<double>(b);
  }
  void SetTtlMinutes(int64_t m) {
    std::lock_guard lock(mu_);
    ttlMinutes_ = m;
  }

 private:
  Clock::duration lifetime() const {
    int64_t m = ttlMinutes_ > 0 ? ttlMinutes_ : kDefaultEntryMinutes;
    // Far-future lifetimes saturate (about 250 years) instead of overflowing the clock's
    // nanosecond range.
    constexpr int64_t kMaxMinutes = int64_t{1} << 27;
    return std::chrono::minutes(std::min(m, kMaxMinutes));
  }
  std::mutex mu_;
  double rate_ = 1;
  double burst_ = 1;
  int64_t ttlMinutes_ = 30;
  std::unordered_map<std::string, Bucket> buckets_;
  Clock::time_point lastSweep_ = Clock::now();
};

class RateLimiter final : public Cell {
 public:
  RateLimiter() : Cell(Kind::Native, CapLocalProps) {}
  ~RateLimiter() override { delete limiter; }
  std::string_view GetName() const override { return "http.rateLimiter"; }
  const PropertyTable* GetLocalProperties() const override;

  Limiter* limiter = nullptr;  // owned
};

Limiter& self(Value v) { return *static_cast<RateLimiter*>(v.AsCell())->limiter; }

Value mLimit(Value selfV, Args args, Context* ctx) {
  std::string key;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) key += '|';
    key += ToString(args[i], ctx)->view();
  }
  if (self(selfV).Take(key)) return Value::Undefined();
  Object* o = NewObject();
  o->Set("status", Value::Number(kLimitStatus));
  o->Set("body", String::New(kLimitMessage));
  return o;
}

Value mSetMax(Value selfV, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  if (!args[0].IsNumber()) return Value::Bool(false);
  self(selfV).SetRate(args[0].AsNumber());
  return Value::Bool(true);
}

Value mSetBurst(Value selfV, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  if (!args[0].IsNumber()) return Value::Bool(false);
  self(selfV).SetBurst(TruncInt64(args[0].AsNumber()));
  return Value::Bool(true);
}

Value mSetTtl(Value selfV, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  if (args[0].IsNumber()) self(selfV).SetTtlMinutes(TruncInt64(args[0].AsNumber()));
  return Value::Bool(true);
}

const PropertyTable* limiterProp() {
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("limit", mLimit);
    p->AddMethod("setMax", mSetMax);
    p->AddMethod("setBurst", mSetBurst);
    p->AddMethod("setTokenBucketExpirationTTL", mSetTtl);
    return p;
  }();
  return t;
}

Value NewRateLimiter(Args, Context*) {
  RateLimiter* r = GcNew<RateLimiter>();
  GcRegisterDestructor(r);
  r->limiter = new Limiter();
  return r;
}

const PropertyTable* RateLimiter::GetLocalProperties() const { return limiterProp(); }

}  // namespace

ZARN_HTTP_CLASS("RateLimiter", NewRateLimiter);

}  // namespace zarn::http

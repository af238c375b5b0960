// The member `math` of "core".
#include "modules/core/math/math.h"

#include <cmath>
#include <mutex>
#include <random>

#include "modules/core/core_member.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/number.h"

namespace zarn {

namespace {

// Offers mathematical constants, functions and random numbers to scripts as 64-bit floats.
// One-argument functions live in a table: NewUtilMath makes a script function for each entry and
// attaches the entry's address, and CallUnary reads that address back to find the C function to
// run. Functions of two arguments have their own handlers. Random numbers come from one generator
// shared by all threads under a mutex.
struct Unary {
  const char* name;
  double (*fn)(double);
};

// `round` rounds halves away from zero, as the C library's round does.
const Unary kUnary[] = {
    {"sqrt", [](double x) { return std::sqrt(x); }},   {"abs", [](double x) { return std::fabs(x); }},
    {"acos", [](double x) { return std::acos(x); }},   {"asin", [](double x) { return std::asin(x); }},
    {"atan", [](double x) { return std::atan(x); }},   {"ceil", [](double x) { return std::ceil(x); }},
    {"cos", [](double x) { return std::cos(x); }},     {"exp", [](double x) { return std::exp(x); }},
    {"floor", [](double x) { return std::floor(x); }}, {"log", [](double x) { return std::log(x); }},
    {"round", [](double x) { return std::round(x); }}, {"sin", [](double x) { return std::sin(x); }},
    {"tan", [](double x) { return std::tan(x); }},     {"tanh", [](double x) { return std::tanh(x); }},
    {"trunc", [](double x) { return std::trunc(x); }},
};

// Serves every entry of kUnary. A call without arguments gives NaN, and arguments after the first
// are ignored.
Value CallUnary(DefaultFunction* self, Args args, Context* ctx) {
  if (args.empty()) return NewNaN();
  const Unary* u = static_cast<const Unary*>(self->Data());
  return Value::Number(u->fn(ToFloat64(args[0], ctx)));
}

Value MathPow(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) return NewNaN();
  // Converted in its own statement so that the first argument is always converted before the
  // second; C++ leaves the order of arguments within one call open.
  double base = ToFloat64(args[0], ctx);
  return Value::Number(std::pow(base, ToFloat64(args[1], ctx)));
}

Value MathRandomFn(DefaultFunction*, Args, Context*) { return Value::Number(MathRandom()); }

// -0 counts as smaller than 0; NaN wins over everything.
double Smaller(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  // Equal values can differ only as 0 and -0, which == does not tell apart. For a = 0 and b = -0
  // the sign bit of a is clear, so b, the -0, is returned.
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
// Mirrors Smaller: NaN still wins, and of 0 and -0 the positive zero is returned.
double Larger(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}

Value MathMin(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) return NewNaN();
  double a = ToFloat64(args[0], ctx);
  return Value::Number(Smaller(a, ToFloat64(args[1], ctx)));
}

Value MathMax(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  double a = ToFloat64(args[0], ctx);
  return Value::Number(Larger(a, ToFloat64(args[1], ctx)));
}

// The function object stores a plain void*, hence the const_cast. CallUnary turns it back into a
// pointer to const and only reads through it.
DefaultFunction* Fn(const char* name, NativeFn fn, const void* data = nullptr) {
  return GcNew<DefaultFunction>(Intern(name), fn, Value(), const_cast<void*>(data));
}

}  // namespace

double MathRandom() {
  static std::mutex lock;
  // Seeded once, on the first call, with four words from the system's random source spread over
  // the generator's large state by seed_seq.
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  uint64_t bits;
  {
    // Drawing a number changes the generator's state, so threads must take turns; the conversion
    // below needs no lock.
    std::lock_guard<std::mutex> g(lock);
    bits = gen();
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The largest
  // result is (2^53 - 1) / 2^53, so 1 is never reached; bits = 2^63 gives 2^52 / 2^53 = 0.5.
  return static_cast<double>(bits >> 11) * 0x1.0p-53;
}

DefaultObject* NewUtilMath() {
  DefaultObject* m = NewDefaultObject("math");
  m->AddProperty("PI", Value::Number(3.141592653589793));
  m->AddProperty("E", Value::Number(2.718281828459045));
  m->AddProperty("LN2", Value::Number(0.6931471805599453));
  m->AddProperty("LN10", Value::Number(2.302585092994046));
  m->AddProperty("LOG2E", Value::Number(1.4426950408889634));
  m->AddProperty("LOG10E", Value::Number(0.4342944819032518));
  m->AddProperty("SQRT2", Value::Number(1.4142135623730951));
  m->AddProperty("SQRT1_2", Value::Number(0.7071067811865476));
  // The loop variable must stay a reference: &u is kept by the function and has to point into the
  // static table, not at a copy that ends with the loop.
  for (const Unary& u : kUnary) m->AddProperty(u.name, Fn(u.name, CallUnary, &u));
  m->AddProperty("pow", Fn("pow", MathPow));
  m->AddProperty("random", Fn("random", MathRandomFn));
  m->AddProperty("min", Fn("min", MathMin));
  m->AddProperty("max", Fn("max", MathMax));
  return m;
}

ZARN_CORE_MEMBER("math", [] { return Value(NewUtilMath()); });

}  // namespace zarn

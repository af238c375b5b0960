// The method table of arrays, in its fixed key order.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "util/startup.h"
#include "value/array.h"
#include "value/bigint.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn {

namespace {

Array* Self(Value self) { return self.As<Array>(); }
// Inside the runtime the empty Value marks a hole or a missing element; scripts must be given
// undefined in its place.
Value OrUndefined(Value v) { return v.IsEmpty() ? Value::Undefined() : v; }
Value Num(size_t n) { return Value::Number(static_cast<double>(n)); }

// Callers index args straight after this returns, so they depend on ThrowError leaving by an
// exception when the list is too short.
void NeedArgs(Args args, size_t n, Context* ctx) {
  if (args.size() < n) ThrowError("Error", kArgError, ctx);
}

Value NeedScriptFunction(Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  Value fn = args[0];
  if (!IsKind(fn, Kind::Function)) {
    ThrowError("TypeError", std::string(jsToString(fn, ctx)->view()) + " 不是 function 类型", ctx);
  }
  return fn;
}

// The text of an element in the default sort (an empty slot counts as the empty text).
std::string SortKey(Value v) {
  std::string s;
  if (v.IsEmpty()) return s;
  if (v.IsNumber()) {
    // Numbers are compared as text in the default order, so 10 ("10") sorts before 9 ("9").
    AppendNumberText(s, v.AsNumber());
  } else if (v.IsString()) {
    s = v.AsString()->view();
  } else {
    s = jsToString(v, nullptr)->view();
  }
  return s;
}

Value MethodLength(Value self, Context*) { return Num(Self(self)->Length()); }

Value MethodJoin(Value self, Args args, Context*) {
  if (args.empty()) return Self(self)->Join(",");
  return Self(self)->Join(jsToString(args[0], nullptr)->view());
}

Value MethodPush(Value self, Args args, Context*) {
  Array* a = Self(self);
  if (args.size() == 1) {
    a->PushQuick(args[0]);
  } else {
    a->Push(args);
  }
  // The length is read after the push has released its lock, so with another thread pushing at the
  // same time it may count that thread's elements too.
  return Num(a->Length());
}

Value MethodPop(Value self, Args, Context*) { return OrUndefined(Self(self)->Pop()); }
Value MethodShift(Value self, Args, Context*) { return OrUndefined(Self(self)->Shift()); }

Value MethodUnshift(Value self, Args args, Context*) {
  // The insertion and the returned size come from the same copy under the lock. Arguments keep
  // their order: unshift(1, 2) on [3] leaves [1, 2, 3] and returns 3.
  return Num(Self(self)->Modify([&](GcVector<Value>& items) {
    items.insert(items.begin(), args.begin(), args.end());
    return items.size();
  }));
}

Value MethodSlice(Value self, Args args, Context* ctx) {
  Array* a = Self(self);
  int64_t start = args.size() > 0 ? ToInt(args[0], ctx) : 0;
  int64_t end2 = args.size() > 1 ? ToInt(args[1], ctx) : 0;
  GcVector<Value> items = a->Snapshot();
  int64_t L = static_cast<int64_t>(items.size());
  if (start < 0) start += L;
  int64_t end = L;
  // An end at or past L leaves L in place, and a negative one counts from the back. With L = 5,
  // slice(1, -1) gives end 4 and the elements at 1 to 3, while an end of -7 becomes -2 and the
  // result is empty.
  if (args.size() > 1 && end2 < L) end = end2 < 0 ? end2 + L : end2;
  if (end < 0) return NewArray();
  int64_t lo = std::max<int64_t>(start, 0);
  if (lo >= end) return NewArray();
  return NewArray(Args(items.data() + lo, static_cast<size_t>(end - lo)));
}

Value MethodSplice(Value self, Args args, Context* ctx) {
  Array* a = Self(self);
  if (a->Length() == 0) return NewArray();
  NeedArgs(args, 1, ctx);
  // A start or count that is not a number is refused like slice refuses it, instead of
  // silently emptying the array.
  if (!args[0].IsNumber() || (args.size() > 1 && !args[1].IsNumber())) {
    ThrowError("Error", kArgTypeError, ctx);
  }
  // Positions are worked out inside Modify, from the size of the very copy being cut, so a writer
  // on another thread cannot make them stale.
  GcVector<Value> removed = a->Modify([&](GcVector<Value>& items) {
    int64_t L = static_cast<int64_t>(items.size());
    int64_t start = TruncInt64(args[0].AsNumber());
    if (start < 0) start = start == std::numeric_limits<int64_t>::min() ? 0 : start + L;
    // With L = 5, a start of -2 has become 3 and stays, -9 has become -4 and is raised to 0, and 8
    // is lowered to 5.
    start = std::clamp<int64_t>(start, 0, L);
    int64_t end = L;
    if (args.size() > 1) {
      int64_t count = TruncInt64(args[1].AsNumber());
      // Comparing count with L - start keeps a huge count from overflowing start + count. With L =
      // 5 and start = 3, a count of 1 ends at 4 and a count of 10 ends at 5.
      end = count <= 0 ? start : (count >= L - start ? L : start + count);
    }
    GcVector<Value> out(items.begin() + start, items.begin() + end);
    items.erase(items.begin() + start, items.begin() + end);
    // The erase has closed the gap, so start is where the new elements belong. For [1, 2, 3, 4],
    // splice(1, 2, 9) removes [2, 3] and leaves [1, 9, 4].
    if (args.size() > 2) items.insert(items.begin() + start, args.begin() + 2, args.end());
    return out;
  });
  return NewArray(Args(removed.data(), removed.size()));
}

Value MethodIndexOf(Value self, Args args, Context*) {
  if (args.empty()) return Value::Number(-1);
  Array* a = Self(self);
  size_t n = a->Length();
  // No lock is held across the scan. If the array shrinks meanwhile, At gives the empty Value for
  // the lost positions, which matches a search for undefined or null just as a hole does.
  for (size_t i = 0; i < n; i++) {
    if (ArrayPlainEquals(a->At(i), args[0])) return Num(i);
  }
  return Value::Number(-1);
}

Value MethodLastIndexOf(Value self, Args args, Context*) {
  if (args.empty()) return Value::Number(-1);
  Array* a = Self(self);
  for (size_t i = a->Length(); i-- > 0;) {
    if (ArrayPlainEquals(a->At(i), args[0])) return Num(i);
  }
  return Value::Number(-1);
}

Value MethodIncludes(Value self, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  Array* a = Self(self);
  int64_t n = static_cast<int64_t>(a->Length());
  int64_t start = args.size() > 1 ? ToInt(args[1], ctx) : 0;
  if (start < 0) start = start == std::numeric_limits<int64_t>::min() ? 0 : std::max<int64_t>(start + n, 0);
  for (int64_t i = start; i < n; i++) {
    if (ArrayPlainEquals(a->At(static_cast<size_t>(i)), args[0])) return Value::Bool(true);
  }
  return Value::Bool(false);
}

Value MethodFilter(Value self, Args args, Context* ctx) {
  Value fn = NeedScriptFunction(args, ctx);
  Array* a = Self(self);
  size_t n = a->Length();  // a callback that changes the array does not change the calls
  // Filled in place: no callback can reach the result before it is returned.
  Array* kept = NewArray();
  Callback keep(ctx, fn);
  for (size_t i = 0; i < n; i++) {
    // A hole, or a position lost because a callback shortened the array, reaches the callback as
    // undefined and is kept as undefined, not as a hole.
    Value e = OrUndefined(a->At(i));
    Value call[3] = {e, Num(i), self};
    if (keep(Args(call, 3)).IsTrue()) kept->PushFresh(e);
  }
  return kept;
}

Value MethodMap(Value self, Args args, Context* ctx) {
  Value fn = NeedScriptFunction(args, ctx);
  Array* a = Self(self);
  size_t n = a->Length();
  // Filled in place: no callback can reach the result before it is returned.
  Array* results = NewArray(n);
  Callback each(ctx, fn);
  for (size_t i = 0; i < n; i++) {
    Value call[3] = {OrUndefined(a->At(i)), Num(i), self};
    results->PushFresh(each(Args(call, 3)));
  }
  return results;
}

// Bottom-up merge sort: stable, and every loop is bounded by positions alone, so a
// comparator that contradicts itself (or changes the array) can only give an odd order,
// never an out-of-range access.
template <class Less>
void MergeSort(GcVector<Value>& v, Less less) {
  size_t n = v.size();
  if (n < 2) return;
  GcVector<Value> tmp(n);
  // Before each pass, runs of width elements are already sorted; the pass merges them in pairs.
  // Five elements take passes of width 1, 2 and 4.
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      // On a tie the left element is taken, since the right one goes first only when it is
      // strictly less; this is what makes the sort stable.
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) tmp[k++] = v[i++];
      while (j < hi) tmp[k++] = v[j++];
    }
    v.swap(tmp);
  }
}

Value MethodSort(Value self, Args args, Context* ctx) {
  Array* a = Self(self);
  // Sorting works on a snapshot because the comparator is script code, which must not run while
  // the array's lock is held. The Assign at the end replaces everything, so changes made to the
  // array in between are overwritten.
  GcVector<Value> items = a->Snapshot();
  if (!args.empty() && IsKind(args[0], Kind::Function)) {
    Callback compare(ctx, args[0]);
    MergeSort(items, [&](Value x, Value y) {
      Value call[2] = {OrUndefined(x), OrUndefined(y)};
      Value r = compare(Args(call, 2));
      // Only a number below 0 puts x first; NaN, undefined or a boolean counts as not less and
      // leaves the pair in its existing order.
      return r.IsNumber() && r.AsNumber() < 0;
    });
  } else {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (Value v : items) keys.push_back(SortKey(v));
    // Positions are sorted instead of the values, so each text is built once. Items 10, 9, 1 have
    // the keys "10", "9", "1", giving the order 2, 0, 1 and the result 1, 10, 9.
    std::vector<uint32_t> order(items.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
    // Byte order of the texts (char_traits compare is memcmp: unsigned bytes).
    std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });
    GcVector<Value> sorted;
    sorted.reserve(items.size());
    for (uint32_t i : order) sorted.push_back(items[i]);
    items.swap(sorted);
  }
  a->Assign(items);
  return self;
}

Value MethodCopy(Value self, Args, Context*) { return Self(self)->ShareCopy(); }

Value MethodReverse(Value self, Args, Context*) {
  Self(self)->Modify([](GcVector<Value>& items) { std::reverse(items.begin(), items.end()); });
  return self;
}

Value MethodUnique(Value self, Args, Context*) {
  Self(self)->Modify([](GcVector<Value>& items) {
    GcVector<Value> kept;
    // The first of several equal elements stays. Each element is compared with those kept so far,
    // so many distinct values take quadratic time with the lock held. NaN equals nothing, so [1,
    // NaN, 1, NaN] becomes [1, NaN, NaN].
    for (Value v : items) {
      bool seen = false;
      for (Value k : kept) {
        if (ArrayPlainEquals(k, v)) {
          seen = true;
          break;
        }
      }
      if (!seen) kept.push_back(v);
    }
    items.swap(kept);
  });
  return self;
}

Value MethodDelete(Value self, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  if (!args[0].IsNumber()) {
    ThrowError("TypeError", std::string(jsToString(args[0], ctx)->view()) + " 不是 number 类型", ctx);
  }
  int64_t pos = TruncInt64(args[0].AsNumber());
  bool removed = Self(self)->Modify([&](GcVector<Value>& items) {
    // Negative positions are refused here, not counted from the end as in splice: delete(-1)
    // returns undefined and leaves the elements as they were.
    if (pos < 0 || static_cast<uint64_t>(pos) >= items.size()) return false;
    items.erase(items.begin() + pos);
    return true;
  });
  return removed ? self : Value::Undefined();
}

PropertyTable* BuildTable() {
  auto* t = GcNew<PropertyTable>();
  t->methodsKeepNoContext = true;
  t->AddGetter("length", MethodLength);
  t->AddMethod("join", MethodJoin);
  t->AddMethod("push", MethodPush);
  t->AddMethod("pop", MethodPop);
  t->AddMethod("unshift", MethodUnshift);
  t->AddMethod("shift", MethodShift);
  t->AddMethod("slice", MethodSlice);
  t->AddMethod("splice", MethodSplice);
  t->AddMethod("indexOf", MethodIndexOf);
  t->AddMethod("lastIndexOf", MethodLastIndexOf);
  t->AddMethod("filter", MethodFilter);
  t->AddMethod("sort", MethodSort);
  t->AddMethod("map", MethodMap);
  t->AddMethod("copy", MethodCopy);
  t->AddMethod("includes", MethodIncludes);
  t->AddMethod("reverse", MethodReverse);
  t->AddMethod("unique", MethodUnique);
  t->AddMethod("delete", MethodDelete);
  return t;
}

}  // namespace

bool ArrayPlainEquals(Value a, Value b) {
  // NaN is the one number that differs from itself, which is how it is recognised here;
  // indexOf(NaN) therefore gives -1 even when the array holds NaN.
  if (a.Same(b)) return !(a.IsNumber() && a.AsNumber() != a.AsNumber());
  bool aNone = a.IsEmpty() || a.IsNullish(), bNone = b.IsEmpty() || b.IsNullish();
  if (aNone || bNone) return aNone && bNone;
  if (a.IsNumber() || b.IsNumber()) return a.IsNumber() && b.IsNumber() && a.AsNumber() == b.AsNumber();
  if (!a.IsCell() || !b.IsCell()) return false;  // booleans: Same() decided
  Cell* x = a.AsCell();
  Cell* y = b.AsCell();
  if (x->kind() != y->kind()) return false;
  switch (x->kind()) {
    case Kind::String: return static_cast<String*>(x)->Equals(static_cast<String*>(y));
    case Kind::BigInt: {
      mpz_t sx, sy;
      return mpz_cmp(static_cast<BigInt*>(x)->View(sx), static_cast<BigInt*>(y)->View(sy)) == 0;
    }
    case Kind::Date: {
      const ZonedTime& tx = static_cast<Date*>(x)->Data();
      const ZonedTime& ty = static_cast<Date*>(y)->Data();
      return tx.sec == ty.sec && tx.nsec == ty.nsec;  // the instant, whatever the zones
    }
    default: return false;  // identity (decided by Same above)
  }
}

// Built once; the static pointer sits in scanned static memory. Start-up builds it before
// any script runs, so later reads need no lock.
const PropertyTable* ArrayProperties() {
  static const PropertyTable* table = BuildTable();
  return table;
}

const PropertyTable* Array::GetLocalProperties() const { return ArrayProperties(); }

ZARN_STARTUP(Values, 1) { ArrayProperties(); }

}  // namespace zarn

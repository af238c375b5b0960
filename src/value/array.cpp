// The array value: storage, element reads and writes, text, number, byte and JSON forms,
// and the iterator.
#include "value/array.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn {

// Spins on a plain load and tries the exchange only once the lock looks free, so waiting threads
// do not keep pulling the cache line away from the holder. After 63 pauses it yields instead; the
// counter is not reset when the exchange loses, so a long waiter keeps yielding.
void ArrayLock::wait() {
  for (int spins = 0;;) {
    while (held_.load(std::memory_order_relaxed)) {
      if (++spins < 64) {
        __builtin_ia32_pause();
      } else {
        std::this_thread::yield();
      }
    }
    if (!held_.exchange(true, std::memory_order_acquire)) return;
  }
}

namespace {

ArrayStore* NewStore(size_t capacity) {
  // Rejects a capacity whose byte size would wrap, which would otherwise allocate a small block
  // with a large recorded capacity.
  if (capacity > (std::numeric_limits<size_t>::max() - sizeof(ArrayStore)) / sizeof(uint64_t)) {
    throw std::bad_alloc();
  }
  // A store is never given back with GC_FREE: up to 2 KiB it comes from this thread's own
  // lists instead of taking the collector's lock.
  void* p = GcMallocKept(sizeof(ArrayStore) + capacity * sizeof(uint64_t));
  if (!p) throw std::bad_alloc();
  // The memory comes zeroed: every slot starts empty.
  auto* s = static_cast<ArrayStore*>(p);
  s->capacity = capacity;
  // The atomic is constructed in place because the block is raw memory and no ArrayStore
  // constructor runs.
  new (&s->shared) std::atomic<bool>(false);
  return s;
}

// Text forms of nested arrays stop at a cycle (the inner occurrence gives the empty text)
// instead of recursing until the stack overflows.
thread_local std::vector<const Array*> tlTextStack;

// Marks an array as being turned into text on this thread. The stack is per thread, so two threads
// can format the same array without seeing a cycle. For a = [1, a], the inner visit finds a on the
// stack and the text is "1,".
struct TextGuard {
  bool cycle;
  explicit TextGuard(const Array* a) {
    cycle = std::find(tlTextStack.begin(), tlTextStack.end(), a) != tlTextStack.end();
    if (!cycle) tlTextStack.push_back(a);
  }
  ~TextGuard() {
    // Only the guard that pushed may pop; a guard that found a cycle would otherwise remove the
    // outer visit's entry.
    if (!cycle) tlTextStack.pop_back();
  }
};

std::string IndexMessage(std::string_view name) {
  std::string m = "'";
  m += name;
  m += "' 不是 number 类型'";
  return m;
}

}  // namespace

// The argument sets room, not length. With 0 no store is allocated, so code that uses store_ must
// allow for null while the array is empty.
Array::Array(size_t capacity) : Cell(Kind::Array, kCaps) {
  if (capacity > 0) store_.store(NewStore(capacity), std::memory_order_relaxed);
}

// Needs lock_ held, as its relaxed loads depend on no other writer. It takes the larger of `need`
// and one and a half times the length: 8 elements with need 9 get 12 slots. The new store starts
// unshared, so growing detaches this array from any copy.
ArrayStore* Array::Grow(size_t need) {
  ArrayStore* s = store_.load(std::memory_order_relaxed);
  size_t n = length_.load(std::memory_order_relaxed);
  // Growth follows the length, not the old capacity: a store left behind by `copy` may be
  // far larger than the elements it holds.
  size_t grown = n < 8 ? 8 : n + n / 2;
  ArrayStore* ns = NewStore(std::max(need, grown));
  for (size_t i = 0; i < n; i++) ns->Store(i, s->Load(i));
  // Published before any larger length: a reader that sees the new length sees this store.
  store_.store(ns, std::memory_order_release);
  return ns;
}

void Array::Push(Value v) {
  std::lock_guard<ArrayLock> g(lock_);
  size_t n = length_.load(std::memory_order_relaxed);
  ArrayStore* s = Reserve(n + 1);
  s->Store(n, v);
  // The element is stored before the length is released, so a reader that sees the new length also
  // sees the element.
  length_.store(n + 1, std::memory_order_release);
}

void Array::Push(Args vs) {
  if (vs.empty()) return;
  std::lock_guard<ArrayLock> g(lock_);
  size_t n = length_.load(std::memory_order_relaxed);
  ArrayStore* s = Reserve(n + vs.size());
  for (size_t i = 0; i < vs.size(); i++) s->Store(n + i, vs[i]);
  // One length update publishes the whole batch, so a reader never sees only part of it.
  length_.store(n + vs.size(), std::memory_order_release);
}

void Array::Set(size_t i, Value v, Context* ctx) {
  std::lock_guard<ArrayLock> g(lock_);
  size_t n = length_.load(std::memory_order_relaxed);
  if (i < n) {
    // In place, also in a shared store: copies made by `copy` see the write.
    store_.load(std::memory_order_relaxed)->Store(i, v);
    return;
  }
  // i is at least n here, so i - n cannot wrap. Writing index 10 of a 3-element array leaves 3 to
  // 9 empty and makes the length 11, provided both limits allow it.
  if (i > kMaxArrayIndex || i - n > kMaxHoleRun) {
    ThrowRangeError("数组下标 " + std::to_string(i) + " 超出范围 (长度 " + std::to_string(n) + ")", ctx);
  }
  // Slots from the length up to the capacity of an unshared store are always empty, so the
  // gap reads as empty slots without being written.
  ArrayStore* s = Reserve(i + 1);
  s->Store(i, v);
  length_.store(i + 1, std::memory_order_release);
}

// The caller must hold lock_, so that the length and store belong together. Empty slots are copied
// as empty values.
GcVector<Value> Array::SnapshotLocked() const {
  size_t n = length_.load(std::memory_order_relaxed);
  ArrayStore* s = store_.load(std::memory_order_relaxed);
  GcVector<Value> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(s->Load(i));
  return out;
}

GcVector<Value> Array::Snapshot() const {
  std::lock_guard<ArrayLock> g(lock_);
  return SnapshotLocked();
}

// Replaces the contents with lock_ held. An unshared store with enough room is reused; otherwise
// the array moves to a new store, so a copy sharing the old one keeps its elements.
void Array::AssignLocked(const GcVector<Value>& items) {
  size_t n = length_.load(std::memory_order_relaxed);
  size_t m = items.size();
  ArrayStore* s = store_.load(std::memory_order_relaxed);
  if (s && m <= s->capacity && !s->shared.load(std::memory_order_relaxed)) {
    // The length drops before slots are overwritten or cleared, and rises only after new ones are
    // filled. The cleared tail keeps the slots past the length empty, which Set relies on when it
    // leaves a gap.
    if (m < n) length_.store(m, std::memory_order_release);
    for (size_t i = 0; i < m; i++) s->Store(i, items[i]);
    for (size_t i = m; i < n; i++) s->Store(i, Value());
    if (m > n) length_.store(m, std::memory_order_release);
    return;
  }
  // Reached with no store or a shared one: letting go of it is enough, and nothing is allocated.
  if (m == 0) {
    length_.store(0, std::memory_order_release);
    store_.store(nullptr, std::memory_order_release);
    return;
  }
  ArrayStore* ns = NewStore(m);
  for (size_t i = 0; i < m; i++) ns->Store(i, items[i]);
  // Shrinks the length before the smaller store appears. Going from 10 elements to 4 in the other
  // order would show a length of 10 over a store of 4 slots.
  if (m < n) length_.store(m, std::memory_order_release);
  store_.store(ns, std::memory_order_release);
  length_.store(m, std::memory_order_release);
}

void Array::Assign(const GcVector<Value>& items) {
  std::lock_guard<ArrayLock> g(lock_);
  AssignLocked(items);
}

Value Array::Pop() {
  std::lock_guard<ArrayLock> g(lock_);
  size_t n = length_.load(std::memory_order_relaxed);
  if (n == 0) return Value();
  ArrayStore* s = store_.load(std::memory_order_relaxed);
  Value v = s->Load(n - 1);
  length_.store(n - 1, std::memory_order_release);
  // Keeps the empty-tail invariant; a shared store is never extended in place, and the
  // other array may still show the slot.
  if (!s->shared.load(std::memory_order_relaxed)) s->Store(n - 1, Value());
  return v;
}

// Moves every remaining element down one slot, so the cost grows with the length. An empty array
// gives the empty value.
Value Array::Shift() {
  std::lock_guard<ArrayLock> g(lock_);
  size_t n = length_.load(std::memory_order_relaxed);
  if (n == 0) return Value();
  ArrayStore* s = store_.load(std::memory_order_relaxed);
  Value v = s->Load(0);
  // Shifting inside a shared store would also move the elements of the other array, so the
  // remainder goes to a store of its own.
  if (s->shared.load(std::memory_order_relaxed)) {
    ArrayStore* ns = NewStore(n - 1);
    for (size_t i = 1; i < n; i++) ns->Store(i - 1, s->Load(i));
    length_.store(n - 1, std::memory_order_release);
    store_.store(ns, std::memory_order_release);
    return v;
  }
  length_.store(n - 1, std::memory_order_release);
  for (size_t i = 1; i < n; i++) s->Store(i - 1, s->Load(i));
  s->Store(n - 1, Value());
  return v;
}

// Copies no elements: both arrays point at one store, and the flag tells each of them not to
// extend or rearrange it in place. The flag is not cleared here when one side moves away, so the
// other side still treats the store as shared.
Array* Array::ShareCopy() {
  std::lock_guard<ArrayLock> g(lock_);
  Array* c = GcNew<Array>();
  ArrayStore* s = store_.load(std::memory_order_relaxed);
  if (s) s->shared.store(true, std::memory_order_relaxed);
  // Relaxed stores suffice because no other thread can know the new array yet.
  c->store_.store(s, std::memory_order_relaxed);
  c->length_.store(length_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return c;
}

// ---------------------------------------------------------------------------------------
// Index names and element access through property names.

bool ParseArrayIndex(std::string_view name, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
    neg = name[0] == '-';
    i = 1;
  }
  if (i >= name.size()) return false;
  // Accumulate as a negative number so that the lowest int64 fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < name.size(); i++) {
    char c = name[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Division rounds towards zero, so this refuses exactly the digits that would pass the lowest
    // int64. With v = -922337203685477580, a digit of 8 lands on the minimum and 9 is refused.
    if (v < (kMin + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so it is valid only with a minus sign.
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

Value Array::GetUserProperty(String* name, Context*) {
  int64_t idx;
  if (ParseArrayIndex(name->view(), idx)) {
    if (idx < 0 || static_cast<uint64_t>(idx) >= Length()) return Value::Undefined();
    return At(static_cast<size_t>(idx));  // an empty slot declines: it reads as undefined
  }
  // A name found in ArrayProperties declines with the empty value, while an unknown name is
  // answered with undefined.
  if (ArrayProperties()->Find(name)) return Value();
  return Value::Undefined();
}

void Array::SetUserProperty(String* name, Value v, Context* ctx) {
  int64_t idx;
  if (!ParseArrayIndex(name->view(), idx)) ThrowError("TypeError", IndexMessage(name->view()), ctx);
  // Has to precede the cast below, which would turn -1 into a huge index.
  if (idx < 0) ThrowRangeError("数组下标 " + name->str() + " 不能为负数", ctx);
  Set(static_cast<size_t>(idx), v, ctx);
}

// Deleting overwrites the slot with undefined and keeps the length: removing "1" from [1, 2, 3]
// leaves three elements. An index outside the array returns false, and a name that is no index
// throws.
Value Array::DeleteUserProperty(String* name, Context* ctx) {
  int64_t idx;
  if (!ParseArrayIndex(name->view(), idx)) ThrowSyntaxError(IndexMessage(name->view()), ctx);
  std::lock_guard<ArrayLock> g(lock_);
  if (idx < 0 || static_cast<uint64_t>(idx) >= length_.load(std::memory_order_relaxed)) {
    return Value::Bool(false);
  }
  store_.load(std::memory_order_relaxed)->Store(static_cast<size_t>(idx), Value::Undefined());
  return Value::Bool(true);
}

// ---------------------------------------------------------------------------------------
// Forms.

String* Array::ToString(Context* ctx) {
  TextGuard guard(this);
  if (guard.cycle) return String::Empty();
  std::string out;
  size_t n = Length();
  for (size_t i = 0; i < n; i++) {
    if (i) out += ',';
    Value v = At(i);
    if (v.IsEmpty()) continue;
    if (v.IsNumber()) {
      AppendNumberText(out, v.AsNumber());
    } else {
      out += jsToString(v, nullptr)->view();
    }
  }
  return String::New(out);
}

// Unlike ToString, leaves out the text of values that do not answer CapString. Their separators
// remain, so 1, an empty slot and 2 joined with "-" give "1--2".
String* Array::Join(std::string_view sep) {
  TextGuard guard(this);
  if (guard.cycle) return String::Empty();
  std::string out;
  size_t n = Length();
  for (size_t i = 0; i < n; i++) {
    if (i) out += sep;
    Value v = At(i);
    if (v.IsEmpty()) continue;
    if (v.IsNumber()) {
      AppendNumberText(out, v.AsNumber());
    } else if (v.IsString()) {
      out += v.AsString()->view();
    } else if (Answers(v, CapString)) {
      out += jsToString(v, nullptr)->view();
    }
  }
  return String::New(out);
}

// Only an empty array or a single number or string converts: [] and [""] give 0, [7] gives 7, and
// [1, 2] gives NaN. So does a single element of another type.
double Array::ToNumber() {
  size_t n = Length();
  if (n == 0) return 0;
  if (n == 1) {
    Value v = At(0);
    if (v.IsNumber()) return v.AsNumber();
    if (v.IsString()) return v.AsString()->empty() ? 0 : ParseNumberText(v.AsString()->view());
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Concatenates the elements' bytes with no separator or length, and elements without a binary form
// add nothing.
std::string Array::Binary() {
  TextGuard guard(this);
  if (guard.cycle) return {};
  std::string out;
  size_t n = Length();
  for (size_t i = 0; i < n; i++) {
    Value v = At(i);
    if (v.IsNumber()) {
      out += NumberBinary(v.AsNumber());
    } else if (HasCap(v, CapBinary)) {
      out += v.AsCell()->Binary();
    }
  }
  return out;
}

void Array::MarshalJSON(std::string& out) {
  JsonCycleGuard guard(this);
  out += '[';
  size_t n = Length();
  for (size_t i = 0; i < n; i++) {
    if (i) out += ',';
    Value v = At(i);
    if (v.IsEmpty()) {
      out += "null";
    } else {
      AppendJson(out, v);
    }
  }
  out += ']';
}

// The array is replaced only after parsing and the type check succeed, so a failure that returns
// false keeps the old elements. JSON null empties the array.
bool Array::UnmarshalJSON(std::string_view bytes, std::string& error) {
  Value v;
  try {
    v = JsonToJs(bytes);
  } catch (const ScriptException& e) {
    Value raised = e.value();
    error = IsKind(raised, Kind::Error) ? raised.As<Error>()->Message()->str() : "invalid JSON";
    return false;
  }
  if (!v.IsNull() && !IsKind(v, Kind::Array)) {
    error = "json: cannot unmarshal " + std::string(zarn::GetName(v)) + " into an array";
    return false;
  }
  Assign(v.IsNull() ? GcVector<Value>() : v.As<Array>()->Snapshot());
  return true;
}

// ---------------------------------------------------------------------------------------
// Iteration: the length is read at each step, so elements appended meanwhile are visited.

namespace {

// Holds the array itself rather than a snapshot, so writes made during the loop are visible. Each
// step yields the index and the element, and the end is signalled by false with both set to
// undefined.
class ArrayIterator final : public Iterator {
 public:
  explicit ArrayIterator(Array* a) : data_(a) {}
  std::string_view GetName() const override { return "array.iterator"; }
  bool Next(Value* items, int& count) override {
    size_t i = index_++;
    count = 2;
    if (i < data_->Length()) {
      items[0] = Value::Number(static_cast<double>(i));
      items[1] = data_->At(i);
      return true;
    }
    items[0] = Value::Undefined();
    items[1] = Value::Undefined();
    return false;
  }

 private:
  Array* data_;
  size_t index_ = 0;
};

}  // namespace

Iterator* Array::GetIterator() { return GcNew<ArrayIterator>(this); }

// n is the capacity to reserve; the array starts with length 0.
Array* NewArray(size_t n) { return GcNew<Array>(n); }

Array* NewArray(Args items) {
  // Reserving the exact size first lets Push fill the store without growing it.
  Array* a = GcNew<Array>(items.size());
  a->Push(items);
  return a;
}

}  // namespace zarn

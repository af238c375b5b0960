// The plain object: order, hooks, deletes, iteration, the JSON form, and objects of every
// small size keeping their members through collections.
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "helpers.h"
#include "value/calculate.h"
#include "value/json.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::testing {
namespace {

// Returns the JSON form in a fresh string; an error raised by a cycle passes through to the
// caller.
std::string Json(Object* o) {
  std::string s;
  o->MarshalJSON(s);
  return s;
}

TEST(ObjectValue, OrderAndReplace) {
  Object* o = NewObject();
  o->Set(Intern("b"), Num(1));
  o->Set(Intern("a"), Num(2));
  o->Set(Intern("b"), Num(3));  // keeps its place
  auto snap = o->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first->view(), "b");
  EXPECT_EQ(Describe(snap[0].second), "n:3");
  EXPECT_EQ(snap[1].first->view(), "a");
  EXPECT_EQ(o->Size(), 2u);
  // A name that is not interned finds the same member.
  EXPECT_EQ(Describe(o->Get(String::New("a"))), "n:2");
  // Only stored members are found this way, so a built-in method name gives undefined.
  EXPECT_EQ(Describe(o->GetUserProperty(Intern("toString"), nullptr)), "undefined");
  // Find reports an absent member as an empty value, where Get gives undefined; this lets a caller
  // tell absent from stored undefined.
  EXPECT_TRUE(o->Find(Intern("zz")).IsEmpty());
  // Grow past the indexed threshold: look-ups still answer and order holds.
  for (int i = 0; i < 50; i++) o->Set(Intern("k" + std::to_string(i)), Num(i));
  EXPECT_EQ(Describe(o->Get(Intern("k37"))), "n:37");
  // The members b and a hold places 0 and 1, so the first added key must be at 2.
  EXPECT_EQ(o->Snapshot()[2].first->view(), "k0");
}

TEST(ObjectValue, DeleteAndHooks) {
  // Static variables can be used in a lambda without capturing them, which keeps the hook
  // convertible to a plain function pointer.
  static int deletes = 0;
  static int payload = 0;
  Object* o = NewHookedObject(nullptr, [](Object*, String*, Context*) { deletes++; }, &payload);
  EXPECT_EQ(o->HookData(), &payload);
  EXPECT_EQ(NewObject()->HookData(), nullptr);
  o->Set(Intern("x"), Num(1));
  EXPECT_EQ(Describe(o->DeleteUserProperty(Intern("x"), nullptr)), "b:true");
  EXPECT_EQ(Describe(o->DeleteUserProperty(Intern("x"), nullptr)), "b:false");
  // The second delete found nothing, so the hook ran only for the first.
  EXPECT_EQ(deletes, 1);

  // The set hook returns the name and value that are actually stored, so it can rename a member.
  // Reads do not pass through it: the original spelling is not found afterwards.
  Object* h = NewHookedObject(
      [](Object*, String* name, Value v, Context*) {
        std::string low(name->view());
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return std::pair<String*, Value>(Intern(low), v);
      },
      nullptr, nullptr);
  h->SetUserProperty(Intern("Content-Type"), Str("text/plain"), nullptr);
  EXPECT_EQ(Describe(h->Get(Intern("content-type"))), "s:text/plain");
  EXPECT_EQ(Describe(h->Get(Intern("Content-Type"))), "undefined");
  // A hook that raises leaves the table unchanged.
  Object* r = NewHookedObject(
      [](Object*, String*, Value, Context*) -> std::pair<String*, Value> { ThrowTypeError("no"); }, nullptr,
      nullptr);
  EXPECT_EQ(Raised([&] { r->SetUserProperty(Intern("a"), Num(1), nullptr); }), "TypeError: no");
  EXPECT_EQ(r->Size(), 0u);
}

TEST(ObjectValue, Iterator) {
  Object* o = NewObject();
  o->Set(Intern("a"), Num(1));
  o->Set(Intern("b"), Num(2));
  // The iterator fixes its list of names when it is created but reads each value on the way, which
  // is why the deleted b is still visited, as undefined.
  Iterator* it = o->GetIterator();
  EXPECT_EQ(it->GetName(), "object.iterator");
  o->Set(Intern("c"), Num(3));  // added after: not visited
  o->Delete(Intern("b"));       // deleted after: visited as undefined
  Value items[Iterator::kMaxItems];
  int n = 0;
  std::vector<std::string> seen;
  while (it->Next(items, n)) {
    // Each step yields a pair, the name and then the value.
    ASSERT_EQ(n, 2);
    seen.push_back(Describe(items[0]) + "=" + Describe(items[1]));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"s:a=n:1", "s:b=undefined"}));
  EXPECT_FALSE(it->Next(items, n));
}

TEST(ObjectValue, Json) {
  Object* o = NewObject();
  o->Set(Intern("a"), Value::Undefined());
  o->Set(Intern("b"), Num(1));
  // Undefined members and functions are left out of the JSON form, whereas NaN is kept as null.
  EXPECT_EQ(Json(o), "{\"b\":1}");
  Object* f = NewObject();
  f->Set(Intern("f"), NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); }));
  EXPECT_EQ(Json(f), "{}");
  Object* n = NewObject();
  n->Set(Intern("x"), Num(std::nan("")));
  n->Set(Intern("y"), Value::Null());
  n->Set(Intern("z"), Value::Bool(true));
  n->Set(Intern("big"), Big("12"));
  n->Set(Intern("inner"), o);
  EXPECT_EQ(Json(n), "{\"x\":null,\"y\":null,\"z\":true,\"big\":\"12\",\"inner\":{\"b\":1}}");
  EXPECT_EQ(o->Binary(), "{\"b\":1}");
}

TEST(ObjectValue, UnmarshalJson) {
  Object* o = NewObject();
  o->Set(Intern("old"), Num(1));
  std::string err;
  // Valid JSON that is not an object is refused with a message, and the object keeps its old
  // members.
  EXPECT_FALSE(o->UnmarshalJSON("[1]", err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(Describe(o->Get(Intern("old"))), "n:1");
  EXPECT_FALSE(o->UnmarshalJSON("{", err));
  EXPECT_TRUE(o->UnmarshalJSON(R"({"a":1,"b":"x"})", err));
  // A successful load replaces the content, so "old" is gone.
  EXPECT_EQ(Json(o), R"({"a":1,"b":"x"})");
  // The text null counts as success and empties the object.
  EXPECT_TRUE(o->UnmarshalJSON("null", err));
  EXPECT_EQ(o->Size(), 0u);
}

TEST(ObjectValue, JsonCycleRaises) {
  Object* a = NewObject();
  Object* b = NewObject();
  a->Set(Intern("b"), b);
  b->Set(Intern("a"), a);
  std::string err = Raised([&] { Json(a); });
  EXPECT_EQ(err.rfind("SyntaxError: json: unsupported value: encountered a cycle", 0), 0u) << err;
  // The guard is released: the same object encodes once the cycle is gone.
  b->Delete(Intern("a"));
  EXPECT_EQ(Json(a), "{\"b\":{}}");
  // A self-reference too.
  a->Set(Intern("self"), a);
  EXPECT_NE(Raised([&] { Json(a); }), "");
}

TEST(ObjectValue, ConcurrentReadersAndWriters) {
  Object* o = NewObject();
  std::vector<String*> names;
  for (int i = 0; i < 32; i++) names.push_back(Intern("p" + std::to_string(i)));
  std::atomic<bool> stop{false};
  auto writer = [&](int seed) {
    GcThreadScope scope;
    for (int round = 0; round < 2000; round++) {
      // 7 has no common factor with 32, so each writer goes through all the names, and the seeds
      // start the writers at different ones.
      String* n = names[(round * 7 + seed) % names.size()];
      if (round % 5 == 0) o->Delete(n);
      else o->Set(n, Num(round));
    }
  };
  auto reader = [&] {
    GcThreadScope scope;
    while (!stop) {
      for (String* n : names) {
        Value v = o->Get(n);
        // A reader may find the member deleted or holding some round's number, but nothing in
        // between.
        ASSERT_TRUE(v.IsUndefined() || v.IsNumber());
      }
      std::string s;
      o->MarshalJSON(s);
      ASSERT_EQ(s.front(), '{');
    }
  };
  std::thread r1(reader), r2(reader);
  std::thread w1(writer, 1), w2(writer, 2), w3(writer, 3);
  w1.join();
  w2.join();
  w3.join();
  // The readers loop until this is set, so it must come after the writers have finished and before
  // the readers are joined.
  stop = true;
  r1.join();
  r2.join();
  // The final size depends on how the threads interleave, so only the upper bound is certain.
  EXPECT_LE(o->Size(), names.size());
}

// Objects of 1..9 and 17 members made the ways scripts make them (a literal's inline block
// filled at once, a JSON object, stores one by one that grow separate blocks), their last
// member a fresh string, kept while others become garbage and collections run on another
// thread. An object or block smaller than its members, or a last word the collector does not
// scan, shows as a changed member.
TEST(ObjectValue, SmallObjectsKeepTheirMembersThroughCollections) {
  constexpr uint32_t kSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 17};
  std::vector<String*> keys;
  for (int i = 0; i < 17; i++) keys.push_back(Intern("k" + std::to_string(i)));
  // The text names both the object and the place, for example "m1023.2", so memory reused by
  // another object shows as a wrong text.
  auto member = [](uint64_t id, uint32_t i) { return "m" + std::to_string(id) + "." + std::to_string(i); };
  // way 0: filled at once; 1: JSON text; 2: stores one by one.
  auto make = [&](int way, uint32_t n, uint64_t id) -> Object* {
    if (way == 1) {
      std::string t = "{";
      for (uint32_t i = 0; i < n; i++) t += (i ? ",\"" : "\"") + keys[i]->str() + "\":\"" + member(id, i) + "\"";
      return JsonToJs(t + "}").As<Object>();
    }
    // Sizes above the largest inline block cannot be filled this way and go on to the stores
    // below, with the capacity given up front.
    if (way == 0 && n <= PropertyMap::kLargestInitialBlock) {
      Object* o = NewSmallObject(n);
      auto fill = o->Props().Fill();
      for (uint32_t i = 0; i < n; i++) fill.Put(i, keys[i], String::New(member(id, i)));
      // The count is published only after every place has been filled.
      fill.Publish(n);
      return o;
    }
    Object* o = way == 0 ? NewObject(n) : NewObject();
    for (uint32_t i = 0; i < n; i++) o->Set(keys[i], String::New(member(id, i)));
    return o;
  };
  auto intact = [&](Object* o, uint32_t n, uint64_t id) {
    if (o->Size() != n) return false;
    for (uint32_t i = 0; i < n; i++) {
      Value v = o->Find(keys[i]);
      if (!IsKind(v, Kind::String) || v.As<String>()->str() != member(id, i)) return false;
    }
    return true;
  };
  std::atomic<bool> stop{false};
  std::thread collector([&] {
    GcThreadScope scope;
    while (!stop) {
      GC_gcollect();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::atomic<int> broken{0};
  auto work = [&](uint64_t seed) {
    GcThreadScope scope;
    // The kept objects are referenced from this vector, so its storage must be visible to the
    // collector, which would not scan ordinary heap memory. The facts are plain numbers and need
    // no such care.
    GcVector<Object*> kept;
    std::vector<std::pair<uint32_t, uint64_t>> facts;
    for (int round = 0; round < 30; round++) {
      for (uint64_t k = 0; k < 90; k++) {
        // The seeds are 1000000 apart and a worker adds at most 29089, so no two objects share an
        // id.
        uint64_t id = seed + round * 1000 + k;
        // The id alone decides the shape: 1023 picks index 3, four members, and 1023 / 7 = 146
        // leaves remainder 2, stores one by one.
        uint32_t n = kSizes[id % std::size(kSizes)];
        Object* o = make(static_cast<int>(id / 7 % 3), n, id);
        // A third of the objects is kept; the others are checked once and then become garbage
        // whose memory can be reused.
        if (k % 3 == 0) {
          kept.push_back(o);
          facts.emplace_back(n, id);
        } else if (!intact(o, n, id)) {
          broken++;
        }
      }
      // Everything kept so far is checked again each round, so the oldest objects are tested after
      // many collections.
      for (size_t i = 0; i < kept.size(); i++) {
        if (!intact(kept[i], facts[i].first, facts[i].second)) broken++;
      }
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < 4; t++) workers.emplace_back(work, t * 1000000);
  for (auto& w : workers) w.join();
  // The collector stops only after the workers are done, so collections can happen during all of
  // their work.
  stop = true;
  collector.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace zarn::testing

#pragma once
// The base of every heap value and its capability protocol. What a value can do beyond
// naming itself is a capability: a bit in `caps` (so hot paths test a bit, never a
// dynamic_cast) and a virtual method whose default is "not answered".
#include <cstdint>
#include <string>
#include <string_view>

#include "util/gc.h"
#include "value/value.h"

namespace zarn {

class Iterator;
struct PropertyTable;

// Concrete kinds of cells. Kinds the engine and operators must recognise have their own
// entry; every other native object is Native.
enum class Kind : uint8_t {
  String,
  BigInt,
  Array,
  Object,
  Buffer,
  Reader,
  Writer,
  BufferReader,
  Date,
  RegExp,
  Error,
  Global,
  DefaultObject,
  DefaultClass,
  DefaultFunction,
  Function,  // script function (engine)
  Module,    // module record (engine)
  Iterator,
  Native,    // any other native object of a global or module
};

// Capability bits; each names the interface of the same name in the value protocol.
enum Cap : uint32_t {
  CapBasic = 1u << 0,        // Value(): a plain payload
  CapBinary = 1u << 1,       // Binary()
  CapBool = 1u << 2,         // ToBool()
  CapClass = 1u << 3,        // Constructor()
  CapDeleteProp = 1u << 4,   // DeleteUserProperty()
  CapFunction = 1u << 5,     // Call()
  CapGetIterator = 1u << 6,  // GetIterator()
  CapGetProp = 1u << 7,      // GetUserProperty()
  CapLocalProps = 1u << 8,   // GetLocalProperties()
  CapNumber = 1u << 9,       // ToNumber()
  CapPrint = 1u << 10,       // Print()
  CapSetProp = 1u << 11,     // SetUserProperty()
  CapString = 1u << 12,      // ToString()
  CapConstant = 1u << 13,    // may stand as a constant in compiled code
  CapJSON = 1u << 14,        // MarshalJSON()
  CapBSON = 1u << 15,        // MarshalBSONValue() / MarshalBSON()
};

// Call states of Call(): plain, queued on the shared worker pool, under the callee's lock.
enum CallState : int { CallPlain = 0, CallAsync = 1, CallSync = 2 };

class Cell {
 public:
  // Cells come only from the collected heap (GcNew and friends), never from plain new.
  static void* operator new(std::size_t) = delete;
  static void* operator new(std::size_t, void* p) noexcept { return p; }

  Cell(Kind k, uint32_t caps) : kind_(k), caps_(caps) {}
  // Cells live in collected memory and are never destroyed; the destructor exists only for
  // the few cells that register one (GcRegisterDestructor).
  virtual ~Cell() = default;

  Kind kind() const { return kind_; }
  uint32_t caps() const { return caps_; }
  bool Has(Cap c) const { return (caps_ & c) != 0; }

  // JavaScript: the type name ("string", "http.ctx", ...). Valid while the cell lives.
  virtual std::string_view GetName() const = 0;

  // Each of these is called only when the matching capability bit is set.
  virtual String* ToString(Context* ctx);
  virtual double ToNumber();
  virtual bool ToBool();
  virtual Value Call(int state, Args args, Context* ctx);
  virtual Value Constructor(Args args, Context* ctx);
  // An own property, or the empty Value to let the method table answer.
  virtual Value GetUserProperty(String* name, Context* ctx);
  virtual void SetUserProperty(String* name, Value v, Context* ctx);
  virtual Value DeleteUserProperty(String* name, Context* ctx);
  virtual const PropertyTable* GetLocalProperties() const;
  virtual Iterator* GetIterator();
  // Coloured console form.
  virtual std::string Print(Context* ctx);
  // Appends the value's JSON text; throws (a SyntaxError Error) when it cannot.
  virtual void MarshalJSON(std::string& out);
  // Raw bytes (for concatenation of contents and hashing).
  virtual std::string Binary();
  // CapConstant: appends the constant payload, beginning with the one-byte constant code.
  virtual void MarshalBin(std::string& out) const;

 protected:
  Kind kind_;
  uint8_t flags_ = 0;  // free for the concrete type
  // A writers' spin lock for the concrete type, in what would be padding (an object's
  // property table takes it: see PropertyMap). Used through std::atomic_ref, so cells stay
  // copyable.
  uint8_t lock_ = 0;
  uint32_t caps_;
};

// A for-of iterator. Next fills `items` (key or index first, value second) and returns false
// once iteration is over.
class Iterator : public Cell {
 public:
  explicit Iterator(uint32_t caps = 0) : Cell(Kind::Iterator, caps) {}
  static constexpr int kMaxItems = 4;
  virtual bool Next(Value* items, int& count) = 0;
};

inline bool IsKind(Value v, Kind k) { return v.IsCell() && v.AsCell()->kind() == k; }
inline bool HasCap(Value v, Cap c) { return v.IsCell() && v.AsCell()->Has(c); }

}  // namespace zarn

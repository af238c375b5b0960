#pragma once
// Facts about an instruction list that let the engine skip work the list cannot observe,
// computed once per list and cached in the list itself.
#include <atomic>

#include "compiler/instruct.h"

namespace zarn {

enum ListFact : uint32_t {
  kFactsKnown = 1,
  // Nothing in the list (nested blocks, loops and try bodies included) can keep a reference
  // to the context it runs in: no calls, no functions, no object literals, no imports or
  // exports. Such a block may run in a context that lives on the native stack.
  kNoCapture = 2,
  // The list (without nested function bodies) reads the name `arguments`.
  kUsesArguments = 4,
  // Nothing in the list (nested blocks, loops, try parts and object literals included)
  // makes a function, imports, exports or calls in the `async` mode. No script value can
  // then keep the list's context, so it may live on the native stack; natives that may
  // keep a context get a heap copy of the chain (Materialize).
  kStackSafe = 8,
  // An object literal's list whose context nothing can observe: static names only, no
  // spread, block, loop or try, and no variable read or write (here or in nested
  // literals) naming one of its own keys after that key is declared, nor `this` when it is a
  // key. Its declarations may go straight into the new object.
  kDirectLiteral = 16,
  // The list itself declares many names (a module's top level): its table is sized for
  // them once instead of growing step by step.
  kManyDeclarations = 32,
  // The list's own records declare a name (`createVar`, `forOf`): a stack context for it
  // takes room for its first variables from its frame; others skip setting that room up.
  kDeclares = 64,
  // A stack-safe block's list of straight-line records that neither declare nor end a
  // context other than by `return` (loads, stores, operators, property records, calls,
  // object literals, jumps, `this`, `throw`, `return`, and nested blocks of the same kind
  // one level down): its context could only ever pass lookups on to its parent, so the
  // dispatch loop may walk it in the parent's context, as if its records stood in the
  // parent's list. A `return` there ends the parent's walk as the block's own context would
  // have.
  kFlatBlock = 128,
  // A direct literal's list that makes no function itself: the dispatch loop may walk it in
  // the enclosing context on the native stack, as a flat block, its members going straight
  // into the new object.
  kFlatLiteral = 1u << 12,
  // A direct literal's list whose static keys are all distinct: its members need no check
  // for a repeated key.
  kDistinctKeys = 1u << 13,
  // The list's own records declare more names than kSmallDeclarationRoom: a stack context
  // for it takes a larger first room (8 or 16 entries), so its table grows less or never.
  kWideDeclarations = 1u << 14,
  // The list holds a block that a spliced copy of it would have in place, whether or not
  // the list itself may run on the native stack, or ends in a `return`, which a function
  // body's copy leaves out: a function body walks such a copy (see SplicedFunctionBody).
  kBodySplices = 1u << 15,
  // A stack-safe list whose own records hold a block whose list declares at most
  // kPassRoom names (and not many): a loop walking it keeps one context for the block's
  // passes, started afresh at each (see LoopFrame).
  kReusesPass = 1u << 16,
  // The list's own records hold a block that a spliced copy of the list would have in place
  // (see SplicedBody): only such lists are looked up for one.
  kSplicesBlocks = 1u << 23,
  // The list is one statement returning an object literal (`return { x: x, y: y }`): a call
  // of such a body may build a literal marked to be built at once without walking the body
  // (see ReturnLiteralAtOnce).
  kReturnsLiteral = 1u << 22,
  // The list is a number expression: loads of variables and constants and binary number
  // operators (at most kArithmeticRecords records and kArithmeticDepth values at a time),
  // perhaps with a `return` after it (`(a, b) => a + b`, `x => x % 3 == 0`): a call of a
  // function with such a body whose variables are its plain parameters, given numbers, has
  // the expression's value without a walk (see ArithmeticCall).
  kArithmeticBody = 1u << 19,
  // A stack-safe list opening with `if (a < b) { return c }`, a comparison of two operands
  // (variables or constants) and a returned operand, one arithmetic step of two or an object
  // literal (`if (n < 2) { return n }`, `if (d == 0) { return { left: null } }`), in place (a
  // spliced copy) or in a block record (the body such a copy is made of): a stack call of a
  // function with such a walked body whose variables there are its plain parameters, given
  // numbers, works the comparison out without a walk, and then the returned value (a literal
  // when it is built at once of parameters and constants), or walks the list from the record
  // the `if` would go on with.
  kGuardedBody = 1u << 21,
  // The same guard comparing a static member of a parameter, read from a plain object, with
  // an operand, by the number operators or by `==` and `!=` with null or undefined
  // (`if (t.left == null) { return 1 }`).
  kMemberGuardedBody = 1u << 20,
  // A stack-safe number expression as kArithmeticBody's whose operands may also be static
  // members of a parameter or of `this` (`this.x * o.x + this.y * o.y`), perhaps with a
  // `return` after it: a method call with such a body, its members numbers read from plain
  // objects, has the expression's value without a walk (see MemberArithmeticCall).
  kMemberArithmeticBody = 1u << 18,
};

// The largest number expression a body of kArithmeticBody holds.
inline constexpr uint32_t kArithmeticRecords = 9;
inline constexpr uint32_t kArithmeticDepth = 4;
// The most records of a body of kMemberArithmeticBody, its return included.
inline constexpr uint32_t kMemberArithmeticRecords = 16;

// The first room of a block or loop context on the native stack for a list that declares.
inline constexpr uint32_t kSmallDeclarationRoom = 4;
// The room of a loop's reused pass context (see kReusesPass).
inline constexpr uint32_t kPassRoom = 8;

// Bits 24-27 of the facts: the names the list's own records declare (`createVar`, `forOf`),
// up to 15. A call context on the heap sizes its first variable block by it.
inline constexpr uint32_t kOwnDeclarationsShift = 24;
inline constexpr uint32_t kOwnDeclarationsMax = 15;
inline uint32_t OwnDeclarations(uint32_t facts) { return (facts >> kOwnDeclarationsShift) & kOwnDeclarationsMax; }

// Bits 28-29 of the facts: how many declarations open the list (up to 3), each of a static
// name from a variable or a constant: loadVar x or loadVal k, createVar y, end of statement
// (`let n = start`, `let count = 0`). A call context on the heap may make them while it is
// set up, before its walk (see declareOpening in function.cpp).
inline constexpr uint32_t kOpeningDeclarationsShift = 28;
inline constexpr uint32_t kOpeningDeclarationsMax = 3;
inline constexpr uint32_t kOpeningDeclarationsMask = kOpeningDeclarationsMax << kOpeningDeclarationsShift;
inline uint32_t OpeningDeclarations(uint32_t facts) {
  return (facts >> kOpeningDeclarationsShift) & kOpeningDeclarationsMax;
}

// Bit 30 of the facts: after its opening declarations the list is one `function` or
// `createObject` record and a `return` of it, or that record alone (a closure's maker:
// `function counter(n) { let c = n; return () => ++c }`, `a => b => a + b`, `function vec(x,
// y) { return { x: x, y: y, len() { ... } } }`). A heap call that made all of them may make
// that value and end at once, without walking the list.
inline constexpr uint32_t kReturnsMade = 1u << 30;

// Engine-slot mark of a `loadVar` record (set with the facts) starting an update statement
// of one variable by a number constant or another variable: `x++`, `x--`, `++x`, `x += 2`,
// `x = x * 3`, `x = x + y`, that is loadVar x, [loadVar x], loadVal number, operate,
// modifyVar x, [loadVar x], end of statement, or loadVar x, loadVar y, operate, modifyVar x,
// end of statement. The slot holds the mark, the statement's record count (bits 1-4), how
// many records on the operand is (bits 5-6: 1, or 2 after x read twice), whether it is a
// variable (bit 7) and the operator (bits 8-15), so the run reads the shape from one word;
// the loop without a debugger may run the whole statement at once when both operands are
// numbers.
// Bit 16: the record after the statement is a `to` back to a marked condition (a loop's
// step and its test: for (...; i < n; i++)), which the run may then take at once as well.
inline constexpr uintptr_t kUpdateStatement = 1;
inline constexpr uintptr_t kUpdateOperandVar = 1u << 7;
inline constexpr uintptr_t kUpdateLoopsBack = 1u << 16;
// Bit 17, with bit 16: that test compares a variable with a variable or a constant, and the
// loop's body opens with a marked condition of its own (if (i % 3 == 0) ...), which the run
// may take at once after the test when it holds.
inline constexpr uintptr_t kUpdateLoopsIntoCondition = 1u << 17;
inline constexpr uintptr_t UpdateStatementMark(uint32_t length, uint32_t operandAt, bool operandVar, uint8_t op) {
  return kUpdateStatement | static_cast<uintptr_t>(length) << 1 | static_cast<uintptr_t>(operandAt) << 5 |
         (operandVar ? kUpdateOperandVar : 0) | static_cast<uintptr_t>(op) << 8;
}
inline uint32_t UpdateStatementLength(uintptr_t slot) { return static_cast<uint32_t>(slot >> 1) & 15; }
inline uint32_t UpdateOperandOffset(uintptr_t slot) { return static_cast<uint32_t>(slot >> 5) & 3; }
inline uint8_t UpdateOperator(uintptr_t slot) { return static_cast<uint8_t>(slot >> 8); }

// Engine-slot mark of a `loadVar` record (set with the facts) starting a condition the
// `if` or `while` after it takes at once: loadVar x, [operand, arithmetic operator],
// operand, comparison, then `command if` and its `to`, or `command while`; each operand a
// variable or a number constant. The first operand may also be a static property of the
// variable (loadVar x, property p: `t.left == null`, `p.x < 3`), compared with a variable,
// a number constant or, by `==` and `!=`, null or undefined (bits 7 and 20); such a mark
// also has bit 2 with no arithmetic operator, which a receiver that is a number meets and
// falls back with. In place of the `if` or `while`, the comparison may be read by `&&` or
// `||` and its `to` (bit 21, and bit 22 for `||`): the test's truth is then taken where
// those records would send it; such a mark has no arithmetic step of its own but bit 2 with
// no operator, which sends the number path to the form for them. The compared operand may
// be a static property of a variable (loadVar o, property p: `i < a.length`, bit 23); such
// a mark has bit 2 with no operator too, whose operand, the receiver (a variable, bit 3), is
// no number and sends the number path to the form for it (a number there drops the mark).
// Bit 24: the property of either side is `length`, which arrays and texts answer too. Bit 0
// stays clear (it
// marks update statements). The slot holds whether an arithmetic step comes first (bit 2) and whether its operand (bit 3) and
// the compared operand (bit 4) are variables, whether the command is `while` (bit 5),
// whether the step is a remainder by a whole constant below 2^53 (bit 6), the arithmetic
// operator (bits 8-15) and the comparison as the set of relations it accepts (bits 16-19:
// less, equal, greater, unordered), so the run reads the shape from one word; the loop
// without a debugger takes the branch at once when every operand is a number.
inline constexpr uintptr_t kCondition = 2;
// Bit 26 of a `loadVar` record's mark: a statement of a kind the dispatch loop hands to one
// function for all (a declaration, see kPropertyUpdateDeclare, or a condition read as a
// value, see kConditionValue), so that the common marks test nothing for them.
inline constexpr uintptr_t kRareStatement = 1u << 26;
// Bits 30-31 of such a mark: its kind, which the function for them all tests.
enum : uintptr_t { kRareNumberDeclaration, kRareValueCondition, kRareReadDeclaration, kRareStackedCondition };
inline constexpr uintptr_t RareKindMark(uintptr_t kind) { return kind << 30; }
inline constexpr uintptr_t kConditionArithmetic = 1u << 2;
inline constexpr uintptr_t kConditionArithmeticVar = 1u << 3;
inline constexpr uintptr_t kConditionRightVar = 1u << 4;
inline constexpr uintptr_t kConditionWhile = 1u << 5;
inline constexpr uintptr_t kConditionWholeDivisor = 1u << 6;
inline constexpr uintptr_t kConditionProperty = 1u << 7;
inline constexpr uintptr_t kConditionNullish = 1u << 20;
inline constexpr uintptr_t kConditionLogic = 1u << 21;
inline constexpr uintptr_t kConditionOr = 1u << 22;
inline constexpr uintptr_t kConditionRightProperty = 1u << 23;
inline constexpr uintptr_t kConditionLength = 1u << 24;
// Bit 25: the comparison is read by neither an `if`, a `while` nor `&&` or `||` (a return,
// a declaration, an argument, the end of an arrow's list): its truth is pushed and the walk
// goes on with the record after it. Such a mark has bit 1 clear and kRareStatement set, so
// the other conditions test nothing for it.
inline constexpr uintptr_t kConditionValue = 1u << 25;
// A mark of kind kRareStackedCondition starts the comparison's right operand, its left one
// being the value the records before pushed (0 == x % 3, i + 1 < a.length, a.x < b.y):
// loadVar x, then a static property read or an arithmetic step with a variable or a number
// constant, or nothing, then the comparison and its reader as above. Such a mark has bit 1
// clear and kRareStatement set.
enum : uint32_t { kRelationLess = 1, kRelationEqual = 2, kRelationGreater = 4, kRelationUnordered = 8 };
// A divisor whose remainders of whole dividends below 2^53 are integer remainders.
inline bool WholeDivisor(double k) {
  return k > 0 && k < 9007199254740992.0 && k == static_cast<double>(static_cast<int64_t>(k));
}
// Whether a record's slot holds a condition's mark (bit 0 clear, bit 1 set).
inline bool IsConditionMark(uintptr_t slot) { return (slot & 3) == kCondition; }
inline uint8_t ConditionArithmetic(uintptr_t slot) { return static_cast<uint8_t>(slot >> 8); }
inline uint32_t ConditionRelations(uintptr_t slot) { return static_cast<uint32_t>(slot >> 16) & 15; }
// Engine-slot mark of a `loadVar` record or a `this` one (set with the facts; `this` is
// looked up as a variable named so) starting a statement that
// stores a number expression of variables, constants and static-name members into a static
// member or a variable: `o.p = o.p - x * q.m`, `o.p += k`, `s = s + o.p` (at least one member
// read or store and one operator: shorter statements run faster record by record), that is loads, member reads and arithmetic operators, then loadVar o,
// modifyProperty p or modifyVar s, then end of statement. The same expression may also end in
// a declaration of a static name (`const dx = a.x - b.x`, `let d = x * x + y * y`: createVar,
// then end of statement; one operator or one member read at least). Bits 0 and 1 clear (never
// an update statement's or a condition's mark), bit 2 set, whether the store is into a
// variable (bit 3), the record count (bits 5-11) and whether it declares one (kRareStatement;
// only a declaration's expression may hold a power). The loop
// without a debugger may run the whole statement at once while every value met is a number
// and every receiver a plain object.
inline constexpr uintptr_t kPropertyUpdate = 4;
inline constexpr uintptr_t kPropertyUpdateToVar = 8;
inline constexpr uintptr_t kPropertyUpdateDeclare = kRareStatement;
inline constexpr uint32_t kPropertyUpdateDepth = 8;  // values the expression keeps at most
inline constexpr uint32_t kPropertyUpdateMax = 64;   // records of a marked statement at most
static_assert(kPropertyUpdateMax + 3 < 128 && kRareStatement > (uintptr_t{127} << 5));
inline constexpr uintptr_t PropertyUpdateMark(uint32_t length, uintptr_t target) {
  return kPropertyUpdate | target | static_cast<uintptr_t>(length) << 5;
}
inline uint32_t PropertyUpdateLength(uintptr_t slot) { return static_cast<uint32_t>(slot >> 5) & 127; }
// Whether a `loadVar` record's slot is such a mark: one of a store (which the dispatch loop
// tells from the others by bits 0, 1 and 26 clear) or of a declaration (kRareStatement of
// kind kRareNumberDeclaration).
inline bool IsPropertyStoreMark(uintptr_t slot) { return slot != 0 && (slot & (3 | kRareStatement)) == 0; }
inline bool IsNumberDeclarationMark(uintptr_t slot) {
  return (slot & (3 | kRareStatement | RareKindMark(3) | kPropertyUpdate)) == (kRareStatement | kPropertyUpdate);
}
inline bool IsPropertyUpdateMark(uintptr_t slot) { return IsPropertyStoreMark(slot) || IsNumberDeclarationMark(slot); }

// The decoded form of a statement marked kPropertyUpdate, made with the mark and kept in the
// engine slot of the statement's end record (collected memory the list keeps alive): its
// distinct names, each looked up once, then the expression as steps that each take one
// operand (a variable, a static member of a variable, a constant or the value below the top)
// and either push it or apply an operator to the top and it. It holds no record addresses, so
// a copy of the list's records (a spliced block) reads it as well.
// None is made for a statement with more names than it holds: its records run one by one.
struct NumberProgram {
  static constexpr uint32_t kMaxNames = 8;
  enum From : uint8_t { kVar, kMember, kConst, kStack };
  // What a step does with its operand: push it, or one of the operators (kOther: the one in op).
  enum Does : uint8_t { kPush, kPlus, kMinus, kTimes, kDivide, kOther, kOps };
  static constexpr uint8_t kEnd = 4 * kOps;  // the code of the step after the last
  static constexpr uint8_t Code(From from, Does does) {
    return static_cast<uint8_t>(uint32_t{from} * kOps + uint32_t{does});
  }
  struct Step {
    uint8_t code;  // Code(from, does), or kEnd
    uint8_t op;    // the operator of kOther
    uint8_t name;  // the slot of the variable, or of the member's receiver
    // The member's position in the last object it was read from (relaxed, written by runs).
    mutable uint32_t hint;
    union {
      double k;     // the constant
      String* key;  // the member's name
    };
  };
  uint8_t names;
  uint8_t steps;
  uint8_t target;  // the slot of the variable or member's receiver stored into
  // A statement whose next record starts another marked store or number declaration: a run
  // goes on with that one at once while its mark holds and it has a program, as the walk
  // would call it next.
  bool chained;
  // The member stored into and its position in the last object stored into, as for steps.
  mutable uint32_t targetHint;
  String* targetKey;
  // Each name and member name is interned, and the statement's records keep it alive.
  String* name[kMaxNames];
  // The variables of a chain of statements (see chained) live in one table of kSlots for a
  // run that goes through them: a binding's slot is filled by the first statement of the run
  // that looks it up or declares it, and the others take it from there. A declaration gives
  // its name a new slot, so the statements after it see the new binding; nothing else a
  // chain runs adds a name to a table its lookups search (other threads' declarations
  // meanwhile are seen as if made after the run). A chain that would need more slots starts
  // its numbering afresh at a statement (restarts): a run clears its table there.
  static constexpr uint32_t kSlots = 16;
  uint8_t slot[kMaxNames];  // each name's slot
  uint8_t declaredSlot;     // the slot of a declaration's new binding
  bool restarts;
  Step step[1];              // `steps` of them, then one of code kEnd
};
// The program of a marked statement starting at ip of the given length, or nullptr.
inline const NumberProgram* NumberProgramOf(const Instruct* ip, uint32_t length) {
  uintptr_t s = ip[length - 1].EngineSlot();
  // Pairs with the fence before the slot was written: the program is seen whole.
  std::atomic_thread_fence(std::memory_order_acquire);
  return reinterpret_cast<const NumberProgram*>(s);
}

// Engine-slot mark of a `loadVar` record (set with the facts) starting a declaration of a
// value read at once: a static member of a variable (const left = t.left: loadVar t,
// property left) or an element of a variable at a variable (const b = xs[j]: loadVar xs,
// loadVar j, property []), then createVar of a static name and end of statement. Bits 0
// and 1 clear, kRareStatement set, of kind kRareReadDeclaration, bit 28 for the element
// form. The loop without a debugger may run the statement at once while the receiver is a
// plain object (an array read at an index for the element form), the value being of any kind.
inline constexpr uintptr_t kReadDeclarationElement = 1u << 28;
// Bit 29: the record after the statement starts a marked store or number declaration with a
// program, which the statement's run goes on with at once while its mark holds, as the walk
// would dispatch it next.
inline constexpr uintptr_t kReadDeclarationChained = 1u << 29;
inline bool IsReadDeclarationMark(uintptr_t slot) {
  return (slot & (3 | kRareStatement | RareKindMark(3))) == (kRareStatement | RareKindMark(kRareReadDeclaration));
}

// Declarations made by the list's own records, for a list with kManyDeclarations.
uint32_t CountDeclarations(const InstructList* list);

// Engine-slot marks of `property` and `call` records (set with the facts): a marked
// property record feeds the marked call record that calls it, so it pushes two values
// (receiver or empty, then method or value) and that call takes both.
// A marked property record may later hold its found method instead (see methodRead): any
// odd slot of a property record is a mark; position hints are even.
inline constexpr uintptr_t kFusedMethod = 1;
inline bool IsFusedMethod(uintptr_t slot) { return (slot & 1) != 0; }

// The tag of a record standing for a flat block in a spliced list (see SplicedBody), made
// by the engine only: its list is a copy of the block's, its engine slot the count of the
// block's records that follow it in place, to be walked in the enclosing context when the
// values and the spread count are as a statement's start leaves them; otherwise the walk
// takes the copy and goes on after those records.
inline constexpr uint8_t kTagSplicedBlock = kTagLast + 1;
inline uint32_t SplicedLength(uintptr_t slot) { return static_cast<uint32_t>(slot); }

// The engine slot of an `iteration` record, or of a `block` record whose list is walked in a
// context of its own: 0 until its list is first walked on the native stack with
// kSplicesBlocks in its facts, then the spliced list (kNotSpliced when none could be made).
inline constexpr uintptr_t kNotSpliced = 1;
const InstructList* ComputeSplicedBody(const Instruct& record);

// The list a context on the native stack walks for an `iteration` or `block` record whose
// list has kSplicesBlocks: a copy of it in which each flat block that declares, jumps and
// skips nothing outside itself and ends its last statement has its records in place, so a
// pass enters and leaves no level for it: with nothing before them where every way there
// leaves no values on the stack, after a record of kTagSplicedBlock that checks elsewhere.
// Ends of statement that would drop nothing are left out. The records keep their
// positions; jumps are moved to the same records. Made once per record.
inline const InstructList* SplicedBody(const Instruct& record) {
  uintptr_t s = record.EngineSlot();
  if (s > kNotSpliced) {
    // Pairs with the fence before the slot was written: the list's records are seen whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    return reinterpret_cast<const InstructList*>(s);
  }
  return s == kNotSpliced ? record.list() : ComputeSplicedBody(record);
}

// The list a call walks for a function body with kBodySplices: its spliced copy (as
// SplicedBody makes for a loop's or a block's list), kept in the body's engine word, shared by
// every function value made from it; the body itself when no block could be put in place.
// Only without a debugger: with one, every block keeps its own context.
const InstructList* ComputeSplicedFunctionBody(const InstructList* body);
inline const InstructList* SplicedFunctionBody(const InstructList* body) {
  uintptr_t s = body->EngineWord();
  if (s > kNotSpliced) {
    // Pairs with the fence before the word was written: the list's records are seen whole.
    std::atomic_thread_fence(std::memory_order_acquire);
    return reinterpret_cast<const InstructList*>(s);
  }
  return s == kNotSpliced ? body : ComputeSplicedFunctionBody(body);
}

// Computes and caches the facts of a list seen for the first time.
uint32_t ComputeListFacts(const InstructList* list);

inline uint32_t ListFacts(const InstructList* list) {
  uint32_t f = list->EngineFlags();
  return (f & kFactsKnown) ? f : ComputeListFacts(list);
}

}  // namespace zarn

#include "engine/list_facts.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/gc.h"
#include "value/cell.h"
#include "value/operate.h"

namespace zarn {
namespace {

bool declaresAny(const InstructList* list) {
  for (const Instruct& r : *list) {
    if (r.tag() == Tag::CreateVar || r.tag() == Tag::ForOf) return true;
  }
  return false;
}

// The declarations opening the list (see OpeningDeclarations).
uint32_t openingDeclarations(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = 0;
  for (uint32_t p = 0; n < kOpeningDeclarationsMax && p + 2 < list->size; p += 3, n++) {
    Tag load = code[p].tag();
    if (load != Tag::LoadVar && load != Tag::LoadVal) break;
    if (code[p + 1].tag() != Tag::CreateVar || code[p + 1].name()->empty()) break;
    if (code[p + 2].tag() != Tag::Command || code[p + 2].code() != 110) break;
  }
  return n;
}

// Whether the list, after its `opening` declarations, is a `function` or `createObject`
// record and a `return`, or the record alone (an arrow's expression body) (see kReturnsMade).
bool returnsMade(const InstructList* list, uint32_t opening) {
  uint32_t at = opening * 3;
  if (list->size <= at || ((*list)[at].tag() != Tag::Function && (*list)[at].tag() != Tag::CreateObject)) {
    return false;
  }
  return list->size == at + 1 ||
         (list->size == at + 2 && (*list)[at + 1].tag() == Tag::Command && (*list)[at + 1].code() == 112);
}

// Names the forOf records of the list itself bind in the list's context.
uint32_t forOfNames(const InstructList* list) {
  uint32_t n = 0;
  for (const Instruct& r : *list) n += r.tag() == Tag::ForOf ? r.vars()->size : 0;
  return n;
}

uint32_t computeFacts(const InstructList* list, bool literal);
bool splicable(const InstructList* block);
bool endsInReturn(const InstructList* list);

// The end of the number expression of variables and constants starting at from in list
// (loads and binary number operators only, each operator finding two values, one value left,
// at most kArithmeticDepth values at a time and kArithmeticRecords records): the index of
// the first record past it, or from when there is none there.
uint32_t numberExpressionEnd(const InstructList* list, uint32_t from) {
  uint32_t depth = 0, q = from, good = from;
  for (; q < list->size && q - from < kArithmeticRecords; q++) {
    const Instruct& r = (*list)[q];
    if (r.tag() == Tag::LoadVar || r.tag() == Tag::LoadVal) {
      if (++depth > kArithmeticDepth) break;
    } else if (r.tag() == Tag::Operate && r.code() >= OpPlus && r.code() <= OpLessThanEquals && depth >= 2) {
      depth--;
    } else {
      break;
    }
    if (depth == 1) good = q + 1;
  }
  return good;
}

// Whether list is a number expression of two operands at least, then perhaps a return (see
// kArithmeticBody).
bool arithmeticBody(const InstructList* list) {
  uint32_t n = list->size;
  if (endsInReturn(list)) n--;
  return n >= 3 && numberExpressionEnd(list, 0) == n;
}

// Whether list is a number expression of operands that are constants, variables, or static
// members of a variable or of `this`, one member read at least, then perhaps a return (see
// kMemberArithmeticBody).
bool memberArithmeticBody(const InstructList* list) {
  uint32_t n = list->size;
  if (endsInReturn(list)) n--;
  if (n < 3 || list->size > kMemberArithmeticRecords) return false;
  uint32_t depth = 0;
  bool member = false;
  for (uint32_t q = 0; q < n; q++) {
    const Instruct& r = (*list)[q];
    bool thisRead = r.tag() == Tag::Cmd && r.code() == 105;
    if (r.tag() == Tag::LoadVal || r.tag() == Tag::LoadVar || thisRead) {
      if (++depth > kArithmeticDepth) return false;
      if (q + 1 < n && (*list)[q + 1].tag() == Tag::Property && r.tag() != Tag::LoadVal) {
        const Instruct& p = (*list)[q + 1];
        if (p.flags() != 0 || p.name()->empty()) return false;
        member = true;
        q++;
      } else if (thisRead) {
        return false;
      }
    } else if (r.tag() == Tag::Operate && r.code() >= OpPlus && r.code() <= OpLessThanEquals && depth >= 2) {
      depth--;
    } else {
      return false;
    }
  }
  return member && depth == 1;
}

bool isReturn(const Instruct& r) { return r.tag() == Tag::Command && r.code() == 112; }

// Whether list opens with `if (a < b) { return c }` (see kGuardedBody): a comparison of two
// operands (variables or constants), `if` and its `to`, then a returned operand, one
// arithmetic step of two or an object literal, and the return, past which the `to` lands, in
// place (a spliced copy) or in a block record (the body the copy is made of).
bool guardedBody(const InstructList* list, bool member) {
  uint32_t k = member ? 1 : 0;  // records after the left operand's first
  if (list->size < 8 + k) return false;
  auto operand = [](const Instruct& r) { return r.tag() == Tag::LoadVar || r.tag() == Tag::LoadVal; };
  if (member) {
    const Instruct& p = (*list)[1];
    if ((*list)[0].tag() != Tag::LoadVar || p.tag() != Tag::Property || p.flags() != 0 || p.name()->empty() ||
        IsFusedMethod(p.EngineSlot()) || !operand((*list)[2])) {
      return false;
    }
  } else if (numberExpressionEnd(list, 0) != 3) {
    return false;
  }
  const Instruct& test = (*list)[2 + k];
  const Instruct& cmd = (*list)[3 + k];
  const Instruct& to = (*list)[4 + k];
  if (test.tag() != Tag::Operate || test.code() < OpEquals || test.code() > OpLessThanEquals ||
      cmd.tag() != Tag::Command || cmd.code() != 109 || to.tag() != Tag::To || to.distance() <= 0) {
    return false;
  }
  auto returned = [](const InstructList* l, uint32_t from) {
    uint32_t t = (*l)[from].tag() == Tag::CreateObject ? from + 1 : numberExpressionEnd(l, from);
    return (t == from + 1 || t == from + 3) && t < l->size && isReturn((*l)[t]) ? t : 0;
  };
  const Instruct& next = (*list)[5 + k];
  if (next.tag() == Tag::Block) return returned(next.list(), 0) + 1 == next.list()->size;
  uint32_t t = returned(list, 5 + k);
  return t != 0 && 4 + k + static_cast<uint32_t>(to.distance()) == t + 1;
}

struct Scan {
  bool noCapture = true;
  bool stackSafe = true;
  bool usesArguments = false;
};

// kNoCapture never enters object literals (it rules them out); stack safety does.
void scan(const InstructList* list, Scan& f, int depth) {
  static String* const kArguments = Intern("arguments");
  if (!list || depth > 64) {
    f.noCapture = false;
    f.stackSafe = false;
    return;
  }
  for (const Instruct& r : *list) {
    switch (r.tag()) {
      case Tag::Call:
        f.noCapture = false;
        if (r.state() == CallAsync) f.stackSafe = false;
        break;
      case Tag::CreateObject: {
        f.noCapture = false;
        // Only literal lists can be direct literals, and their facts are settled here,
        // before they first run: other lists never pay for the literal test.
        computeFacts(r.list(), true);
        // The literal's own list: only its stack safety matters here.
        Scan inner;
        scan(r.list(), inner, depth + 1);
        if (!inner.stackSafe) f.stackSafe = false;
        if (inner.usesArguments) f.usesArguments = true;
        break;
      }
      case Tag::Function:
      case Tag::ImportModule:
      case Tag::ExportItem:
        f.noCapture = false;
        f.stackSafe = false;
        break;
      case Tag::Cmd:
        if (r.code() == 106 || r.code() == 107) {
          f.noCapture = false;
          f.stackSafe = false;
        }
        break;
      case Tag::LoadVar:
      case Tag::ModifyVar:
        if (r.name() == kArguments) f.usesArguments = true;
        break;
      case Tag::Block:
      case Tag::Iteration:
        scan(r.list(), f, depth + 1);
        break;
      case Tag::Try: {
        const TryCode* t = r.tryCode();
        scan(t->tryBody, f, depth + 1);
        scan(t->finallyBody, f, depth + 1);
        if (t->catchBody) scan(t->catchBody, f, depth + 1);
        break;
      }
      default:
        break;
    }
  }
}

// Names read or written (and whether `this` is read) in a literal's list and its nested
// literals, each with the position in the outermost list where it runs (a nested literal's
// reads run at its own record); false when the list holds a record that rules a direct
// literal out.
bool literalUses(const InstructList* list, GcVector<std::pair<String*, uint32_t>>& used, bool& readsThis,
                 int depth, uint32_t outerPos) {
  if (!list || depth > 64) return false;
  for (uint32_t i = 0; i < list->size; i++) {
    const Instruct& r = (*list)[i];
    uint32_t pos = depth == 0 ? i : outerPos;
    switch (r.tag()) {
      // A function made here closes over the literal's parent and never sees its keys.
      case Tag::Block:
      case Tag::Iteration:
      case Tag::Try:
      case Tag::ForOf:
      case Tag::ImportModule:
      case Tag::ExportItem:
        return false;
      case Tag::To:
        if (r.distance() < 0) return false;  // records must run in list order
        break;
      case Tag::Command:
        if (r.code() == 101) return false;  // spread
        break;
      case Tag::Cmd:
        if (r.code() == 106 || r.code() == 107) return false;
        if (r.code() == 105) readsThis = true;
        break;
      case Tag::LoadVar:
      case Tag::ModifyVar:
        used.emplace_back(r.name(), pos);
        break;
      case Tag::CreateObject:
        if (!literalUses(r.list(), used, readsThis, depth + 1, pos)) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// A name the literal reads before declaring it (`{ x: x }`) is found outside the literal
// either way; one read after its declaration would see the literal's own variable.
bool directLiteral(const InstructList* list) {
  static String* const kThis = Intern("this");
  // Each key's first declaration; the list keeps its interned names alive while this runs.
  std::unordered_map<const String*, uint32_t> keys;
  GcVector<std::pair<String*, uint32_t>> used;
  bool readsThis = false;
  for (uint32_t i = 0; i < list->size; i++) {
    const Instruct& r = (*list)[i];
    if (r.tag() != Tag::CreateVar) continue;
    if (r.name()->empty()) return false;  // a computed key
    keys.emplace(r.name(), i);
  }
  if (keys.empty() || !literalUses(list, used, readsThis, 0, 0)) return false;
  if (readsThis && keys.count(kThis)) return false;
  for (auto& [u, pos] : used) {
    auto k = keys.find(u);
    if (k != keys.end() && k->second < pos) return false;
  }
  return true;
}

// Marks `o.name(args)`: a static, plain property read whose value is provably the callee
// of a later plain call in the same list. The records between are simulated for their
// stack effect; anything that jumps, spreads or is not understood gives up. Later reads
// are decided first, so a marked read or call inside the arguments counts with its extra
// value.
void markMethodCalls(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  for (uint32_t p = n; p-- > 0;) {
    const Instruct& pr = code[p];
    if (pr.tag() != Tag::Property || pr.name()->empty() || pr.isDelete() || pr.isOptional()) continue;
    int64_t depth = 0;  // values above the callee
    for (uint32_t q = p + 1; q < n; q++) {
      const Instruct& r = code[q];
      int64_t effect;
      switch (r.tag()) {
        case Tag::LoadVal:
        case Tag::LoadVar:
        case Tag::Function:
        case Tag::CreateObject:
          effect = 1;
          break;
        case Tag::ModifyVar:
          effect = -1;
          break;
        case Tag::Array:
          effect = 1 - static_cast<int64_t>(r.count());
          break;
        case Tag::Property:
          if (r.isDelete() || r.isOptional()) goto giveUp;
          effect = (r.name()->empty() ? -1 : 0) + (IsFusedMethod(r.EngineSlot()) ? 1 : 0);
          break;
        case Tag::Operate:
          if (r.code() == OpAnd || r.code() == OpOr || r.code() == OpNullish) goto giveUp;
          effect = IsUnaryOperate(r.code()) ? 0 : -1;
          break;
        case Tag::Command:
          if (r.code() != 113) goto giveUp;  // dup
          effect = 1;
          break;
        case Tag::Cmd:
          if (r.code() != 105) goto giveUp;  // this
          effect = 1;
          break;
        case Tag::Call: {
          if (r.isOptional()) goto giveUp;
          if (depth == r.argc()) {
            if (!r.isConstructor() && r.state() != CallAsync) {
              pr.SetEngineSlot(kFusedMethod);
              r.SetEngineSlot(kFusedMethod);
            }
            goto giveUp;
          }
          if (depth < r.argc()) goto giveUp;  // the value is an argument, not the callee
          effect = -static_cast<int64_t>(r.argc()) - (r.EngineSlot() == kFusedMethod ? 1 : 0);
          break;
        }
        default:
          goto giveUp;
      }
      depth += effect;
      if (depth < 0) goto giveUp;
    }
  giveUp:;
  }
}

constexpr uint32_t kManyFrom = 64;

// Marks the update statements of the list (see kUpdateStatement).
void markUpdateStatements(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  for (uint32_t p = 0; p < n; p++) {
    if (code[p].tag() != Tag::LoadVar) continue;
    String* name = code[p].name();
    auto sameLoad = [&](uint32_t q) { return q < n && code[q].tag() == Tag::LoadVar && code[q].name() == name; };
    uint32_t q = p + 1;
    if (sameLoad(q)) q++;  // x++: the value before the update, dropped
    uint32_t operandAt = q - p;
    if (q + 2 >= n) continue;
    // The operand: a number constant, or a variable's value (x = x + y).
    bool constant = code[q].tag() == Tag::LoadVal && code[q].value().IsNumber();
    if (!constant && (code[q].tag() != Tag::LoadVar || q != p + 1)) continue;
    const Instruct& op = code[q + 1];
    if (op.tag() != Tag::Operate || op.code() < OpPlus || op.code() > OpLessThanEquals) continue;
    if (code[q + 2].tag() != Tag::ModifyVar || code[q + 2].name() != name) continue;
    q += 3;
    if (sameLoad(q)) q++;  // ++x: the value after the update, dropped
    if (q >= n || code[q].tag() != Tag::Command || code[q].code() != 110) continue;
    code[p].SetEngineSlot(UpdateStatementMark(q + 1 - p, operandAt, !constant, op.code()));
  }
}

// The relations a comparison accepts (see kCondition); 0 for any other operator. `!=` holds
// for NaN too, so its set has the unordered relation.
uint32_t comparisonRelations(uint8_t op) {
  switch (op) {
    case OpLessThan: return kRelationLess;
    case OpLessThanEquals: return kRelationLess | kRelationEqual;
    case OpMoreThan: return kRelationGreater;
    case OpGreaterThanEquals: return kRelationGreater | kRelationEqual;
    case OpEquals:
    case OpIdentityEquals: return kRelationEqual;
    case OpNotEquals:
    case OpIdentityNotEquals: return kRelationLess | kRelationGreater | kRelationUnordered;
    default: return 0;
  }
}

// Marks the conditions of the list (see kCondition). Records of a condition never jump, so
// a walk that reaches its first record runs them all in order; one that jumps into the
// middle runs the rest unmarked.
void markConditions(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  // A variable, or a number constant; false for anything else.
  auto operand = [&](uint32_t q, bool& isVar) {
    if (q >= n) return false;
    isVar = code[q].tag() == Tag::LoadVar;
    return isVar || (code[q].tag() == Tag::LoadVal && code[q].value().IsNumber());
  };
  // A static property read of a plain kind (not a method read marked for its call).
  auto plainRead = [&](uint32_t q) {
    if (q >= n) return false;
    const Instruct& r = code[q];
    return r.tag() == Tag::Property && !r.name()->empty() && !r.isDelete() && !r.isOptional() &&
           !IsFusedMethod(r.EngineSlot());
  };
  for (uint32_t p = 0; p < n; p++) {
    if (code[p].tag() != Tag::LoadVar || code[p].EngineSlot() != 0) continue;
    uintptr_t mark = kCondition;
    uint32_t q = p + 1;
    bool isVar = false;
    if (plainRead(q)) {
      // No operator in the arithmetic step: the number path drops the mark for a number.
      mark |= kConditionProperty | kConditionArithmetic;
      if (code[q].name()->view() == "length") mark |= kConditionLength;
      q++;
      if (q < n && code[q].tag() == Tag::LoadVal && code[q].value().IsNullish()) {
        if (q + 1 >= n || code[q + 1].tag() != Tag::Operate) continue;
        if (code[q + 1].code() != OpEquals && code[q + 1].code() != OpNotEquals) continue;
        mark |= kConditionNullish;
      } else if (!operand(q, isVar)) {
        continue;
      }
    } else if (!operand(q, isVar)) {
      continue;
    } else if (q + 1 < n && code[q + 1].tag() == Tag::Operate && code[q + 1].code() >= OpPlus &&
               code[q + 1].code() <= OpModules) {
      mark |= kConditionArithmetic | (isVar ? kConditionArithmeticVar : 0) |
              static_cast<uintptr_t>(code[q + 1].code()) << 8;
      if (!isVar && code[q + 1].code() == OpModules && WholeDivisor(code[q].value().AsNumber())) {
        mark |= kConditionWholeDivisor;
      }
      q += 2;
      if (!operand(q, isVar)) continue;
    } else if (isVar && plainRead(q + 1)) {
      // Compared with a static property of a variable (i < a.length): no operator in the
      // arithmetic step, as for the property on the left.
      mark |= kConditionRightProperty | kConditionArithmetic | kConditionArithmeticVar;
      if (code[q + 1].name()->view() == "length") mark |= kConditionLength;
      isVar = false;
      q++;
    }
    if (isVar) mark |= kConditionRightVar;
    if (q + 1 >= n || code[q + 1].tag() != Tag::Operate) continue;
    uint32_t relations = comparisonRelations(code[q + 1].code());
    if (relations == 0) continue;
    // Read as a value: the condition's fields without its own bit (see kConditionValue).
    uintptr_t value = (mark & ~kCondition) | kConditionValue | kRareStatement | RareKindMark(kRareValueCondition) |
                      static_cast<uintptr_t>(relations) << 16;
    if (q + 2 == n) {
      code[p].SetEngineSlot(value);
      continue;
    }
    const Instruct& cmd = code[q + 2];
    bool logic = cmd.tag() == Tag::Operate && (cmd.code() == OpAnd || cmd.code() == OpOr);
    bool branch = cmd.tag() == Tag::Command && (cmd.code() == 108 || cmd.code() == 109);
    if (!logic && !branch) {
      code[p].SetEngineSlot(value);
      continue;
    }
    if (logic) {
      if (q + 3 >= n || code[q + 3].tag() != Tag::To || code[q + 3].distance() < 0) continue;
      // Without an arithmetic step: the mark takes one with no operator, which sends the
      // number path to the form for `&&` and `||` (the property form has one already).
      if ((mark & kConditionArithmetic) && ConditionArithmetic(mark) != 0) continue;
      mark |= kConditionLogic | kConditionArithmetic | (cmd.code() == OpOr ? kConditionOr : 0);
    } else if (cmd.tag() != Tag::Command) {
      continue;
    } else if (cmd.code() == 108) {
      mark |= kConditionWhile;
    } else if (cmd.code() != 109 || q + 3 >= n || code[q + 3].tag() != Tag::To) {
      continue;
    }
    code[p].SetEngineSlot(mark | static_cast<uintptr_t>(relations) << 16);
  }
}

// Marks the comparisons whose left operand the records before push (see kRareStackedCondition).
void markStackedConditions(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  for (uint32_t p = 0; p + 1 < n; p++) {
    if (code[p].tag() != Tag::LoadVar || code[p].EngineSlot() != 0) continue;
    uintptr_t mark = kRareStatement | RareKindMark(kRareStackedCondition);
    uint32_t q = p + 1;  // the comparison
    const Instruct& r = code[q];
    if (r.tag() == Tag::Property && !r.name()->empty() && r.flags() == 0 && !IsFusedMethod(r.EngineSlot())) {
      mark |= kConditionProperty;
      if (r.name()->view() == "length") mark |= kConditionLength;
      q++;
    } else if (q + 1 < n && (r.tag() == Tag::LoadVar || (r.tag() == Tag::LoadVal && r.value().IsNumber())) &&
               code[q + 1].tag() == Tag::Operate && code[q + 1].code() >= OpPlus && code[q + 1].code() <= OpModules) {
      bool isVar = r.tag() == Tag::LoadVar;
      mark |= kConditionArithmetic | (isVar ? kConditionArithmeticVar : 0) |
              static_cast<uintptr_t>(code[q + 1].code()) << 8;
      if (!isVar && code[q + 1].code() == OpModules && WholeDivisor(r.value().AsNumber())) {
        mark |= kConditionWholeDivisor;
      }
      q += 2;
    }
    if (q >= n || code[q].tag() != Tag::Operate) continue;
    uint32_t relations = comparisonRelations(code[q].code());
    if (relations == 0) continue;
    mark |= static_cast<uintptr_t>(relations) << 16;
    const Instruct* t = q + 1 < n ? &code[q + 1] : nullptr;
    if (t && t->tag() == Tag::Operate && (t->code() == OpAnd || t->code() == OpOr)) {
      if (q + 2 >= n || code[q + 2].tag() != Tag::To || code[q + 2].distance() < 0) continue;
      mark |= kConditionLogic | (t->code() == OpOr ? kConditionOr : 0);
    } else if (t && t->tag() == Tag::Command && t->code() == 108) {
      mark |= kConditionWhile;
    } else if (t && t->tag() == Tag::Command && t->code() == 109) {
      if (q + 2 >= n || code[q + 2].tag() != Tag::To) continue;
    } else {
      mark |= kConditionValue;
    }
    code[p].SetEngineSlot(mark);
  }
}

// Marks the declarations of a value read at once (see kReadDeclarationElement).
void markReadDeclarations(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  auto declaration = [&](uint32_t q) {
    return q + 1 < n && code[q].tag() == Tag::CreateVar && !code[q].name()->empty() &&
           code[q + 1].tag() == Tag::Command && code[q + 1].code() == 110;
  };
  auto read = [&](uint32_t q, bool computed) {
    const Instruct& r = code[q];
    return r.tag() == Tag::Property && r.flags() == 0 && r.name()->empty() == computed &&
           !IsFusedMethod(r.EngineSlot());
  };
  for (uint32_t p = 0; p + 3 < n; p++) {
    if (code[p].tag() != Tag::LoadVar || code[p].EngineSlot() != 0) continue;
    if (read(p + 1, false) && declaration(p + 2)) {
      code[p].SetEngineSlot(kRareStatement | RareKindMark(kRareReadDeclaration));
    } else if (p + 4 < n && code[p + 1].tag() == Tag::LoadVar && read(p + 2, true) && declaration(p + 3)) {
      code[p].SetEngineSlot(kRareStatement | kReadDeclarationElement |
                            RareKindMark(kRareReadDeclaration));
    }
  }
}

// Marks the update statements followed by a `to` back to a marked condition (see
// kUpdateLoopsBack); conditions are marked first.
void markLoopSteps(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  for (uint32_t p = 0; p < n; p++) {
    uintptr_t mark = code[p].EngineSlot();
    if (code[p].tag() != Tag::LoadVar || !(mark & kUpdateStatement)) continue;
    uint32_t to = p + UpdateStatementLength(mark);
    if (to >= n || code[to].tag() != Tag::To || code[to].distance() >= 0) continue;
    int64_t target = static_cast<int64_t>(to) + code[to].distance();
    if (target < 0 || code[target].tag() != Tag::LoadVar) continue;
    uintptr_t test = code[target].EngineSlot();
    if (!IsConditionMark(test) || (test & kConditionValue)) continue;
    mark |= kUpdateLoopsBack;
    // loadVar, operand, comparison, `while`, then the body's first record.
    uint64_t body = static_cast<uint64_t>(target) + 4;
    if ((test & (kConditionArithmetic | kConditionProperty | kConditionWhile)) == kConditionWhile && body < n &&
        code[body - 1].tag() == Tag::Command && code[body - 1].code() == 108 && code[body].tag() == Tag::LoadVar &&
        (code[body].EngineSlot() & (kUpdateStatement | kCondition | kRareStatement)) == kCondition) {
      mark |= kUpdateLoopsIntoCondition;
    }
    code[p].SetEngineSlot(mark);
  }
}

// An operator a marked property update runs on two numbers (each gives a number there; a
// power only in a declaration, see kPropertyUpdateDeclare).
bool numberArithmetic(uint8_t op) {
  return op == OpPlus || op == OpMinus || op == OpMultiply || op == OpDivide || op == OpModules || op == OpPower;
}

// Whether a record reads a name a number program looks up: a variable, or `this` (whose
// binding is looked up by that name as a variable's is).
bool readsName(const Instruct& r) { return r.tag() == Tag::LoadVar || (r.tag() == Tag::Cmd && r.code() == 105); }
// The name such a record reads, or a variable store's own.
String* nameRead(const Instruct& r) {
  static String* const kThis = Intern("this");
  return r.tag() == Tag::Cmd ? kThis : r.name();
}

// The variables of a chain of statements so far (see NumberProgram::slot): the slot each name's
// binding has now, and how many slots are given out.
struct ChainSlots {
  const String* name[NumberProgram::kSlots];
  uint8_t slot[NumberProgram::kSlots];
  uint32_t names = 0, used = 0;
  // The slot of the name's binding, a new one when it has none yet or fresh is set (a
  // declaration's new binding); kSlots when all are given out.
  uint32_t of(const String* n, bool fresh) {
    uint32_t i = 0;
    while (i < names && name[i] != n) i++;
    if (i < names && !fresh) return slot[i];
    if (used == NumberProgram::kSlots) return NumberProgram::kSlots;
    if (i == names) name[names++] = n;
    slot[i] = static_cast<uint8_t>(used);
    return used++;
  }
};

// The program of the marked statement at code[p] of the given length (see NumberProgram),
// kept in its end record's slot; none when it names more than the program holds. chain: the
// slots of the statements before it in its chain, to which its own are added.
const NumberProgram* decodeNumberStatement(const Instruct* code, uint32_t p, uint32_t length, bool chained,
                                           ChainSlots& chain) {
  const Instruct* ip = code + p;
  uintptr_t mark = ip->EngineSlot();
  const bool toVar = (mark & (kPropertyUpdateToVar | kPropertyUpdateDeclare)) != 0;
  const uint32_t storeAt = length - (toVar ? 2 : 3);
  NumberProgram head{};
  std::vector<NumberProgram::Step> steps;
  auto nameIndex = [&](uint32_t at) -> int {
    String* read = nameRead(ip[at]);
    for (uint32_t i = 0; i < head.names; i++) {
      if (head.name[i] == read) return static_cast<int>(i);
    }
    if (head.names == NumberProgram::kMaxNames) return -1;
    head.name[head.names] = read;
    return head.names++;
  };
  // What a step does with an operator: the common four have codes of their own.
  auto does = [](uint8_t op) {
    return op == OpPlus       ? NumberProgram::kPlus
           : op == OpMinus    ? NumberProgram::kMinus
           : op == OpMultiply ? NumberProgram::kTimes
           : op == OpDivide   ? NumberProgram::kDivide
                              : NumberProgram::kOther;
  };
  for (uint32_t q = 0; q < storeAt;) {
    const Instruct& r = ip[q];
    NumberProgram::Step s{};
    NumberProgram::From from;
    if (r.tag() == Tag::Operate) {
      s.op = r.code();
      s.code = NumberProgram::Code(NumberProgram::kStack, does(s.op));
      steps.push_back(s);
      q++;
      continue;
    }
    if (r.tag() == Tag::LoadVal) {
      from = NumberProgram::kConst;
      s.k = r.value().AsNumber();
      q++;
    } else {
      int name = nameIndex(q);
      if (name < 0) return nullptr;
      s.name = static_cast<uint8_t>(name);
      if (ip[q + 1].tag() == Tag::Property) {
        from = NumberProgram::kMember;
        s.key = ip[q + 1].name();
        q += 2;
      } else {
        from = NumberProgram::kVar;
        q++;
      }
    }
    // An operand right before an operator is its right-hand side.
    NumberProgram::Does what = NumberProgram::kPush;
    if (q < storeAt && ip[q].tag() == Tag::Operate) {
      s.op = ip[q++].code();
      what = does(s.op);
    }
    s.code = NumberProgram::Code(from, what);
    steps.push_back(s);
  }
  NumberProgram::Step last{};
  last.code = NumberProgram::kEnd;
  steps.push_back(last);
  head.target = NumberProgram::kMaxNames;
  if (!(mark & kPropertyUpdateDeclare)) {
    int name = nameIndex(storeAt);
    if (name < 0) return nullptr;
    head.target = static_cast<uint8_t>(name);
    if (!toVar) head.targetKey = ip[storeAt + 1].name();
  }
  head.steps = static_cast<uint8_t>(steps.size() - 1);
  head.chained = chained;
  // The names' slots in the chain, then a declaration's new one; afresh when they run out.
  const String* declared = mark & kPropertyUpdateDeclare ? ip[length - 2].name() : nullptr;
  auto give = [&]() {
    for (uint32_t i = 0; i < head.names; i++) {
      uint32_t slot = chain.of(head.name[i], false);
      if (slot == NumberProgram::kSlots) return false;
      head.slot[i] = static_cast<uint8_t>(slot);
    }
    if (declared) {
      uint32_t slot = chain.of(declared, true);
      if (slot == NumberProgram::kSlots) return false;
      head.declaredSlot = static_cast<uint8_t>(slot);
    }
    return true;
  };
  if (!give()) {
    chain = ChainSlots{};
    head.restarts = true;
    give();  // at most kMaxNames + 1 slots
  }
  for (NumberProgram::Step& st : steps) {
    if (st.code != NumberProgram::kEnd) st.name = head.slot[st.name];
  }
  if (head.target < NumberProgram::kMaxNames) head.target = head.slot[head.target];
  size_t bytes = offsetof(NumberProgram, step) + sizeof(NumberProgram::Step) * steps.size();
  auto* prog = static_cast<NumberProgram*>(GC_MALLOC_ATOMIC(bytes));
  if (!prog) return nullptr;
  std::memcpy(prog, &head, offsetof(NumberProgram, step));
  std::memcpy(prog->step, steps.data(), sizeof(NumberProgram::Step) * steps.size());
  std::atomic_thread_fence(std::memory_order_release);  // see NumberProgramOf
  ip[length - 1].SetEngineSlot(reinterpret_cast<uintptr_t>(prog));
  return prog;
}

// Marks the property updates of the list (see kPropertyUpdate).
void markPropertyUpdates(const InstructList* list) {
  const Instruct* code = list->data();
  uint32_t n = list->size;
  auto staticMember = [&](uint32_t q, Tag tag) {
    return q < n && code[q].tag() == tag && code[q].flags() == 0 && !code[q].name()->empty();
  };
  for (uint32_t p = 0; p < n; p++) {
    if (!readsName(code[p]) || code[p].EngineSlot() != 0) continue;
    uint32_t depth = 0, ops = 0;
    bool member = false;
    bool power = false;
    for (uint32_t q = p; q < n && q - p < kPropertyUpdateMax;) {
      const Instruct& r = code[q];
      bool eosAfter = q + 1 < n && code[q + 1].tag() == Tag::Command && code[q + 1].code() == 110;
      if (r.tag() == Tag::ModifyVar && depth == 1 && member && ops && eosAfter && !power) {
        code[p].SetEngineSlot(PropertyUpdateMark(q + 2 - p, kPropertyUpdateToVar));
        break;
      }
      if (r.tag() == Tag::CreateVar) {
        if (depth == 1 && (member || ops) && eosAfter && !r.name()->empty()) {
          code[p].SetEngineSlot(PropertyUpdateMark(q + 2 - p, kPropertyUpdateDeclare));
        }
        break;
      }
      if (readsName(r) && staticMember(q + 1, Tag::ModifyProperty)) {
        bool eosAtEnd = q + 2 < n && code[q + 2].tag() == Tag::Command && code[q + 2].code() == 110;
        if (depth == 1 && ops && eosAtEnd && !power) code[p].SetEngineSlot(PropertyUpdateMark(q + 3 - p, 0));
        break;
      }
      if (readsName(r)) {
        q += staticMember(q + 1, Tag::Property) ? 2 : 1;
        if (code[q - 1].tag() == Tag::Property) member = true;
        depth++;
      } else if (r.tag() == Tag::LoadVal && r.value().IsNumber()) {
        q++;
        depth++;
      } else if (r.tag() == Tag::Operate && numberArithmetic(r.code()) && depth >= 2) {
        if (r.code() == OpPower) power = true;
        q++;
        depth--;
        ops++;
      } else {
        break;
      }
      if (depth > kPropertyUpdateDepth) break;
    }
  }
  // The programs, once every statement is marked: one followed at once by another is chained
  // to it (see NumberProgram::chained).
  ChainSlots chain;
  uint32_t chainEnds = 0;  // where the statement chained to the next one ends
  for (uint32_t p = 0; p < n; p++) {
    uintptr_t mark = code[p].EngineSlot();
    if (!readsName(code[p]) || !IsPropertyUpdateMark(mark)) continue;
    uint32_t length = PropertyUpdateLength(mark);
    uint32_t q = p + length;
    uintptr_t after = q < n && readsName(code[q]) ? code[q].EngineSlot() : 0;
    bool chained = IsPropertyUpdateMark(after);
    if (chainEnds != p) chain = ChainSlots{};
    const NumberProgram* prog = decodeNumberStatement(code, p, length, chained, chain);
    chainEnds = prog && chained ? q : 0;
  }
  // Read declarations followed by a statement with a program (see kReadDeclarationChained).
  for (uint32_t p = 0; p < n; p++) {
    uintptr_t mark = code[p].EngineSlot();
    if (code[p].tag() != Tag::LoadVar || !IsReadDeclarationMark(mark)) continue;
    uint32_t q = p + (mark & kReadDeclarationElement ? 5 : 4);
    if (q >= n || !readsName(code[q])) continue;
    uintptr_t after = code[q].EngineSlot();
    if (IsPropertyUpdateMark(after) && NumberProgramOf(code + q, PropertyUpdateLength(after))) {
      code[p].SetEngineSlot(mark | kReadDeclarationChained);
    }
  }
}

// Nested blocks may be flat themselves, one level down (the dispatch loop walks two levels of
// flat blocks in one context).
bool flatBlock(const InstructList* list, int nestedLevels) {
  // After a call or a literal the walk reads its place back from the context; at the list's
  // end that place reads as "context ended", which in a flat block would end the enclosing
  // one. Statements end with an end-of-statement record, so this only guards odd lists.
  if (list->size) {
    Tag last = (*list)[list->size - 1].tag();
    if (last == Tag::Call || last == Tag::CreateObject) return false;
  }
  for (const Instruct& r : *list) {
    switch (r.tag()) {
      case Tag::Block:
        if (nestedLevels == 0 || !flatBlock(r.list(), nestedLevels - 1)) return false;
        break;
      case Tag::LoadVal:
      case Tag::LoadVar:
      case Tag::ModifyVar:
      case Tag::Operate:
      case Tag::To:
      case Tag::Skip:
      case Tag::Property:
      case Tag::ModifyProperty:
      case Tag::Array:
        break;
      // A callee runs in a context of its own and an object literal in a child context:
      // neither sees the block's (empty) table, only its chain (see flat in computeFacts).
      case Tag::Call:
      case Tag::CreateObject:
        break;
      case Tag::Command:
        // if, end of statement, dup, return; not spread (declares), continue or while
        if (r.code() != 109 && r.code() != 110 && r.code() != 113 && r.code() != 112) return false;
        break;
      case Tag::Cmd:
        if (r.code() != 104 && r.code() != 105) return false;  // throw, this
        break;
      default:
        return false;
    }
  }
  return true;
}

// Whether the literal's keys (all static) are distinct.
bool distinctKeys(const InstructList* list) {
  std::unordered_map<const String*, int> seen;
  for (const Instruct& r : *list) {
    if (r.tag() == Tag::CreateVar && !seen.emplace(r.name(), 0).second) return false;
  }
  return true;
}

// A function made by the literal's own records takes the object as `this` and its parent
// as defining context: such literals keep a context of their own.
bool makesNoFunction(const InstructList* list) {
  for (const Instruct& r : *list) {
    if (r.tag() == Tag::Function) return false;
  }
  return true;
}

uint32_t computeFacts(const InstructList* list, bool literal) {
  // The shared empty list may live in read-only memory: never write to it.
  if (!list || list->size == 0) return kFactsKnown | kNoCapture | kStackSafe;
  uint32_t f = list->EngineFlags();
  if (f & kFactsKnown) return f;
  Scan s;
  scan(list, s, 0);
  markMethodCalls(list);
  markUpdateStatements(list);
  markConditions(list);
  markLoopSteps(list);
  markReadDeclarations(list);
  markPropertyUpdates(list);
  markStackedConditions(list);
  f = kFactsKnown;
  if (s.noCapture) f |= kNoCapture;
  if (s.stackSafe) f |= kStackSafe;
  if (s.usesArguments) f |= kUsesArguments;
  if (literal && directLiteral(list)) f |= kDirectLiteral;
  if ((f & kDirectLiteral) && makesNoFunction(list)) f |= kFlatLiteral;
  if ((f & kDirectLiteral) && distinctKeys(list)) f |= kDistinctKeys;
  uint32_t declarations = CountDeclarations(list);
  if (declarations >= kManyFrom) f |= kManyDeclarations;
  if (declaresAny(list)) f |= kDeclares;
  uint32_t names = declarations + forOfNames(list);
  if (names > kSmallDeclarationRoom) f |= kWideDeclarations;
  f |= std::min(names, kOwnDeclarationsMax) << kOwnDeclarationsShift;
  if (!literal) {
    uint32_t opening = openingDeclarations(list);
    f |= opening << kOpeningDeclarationsShift;
    if (returnsMade(list, opening)) f |= kReturnsMade;
  }
  // (A heap call of such a list takes kReturnsMade.)
  if (!literal && s.stackSafe && list->size == 2 && (*list)[0].tag() == Tag::CreateObject &&
      (*list)[1].tag() == Tag::Command && (*list)[1].code() == 112) {
    f |= kReturnsLiteral;
  }
  // Only a stack-safe block: nothing it runs can keep the context it is walked in.
  if (!literal && s.stackSafe && flatBlock(list, 1)) f |= kFlatBlock;
  if (!literal) {
    for (const Instruct& r : *list) {
      if (r.tag() == Tag::Block && splicable(r.list())) {
        f |= kBodySplices;
        if (s.stackSafe) f |= kSplicesBlocks;
        break;
      }
    }
    // (A maker's call makes its value without a walk: its return stays.)
    if (endsInReturn(list) && !(f & kReturnsMade)) f |= kBodySplices;
    if (arithmeticBody(list)) f |= kArithmeticBody;
    if (s.stackSafe && memberArithmeticBody(list)) f |= kMemberArithmeticBody;
    if (s.stackSafe && guardedBody(list, false)) f |= kGuardedBody;
    if (s.stackSafe && guardedBody(list, true)) f |= kMemberGuardedBody;
  }
  if (!literal && s.stackSafe) {
    for (const Instruct& r : *list) {
      if (r.tag() != Tag::Block) continue;
      uint32_t b = ComputeListFacts(r.list());
      if ((b & kDeclares) && !(b & kManyDeclarations) && OwnDeclarations(b) <= kPassRoom) {
        f |= kReusesPass;
        break;
      }
    }
  }
  list->SetEngineFlags(f);
  return f;
}

}  // namespace

uint32_t ComputeListFacts(const InstructList* list) { return computeFacts(list, false); }

namespace {

// Whether a flat block's records may stand in place of its block record in the enclosing
// list (see SplicedBody): its last record ends a statement, so it leaves the values as it
// found them, or returns, so no walk runs off its end; every jump in it lands inside it, so
// every way out passes that record; and it
// has no optional read or call and no `skip` record (a skip walks on to the next `skip`
// record of the list walked, which must stay the enclosing list's).
bool splicable(const InstructList* block) {
  if (!(ListFacts(block) & kFlatBlock) || block->size == 0) return false;
  const Instruct& last = (*block)[block->size - 1];
  if (last.tag() != Tag::Command || (last.code() != 110 && last.code() != 112)) return false;
  for (uint32_t q = 0; q < block->size; q++) {
    const Instruct& r = (*block)[q];
    switch (r.tag()) {
      case Tag::Skip: return false;
      case Tag::Property:
      case Tag::Call:
        if (r.isOptional()) return false;
        break;
      case Tag::To: {
        int64_t target = static_cast<int64_t>(q) + r.distance();
        if (target < 0 || target >= block->size) return false;
        break;
      }
      default: break;
    }
  }
  return true;
}

constexpr int32_t kHeightUnknown = -1;
constexpr int32_t kHeightUnset = -2;

// The number of values on the stack a walk of list from its start (with none, and no spread
// count) has at each record, where every way to it gives the same; kHeightUnknown elsewhere
// and after anything not understood. A known height also means no spread count: only a
// spread sets one, and it makes the height unknown up to the next end of statement.
std::vector<int32_t> stackHeights(const InstructList* list) {
  uint32_t n = list->size;
  std::vector<int32_t> in(n, kHeightUnset);
  std::vector<uint32_t> work;
  int64_t from = -1;  // the record whose successors are being reached
  auto reach = [&](int64_t at, int32_t h) {
    if (at < 0 || at >= n) return;  // the list's end, or a jump out of it
    if ((*list)[at].tag() == Tag::ForOf) {
      // A for-of step's height is kept as the one after it: the first step of a loop's walk
      // (the record before falling through) takes the value to iterate off the stack, the
      // later ones (jumped back to) find the iterator in the loop's context and take none.
      h = h == 0 || (h == 1 && from == at - 1) ? 0 : kHeightUnknown;
    }
    int32_t& cur = in[static_cast<size_t>(at)];
    if (cur == h || cur == kHeightUnknown) return;
    cur = cur == kHeightUnset ? h : kHeightUnknown;
    work.push_back(static_cast<uint32_t>(at));
  };
  // h less pops plus pushes; unknown when h is, or when fewer values than popped are there.
  auto effect = [](int32_t h, int32_t pops, int32_t pushes) {
    return h < pops ? kHeightUnknown : h - pops + pushes;
  };
  if (n) reach(0, 0);
  while (!work.empty()) {
    uint32_t p = work.back();
    work.pop_back();
    from = p;
    const Instruct& r = (*list)[p];
    int32_t h = in[p];
    constexpr int32_t u = kHeightUnknown;
    if (r.tag() == Tag::Command && r.code() == 110) {
      reach(p + 1, 0);
      continue;
    }
    switch (r.tag()) {
      case Tag::LoadVal:
      case Tag::LoadVar:
      case Tag::Function:
      case Tag::CreateObject: reach(p + 1, effect(h, 0, 1)); break;
      case Tag::ModifyVar: reach(p + 1, effect(h, 1, 0)); break;
      case Tag::CreateVar: reach(p + 1, effect(h, r.name()->empty() ? 2 : 1, 0)); break;
      case Tag::ModifyProperty: reach(p + 1, effect(h, r.name()->empty() ? 3 : 2, 0)); break;
      case Tag::Property:
        if (r.isOptional()) {
          reach(p + 1, u);
        } else {
          // A read marked for its call pushes the receiver and the method.
          reach(p + 1, effect(h, r.name()->empty() ? 2 : 1, IsFusedMethod(r.EngineSlot()) ? 2 : 1));
        }
        break;
      case Tag::Call:
        if (r.isOptional()) {
          reach(p + 1, u);
        } else {
          reach(p + 1, effect(h, r.argc() + (r.EngineSlot() == kFusedMethod ? 2 : 1), 1));
        }
        break;
      case Tag::Array: reach(p + 1, effect(h, static_cast<int32_t>(r.count()), 1)); break;
      case Tag::Operate:
        if (r.code() == OpAnd || r.code() == OpOr || r.code() == OpNullish) {
          reach(p + 1, h);                  // the value kept, on to its `to`
          reach(p + 2, effect(h, 1, 0));    // the value dropped, past it
        } else {
          reach(p + 1, IsUnaryOperate(r.code()) ? effect(h, 1, 1) : effect(h, 2, 1));
        }
        break;
      case Tag::To: reach(static_cast<int64_t>(p) + r.distance(), h); break;
      // Blocks, loops and try parts keep values of their own; a flat block gives the
      // values back as it found them.
      case Tag::Block:
      case Tag::Iteration:
      case Tag::Try: reach(p + 1, h); break;
      case Tag::Command:
        switch (r.code()) {
          case 109:  // if
            reach(p + 1, effect(h, 1, 0));
            reach(p + 2, effect(h, 1, 0));
            break;
          case 108: reach(p + 1, effect(h, 1, 0)); break;  // while
          case 113: reach(p + 1, effect(h, 0, 1)); break;  // dup
          case 112: break;                                 // return
          default: reach(p + 1, u); break;                 // spread, continue
        }
        break;
      case Tag::Cmd:
        switch (r.code()) {
          case 104: break;                                 // throw
          case 105: reach(p + 1, effect(h, 0, 1)); break;  // this
          default: reach(p + 1, u); break;
        }
        break;
      case Tag::Skip:
        reach(p + 1, u);
        reach(static_cast<int64_t>(p) + r.count() + 1, u);
        break;
      case Tag::ForOf: reach(p + 1, h); break;  // its height is the one after it (see reach)
      default: reach(p + 1, u); break;          // import, export
    }
  }
  return in;
}

// Appends the records of list to out, the records of each splicable block in place of its
// block record where the walk has no values there (see stackHeights), after a record of
// kTagSplicedBlock holding a copy of its list and their count elsewhere (nested splicable
// blocks likewise), and without the ends of statement that would drop nothing; the list's own jumps and skips are moved so they land on the records
// they landed on. The copies' engine slots start cleared: their marks and hints are the new
// list's own. any is set when a block was spliced.
void emitSpliced(const InstructList* list, std::vector<Instruct>& out, bool& any) {
  size_t start = out.size();
  std::vector<uint32_t> at(list->size + 1);
  std::vector<int32_t> heights = stackHeights(list);
  for (uint32_t q = 0; q < list->size; q++) {
    at[q] = static_cast<uint32_t>(out.size() - start);
    const Instruct& r = (*list)[q];
    if (r.tag() == Tag::Block && splicable(r.list()) && heights[q] == 0) {
      emitSpliced(r.list(), out, any);
      any = true;
      continue;
    }
    if (r.tag() == Tag::Block && splicable(r.list())) {
      // The same records, so the block's marks hold for the copy too.
      const InstructList* copy = InstructList::Make(r.list()->span());
      copy->SetEngineFlags(ListFacts(r.list()));
      size_t marker = out.size();
      out.push_back(Instruct::EngineList(kTagSplicedBlock, copy));
      emitSpliced(r.list(), out, any);
      out[marker].SetEngineSlot(out.size() - marker - 1);
      any = true;
      continue;
    }
    // The end of a statement after a block, a loop or a try where the stack holds nothing
    // drops nothing (no marked statement ends there): the walk goes on past it.
    if (r.tag() == Tag::Command && r.code() == 110 && heights[q] == 0 && q > 0) {
      Tag before = (*list)[q - 1].tag();
      if (before == Tag::Block || before == Tag::Iteration || before == Tag::Try) continue;
    }
    out.push_back(r);
    if (r.tag() != Tag::ExportItem && r.tag() != Tag::Function) out.back().SetEngineSlot(0);
  }
  at[list->size] = static_cast<uint32_t>(out.size() - start);
  for (uint32_t q = 0; q < list->size; q++) {
    const Instruct& r = (*list)[q];
    if (r.tag() == Tag::To) {
      uint32_t target = static_cast<uint32_t>(static_cast<int64_t>(q) + r.distance());
      out[start + at[q]] = Instruct::To(static_cast<int32_t>(at[target]) - static_cast<int32_t>(at[q]));
    } else if (r.tag() == Tag::Skip) {
      uint32_t target = q + r.count() + 1;  // where a skip in skip mode goes on
      out[start + at[q]] = Instruct::Skip(at[target] - at[q] - 1);
    }
  }
}

// Whether a list's last record is a `return`.
bool endsInReturn(const InstructList* list) {
  if (!list || list->size == 0) return false;
  const Instruct& last = (*list)[list->size - 1];
  return last.tag() == Tag::Command && last.code() == 112;
}

// The spliced copy of body, its facts and marks in place, or nullptr when no block could be
// put in place. A function body's copy also leaves out its last record when that is a
// `return`: the walk then runs off the end with the value on top, where the call takes it as
// from the return (a jump to the return lands on the end).
const InstructList* makeSpliced(const InstructList* body, bool functionBody) {
  std::vector<Instruct> out;
  bool any = false;
  if (body->size) emitSpliced(body, out, any);
  if (functionBody && endsInReturn(body)) {
    out.pop_back();
    any = true;
  }
  if (!any) return nullptr;
  const InstructList* spliced = InstructList::Make({out.data(), out.size()});
  ComputeListFacts(spliced);
  return spliced;
}

}  // namespace

const InstructList* ComputeSplicedBody(const Instruct& record) {
  const InstructList* spliced = makeSpliced(record.list(), false);
  if (!spliced) {
    record.SetEngineSlot(kNotSpliced);
    return record.list();
  }
  // Its facts and marks are in place before another thread can see it. The record's list
  // keeps it alive (the slot is scanned collected memory). Threads meeting the record first
  // at once each make one; the last stored stays, the others are dropped once their walks
  // end (a walk's context holds its list).
  std::atomic_thread_fence(std::memory_order_release);  // see SplicedBody
  record.SetEngineSlot(reinterpret_cast<uintptr_t>(spliced));
  return spliced;
}

const InstructList* ComputeSplicedFunctionBody(const InstructList* body) {
  const InstructList* spliced = makeSpliced(body, true);
  if (!spliced) {
    body->SetEngineWord(kNotSpliced);
    return body;
  }
  // Published as ComputeSplicedBody publishes its list; the body keeps it alive.
  std::atomic_thread_fence(std::memory_order_release);  // see SplicedFunctionBody
  body->SetEngineWord(reinterpret_cast<uintptr_t>(spliced));
  return spliced;
}

uint32_t CountDeclarations(const InstructList* list) {
  uint32_t n = 0;
  for (const Instruct& r : *list) n += r.tag() == Tag::CreateVar;
  return n;
}

}  // namespace zarn

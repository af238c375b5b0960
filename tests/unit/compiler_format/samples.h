/*
 * Builds instruction lists by hand, so that the format tests need no parser or source text. L
 * turns a braced list of instructions into an InstructList, and RichList nests several of these
 * inside function, object, loop and try records. The fuzz tests marshal the result as the seed
 * they damage, and the program file tests store it as a file of a program and compare
 * disassemblies, so a change here alters the input of both.
 */
#pragma once
// Sample instruction lists shared by the format tests.
#include <cmath>
#include <initializer_list>
#include <vector>

#include "compiler/instruct.h"
#include "value/bigint.h"

namespace zarn {

// Make is given a pointer and a count over the braced list's backing array, which lives only until
// the end of the full expression that calls L.
inline const InstructList* L(std::initializer_list<Instruct> l) { return InstructList::Make({l.begin(), l.size()}); }

// A list exercising every record kind, nested lists and positions.
inline const InstructList* RichList() {
  ImportModule* m = GcNew<ImportModule>();
  m->DefaultName = Intern("d");
  m->From = Intern("./lib/m.zjs");
  // This path lies outside /proj/app, the entry folder in the program file tests. Trimming
  // therefore leaves it alone, and the trimmed copy of this list must disassemble exactly like the
  // original.
  m->File = Intern("/proj/lib/m.zjs");
  m->SetItem(Intern("x"), Intern("y"));
  const InstructList* body = L({
      Instruct::LoadVar("a", NewSrc(2, 9)),
      Instruct::LoadVar("b", NewSrc(2, 13)),
      Instruct::Operate(OpPlus),
      Instruct::Command(CmdReturn),
  });
  // The entry named k follows one load, while the entry with an empty name follows two, a key and
  // a value.
  const InstructList* object = L({
      Instruct::LoadVal(Value::Number(1)),
      Instruct::CreateVar(Modifier::None, "k", NewSrc(3, 10)),
      Instruct::LoadVal(String::New("key")),
      Instruct::LoadVal(Value::Null()),
      Instruct::CreateVar(Modifier::None, "", NewSrc(3, 16)),
  });
  const InstructList* loop = L({
      Instruct::ForOf(NameList::Make(std::vector<String*>{Intern("i"), Intern("v")}), true),
      Instruct::Block(L({Instruct::Cmd(CmdBreak, NewSrc(5, 4))})),
      Instruct::To(-2),
  });
  const InstructList* tryBody = L({Instruct::LoadVal(String::New("boom")), Instruct::Cmd(CmdThrow, NewSrc(7, 2))});
  const InstructList* catchBody = L({Instruct::LoadVar("e", NewSrc(8, 2)), Instruct::Command(CmdEos)});
  const InstructList* finallyBody = L({Instruct::LoadVal(Value::Undefined()), Instruct::Command(CmdEos)});
  // Edge values are mixed in on purpose: NaN is unequal to itself and -0.0 equals 0.0, so
  // comparing numbers would not prove a round trip, and the big integer does not fit in 32 bits.
  // The two Try records cover optional parts that are present and absent.
  return L({
      Instruct::Function(NameList::Make(std::vector<String*>{Intern("a"), Intern("...b")}), body),
      Instruct::CreateVar(Modifier::Let, "f", NewSrc(2, 0)),
      Instruct::Command(CmdEos),
      Instruct::Import(m).WithSrc(NewSrc(1, 7)),
      Instruct::Command(CmdEos),
      Instruct::CreateObject(object),
      Instruct::CreateVar(Modifier::Const, "o", NewSrc(3, 0)),
      Instruct::Command(CmdEos),
      Instruct::LoadVar("o", NewSrc(4, 0)),
      Instruct::Property("k", false, true, NewSrc(4, 0)),
      Instruct::Property("z", true, false, NewSrc(4, 0)),
      Instruct::Skip(0),
      Instruct::LoadVal(Value::Number(std::nan(""))),
      Instruct::LoadVal(Value::Number(-0.0)),
      Instruct::LoadVal(Value::Bool(false)),
      Instruct::Array(3),
      Instruct::Call(1, CallModeAsync, false, false, NewSrc(4, 2)),
      Instruct::ModifyProperty("", NewSrc(4, 3)),
      Instruct::ModifyVar("o", NewSrc(4, 4)),
      Instruct::Iteration(loop),
      Instruct::Try(tryBody, finallyBody, "e", catchBody),
      Instruct::Try(tryBody, nullptr, "", nullptr),
      Instruct::ExportItem("f", "", NewSrc(9, 0)),
      Instruct::ExportItem("o", "obj", NewSrc(9, 0)),
      Instruct::Cmd(CmdExportDefault, NewSrc(10, 0)),
      Instruct::Cmd(CmdThis, NewSrc(10, 8)),
      Instruct::Command(CmdSpread),
      Instruct::Command(CmdIf),
      Instruct::Command(CmdWhile),
      Instruct::Command(CmdContinue),
      Instruct::Operate(OpNullish),
      Instruct::LoadVal(BigInt::FromInt64(1234567890123)),
  });
}

}  // namespace zarn

// Instruction records and their binary form: golden bytes, round trips, failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "compiler/disasm.h"
#include "compiler/instruct.h"
#include "value/bigint.h"
#include "value/buffer.h"
#include "value/regexp.h"
#include "value/error.h"
#include "samples.h"
#include "util/thread_pool.h"

namespace zarn {
namespace {

// Bytes are joined by single spaces, so an empty input gives an empty string, which is what the
// "empty list" row of GoldenRecords expects. The loop variable is unsigned because a signed char
// of 0x80 or more would turn negative, and `c >> 4` would then index before the digit table.
std::string Hex(std::string_view b) {
  static const char* h = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(h[c >> 4]);
    s.push_back(h[c & 15]);
  }
  return s;
}

// The span only borrows the initializer list's array, which lives until the end of the caller's
// full expression. That covers the call to the writer, and the returned string owns its bytes.
std::string Enc(std::initializer_list<Instruct> l) {
  std::string out;
  MarshalBinArray(std::span<const Instruct>(l.begin(), l.size()), out);
  return out;
}

std::string Const(Value v) {
  std::string out;
  MarshalConstant(v, out);
  return out;
}

// Returns the decoder's message so that tests can compare it, or the marker "(decoded)" when the
// bytes were accepted. Only DecodeError is caught; another exception type escapes and fails the
// test.
std::string DecodeFailure(std::string_view bytes) {
  try {
    UnmarshalBinArray(bytes);
  } catch (const DecodeError& e) {
    return e.message;
  }
  return "(decoded)";
}

// Each record is a tag byte, an eight-byte big-endian payload length, then the payload. Payloads
// with variable parts put the part lengths first and the parts after them in the same order. For
// loadVar x @3:4 that is 00 01 (name length), 00 04 (position length), 78 (the name), 00 03 00 04
// (line and column), which adds up to the length 9. Fixed-size payloads such as "to" carry no
// inner lengths: -3 is just ff ff ff fd.
TEST(CompilerFormat, GoldenRecords) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* hex;
  } cases[] = {
      {"empty list", Enc({}), ""},
      {"empty block", Enc({Instruct::Block(nullptr)}), "16 00 00 00 00 00 00 00 00"},
      {"loadVal true", Enc({Instruct::LoadVal(Value::Bool(true))}),
       "1b 00 00 00 00 00 00 00 06 00 02 00 00 02 01"},
      {"loadVar x @3:4", Enc({Instruct::LoadVar("x", NewSrc(3, 4))}),
       "1c 00 00 00 00 00 00 00 09 00 01 00 04 78 00 03 00 04"},
      {"to -3", Enc({Instruct::To(-3)}), "19 00 00 00 00 00 00 00 04 ff ff ff fd"},
      {"operate +", Enc({Instruct::Operate(OpPlus)}), "14 00 00 00 00 00 00 00 01 0a"},
      {"command eos", Enc({Instruct::Command(CmdEos)}), "15 00 00 00 00 00 00 00 01 6e"},
      {"cmd throw @1:2", Enc({Instruct::Cmd(CmdThrow, NewSrc(1, 2))}),
       "1d 00 00 00 00 00 00 00 08 01 00 04 68 00 01 00 02"},
      {"array 3", Enc({Instruct::Array(3)}), "1a 00 00 00 00 00 00 00 04 00 00 00 03"},
      {"skip 0", Enc({Instruct::Skip(0)}), "27 00 00 00 00 00 00 00 04 00 00 00 00"},
      {"createVar const a", Enc({Instruct::CreateVar(Modifier::Const, "a")}),
       "1f 00 00 00 00 00 00 00 07 00 01 01 00 00 61 03"},
      {"property a optional @1:0", Enc({Instruct::Property("a", false, true, NewSrc(1, 0))}),
       "21 00 00 00 00 00 00 00 0d 00 01 01 01 00 04 61 00 01 00 01 00 00"},
      {"call 3 sync", Enc({Instruct::Call(3, CallModeSync, false, false, NewSrc(2, 1))}),
       "22 00 00 00 00 00 00 00 0e 01 01 01 01 00 04 03 02 00 00 00 02 00 01"},
      {"exportItem a as b", Enc({Instruct::ExportItem("a", "b")}),
       "24 00 00 00 00 00 00 00 08 00 01 00 01 00 00 61 62"},
      {"function (a) empty body", Enc({Instruct::Function(NameList::Make(std::vector<String*>{Intern("a")}), nullptr)}),
       "25 00 00 00 00 00 00 00 0f 00 05 00 00 00 00 00 00 00 00 5b 22 61 22 5d"},
      {"forOf [k, v] list", Enc({Instruct::ForOf(NameList::Make(std::vector<String*>{Intern("k"), Intern("v")}), true)}),
       "28 00 00 00 00 00 00 00 0d 00 09 01 5b 22 6b 22 2c 22 76 22 5d 01"},
      // A try without catch still carries a ten-byte catch part.
      {"try without catch", Enc({Instruct::Try(nullptr, nullptr, "", nullptr)}),
       "26 00 00 00 00 00 00 00 22 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 0a "
       "00 00 00 00 00 00 00 00 00 00"},
      // Lines above 65535 keep their low 16 bits.
      {"line 65537", Enc({Instruct::LoadVar("x", NewSrc(65537, 2))}),
       "1c 00 00 00 00 00 00 00 09 00 01 00 04 78 00 01 00 02"},
  };
  // `what` is streamed because a mismatch in hex alone would not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

// A constant is a type byte followed by a payload that carries no length of its own; it runs to
// the end of the bytes, so the enclosing record must supply the length. That is why the empty
// string is the single byte 07. Numbers are stored as text: 0.5 is 05 and then the characters
// "0.5". NaN and the infinities are words inside quotes, and negative zero keeps its sign as "-0".
TEST(CompilerFormat, GoldenConstants) {
  struct Case {
    Value v;
    const char* hex;
  } cases[] = {
      {Value::Bool(true), "02 01"},
      {Value::Bool(false), "02 00"},
      {Value::Null(), "03"},
      {Value::Undefined(), "04"},
      {Value::Number(std::nan("")), "05 22 4e 61 4e 22"},
      {Value::Number(INFINITY), "05 22 2b 49 6e 66 22"},
      {Value::Number(-INFINITY), "05 22 2d 49 6e 66 22"},
      {Value::Number(3), "05 33"},
      {Value::Number(0.5), "05 30 2e 35"},
      {Value::Number(-0.0), "05 2d 30"},
      {String::New("hi"), "07 68 69"},
      {String::New(""), "07"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Const(c.v)), c.hex);
}

TEST(CompilerFormat, NumberTextsArePlainAndShortest) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {100, "100"},
      {5e-324, nullptr},
      {1.7976931348623157e308, nullptr},
  };
  for (const Case& c : cases) {
    std::string t;
    AppendConstantNumber(t, c.d);
    // The smallest and largest doubles have no expected text in the table, as their plain decimal
    // forms are hundreds of characters long. They are still checked below for the absence of an
    // exponent and for an exact read back.
    if (c.text) {
      EXPECT_EQ(t, c.text);
    }
    EXPECT_EQ(t.find_first_of("eE"), std::string::npos) << t;
    double back = 0;
    ASSERT_TRUE(ParseConstantNumber(t, &back)) << t;
    // Comparing the bytes is stricter than ==, which treats 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(&back, &c.d, sizeof back), 0) << t;
  }
  // Random doubles survive the text form bit for bit.
  std::mt19937_64 rng(7);
  // The generator has a fixed seed, so a failure shows up again with the same values on the next
  // run.
  for (int i = 0; i < 20000; ++i) {
    // Taking raw bits as a double spreads the samples over all exponents and both signs, where a
    // uniform range of values would hardly reach the tiny ones. About one pattern in 2048 is a NaN
    // or an infinity, and those are skipped because they have no decimal text.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string t;
    AppendConstantNumber(t, d);
    double back = 0;
    ASSERT_TRUE(ParseConstantNumber(t, &back)) << t;
    ASSERT_EQ(std::memcmp(&back, &d, sizeof back), 0) << t;
  }
}

// A loadVal record writes its number exactly as the constant writer does, for the whole
// numbers the record writer takes a short way with, at the edges of that range, and for
// the numbers beside them it leaves to the constant writer.
TEST(CompilerFormat, LoadValNumbersMatchTheConstantForm) {
  auto payloadConstant = [](double d) {
    std::string rec = Enc({Instruct::LoadVal(Value::Number(d))});
    // tag, u64 length, u16 constant length, u16 position length, constant.
    return rec.substr(13);
  };
  // Up to this magnitude every whole number has its own double. Above it the spacing is 2, which
  // is why the list below goes on with kExact + 2 and not kExact + 1.
  const double kExact = 9007199254740992.0;  // 2^53
  std::vector<double> values = {1,         -1,         7,          10,        100,         1000000,
                                -4096,     1e15,       kExact - 1, -(kExact - 1), kExact,  -kExact,
                                kExact + 2, 1e21,      0.5,        -0.0,      0.0,         1.5e300,
                                -2.5,      123456789012345678.0};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) {
    // Whole numbers of every size up to past 2^53.
    int bits = static_cast<int>(rng() % 56);
    // Keeps the top `bits` bits of the random word, with `bits` from 0 to 55, so small and large
    // magnitudes come up equally often. The max is needed because a shift by 64 is undefined; 0 is
    // therefore treated as 1 and gives 0 or 1.
    double d = static_cast<double>(rng() >> (64 - std::max(bits, 1)));
    // When d is 0 the negated branch yields -0.0, so the sign of zero is exercised here too.
    values.push_back(rng() & 1 ? -d : d);
  }
  for (double d : values) ASSERT_EQ(Hex(payloadConstant(d)), Hex(Const(Value::Number(d)))) << d;
}

TEST(CompilerFormat, ConstantsReadBack) {
  // A plain literal is measured up to its first zero byte when it becomes a string_view. Inputs
  // that contain a zero must be passed with an explicit length, as the false case does.
  auto read = [](std::string_view bytes) {
    ByteSource in(bytes);
    return UnmarshalConstant(in);
  };
  EXPECT_TRUE(read("\x02\x01").IsTrue());
  EXPECT_TRUE(read(std::string_view("\x02\x00", 2)).IsFalse());
  EXPECT_TRUE(read("\x02\x02").IsFalse());  // only the byte 1 is true
  EXPECT_TRUE(read("\x03").IsNull());
  // Bytes after the undefined type byte are ignored.
  EXPECT_TRUE(read("\x04xyz").IsUndefined());
  // A type byte the reader does not know gives undefined and not a DecodeError.
  EXPECT_TRUE(read("\x09").IsUndefined());
  EXPECT_TRUE(std::isnan(read("\x05\"NaN\"").AsNumber()));
  EXPECT_EQ(read("\x05\"+Inf\"").AsNumber(), INFINITY);
  EXPECT_EQ(read("\x05\"-Inf\"").AsNumber(), -INFINITY);
  // The literal is split because a hex escape takes every hex digit that follows: "\x050.1" would
  // not start with the byte 5.
  EXPECT_EQ(read("\x05" "0.1").AsNumber(), 0.1);
  // The reader takes exponents even though the writer's texts are expected to have none, so the
  // two forms are not symmetric.
  EXPECT_EQ(read("\x05" "1.5e3").AsNumber(), 1500);
  EXPECT_EQ(read("\x05" "abc").AsNumber(), 0);  // a text that does not read leaves 0
  EXPECT_EQ(read("\x07h\xc3\xa9").AsString()->view(), "h\xc3\xa9");
  // An empty Boolean payload is rejected, not read past.
  ByteSource b("\x02");
  EXPECT_THROW(UnmarshalConstant(b), DecodeError);
}

TEST(CompilerFormat, BigIntConstants) {
  // The payload is the magnitude in big-endian bytes without leading zeros: 256 is 01 00, and zero
  // has no payload at all, leaving only the type byte.
  EXPECT_EQ(Hex(Const(BigInt::FromInt64(0))), "01");
  EXPECT_EQ(Hex(Const(BigInt::FromInt64(256))), "01 01 00");
  // The sign is not stored.
  EXPECT_EQ(Hex(Const(BigInt::FromInt64(-256))), "01 01 00");
  ByteSource in(std::string_view("\x01\x01\x00", 3));
  Value v = UnmarshalConstant(in);
  ASSERT_TRUE(IsKind(v, Kind::BigInt));
  // Since 256 and -256 share these bytes, a negative value comes back positive.
  EXPECT_EQ(v.As<BigInt>()->ToDigits(), "256");
}

TEST(CompilerFormat, CellConstantsRoundTrip) {
  auto roundTrip = [](Value v) {
    std::string bytes = Const(v);
    ByteSource in(bytes);
    Value back = UnmarshalConstant(in);
    // Bytes are compared because they cover every kind of value with one check. It has to be an
    // EXPECT: the ASSERT macros return without a value and would not compile in a lambda that
    // returns one.
    EXPECT_EQ(Const(back), bytes);
    // The value outlives `bytes`, and the callers look at its content afterwards, so the decoder
    // must not leave it pointing into the input.
    return back;
  };
  Value buf = roundTrip(NewBuffer(std::string_view("\x00\xff", 2)));
  ASSERT_TRUE(IsKind(buf, Kind::Buffer));
  EXPECT_EQ(buf.As<Buffer>()->Bytes(), std::string_view("\x00\xff", 2));
  EXPECT_EQ(Hex(Const(NewBuffer("ab"))), "08 61 62");
  Value re = roundTrip(NativeToRegExp("/a+b/"));
  ASSERT_TRUE(IsKind(re, Kind::RegExp));
  // A regular expression is stored as its text with both slashes.
  EXPECT_EQ(Hex(Const(re)), "06 2f 61 2b 62 2f");
  EXPECT_EQ(roundTrip(String::New("\xe4\xb8\xad")).AsString()->view(), "\xe4\xb8\xad");
}

TEST(CompilerFormat, NonConstantsAreRefused) {
  std::string out;
  try {
    MarshalConstant(NewError("Error", "x"), out);
    // Reached only if nothing was thrown. FAIL returns from the test, so the check on the empty
    // value below is then skipped.
    FAIL();
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.message, "未实现CodeCompiler接口");
  }
  // The empty value is distinct from null and undefined, which do have constant forms.
  EXPECT_THROW(MarshalConstant(Value::Empty(), out), EncodeError);
}

TEST(CompilerFormat, WideFieldsAreRefusedByTheWriter) {
  // Names and constants in a record have two-byte lengths, so 65535 is the longest that fits and
  // 70000 must be refused, not cut. The argument count of a call is one byte, which puts its edge
  // between 255 and 256.
  std::string big(70000, 'a');
  EXPECT_THROW(Enc({Instruct::LoadVar(big)}), EncodeError);
  EXPECT_THROW(Enc({Instruct::LoadVal(String::New(big))}), EncodeError);
  EXPECT_THROW(Enc({Instruct::Call(256, 0, false, false)}), EncodeError);
  EXPECT_NO_THROW(Enc({Instruct::Call(255, 0, false, false)}));
  // A list nested deeper than the reader accepts is not written.
  const InstructList* l = InstructList::Empty();
  // After the loop kMaxListNesting blocks surround the empty list. Counting that innermost list as
  // well, the depth is one more than the limit.
  for (int i = 0; i < kMaxListNesting; ++i) l = L({Instruct::Block(l)});
  EXPECT_THROW(MarshalBinArray(l), EncodeError);
}

TEST(CompilerFormat, FieldsReadBack) {
  const InstructList* l = UnmarshalBinArray(Enc({Instruct::To(-3), Instruct::Skip(0xFFFFFFFFu), Instruct::Array(0xFFFFFFFFu)}));
  // Stops the test here on a wrong size, since the lines below index the list.
  ASSERT_EQ(l->size, 3u);
  EXPECT_EQ((*l)[0].distance(), -3);
  // Counts are unsigned, so four ff bytes read as 4294967295, while the same width in a "to"
  // record is signed and gives -3 above.
  EXPECT_EQ((*l)[1].count(), 4294967295u);
  EXPECT_EQ((*l)[2].count(), 4294967295u);

  // Only line and column survive; names are atoms.
  l = UnmarshalBinArray(Enc({Instruct::LoadVar("x", NewSrc(3, 4, String::New("x"), 3, 5))}));
  // The position written had a token and an end at 3:5. The record has only four bytes for it, two
  // for the line and two for the column, so the rest comes back unset.
  const Src* s = (*l)[0].src();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->StartLine, 3);
  EXPECT_EQ(s->StartColumn, 4);
  EXPECT_FALSE(s->HasToken());
  EXPECT_EQ(s->stopLine, 0);
  // This compares pointers, so it holds only if the reader interns the name and does not build a
  // fresh string.
  EXPECT_EQ((*l)[0].name(), Intern("x"));

  // A loadVal without position reads back without one.
  l = UnmarshalBinArray(Enc({Instruct::LoadVal(Value::Number(1))}));
  // A position length of zero is read as null, not as a position 0:0.
  EXPECT_EQ((*l)[0].src(), nullptr);
  EXPECT_EQ((*l)[0].value().AsNumber(), 1);

  // call fields.
  l = UnmarshalBinArray(Enc({Instruct::Call(3, CallModeSync, true, true, NewSrc(1, 1))}));
  EXPECT_EQ((*l)[0].argc(), 3);
  EXPECT_EQ((*l)[0].state(), CallModeSync);
  EXPECT_TRUE((*l)[0].isConstructor());
  EXPECT_TRUE((*l)[0].isOptional());
}

TEST(CompilerFormat, ImportItemsAreSortedAndShared) {
  ImportModule* m = GcNew<ImportModule>();
  m->DefaultName = Intern("d");
  m->From = Intern("./m.zjs");
  m->File = Intern("/p/m.zjs");
  // The names are set out of order, b before a, so that the sorted output below cannot come from
  // insertion order.
  m->SetItem(Intern("b"), Intern("c"));
  m->SetItem(Intern("a"), Intern(""));
  m->SetItem(Intern("b"), Intern("e"));  // a repeated exported name replaces the item
  Instruct r = Instruct::Import(m);
  Instruct placed = r.WithSrc(NewSrc(1, 7));
  EXPECT_EQ(m->src, placed.src());  // the shared record takes the position

  std::string bytes = Enc({placed});
  // Skips the 13 header bytes: tag, eight-byte length, JSON length and position length. The next
  // line drops the four position bytes at the end, leaving the JSON text alone.
  std::string_view json = std::string_view(bytes).substr(13);
  json = json.substr(0, json.size() - 4);
  // The member order is part of the format, so the comparison is on text and not on parsed JSON.
  // An item with an empty local name is kept as "a":"".
  EXPECT_EQ(json,
            R"({"DefaultName":"d","Namespace":"","Items":{"a":"","b":"e"},"From":"./m.zjs","File":"/p/m.zjs"})");

  const ImportModule* back = (*UnmarshalBinArray(bytes))[0].import();
  ASSERT_NE(back->Items, nullptr);
  ASSERT_EQ(back->Items->size(), 2u);
  EXPECT_EQ((*back->Items)[0].name, Intern("a"));
  EXPECT_EQ((*back->Items)[1].local, Intern("e"));
  EXPECT_EQ(back->src->StartColumn, 7);

  // No braced list: "Items" is null and reads back as none.
  ImportModule* n = GcNew<ImportModule>();
  n->Namespace = Intern("n");
  n->From = n->File = Intern("core");
  std::string nb = Enc({Instruct::Import(n)});
  EXPECT_NE(nb.find("\"Items\":null"), std::string::npos);
  EXPECT_EQ((*UnmarshalBinArray(nb))[0].import()->Items, nullptr);
}

TEST(CompilerFormat, SetSrcCopiesValueRecords) {
  Instruct v = Instruct::LoadVar("x");
  Instruct placed = v.WithSrc(NewSrc(2, 0));
  // WithSrc returns a changed copy and leaves the receiver alone. An import record differs: its
  // module is shared through a pointer, so the position shows up in every record that refers to
  // it.
  EXPECT_EQ(v.src(), nullptr);
  ASSERT_NE(placed.src(), nullptr);
  // These kinds have no place for a position. WithSrc must hand them back unchanged, and equal
  // bytes show that no other field was disturbed.
  for (Instruct r : {Instruct::Operate(OpPlus), Instruct::To(2),
                     Instruct::Function(nullptr, nullptr)}) {
    Instruct same = r.WithSrc(NewSrc(1, 1));
    EXPECT_EQ(same.src(), nullptr);
    EXPECT_EQ(Enc({same}), Enc({r}));
  }
}

TEST(CompilerFormat, RichListRoundTrips) {
  const InstructList* l = RichList();
  std::string bytes = MarshalBinArray(l);
  const InstructList* back = UnmarshalBinArray(bytes);
  // Three comparisons of the same round trip: the bytes are stable when written again, the printed
  // text agrees, and the lists are equal by structure. Bytes alone would miss a field that the
  // writer drops, as both sides would lack it.
  EXPECT_EQ(MarshalBinArray(back), bytes);
  EXPECT_EQ(Disassemble(back), Disassemble(l));
  EXPECT_TRUE(EqualLists(l, back));

  // Nested lists come back as nested lists of the same shape.
  EXPECT_EQ((*back)[0].body()->size, 4u);
  // A rest parameter is an ordinary name with the dots in front; there is no separate flag for it.
  // The indexes used here follow the order of records in RichList, so inserting a record there
  // shifts them.
  EXPECT_EQ((*(*back)[0].formal())[1], Intern("...b"));
  EXPECT_EQ((*back)[5].list()->size, 5u);
  // This try has no catch, and it reads back as an empty name with an empty list, not as null
  // pointers. Record 20 is the counterpart with a catch name.
  const TryCode* t = (*back)[21].tryCode();
  EXPECT_TRUE(t->catchFormal->empty());
  EXPECT_EQ(t->catchBody->size, 0u);
  EXPECT_EQ((*back)[20].tryCode()->catchFormal, Intern("e"));
  EXPECT_TRUE((*back)[19].list()->data()[0].isList());
}

TEST(CompilerFormat, DisassemblyLines) {
  std::string text = Disassemble(RichList());
  // Each text ends in a newline, so it must match up to the end of its line, but its start is not
  // anchored. Nested lists are indented by two spaces per level and numbered from 0 again. Jump
  // targets are worked out from the index: "to" adds its distance (2 + -2 = 0), while "skip" also
  // steps over itself (11 + 0 + 1 = 12).
  for (const char* line : {
           "0 function (a, ...b)\n",
           "  0 loadVar a @2:9\n",
           "  2 operate +\n",
           "  3 command return\n",
           "1 createVar let f @2:0\n",
           "3 importModule \"./lib/m.zjs\" file \"/proj/lib/m.zjs\" default d items {x as y} @1:7\n",
           "  4 createVar none [] @3:16\n",
           "9 property k optional @4:0\n",
           "10 property z delete @4:0\n",
           "11 skip 0 -> 12\n",
           "12 loadVal NaN\n",
           "13 loadVal -0\n",
           "16 call 1 async @4:2\n",
           "17 modifyProperty [] @4:3\n",
           "  0 forOf (i, v) list\n",
           "  2 to -2 -> 0\n",
           "    0 cmd break @5:4\n",
           "  catch e:\n",
           "  catch:\n",
           "23 exportItem o as obj @9:0\n",
           "24 cmd exportDefault @10:0\n",
           "30 operate ??\n",
           "31 loadVal 1234567890123n\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(DisassembleConstant(String::New("a\"b\n")), "\"a\\\"b\\n\"");
  EXPECT_EQ(DisassembleRecord(Instruct::Operate(OpUnaryMinus), 0), "0 operate neg");
  // An operator code without a printed name is shown as a question mark and its number, so a
  // listing can still be produced.
  EXPECT_EQ(DisassembleRecord(Instruct::Operate(34), 0), "0 operate ?34");
}

TEST(CompilerFormat, DecodeFailures) {
  struct Case {
    // Inputs with zero bytes are built with an explicit count, because a bare literal would end at
    // the first zero.
    std::string bytes;
    const char* message;
  } cases[] = {
      {"\x07", "指令类型错误:7"},
      {std::string("\x29\0\0\0\0\0\0\0\0", 9), "指令类型错误:41"},
      // A bad tag inside a nested list fails the whole list with the same text.
      {std::string("\x16\0\0\0\0\0\0\0\x01\x13", 10), "指令类型错误:19"},
      {"\x16", "EOF"},
      {std::string("\x16\0\0", 3), "unexpected EOF"},
      // A length past the end is refused before anything is allocated for it.
      {std::string("\x16\xff\xff\xff\xff\xff\xff\xff\xff", 9), "unexpected EOF"},
      {std::string("\x19\0\0\0\0\0\0\0\x02\xff\xff", 11), "unexpected EOF"},
      {std::string("\x19\0\0\0\0\0\0\0\0", 9), "EOF"},
      // loadVal with V = 0.
      {std::string("\x1b\0\0\0\0\0\0\0\x04\0\0\0\0", 13), "指令数据错误:27"},
      // cmd whose one-byte field is missing (length 0).
      {std::string("\x1d\0\0\0\0\0\0\0\x03\0\0\0", 12), "指令数据错误:29"},
      // createVar with a kind outside 0..3.
      {std::string("\x1f\0\0\0\0\0\0\0\x06\0\0\x01\0\0\x07", 15), "指令数据错误:31"},
      // function whose formal is JSON of another shape.
      {std::string("\x25\0\0\0\0\0\0\0\x0d\0\x03\0\0\0\0\0\0\0\0[1]", 22), "指令数据错误:37"},
      // importModule whose JSON is an array.
      {std::string("\x23\0\0\0\0\0\0\0\x06\0\x02\0\0[]", 15), "指令数据错误:35"},
  };
  // "EOF" means no byte was left where a field should start, and "unexpected EOF" that the field
  // was cut short: a lone 16 has none of its eight length bytes, 16 00 00 has two. The tag is
  // checked before the length, so a lone 07 reports its type and not EOF. Messages print the tag
  // in decimal, 0x1b as 27.
  for (const Case& c : cases) EXPECT_EQ(DecodeFailure(c.bytes), c.message) << Hex(c.bytes);

  // Deep nesting is refused without recursing further.
  std::string nested;
  // Builds from the inside out: every pass puts a block header in front of the bytes so far. The
  // first has length 0, the second 9, the third 18, and the result is 45000 bytes of correctly
  // sized records, so nothing but the depth can make it fail.
  for (int i = 0; i < 5000; ++i) {
    std::string r("\x16");
    // Writes the length from the highest byte to the lowest, as the format requires.
    for (int s = 56; s >= 0; s -= 8) r.push_back(static_cast<char>((nested.size() >> s) & 0xFF));
    nested = r + nested;
  }
  EXPECT_EQ(DecodeFailure(nested), "指令嵌套过深");
}

TEST(CompilerFormat, LenientJsonTexts) {
  // Not JSON at all: the list is empty, no failure; null is an empty list too.
  std::string notJson("\x25\0\0\0\0\0\0\0\x0d\0\x03\0\0\0\0\0\0\0\0[x]", 22);
  // The tolerance covers only text that does not parse. [1] in DecodeFailures is valid JSON of the
  // wrong shape and is an error.
  EXPECT_EQ((*UnmarshalBinArray(notJson))[0].formal()->size, 0u);
  std::string null("\x28\0\0\0\0\0\0\0\x08\0\x04\x01null\x01", 17);
  const InstructList* l = UnmarshalBinArray(null);
  EXPECT_EQ((*l)[0].vars()->size, 0u);
  // The flag byte after the text is still honoured although the names came from null.
  EXPECT_TRUE((*l)[0].isList());
  // Invalid import JSON: the record with empty members.
  std::string imp("\x23\0\0\0\0\0\0\0\x06\0\x02\0\0{x", 15);
  // The text {x does not parse and gives empty members, while the valid array [] in DecodeFailures
  // is refused.
  EXPECT_TRUE((*UnmarshalBinArray(imp))[0].import()->From->empty());
}

TEST(CompilerFormat, LongListsEncodedInRunsJoinToTheSameBytes) {
  // Records of every flat and nested shape, many times over: long enough to be cut into
  // runs encoded on several threads.
  std::vector<Instruct> list;
  const InstructList* body = L({Instruct::LoadVar("a", NewSrc(2, 3)), Instruct::Command(CmdEos)});
  // Five records are added per pass, so 8000 passes give 40000 records. The changing numbers,
  // names and positions make record sizes differ, so runs cannot be joined correctly by assuming a
  // fixed size.
  for (int i = 0; list.size() < 40000; ++i) {
    list.push_back(Instruct::LoadVal(Value::Number(i), NewSrc(i, 1)));
    list.push_back(Instruct::CreateVar(Modifier::Let, "v" + std::to_string(i % 97)));
    list.push_back(Instruct::Block(body));
    list.push_back(Instruct::Call(i % 5, 0, false, i % 2 == 0, NewSrc(i, 7)));
    list.push_back(Instruct::Property("p", false, true));
  }
  std::string whole;
  MarshalBinArray(std::span<const Instruct>(list), whole);
  std::vector<EncodedList> runs = MarshalBinArrayRuns(list, 16);
  // With one processor the list may stay in a single run, so the count is checked only when there
  // are more.
  if (ProcessorCount() > 1) EXPECT_GT(runs.size(), 1u);
  std::string joined;
  // The runs must be taken in order, since their bytes simply follow one another in the joined
  // list.
  for (const EncodedList& r : runs) joined += r.bytes();
  EXPECT_EQ(joined, whole);
  // Room for a header is kept before the first run only.
  EXPECT_EQ(runs[0].WithHead(std::string(16, 'h')).substr(16), runs[0].bytes());

  // A list that cannot be written fails with the first failing record's error, wherever
  // the runs are cut.
  list[list.size() - 3] = Instruct::Call(300, 0, false, false);
  // Two records are now unwritable, at 20001 and 39997. A thread working on a later run may meet
  // its error first, yet the one at 20001 has to be reported.
  list[list.size() / 2 + 1] = Instruct::LoadVar(std::string(70000, 'a'));
  std::string expected;
  try {
    // The single-pass writer goes through the list in order, so its error serves as the reference.
    MarshalBinArray(std::span<const Instruct>(list), whole);
  } catch (const EncodeError& e) {
    expected = e.message;
  }
  // Without this check, a writer that accepted the list would leave `expected` empty and the
  // comparison below would have no reference.
  ASSERT_FALSE(expected.empty());
  try {
    MarshalBinArrayRuns(list, 0);
    ADD_FAILURE() << "encoded";
  } catch (const EncodeError& e) {
    EXPECT_EQ(e.message, expected);
  }
}

}  // namespace
}  // namespace zarn

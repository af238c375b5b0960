// Buffers, readers, writers, the buffered reader and the character sets.
#include "helpers.h"
#include "value/charset.h"
#include "value/constant.h"
#include "value/convert.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn::testing {
namespace {

// The value must hold a Buffer. The result is a copy, so it keeps its bytes when the buffer is
// later written or drained.
std::string Bytes(Value v) { return std::string(v.As<Buffer>()->Bytes()); }

// Finds a class by its global name and calls its constructor as a script would. If the name is not
// a class, a test failure is recorded and undefined returned, so callers that need the object
// check its kind first.
Value NewGlobal(std::string_view cls, std::vector<Value> args) {
  Value c = LookupGlobal(Intern(cls));
  if (!IsKind(c, Kind::DefaultClass)) {
    // The registry may not be filled in this build yet: build through the class directly.
    ADD_FAILURE() << cls << " is not registered";
    return Value::Undefined();
  }
  return c.As<DefaultClass>()->Constructor(Args(args.data(), args.size()), nullptr);
}

TEST(BufferTables, KeyOrdersAndFunctionNames) {
  struct Case {
    Value v;
    std::vector<std::string> keys;
  };
  Buffer* b = NewBuffer();
  Reader* r = NativeToReader(b, b);
  Writer* w = NativeToWriter(b, b);
  BufferReader* br = NewBufferReader(b, b);
  // The keys are compared as a vector, so their order counts as well as their presence. Reordering
  // a method table fails this test.
  const Case cases[] = {
      {b, {"toString", "size", "reset", "writeByte", "toByteString", "read", "write", "close"}},
      {r, {"read", "close"}},
      {w, {"write", "close"}},
      {br, {"readString", "readChar", "read", "close"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : jsGetLocalProperties(c.v)->map.Entries()) got.push_back(e.first->str());
    EXPECT_EQ(got, c.keys) << GetName(c.v);
  }
  std::pair<const char*, const char*> names[] = {
      {"toString", "toString(encoding?:string)"},
      {"writeByte", "writeByte(value:number[],offset?:number)"},
      {"read", "read(size?:number)"},
      {"write", "write(data:Reader|string,charset?:string)"},
      {"close", "close()"},
  };
  // A buffer method's name is its whole signature text, whereas the buffered reader's methods are
  // named with a "bufferReader." prefix.
  for (auto [key, name] : names) EXPECT_EQ(GetName(GetMethod(b, key)), name);
  EXPECT_EQ(GetName(GetMethod(br, "readString")), "bufferReader.readString");
  EXPECT_EQ(GetName(r), "reader");
  EXPECT_EQ(GetName(w), "writer");
  EXPECT_EQ(GetName(br), "bufferReader");
}

TEST(BufferValue, Forms) {
  // The byte 0xff is not valid UTF-8. It must pass unchanged through the text form and the
  // constant round trip below.
  Buffer* b = NewBuffer("ab\xff");
  EXPECT_EQ(GetName(b), "buffer");
  EXPECT_EQ(b->ToString(nullptr)->str(), "ab\xff");
  // A buffer is true as a boolean even though its number form is 0.
  EXPECT_TRUE(jsToBool(b));
  EXPECT_EQ(jsToNumber(b), 0);
  EXPECT_EQ(JsToJson(b), "{}");
  std::string bin;
  MarshalConstant(b, bin);
  // The constant is one byte, 8, followed by the raw contents. The literal is in two pieces
  // because a hex escape takes in all hex digits after it, and "a" and "b" are hex digits.
  EXPECT_EQ(bin, std::string("\x08" "ab\xff"));
  ByteSource src(bin);
  Value back = UnmarshalConstant(src);
  ASSERT_TRUE(IsKind(back, Kind::Buffer));
  EXPECT_EQ(Bytes(back), "ab\xff");
}

TEST(BufferValue, GlobalClasses) {
  // The size 3.9 is cut to 3, giving three zero bytes, hence six hex digits below. "HEX" also
  // shows that the encoding name may be in upper case.
  Value b3 = NewGlobal("Buffer", {Num(3.9)});
  ASSERT_TRUE(IsKind(b3, Kind::Buffer));
  EXPECT_EQ(CallMethod(b3, "size").AsNumber(), 3);
  EXPECT_EQ(CallMethod(b3, "toString", {Str("HEX")}).AsString()->str(), "000000");
  // A string is taken neither as a size nor as contents: "5" gives an empty buffer, the same as no
  // argument.
  EXPECT_EQ(Bytes(NewGlobal("Buffer", {Str("5")})), "");
  EXPECT_EQ(Bytes(NewGlobal("Buffer", {})), "");
  // Sizes that cannot be met, below zero or far too large, must surface as script errors the
  // caller can catch.
  EXPECT_EQ(Raised([] { NewGlobal("Buffer", {Num(-1)}); }).rfind("Error: ", 0), 0u);
  EXPECT_EQ(Raised([] { NewGlobal("Buffer", {Num(1e18)}); }).rfind("Error: ", 0), 0u);

  EXPECT_EQ(Raised([] { NewGlobal("BufferReader", {}); }), "Error: 参数错误");
  EXPECT_EQ(Raised([] { NewGlobal("BufferReader", {Str("x")}); }), "Error: 参数类型错误");
  Value br = NewGlobal("BufferReader", {NewBuffer("a\nb")});
  ASSERT_TRUE(IsKind(br, Kind::BufferReader));
  // A buffered reader with a large enough buffer is used as it is.
  EXPECT_TRUE(NewGlobal("BufferReader", {br}).Same(br));
}

TEST(BufferMethods, WriteToStringSizeReset) {
  Buffer* b = NewBuffer();
  EXPECT_EQ(CallMethod(b, "write", {Str("abc")}).AsNumber(), 3);
  EXPECT_EQ(CallMethod(b, "size").AsNumber(), 3);
  EXPECT_EQ(CallMethod(b, "toString").AsString()->str(), "abc");
  EXPECT_EQ(CallMethod(b, "toString", {Str("base64")}).AsString()->str(), "YWJj");
  EXPECT_EQ(CallMethod(b, "toByteString").AsString()->str(), "[97 98 99]");
  // The plain, base64 and byte-string forms above only look at the contents, so the size is still
  // 3.
  EXPECT_EQ(CallMethod(b, "size").AsNumber(), 3);
  // Decoding with a character set consumes the buffer, unlike the forms above, so the size is 0
  // afterwards. The order of these calls therefore matters.
  EXPECT_EQ(CallMethod(b, "toString", {Str("gbk")}).AsString()->str(), "abc");
  EXPECT_EQ(CallMethod(b, "size").AsNumber(), 0);
  EXPECT_EQ(CallMethod(b, "toByteString").AsString()->str(), "[]");
  CallMethod(b, "write", {Str("xyz")});
  EXPECT_TRUE(CallMethod(b, "reset").IsUndefined());
  EXPECT_EQ(b->Size(), 0u);
  EXPECT_EQ(Raised([&] { CallMethod(b, "write"); }), "Error: 参数错误");
  EXPECT_EQ(Raised([&] { CallMethod(b, "write", {Num(1)}); }), "Error: 参数类型错误");
}

TEST(BufferMethods, WriteEncodings) {
  struct Case {
    const char* text;
    const char* charset;
    const char* bytes;  // what lands in the buffer
    double result;      // -1: undefined
  };
  // For hex and base64 the result counts decoded bytes: "68690a" gives 3. For character sets it
  // counts the UTF-8 bytes of the text, not the bytes stored: "中" is 3 bytes in UTF-8, so the
  // result is 3 although GBK stores 2. The "utf-16" row shows text written unchanged under that
  // name.
  const Case cases[] = {
      {"68690a", "hex", "hi\n", 3},
      {"6869", "HEX", "hi", 2},
      {"aGk=", "base64", "hi", 2},
      {"aGkh", "base64", "hi!", 3},
      {"中", "gbk", "\xd6\xd0", 3},
      {"中", "gb18030", "\xd6\xd0", 3},
      {"中a", "gb2312", "~{VP~}a", 4},
      {"a😀", "gbk", "a", -1},  // not representable in GBK: the bytes before it are written
      {"😀", "gb18030", "\x94\x39\xfc\x36", 4},
      {"plain", "utf-16", "plain", 5},
  };
  for (const Case& c : cases) {
    // Every case gets a fresh buffer, so the comparison sees only what this write produced.
    Buffer* b = NewBuffer();
    Value r = CallMethod(b, "write", {Str(c.text), Str(c.charset)});
    EXPECT_EQ(Bytes(b), c.bytes) << c.text << " " << c.charset;
    if (c.result < 0) {
      EXPECT_TRUE(r.IsUndefined()) << c.text << " " << c.charset;
    } else {
      EXPECT_EQ(Show(r), Show(Num(c.result))) << c.text << " " << c.charset;
    }
  }
  // In order: an odd number of hex digits, letters that are not hex digits, a base64 group with a
  // single data character (6 bits, too few for a byte), and a character outside the base64
  // alphabet.
  for (auto [text, cs] : {std::pair{"abc", "hex"}, {"zz", "hex"}, {"a===", "base64"}, {"YW$j", "base64"}}) {
    EXPECT_EQ(Raised([&] { CallMethod(NewBuffer(), "write", {Str(text), Str(cs)}); }).rfind("Error: ", 0), 0u)
        << text;
  }
}

TEST(BufferMethods, CharsetRoundTrips) {
  const char* text = "中文字符集 round trip: 汉字，标点。";
  for (const char* cs : {"gbk", "gb18030", "gb2312"}) {
    Buffer* b = NewBuffer();
    CallMethod(b, "write", {Str(text), Str(cs)});
    // Without this check the round trip would also pass if both directions left the text
    // untouched.
    EXPECT_NE(Bytes(b), text) << cs;
    EXPECT_EQ(CallMethod(b, "toString", {Str(cs)}).AsString()->str(), text) << cs;
  }
  // Malformed GBK is an error, not silently replaced.
  Buffer* bad = NewBuffer("\x81");
  // 0x81 opens a two-byte GBK sequence, and here the second byte never comes.
  EXPECT_EQ(Raised([&] { CallMethod(bad, "toString", {Str("gbk")}); }).rfind("Error: ", 0), 0u);
}

TEST(BufferMethods, WriteByte) {
  struct Case {
    const char* before;
    std::vector<Value> args;
    const char* after;
    const char* error;  // "" when nothing is raised
  };
  // Numbers keep their low 8 bits: 300 - 256 = 44, a comma. With an offset the bytes overwrite and
  // never extend: three bytes at offset 2 of a 3-byte buffer store just the first. Offset 3, the
  // size itself, writes nothing, -1 appends, and 4 or -2 raise an error.
  const Case cases[] = {
      {"", {Arr({Num(65), Str("B"), Num(300)})}, "AB,", ""},
      {"\x09\x09\x09", {Nums({1, 2}), Num(1)}, "\x09\x01\x02", ""},
      {"\x09\x09\x09", {Nums({1, 2, 3}), Num(2)}, "\x09\x09\x01", ""},
      {"\x09\x09\x09", {Nums({1, 2}), Num(3)}, "\x09\x09\x09", ""},
      {"\x09\x09\x09", {Nums({1}), Num(-1)}, "\x09\x09\x09\x01", ""},
      {"\x09\x09\x09", {Nums({1}), Num(4)}, "\x09\x09\x09", "Error: "},
      {"\x09\x09\x09", {Nums({1}), Num(-2)}, "\x09\x09\x09", "Error: "},
      {"x", {}, "x", ""},
      {"x", {Num(1)}, "x", "Error: 参数1数据类型错误"},
      {"x", {Nums({1}), Str("0")}, "x", "Error: 参数2数据类型错误"},
      {"x", {Arr({Str("ab")})}, "x", "Error: 参数类型错误"},
      {"x", {Arr({NewObject()})}, "x", "Error: 参数类型错误"},
  };
  for (const Case& c : cases) {
    Buffer* b = NewBuffer(c.before);
    // The inner check runs only if the call returns. When it raises, control leaves the lambda and
    // the error text is judged below.
    std::string err = Raised([&] { EXPECT_TRUE(CallMethod(b, "writeByte", c.args).IsUndefined()); });
    EXPECT_EQ(err.substr(0, std::string(c.error).size()), c.error) << c.after;
    // An empty expected text matches any message as a prefix, so the cases without an error need
    // this exact comparison.
    if (!*c.error) {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(Bytes(b), c.after);
  }
  // Over a partly read buffer, the offset counts from the first unread byte.
  Buffer* b = NewBuffer("abcd");
  // Reading "ab" leaves "cd" unread, so offset 0 means the "c".
  CallMethod(b, "read", {Num(2)});
  CallMethod(b, "writeByte", {Arr({Str("X")}), Num(0)});
  EXPECT_EQ(Bytes(b), "Xd");
}

TEST(BufferMethods, ReadGivesExactlyTheBytesRead) {
  Buffer* b = NewBuffer(std::string("\x01\x02", 2));
  // Asking for 4 bytes when 2 are left gives a buffer of exactly 2, not one padded with zeros.
  Value r = CallMethod(b, "read", {Num(4)});
  EXPECT_EQ(Bytes(r), std::string("\x01\x02", 2));
  EXPECT_EQ(b->Size(), 0u);
  // On an empty buffer a read with a size gives undefined, while a read without one gives an empty
  // buffer. Callers can detect the end only with the first form.
  EXPECT_TRUE(CallMethod(b, "read", {Num(4)}).IsUndefined());
  EXPECT_EQ(Bytes(CallMethod(b, "read")), "");
  CallMethod(b, "write", {Str("hello")});
  // The size 2.5 is cut to 2, and the read without a size then takes all that remains.
  EXPECT_EQ(Bytes(CallMethod(b, "read", {Num(2.5)})), "he");
  EXPECT_EQ(Bytes(CallMethod(b, "read")), "llo");
  EXPECT_EQ(Raised([&] { CallMethod(b, "read", {Str("1")}); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { CallMethod(b, "read", {Num(-1)}); }).rfind("Error: ", 0), 0u);
}

TEST(BufferMethods, WriteBuffersAndReaders) {
  Buffer* src = NewBuffer("xy");
  Buffer* dst = NewBuffer();
  EXPECT_EQ(CallMethod(dst, "write", {src}).AsNumber(), 2);
  // Using a buffer as the source does not drain it.
  EXPECT_EQ(Bytes(src), "xy");
  EXPECT_EQ(Bytes(dst), "xy");
  // The source grows while it is being written to. Only the 2 bytes present at the start may be
  // copied, or the write would chase its own output.
  EXPECT_EQ(CallMethod(dst, "write", {dst}).AsNumber(), 2);  // into itself
  EXPECT_EQ(Bytes(dst), "xyxy");
  // The true makes the last chunk, "e", arrive in the same read as the end. The count 2 + 2 + 1 =
  // 5 shows that this byte is not lost.
  auto* sr = GcNew<ScriptedReader>(std::vector<std::string>{"ab", "cd", "e"}, true);
  EXPECT_EQ(CallMethod(dst, "write", {NativeToReader(sr, sr)}).AsNumber(), 5);
  EXPECT_EQ(Bytes(dst), "xyxyabcde");
  Buffer* out = NewBuffer();
  Writer* w = NativeToWriter(out, out);
  EXPECT_EQ(CallMethod(w, "write", {Str("to writer")}).AsNumber(), 9);
  EXPECT_TRUE(CallMethod(w, "close").IsUndefined());
  // Closing the writer leaves the bytes in the buffer beneath it.
  EXPECT_EQ(Bytes(out), "to writer");
}

TEST(StreamChecks, ToReaderAndToWriter) {
  Buffer* b = NewBuffer();
  auto* sr = GcNew<ScriptedReader>(std::vector<std::string>{}, false);
  EXPECT_NE(ToReader(b, nullptr), nullptr);
  EXPECT_NE(ToWriter(b, nullptr), nullptr);
  // A native reader comes back as the same object, not wrapped. The cast gives both pointers the
  // same type for the comparison.
  EXPECT_EQ(ToReader(sr, nullptr), static_cast<ByteReader*>(sr));
  EXPECT_EQ(Raised([&] { ToWriter(sr, nullptr); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { ToReader(Str("x"), nullptr); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { ToReader(Num(1), nullptr); }), "Error: 参数类型错误");
  // The reader is refused even though the buffer beneath it could be written to: what counts is
  // the object passed, not its source.
  EXPECT_EQ(Raised([&] { ToWriter(NativeToReader(b, b), nullptr); }), "Error: 参数类型错误");
}

TEST(ReaderOverShortStream, ReadKeepsTheFinalBytes) {
  // The last chunk arrives together with the end of the data.
  auto* sr = GcNew<ScriptedReader>(std::vector<std::string>{"ab", "c"}, true);
  Reader* r = NativeToReader(sr, sr);
  // A sized read returns what one read of the source delivers, so "ab" comes back without waiting
  // to fill 10 bytes.
  EXPECT_EQ(Bytes(CallMethod(r, "read", {Num(10)})), "ab");
  // The source reports the end together with "c". That byte has to be handed out first, and the
  // next call gives undefined.
  EXPECT_EQ(Bytes(CallMethod(r, "read", {Num(10)})), "c");
  EXPECT_TRUE(CallMethod(r, "read", {Num(10)}).IsUndefined());
  // The first source is used up, so a second one is needed. A read without a size goes on through
  // all the chunks to the end.
  auto* all = GcNew<ScriptedReader>(std::vector<std::string>{"ab", "c"}, true);
  EXPECT_EQ(Bytes(CallMethod(NativeToReader(all, all), "read")), "abc");
}

TEST(BufferReaderMethods, ReadString) {
  Value br = NewBufferReader(NewBuffer("a\nb"), Value());
  EXPECT_EQ(CallMethod(br, "readString", {Str("\n")}).AsString()->str(), "a\n");
  // With no delimiter left, the rest of the data is returned without one. Only the next call finds
  // nothing.
  EXPECT_EQ(CallMethod(br, "readString", {Str("\n")}).AsString()->str(), "b");
  ::testing::internal::CaptureStdout();
  // At the end of the data a string delimiter prints an EOF line to standard output and gives
  // undefined. The numeric form below gives undefined silently, so output is captured separately
  // for each call.
  EXPECT_TRUE(CallMethod(br, "readString", {Str("\n")}).IsUndefined());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error: EOF\n");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(CallMethod(br, "readString", {Num(10)}).IsUndefined());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  Value lines = NewBufferReader(NewBuffer("one\ntwo\nrest"), Value());
  // A number stands for a byte value, and 10 is the newline. 10.9 is cut to 10, and with no
  // argument the last call returns the remaining text.
  EXPECT_EQ(CallMethod(lines, "readString", {Num(10)}).AsString()->str(), "one\n");
  EXPECT_EQ(CallMethod(lines, "readString", {Num(10.9)}).AsString()->str(), "two\n");
  EXPECT_EQ(CallMethod(lines, "readString").AsString()->str(), "rest");
  // All the data has been read by now, yet bad arguments still raise instead of giving undefined.
  // NaN is rejected with the range message, and an empty string has no byte to search for.
  EXPECT_EQ(Raised([&] { CallMethod(lines, "readString", {Num(300)}); }), "Error: 数据不是0-255之间");
  EXPECT_EQ(Raised([&] { CallMethod(lines, "readString", {Num(NAN)}); }), "Error: 数据不是0-255之间");
  EXPECT_EQ(Raised([&] { CallMethod(lines, "readString", {Str("")}); }), "Error: 数据长度不够");
  EXPECT_EQ(Raised([&] { CallMethod(lines, "readString", {Value::Null()}); }), "Error: 参数类型错误");
}

TEST(BufferReaderMethods, ReadStringAcrossManySmallReads) {
  std::vector<std::string> chunks;
  std::string want;
  for (int i = 0; i < 3000; i++) {
    // The letters cycle through the alphabet, so a lost or swapped chunk changes the text and not
    // just its length.
    chunks.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    want += chunks.back();
  }
  // The delimiter shares its chunk with "tail". The bytes after it must stay buffered for the next
  // call.
  chunks.push_back("|tail");
  auto* sr = GcNew<ScriptedReader>(chunks, true);
  Value br = NewBufferReader(sr, sr);
  EXPECT_EQ(CallMethod(br, "readString", {Str("|")}).AsString()->str(), want + "|");
  EXPECT_EQ(CallMethod(br, "readString", {Str("|")}).AsString()->str(), "tail");
}

TEST(BufferReaderMethods, ReadChar) {
  // After "中" and "a" come three bytes that form no character: 0xff, then 0xe4 and 0xb8, the start
  // of a sequence with no third byte. Each bad byte costs one replacement character, so three are
  // expected before undefined.
  Value br = NewBufferReader(NewBuffer("中a\xff\xe4\xb8"), Value());
  EXPECT_EQ(CallMethod(br, "readChar").AsString()->str(), "中");
  EXPECT_EQ(CallMethod(br, "readChar").AsString()->str(), "a");
  EXPECT_EQ(CallMethod(br, "readChar").AsString()->str(), "\uFFFD");  // invalid lead byte
  EXPECT_EQ(CallMethod(br, "readChar").AsString()->str(), "\uFFFD");  // truncated sequence: one byte
  EXPECT_EQ(CallMethod(br, "readChar").AsString()->str(), "\uFFFD");
  EXPECT_TRUE(CallMethod(br, "readChar").IsUndefined());
  // A character split over two reads of the stream below.
  auto* sr = GcNew<ScriptedReader>(std::vector<std::string>{"\xe4", "\xb8\xad", "!"}, false);
  Value split = NewBufferReader(sr, sr);
  EXPECT_EQ(CallMethod(split, "readChar").AsString()->str(), "中");
  EXPECT_EQ(CallMethod(split, "readChar").AsString()->str(), "!");
  EXPECT_TRUE(CallMethod(split, "readChar").IsUndefined());
}

TEST(BufferReaderMethods, DecodesCharsetsFromAStream) {
  const std::string text = "第一行\n第二行 mixed ASCII\n末";
  for (const char* cs : {"GBK", "gb18030", "gb2312"}) {
    Buffer* enc = NewBuffer();
    // The name is lowered for writing but passed as listed to the reader below, so "GBK" also
    // checks that the reader accepts upper case.
    CallMethod(enc, "write", {Str(text), Str(LowerAscii(cs))});
    // One byte per read, so multi-byte sequences are split between reads.
    std::vector<std::string> chunks;
    for (char c : enc->Bytes()) chunks.push_back(std::string(1, c));
    auto* sr = GcNew<ScriptedReader>(chunks, true);
    Value br = NewGlobal("BufferReader", {sr, Str(cs)});
    ASSERT_TRUE(IsKind(br, Kind::BufferReader));
    // The delimiter is looked for in the decoded text, and the returned line is UTF-8 whatever the
    // source encoding.
    EXPECT_EQ(CallMethod(br, "readString", {Num(10)}).AsString()->str(), "第一行\n") << cs;
    // readChar and readString share one position: this takes the first character of the second
    // line, and the next call continues right after it.
    EXPECT_EQ(CallMethod(br, "readChar").AsString()->str(), "第") << cs;
    EXPECT_EQ(CallMethod(br, "readString").AsString()->str(), "二行 mixed ASCII\n末") << cs;
  }
  // Malformed input surfaces as a read error.
  Value bad = NewGlobal("BufferReader", {NewBuffer("ok\x81"), Str("gbk")});
  // The valid "ok" before the bad byte is not returned on its own: the whole call raises.
  EXPECT_EQ(Raised([&] { CallMethod(bad, "readString"); }).rfind("Error: ", 0), 0u);
}

}  // namespace
}  // namespace zarn::testing

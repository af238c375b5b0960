// Corrupted and truncated compiled bytes: the decoders fail with their error texts and
// never read outside their input (run this binary under AddressSanitizer too).
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "compiler/disasm.h"
#include "compiler/program_file.h"
#include "samples.h"

namespace zarn {
namespace {

std::string Mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  static const uint8_t interesting[] = {0, 1, 4, 0x7f, 0x80, 0xff, 20, 22, 27, 35, 37, 38, 40, 41};
  int ops = 1 + static_cast<int>(rng() % 4);
  for (int k = 0; k < ops; ++k) {
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(interesting[pick(sizeof interesting)]);
        break;
      case 2:
        s.resize(pick(s.size() + 1));
        break;
      case 3: {
        size_t at = pick(s.size() + 1);
        size_t n = std::min(s.size() - at, pick(16) + 1);
        s.erase(at, n);
        break;
      }
      case 4: {
        size_t at = pick(s.size() + 1);
        std::string ins(pick(8) + 1, '\0');
        for (char& c : ins) c = static_cast<char>(rng());
        s.insert(at, ins);
        break;
      }
      case 5:
        if (s.size() > 2) {
          size_t a = pick(s.size()), n = std::min(s.size() - a, pick(64) + 1);
          s.insert(pick(s.size() + 1), s.substr(a, n));
        }
        break;
    }
  }
  return s;
}

// A pattern that does not compile ends the process when compiled code is loaded; random
// bytes would make such patterns, so while fuzzing regular expressions are read as texts.
class RegExpReaderSwap {
 public:
  RegExpReaderSwap() : saved_(FindConstantReader(ConstRegExp)) {
    RegisterConstantReader(ConstRegExp, [](ByteSource& p) -> Value { return String::New(p.rest()); });
  }
  ~RegExpReaderSwap() { RegisterConstantReader(ConstRegExp, saved_); }

 private:
  ConstantReader saved_;
};

// Decodes or fails with a DecodeError; anything else fails the test.
void DecodeEither(std::string_view input, bool asProgram) {
  try {
    if (asProgram) {
      DecodeProgramFile(input);
    } else {
      Disassemble(UnmarshalBinArray(input));
    }
  } catch (const DecodeError& e) {
    ASSERT_FALSE(e.message.empty());
  }
}

TEST(CompilerFormatFuzz, EveryTruncationAndBitFlip) {
  RegExpReaderSwap swap;
  std::string list = MarshalBinArray(RichList());
  ProgramFileSettings settings;
  std::vector<ProgramSource> sources = {{"/p/main.zjs", RichList(), std::nullopt}};
  std::string program = BuildProgramFile(sources, settings);
  for (bool asProgram : {false, true}) {
    const std::string& seed = asProgram ? program : list;
    for (size_t n = 0; n < seed.size(); ++n) DecodeEither(std::string_view(seed).substr(0, n), asProgram);
    // The program file's own fields are in its first bytes; the rest is the list again.
    size_t flips = asProgram ? std::min<size_t>(seed.size(), 64) : seed.size();
    for (size_t i = 0; i < flips; ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        std::string m = seed;
        m[i] ^= static_cast<char>(1 << bit);
        DecodeEither(m, asProgram);
      }
    }
  }
}

TEST(CompilerFormatFuzz, CorruptedInputsFailCleanly) {
  RegExpReaderSwap swap;
  std::string list = MarshalBinArray(RichList());
  ProgramFileSettings settings;
  settings.version = {0, 9, 0};
  std::vector<ProgramSource> sources = {{"/p/main.zjs", RichList(), std::nullopt},
                                        {"/p/b.zjs", L({Instruct::LoadVar("x", NewSrc(1, 1))}), std::nullopt}};
  std::string program = BuildProgramFile(sources, settings);

  std::mt19937_64 rng(12345);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  size_t runs = 0, decoded = 0;
  while (std::chrono::steady_clock::now() < until && runs < 2000000) {
    for (int batch = 0; batch < 64; ++batch, ++runs) {
      bool asProgram = rng() % 4 == 0;
      std::string input = Mutate(asProgram ? program : list, rng);
      try {
        if (asProgram) {
          ProgramBin bin = DecodeProgramFile(input);
          for (const auto& f : bin.files) Disassemble(f.code);
        } else {
          const InstructList* l = UnmarshalBinArray(input);
          ++decoded;
          Disassemble(l);
          // Whatever decodes writes back stably (or is refused by the writer).
          std::string e1;
          try {
            e1 = MarshalBinArray(l);
          } catch (const EncodeError&) {
            continue;
          }
          ASSERT_EQ(MarshalBinArray(UnmarshalBinArray(e1)), e1);
        }
      } catch (const DecodeError& e) {
        ASSERT_FALSE(e.message.empty());
      }
    }
  }
  std::printf("fuzz: %zu inputs, %zu lists decoded\n", runs, decoded);
  EXPECT_GT(runs, 1000u);
}

}  // namespace
}  // namespace zarn

// The .qn program file: head, file records, trimmed paths, failures.
#include <gtest/gtest.h>

#include "compiler/disasm.h"
#include "compiler/program_file.h"
#include "samples.h"
#include "value/error.h"

namespace zarn {
namespace {

constexpr std::string_view kModules = "/home/u/zarn_modules";
constexpr std::string_view kMain = "/proj/app/main.zjs";

ImportModule* Import(std::string_view from, std::string_view file) {
  ImportModule* m = GcNew<ImportModule>();
  m->DefaultName = Intern("m");
  m->From = Intern(from);
  m->File = Intern(file);
  return m;
}

struct Program {
  std::vector<std::string> paths;
  std::vector<const InstructList*> lists;
  std::vector<ProgramSource> Sources() const {
    std::vector<ProgramSource> s;
    for (size_t i = 0; i < paths.size(); ++i) s.push_back({paths[i], lists[i], std::nullopt});
    return s;
  }
};

// An entry file importing a project file and a package module, which imports nothing.
Program Sample(ImportModule** projectImport = nullptr) {
  ImportModule* a = Import("./lib/m.zjs", "/proj/app/lib/m.zjs");
  ImportModule* b = Import("pkg/x", "/home/u/zarn_modules/pkg/v1.0.0/x.zjs");
  if (projectImport) *projectImport = a;
  const InstructList* entry = L({
      Instruct::Import(a).WithSrc(NewSrc(1, 7)),
      Instruct::Command(CmdEos),
      Instruct::Import(b).WithSrc(NewSrc(2, 7)),
      Instruct::Command(CmdEos),
      Instruct::Block(L({Instruct::Import(Import("core", "core")), Instruct::Command(CmdEos)})),
  });
  Program p;
  p.paths = {std::string(kMain), "/proj/app/lib/m.zjs", "/home/u/zarn_modules/pkg/v1.0.0/x.zjs"};
  p.lists = {entry, RichList(), L({Instruct::LoadVal(Value::Number(7)), Instruct::Command(CmdEos)})};
  return p;
}

ProgramFileSettings Settings(bool trim) {
  ProgramFileSettings s;
  s.version = {0, 9, 0};
  s.trimPath = trim;
  s.modulesPath = kModules;
  s.mainPath = kMain;
  return s;
}

std::string ErrorMessage(std::string_view bytes) {
  try {
    UnBuild(bytes);
  } catch (const ScriptException& e) {
    Value v = e.value();
    if (!IsKind(v, Kind::Error)) return "(not an Error)";
    Error* err = v.As<Error>();
    EXPECT_EQ(err->Name()->view(), "Error");
    return err->Message()->str();
  }
  return "(decoded)";
}

TEST(ProgramFile, WritesHeadAndOneRecordPerFile) {
  Program p = Sample();
  auto sources = p.Sources();
  std::string bytes = BuildProgramFile(sources, Settings(false));
  ASSERT_GE(bytes.size(), 7u);
  EXPECT_EQ(bytes.substr(0, 7), std::string("ZARN\x00\x09\x00", 7));
  // The first record is the entry file's: "18,<code length>" then the path.
  std::string code = MarshalBinArray(p.lists[0]);
  std::string size = "18," + std::to_string(code.size());
  EXPECT_EQ(static_cast<uint8_t>(bytes[7]), 0);
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]), size.size());
  EXPECT_EQ(bytes.substr(9, size.size()), size);
  EXPECT_EQ(bytes.substr(9 + size.size(), 18), kMain);
  EXPECT_EQ(bytes.substr(9 + size.size() + 18, code.size()), code);

  ProgramBin bin = UnBuild(bytes);
  EXPECT_EQ(bin.head, "ZARN");
  EXPECT_EQ(bin.version.minor, 9);
  ASSERT_EQ(bin.files.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bin.files[i].path->view(), p.paths[i]);
    EXPECT_EQ(Disassemble(bin.files[i].code), Disassemble(p.lists[i]));
  }
}

TEST(ProgramFile, TrimmedPathsMatchTheirImports) {
  ImportModule* projectImport = nullptr;
  Program p = Sample(&projectImport);
  auto sources = p.Sources();
  ProgramBin bin = UnBuild(BuildProgramFile(sources, Settings(true)));
  ASSERT_EQ(bin.files.size(), 3u);
  EXPECT_EQ(bin.files[0].path->view(), "/main.zjs");
  EXPECT_EQ(bin.files[1].path->view(), "/lib/m.zjs");
  EXPECT_EQ(bin.files[2].path->view(), "/pkg/v1.0.0/x.zjs");
  const InstructList* entry = bin.files[0].code;
  EXPECT_EQ((*entry)[0].import()->File->view(), "/lib/m.zjs");
  EXPECT_EQ((*entry)[0].import()->From->view(), "./lib/m.zjs");
  EXPECT_EQ((*entry)[2].import()->File->view(), "/pkg/v1.0.0/x.zjs");
  // Nested lists are trimmed too; a native module's text is left alone.
  EXPECT_EQ((*(*entry)[4].list())[0].import()->File->view(), "core");
  // The records themselves are not changed by writing.
  EXPECT_EQ(projectImport->File->view(), "/proj/app/lib/m.zjs");
  // An import outside both folders keeps its path; the rest are the same records.
  EXPECT_EQ(Disassemble(bin.files[1].code), Disassemble(p.lists[1]));
}

TEST(ProgramFile, CacheBytesAreCopiedUnchanged) {
  // Without trimming, raw cache bytes go in as they are (even bytes this writer would not
  // produce); with trimming they are decoded and written again with trimmed imports.
  Program p = Sample();
  std::string raw = MarshalBinArray(p.lists[0]);
  std::vector<ProgramSource> sources = {{p.paths[0], nullptr, raw}};
  std::string untrimmed = ProgramToBin(sources, Settings(false));
  EXPECT_NE(untrimmed.find(raw), std::string::npos);
  ProgramBin bin = UnBuild(BuildProgramFile(sources, Settings(true)));
  EXPECT_EQ((*bin.files[0].code)[0].import()->File->view(), "/lib/m.zjs");
}

TEST(ProgramFile, ProgramRecordRoundTrips) {
  Program p = Sample();
  ZarnProgram* prog = NewProgram();
  for (size_t i = 0; i < p.paths.size(); ++i) {
    SourceFile* f = GcNew<SourceFile>();
    f->FilePath = String::New(p.paths[i]);
    CompiledFile* c = GcNew<CompiledFile>();
    if (i == 2) {
      c->Bytes = String::New(MarshalBinArray(p.lists[i]));  // taken from the compile cache
    } else {
      c->Code = p.lists[i];
    }
    prog->AddFile(f, c);
  }
  ZarnProgram* back = ProgramFromBin(UnBuild(BuildProgramFile(*prog, Settings(false))));
  ASSERT_EQ(back->Compiler.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->Files[i]->FilePath->view(), p.paths[i]);
    EXPECT_EQ(back->ModuleIndex.at(String::New(p.paths[i])), static_cast<int>(i));
    EXPECT_EQ(Disassemble(back->Compiler[i]->Code), Disassemble(p.lists[i]));
  }
}

TEST(ProgramFile, ReadsEdgeForms) {
  // A head and nothing else: no files.
  EXPECT_TRUE(UnBuild(std::string("ZARN\x01\x02\x03", 7)).files.empty());
  // Other version bytes give the same program.
  Program p = Sample();
  auto sources = p.Sources();
  std::string bytes = BuildProgramFile(sources, Settings(false));
  bytes[4] = 7;
  ProgramBin bin = UnBuild(bytes);
  EXPECT_EQ(bin.version.major, 7);
  EXPECT_EQ(bin.files.size(), 3u);
  // Only the first two parts of a size text are read.
  std::string extra = std::string("ZARN\0\x09\0", 7) + std::string("\0\x05", 2) + "1,0,9" + "x";
  bin = UnBuild(extra);
  ASSERT_EQ(bin.files.size(), 1u);
  EXPECT_EQ(bin.files[0].path->view(), "x");
  EXPECT_EQ(bin.files[0].code->size, 0u);
}

TEST(ProgramFile, Failures) {
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"ZARX\0\x09\0", "文件类型校验失败"},
      {"ZAR", "文件类型校验失败"},
      {"", "文件类型校验失败"},
      {std::string("ZARN\0\x09\0\0\x02", 9) + "12", "文件记录格式错误"},
      {std::string("ZARN\0\x09\0\0\x03", 9) + "a,0", "无效的长度: \"a\""},
      {std::string("ZARN\0\x09\0\0\x04", 9) + "-1,0", "无效的长度: \"-1\""},
      {std::string("ZARN\0\x09\0\0\x03", 9) + "1,5" + "x\x14", "unexpected EOF"},
      {std::string("ZARN\0\x09\0\0\x20", 9), "EOF"},
      {std::string("ZARN\0\x09\0\0", 8), "unexpected EOF"},
      {std::string("ZARN\0\x09\0\0\x03", 9) + "1,1" + "x\x07", "指令类型错误:7"},
      {std::string("ZARN\0\x09\0\0\x16", 9) + "1,99999999999999999999" + "x", "无效的长度: \"99999999999999999999\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorMessage(c.bytes), c.message);
}

TEST(ProgramFile, RemoveLocalPath) {
  struct Case {
    const char* path;
    std::string_view modules;
    std::string_view main;
    const char* trimmed;
  } cases[] = {
      {"/home/u/zarn_modules/pkg/a.zjs", kModules, kMain, "/pkg/a.zjs"},
      {"/home/u/zarn_modules/pkg/a.zjs", "/home/u/zarn_modules/", kMain, "/pkg/a.zjs"},
      {"/proj/app/lib/m.zjs", kModules, kMain, "/lib/m.zjs"},
      {"/proj/app/main.zjs", kModules, kMain, "/main.zjs"},
      // Only a leading folder followed by a separator is removed.
      {"/proj/app2/x.zjs", kModules, kMain, "/proj/app2/x.zjs"},
      {"/x/proj/app/y.zjs", kModules, kMain, "/x/proj/app/y.zjs"},
      {"/home/u/zarn_modules2/p.zjs", kModules, kMain, "/home/u/zarn_modules2/p.zjs"},
      {"/other/z.zjs", kModules, kMain, "/other/z.zjs"},
      {"core", kModules, kMain, "core"},
      // No modules folder, or an entry file in the root folder: nothing to remove.
      {"/proj/app/lib/m.zjs", "", kMain, "/lib/m.zjs"},
      {"/lib/m.zjs", kModules, "/main.zjs", "/lib/m.zjs"},
  };
  for (const Case& c : cases) EXPECT_EQ(RemoveLocalPath(c.path, c.modules, c.main), c.trimmed) << c.path;
}

TEST(ProgramFile, TrimmedPathsNeverCollide) {
  // A package file and a project file with the same relative path would share one
  // trimmed path; the build refuses instead of loading the wrong file later.
  std::vector<std::string> paths = {std::string(kMain), "/home/u/zarn_modules/lib/a.zjs", "/proj/app/lib/a.zjs"};
  std::vector<ProgramSource> sources;
  for (const auto& p : paths) sources.push_back({p, InstructList::Empty(), std::nullopt});
  EXPECT_THROW(BuildProgramFile(sources, Settings(true)), EncodeError);
  EXPECT_NO_THROW(BuildProgramFile(sources, Settings(false)));
}

}  // namespace
}  // namespace zarn

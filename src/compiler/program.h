#pragma once
// The compiled program and the records it is made of: one source-file record and one
// compiled result per distinct file, the entry file first. A file's position is its file
// number, which contexts and error stacks refer to.
#include <mutex>
#include <string>

#include "compiler/instruct.h"
#include "util/gc.h"
#include "value/src_record.h"
#include "value/string.h"

namespace zarn {

// One discovered file reference.
struct SourceFile {
  String* FilePath = nullptr;        // absolute (or, in a trimmed program file, trimmed)
  String* ParentFilePath = nullptr;  // importing file; empty for the entry file
  String* Import = nullptr;          // import text as written; empty for the entry file
  int ImportLineNumber = 0;
  bool Exists = false;
  String* FileContent = nullptr;     // the bytes as read (String as a byte holder)
  String* Error = nullptr;
};

// The compiled result of one file.
struct CompiledFile {
  const InstructList* Code = nullptr;
  // The encoded list taken undecoded from the compile cache while a program file is built.
  String* Bytes = nullptr;
  // A build that encodes as it compiles: the encoded list, owned here until the program
  // file's writer takes it (Code is then the empty list).
  StreamedList* Encoded = nullptr;
  GcVector<ImportModule*> Modules;

  // The records of the compiled list, encoded or not.
  size_t Records() const { return Encoded ? Encoded->size() : Code ? Code->size : 0; }
  SourceFile* sourceFile = nullptr;
};

struct ZarnProgram {
  GcVector<SourceFile*> Files;
  GcVector<CompiledFile*> Compiler;
  // Absolute path -> file number.
  GcHashMap<String*, int, StringHash, StringEq> ModuleIndex;
  // Absolute path -> loaded module (filled at run time, under modulesMu).
  GcHashMap<String*, Module*, StringHash, StringEq> Modules;
  std::mutex modulesMu;
  bool Build = false;

  // Appends a file and its compiled result; returns its file number.
  int AddFile(SourceFile* f, CompiledFile* c) {
    int n = static_cast<int>(Files.size());
    Files.push_back(f);
    c->sourceFile = f;
    Compiler.push_back(c);
    ModuleIndex[f->FilePath] = n;
    return n;
  }
  String* FilePath(int fileNumber) const {
    if (fileNumber < 0 || static_cast<size_t>(fileNumber) >= Files.size()) return String::Empty();
    return Files[fileNumber]->FilePath;
  }
};

inline ZarnProgram* NewProgram() { return GcNew<ZarnProgram>(); }

}  // namespace zarn

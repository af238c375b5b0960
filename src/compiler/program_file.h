#pragma once
// The compiled program file (".qn"): the head "ZARN" and three version bytes, then one
// record per source file (u16 length of a "pathLen,codeLen" size text, the size text, the
// path, the encoded instruction list), the entry file first.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/instruct.h"
#include "compiler/program.h"
#include "util/gc.h"
#include "value/string.h"

namespace zarn {

inline constexpr std::string_view kProgramMagic = "ZARN";
inline constexpr size_t kProgramHeadSize = 7;
inline constexpr std::string_view kProgramHeadError = "文件类型校验失败";

struct ProgramVersion {
  uint8_t major = 0, minor = 0, patch = 0;
};

// What the writer reads of the process-wide settings.
struct ProgramFileSettings {
  ProgramVersion version;
  bool trimPath = false;
  std::string_view modulesPath;  // the modules folder
  std::string_view mainPath;     // absolute path of the entry file
};

// One compiler result to write, in program order (the entry file first).
struct ProgramSource {
  std::string_view path;
  const InstructList* code = nullptr;
  // The compile cache's undecoded bytes of the file: copied unchanged when paths are not
  // trimmed; with trimmed paths they are decoded and written again with trimmed imports.
  std::optional<std::string_view> raw;
  // A list encoded as it was compiled: its bytes are taken as they are (the options it was
  // encoded with are the writer's).
  StreamedList* streamed = nullptr;
};

// The trimmed form of a path: the modules folder, else the entry file's folder, removed
// when it is a leading prefix followed by a separator ("/"); any other path is unchanged.
std::string RemoveLocalPath(std::string_view path, std::string_view modulesPath, std::string_view mainPath);

// A program file as the runs of bytes it is written in: each list is encoded once into a
// buffer of its own, its record header just before it, so a writer hands the runs on
// without joining them. Runs point into the sources' cache bytes too, which must outlive
// the parts.
class ProgramFileParts {
 public:
  std::span<const std::string_view> runs() const { return runs_; }
  size_t size() const;
  std::string Join() const;

 private:
  friend ProgramFileParts ProgramFilePartsOf(std::span<const ProgramSource>, const ProgramFileSettings&, bool);
  std::vector<std::string> heads_;  // reserved up front: runs view into them
  std::vector<EncodedList> lists_;
  std::vector<std::string_view> runs_;
};

// The file's runs; with `head`, the head and version bytes first. Throws EncodeError when a
// list cannot be written or when two different files would be stored under one trimmed
// path.
ProgramFileParts ProgramFilePartsOf(std::span<const ProgramSource> sources, const ProgramFileSettings& s,
                                    bool head = true);
// The file records of all sources, as one text (see ProgramFilePartsOf).
std::string ProgramToBin(std::span<const ProgramSource> sources, const ProgramFileSettings& s);
// The head followed by ProgramToBin.
std::string BuildProgramFile(std::span<const ProgramSource> sources, const ProgramFileSettings& s);

struct ProgramFileRecord {
  String* path;
  const InstructList* code;
};

// A decoded program file. Keep it on the stack or in collected memory.
struct ProgramBin {
  std::string head;
  ProgramVersion version;
  GcVector<ProgramFileRecord> files;
};

// Reads the records after the head. Throws DecodeError (a size text that is not
// "number,number", a record running past the end, or the list decoder's message).
void BinToProgram(std::string_view records, GcVector<ProgramFileRecord>& files);
// Reads a whole file; throws DecodeError, "文件类型校验失败" for a bad or short head.
ProgramBin DecodeProgramFile(std::string_view bytes);
// As DecodeProgramFile, raising each failure as an Error named "Error" with the message.
ProgramBin UnBuild(std::string_view bytes);

// build: the file of a compiled program (its compiled results in order, cache bytes kept in
// `Bytes` copied as they are when paths are not trimmed). The lists encoded as they were
// compiled (CompiledFile::Encoded) are taken by the first call and let go of.
std::string BuildProgramFile(const ZarnProgram& program, const ProgramFileSettings& s);
ProgramFileParts BuildProgramFileParts(const ZarnProgram& program, const ProgramFileSettings& s);
// The program rebuilt from a decoded file: one source file (path only) and one compiled
// result per record; a later record with the same path takes its place in ModuleIndex.
ZarnProgram* ProgramFromBin(const ProgramBin& bin);

}  // namespace zarn

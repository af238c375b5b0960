/*
 * Turns compiled source files into the bytes of a program file and reads such bytes back. Writing
 * goes through ProgramFilePartsOf, which lays out a header and a body per source as a sequence of
 * views; the builders that return a string join those views. Reading checks the head, loops over
 * the records and can rebuild a program with its files in record order. The views point into
 * buffers owned by the parts object and, for cached lists copied unchanged, into the caller's
 * bytes.
 */
#include "compiler/program_file.h"

#include <functional>
#include <unordered_map>
#include <vector>

#include "value/error.h"

namespace zarn {

namespace {

// The folder without trailing separators; empty for the root or an empty text, which
// trim nothing.
std::string_view Folder(std::string_view f) {
  while (!f.empty() && f.back() == '/') f.remove_suffix(1);
  return f;
}

// Keeps the separator at the start of the result: "/app/lib/a" with folder "/app/" gives "/lib/a".
// A sibling such as "/apple/a" fails the separator test, and out is written only on success.
bool StripFolder(std::string_view path, std::string_view folder, std::string* out) {
  folder = Folder(folder);
  // The length test also keeps the index path[folder.size()] below in range.
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (path.substr(0, folder.size()) != folder || path[folder.size()] != '/') return false;
  *out = std::string(path.substr(folder.size()));
  return true;
}

std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A decimal size of the size text; optional '+', digits only, within size_t.
size_t ReadSize(std::string_view t) {
  std::string_view d = t;
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) throw DecodeError{"无效的长度: \"" + std::string(t) + "\""};
  size_t v = 0;
  for (char c : d) {
    // Tested before multiplying, so v * 10 + 9 still fits in size_t.
    if (c < '0' || c > '9' || v > (SIZE_MAX - 9) / 10) throw DecodeError{"无效的长度: \"" + std::string(t) + "\""};
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

}  // namespace

// The modules folder is tried first, which decides files lying below both folders: with modules in
// /app/mods and the entry /app/main, /app/mods/x becomes /x and not /mods/x.
std::string RemoveLocalPath(std::string_view path, std::string_view modulesPath, std::string_view mainPath) {
  std::string out;
  if (StripFolder(path, modulesPath, &out)) return out;
  if (StripFolder(path, DirName(mainPath), &out)) return out;
  return std::string(path);
}

ProgramFileParts ProgramFilePartsOf(std::span<const ProgramSource> sources, const ProgramFileSettings& s,
                                    bool head) {
  std::function<std::string(std::string_view)> trim = [&](std::string_view p) {
    return RemoveLocalPath(p, s.modulesPath, s.mainPath);
  };
  EncodeOptions opt;
  // opt holds just the address of trim, so trim has to stay alive until the last list is encoded.
  if (s.trimPath) opt.rewriteImportFile = &trim;

  ProgramFileParts parts;
  // One entry per source plus one for the file head, so emplace_back never reallocates. Moving a
  // short string, whose bytes can sit inside the string object, would leave the views in runs_
  // dangling.
  parts.heads_.reserve(sources.size() + 1);
  parts.lists_.reserve(sources.size());
  parts.runs_.reserve(sources.size() * 2 + 1);
  if (head) {
    std::string h(kProgramMagic);
    PutU8(h, s.version.major);
    PutU8(h, s.version.minor);
    PutU8(h, s.version.patch);
    parts.runs_.push_back(parts.heads_.emplace_back(std::move(h)));
  }
  std::unordered_map<std::string, std::string_view> stored;  // stored path -> source path
  for (const ProgramSource& src : sources) {
    std::string path = s.trimPath ? trim(src.path) : std::string(src.path);
    auto [it, fresh] = stored.emplace(path, src.path);
    // The same source path listed twice passes; two different source paths under one stored path
    // are refused, because a reader could not tell them apart.
    if (!fresh && it->second != src.path)
      throw EncodeError{"trimpath 后文件路径重复: " + std::string(it->second) + " 与 " + std::string(src.path)};
    // The record header: u16 length of the "pathLen,codeLen" text, the text, the path.
    auto header = [&](size_t bodySize) {
      std::string size = std::to_string(path.size()) + "," + std::to_string(bodySize);
      std::string h;
      h.reserve(2 + size.size() + path.size());
      PutU16(h, static_cast<uint16_t>(size.size()));
      h += size;
      h += path;
      return h;
    };
    if (src.raw && !s.trimPath) {
      parts.runs_.push_back(parts.heads_.emplace_back(header(src.raw->size())));
      parts.runs_.push_back(*src.raw);
      continue;
    }
    if (src.streamed) {
      // The header states the body length, so the pieces are taken and summed before the header is
      // made.
      std::vector<EncodedList> runs = src.streamed->Take();
      size_t bodySize = 0;
      for (const EncodedList& e : runs) bodySize += e.bytes().size();
      parts.runs_.push_back(parts.heads_.emplace_back(header(bodySize)));
      for (EncodedList& e : runs) {
        if (e.bytes().empty()) continue;
        parts.runs_.push_back(parts.lists_.emplace_back(std::move(e)).bytes());
      }
      continue;
    }
    std::span<const Instruct> list;
    if (src.raw) {
      try {
        list = UnmarshalBinArray(*src.raw)->span();
      } catch (const DecodeError& e) {
        // Cached bytes that do not decode are reported as EncodeError, the failure type callers of
        // the writer expect.
        throw EncodeError{e.message};
      }
    } else if (src.code) {
      list = src.code->span();
    }
    // Room for the header: its size text has at most 20 digits for the code length.
    size_t room = 2 + std::to_string(path.size()).size() + 1 + 20 + path.size();
    // The body length is known only after encoding, so space for the longest header is set aside
    // first: a 12-byte path gives 2 + 2 + 1 + 20 + 12 = 37 bytes.
    std::vector<EncodedList> runs = MarshalBinArrayRuns(list, room, opt);
    size_t bodySize = 0;
    for (const EncodedList& e : runs) bodySize += e.bytes().size();
    for (size_t i = 0; i < runs.size(); ++i) {
      EncodedList& e = parts.lists_.emplace_back(std::move(runs[i]));
      // The first piece alone carries the header, whose length covers all pieces of the list.
      parts.runs_.push_back(i == 0 ? e.WithHead(header(bodySize)) : e.bytes());
    }
  }
  return parts;
}

size_t ProgramFileParts::size() const {
  size_t n = 0;
  for (std::string_view r : runs_) n += r.size();
  return n;
}

std::string ProgramFileParts::Join() const {
  std::string out;
  out.reserve(size());
  for (std::string_view r : runs_) out += r;
  return out;
}

std::string ProgramToBin(std::span<const ProgramSource> sources, const ProgramFileSettings& s) {
  return ProgramFilePartsOf(sources, s, false).Join();
}

std::string BuildProgramFile(std::span<const ProgramSource> sources, const ProgramFileSettings& s) {
  return ProgramFilePartsOf(sources, s).Join();
}

void BinToProgram(std::string_view records, GcVector<ProgramFileRecord>& files) {
  ByteSource in(records);
  while (!in.eof()) {
    uint16_t t = in.u16();
    std::string_view size = in.bytes(t);
    size_t comma = size.find(',');
    if (comma == std::string_view::npos) throw DecodeError{"文件记录格式错误"};
    std::string_view rest = size.substr(comma + 1);
    size_t p = ReadSize(size.substr(0, comma));
    // With the size text "5,120" the path takes the next 5 bytes and the list the 120 after them.
    size_t c = ReadSize(rest.substr(0, rest.find(',')));
    std::string_view path = in.bytes(p);
    std::string_view code = in.bytes(c);
    files.push_back(ProgramFileRecord{String::New(path), UnmarshalBinArray(code)});
  }
}

ProgramBin DecodeProgramFile(std::string_view bytes) {
  // The size test comes first because the version bytes at offsets 4 to 6 are read below.
  if (bytes.size() < kProgramHeadSize || bytes.substr(0, 4) != kProgramMagic)
    throw DecodeError{std::string(kProgramHeadError)};
  ProgramBin bin;
  bin.head = std::string(bytes.substr(0, 4));
  bin.version = {static_cast<uint8_t>(bytes[4]), static_cast<uint8_t>(bytes[5]), static_cast<uint8_t>(bytes[6])};
  BinToProgram(bytes.substr(kProgramHeadSize), bin.files);
  return bin;
}

ProgramBin UnBuild(std::string_view bytes) {
  try {
    return DecodeProgramFile(bytes);
  } catch (const DecodeError& e) {
    ThrowError("Error", e.message);
  }
}

ProgramFileParts BuildProgramFileParts(const ZarnProgram& program, const ProgramFileSettings& s) {
  std::vector<ProgramSource> sources;
  sources.reserve(program.Compiler.size());
  for (const CompiledFile* c : program.Compiler) {
    ProgramSource src;
    if (c->sourceFile && c->sourceFile->FilePath) src.path = c->sourceFile->FilePath->view();
    src.code = c->Code;
    if (c->Bytes) src.raw = c->Bytes->view();
    src.streamed = c->Encoded;
    sources.push_back(src);
  }
  // The encoded lists are let go of whether or not the file could be made.
  struct Release {
    const ZarnProgram& p;
    ~Release() {
      for (CompiledFile* c : p.Compiler) {
        delete c->Encoded;
        c->Encoded = nullptr;
      }
    }
  } release{program};
  // The parts are built before release is destroyed, so the encoded lists still exist while they
  // are taken. Afterwards Encoded is null in each compiled file.
  return ProgramFilePartsOf(sources, s);
}

std::string BuildProgramFile(const ZarnProgram& program, const ProgramFileSettings& s) {
  return BuildProgramFileParts(program, s).Join();
}

ZarnProgram* ProgramFromBin(const ProgramBin& bin) {
  ZarnProgram* p = NewProgram();
  for (const ProgramFileRecord& r : bin.files) {
    SourceFile* f = GcNew<SourceFile>();
    f->FilePath = r.path;
    // The text fields a decoded file cannot supply become empty strings, so they are not left
    // null.
    f->ParentFilePath = f->Import = f->FileContent = f->Error = String::Empty();
    CompiledFile* c = GcNew<CompiledFile>();
    c->Code = r.code;
    p->AddFile(f, c);
  }
  return p;
}

}  // namespace zarn

// The native module "excel": XLSX workbooks created or opened, their sheets and cells
// edited, and written to a path, a buffer or a writer.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "modules/excel/workbook.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/stream.h"

namespace zarn {

namespace {

// Wraps an excel::Workbook in a script object. createFile starts with a new workbook and openFile
// loads one from a file; both return an ExcelFile, whose methods come from one shared table. A
// method converts its arguments first and then reaches the workbook through With, which holds the
// lock for that one step. Output goes through Bytes, which saves into memory, so files and writers
// are used after the lock is released. Once Close has dropped the workbook, the methods that go
// through With fail.
constexpr std::string_view kNoFileName = "参数错误,缺少文件名";
// Larger files are refused before reading: the parts inside are bounded as well.
constexpr long kMaxFileSize = 1L << 30;

// The workbook outside the collected heap, released by the holder's destructor. The lock
// keeps concurrent scripts from tearing the workbook's tables.
struct WorkbookHolder {
  // Taken by With and Close around each use of wb, which is null once the workbook is closed.
  std::mutex lock;
  std::unique_ptr<excel::Workbook> wb;
};

class ExcelFile final : public Cell {
 public:
  explicit ExcelFile(std::unique_ptr<excel::Workbook> wb) : Cell(Kind::Native, CapLocalProps) {
    holder_ = GcNew<WorkbookHolder>();
    // Registered before the workbook moves in, so the holder never owns a workbook that its
    // collection would not free.
    GcRegisterDestructor(holder_);
    holder_->wb = std::move(wb);
  }
  std::string_view GetName() const override { return "excelFile"; }
  const PropertyTable* GetLocalProperties() const override;
  WorkbookHolder* holder() const { return holder_; }

 private:
  WorkbookHolder* holder_;
};

// The editing and saving methods raise this one text for whatever went wrong; opening a file gives
// the reason instead.
[[noreturn]] void Fail(Context* ctx) { ThrowError("Error", kArgError, ctx); }

// Runs f on the open workbook under its lock; a closed workbook or too few arguments fail.
template <class F>
auto With(Value self, Args args, size_t need, Context* ctx, F&& f) {
  if (args.size() < need) Fail(ctx);
  WorkbookHolder* h = static_cast<ExcelFile*>(self.AsCell())->holder();
  // The mutex is not recursive, so f must not call With on the same workbook.
  std::lock_guard<std::mutex> g(h->lock);
  // Tested under the lock, because another thread may close the workbook up to that moment.
  if (!h->wb) Fail(ctx);
  return f(*h->wb);
}

// Reads args[i] without a check, so callers test the count first; the copy does not depend on the
// argument's String.
std::string Text(Args args, size_t i, Context* ctx) { return std::string(ToString(args[i], ctx)->view()); }

Value NewSheet(Value self, Args args, Context* ctx) {
  // With checks the count too, but only after Text would have read the argument.
  if (args.empty()) Fail(ctx);
  std::string name = Text(args, 0, ctx);
  int index = With(self, args, 1, ctx, [&](excel::Workbook& wb) { return wb.NewSheet(name); });
  // A negative index is how the workbook reports that it could not add the sheet.
  if (index < 0) Fail(ctx);
  return Value::Number(index);
}

Value SetCellValue(Value self, Args args, Context* ctx) {
  if (args.size() < 3) Fail(ctx);
  // Whatever the script passes is stored as text: the number 12 goes in as "12".
  std::string sheet = Text(args, 0, ctx), ref = Text(args, 1, ctx), text = Text(args, 2, ctx);
  if (!With(self, args, 3, ctx, [&](excel::Workbook& wb) { return wb.SetCellText(sheet, ref, text); })) Fail(ctx);
  return Value::Undefined();
}

Value SetSheetName(Value self, Args args, Context* ctx) {
  if (args.size() < 2) Fail(ctx);
  std::string from = Text(args, 0, ctx), to = Text(args, 1, ctx);
  if (!With(self, args, 2, ctx, [&](excel::Workbook& wb) { return wb.RenameSheet(from, to); })) Fail(ctx);
  return Value::Undefined();
}

Value DeleteSheet(Value self, Args args, Context* ctx) {
  if (args.empty()) Fail(ctx);
  std::string name = Text(args, 0, ctx);
  if (!With(self, args, 1, ctx, [&](excel::Workbook& wb) { return wb.DeleteSheet(name); })) Fail(ctx);
  return Value::Undefined();
}

Value GetCellValue(Value self, Args args, Context* ctx) {
  if (args.size() < 2) Fail(ctx);
  std::string sheet = Text(args, 0, ctx), ref = Text(args, 1, ctx), out;
  // The text is copied into out under the lock, and the script's String is made after it is
  // released.
  if (!With(self, args, 2, ctx, [&](excel::Workbook& wb) { return wb.CellText(sheet, ref, out); })) Fail(ctx);
  return String::New(out);
}

Value GetRows(Value self, Args args, Context* ctx) {
  if (args.empty()) Fail(ctx);
  std::string sheet = Text(args, 0, ctx);
  // The whole sheet is copied under the lock; building the arrays, which allocates a lot, happens
  // outside it.
  std::vector<std::vector<std::string>> rows;
  if (!With(self, args, 1, ctx, [&](excel::Workbook& wb) { return wb.Rows(sheet, rows); })) Fail(ctx);
  Array* out = NewArray(rows.size());
  for (const auto& row : rows) {
    Array* r = NewArray(row.size());
    for (const auto& cell : row) r->Push(String::New(cell));
    out->Push(r);
  }
  return out;
}

std::string Bytes(Value self, Context* ctx) {
  // Needs no arguments: getBuffer takes none, and save and write have checked their own.
  return With(self, Args(), 0, ctx, [](excel::Workbook& wb) { return wb.Save(); });
}

Value GetBuffer(Value self, Args, Context* ctx) { return NewBuffer(Bytes(self, ctx)); }

Value Save(Value self, Args args, Context* ctx) {
  if (args.empty()) Fail(ctx);
  std::string path = Text(args, 0, ctx);
  // Made before the file is opened, because "wb" empties an existing file; a closed workbook thus
  // fails with the old file intact.
  std::string bytes = Bytes(self, ctx);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) Fail(ctx);
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands on the left so that it runs even after a short write. It also reports data that
  // could not be flushed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) Fail(ctx);
  return Value::Undefined();
}

Value Write(Value self, Args args, Context* ctx) {
  if (args.empty()) Fail(ctx);
  // The target is converted before the workbook is saved, so a wrong argument fails without that
  // work.
  ByteWriter* w = ToWriter(args[0], ctx);
  std::string bytes = Bytes(self, ctx);
  if (!w->Write(bytes.data(), bytes.size()).ok()) Fail(ctx);
  return Value::Undefined();
}

// Does not use With, which raises on a closed workbook; closing twice is therefore harmless. The
// memory is freed here and not at some later collection.
Value Close(Value self, Args, Context*) {
  WorkbookHolder* h = static_cast<ExcelFile*>(self.AsCell())->holder();
  std::lock_guard<std::mutex> g(h->lock);
  h->wb.reset();
  return Value::Undefined();
}

const PropertyTable* excelProp() {
  // Built on the first call and then shared by all ExcelFile objects.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddMethod("newSheet", NewSheet);
    p->AddMethod("setCellValue", SetCellValue);
    p->AddMethod("setSheetName", SetSheetName);
    p->AddMethod("deleteSheet", DeleteSheet);
    p->AddMethod("getCellValue", GetCellValue);
    p->AddMethod("getRows", GetRows);
    p->AddMethod("getBuffer", GetBuffer);
    p->AddMethod("save", Save);
    p->AddMethod("write", Write);
    p->AddMethod("close", Close);
    return p;
  }();
  return t;
}

Value CreateFileFn(DefaultFunction*, Args, Context*) {
  return GcNew<ExcelFile>(std::make_unique<excel::Workbook>());
}

// The workbook file at path, or raises "Error" with the reason.
Value OpenExcelFile(const std::string& path, Context* ctx) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) ThrowError("Error", "open " + path + ": " + std::strerror(errno), ctx);
  std::string bytes;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, n);
    // Checked after each chunk, so no more than one chunk beyond the limit is ever held, whatever
    // size the file claims.
    if (bytes.size() > static_cast<size_t>(kMaxFileSize)) {
      std::fclose(f);
      ThrowError("Error", "open " + path + ": file too large", ctx);
    }
  }
  // fread returns 0 both at the end and on an error, and ferror tells them apart. errno is saved
  // before fclose can change it.
  bool readFailed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (readFailed) ThrowError("Error", "read " + path + ": " + std::strerror(err), ctx);
  auto wb = std::make_unique<excel::Workbook>();
  std::string error;
  // Load's own text becomes the message; the half-loaded workbook is released by its unique_ptr.
  if (!wb->Load(bytes, error)) ThrowError("Error", error, ctx);
  return GcNew<ExcelFile>(std::move(wb));
}

Value OpenFileFn(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kNoFileName, ctx);
  return OpenExcelFile(std::string(ToString(args[0], ctx)->view()), ctx);
}

const PropertyTable* excelTable = nullptr;
DefaultFunction* createFile = nullptr;
DefaultFunction* openFile = nullptr;

DefaultObject* initExcel() {
  createFile = GcNew<DefaultFunction>(Intern("createFile"), CreateFileFn);
  openFile = GcNew<DefaultFunction>(Intern("openFile"), OpenFileFn);
  DefaultObject* o = NewDefaultObject("excel");
  o->AddProperty("createFile", createFile);
  o->AddProperty("openFile", openFile);
  return o;
}

}  // namespace

// Defined down here because excelProp refers to the method functions, which need the complete
// class.
const PropertyTable* ExcelFile::GetLocalProperties() const { return excelProp(); }

ZARN_STARTUP(Modules, 10) {
  RegisterModule("excel", [] {
    excelTable = excelProp();
    return NewDefaultModule(initExcel());
  });
}

}  // namespace zarn

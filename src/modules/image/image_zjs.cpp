// The members of the image object: bounds, toFile and the in-place transformations.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "modules/image/image.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/string.h"

namespace zarn::image {

namespace {

// Implements what scripts can do with an image object: read its bounds, save it, transform it, or
// try an encoding. Most members check their arguments first, then fetch the raster through Need,
// so a bad argument is reported before a missing image. Transformations build a new raster and
// store it in the object only once it exists, which leaves the old image in place when a size is
// refused. They return the same object, so calls can be chained. The format name is separate state
// that only convertFormat changes here.
constexpr std::string_view kNoImage = "图像为空,没有可处理的图像数据";
constexpr std::string_view kToFileArgs = "参数错误, 提供输出文件路径";
constexpr std::string_view kToFilePathType = "文件路径参数应为字符串类型";
constexpr std::string_view kCreateOutput = "创建输出文件失败:";
constexpr std::string_view kSaveFailed = "保存图像失败:";
constexpr std::string_view kResizeArgs = "参数错误";
constexpr std::string_view kFormatArgs = "参数错误, 需要提供输出格式";
constexpr std::string_view kFormatType = "第一个参数应为字符串类型，表示输出格式";
constexpr std::string_view kFormatUnsupported = "不支持的图像格式:";
constexpr std::string_view kTempFailed = "创建临时文件失败:";
constexpr std::string_view kTempFailedWide = "创建临时文件失败：";
constexpr std::string_view kCropArgs = "参数错误, 需要提供x, y, width和height";
constexpr std::string_view kRotateArgs = "参数错误, 需要提供旋转角度";
constexpr std::string_view kRotateType = "角度应为数字类型";
constexpr std::string_view kRotateAngle = "不支持的旋转角度";
constexpr std::string_view kFlipArgs = "参数错误, 需要提供翻转方向";
constexpr std::string_view kFlipType = "翻转方向应为字符串类型";
constexpr std::string_view kFlipDirection = "不支持的翻转方向";
constexpr std::string_view kQualityArgs = "参数错误, 需要提供质量值";
constexpr std::string_view kQualityRange = "质量值应为 0 到 100 之间的数字";
constexpr std::string_view kJpgSaveFailed = "保存调整质量后的图像失败:";
constexpr std::string_view kPngLevelType = "压缩等级应为字符串类型";
constexpr std::string_view kPngSaveFailed = "保存优化后的PNG图像失败:";

// The cast is unchecked: self must be an ImgFile, the type whose property table lists these
// members.
ImgFile* Self(Value self) { return static_cast<ImgFile*>(self.AsCell()); }

// Throws on an empty image, so callers can use the result without a null check.
Raster* Need(ImgFile* img, Context* ctx) {
  if (!img->raster) ThrowTypeError(kNoImage, ctx);
  return img->raster;
}

// A size or coordinate from a script number: truncated, and kept far enough inside the
// 64-bit range that sums and negations cannot overflow (the raster limits refuse it later).
int64_t Coord(double d) {
  // Must come before the clamp: fmin and fmax ignore a NaN operand, so it would otherwise come out
  // as 4.0e15 instead of 0.
  if (std::isnan(d)) return 0;
  constexpr double kFar = 4.0e15;
  // Clamping before the cast matters because converting an out-of-range double to an integer is
  // undefined. So -7.9 gives -7 and 1e300 gives 4.0e15; two such limits add up to 8.0e15, far
  // below the 64-bit maximum.
  return static_cast<int64_t>(std::trunc(std::fmax(-kFar, std::fmin(kFar, d))));
}

[[noreturn]] void TooLarge(const std::string& err, Context* ctx) { ThrowTypeError(std::string(kTooLarge) + err, ctx); }

// Failure shows only in err, so it must be empty on entry and tested afterwards. The loop
// continues after a short write from the first unwritten byte and retries when a signal
// interrupts.
void WriteAll(int fd, const std::string& data, std::string& err) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::string("write: ") + std::strerror(errno);
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Encodes into a scratch file of the temporary folder that is removed again at once: the
// encoder's failures surface exactly as when writing a real file.
template <class EncodeFn>
void ScratchEncode(EncodeFn encode, std::string_view tempMsg, std::string_view saveMsg, Context* ctx) {
  // An empty TMPDIR counts as unset.
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/temp_imageXXXXXX";
  // mkstemp overwrites the six X characters in place, so tmpl then holds the real name that the
  // unlink below needs.
  int fd = mkstemp(tmpl.data());
  if (fd < 0) ThrowTypeError(std::string(tempMsg) + "open " + tmpl + ": " + std::strerror(errno), ctx);
  std::string data, err;
  bool ok = encode(data, err);
  if (ok) WriteAll(fd, data, err);
  ::close(fd);
  ::unlink(tmpl.c_str());
  // Thrown only after the close and unlink, since a throw leaves the function and would otherwise
  // leave the descriptor and the file behind. The err test catches write failures, which do not
  // change ok.
  if (!ok || !err.empty()) ThrowTypeError(std::string(saveMsg) + err, ctx);
}

// Works on an empty image too, giving 0, 0 and an empty format instead of throwing.
Value Bounds(Value self, Context*) {
  ImgFile* img = Self(self);
  // Loaded once, so that width and height come from the same raster even if another thread
  // replaces it in between.
  Raster* r = img->raster;
  DefaultObject* o = NewDefaultObject("image.img.bounds");
  o->AddProperty("width", Value::Number(r ? r->w : 0));
  o->AddProperty("height", Value::Number(r ? r->h : 0));
  String* format = img->format;
  o->AddProperty("format", format ? Value(format) : Value(String::Empty()));
  return o;
}

Value ToFile(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kToFileArgs, ctx);
  if (!args[0].IsString()) ThrowSyntaxError(kToFilePathType, ctx);
  Raster* r = Need(Self(self), ctx);
  std::string path(args[0].AsString()->view());
  int fd;
  do {
    // The file is opened before anything is encoded, so a bad path is reported as a creation
    // failure. The mode 0666 is narrowed by the process umask.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowTypeError(std::string(kCreateOutput) + "open " + path + ": " + std::strerror(errno), ctx);
  std::string data, err;
  bool ok = EncodeJpeg(r, 75, data, err);
  if (ok) WriteAll(fd, data, err);
  ::close(fd);
  if (!ok || !err.empty()) ThrowTypeError(std::string(kSaveFailed) + err, ctx);
  return Value::Bool(true);
}

Value Resize(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kResizeArgs, ctx);
  ImgFile* img = Self(self);
  // Null means "keep the current size" for that side alone. On an 800 by 600 image, -400 and null
  // give 400 by 600.
  auto dim = [&](Value v, std::string_view msg) -> std::optional<int64_t> {
    if (v.IsNull()) return std::nullopt;
    if (!v.IsNumber()) ThrowSyntaxError(msg, ctx);
    return Coord(v.AsNumber());
  };
  std::optional<int64_t> w = dim(args[0], "width 应为 数字类型");
  std::optional<int64_t> h = dim(args[1], "height 应为 数字类型");
  Raster* r = Need(img, ctx);
  // A negative size spans the same rectangle as its positive counterpart.
  int64_t nw = w ? std::llabs(*w) : r->w, nh = h ? std::llabs(*h) : r->h;
  std::string err;
  Raster* out = Scale(r, nw, nh, Filter::ApproxBilinear, err);
  if (!out) TooLarge(err, ctx);
  img->raster = out;
  return self;
}

// The encoding is only a trial whose bytes are discarded; the pixels stay as they are and success
// changes just the format name.
Value ConvertFormat(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kFormatArgs, ctx);
  if (!args[0].IsString()) ThrowSyntaxError(kFormatType, ctx);
  String* format = args[0].AsString();
  std::string_view f = format->view();
  // The comparison is exact and case-sensitive, so "PNG" is refused.
  if (f != "bmp" && f != "jpg" && f != "jpeg" && f != "png") ThrowTypeError(std::string(kFormatUnsupported) + std::string(f), ctx);
  ImgFile* img = Self(self);
  Raster* r = Need(img, ctx);
  ScratchEncode(
      [&](std::string& out, std::string& err) {
        if (f == "bmp") return EncodeBmp(r, out, err);
        if (f == "png") return EncodePng(r, PngLevel::Default, out, err);
        return EncodeJpeg(r, 75, out, err);
      },
      kTempFailed, kSaveFailed, ctx);
  // Reached only if the trial succeeded, as ScratchEncode throws otherwise. The name is kept as
  // the script wrote it, so "jpg" is not turned into "jpeg".
  img->format = format;
  return self;
}

Value CropImage(Value self, Args args, Context* ctx) {
  if (args.size() < 4) ThrowSyntaxError(kCropArgs, ctx);
  static constexpr std::string_view kTypes[] = {"x 应为数字类型", "y 应为数字类型", "width 应为数字类型",
                                                "height 应为数字类型"};
  int64_t v[4];
  for (int i = 0; i < 4; i++) {
    if (!args[i].IsNumber()) ThrowSyntaxError(kTypes[i], ctx);
    v[i] = Coord(args[i].AsNumber());
  }
  ImgFile* img = Self(self);
  Raster* r = Need(img, ctx);
  std::string err;
  // Crop takes two corners, not a size: x 10, y 20, width 100, height 50 become 10, 20, 110, 70.
  // Coord's limits keep these sums from overflowing.
  Raster* out = Crop(r, v[0], v[1], v[0] + v[2], v[1] + v[3], err);
  if (!out) TooLarge(err, ctx);
  img->raster = out;
  return self;
}

Value RotateImage(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kRotateArgs, ctx);
  if (!args[0].IsNumber()) ThrowSyntaxError(kRotateType, ctx);
  double a = args[0].AsNumber();
  // Only these three exact values pass, so 0, 360, -90 and 90.5 are refused and the cast to int
  // below loses nothing.
  if (a != 90 && a != 180 && a != 270) ThrowSyntaxError(kRotateAngle, ctx);
  ImgFile* img = Self(self);
  Raster* r = Need(img, ctx);
  std::string err;
  Raster* out = Rotate(r, static_cast<int>(a), err);
  if (!out) TooLarge(err, ctx);
  img->raster = out;
  return self;
}

Value FlipImage(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kFlipArgs, ctx);
  if (!args[0].IsString()) ThrowSyntaxError(kFlipType, ctx);
  std::string_view d = args[0].AsString()->view();
  // Any other word is refused here, so the comparison passed to Flip can treat "not horizontal" as
  // vertical.
  if (d != "horizontal" && d != "vertical") ThrowSyntaxError(kFlipDirection, ctx);
  ImgFile* img = Self(self);
  Raster* r = Need(img, ctx);
  std::string err;
  Raster* out = Flip(r, d == "horizontal", err);
  if (!out) TooLarge(err, ctx);
  img->raster = out;
  return self;
}

// NaN fails both comparisons and is refused. On false, q may be unset or out of range, so callers
// must not use it.
bool QualityValue(Value v, double& q) {
  if (!v.IsNumber()) return false;
  q = v.AsNumber();
  return q >= 0 && q <= 100;
}

Value CompressJPG(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kQualityArgs, ctx);
  double q;
  if (!QualityValue(args[0], q)) ThrowSyntaxError(kQualityRange);
  Raster* r = Need(Self(self), ctx);
  // Fractions are cut off, so 79.9 encodes at 79; the range check has already kept the value
  // within 0 to 100.
  int quality = static_cast<int>(q);
  // The object keeps its raster and format: the encoded bytes go no further than the scratch file,
  // and the call serves to surface encoder and write errors.
  ScratchEncode([&](std::string& out, std::string& err) { return EncodeJpeg(r, quality, out, err); }, kTempFailedWide,
                kJpgSaveFailed, ctx);
  return self;
}

Value CompressPNG(Value self, Args args, Context* ctx) {
  // Stays in force when the argument is absent or is a word other than the three below; only a
  // non-string argument is an error.
  PngLevel level = PngLevel::Default;
  if (!args.empty()) {
    if (!args[0].IsString()) ThrowSyntaxError(kPngLevelType, ctx);
    std::string_view l = args[0].AsString()->view();
    if (l == "no") level = PngLevel::None;
    if (l == "best") level = PngLevel::Best;
    if (l == "speed") level = PngLevel::Speed;
  }
  Raster* r = Need(Self(self), ctx);
  ScratchEncode([&](std::string& out, std::string& err) { return EncodePng(r, level, out, err); }, kTempFailedWide,
                kPngSaveFailed, ctx);
  return self;
}

Value CompressSize(Value self, Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kQualityArgs, ctx);
  double v;
  // Fractions are accepted and kept here, unlike in CompressJPG, because v stays a double.
  if (!QualityValue(args[0], v)) ThrowSyntaxError(kQualityRange, ctx);
  ImgFile* img = Self(self);
  Raster* r = Need(img, ctx);
  std::string err;
  Raster* out = Scale(r, Coord(r->w * v), Coord(r->h * v), Filter::Bilinear, err);
  if (!out) TooLarge(err, ctx);
  img->raster = out;
  return self;
}

const PropertyTable* imageProp() {
  // Built once, on the first lookup, and shared by every image object; C++ makes that
  // initialisation happen once even with several threads. The table therefore holds no per-image
  // state, and members find their image through self.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();
    // A getter, so scripts read bounds without calling it, and each read builds a fresh object
    // that later changes to the image do not alter.
    p->AddGetter("bounds", Bounds);
    p->AddMethod("toFile", ToFile);
    p->AddMethod("resize", Resize);
    p->AddMethod("convertFormat", ConvertFormat);
    p->AddMethod("crop", CropImage);
    p->AddMethod("rotate", RotateImage);
    p->AddMethod("flip", FlipImage);
    p->AddMethod("compressJPG", CompressJPG);
    p->AddMethod("compressPNG", CompressPNG);
    p->AddMethod("compressSize", CompressSize);
    return p;
  }();
  return t;
}

}  // namespace

const PropertyTable* ImgFile::GetLocalProperties() const { return imageProp(); }

}  // namespace zarn::image

// Registration of the native module "image" and its module-level members.
#include "modules/image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn::image {

namespace {

// Gives scripts the module's four functions: make an empty image, open one from disk, and encode
// or decode QR codes. Opening runs ReadFile, then DecodeOriented, and only when both succeed is an
// ImgFile created and filled, so a script does not receive a half-loaded object. The helpers
// report failure through err strings, and OpenImage alone turns those into script errors.
constexpr std::string_view kNoFileName = "参数错误,缺少文件名";
constexpr std::string_view kOpenFailed = "打开图像文件失败:";
constexpr std::string_view kDecodeFailed = "解码图像文件失败:";
// Compressed files larger than this are refused before reading: no image within the raster
// limits needs more.
constexpr off_t kMaxFileSize = off_t{1} << 30;

// The raster stays null, so members that need pixels throw while bounds reports zeros.
Value CreateImage(DefaultFunction*, Args, Context*) { return GcNew<ImgFile>(); }

Value OpenImage(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kNoFileName, ctx);
  std::string path(ToString(args[0], ctx)->view());
  std::string data, err;
  bool opened = false;
  bool read = ReadFile(path, data, err, opened);
  // A failure after opening, such as a directory or an oversized file, is reported as a decoding
  // failure; only a failed open reaches the printed line below.
  if (!read && opened) ThrowTypeError(std::string(kDecodeFailed) + err, ctx);
  if (!read) {
    std::string line = "Error:  " + err + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ThrowTypeError(std::string(kOpenFailed) + err, ctx);
  }
  std::string format;
  Raster* r = DecodeOriented(data, format, err);
  if (!r) ThrowTypeError(std::string(kDecodeFailed) + err, ctx);
  ImgFile* img = GcNew<ImgFile>();
  img->raster = r;
  img->format = String::New(format);
  return img;
}

Value Encode(DefaultFunction*, Args args, Context* ctx) { return QrcodeEncode(args, ctx); }
Value DecodeQr(DefaultFunction*, Args args, Context* ctx) { return QrcodeDecode(args, ctx); }

DefaultFunction* Fn(std::string_view name, NativeFn f) { return GcNew<DefaultFunction>(Intern(name), f); }

}  // namespace

// Appends to out and sets opened only to true, so callers pass an empty string and false.
bool ReadFile(const std::string& path, std::string& out, std::string& err, bool& opened) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  opened = true;
  struct stat st;
  bool ok = true;
  // Rejects a large regular file before reading any of it. Pipes, and files that grow meanwhile,
  // are caught by the running total in the loop.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxFileSize) {
    err = "read " + path + ": file too large";
    ok = false;
  }
  char buf[64 * 1024];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = "read " + path + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize)) {
      err = "read " + path + ": file too large";
      ok = false;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

Raster* DecodeOriented(std::string_view data, std::string& format, std::string& err) {
  Raster* r = Decode(data, format, err);
  if (!r || format != "jpeg") return r;
  // Initialised once, at the first JPEG; the result, including a failure message, then holds for
  // the life of the process. Other formats return earlier and do not need the library.
  static const std::string missing = OpenExifLibrary();
  if (!missing.empty()) {
    err = missing;
    return nullptr;
  }
  int turn = 0;
  // Rotate counts counter-clockwise, hence 270 for a clockwise quarter turn. Other values,
  // including 0 for no tag, leave the raster as decoded.
  switch (ExifOrientation(data)) {
    case 3: turn = 180; break;
    case 6: turn = 270; break;  // stored turned counter-clockwise: a quarter turn clockwise
    case 8: turn = 90; break;
    default: return r;
  }
  // A failed rotation is not an error: the unturned image is returned and the message dropped.
  std::string ignored;
  Raster* turned = Rotate(r, turn, ignored);
  return turned ? turned : r;
}

ZARN_STARTUP(Modules, 10) {
  RegisterModule("image", [] {
    DefaultObject* o = NewDefaultObject("image");
    o->AddProperty("createImage", Fn("createFile", CreateImage));
    o->AddProperty("openImage", Fn("openImage", OpenImage));
    o->AddProperty("qrcodeEncode", Fn("createQrcode", Encode));
    o->AddProperty("qrcodeDecode", Fn("qrcodeDecode", DecodeQr));
    return NewDefaultModule(o);
  });
}

}  // namespace zarn::image

// The member `fs` of "core".
#include "modules/core/fs/fs.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "modules/core/core_member.h"
#include "modules/core/fs/device_info.h"
#include "modules/core/fs/file.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn {

namespace {

// Gives scripts file and folder operations built directly on system calls. Each script function
// checks its argument count, turns its arguments into text, makes the call and raises an error
// naming the operation and path when it fails. CPath stands before most of these calls, because a
// C string would end at an embedded NUL; stat leaves that check to GetFileInfoCrossPlatform. An
// opened descriptor passes straight into a File, which owns it from then on. NewFs gathers the
// functions into the object registered as "fs".
void NeedArgs(Args args, size_t n, Context* ctx) {
  if (args.size() < n) ThrowError("SyntaxError", kArgError, ctx);
}

// The path as a C string; a NUL inside cannot name any file.
std::string CPath(String* p, std::string_view op, Context* ctx) {
  std::string s = p->str();
  if (s.find('\0') != std::string::npos) ThrowError("Error", SysErrorText(op, s, EINVAL), ctx);
  return s;
}

struct OpenFlag {
  std::string_view name;
  int bits;
};
// The bits are combined with OR. O_RDONLY is 0 on Linux, so "readOnly" adds nothing and merely
// states the default.
const OpenFlag kOpenFlags[] = {
    {"readOnly", O_RDONLY}, {"readWrite", O_RDWR}, {"writeOnly", O_WRONLY}, {"create", O_CREAT},
    {"excl", O_EXCL},       {"trunc", O_TRUNC},    {"append", O_APPEND},    {"sync", O_SYNC},
};

// Without an array as second argument the file is opened for reading only. Names that match no
// entry of kOpenFlags are skipped without an error.
Value FsOpenFile(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  String* path = ToString(args[0], ctx);
  int flags = O_RDONLY;
  if (args.size() > 1 && IsKind(args[1], Kind::Array)) {
    for (Value e : args[1].As<Array>()->Snapshot()) {
      std::string_view name = ToString(e.IsEmpty() ? Value::Undefined() : e, ctx)->view();
      for (const OpenFlag& f : kOpenFlags) {
        if (f.name == name) flags |= f.bits;
      }
    }
  }
  std::string p = CPath(path, "open", ctx);
  int fd;
  do {
    // The mode 0644 matters only when "create" makes a new file, and the process umask still
    // reduces it. O_CLOEXEC keeps the descriptor out of programs started later by exec.
    fd = ::open(p.c_str(), flags | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) ThrowError("Error", SysErrorText("open", path->view(), errno), ctx);
  return NativeToFile(fd, path);
}

// stat follows links, so a link to a folder counts as a folder. Any failure, including a missing
// path, reads as false.
bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes the folder and its missing parents, top down; an existing folder is no failure.
void MkdirAll(const std::string& p, Context* ctx) {
  if (IsDir(p)) return;
  std::vector<size_t> ends;  // end of each element
  for (size_t i = 0; i < p.size(); i++) {
    // An element ends at a non-slash character followed by a slash or by the end of the text, so
    // repeated slashes add no elements. For "/a//b" the ends are 2 and 5, giving the prefixes "/a"
    // and "/a//b".
    if (p[i] != '/' && (i + 1 == p.size() || p[i + 1] == '/')) ends.push_back(i + 1);
  }
  for (size_t end : ends) {
    std::string prefix = p.substr(0, end);
    struct stat st;
    if (stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      ThrowError("Error", SysErrorText("mkdir", prefix, ENOTDIR), ctx);
    }
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      // Saved first, because the stat inside IsDir can overwrite errno.
      int err = errno;
      if (IsDir(prefix)) continue;  // made meanwhile by someone else
      ThrowError("Error", SysErrorText("mkdir", prefix, err), ctx);
    }
  }
  // Reached with nothing made when the path has no elements: an empty path skips the loop and
  // fails here with ENOENT.
  if (!IsDir(p)) ThrowError("Error", SysErrorText("mkdir", p, ENOENT), ctx);
}

Value FsMkdir(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  MkdirAll(CPath(ToString(args[0], ctx), "mkdir", ctx), ctx);
  return Value::Undefined();
}

// A path whose last element is "." would name the working folder's contents.
bool EndsWithDot(std::string_view p) {
  return p == "." || (p.size() >= 2 && p.back() == '.' && p[p.size() - 2] == '/');
}

// Removes a file or a whole folder tree. A path that does not exist is no failure, since
// remove_all then reports no error.
Value FsRemove(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  std::string p = CPath(ToString(args[0], ctx), "remove", ctx);
  if (p.empty()) return Value::Undefined();
  if (EndsWithDot(p)) ThrowError("Error", SysErrorText("remove", p, EINVAL), ctx);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // links are removed, never followed
  if (ec) ThrowError("Error", "remove " + p + ": " + ec.message(), ctx);
  return Value::Undefined();
}

// An existing target file is replaced, as rename does on POSIX systems. The error text names both
// paths, separated by a space.
Value FsRename(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 2, ctx);
  std::string from = CPath(ToString(args[0], ctx), "rename", ctx);
  std::string to = CPath(ToString(args[1], ctx), "rename", ctx);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    ThrowError("Error", SysErrorText("rename", from + " " + to, errno), ctx);
  }
  return Value::Undefined();
}

// Device, inode, link and owner numbers go out as text because a double is exact only up to 2^53:
// 9007199254740993 would come back as 9007199254740992. Sizes and times go out as numbers.
Value FsStat(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  String* path = ToString(args[0], ctx);
  FileInfoCrossPlatform info;
  if (int err = GetFileInfoCrossPlatform(path->view(), info)) {
    ThrowError("Error", SysErrorText("stat", path->view(), err), ctx);
  }
  auto text = [](uint64_t v) { return String::New(std::to_string(v)); };
  auto num = [](int64_t v) { return Value::Number(static_cast<double>(v)); };
  Object* o = NewObject();
  o->Set("dev", text(info.Dev));
  o->Set("ino", text(info.Ino));
  o->Set("mode", String::New(FileModeString(info.Mode)));
  o->Set("nlink", text(info.Nlink));
  o->Set("uid", text(info.Uid));
  o->Set("gid", text(info.Gid));
  o->Set("rdev", text(info.Rdev));
  o->Set("size", num(info.Size));
  o->Set("blksize", num(info.Blksize));
  o->Set("blocks", num(info.Blocks));
  o->Set("atimeMs", num(info.AtimeMs));
  o->Set("mtimeMs", num(info.MtimeMs));
  o->Set("ctimeMs", num(info.CtimeMs));
  o->Set("birthtimeMs", num(info.BirthtimeMs));
  return o;
}

Value FsReadDir(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  std::string p = CPath(ToString(args[0], ctx), "open", ctx);
  DIR* d = opendir(p.c_str());
  if (!d) ThrowError("Error", SysErrorText("open", p, errno), ctx);
  std::vector<std::pair<std::string, bool>> entries;
  int err = 0;
  for (;;) {
    // readdir returns null both at the end and on a failure; only an errno that was cleared
    // beforehand tells the two apart.
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not report the type, so it is looked up here. Links are not followed,
    // which matches d_type: a link to a folder has isDir false in both cases.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.emplace_back(std::string(name), dir);
  }
  closedir(d);
  // Raised only after closedir, so the folder handle is released first; err was kept because
  // closedir may change errno.
  if (err) ThrowError("Error", SysErrorText("readdirent", p, err), ctx);
  // readdir gives no useful order. Names compare byte by byte, so "B" comes before "a".
  std::sort(entries.begin(), entries.end());
  static String* const kName = Intern("name");
  static String* const kIsDir = Intern("isDir");
  GcVector<Value> items;
  items.reserve(entries.size());
  for (auto& [name, dir] : entries) {
    Object* o = NewObject();
    o->Set(kName, String::New(name));
    o->Set(kIsDir, Value::Bool(dir));
    items.push_back(o);
  }
  return NativeToArray(items);
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

DefaultObject* NewFs() {
  DefaultObject* o = NewDefaultObject("fs");
  o->AddProperty("openFile", Fn("openFile", FsOpenFile));
  o->AddProperty("mkdir", Fn("mkdir", FsMkdir));
  o->AddProperty("remove", Fn("remove", FsRemove));
  o->AddProperty("rename", Fn("rename", FsRename));
  o->AddProperty("stat", Fn("stat", FsStat));
  o->AddProperty("readDir", Fn("readDir", FsReadDir));
  return o;
}

ZARN_CORE_MEMBER("fs", [] { return Value(NewFs()); });

}  // namespace zarn

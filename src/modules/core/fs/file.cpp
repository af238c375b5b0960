// The File value: reading, writing, status and closing of an open file.
#include "modules/core/fs/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "modules/core/path/path.h"
#include "value/date.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn {

// Carries out reading, writing, status and closing for an open file, with one mutex guarding the
// descriptor against use by several threads. Each operation takes the lock, and a descriptor of -1
// means closed, so it is checked before every system call. Stream operations return their failures
// as status or text, while the script's stat raises an error. NativeToFile is where a raw
// descriptor gets its owner, and either Close or the destructor gives it back.
std::string SysErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += std::strerror(err);
  return out;
}

namespace {

// Has the same shape as SysErrorText, but a file that was closed earlier has no errno to describe,
// so the fixed text stands in its place.
std::string ClosedText(std::string_view op, String* path) {
  std::string out(op);
  out += ' ';
  out += path->view();
  out += ": ";
  out += kFileClosed;
  return out;
}

std::chrono::system_clock::time_point TimePoint(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

Value FileStat(Value self, Args, Context* ctx) {
  File* f = self.As<File>();
  struct stat st;
  // The result is -1 for a closed file, 0 for success and otherwise an errno. Errors are raised
  // only after WithFd has returned, so the lock is no longer held by then.
  int err = f->WithFd([&](int fd) {
    if (fd < 0) return -1;
    return fstat(fd, &st) == 0 ? 0 : errno;
  });
  if (err < 0) ThrowError("Error", ClosedText("stat", f->Path()), ctx);
  if (err > 0) ThrowError("Error", SysErrorText("stat", f->Path()->view(), err), ctx);
  static String* const kIsDir = Intern("isDir");
  static String* const kSize = Intern("size");
  static String* const kName = Intern("name");
  static String* const kFullName = Intern("fullName");
  static String* const kModTime = Intern("modTime");
  Object* o = NewObject();
  o->Set(kIsDir, Value::Bool(S_ISDIR(st.st_mode)));
  o->Set(kSize, Value::Number(static_cast<double>(st.st_size)));
  o->Set(kName, String::New(corepath::Base(f->Path()->view())));
  o->Set(kFullName, f->Path());
  o->Set(kModTime, NativeToDate(TimePoint(st.st_mtim)));
  return o;
}

Value FileClose(Value self, Args, Context*) {
  self.As<File>()->Close();  // a failure, such as a second close, is ignored
  return Value::Undefined();
}

// Built on the first call and shared by every File afterwards; the initialization of a local
// static is thread-safe.
const PropertyTable* FileProperties() {
  static const PropertyTable* table = [] {
    auto* t = GcNew<PropertyTable>();
    t->AddMethod("stat", FileStat);
    t->AddGetter("read", IORead);
    t->AddGetter("write", IOWrite);
    t->AddMethod("close", FileClose);
    return t;
  }();
  return table;
}

}  // namespace

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

const PropertyTable* File::GetLocalProperties() const { return FileProperties(); }

IoStatus File::Read(char* buf, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) return IoStatus::Failed(ClosedText("read", path_));
  // Must come before the loop: read returns 0 for an empty buffer too, and that would be reported
  // as the end of the file.
  if (n == 0) return IoStatus::Done(0);
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r > 0) return IoStatus::Done(static_cast<size_t>(r));
    if (r == 0) return IoStatus::End();
    if (errno != EINTR) return IoStatus::Failed(SysErrorText("read", path_->view(), errno));
  }
}

// Repeats until everything is written, since the system may take less than asked. With n = 10 and
// a first write of 4, the next call starts at data + 4 with 6 bytes; if that one fails, the status
// still reports 4 bytes done.
IoStatus File::Write(const char* data, size_t n) {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) return IoStatus::Failed(ClosedText("write", path_));
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, data + done, n - done);
    if (w >= 0) {
      done += static_cast<size_t>(w);
    } else if (errno != EINTR) {
      return IoStatus::Failed(SysErrorText("write", path_->view(), errno), done);
    }
  }
  return IoStatus::Done(done);
}

// Sets fd_ to -1 before the system close, so later operations see a closed file. An interrupted
// close counts as success, and success is an empty string.
std::string File::Close() {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) return ClosedText("close", path_);
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone even when close reports a failure: never close it twice.
  if (::close(fd) != 0 && errno != EINTR) return SysErrorText("close", path_->view(), errno);
  return std::string();
}

File* NativeToFile(int fd, String* path) {
  File* f = GcNew<File>(fd, path);
  GcRegisterDestructor(f);
  return f;
}

}  // namespace zarn

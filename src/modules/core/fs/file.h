#pragma once
// File: an open operating-system file as a script value ("file"), a byte source and sink
// with the path as the script passed it. Other modules stream it (multipart parts, reply
// bodies) through the stream interfaces and take its path from Path().
#include <mutex>
#include <string>

#include "value/cell.h"
#include "value/native.h"
#include "value/stream.h"
#include "value/string.h"

namespace zarn {

class File final : public Cell, public ByteReader, public ByteWriter, public ByteCloser {
 public:
  File(int fd, String* path) : Cell(Kind::Native, kCaps), fd_(fd), path_(path) {}
  // Runs when the collector frees an unreachable file that was never closed.
  ~File() override;

  std::string_view GetName() const override { return "file"; }
  const PropertyTable* GetLocalProperties() const override;

  IoStatus Read(char* buf, size_t n) override;
  IoStatus Write(const char* data, size_t n) override;
  // The failure text of a second close is "close PATH: file already closed".
  std::string Close() override;

  String* Path() const { return path_; }
  // The descriptor under the file's lock, or -1 once closed; f runs while the lock is held
  // so the descriptor cannot be closed (and its number reused) underneath it.
  template <class F>
  auto WithFd(F&& f) {
    std::lock_guard<std::mutex> g(lock_);
    return f(fd_);
  }

  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  std::mutex lock_;
  int fd_;
  String* path_;
};

// Wraps an open descriptor (the File owns it from now on).
File* NativeToFile(int fd, String* path);

// "OP PATH: TEXT" for the current errno, the form of every operating-system failure here.
std::string SysErrorText(std::string_view op, std::string_view path, int err);
inline constexpr std::string_view kFileClosed = "file already closed";

}  // namespace zarn

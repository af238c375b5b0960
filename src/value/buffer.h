#pragma once
// The byte buffer value ("buffer"): a growable byte list with a read offset. Its content
// is the unread bytes; reading takes from the front, writing appends at the end. Like the
// other stream values it has no lock: one buffer is used by one thread at a time.
#include <cstddef>
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/native.h"
#include "value/stream.h"

namespace zarn {

class Buffer final : public Cell, public ByteReader, public ByteWriter {
 public:
  Buffer() : Cell(Kind::Buffer, kCaps) {}
  explicit Buffer(std::string_view bytes);

  // The unread bytes (valid until the next change of the buffer).
  std::string_view Bytes() const { return std::string_view(data_ + begin_, end_ - begin_); }
  size_t Size() const { return end_ - begin_; }
  // False for a buffer that never held bytes (no storage was ever made for it).
  bool HasStorage() const { return data_ != nullptr; }
  void Append(std::string_view bytes);
  // Takes up to n bytes from the front.
  size_t Take(char* out, size_t n);
  // Drops n unread bytes from the front (at most all).
  void Consume(size_t n);
  void Reset() { begin_ = end_ = 0; }
  // Overwrites unread bytes from position pos on; bytes past the end are dropped.
  void Overwrite(size_t pos, std::string_view bytes);

  IoStatus Read(char* buf, size_t n) override;
  IoStatus Write(const char* data, size_t n) override {
    Append(std::string_view(data, n));
    return IoStatus::Done(n);
  }

  std::string_view GetName() const override { return "buffer"; }
  String* ToString(Context* ctx) override;
  double ToNumber() override { return 0; }
  bool ToBool() override { return true; }
  const PropertyTable* GetLocalProperties() const override;
  void MarshalJSON(std::string& out) override { out += "{}"; }
  std::string Binary() override { return std::string(Bytes()); }
  void MarshalBin(std::string& out) const override;

  static constexpr uint32_t kCaps = CapBinary | CapBool | CapLocalProps | CapNumber | CapString |
                                    CapConstant | CapJSON;

 private:
  char* data_ = nullptr;  // collected, unscanned
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

// A new buffer whose content is a copy of the bytes.
Buffer* NewBuffer(std::string_view bytes = {});

// The method table of buffers, in its fixed key order.
const PropertyTable* BufferProperties();

}  // namespace zarn

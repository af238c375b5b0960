// The forms of String: number, console, JSON, constant payload and the iterator.
#include "util/startup.h"
#include "value/constant.h"
#include "value/json.h"
#include "value/number.h"
#include "value/string.h"
#include "value/string_internal.h"

namespace zarn {

double String::ToNumber() {
  if (size_ == 0) return 0;
  return ParseNumberText(view());
}

std::string String::Print(Context*) {
  std::string out;
  out.reserve(size_ + 11);
  out += "\x1b[32m'";
  out += view();
  out += "'\x1b[0m";
  return out;
}

void String::MarshalJSON(std::string& out) { AppendJsonString(out, view()); }

void String::MarshalBin(std::string& out) const {
  PutU8(out, ConstString);
  out += view();
}

namespace {

// Walks whole characters: the index item is the byte position of each code point, so text
// in several-byte characters is never cut into bytes.
class StringIterator final : public Iterator {
 public:
  explicit StringIterator(String* s) : data_(s) {}
  std::string_view GetName() const override { return "array.iterator"; }
  bool Next(Value* items, int& count) override {
    std::string_view v = data_->view();
    if (index_ >= v.size()) {
      items[0] = Value::Undefined();
      items[1] = Value::Undefined();
      count = 2;
      return false;
    }
    size_t len;
    char32_t c = strings::DecodeRune(v, index_, &len);
    items[0] = Value::Number(static_cast<double>(index_));
    // An invalid byte stands for itself, so iteration gives back every byte of the text.
    items[1] = c == strings::kReplacement && len == 1 && static_cast<unsigned char>(v[index_]) >= 0x80
                   ? Value(String::New(v.substr(index_, 1)))
                   : Value(strings::RuneString(c));
    count = 2;
    index_ += len;
    return true;
  }

 private:
  String* data_;
  size_t index_ = 0;
};

Value ReadStringConstant(ByteSource& payload) { return String::New(payload.rest()); }

}  // namespace

Iterator* String::GetIterator() { return GcNew<StringIterator>(this); }

ZARN_STARTUP(Values, 6) { RegisterConstantReader(ConstString, &ReadStringConstant); }

}  // namespace zarn

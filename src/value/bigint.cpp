// Big integers: cells with inline limbs, their forms, the constant reader and toString.
#include "value/bigint.h"

#include <cstring>

#include "util/startup.h"
#include "value/constant.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/native.h"

namespace zarn {

// The sign of size is the sign of the number and its magnitude is the limb count, so -2 asks for
// two limbs. The limbs start out unset; the caller must fill them.
BigInt* BigInt::Allocate(int32_t size) {
  size_t n = static_cast<size_t>(size < 0 ? -size : size);
  // The limbs hold no pointers: one unscanned block.
  void* p = GC_MALLOC_ATOMIC(sizeof(BigInt) + n * sizeof(mp_limb_t));
  if (!p) throw std::bad_alloc();
  return new (p) BigInt(size);
}

BigInt* BigInt::New(mpz_srcptr z) {
  int32_t size = static_cast<int32_t>(z->_mp_size);
  BigInt* b = Allocate(size);
  size_t n = static_cast<size_t>(size < 0 ? -size : size);
  if (n) std::memcpy(b->limbs_, z->_mp_d, n * sizeof(mp_limb_t));
  return b;
}

BigInt* BigInt::FromInt64(int64_t v) {
  static_assert(sizeof(mp_limb_t) == 8);
  if (v == 0) return Allocate(0);
  BigInt* b = Allocate(v < 0 ? -1 : 1);
  // Subtracting as unsigned avoids the overflow of negating INT64_MIN, whose magnitude 2^63 still
  // fits a limb. For -5 the size is -1 and the limb is 5.
  b->limbs_[0] = v < 0 ? static_cast<mp_limb_t>(0) - static_cast<mp_limb_t>(v) : static_cast<mp_limb_t>(v);
  return b;
}

BigInt* BigInt::FromMagnitude(std::string_view bytes) {
  mpz_t z;
  mpz_init(z);
  // Bytes are read most significant first, so 01 00 gives 256; no bytes leave z at 0.
  if (!bytes.empty()) mpz_import(z, bytes.size(), 1, 1, 1, 0, bytes.data());
  BigInt* b = New(z);
  mpz_clear(z);
  return b;
}

BigInt* BigInt::Parse(std::string_view digits, int base) {
  size_t i = 0;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    i = 1;
  }
  if (i >= digits.size()) return nullptr;
  // Digits are checked here because mpz_set_str skips white space and takes a minus of its own,
  // which would let "1 2" or "--5" through.
  for (size_t k = i; k < digits.size(); k++) {
    char c = digits[k];
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : (c >= 'A' && c <= 'Z') ? c - 'A' + 10 : 99;
    if (v >= base) return nullptr;
  }
  std::string s(digits.substr(i));
  mpz_t z;
  mpz_init(z);
  if (mpz_set_str(z, s.c_str(), base) != 0) {
    mpz_clear(z);
    return nullptr;
  }
  if (neg) mpz_neg(z, z);
  BigInt* b = New(z);
  mpz_clear(z);
  return b;
}

bool BigInt::FitsInt64() const {
  if (size_ == 0) return true;
  if (size_ > 1 || size_ < -1) return false;
  mp_limb_t m = limbs_[0];
  // The negative side reaches one further: a magnitude of 2^63 fits with size -1 but not with size
  // 1.
  return size_ > 0 ? m <= static_cast<mp_limb_t>(INT64_MAX) : m <= static_cast<mp_limb_t>(INT64_MAX) + 1;
}

int64_t BigInt::ToInt64() const {
  if (size_ == 0) return 0;
  uint64_t m = limbs_[0];
  // Meant for values that pass FitsInt64; a longer number gives just its lowest limb. A limb of
  // 2^63 with a negative size comes out as INT64_MIN.
  return static_cast<int64_t>(size_ > 0 ? m : uint64_t{0} - m);
}

std::string BigInt::ToDigits(int base) const {
  mpz_t view;
  mpz_srcptr z = View(view);
  // The two extra characters hold a minus sign and the closing NUL. mpz_sizeinbase may also be one
  // too high, so the string is cut at the NUL afterwards.
  std::string s(mpz_sizeinbase(z, base) + 2, '\0');
  mpz_get_str(s.data(), base, z);
  s.resize(std::strlen(s.c_str()));
  return s;
}

std::string BigInt::Magnitude() const {
  size_t n = static_cast<size_t>(size_ < 0 ? -size_ : size_);
  std::string out;
  out.reserve(n * 8);
  bool started = false;
  for (size_t i = n; i-- > 0;) {
    for (int s = 56; s >= 0; s -= 8) {
      uint8_t byte = static_cast<uint8_t>(limbs_[i] >> s);
      // Leading zero bytes are dropped, so 256 gives 01 00 and zero gives an empty string, the
      // form FromMagnitude reads back.
      if (!started && byte == 0) continue;
      started = true;
      out += static_cast<char>(byte);
    }
  }
  return out;
}

String* BigInt::ToString(Context*) { return String::New(ToDigits(10)); }

std::string BigInt::Print(Context*) { return "\x1b[33m" + ToDigits(10) + "n\x1b[0m"; }

void BigInt::MarshalJSON(std::string& out) {
  out += '"';
  out += ToDigits(10);
  out += '"';
}

void BigInt::MarshalBin(std::string& out) const {
  out += static_cast<char>(ConstBigInt);
  out += Magnitude();
}

Value NativeToBigInt(int64_t v) { return BigInt::FromInt64(v); }
Value NativeToBigInt(mpz_srcptr z) { return BigInt::New(z); }

Value NativeToBigInt(std::string_view s) {
  std::string t(s);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // One suffix is dropped, so "12n" and "12N" both give 12; a second n, or "n" alone, fails in
  // Parse and raises the RangeError.
  if (!t.empty() && t.back() == 'n') t.pop_back();
  BigInt* b = BigInt::Parse(t, 10);
  if (!b) Throw(NewError("RangeError", "无法将非int类型的字符串转换为BigInt"));
  return b;
}

namespace {

Value BigIntToStringMethod(Value self, Args args, Context* ctx) {
  BigInt* b = AsBigInt(self);
  if (args.empty()) return String::New(b->ToDigits(10));
  Value a = args[0];
  // A radix that is not a number, undefined included, falls back to 10 instead of failing.
  int64_t radix = a.IsNumber() ? TruncInt64(a.AsNumber()) : 10;
  if (radix < 2 || radix > 36) Throw(NewRangeError("toString() 基数参数必须介于2和36之间", ctx));
  return String::New(b->ToDigits(static_cast<int>(radix)));
}

PropertyTable* BuildBigIntProperties() {
  auto* t = GcNew<PropertyTable>();
  t->AddMethod("toString", BigIntToStringMethod);
  return t;
}

Value ReadBigIntConstant(ByteSource& payload) { return BigInt::FromMagnitude(payload.rest()); }

}  // namespace

const PropertyTable* BigIntProperties() {
  static PropertyTable* table = BuildBigIntProperties();
  return table;
}

const PropertyTable* BigInt::GetLocalProperties() const { return BigIntProperties(); }

ZARN_STARTUP(Values, 5) {
  BigIntProperties();
  RegisterConstantReader(ConstBigInt, ReadBigIntConstant);
}

}  // namespace zarn

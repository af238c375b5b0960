// Character-set conversion through ICU converters, chained with ucnv_convertEx so that
// partial multi-byte sequences at chunk borders carry over to the next chunk.
#include "value/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <cstring>

#include "util/gc.h"

namespace zarn {

namespace {

constexpr size_t kChunk = 4096;
// Counted in UTF-16 units, not bytes: ICU converts from the source charset to UTF-16 and from
// there to the target, and this buffer holds the middle step.
constexpr size_t kPivot = 1024;

// None maps to UTF-8, so decoding with it still runs a strict converter and fails on malformed
// UTF-8.
const char* IcuName(Charset cs) {
  switch (cs) {
    case Charset::Gbk: return "GBK";
    case Charset::Gb18030: return "GB18030";
    case Charset::HzGb2312: return "HZ-GB-2312";
    case Charset::None: break;
  }
  return "UTF-8";
}

std::string ErrorText(UErrorCode e) { return std::string("字符集转换错误: ") + u_errorName(e); }

// A converter that stops at malformed or unmappable input instead of substituting.
UConverter* OpenStrict(const char* name, UErrorCode& e) {
  UConverter* c = ucnv_open(name, &e);
  if (U_FAILURE(e)) return nullptr;
  // ICU converters start out with substituting callbacks, one for each direction. Both are
  // replaced because a converter may stand on either side of a pair.
  ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
  ucnv_setFromUCallBack(c, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
  if (U_FAILURE(e)) {
    // The handle is already open at this point, so it must be closed before the failure is
    // reported.
    ucnv_close(c);
    return nullptr;
  }
  return c;
}

// Owns both handles and closes them in its destructor, so it is passed by reference; a member-wise
// copy would close them twice. `to` is opened only after `from` succeeded, so `error` keeps the
// first failure.
struct ConverterPair {
  UConverter* from = nullptr;
  UConverter* to = nullptr;
  UErrorCode error = U_ZERO_ERROR;
  ConverterPair(const char* fromName, const char* toName) {
    from = OpenStrict(fromName, error);
    if (from) to = OpenStrict(toName, error);
  }
  ~ConverterPair() {
    if (from) ucnv_close(from);
    if (to) ucnv_close(to);
  }
  bool ok() const { return from && to; }
};

// Converts all of `in`, handing each filled output chunk to sink(data, n) (false = stop).
// Returns U_ZERO_ERROR on success, the converter's failure, or U_INTERNAL_PROGRAM_ERROR when
// the sink stopped.
template <class Sink>
UErrorCode ConvertAll(ConverterPair& cp, std::string_view in, Sink sink) {
  char out[kChunk];
  UChar pivot[kPivot];
  UChar* ps = pivot;
  UChar* pt = pivot;
  const char* s = in.data();
  const char* sEnd = in.data() + in.size();
  // `first` is the reset flag. Later passes must keep the converter state and the pivot contents,
  // or output that did not fit in the last chunk would be lost.
  for (bool first = true;; first = false) {
    char* t = out;
    UErrorCode e = U_ZERO_ERROR;
    ucnv_convertEx(cp.to, cp.from, &t, out + kChunk, &s, sEnd, pivot, &ps, &pt, pivot + kPivot, first,
                   true, &e);
    // The sink runs before `e` is examined, so text converted ahead of a fault is still delivered.
    if (t > out && !sink(out, static_cast<size_t>(t - out))) return U_INTERNAL_PROGRAM_ERROR;
    if (e == U_BUFFER_OVERFLOW_ERROR) continue;
    return e;
  }
}

class DecodingReader final : public ByteReader {
 public:
  DecodingReader(Charset cs, ByteReader* src, Value owner)
      : cp_(IcuName(cs), "UTF-8"), src_(src), owner_(owner) {
    // Atomic blocks are not scanned by the collector, which suits these buffers because they hold
    // text and no pointers.
    in_ = static_cast<char*>(GC_MALLOC_ATOMIC(kChunk));
    out_ = static_cast<char*>(GC_MALLOC_ATOMIC(kChunk));
    pivot_ = static_cast<UChar*>(GC_MALLOC_ATOMIC(kPivot * sizeof(UChar)));
    if (!in_ || !out_ || !pivot_) throw std::bad_alloc();
    ps_ = pt_ = pivot_;
    // A failed open does not throw. The reader starts out finished, and the first Read of a
    // non-zero length returns the error.
    if (!cp_.ok()) {
      done_ = true;
      end_ = IoStatus::Failed(ErrorText(cp_.error));
    }
  }

  // Hands out decoded bytes first, then the final status, and only then reads and converts more. A
  // call may return fewer than n bytes, since it never joins two output chunks.
  IoStatus Read(char* buf, size_t n) override {
    if (n == 0) return IoStatus::Done(0);
    for (;;) {
      if (outBegin_ < outEnd_) {
        size_t k = std::min(n, outEnd_ - outBegin_);
        std::memcpy(buf, out_ + outBegin_, k);
        outBegin_ += k;
        return IoStatus::Done(k);
      }
      if (done_) return end_;
      if (inBegin_ == inEnd_ && !srcEnded_) {
        IoStatus st = src_->Read(in_, kChunk);
        inBegin_ = 0;
        // Bytes that arrive together with an end or error status are kept and decoded before that
        // status is returned.
        inEnd_ = std::min(st.n, kChunk);
        if (!st.ok()) {
          srcEnded_ = true;
          end_ = st.code == IoStatus::Eof ? IoStatus::End() : IoStatus::Failed(st.error);
        }
      }
      char* t = out_;
      const char* s = in_ + inBegin_;
      UErrorCode e = U_ZERO_ERROR;
      // srcEnded_ is the flush flag: until the source ends, a character cut in half waits in the
      // converter for its other bytes; afterwards it counts as malformed.
      ucnv_convertEx(cp_.to, cp_.from, &t, out_ + kChunk, &s, in_ + inEnd_, pivot_, &ps_, &pt_,
                     pivot_ + kPivot, false, srcEnded_, &e);
      inBegin_ = static_cast<size_t>(s - in_);
      outBegin_ = 0;
      outEnd_ = static_cast<size_t>(t - out_);
      // The output filled up while text is still pending in the pivot or converter, so the reader
      // must not be marked done, even if the input is used up.
      if (e == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(e)) {
        done_ = true;
        end_ = IoStatus::Failed(ErrorText(e));
        continue;  // the bytes decoded before the fault come first
      }
      if (srcEnded_ && inBegin_ == inEnd_) done_ = true;
    }
  }

 private:
  ConverterPair cp_;
  ByteReader* src_;
  Value owner_;
  char* in_;
  char* out_;
  UChar* pivot_;
  UChar* ps_;
  UChar* pt_;
  size_t inBegin_ = 0, inEnd_ = 0, outBegin_ = 0, outEnd_ = 0;
  bool srcEnded_ = false, done_ = false;
  IoStatus end_;
};

}  // namespace

std::string LowerAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

Charset CharsetByName(std::string_view n) {
  if (n == "gbk") return Charset::Gbk;
  if (n == "gb18030") return Charset::Gb18030;
  if (n == "gb2312") return Charset::HzGb2312;
  return Charset::None;
}

bool DecodeCharset(Charset cs, std::string_view in, std::string& out, std::string& error) {
  ConverterPair cp(IcuName(cs), "UTF-8");
  if (!cp.ok()) {
    error = ErrorText(cp.error);
    return false;
  }
  // Chunks are appended as they come, so after a failure `out` still holds the text decoded before
  // the fault.
  UErrorCode e = ConvertAll(cp, in, [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  });
  if (U_FAILURE(e)) {
    error = ErrorText(e);
    return false;
  }
  return true;
}

std::optional<size_t> EncodeCharsetTo(Charset cs, std::string_view utf8, ByteWriter* w) {
  ConverterPair cp("UTF-8", IcuName(cs));
  if (!cp.ok()) return std::nullopt;
  UErrorCode e = ConvertAll(cp, utf8, [&](const char* p, size_t n) { return w->Write(p, n).ok(); });
  if (U_FAILURE(e)) return std::nullopt;
  // This counts UTF-8 input, not bytes written: one Chinese character of three UTF-8 bytes returns
  // 3 although GBK stores it in two.
  return utf8.size();
}

ByteReader* NewDecodingReader(Charset cs, ByteReader* src, Value owner) {
  auto* r = GcNew<DecodingReader>(cs, src, owner);
  // The collector does not run destructors by itself; without this registration the ICU converters
  // would stay open.
  GcRegisterDestructor(r);
  return r;
}

}  // namespace zarn

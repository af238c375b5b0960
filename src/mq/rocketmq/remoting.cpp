// Frames, properties, stored messages and signatures of the remoting protocol.
#include "mq/rocketmq/remoting.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstdio>

#include "value/charset.h"

namespace zarn::rocketmq {

namespace {

using Json = nlohmann::ordered_json;

// Translates between in-memory structures and the big-endian wire format: command frames with a
// JSON header, delimited property strings and stored message records. The put helpers append
// integers to a string, and In reads them back with bounds checks. Signing and inflating work on
// the same data: Sign must run once a command's ext fields and body are final and before
// EncodeCommand, because the signature travels as an ext field.
void put32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
void put64(std::string& out, uint64_t v) {
  put32(out, uint32_t(v >> 32));
  put32(out, uint32_t(v));
}
void put16(std::string& out, uint16_t v) {
  char b[2] = {char(v >> 8), char(v)};
  out.append(b, 2);
}

// Bounds-checked reader whose failure is sticky: after one short read, later reads return zero or
// an empty string. Decoders can therefore read a run of fields and test ok once at the end. p must
// never exceed d.size(), or the subtraction in need would wrap.
struct In {
  std::string_view d;
  size_t p = 0;
  bool ok = true;
  bool need(size_t n) {
    if (!ok || d.size() - p < n) ok = false;
    return ok;
  }
  uint64_t num(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | uint8_t(d[p + i]);
    p += n;
    return v;
  }
  int32_t i32() { return int32_t(uint32_t(num(4))); }
  int64_t i64() { return int64_t(num(8)); }
  std::string bytes(size_t n) {
    if (!need(n)) return {};
    std::string s(d.substr(p, n));
    p += n;
    return s;
  }
};

}  // namespace

std::string EncodeCommand(const Command& c) {
  Json h;
  h["code"] = c.code;
  h["language"] = c.language;
  h["version"] = c.version;
  h["opaque"] = c.opaque;
  h["flag"] = c.flag;
  if (!c.remark.empty()) h["remark"] = c.remark;
  if (!c.ext.empty()) {
    Json ext = Json::object();
    for (const auto& [k, v] : c.ext) ext[k] = v;
    h["extFields"] = ext;
  }
  h["serializeTypeCurrentRPC"] = "JSON";
  // Invalid UTF-8 in a string is replaced rather than making dump throw.
  std::string header = h.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(8 + header.size() + c.body.size());
  // The length word does not count itself: a 100-byte header and a 20-byte body give 124, in a
  // buffer of 128 bytes.
  put32(out, uint32_t(4 + header.size() + c.body.size()));
  // The top byte stays zero, which DecodeCommand requires as the mark of a JSON header; the low 24
  // bits carry the header length.
  put32(out, uint32_t(header.size()) & 0xffffff);
  out += header;
  out += c.body;
  return out;
}

// Expects the frame without its leading length word, as the reader thread passes it. c is left
// untouched on failure, since it is reset only after the header has parsed.
bool DecodeCommand(std::string_view frame, Command& c, std::string& error) {
  In in{frame};
  uint32_t mark = uint32_t(in.num(4));
  if (!in.ok) {
    error = "frame too short";
    return false;
  }
  if ((mark >> 24) != 0) {
    error = "unsupported header serialisation " + std::to_string(mark >> 24);
    return false;
  }
  size_t len = mark & 0xffffff;
  // The subtraction cannot wrap, because reading mark has already proved that 4 bytes are present.
  if (len > frame.size() - 4) {
    error = "header length beyond the frame";
    return false;
  }
  Json h;
  try {
    h = Json::parse(frame.substr(4, len));
  } catch (const Json::exception& e) {
    error = std::string("bad header: ") + e.what();
    return false;
  }
  if (!h.is_object()) {
    error = "bad header: not an object";
    return false;
  }
  // A missing or non-integer field reads as 0.
  auto num = [&](const char* k) -> int32_t {
    auto it = h.find(k);
    return it != h.end() && it->is_number_integer() ? it->get<int32_t>() : 0;
  };
  c = Command{};
  c.code = num("code");
  c.version = num("version");
  c.opaque = num("opaque");
  c.flag = num("flag");
  if (auto it = h.find("language"); it != h.end() && it->is_string()) c.language = it->get<std::string>();
  if (auto it = h.find("remark"); it != h.end() && it->is_string()) c.remark = it->get<std::string>();
  if (auto it = h.find("extFields"); it != h.end() && it->is_object()) {
    // Values that are not strings are kept as their JSON text, so the number 5 becomes "5" and
    // true becomes "true".
    for (auto e = it->begin(); e != it->end(); ++e) c.ext[e.key()] = e->is_string() ? e->get<std::string>() : e->dump();
  }
  c.body = std::string(frame.substr(4 + len));
  return true;
}

// Each pair is written as key, 0x01, value, 0x02, including the last one. Nothing is escaped, so
// keys and values must not contain these two bytes.
std::string EncodeProperties(const std::vector<std::pair<std::string, std::string>>& props) {
  std::string s;
  for (const auto& [k, v] : props) {
    s += k;
    s += '\x01';
    s += v;
    s += '\x02';
  }
  return s;
}

// Accepts a last item without its 0x02 terminator and skips items lacking 0x01. When a key
// repeats, the later value wins.
std::map<std::string, std::string> DecodeProperties(std::string_view text) {
  std::map<std::string, std::string> m;
  while (!text.empty()) {
    size_t end = text.find('\x02');
    std::string_view item = text.substr(0, end);
    size_t sep = item.find('\x01');
    if (sep != std::string_view::npos) m[std::string(item.substr(0, sep))] = std::string(item.substr(sep + 1));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return m;
}

// Field order and widths must match DecodeStoredMessages. The fixed fields take 91 bytes, so topic
// "T" with body "hi" and no properties gives 94.
std::string EncodeStoredMessage(const StoredMessage& m) {
  std::string b;
  put32(b, 0);  // total size, filled below
  put32(b, kMessageMagic);
  put32(b, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.body.data()), uInt(m.body.size()))) & 0x7fffffff);
  put32(b, uint32_t(m.queueId));
  put32(b, uint32_t(m.flag));
  put64(b, uint64_t(m.queueOffset));
  put64(b, uint64_t(m.commitLogOffset));
  put32(b, uint32_t(m.sysFlag));
  put64(b, uint64_t(m.bornTimestamp));
  // The host fields are written 8 bytes wide; a value of another size is replaced by zeros to keep
  // later fields aligned.
  b += m.bornHost.size() == 8 ? m.bornHost : std::string(8, '\0');
  put64(b, uint64_t(m.storeTimestamp));
  b += m.storeHost.size() == 8 ? m.storeHost : std::string(8, '\0');
  put32(b, uint32_t(m.reconsumeTimes));
  put64(b, uint64_t(m.preparedTransactionOffset));
  put32(b, uint32_t(m.body.size()));
  b += m.body;
  b += char(uint8_t(m.topic.size()));
  b += m.topic.substr(0, 255);
  put16(b, uint16_t(m.properties.size()));
  b += m.properties;
  // The total counts its own 4 bytes, unlike the length word of a command frame.
  uint32_t n = uint32_t(b.size());
  b[0] = char(n >> 24);
  b[1] = char(n >> 16);
  b[2] = char(n >> 8);
  b[3] = char(n);
  return b;
}

// Reads records laid end to end and appends them to out without clearing it. On failure, the
// records decoded before the bad one remain there.
bool DecodeStoredMessages(std::string_view data, std::vector<StoredMessage>& out, std::string& error) {
  while (!data.empty()) {
    In in{data};
    uint32_t total = uint32_t(in.num(4));
    // A total of at least 4 keeps the read position inside the view when it is narrowed to this
    // record below.
    if (!in.ok || total < 4 || total > data.size()) {
      error = "message length beyond the data";
      return false;
    }
    in.d = data.substr(0, total);
    if (uint32_t(in.num(4)) != kMessageMagic) {
      error = "not a stored message";
      return false;
    }
    StoredMessage m;
    in.num(4);  // body CRC
    m.queueId = in.i32();
    m.flag = in.i32();
    m.queueOffset = in.i64();
    m.commitLogOffset = in.i64();
    m.sysFlag = in.i32();
    m.bornTimestamp = in.i64();
    // IPv6 hosts (sysFlag bits 0x10 0000 and 0x20 0000) carry 16 address bytes.
    m.bornHost = in.bytes((m.sysFlag & 0x100000) ? 20 : 8);
    m.storeTimestamp = in.i64();
    m.storeHost = in.bytes((m.sysFlag & 0x200000) ? 20 : 8);
    m.reconsumeTimes = in.i32();
    m.preparedTransactionOffset = in.i64();
    // Going through uint32_t turns a negative length into a huge one, which the bounds check
    // rejects.
    m.body = in.bytes(size_t(uint32_t(in.i32())));
    m.topic = in.bytes(size_t(in.num(1)));
    m.properties = in.bytes(size_t(in.num(2)));
    if (!in.ok) {
      error = "stored message cut short";
      return false;
    }
    out.push_back(std::move(m));
    // Advancing by the declared total also steps over any bytes left after the properties.
    data.remove_prefix(total);
  }
  return true;
}

// Eight host bytes followed by the 8-byte offset give 32 upper-case hex digits; offset 255 ends in
// "00000000000000FF". A host of another size counts as zeros.
std::string OffsetMessageId(const std::string& storeHost, int64_t commitLogOffset) {
  std::string raw = storeHost.size() == 8 ? storeHost : std::string(8, '\0');
  put64(raw, uint64_t(commitLogOffset));
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char ch : raw) {
    s += hex[ch >> 4];
    s += hex[ch & 15];
  }
  return s;
}

// HMAC-SHA1 over the ext values, without their names, in the iteration order of ext, followed by
// the body. The 20-byte digest becomes 28 Base64 characters.
std::string Signature(const Command& c, const std::string& secretKey) {
  std::string content;
  for (const auto& [k, v] : c.ext) {
    if (k != "Signature") content += v;
  }
  content += c.body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), secretKey.data(), int(secretKey.size()), reinterpret_cast<const unsigned char*>(content.data()),
       content.size(), mac, &n);
  return codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// AccessKey is set first because its value is part of the signed content. The opaque number and
// flags are not, so Connection can still set them after signing.
void Sign(Command& c, const std::string& accessKey, const std::string& secretKey) {
  c.ext.erase("Signature");
  c.ext["AccessKey"] = accessKey;
  c.ext["Signature"] = Signature(c, secretKey);
}

// Expects a complete zlib stream; empty or truncated input returns false. out may hold partial
// data after a failure.
bool Inflate(std::string_view in, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  out.clear();
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return false;
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Caps the expanded size, since a small input can inflate to a very large output.
    if (out.size() > kMaxFrame * 4) {
      inflateEnd(&z);
      return false;
    }
  } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace zarn::rocketmq

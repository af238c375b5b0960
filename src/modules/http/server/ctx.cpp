// The `ctx` and `request` objects of one request, the body decoding and the reply that is
// written from a ctx after the chain.
#include <nlohmann/json.hpp>

#include "engine/function.h"
#include "log/log.h"
#include "modules/http/server/server.h"
#include "objects/map/map.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/json.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn::http {

namespace {

using FieldList = std::vector<std::pair<std::string, std::string>>;

// ---- multipart

struct Part {
  std::string name, filename;
  // A view into the request's body, not a copy, so a Part must not outlive that body or a change
  // to it. The names are owned strings because paramOf unescapes them.
  std::string_view data;
};

std::string paramOf(std::string_view header, std::string_view key) {
  // key="value" or key=value inside a header value; the first match.
  size_t i = 0;
  while ((i = header.find(key, i)) != std::string_view::npos) {
    // The key may also turn up inside a longer word. In form-data; filename="a.txt" a search for
    // "name" hits the tail of "filename", where the character before it is 'e', so the hit is
    // passed over.
    bool start = i == 0 || header[i - 1] == ';' || header[i - 1] == ' ';
    size_t eq = i + key.size();
    if (start && eq < header.size() && header[eq] == '=') {
      size_t v = eq + 1;
      if (v < header.size() && header[v] == '"') {
        std::string out;
        // Quoted values may hold semicolons. A backslash is dropped and the character after it
        // kept, so "a\"b" yields a"b. Without a closing quote the value runs to the end of the
        // header.
        for (size_t k = v + 1; k < header.size() && header[k] != '"'; k++) {
          if (header[k] == '\\' && k + 1 < header.size()) k++;
          out += header[k];
        }
        return out;
      }
      size_t end = header.find(';', v);
      std::string_view s = header.substr(v, end == std::string_view::npos ? std::string_view::npos : end - v);
      while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
      return std::string(s);
    }
    i = eq;
  }
  return "";
}

// Splits a multipart body; false with the failure's text.
bool parseMultipart(const HttpRequest& req, std::vector<Part>& parts, std::string& err) {
  // The original text is kept beside the lowered copy because a boundary is case-sensitive and
  // must match the body byte for byte; only the media type is compared in lower case.
  std::string type = req.Header("Content-Type");
  std::string lower = type;
  for (auto& c : lower) c = std::tolower(static_cast<unsigned char>(c));
  if (lower.rfind("multipart/", 0) != 0) {
    err = "request Content-Type isn't multipart/form-data";
    return false;
  }
  std::string boundary = paramOf(type, "boundary");
  if (boundary.empty()) {
    err = "no multipart boundary param in Content-Type";
    return false;
  }
  std::string_view body = req.body;
  std::string delim = "--" + boundary;
  // Text ahead of the first delimiter is skipped, as multipart allows a preamble there.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) {
    err = "multipart: NextPart: EOF";
    return false;
  }
  pos += delim.size();
  for (;;) {
    // At the top of each round pos stands just behind a delimiter: "--" closes the body, a line
    // end opens another part. pos is at most body.size(), so substr cannot throw, and a body cut
    // off here gives a short view that fails the second test.
    if (body.substr(pos, 2) == "--") return true;
    if (body.substr(pos, 2) != "\r\n") {
      err = "multipart: NextPart: bad boundary";
      return false;
    }
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) {
      err = "multipart: NextPart: EOF";
      return false;
    }
    std::string_view head = body.substr(pos, headEnd - pos);
    Part p;
    size_t i = 0;
    // The last header line has no line end of its own, since head stops before the blank line.
    // There j becomes head.size(), and i = j + 2 then ends the loop.
    while (i <= head.size()) {
      size_t j = head.find("\r\n", i);
      if (j == std::string_view::npos) j = head.size();
      std::string_view line = head.substr(i, j - i);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string n(line.substr(0, colon));
        for (auto& c : n) c = std::tolower(static_cast<unsigned char>(c));
        if (n == "content-disposition") {
          std::string_view v = line.substr(colon + 1);
          p.name = paramOf(v, "name");
          p.filename = paramOf(v, "filename");
        }
      }
      i = j + 2;
    }
    size_t dataStart = headEnd + 4;
    // The line end before a delimiter belongs to the delimiter, not to the data: with boundary X,
    // "abc\r\n--X" gives the three bytes "abc". A file may therefore contain or end in line ends
    // of its own.
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) {
      err = "multipart: NextPart: EOF";
      return false;
    }
    p.data = body.substr(dataStart, next - dataStart);
    // A part without a name is left out of the result, but the walk goes on behind it.
    if (!p.name.empty()) parts.push_back(p);
    pos = next + 2 + delim.size();
  }
}

// name -> String, or Array of Strings when the name came more than once.
Object* fieldsObject(const FieldList& fields) {
  Object* o = NewObject();
  for (auto& [k, v] : fields) {
    String* key = String::New(k);
    Value old = o->Find(key);
    if (old.IsEmpty()) {
      o->Set(key, String::New(v));
    } else if (old.IsCell() && old.AsCell()->kind() == Kind::Array) {
      static_cast<Array*>(old.AsCell())->Push(String::New(v));
    } else {
      // The second value turns the single String into an Array that starts with the first one. For
      // a=1, a=2, a=3 the property goes from "1" to ["1","2"], and the branch above then appends
      // "3".
      Array* a = NewArray();
      a->Push(old);
      a->Push(String::New(v));
      o->Set(key, a);
    }
  }
  return o;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The first matching Content-Type decides the form, and types that match nothing end up as a
// reader over the raw bytes. rq->rc must be set; Request::GetUserProperty checks that before
// calling and keeps the result.
Value decodeBody(Request* rq, Context* ctx) {
  RequestCtx& rc = *rq->rc;
  const HttpRequest& r = rc.req;
  std::string type = r.Header("Content-Type");
  if (type.find("application/json") != std::string::npos) {
    // The parser throws on empty input, so an empty body is answered with null before it is
    // reached.
    if (r.body.empty()) return Value::Null();
    try {
      return NativeToJs(nlohmann::json::parse(r.body));
    } catch (const nlohmann::json::exception& e) {
      JsError(e.what(), ctx);
      return Value::Null();
    }
  }
  if (startsWith(type, "multipart/form-data")) {
    std::vector<Part> parts;
    std::string err;
    if (!parseMultipart(r, parts, err)) ThrowError("Error", err, ctx);
    FieldList fields;
    for (auto& p : parts) {
      // Files are left out here; a script gets them through multipartFiles.
      if (p.filename.empty()) fields.emplace_back(p.name, std::string(p.data));
    }
    // This tests parts, not fields: an upload of files alone yields an object without fields,
    // while a body with no named part yields undefined.
    if (parts.empty()) return Value::Undefined();
    return fieldsObject(fields);
  }
  if (type == "application/x-www-form-urlencoded") {
    FieldList fields = ParseQuery(r.body);
    // The query's pairs follow the body's, so a=1 in the body and a=2 in the query give a =
    // ["1","2"].
    for (auto& kv : ParseQuery(r.RawQuery())) fields.push_back(std::move(kv));
    if (fields.empty()) return Value::Undefined();
    return fieldsObject(fields);
  }
  if (startsWith(type, "text/")) return String::New(r.body);
  Buffer* b = NewBuffer(r.body);
  return NativeToReader(b, b);
}

// ---- request header object

Request* hookRequest(Object* o) { return static_cast<Request*>(o->HookData()); }

// Writes a script's header change through to the request itself, as text, so that later readers of
// req.headers see it, the reverse proxy among them. The returned pair keeps v in its own type.
std::pair<String*, Value> headerSet(Object* self, String* name, Value v, Context* ctx) {
  Request* rq = hookRequest(self);
  if (rq && rq->rc) rq->rc->req.SetHeader(name->view(), ToString(v, ctx)->view());
  return {name, v};
}

void headerDelete(Object* self, String* name, Context*) {
  Request* rq = hookRequest(self);
  if (rq && rq->rc) rq->rc->req.DelHeader(name->view());
}

// Builds a new object at each call, with rq as the hooks' data so that changes find their request.
// The caller must have checked rq->rc.
Object* toHeader(Request* rq) {
  Object* o = NewHookedObject(headerSet, headerDelete, rq);
  for (auto& [k, v] : rq->rc->req.headers) {
    String* key = String::New(k);
    Value old = o->Find(key);
    if (old.IsEmpty()) {
      o->Set(key, String::New(v));
    } else if (old.IsCell() && old.AsCell()->kind() == Kind::Array) {
      static_cast<Array*>(old.AsCell())->Push(String::New(v));
    } else {
      Array* a = NewArray();
      a->Push(old);
      a->Push(String::New(v));
      o->Set(key, a);
    }
  }
  return o;
}

Object* queryObject(const HttpRequest& r) {
  Object* o = NewObject();
  for (auto& [k, v] : ParseQuery(r.RawQuery())) {
    String* key = String::New(k);
    Value old = o->Find(key);
    if (old.IsEmpty()) o->Set(key, String::New(v));
    else o->Set(key, String::New(std::string(old.AsString()->view()) + "," + v));
  }
  return o;
}

Object* paramObject(const RequestCtx& rc) {
  Object* o = NewObject();
  for (auto& [k, v] : rc.params) o->Set(String::New(k), String::New(v));
  return o;
}

// Parses the body again at each call and runs the callback once per file with field name, file
// name, size and a reader. Returns 500 when the request has ended or the body does not parse,
// undefined when there are no named parts, and otherwise 0.
Value mMultipartFiles(Value selfV, Args args, Context* ctx) {
  Request* rq = static_cast<Request*>(selfV.AsCell());
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  if (!rq->rc) return Value::Number(500);
  std::vector<Part> parts;
  std::string err;
  if (!parseMultipart(rq->rc->req, parts, err)) return Value::Number(500);
  Function* fn = ToFunction(args[0], ctx);
  if (parts.empty()) return Value::Undefined();
  for (auto& p : parts) {
    if (p.filename.empty()) continue;
    Buffer* b = NewBuffer(p.data);
    Value cbArgs[] = {String::New(p.name), String::New(p.filename), Value::Number(static_cast<double>(p.data.size())),
                      NativeToReader(b, b)};
    RunFunction(ctx, fn, cbArgs);
  }
  return Value::Number(0);
}

// ---- ctx members

Ctx* asCtx(Value v) { return static_cast<Ctx*>(v.AsCell()); }

Value gRequest(Value v, Context*) { return asCtx(v)->request; }
Value gStatus(Value v, Context*) { return asCtx(v)->status; }
Value gHeader(Value v, Context*) { return asCtx(v)->HeaderMap(); }
Value gBody(Value v, Context*) { return asCtx(v)->body; }
Value gAttr(Value v, Context*) { return asCtx(v)->AttrMap(); }
Value gRemoteAddr(Value v, Context*) {
  Ctx* c = asCtx(v);
  return String::New(c->rc ? c->rc->req.remoteAddr : "");
}
Value gRouter(Value v, Context*) {
  Value r = asCtx(v)->router;
  // An empty Value marks "not set" inside the native code; a script gets undefined instead.
  return r.IsEmpty() ? Value::Undefined() : r;
}
Value mResponseWriter(Value v, Args, Context*) { return NativeToWriter(asCtx(v), v); }
Value mNext(Value v, Args, Context*) {
  Ctx* c = asCtx(v);
  if (c->rc) c->rc->Next();
  return Value::Undefined();
}

const PropertyTable* ctxProp() {
  // Built once, on first use, and shared by every Ctx; the language guards the initialisation of a
  // function's static against concurrent first calls.
  static PropertyTable* t = [] {
    auto* p = GcNew<PropertyTable>();  // held by a static slot, which the collector scans
    p->AddGetter("request", gRequest);
    p->AddGetter("status", gStatus);
    p->AddGetter("header", gHeader);
    p->AddGetter("body", gBody);
    p->AddGetter("attr", gAttr);
    p->AddGetter("remoteAddr", gRemoteAddr);
    p->AddGetter("router", gRouter);
    p->AddMethod("responseWriter", mResponseWriter);
    p->AddMethod("next", mNext);
    return p;
  }();
  return t;
}

// JSON as the reply writes it: one line end after the value; < > & already escaped by the
// value's JSON form.
std::string escapeJson(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

// Values that WriteResponse sends as plain text rather than JSON: the string hi goes out without
// quotes.
bool isBasic(Value v) {
  if (v.IsNull() || v.IsBool() || v.IsNumber() || v.IsString()) return true;
  if (!v.IsCell()) return false;
  Kind k = v.AsCell()->kind();
  return k == Kind::BigInt || k == Kind::RegExp;
}

}  // namespace

// ---- Ctx

const PropertyTable* Ctx::GetLocalProperties() const { return ctxProp(); }

// Two threads reading one ctx's map for the first time at once may each make one; one wins.
Map* Ctx::lazyMap(std::atomic<Map*>& slot) {
  Map* m = slot.load(std::memory_order_acquire);
  if (m) return m;
  Map* made = NewMap();
  // When another thread was first, the failed exchange loads its map into m, and that one is
  // returned. The weak form could fail with the slot still null and return null.
  return slot.compare_exchange_strong(m, made, std::memory_order_acq_rel) ? made : m;
}

void Ctx::SetUserProperty(String* name, Value v, Context* ctx) {
  std::string_view n = name->view();
  if (n == "body") {
    body = v;
    return;
  }
  if (n == "status") {
    if (!v.IsNumber()) ThrowError("Error", kArgTypeError, ctx);
    // Only the type is checked here; WriteResponse checks the range when it applies the status.
    status = v;
    return;
  }
  ThrowError("Error", std::string(kNoProperty) + std::string(n), ctx);
}

IoStatus Ctx::Write(const char* data, size_t n) {
  if (!rc) return IoStatus::Failed("http: request has ended");
  std::string err;
  if (!rc->reply.Write(std::string_view(data, n), err)) return IoStatus::Failed(err);
  return IoStatus::Done(n);
}

Ctx* NewCtx(RequestCtx& rc) {
  Ctx* c = GcNew<Ctx>();
  // Neither object owns rc. The members take a null rc to mean that the request has ended, so both
  // pointers must be cleared before the RequestCtx goes away.
  c->rc = &rc;
  Request* rq = GcNew<Request>();
  rq->rc = &rc;
  c->request = rq;
  c->status = Value::Number(200);
  c->body = String::Empty();
  return c;
}

Ctx* GetCtx(RequestCtx& rc) {
  // One Ctx serves the whole request, so its handlers share status, body and maps.
  if (rc.ctx.IsEmpty()) rc.ctx = NewCtx(rc);
  Ctx* c = static_cast<Ctx*>(rc.ctx.AsCell());
  // The router may become known after the ctx was made, so each call looks again; once set, it is
  // not replaced here.
  if (c->router.IsEmpty() && !rc.routerParam.IsEmpty()) c->router = rc.routerParam;
  return c;
}

// ---- Request

Value Request::GetUserProperty(String* name, Context* ctx) {
  if (!rc) return Value::Undefined();
  std::string_view n = name->view();
  const HttpRequest& r = rc->req;
  if (n == "url") return String::New(r.target);
  if (n == "method") return String::New(r.method);
  if (n == "proto") return String::New(r.Proto());
  if (n == "header") return toHeader(this);
  if (n == "query") return queryObject(r);
  if (n == "param") return paramObject(*rc);
  if (n == "body") {
    if (body.IsEmpty()) {
      Value b;
      try {
        b = decodeBody(this, ctx);
      } catch (const ScriptException&) {
        // A text body that failed to read caches undefined; a multipart failure caches
        // nothing.
        throw;
      }
      // Null and undefined are not empty, so they are cached too. Later reads return the same
      // value, even if Content-Type has changed since, and a reader is not rewound.
      body = b;
    }
    return body;
  }
  if (n == "multipartFiles") return NewBoundMethod(Intern("multipartFiles"), mMultipartFiles, this);
  return Value::Undefined();
}

void Request::SetUserProperty(String* name, Value v, Context* ctx) {
  // Other names are ignored without an error. The new target is also what the reverse proxy
  // forwards.
  if (name->view() != "url") return;
  String* s = zarn::ToString(v, ctx);
  if (rc) rc->req.target = std::string(s->view());
}

std::string Request::Print(Context* ctx) {
  Object* o = NewObject();
  for (const char* k : {"method", "url", "proto", "header", "query", "param", "body", "multipartFiles"}) {
    // Goes through the normal getters, so printing decodes and caches the body and can throw as
    // reading it does.
    o->Set(k, GetUserProperty(Intern(k), ctx));
  }
  return JsToPrint(o, "", ctx);
}

// ---- reply

std::string StatusJson(int status) { return "{\"code\":" + std::to_string(status) + "}\n"; }

std::string FailureJson(std::string_view message) {
  std::string out = "{\"code\":500,\"message\":";
  std::string m;
  AppendJsonString(m, message);
  out += escapeJson(std::move(m));
  out += "}\n";
  return out;
}

void WriteJsonBody(RequestCtx& rc, std::string_view json) {
  if (rc.reply.Hijacked()) return;  // an upgraded connection takes no reply
  rc.reply.SetHeader("Content-Type", "application/json; charset=utf-8");
  std::string err;
  if (!rc.reply.Write(json, err)) ThrowTypeError(err);
}

void WriteResponse(RequestCtx& rc, Ctx* c, Context* ctx) {
  // replyDone is set once the reverse proxy has written the whole reply; adding the ctx's headers
  // and body would corrupt it.
  if (rc.ws || rc.replyDone) return;
  // Every header is checked before any is applied, so a refused one leaves the reply as it was.
  std::vector<std::pair<std::string, std::string>> headers;
  // The slot is read directly because HeaderMap() would make a map for a ctx whose headers were
  // never touched.
  if (Map* headerMap = c->header.load(std::memory_order_acquire)) {
    for (auto& [k, v] : headerMap->Entries()) {
      std::string name(jsToString(k)->view());
      String* value = ToString(v, ctx);
      // A header that would split the reply is refused, never sent.
      if (!ValidHeaderName(name) || !ValidHeaderValue(value->view())) ThrowError("Error", kArgError, ctx);
      headers.emplace_back(std::move(name), value->view());
    }
  }
  for (auto& [name, value] : headers) {
    // An empty value is the way to remove a header already set on the reply.
    if (value.empty()) rc.reply.DelHeader(name);
    else rc.reply.AddHeader(name, value);
  }
  if (c->status.IsNumber()) {
    double s = c->status.AsNumber();
    // The cast cuts off fractions, so 404.7 sends 404. For 99, 1000 or NaN the test fails and the
    // reply keeps the status it had.
    if (s >= 100 && s <= 999) rc.reply.SetStatus(static_cast<int>(s));
  }
  Value b = c->body;
  std::string err;
  bool ok = true;
  // Headers and status have been applied by now, so a reply without a body still carries them.
  if (b.IsEmpty() || b.IsUndefined()) return;
  if (isBasic(b)) {
    ok = rc.reply.Write(jsToString(b)->view(), err);
  } else if (b.IsCell() && b.AsCell()->kind() == Kind::Buffer) {
    ok = rc.reply.Write(static_cast<Buffer*>(b.AsCell())->Bytes(), err);
  } else if (ByteReader* r = AsByteReader(b)) {
    char chunk[16384];
    for (;;) {
      IoStatus st = r->Read(chunk, sizeof chunk);
      // Bytes are written before the code is looked at, since a read may deliver its last bytes
      // together with Eof or Fail.
      if (st.n > 0 && !rc.reply.Write(std::string_view(chunk, st.n), err)) {
        ok = false;
        break;
      }
      if (st.code == IoStatus::Eof) break;
      if (st.code == IoStatus::Fail) {
        ok = false;
        err = st.error;
        break;
      }
    }
  } else {
    std::string j;
    if (b.IsCell() && b.AsCell()->kind() == Kind::Error) {
      AppendJson(j, b);
      j = escapeJson(std::move(j));
    } else {
      j = JsToJson(b);
    }
    j += '\n';
    WriteJsonBody(rc, j);
  }
  // Part of the body may already have gone out, so a failed write or read is logged, not thrown.
  // The JSON branch differs: WriteJsonBody throws by itself.
  if (!ok) LogLine(LogLevel::Error, err);
}

}  // namespace zarn::http

// The reply written from a ctx (body forms, header order and refusal, status), the ctx
// property rules, the router's matching order, static-folder confinement and the text
// helpers of the HTTP layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modules/http/server/framework.h"
#include "modules/http/server/server.h"
#include "objects/map/map.h"
#include "value/buffer.h"
#include "value/error.h"
#include "value/object.h"
#include "value/stream.h"
#include "value/string.h"

namespace zarn::http {
namespace {

// Stands in for a connection: everything the reply writes is collected in out, and reading ends at
// once. No request is ever parsed from it, so the tests fill in rc.req themselves.
class MemTransport final : public Transport {
 public:
  std::string out;
  size_t ReadSome(char*, size_t, std::string& err) override {
    err = "EOF";
    return 0;
  }
  bool WriteAll(const char* d, size_t n, std::string&) override {
    out.append(d, n);
    return true;
  }
  void Shutdown() override {}
  std::string RemoteAddr() const override { return "127.0.0.1"; }
  bool WaitReadable(int) override { return false; }
};

// The head keeps the line end of its last header, so a search for "Name: value\r\n" works for that
// header too.
struct Served {
  std::string head, body;
};

// Runs the reply step for a ctx prepared by `prepare` and splits what went out.
template <class F>
Served reply(F prepare, std::string method = "GET") {
  MemTransport t;
  RequestCtx rc(&t);
  rc.req.method = method;
  Ctx* c = GetCtx(rc);
  prepare(rc, c);
  // WriteResponse turns the ctx into a reply, and Finish completes it. The output is split only
  // after Finish, when nothing is held back any more.
  WriteResponse(rc, c, nullptr);
  std::string err;
  EXPECT_TRUE(rc.reply.Finish(err)) << err;
  size_t split = t.out.find("\r\n\r\n");
  // The blank line is found as two line ends in a row. For "A: 1\r\n\r\nhi" split is 4, so the
  // head takes 6 characters and the body starts at 8.
  return {t.out.substr(0, split + 2), t.out.substr(split + 4)};
}

// Goes through the same property setter as PropertyRules below, so the ctx rules apply to these
// bodies too.
void setBody(Ctx* c, Value v) { c->SetUserProperty(Intern("body"), v, nullptr); }

TEST(HttpReply, BodyForms) {
  // The length is given because the literal alone would end at its zero byte.
  Buffer* bin = NewBuffer(std::string("a\0b", 3));
  Object* obj = NewObject();
  obj->Set("a", Value::Number(1));
  obj->Set("s", String::New("<&>"));
  struct Case {
    const char* name;
    Value body;
    std::string want;
    std::string type;  // expected Content-Type, empty: none
  } cases[] = {
      {"number", Value::Number(5), "5", "text/plain; charset=utf-8"},
      {"null", Value::Null(), "null", "text/plain; charset=utf-8"},
      {"boolean", Value::Bool(true), "true", "text/plain; charset=utf-8"},
      {"text", String::New("héllo"), "héllo", "text/plain; charset=utf-8"},
      {"empty text", String::Empty(), "", ""},
      {"undefined", Value::Undefined(), "", ""},
      {"buffer", bin, std::string("a\0b", 3), "application/octet-stream"},
      {"reader", NativeToReader(NewBuffer("streamed"), Value()), "streamed", "text/plain; charset=utf-8"},
      {"object", obj, "{\"a\":1,\"s\":\"\\u003c\\u0026\\u003e\"}\n", "application/json; charset=utf-8"},
      {"error", NewError("Error", "bad <x>"), "{\"Name\":\"Error\",\"Message\":\"bad \\u003cx\\u003e\"}\n",
       "application/json; charset=utf-8"},
  };
  for (auto& k : cases) {
    Served s = reply([&](RequestCtx&, Ctx* c) { setBody(c, k.body); });
    EXPECT_EQ(s.body, k.want) << k.name;
    // The length counts bytes, not characters: "héllo" has five characters and needs 6. For JSON
    // it includes the closing newline. An empty body still gets a length of 0.
    EXPECT_NE(s.head.find("Content-Length: " + std::to_string(k.want.size()) + "\r\n"), std::string::npos) << k.name;
    if (k.type.empty()) EXPECT_EQ(s.head.find("Content-Type"), std::string::npos) << k.name << s.head;
    else EXPECT_NE(s.head.find("Content-Type: " + k.type + "\r\n"), std::string::npos) << k.name << s.head;
  }
  EXPECT_EQ(bin->Size(), 3u) << "the buffer is not consumed";
}

TEST(HttpReply, HeadersInInsertionOrderAndStatus) {
  // Headers added to the reply itself come first, then those of the header map in the order they
  // were set. The names are put in canonical form, so x-zeta goes out as X-Zeta.
  Served s = reply([](RequestCtx& rc, Ctx* c) {
    rc.reply.AddHeader("Vary", "Origin");
    rc.reply.AddHeader("X-Gone", "1");
    c->HeaderMap()->Set(String::New("x-zeta"), String::New("z"));
    c->HeaderMap()->Set(String::New("X-Alpha"), Value::Number(1));
    // An empty value removes the header, even though it was added to the reply and not through the
    // map.
    c->HeaderMap()->Set(String::New("X-Gone"), String::Empty());
    c->HeaderMap()->Set(String::New("Content-Type"), String::New("text/csv"));
    // The fraction is cut off, not rounded: 201.7 is sent as 201.
    c->SetUserProperty(Intern("status"), Value::Number(201.7), nullptr);
    setBody(c, String::New("a,b"));
  });
  EXPECT_EQ(s.head,
            "HTTP/1.1 201 Created\r\nVary: Origin\r\nX-Zeta: z\r\nX-Alpha: 1\r\nContent-Type: text/csv\r\n"
            "Content-Length: 3\r\n");
  // The JSON writer replaces a Content-Type given in header.
  Served j = reply([](RequestCtx&, Ctx* c) {
    c->HeaderMap()->Set(String::New("Content-Type"), String::New("text/csv"));
    setBody(c, NewObject());
  });
  EXPECT_NE(j.head.find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos) << j.head;
  EXPECT_EQ(j.head.find("text/csv"), std::string::npos);
  // HEAD keeps the length and sends no body.
  Served h = reply([](RequestCtx&, Ctx* c) { setBody(c, String::New("abc")); }, "HEAD");
  EXPECT_NE(h.head.find("Content-Length: 3\r\n"), std::string::npos);
  EXPECT_EQ(h.body, "");
}

TEST(HttpReply, RefusedHeaders) {
  // A line break in a value would end the header early and let the rest pass as a header of its
  // own, here a Set-Cookie. A space or colon in the name would break the "Name: value" line, so
  // these throw as well.
  for (auto [name, value] : {std::pair<const char*, const char*>{"X-A", "1\r\nSet-Cookie: x=1"}, {"X-A", "a\nb"},
                             {"Bad Name", "v"}, {"X:Y", "v"}}) {
    // Each case gets a new ctx, as a header left in the map would make the next case throw for the
    // wrong reason.
    MemTransport t;
    RequestCtx rc(&t);
    rc.req.method = "GET";
    Ctx* c = GetCtx(rc);
    c->HeaderMap()->Set(String::New(name), String::New(value));
    EXPECT_THROW(WriteResponse(rc, c, nullptr), ScriptException) << name << " " << value;
  }
  MemTransport t;
  RequestCtx rc(&t);
  Ctx* c = GetCtx(rc);
  c->HeaderMap()->Set(String::New("X-Obj"), NewObject());
  EXPECT_THROW(WriteResponse(rc, c, nullptr), ScriptException) << "a value without a text form";
}

TEST(HttpCtx, PropertyRules) {
  MemTransport t;
  RequestCtx rc(&t);
  Ctx* c = GetCtx(rc);
  EXPECT_EQ(GetCtx(rc), c) << "one ctx per request";
  EXPECT_EQ(c->status.AsNumber(), 200);
  EXPECT_TRUE(c->body.IsString() && c->body.AsString()->size() == 0);
  try {
    c->SetUserProperty(Intern("header"), Value::Number(1), nullptr);
    FAIL();
  } catch (const ScriptException& e) {
    // The cast relies on the thrown value being an Error cell; the message names the property that
    // was refused.
    EXPECT_EQ(static_cast<Error*>(e.value().AsCell())->Message()->view(), "没有属性header");
  }
  // Text is not converted to a number, even when it looks like one.
  EXPECT_THROW(c->SetUserProperty(Intern("status"), String::New("404"), nullptr), ScriptException);
  EXPECT_EQ(c->status.AsNumber(), 200) << "status unchanged";
}

TEST(HttpReply, LargeBodiesAreChunked) {
  MemTransport t;
  RequestCtx rc(&t);
  rc.req.method = "GET";
  // Larger than two reply buffers, so the body cannot wait in one piece until its length is known.
  // That is when the reply has to switch to chunks.
  std::string big(kReplyBufferBytes * 2 + 10, 'x');
  std::string err;
  ASSERT_TRUE(rc.reply.Write(big, err));
  ASSERT_TRUE(rc.reply.Finish(err));
  EXPECT_NE(t.out.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  // A chunk of size zero and an empty line end the body.
  EXPECT_EQ(t.out.substr(t.out.size() - 5), "0\r\n\r\n");
  // Decode the chunks back.
  size_t p = t.out.find("\r\n\r\n") + 4;
  std::string body;
  for (;;) {
    size_t eol = t.out.find("\r\n", p);
    // Each chunk is its size in hex, a line end, the data and another line end. With "a\r\n" at p
    // = 0, eol is 1 and n is 10, so the data starts at 3 and the next chunk at 1 + 2 + 10 + 2 =
    // 15.
    size_t n = std::stoul(t.out.substr(p, eol - p), nullptr, 16);
    if (n == 0) break;
    body += t.out.substr(eol + 2, n);
    p = eol + 2 + n + 2;
  }
  EXPECT_EQ(body, big);
}

TEST(HttpRouter, MatchOrderAndParameters) {
  Router r;
  // Each handler leaves its own number in the reply status, so running the matched list shows
  // which route was chosen.
  auto tag = [](int n) { return HandlerList{[n](RequestCtx& rc) { rc.reply.status = n; }}; };
  r.Add("GET", "/users/:id", tag(1));
  r.Add("GET", "/users/me", tag(2));
  r.Add("GET", "/files/*path", tag(3));
  // The same path as the first route, but for any method. GET /users/7 still gives 1, so a route
  // for the exact method goes first, and POST falls back to 4. GET /users/me gives 2 although
  // /users/:id was added earlier: a literal segment beats a parameter whatever the order of
  // adding.
  r.Add("ANY", "/users/:id", tag(4));
  r.Add("GET", "/", tag(5));
  struct Case {
    const char* method;
    const char* path;
    int want;  // 0: no route
    const char* param;
  } cases[] = {
      {"GET", "/users/7", 1, "id=7"},    {"GET", "/users/me", 2, ""},      {"POST", "/users/7", 4, "id=7"},
      {"GET", "/users", 0, ""},          {"GET", "/users/7/x", 0, ""},     {"GET", "/files/a/b.txt", 3, "path=/a/b.txt"},
      {"GET", "/files/", 3, "path=/"},   {"GET", "/", 5, ""},              {"DELETE", "/files/a", 0, ""},
  };
  for (auto& k : cases) {
    std::vector<std::pair<std::string, std::string>> params;
    const HandlerList* h = r.Match(k.method, k.path, params);
    MemTransport t;
    RequestCtx rc(&t);
    if (h) (*h)[0](rc);
    EXPECT_EQ(h ? rc.reply.status : 0, k.want) << k.method << " " << k.path;
    std::string got;
    // A catch-all value keeps its leading slash, so /files/a/b.txt gives path=/a/b.txt. A named
    // parameter holds just its segment and does not reach over a slash, which is why /users/7/x
    // has no route.
    for (auto& [n, v] : params) got += n + "=" + v;
    if (h) {
      EXPECT_EQ(got, k.param) << k.path;
    }
  }
}

TEST(HttpStatic, StaysInsideItsRoot) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's folder.
  fs::path base = fs::temp_directory_path() / ("zarn-http-static-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root" / "sub");
  std::ofstream(base / "root" / "a.txt") << "inside";
  std::ofstream(base / "root" / "sub" / "index.html") << "<p>index</p>";
  std::ofstream(base / "secret.txt") << "outside";
  // The link sits inside the root but its target does not. A check of the path text alone would
  // let it through, so the target has to be resolved before the file is served.
  fs::create_symlink(base / "secret.txt", base / "root" / "link.txt");
  struct Case {
    const char* rel;
    const char* want;  // nullptr: not served
  } cases[] = {
      {"/a.txt", "inside"},   {"/sub/", "<p>index</p>"},  {"/sub", "<p>index</p>"}, {"/../secret.txt", nullptr},
      {"/sub/../../secret.txt", nullptr}, {"/link.txt", nullptr}, {"/missing", nullptr}, {"/./a.txt", "inside"},
  };
  for (auto& k : cases) {
    MemTransport t;
    RequestCtx rc(&t);
    rc.req.method = "GET";
    bool ok = ServeStaticFile(rc, (base / "root").string(), k.rel);
    std::string err;
    // Finished even when nothing was served, so that the search below sees all that could have
    // gone out.
    rc.reply.Finish(err);
    EXPECT_EQ(ok, k.want != nullptr) << k.rel;
    if (k.want) {
      EXPECT_EQ(t.out.substr(t.out.find("\r\n\r\n") + 4), k.want) << k.rel;
    }
    EXPECT_EQ(t.out.find("outside"), std::string::npos) << k.rel;
  }
  fs::remove_all(base);
}

TEST(HttpText, Helpers) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-REQUEST-id"), "X-Request-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  // A percent sign without two hex digits stays as it stands, also at the end of the text. The
  // plus becomes a space only when the flag is set.
  EXPECT_EQ(UrlDecode("a%20b+c%zz%4", true), "a b c%zz%4");
  EXPECT_EQ(UrlDecode("a+b", false), "a+b");
  auto q = ParseQuery("x=1&x=2&&y&z=%41+b");
  // A repeated name keeps both entries, the empty piece between the two ampersands is dropped, and
  // y without an equals sign still counts: x, x, y, z.
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "2");
  EXPECT_EQ(q[2].first, "y");
  EXPECT_EQ(q[3].second, "A b");
  EXPECT_EQ(FailureJson("a\"<"), "{\"code\":500,\"message\":\"a\\\"\\u003c\"}\n");
  EXPECT_EQ(StatusJson(404), "{\"code\":404}\n");
}

}  // namespace
}  // namespace zarn::http

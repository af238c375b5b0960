// The native module "email": `create` makes a client for one SMTP account, its `send`
// delivers one plain-text message per call over a connection of its own (libcurl).
//
// Safety: the PLAIN credentials go only over TLS (STARTTLS required) unless the server is
// the local machine, and only to a server whose name is the account's host; no header value
// may carry a line break; nothing of the exchange (credentials included) is logged.
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/curl_handle.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn {

namespace {

constexpr std::string_view kSendFailed = "邮件发送失败";

// One server account; fixed once made.
struct Email {
  String* smtpHost;
  String* smtpPort;
  String* smtpUser;
  String* smtpPass;
};

// Concatenation by appending (the operator+ chains trip a false -Wrestrict in GCC 12).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  size_t n = 0;
  for (std::string_view p : parts) n += p.size();
  out.reserve(n);
  for (std::string_view p : parts) out.append(p);
  return out;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsLocal(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The host part of "host:port", "[v6]:port" or a bare host.
std::string_view HostPart(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    return close == std::string_view::npos ? addr : addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return addr;  // none, or a bare v6 address
  return addr.substr(0, colon);
}

// SMTP wants CRLF line ends; a lone CR or LF in the body becomes one, so that no bare line
// feed can end the data early on a lenient server. Dot-stuffing is libcurl's.
std::string NormaliseBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 16);
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < body.size() && body[i + 1] == '\n') i++;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
  bool authenticated = false;  // a 235 reply to AUTH was seen
};

// Runs after the greeting and authentication, before MAIL FROM: a server that offered no
// AUTH (which libcurl would skip) gets no envelope and no message.
int BeforeMail(void* p, char*, char*, int, int) {
  return static_cast<Upload*>(p)->authenticated ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t ReadMessage(char* buf, size_t size, size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  if (!u->authenticated) return CURL_READFUNC_ABORT;
  size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

// Watches the server's replies only; what the client sends (the credentials) is never read.
int WatchReplies(CURL*, curl_infotype type, char* data, size_t size, void* p) {
  if (type == CURLINFO_HEADER_IN && size >= 4 && std::memcmp(data, "235", 3) == 0 && (data[3] == ' ' || data[3] == '-')) {
    static_cast<Upload*>(p)->authenticated = true;
  }
  return 0;
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The exchange; false on any failure.
bool Deliver(const Email* e, const std::string& message, const GcVector<String*>& to) {
  std::string_view host = e->smtpHost->view(), port = e->smtpPort->view(), user = e->smtpUser->view();
  std::string addr = port.empty() ? std::string(host) : Join({host, ":", port});
  // PLAIN is only offered to the server the account names.
  if (HostPart(addr) != host) return false;
  if (HasLineBreak(user) || to.empty()) return false;
  for (String* r : to) {
    if (HasLineBreak(r->view())) return false;
  }
  std::string url = !port.empty() && host.find(':') != std::string_view::npos ? Join({"smtp://[", host, "]:", port})
                                                                              : Join({"smtp://", addr});
  CURL* curl = NewCurlHandle();
  if (!curl) return false;
  Upload up{message};
  curl_slist* rcpt = nullptr;
  for (String* r : to) rcpt = curl_slist_append(rcpt, Join({"<", r->view(), ">"}).c_str());
  std::string from = Join({"<", user, ">"});
  std::string pass(e->smtpPass->view());
  std::string userName(user);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Credentials travel in the clear only to the local machine.
  curl_easy_setopt(curl, CURLOPT_USE_SSL, IsLocal(host) ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_USERNAME, userName.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, pass.c_str());
  curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(curl, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(curl, CURLOPT_READDATA, &up);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);  // feeds WatchReplies; nothing is printed
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, WatchReplies);
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &up);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, BeforeMail);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &up);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(curl);  // sends QUIT
  // Wipe the password copy before its memory goes back to the allocator.
  volatile char* p = pass.data();
  for (size_t i = 0; i < pass.size(); i++) p[i] = 0;
  return rc == CURLE_OK && up.authenticated;
}

Value Send(DefaultFunction* self, Args args, Context* ctx) {
  if (args.size() < 4) ThrowSyntaxError(kArgError, ctx);
  const Email* e = static_cast<const Email*>(self->Data());
  Array* list = ToArray(args[3], ctx);
  GcVector<String*> to;
  for (Value v : list->Snapshot()) {
    to.push_back(ToString(v.IsEmpty() ? Value::Undefined() : v, ctx));
  }
  std::string_view name = ToString(args[0], ctx)->view();
  std::string_view subject = ToString(args[1], ctx)->view();
  std::string_view body = ToString(args[2], ctx)->view();
  // A line break in a header value would start a header of the caller's choosing.
  if (HasLineBreak(name) || HasLineBreak(subject)) ThrowError("Error", kSendFailed, ctx);
  std::string message =
      Join({"From: ", name, "<", e->smtpUser->view(), ">\r\n", "Subject: ", subject, "\r\n\r\n", NormaliseBody(body), "\r\n"});
  if (!Deliver(e, message, to)) ThrowError("Error", kSendFailed, ctx);
  return Value::Undefined();
}

Value Create(DefaultFunction*, Args args, Context* ctx) {
  if (args.size() != 4) ThrowError("Error", kArgError, ctx);
  Email* e = GcNew<Email>();
  e->smtpHost = ToString(args[0], ctx);
  e->smtpPort = ToString(args[1], ctx);
  e->smtpUser = ToString(args[2], ctx);
  e->smtpPass = ToString(args[3], ctx);
  DefaultObject* client = NewDefaultObject("emailClient");
  client->AddProperty("send", GcNew<DefaultFunction>(Intern("send"), Send, Value(), e));
  return client;
}

}  // namespace

ZARN_STARTUP(Modules, 10) {
  RegisterModule("email", [] {
    DefaultObject* o = NewDefaultObject("email");
    o->AddProperty("create", GcNew<DefaultFunction>(Intern("create"), Create));
    return NewDefaultModule(o);
  });
}

}  // namespace zarn

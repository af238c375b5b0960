/*
 * Drives one broker connection through librabbitmq and turns its replies into booleans, error
 * texts and per-consumer queues of message bodies. Open dials and logs in, OpenChannel hands out a
 * channel number, and the other calls name that number and are refused once the channel or
 * connection has gone. Broker methods pass through rpc, whose failures go to failure, which also
 * brings the local state into line with a close. The first Consume starts readerLoop, which moves
 * deliveries from the socket into the matching Consumer, where Pop picks them up. Whoever touches
 * state_, channels_ or consumers_ holds mu_, while a Consumer has its own lock.
 */
#include "mq/rabbitmq/amqp_client.h"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace zarn::amqp {

namespace {

// Has the same shape as CloseText gives, so a call refused locally reads like a close sent by the
// broker.
constexpr const char* kNotOpen = "Exception (504) Reason: \"channel/connection is not open\"";
// 128 * 1024 bytes, the largest frame offered at login; the library splits longer bodies into
// several frames.
constexpr int kFrameMax = 131072;
constexpr int kDialSeconds = 30;
// How long the reader waits on the socket before it looks at the connection again.
constexpr int kReaderPollMs = 50;

// Borrows the string's memory without copying, so the string must outlive the library call that
// reads the result. The const_cast is there because the field is a plain void pointer. The length
// travels along, so bodies with zero bytes stay whole.
amqp_bytes_t Bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

// Copies, so the result stays valid after the library releases the buffers that b points into.
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// The table entries point into args, which must outlive the table's use.
struct Table {
  explicit Table(const ArgTable& args) {
    entries.reserve(args.size());
    for (const auto& [k, v] : args) {
      amqp_table_entry_t e{};
      e.key = Bytes(k);
      if (const int32_t* i = std::get_if<int32_t>(&v)) {
        e.value.kind = AMQP_FIELD_KIND_I32;
        e.value.value.i32 = *i;
      } else if (const bool* b = std::get_if<bool>(&v)) {
        e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        e.value.value.boolean = *b;
      } else {
        // The last branch relies on ArgValue having just three alternatives; with a fourth,
        // std::get would throw here.
        e.value.kind = AMQP_FIELD_KIND_UTF8;
        e.value.value.bytes = Bytes(std::get<std::string>(v));
      }
      entries.push_back(e);
    }
    // Taken after the loop, when the vector no longer grows. A method's arguments field receives
    // only this count and pointer, so the Table must live until the call returns.
    table.num_entries = static_cast<int>(entries.size());
    table.entries = entries.empty() ? nullptr : entries.data();
  }
  std::vector<amqp_table_entry_t> entries;
  amqp_table_t table{};
};

// With code 404 and text NOT_FOUND the result is: Exception (404) Reason: "NOT_FOUND".
std::string CloseText(uint16_t code, amqp_bytes_t text) {
  return "Exception (" + std::to_string(code) + ") Reason: \"" + Text(text) + "\"";
}

}  // namespace

std::string StatusText(int status) { return amqp_error_string2(status); }

// ---------------------------------------------------------------------------------------
bool Consumer::Pop(std::string& body) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
  // An empty queue after the wait means the stream was closed; bodies queued before Close are
  // still handed out first.
  if (queue_.empty()) return false;
  body = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void Consumer::Push(std::string body) {
  {
    std::lock_guard lk(mu_);
    // A body that arrives after Close or Discard is dropped silently.
    if (closed_ || discard_) return;
    queue_.push_back(std::move(body));
  }
  cv_.notify_one();
}

void Consumer::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Wakes every waiting thread, as more than one may be blocked in Pop and each must see the end.
  cv_.notify_all();
}

void Consumer::Discard() {
  std::lock_guard lk(mu_);
  // There is no way back from this flag, and it does not close the stream: a thread in Pop keeps
  // waiting until Close.
  discard_ = true;
  queue_.clear();
}

// ---------------------------------------------------------------------------------------
std::shared_ptr<Connection> Connection::Open(std::string_view url, std::string& err) {
  // Runs once per process, so a failed load is remembered and each later Open reports the same
  // message.
  static const std::string missing = OpenClientLibrary();
  if (!missing.empty()) {
    err = missing;
    return nullptr;
  }
  // amqp_parse_url cuts up this buffer in place and leaves pointers into it in info, so buf has to
  // live until the login is done.
  std::string buf(url);
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  int st = amqp_parse_url(buf.data(), &info);
  if (st != AMQP_STATUS_OK) {
    err = StatusText(st);
    return nullptr;
  }
  // "amqp://host/" names the default virtual host, as in most clients; the empty name
  // exists on no broker.
  static char kDefaultVhost[] = "/";
  if (!info.vhost || !*info.vhost) info.vhost = kDefaultVhost;
  // The constructor is private, which rules out make_shared. Consume later needs shared_from_this,
  // so the object must be owned by a shared_ptr.
  std::shared_ptr<Connection> c(new Connection());
  c->state_ = amqp_new_connection();
  if (!c->state_) {
    err = "out of memory";
    return nullptr;
  }
  amqp_socket_t* sock = info.ssl ? amqp_ssl_socket_new(c->state_) : amqp_tcp_socket_new(c->state_);
  if (!sock) {
    err = "cannot create a socket";
    return nullptr;  // the destructor frees the state
  }
  if (info.ssl) {
    // These settings must precede the open below, because the TLS handshake takes place inside it.
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    amqp_ssl_socket_set_cacert(sock, "/etc/ssl/certs/ca-certificates.crt");
  }
  struct timeval tv{kDialSeconds, 0};
  // Cleared so that a leftover value from an earlier call is not added to the message; it is saved
  // right after the failure, before building the text can change it.
  errno = 0;
  st = amqp_socket_open_noblock(sock, info.host, info.port, &tv);
  if (st != AMQP_STATUS_OK) {
    int e = errno;
    err = "dial tcp " + std::string(info.host) + ":" + std::to_string(info.port) + ": " + StatusText(st);
    if (e != 0 && st == AMQP_STATUS_SOCKET_ERROR) err += ": " + std::string(std::strerror(e));
    return nullptr;
  }
  // The first 0 sets no channel limit of our own, and the second turns heartbeats off.
  amqp_rpc_reply_t r = amqp_login(c->state_, info.vhost, 0, kFrameMax, 0, AMQP_SASL_METHOD_PLAIN, info.user,
                                  info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    // Nobody else holds c yet, but failure expects mu_ to be held. It may free the state, and
    // closeAll then nulls state_ so the destructor does not free it again.
    std::lock_guard lk(c->mu_);
    err = c->failure(0, r);
    return nullptr;
  }
  c->channelMax_ = static_cast<uint16_t>(amqp_get_channel_max(c->state_));
  return c;
}

Connection::~Connection() {
  // The reader thread holds a shared_ptr to the connection, so this cannot run while that thread
  // is still using it.
  if (state_) amqp_destroy_connection(state_);
}

uint16_t Connection::OpenChannel(std::string& err) {
  std::lock_guard lk(mu_);
  if (!usable(0, err)) return 0;
  // Numbers go up from 1 and are not reused. With a limit of 2047, number 2048 is refused; with no
  // limit (0), the counter wraps to 0 after 65535 and stays there.
  if (nextChannel_ == 0 || (channelMax_ != 0 && nextChannel_ > channelMax_)) {
    err = "channel id space exhausted";
    return 0;
  }
  uint16_t ch = nextChannel_++;
  amqp_channel_open(state_, ch);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(state_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    err = failure(ch, r);
    return 0;
  }
  channels_.insert(ch);
  return ch;
}

void Connection::Close() {
  std::lock_guard lk(mu_);
  if (closed_ || !state_) return;
  // The outcome is ignored because closeAll frees the state and wakes the consumers either way.
  amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
  closeAll();
}

bool Connection::usable(uint16_t ch, std::string& err) const {
  // Channel 0 stands for the connection itself and skips the channel lookup.
  if (closed_ || !state_ || (ch != 0 && !channels_.count(ch))) {
    err = kNotOpen;
    return false;
  }
  return true;
}

bool Connection::rpc(uint16_t ch, amqp_method_number_t method, void* decoded, amqp_method_number_t replyId,
                     bool noWait, void** reply, std::string& err) {
  if (!usable(ch, err)) return false;
  if (reply) *reply = nullptr;
  // Success here means only that the method was sent; a refusal by the broker comes later as a
  // close.
  if (noWait) {
    int st = amqp_send_method(state_, ch, method, decoded);
    if (st != AMQP_STATUS_OK) {
      err = StatusText(st);
      closeAll();
      return false;
    }
    return true;
  }
  // The library expects a list of accepted reply ids ended by 0.
  amqp_method_number_t replies[2] = {replyId, 0};
  amqp_rpc_reply_t r = amqp_simple_rpc(state_, ch, method, replies, decoded);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    err = failure(ch, r);
    return false;
  }
  // The reply lies in library memory, so callers must copy what they need before
  // amqp_maybe_release_buffers.
  if (reply) *reply = r.reply.decoded;
  return true;
}

std::string Connection::failure(uint16_t ch, const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
      std::string t = StatusText(r.library_error);
      // A failed socket leaves the connection unusable.
      if (r.library_error != AMQP_STATUS_TIMEOUT) closeAll();
      return t;
    }
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        // Copied first, since closeAll frees the memory that m points into.
        std::string t = CloseText(m->reply_code, m->reply_text);
        amqp_connection_close_ok_t ok{};
        amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        closeAll();
        return t;
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        std::string t = CloseText(m->reply_code, m->reply_text);
        amqp_channel_close_ok_t ok{};
        amqp_send_method(state_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        closeChannel(ch);
        return t;
      }
      return "unexpected reply from the broker";
    default:
      return "missing reply from the broker";
  }
}

void Connection::closeChannel(uint16_t ch) {
  channels_.erase(ch);
  for (auto it = consumers_.begin(); it != consumers_.end();) {
    if (it->first.first == ch) {
      // Threads in Pop keep their own shared_ptr, so they can drain the queue after the entry is
      // erased.
      it->second->Close();
      it = consumers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Connection::closeAll() {
  closed_ = true;
  channels_.clear();
  for (auto& [k, c] : consumers_) c->Close();
  consumers_.clear();
  if (state_) {
    amqp_destroy_connection(state_);
    // Marks the state as freed, which makes a second closeAll harmless.
    state_ = nullptr;
  }
}

bool Connection::QueueDeclare(uint16_t ch, const std::string& name, bool durable, bool autoDelete,
                              bool exclusive, bool noWait, const ArgTable& args, QueueInfo& out,
                              std::string& err) {
  Table t(args);
  amqp_queue_declare_t m{};
  m.queue = Bytes(name);
  m.durable = durable;
  m.exclusive = exclusive;
  m.auto_delete = autoDelete;
  m.nowait = noWait;
  m.arguments = t.table;
  std::lock_guard lk(mu_);
  void* reply = nullptr;
  if (!rpc(ch, AMQP_QUEUE_DECLARE_METHOD, &m, AMQP_QUEUE_DECLARE_OK_METHOD, noWait, &reply, err)) return false;
  // With noWait there is no reply: the name is the one passed in and the counts in out are left
  // alone.
  if (reply) {
    auto* ok = static_cast<amqp_queue_declare_ok_t*>(reply);
    out.name = Text(ok->queue);
    out.consumers = ok->consumer_count;
    out.messages = ok->message_count;
  } else {
    out.name = name;
  }
  amqp_maybe_release_buffers(state_);
  return true;
}

bool Connection::Publish(uint16_t ch, const std::string& exchange, const std::string& key, bool mandatory,
                         bool immediate, const std::string& contentType, const std::string& body,
                         std::string& err) {
  amqp_basic_properties_t props{};
  props._flags = 0;
  if (!contentType.empty()) {
    // The broker sees a property only if its flag bit is set.
    props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = Bytes(contentType);
  }
  std::lock_guard lk(mu_);
  if (!usable(ch, err)) return false;
  int st = amqp_basic_publish(state_, ch, Bytes(exchange), Bytes(key), mandatory, immediate, &props, Bytes(body));
  if (st != AMQP_STATUS_OK) {
    err = StatusText(st);
    if (st != AMQP_STATUS_TIMEOUT) closeAll();
    return false;
  }
  return true;
}

std::shared_ptr<Consumer> Connection::Consume(uint16_t ch, const std::string& queue, std::string tag,
                                              bool autoAck, bool exclusive, bool noLocal, bool noWait,
                                              const ArgTable& args, std::string& err) {
  Table t(args);
  std::lock_guard lk(mu_);
  if (!usable(ch, err)) return nullptr;
  // Deliveries are routed by tag, so a consumer always has one even when the broker is
  // not asked for a reply.
  if (tag.empty()) tag = "ctag-zarn-" + std::to_string(::getpid()) + "-" + std::to_string(++tagCounter_);
  ConsumerKey key{ch, tag};
  // The broker answers a reused tag by closing the whole connection, so it is caught here. The key
  // includes the channel, so two channels may use the same tag.
  if (consumers_.count(key)) {
    err = "Exception (530) Reason: \"NOT_ALLOWED - attempt to reuse consumer tag '" + tag + "'\"";
    return nullptr;
  }
  amqp_basic_consume_t m{};
  m.queue = Bytes(queue);
  m.consumer_tag = Bytes(tag);
  m.no_local = noLocal;
  m.no_ack = autoAck;
  m.exclusive = exclusive;
  m.nowait = noWait;
  m.arguments = t.table;
  auto c = std::make_shared<Consumer>();
  consumers_[key] = c;
  if (!rpc(ch, AMQP_BASIC_CONSUME_METHOD, &m, AMQP_BASIC_CONSUME_OK_METHOD, noWait, nullptr, err)) {
    // failure may already have removed the entry along with its channel; erasing by key is then a
    // no-op.
    consumers_.erase(key);
    return nullptr;
  }
  amqp_maybe_release_buffers(state_);
  // The reader clears this flag under the same lock in which it finds no consumers, so a new
  // consumer either meets a running reader or starts one.
  if (!readerRunning_) {
    readerRunning_ = true;
    std::thread([self = shared_from_this()] { self->readerLoop(); }).detach();
  }
  return c;
}

bool Connection::ExchangeDeclare(uint16_t ch, const std::string& name, const std::string& kind, bool durable,
                                 bool autoDelete, bool internal, bool noWait, const ArgTable& args,
                                 std::string& err) {
  Table t(args);
  amqp_exchange_declare_t m{};
  m.exchange = Bytes(name);
  m.type = Bytes(kind);
  m.durable = durable;
  m.auto_delete = autoDelete;
  m.internal = internal;
  m.nowait = noWait;
  m.arguments = t.table;
  std::lock_guard lk(mu_);
  if (!rpc(ch, AMQP_EXCHANGE_DECLARE_METHOD, &m, AMQP_EXCHANGE_DECLARE_OK_METHOD, noWait, nullptr, err))
    return false;
  amqp_maybe_release_buffers(state_);
  return true;
}

bool Connection::QueueBind(uint16_t ch, const std::string& name, const std::string& key,
                           const std::string& exchange, bool noWait, const ArgTable& args, std::string& err) {
  Table t(args);
  amqp_queue_bind_t m{};
  m.queue = Bytes(name);
  m.exchange = Bytes(exchange);
  m.routing_key = Bytes(key);
  m.nowait = noWait;
  m.arguments = t.table;
  std::lock_guard lk(mu_);
  if (!rpc(ch, AMQP_QUEUE_BIND_METHOD, &m, AMQP_QUEUE_BIND_OK_METHOD, noWait, nullptr, err)) return false;
  amqp_maybe_release_buffers(state_);
  return true;
}

void Connection::handleFrame(const amqp_frame_t& f) {
  if (f.frame_type != AMQP_FRAME_METHOD) return;  // stray content of a message no one reads
  switch (f.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      amqp_send_method(state_, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      closeChannel(f.channel);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      closeAll();
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {  // the broker cancelled a consumer (its queue went away)
      auto* m = static_cast<amqp_basic_cancel_t*>(f.payload.method.decoded);
      auto it = consumers_.find({f.channel, Text(m->consumer_tag)});
      if (it != consumers_.end()) {
        it->second->Close();
        consumers_.erase(it);
      }
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{m->consumer_tag};
        amqp_send_method(state_, f.channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {  // an unroutable mandatory message: read and drop it
      amqp_message_t msg;
      // The returned message's header and body follow as further frames and must be read off, or
      // they would stay in the stream.
      amqp_rpc_reply_t r = amqp_read_message(state_, f.channel, &msg, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) amqp_destroy_message(&msg);
      break;
    }
    default:
      break;
  }
}

void Connection::readerLoop() {
  for (;;) {
    int fd = -1;
    bool ready = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !state_ || consumers_.empty()) {
        readerRunning_ = false;
        return;
      }
      // Data the library has already buffered does not show up in poll, so waiting on the socket
      // would delay it.
      ready = amqp_frames_enqueued(state_) || amqp_data_in_buffer(state_);
      fd = amqp_get_sockfd(state_);
    }
    if (!ready) {
      // Waits without the lock so that script threads can use the connection meanwhile.
      struct pollfd p{fd, POLLIN, 0};
      // A timeout or an error both go back to the top, where a closed connection ends the loop.
      if (::poll(&p, 1, kReaderPollMs) <= 0) continue;
    }
    std::string body;
    std::shared_ptr<Consumer> target;
    {
      std::lock_guard lk(mu_);
      if (closed_ || !state_) continue;
      amqp_maybe_release_buffers(state_);
      amqp_envelope_t env;
      // A zero timeout keeps the reader from holding the lock while it waits for more data.
      struct timeval now{0, 0};
      amqp_rpc_reply_t r = amqp_consume_message(state_, &env, &now, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        auto it = consumers_.find({env.channel, Text(env.consumer_tag)});
        if (it != consumers_.end()) {
          target = it->second;
          body = Text(env.message.body);
        }
        amqp_destroy_envelope(&env);
      } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
        if (r.library_error == AMQP_STATUS_TIMEOUT) continue;
        // The next frame is not a delivery, such as a close or a cancel; it is still waiting, so
        // it is fetched here and passed to handleFrame.
        if (r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
          amqp_frame_t f;
          if (amqp_simple_wait_frame_noblock(state_, &f, &now) == AMQP_STATUS_OK) handleFrame(f);
        } else {
          closeAll();
        }
      }
    }
    // Done after mu_ is released; the shared_ptr keeps the consumer alive even if it has been
    // removed meanwhile.
    if (target) target->Push(std::move(body));
  }
}

}  // namespace zarn::amqp

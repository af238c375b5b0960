/*
 * Exposes Kafka to scripts as a module with two classes: a producer whose send blocks until the
 * delivery report arrives, and a consumer that runs a script function for the messages of one
 * partition. Both are built by newClient, which turns the configuration into librdkafka settings
 * and requires an answer from the cluster before it returns a cell. Library callbacks run when
 * some thread polls; they write into the shared Client under its lock, or into a Delivery on a
 * sender's stack. onMessages reserves the partition, fixes its start offset, then hands over to a
 * detached receive thread that runs until consuming fails.
 */
#include "mq/kafka/kafka.h"

#include <librdkafka/rdkafka.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <utility>
#include <string>

#include "engine/function.h"
#include "log/log.h"
#include "mq/kafka/config.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/charset.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSendFailed = "发送消息失败: ";
constexpr std::string_view kStartFailed = "消费者创建失败: ";
constexpr std::string_view kConsumerError = "消费者错误: ";
constexpr std::string_view kNeedOnMessagesArgs = "参数错误: 需要主题、分区和回调函数";
constexpr std::string_view kBadBrokers = "参数错误: brokers 配置项无效";
constexpr std::string_view kBadConfig = "配置参数错误:";

// How long construction waits for the cluster when the configuration names no dial
// time-out; a refused connection ends the wait at once.
constexpr int kDefaultReachMs = 10000;

// Shared by the cells of each class and filled in the module's loader before the classes are made,
// so the first cell already finds its methods.
PropertyTable producerProp;
PropertyTable consumerProp;

// One client handle and what its callbacks report. Lives until process exit: receive
// threads and senders may use it at any time.
struct Client {
  rd_kafka_t* rk = nullptr;
  // Bounds both the wait in reach and the watermark query in onMessages.
  int reachMs = kDefaultReachMs;
  std::mutex lock;
  std::string firstError;  // the first transport failure since the last reset
  // Set by onError and cleared at the start of reach, which gives up early on it.
  bool allDown = false;
  // Partitions with a receive thread: the client would share one partition's messages
  // out between two of them.
  std::set<std::pair<std::string, int32_t>> consuming;
};

class ProducerCell final : public Cell {
 public:
  explicit ProducerCell(Client* c) : Cell(Kind::Native, CapLocalProps), client(c) {}
  std::string_view GetName() const override { return "kafka.producer"; }
  const PropertyTable* GetLocalProperties() const override { return &producerProp; }
  Client* client;
};

class ConsumerCell final : public Cell {
 public:
  explicit ConsumerCell(Client* c) : Cell(Kind::Native, CapLocalProps), client(c) {}
  std::string_view GetName() const override { return "kafka.consumer"; }
  const PropertyTable* GetLocalProperties() const override { return &consumerProp; }
  // A plain pointer the cell does not free: a receive thread goes on using the client even after
  // the script has dropped its consumer.
  Client* client;
};

// The outcome of one send, filled by the delivery callback on whichever sender polls.
struct Delivery {
  // Publishes the plain fields below. They are written before the release store and read after the
  // acquire load, so they need no lock.
  std::atomic<bool> done{false};
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  int32_t partition = -1;
  int64_t offset = -1;
};

// Replaces the library's default logger, which would write to stderr; failures reach scripts
// through onError and result codes instead.
void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

// Keeps the earliest reason, since later ones tend to be consequences of it. The "all brokers
// down" text is therefore reported just when nothing more specific came before.
void onError(rd_kafka_t*, int err, const char* reason, void* opaque) {
  Client* c = static_cast<Client*>(opaque);
  std::lock_guard<std::mutex> g(c->lock);
  if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
    c->allDown = true;
    if (c->firstError.empty()) c->firstError = reason;
  } else if (c->firstError.empty()) {
    c->firstError = reason;
  }
}

void onDelivery(rd_kafka_t*, const rd_kafka_message_t* m, void*) {
  // The per-message pointer that producerSend passed as the opaque, not the client-wide one that
  // onError receives.
  Delivery* d = static_cast<Delivery*>(m->_private);
  if (!d) return;
  d->err = m->err;
  d->partition = m->partition;
  d->offset = m->offset;
  d->done.store(true, std::memory_order_release);  // the sender frees d after this
}

// Waits until the cluster answers a metadata request, all brokers are known down or the
// time is up; the client's text of the failure otherwise.
// The client's texts may end in a line break.
std::string trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Asks for metadata in slices of at most 200 ms, so that errors reported meanwhile can end the
// wait before reachMs runs out. The deadline is checked after a failed try, so at least one
// request is made. With a non-null out the caller owns the metadata and must destroy it; on
// failure out is left untouched.
bool reach(Client* c, rd_kafka_topic_t* rkt, const rd_kafka_metadata_t** out, std::string& error) {
  {
    std::lock_guard<std::mutex> g(c->lock);
    c->firstError.clear();
    c->allDown = false;
  }
  auto end = Clock::now() + std::chrono::milliseconds(c->reachMs);
  rd_kafka_resp_err_t err;
  for (;;) {
    const rd_kafka_metadata_t* md = nullptr;
    err = rd_kafka_metadata(c->rk, 0, rkt, &md, 200);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      if (out) {
        *out = md;
      } else {
        rd_kafka_metadata_destroy(md);
      }
      return true;
    }
    rd_kafka_poll(c->rk, 0);  // serves the error callback
    // Locked after the poll, not before: onError takes this same non-recursive mutex on the
    // polling thread and would deadlock.
    std::lock_guard<std::mutex> g(c->lock);
    if (c->allDown || Clock::now() >= end) {
      error = c->firstError.empty() ? rd_kafka_err2str(err) : c->firstError;
      return false;
    }
  }
}

// Checks arguments and configuration before touching the library, then builds the handle in the
// order librdkafka needs: settings and callbacks go into the conf first, because rd_kafka_new
// takes it over. Since a throw leaves the function, each failure path releases what exists so far
// before throwing.
Value newClient(Args args, Context* ctx, kafka::Role role) {
  bool producer = role == kafka::Role::Producer;
  if (args.empty()) ThrowSyntaxError(kArgError, ctx);
  Object* o;
  if (producer) {
    o = ToObject(args[0], ctx);
  } else {
    // Stricter than the producer, which converts its argument to an object.
    if (!IsKind(args[0], Kind::Object)) ThrowSyntaxError(kArgTypeError, ctx);
    o = args[0].As<Object>();
  }
  kafka::Config cfg;
  std::string error;
  if (!kafka::DecodeConfig(JsToJson(o), cfg, error)) ThrowTypeError(std::string(kBadConfig) + error, ctx);
  if (cfg.brokers.empty()) ThrowTypeError(kBadBrokers, ctx);
  std::string_view failName = producer ? "创建生产者失败:" : "创建消费者失败: ";

  // Runs once per process, at the first construction with a usable configuration. A failure is
  // remembered too, so later constructions throw the same text.
  static const std::string missing = kafka::OpenClientLibrary();
  if (!missing.empty()) ThrowError("Error", "kafka: " + missing, ctx);
  Client* c = new Client();
  // Capped so the narrowing to int cannot overflow. A value of 500 gives a 500 ms wait here,
  // although Settings raises the connection set-up time-out to 1000.
  if (cfg.timeoutMs && *cfg.timeoutMs > 0) c->reachMs = static_cast<int>(std::min<int64_t>(*cfg.timeoutMs, 1 << 30));
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  for (const auto& [k, v] : kafka::Settings(cfg, role)) {
    if (rd_kafka_conf_set(conf, k.c_str(), v.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      delete c;
      ThrowError(failName, trimmed(errstr), ctx);
    }
  }
  rd_kafka_conf_set_log_cb(conf, quietLog);
  rd_kafka_conf_set_error_cb(conf, onError);
  rd_kafka_conf_set_opaque(conf, c);
  if (producer) rd_kafka_conf_set_dr_msg_cb(conf, onDelivery);
  c->rk = rd_kafka_new(producer ? RD_KAFKA_PRODUCER : RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  // On success the handle owns conf; on failure it is still ours to destroy.
  if (!c->rk) {
    rd_kafka_conf_destroy(conf);
    delete c;
    ThrowError(failName, trimmed(errstr), ctx);
  }
  // Like the client being ready to send: a cluster that cannot be reached fails here.
  if (!reach(c, nullptr, nullptr, error)) {
    rd_kafka_destroy(c->rk);
    delete c;
    ThrowError(failName, error, ctx);
  }
  if (producer) return GcNew<ProducerCell>(c);
  return GcNew<ConsumerCell>(c);
}

Value newProducer(Args args, Context* ctx) { return newClient(args, ctx, kafka::Role::Producer); }
Value newConsumer(Args args, Context* ctx) { return newClient(args, ctx, kafka::Role::Consumer); }

// Makes the asynchronous produce call synchronous by polling until this message's own report is
// in. Bad arguments throw, while a failed send comes back as an error value. The wait is bounded
// by message.timeout.ms from Settings: with lingerMs 50 the message fails after 10050 ms at the
// latest.
Value producerSend(Value self, Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kArgError, ctx);
  String* topic = ToString(args[0], ctx);
  String* value = ToString(args[1], ctx);
  Client* c = static_cast<ProducerCell*>(self.AsCell())->client;
  // Lives on this stack frame, so once the message is queued the function must not return before
  // done is set.
  Delivery d;
  std::string name = topic->str();
  // A non-null pointer even for the empty text: an empty value, not a missing one.
  static char empty = 0;
  void* payload = value->size() ? const_cast<char*>(value->data()) : &empty;
  rd_kafka_vu_t vus[4];
  vus[0].vtype = RD_KAFKA_VTYPE_TOPIC;
  vus[0].u.cstr = name.c_str();
  vus[1].vtype = RD_KAFKA_VTYPE_VALUE;
  vus[1].u.mem = {payload, value->size()};
  vus[2].vtype = RD_KAFKA_VTYPE_MSGFLAGS;
  // The library copies the payload during the call, so the script string need not outlive it.
  vus[2].u.i = RD_KAFKA_MSG_F_COPY;
  vus[3].vtype = RD_KAFKA_VTYPE_OPAQUE;
  vus[3].u.ptr = &d;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  // A rejected message gets no delivery report, so returning at once leaves no pointer to d
  // behind.
  if (rd_kafka_error_t* e = rd_kafka_produceva(c->rk, vus, 4)) {
    err = rd_kafka_error_code(e);
    rd_kafka_error_destroy(e);
  }
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return NewError(kSendFailed, rd_kafka_err2str(err), ctx);
  while (!d.done.load(std::memory_order_acquire)) rd_kafka_poll(c->rk, 50);
  if (d.err != RD_KAFKA_RESP_ERR_NO_ERROR) return NewError(kSendFailed, rd_kafka_err2str(d.err), ctx);
  Object* out = GcNew<Object>();
  out->Set("partition", Value::Number(d.partition));
  // Without acknowledgements the broker does not say where the message went.
  out->Set("offset", Value::Number(d.offset < 0 ? -1.0 : static_cast<double>(d.offset)));
  return out;
}

// ---- received messages

// RFC 3339 in the local zone with the fraction's trailing zeros dropped; the zero time
// when the message carries none.
std::string rfc3339(int64_t ms) {
  // The library gives -1 for a message without a timestamp.
  if (ms < 0) return "0001-01-01T00:00:00Z";
  time_t secs = static_cast<time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  // Milliseconds 120 become ".120" and then ".12". As frac is not zero here, the trimming stops at
  // a digit before it can reach the dot.
  if (frac) {
    char f[8];
    snprintf(f, sizeof f, ".%03d", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    s += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    s += 'Z';
  } else {
    char z[16];
    // The sign is split off first so that division and remainder work on a positive number: -12600
    // seconds gives 3 hours and 30 minutes, written "-03:30".
    long a = off < 0 ? -off : off;
    snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    s += z;
  }
  return s;
}

// Keeps missing and empty apart: a null pointer gives null, a non-null one with length zero gives
// an empty text.
Value bytesOrNull(const void* p, size_t n) {
  if (!p) return Value::Null();
  return String::New(codec::Base64Encode(std::string_view(static_cast<const char*>(p), n)));
}

Object* messageObject(const rd_kafka_message_t* m, const std::string& topic) {
  Object* o = GcNew<Object>();
  rd_kafka_headers_t* hdrs = nullptr;
  if (rd_kafka_message_headers(m, &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR && hdrs) {
    size_t n = rd_kafka_header_cnt(hdrs);
    Array* list = NewArray(n);
    const char* name;
    const void* val;
    size_t size;
    // Ends when the library reports no header at index i. Repeated names stay separate entries, in
    // message order.
    for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &val, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; i++) {
      Object* h = GcNew<Object>();
      h->Set("Key", bytesOrNull(name, strlen(name)));
      h->Set("Value", bytesOrNull(val, size));
      list->Push(h);
    }
    o->Set("Headers", list);
  } else {
    o->Set("Headers", Value::Null());
  }
  rd_kafka_timestamp_type_t type;
  // The type argument is required by the call but not used.
  String* ts = String::New(rfc3339(rd_kafka_message_timestamp(m, &type)));
  o->Set("Timestamp", ts);
  // The client keeps no batch times; the message's own time stands for its batch's.
  o->Set("BlockTimestamp", ts);
  o->Set("Key", bytesOrNull(m->key, m->key_len));
  o->Set("Value", bytesOrNull(m->payload, m->len));
  o->Set("Topic", String::New(topic));
  o->Set("Partition", Value::Number(m->partition));
  o->Set("Offset", Value::Number(static_cast<double>(m->offset)));
  return o;
}

// Allocated on the collected heap so that the function, context and topic it points to stay
// reachable while the receive thread holds it.
struct Receiver {
  Value fn;
  Context* ctx;
  Client* client;
  rd_kafka_topic_t* rkt;
  int32_t partition;
  String* topic;
};

// Calls the script function with the payload as text and the full message object, whose Value is
// base64. A missing payload gives an empty text in the first argument but null in the object.
// Nothing may escape, since an exception leaving the thread's start function would end the
// process.
void deliver(Receiver* r, const rd_kafka_message_t* m) {
  try {
    Object* msg = messageObject(m, r->topic->str());
    Value a[] = {String::New(std::string_view(static_cast<const char*>(m->payload), m->payload ? m->len : 0)), msg};
    RunFunction(r->ctx, r->fn, a);
  } catch (const ScriptException& e) {
    // No script code can catch on this thread: report it and take the next message.
    try {
      LogRaised(e.value());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kafka consumer: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kafka consumer: unknown failure\n");
  }
}

void* receiveMain(void* arg) {
  // GC_pthread_create registered this thread and kept arg reachable until here.
  Receiver* r = static_cast<Receiver*>(arg);
  // Messages are handled one at a time, so a slow callback delays the rest of its partition but
  // keeps the order.
  for (;;) {
    rd_kafka_message_t* m = rd_kafka_consume(r->rkt, r->partition, 500);
    rd_kafka_poll(r->client->rk, 0);  // drains the client's own event queue
    if (!m) continue;
    // Having caught up with the partition is not a failure; keep waiting for new messages.
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      rd_kafka_message_destroy(m);
      continue;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Copied before the message is destroyed, because the text may point into it.
      std::string text = rd_kafka_message_errstr(m);
      rd_kafka_message_destroy(m);
      rd_kafka_consume_stop(r->rkt, r->partition);
      rd_kafka_topic_destroy(r->rkt);
      {
        // Released after the stop, so a new onMessages call cannot start the partition while the
        // old consumption is still active.
        std::lock_guard<std::mutex> g(r->client->lock);
        r->client->consuming.erase({r->topic->str(), r->partition});
      }
      // Nothing on this thread can catch it: the end of the partition's consumption is logged.
      try {
        LogRaised(NewError(kConsumerError, text));
      } catch (...) {
      }
      break;
    }
    deliver(r, m);
    rd_kafka_message_destroy(m);
  }
  return nullptr;
}

// Wrong arguments throw, but later failures are returned as error values, and undefined means the
// thread is running. The steps build up a reservation, a topic handle and a started consumption; a
// failure undoes those already taken.
Value consumerOnMessages(Value self, Args args, Context* ctx) {
  if (args.size() < 3) ThrowSyntaxError(kNeedOnMessagesArgs, ctx);
  String* topic = ToString(args[0], ctx);
  if (!args[1].IsNumber()) ThrowError("Error", kArgTypeError, ctx);
  int32_t partition = TruncInt32(args[1].AsNumber());
  Function* fn = ToFunction(args[2], ctx);
  Client* c = static_cast<ConsumerCell*>(self.AsCell())->client;
  std::string name = topic->str();

  {
    std::lock_guard<std::mutex> g(c->lock);
    // Check and reservation are one step under the lock, so of two concurrent calls for the same
    // partition just one goes on.
    if (!c->consuming.insert({name, partition}).second)
      return NewError(kStartFailed, "the partition is already being consumed by this consumer", ctx);
  }
  auto release = [&] {
    std::lock_guard<std::mutex> g(c->lock);
    c->consuming.erase({name, partition});
  };
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(c->rk, name.c_str(), nullptr);
  if (!rkt) {
    release();
    return NewError(kStartFailed, rd_kafka_err2str(rd_kafka_last_error()), ctx);
  }
  auto fail = [&](std::string_view text) -> Value {
    rd_kafka_topic_destroy(rkt);
    release();
    return NewError(kStartFailed, text, ctx);
  };
  // The partition must exist, and its newest offset is fixed before the call returns so
  // that every message written afterwards is received.
  const rd_kafka_metadata_t* md = nullptr;
  std::string error;
  if (!reach(c, rkt, &md, error)) return fail(error);
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
  bool found = false;
  for (int i = 0; i < md->topic_cnt; i++) {
    const rd_kafka_metadata_topic_t& t = md->topics[i];
    if (name != t.topic) continue;
    // If the answer does not list the topic, err stays clear and found stays false, which ends in
    // the unknown-partition error below.
    err = t.err;
    for (int j = 0; j < t.partition_cnt; j++) found = found || t.partitions[j].id == partition;
  }
  rd_kafka_metadata_destroy(md);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return fail(rd_kafka_err2str(err));
  if (!found) return fail(rd_kafka_err2str(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART));
  int64_t low = 0, high = 0;
  err = rd_kafka_query_watermark_offsets(c->rk, name.c_str(), partition, &low, &high, c->reachMs);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return fail(rd_kafka_err2str(err));
  // The high watermark is the offset the next message will get: a partition holding offsets 0 to
  // 41 has 42, so older messages are skipped.
  if (rd_kafka_consume_start(rkt, partition, high) == -1) return fail(rd_kafka_err2str(rd_kafka_last_error()));

  Receiver* r = GcNew<Receiver>();
  r->fn = fn;
  r->ctx = ctx;
  r->client = c;
  r->rkt = rkt;
  r->partition = partition;
  r->topic = topic;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nobody joins the thread; detaching lets its resources go when receiveMain returns.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = GC_pthread_create(&tid, &attr, receiveMain, r);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // Consumption has started by now, which fail does not undo, so it is stopped before the topic
    // handle goes.
    rd_kafka_consume_stop(rkt, partition);
    return fail(std::string("cannot start a receive thread: ") + std::strerror(rc));
  }
  return Value::Undefined();
}

}  // namespace

Module* NewKafkaModule() {
  Module* m = GcNew<Module>();
  m->Export("Producer", GcNew<DefaultClass>(Intern("Producer"), newProducer));
  m->Export("Consumer", GcNew<DefaultClass>(Intern("Consumer"), newConsumer));
  return m;
}

ZARN_STARTUP(Modules, 0) {
  RegisterModule("kafka", [] {
    producerProp.AddMethod("send", producerSend);
    consumerProp.AddMethod("onMessages", consumerOnMessages);
    return NewKafkaModule();
  });
}

}  // namespace zarn

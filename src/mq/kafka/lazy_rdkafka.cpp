// librdkafka, opened on the first producer or consumer: with lz4, zstd and SASL it is
// needed by no other module.
#include <librdkafka/rdkafka.h>

#include <string>

#include "mq/kafka/kafka.h"
#include "util/lazy_library.h"

// The tag Rdkafka links the parts of this file: each ZARN_LAZY entry below names it as its first
// argument, and OpenClientLibrary hands RdkafkaSoname, a name formed from the same tag, to
// OpenLazyLibrary. The string is the name the loader looks for, including the ABI number at its
// end, so a machine that has only the unversioned development link, or a library with another
// major number, does not satisfy it. The signatures below have to be those of that ABI; moving to
// another major number means checking each of them against the matching rdkafka.h as well as
// changing this string.
ZARN_LAZY_LIBRARY(Rdkafka, "librdkafka.so.1")

std::string zarn::kafka::OpenClientLibrary() { return OpenLazyLibrary(RdkafkaSoname); }

// Each entry gives the tag, the return type, the function's name, its parameters with types, and
// the same parameters again as bare call arguments. The last two lists must agree in names and
// order: in rd_kafka_consume, swapping partition and timeout_ms in the second list would still
// compile, since both are integers, and would read the wrong partition. The types must repeat
// those of rdkafka.h, which declares the same C functions. A function without parameters, such as
// rd_kafka_conf_new, has (void) and then an empty list. A new librdkafka call elsewhere in the
// program needs its own entry here.
ZARN_LAZY(Rdkafka, void, rd_kafka_conf_destroy, (rd_kafka_conf_t * conf), (conf))
ZARN_LAZY(Rdkafka, rd_kafka_conf_t*, rd_kafka_conf_new, (void), ())
ZARN_LAZY(Rdkafka, rd_kafka_conf_res_t, rd_kafka_conf_set,
          (rd_kafka_conf_t * conf, const char* name, const char* value, char* errstr, size_t errstr_size),
          (conf, name, value, errstr, errstr_size))
ZARN_LAZY(Rdkafka, void, rd_kafka_conf_set_dr_msg_cb,
          (rd_kafka_conf_t * conf, void (*dr_msg_cb)(rd_kafka_t*, const rd_kafka_message_t*, void*)),
          (conf, dr_msg_cb))
ZARN_LAZY(Rdkafka, void, rd_kafka_conf_set_error_cb,
          (rd_kafka_conf_t * conf, void (*error_cb)(rd_kafka_t*, int, const char*, void*)), (conf, error_cb))
ZARN_LAZY(Rdkafka, void, rd_kafka_conf_set_log_cb,
          (rd_kafka_conf_t * conf, void (*log_cb)(const rd_kafka_t*, int, const char*, const char*)),
          (conf, log_cb))
ZARN_LAZY(Rdkafka, void, rd_kafka_conf_set_opaque, (rd_kafka_conf_t * conf, void* opaque), (conf, opaque))
ZARN_LAZY(Rdkafka, rd_kafka_message_t*, rd_kafka_consume, (rd_kafka_topic_t * rkt, int32_t partition, int timeout_ms),
          (rkt, partition, timeout_ms))
ZARN_LAZY(Rdkafka, int, rd_kafka_consume_start, (rd_kafka_topic_t * rkt, int32_t partition, int64_t offset),
          (rkt, partition, offset))
ZARN_LAZY(Rdkafka, int, rd_kafka_consume_stop, (rd_kafka_topic_t * rkt, int32_t partition), (rkt, partition))
ZARN_LAZY(Rdkafka, void, rd_kafka_destroy, (rd_kafka_t * rk), (rk))
ZARN_LAZY(Rdkafka, const char*, rd_kafka_err2str, (rd_kafka_resp_err_t err), (err))
ZARN_LAZY(Rdkafka, void, rd_kafka_error_destroy, (rd_kafka_error_t * error), (error))
ZARN_LAZY(Rdkafka, rd_kafka_resp_err_t, rd_kafka_error_code, (const rd_kafka_error_t* error), (error))
ZARN_LAZY(Rdkafka, size_t, rd_kafka_header_cnt, (const rd_kafka_headers_t* hdrs), (hdrs))
ZARN_LAZY(Rdkafka, rd_kafka_resp_err_t, rd_kafka_header_get_all,
          (const rd_kafka_headers_t* hdrs, size_t idx, const char** namep, const void** valuep, size_t* sizep),
          (hdrs, idx, namep, valuep, sizep))
ZARN_LAZY(Rdkafka, rd_kafka_resp_err_t, rd_kafka_last_error, (void), ())
ZARN_LAZY(Rdkafka, void, rd_kafka_message_destroy, (rd_kafka_message_t * rkmessage), (rkmessage))
ZARN_LAZY(Rdkafka, const char*, rd_kafka_message_errstr, (const rd_kafka_message_t* rkmessage), (rkmessage))
ZARN_LAZY(Rdkafka, rd_kafka_resp_err_t, rd_kafka_message_headers,
          (const rd_kafka_message_t* rkmessage, rd_kafka_headers_t** hdrsp), (rkmessage, hdrsp))
ZARN_LAZY(Rdkafka, int64_t, rd_kafka_message_timestamp,
          (const rd_kafka_message_t* rkmessage, rd_kafka_timestamp_type_t* tstype), (rkmessage, tstype))
ZARN_LAZY(Rdkafka, rd_kafka_resp_err_t, rd_kafka_metadata,
          (rd_kafka_t * rk, int all_topics, rd_kafka_topic_t* only_rkt, const struct rd_kafka_metadata** metadatap,
           int timeout_ms),
          (rk, all_topics, only_rkt, metadatap, timeout_ms))
ZARN_LAZY(Rdkafka, void, rd_kafka_metadata_destroy, (const struct rd_kafka_metadata* metadata), (metadata))
ZARN_LAZY(Rdkafka, rd_kafka_t*, rd_kafka_new,
          (rd_kafka_type_t type, rd_kafka_conf_t* conf, char* errstr, size_t errstr_size),
          (type, conf, errstr, errstr_size))
ZARN_LAZY(Rdkafka, int, rd_kafka_poll, (rd_kafka_t * rk, int timeout_ms), (rk, timeout_ms))
// The array form of the producer call: the variadic one cannot be forwarded.
ZARN_LAZY(Rdkafka, rd_kafka_error_t*, rd_kafka_produceva, (rd_kafka_t * rk, const rd_kafka_vu_t* vus, size_t cnt),
          (rk, vus, cnt))
ZARN_LAZY(Rdkafka, rd_kafka_resp_err_t, rd_kafka_query_watermark_offsets,
          (rd_kafka_t * rk, const char* topic, int32_t partition, int64_t* low, int64_t* high, int timeout_ms),
          (rk, topic, partition, low, high, timeout_ms))
ZARN_LAZY(Rdkafka, void, rd_kafka_topic_destroy, (rd_kafka_topic_t * rkt), (rkt))
ZARN_LAZY(Rdkafka, rd_kafka_topic_t*, rd_kafka_topic_new,
          (rd_kafka_t * rk, const char* topic, rd_kafka_topic_conf_t* conf), (rk, topic, conf))

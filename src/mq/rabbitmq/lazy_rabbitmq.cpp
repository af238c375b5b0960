// librabbitmq, opened on the first AMQP connection: only the rabbitmq module needs it.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <cstdarg>
#include <string>

#include "mq/rabbitmq/amqp_client.h"
#include "util/lazy_library.h"

// The tag Rabbit supplies the two names used by hand in this file: RabbitSoname in
// OpenClientLibrary, and Rabbit(), which amqp_login passes to LazySymbol. The loader looks for
// this exact name, ABI number included, so another major version needs both a new string and a
// check of the signatures below.
ZARN_LAZY_LIBRARY(Rabbit, "librabbitmq.so.4")

std::string zarn::amqp::OpenClientLibrary() { return OpenLazyLibrary(RabbitSoname); }

// An entry lists the return type, the name, the typed parameters and then the bare arguments,
// which must repeat the parameters in the same order. In amqp_basic_publish, exchange and
// routing_key share a type, as do mandatory and immediate, so a swap would compile and misroute
// messages or change their flags. Connection::Open calls OpenClientLibrary before it uses any of
// these functions, which lets a missing library come back as an error text. A librabbitmq function
// newly used by the client needs an entry here too.
ZARN_LAZY(Rabbit, int, amqp_basic_publish,
          (amqp_connection_state_t state, amqp_channel_t channel, amqp_bytes_t exchange, amqp_bytes_t routing_key,
           amqp_boolean_t mandatory, amqp_boolean_t immediate, struct amqp_basic_properties_t_ const *properties,
           amqp_bytes_t body),
          (state, channel, exchange, routing_key, mandatory, immediate, properties, body))
ZARN_LAZY(Rabbit, amqp_channel_open_ok_t *, amqp_channel_open, (amqp_connection_state_t state, amqp_channel_t channel),
          (state, channel))
ZARN_LAZY(Rabbit, amqp_rpc_reply_t, amqp_connection_close, (amqp_connection_state_t state, int code), (state, code))
ZARN_LAZY(Rabbit, amqp_rpc_reply_t, amqp_consume_message,
          (amqp_connection_state_t state, amqp_envelope_t *envelope, const struct timeval *timeout, int flags),
          (state, envelope, timeout, flags))
ZARN_LAZY(Rabbit, amqp_boolean_t, amqp_data_in_buffer, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, void, amqp_default_connection_info, (struct amqp_connection_info * parsed), (parsed))
ZARN_LAZY(Rabbit, int, amqp_destroy_connection, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, void, amqp_destroy_envelope, (amqp_envelope_t * envelope), (envelope))
ZARN_LAZY(Rabbit, void, amqp_destroy_message, (amqp_message_t * message), (message))
ZARN_LAZY(Rabbit, const char *, amqp_error_string2, (int err), (err))
ZARN_LAZY(Rabbit, amqp_boolean_t, amqp_frames_enqueued, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, int, amqp_get_channel_max, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, amqp_rpc_reply_t, amqp_get_rpc_reply, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, int, amqp_get_sockfd, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, void, amqp_maybe_release_buffers, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, amqp_connection_state_t, amqp_new_connection, (), ())
ZARN_LAZY(Rabbit, int, amqp_parse_url, (char *url, struct amqp_connection_info *parsed), (url, parsed))
ZARN_LAZY(Rabbit, amqp_rpc_reply_t, amqp_read_message,
          (amqp_connection_state_t state, amqp_channel_t channel, amqp_message_t *message, int flags),
          (state, channel, message, flags))
ZARN_LAZY(Rabbit, int, amqp_send_method,
          (amqp_connection_state_t state, amqp_channel_t channel, amqp_method_number_t id, void *decoded),
          (state, channel, id, decoded))
ZARN_LAZY(Rabbit, amqp_rpc_reply_t, amqp_simple_rpc,
          (amqp_connection_state_t state, amqp_channel_t channel, amqp_method_number_t request_id,
           amqp_method_number_t *expected_reply_ids, void *decoded_request_method),
          (state, channel, request_id, expected_reply_ids, decoded_request_method))
ZARN_LAZY(Rabbit, int, amqp_simple_wait_frame_noblock,
          (amqp_connection_state_t state, amqp_frame_t *decoded_frame, const struct timeval *tv),
          (state, decoded_frame, tv))
ZARN_LAZY(Rabbit, int, amqp_socket_open_noblock,
          (amqp_socket_t * self, const char *host, int port, const struct timeval *timeout),
          (self, host, port, timeout))
ZARN_LAZY(Rabbit, amqp_socket_t *, amqp_ssl_socket_new, (amqp_connection_state_t state), (state))
ZARN_LAZY(Rabbit, int, amqp_ssl_socket_set_cacert, (amqp_socket_t * self, const char *cacert), (self, cacert))
ZARN_LAZY(Rabbit, void, amqp_ssl_socket_set_verify_hostname, (amqp_socket_t * self, amqp_boolean_t verify),
          (self, verify))
ZARN_LAZY(Rabbit, void, amqp_ssl_socket_set_verify_peer, (amqp_socket_t * self, amqp_boolean_t verify), (self, verify))
ZARN_LAZY(Rabbit, amqp_socket_t *, amqp_tcp_socket_new, (amqp_connection_state_t state), (state))

// The login is always PLAIN, whose variadic part is exactly the user and the password.
extern "C" amqp_rpc_reply_t amqp_login(amqp_connection_state_t state, char const *vhost, int channel_max, int frame_max,
                                       int heartbeat, amqp_sasl_method_enum sasl_method, ...) {
  using Fn = amqp_rpc_reply_t (*)(amqp_connection_state_t, char const *, int, int, int, amqp_sasl_method_enum, ...);
  // Looked up on the first login and kept for later ones. The pointer type keeps the trailing
  // "..." because the real function is variadic, and calling it through a type with fixed
  // parameters would be undefined behaviour.
  static const Fn real = reinterpret_cast<Fn>(zarn::LazySymbol(Rabbit(), "amqp_login"));
  va_list ap;
  va_start(ap, sasl_method);
  // Read in the order the caller passes them, user and then password. Each has its own statement
  // because the order in which call arguments are evaluated is unspecified, so two va_arg reads
  // inside the call below could come out swapped. Another login method with different trailing
  // arguments would need its own branch here.
  const char *user = va_arg(ap, const char *);
  const char *password = va_arg(ap, const char *);
  va_end(ap);
  return real(state, vhost, channel_max, frame_max, heartbeat, sasl_method, user, password);
}

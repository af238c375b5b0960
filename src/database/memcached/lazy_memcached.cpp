// libmemcached, opened on the first memcached client: with libhashkit and SASL it is
// needed by no other module.
#include <libmemcached/memcached.h>

#include <string>

#include "database/memcached/client.h"
#include "util/lazy_library.h"

// Binds the libmemcached functions that client.cpp calls to a library opened by its soname at run
// time. The Handles constructor calls OpenClientLibrary before memcached_create and stops when it
// gets a message back, so a client whose library cannot be opened reports that text from its first
// call and does not reach the functions below.
ZARN_LAZY_LIBRARY(Memcached, "libmemcached.so.11")

std::string zarn::memcache::OpenClientLibrary() { return OpenLazyLibrary(MemcachedSoname); }

// Each entry gives the return type, the name, the parameter list and the same parameters again as
// call arguments, which must keep the same order. Signatures follow the libmemcached header. A
// further libmemcached function used in client.cpp needs its own entry here.
ZARN_LAZY(Memcached, memcached_return_t, memcached_behavior_set,
          (memcached_st * ptr, const memcached_behavior_t flag, uint64_t data), (ptr, flag, data))
ZARN_LAZY(Memcached, memcached_st *, memcached_clone, (memcached_st * clone, const memcached_st *ptr), (clone, ptr))
ZARN_LAZY(Memcached, memcached_st *, memcached_create, (memcached_st * ptr), (ptr))
ZARN_LAZY(Memcached, memcached_return_t, memcached_delete,
          (memcached_st * ptr, const char *key, size_t key_length, time_t expiration),
          (ptr, key, key_length, expiration))
ZARN_LAZY(Memcached, void, memcached_free, (memcached_st * ptr), (ptr))
ZARN_LAZY(Memcached, char *, memcached_get,
          (memcached_st * ptr, const char *key, size_t key_length, size_t *value_length, uint32_t *flags,
           memcached_return_t *error),
          (ptr, key, key_length, value_length, flags, error))
ZARN_LAZY(Memcached, int, memcached_last_error_errno, (const memcached_st *ptr), (ptr))
ZARN_LAZY(Memcached, memcached_return_t, memcached_server_add,
          (memcached_st * ptr, const char *hostname, in_port_t port), (ptr, hostname, port))
ZARN_LAZY(Memcached, memcached_return_t, memcached_server_add_unix_socket, (memcached_st * ptr, const char *filename),
          (ptr, filename))
ZARN_LAZY(Memcached, memcached_return_t, memcached_set,
          (memcached_st * ptr, const char *key, size_t key_length, const char *value, size_t value_length,
           time_t expiration, uint32_t flags),
          (ptr, key, key_length, value, value_length, expiration, flags))
ZARN_LAZY(Memcached, const char *, memcached_strerror, (const memcached_st *ptr, memcached_return_t rc), (ptr, rc))

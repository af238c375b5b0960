// libmongoc and libbson, opened on the first MongoDB call: libmongoc's load-time set-up (an
// OpenSSL context, SASL plugins, its counters) costs every start, and its counters can print
// a line of their own into the program's output.
#include <mongoc/mongoc.h>

#include "database/mongodb/mongodb.h"
#include "util/lazy_library.h"

// Gives each libmongoc and libbson function used through this connector a lazily bound entry
// point, so that referring to one does not need the driver at program start. The library line ties
// the Mongoc tag to a soname, and each row below carries that tag with the function's return type,
// name, parameters and the arguments to pass on. InitDriver calls OpenDriverLibrary before
// mongoc_init, so a library that cannot be loaded surfaces as a message for the script and not in
// the middle of a driver call. The ".so.0" ending fixes the ABI that the signatures below have to
// match.
ZARN_LAZY_LIBRARY(Mongoc, "libmongoc-1.0.so.0")

std::string zarn::mongo::OpenDriverLibrary() { return OpenLazyLibrary(MongocSoname); }

// Each row repeats its parameter names in the last list, in the same order. Swapping two of one
// type, such as selector and update in mongoc_collection_update_one, would still compile and send
// the wrong documents. The bson_ rows use the Mongoc tag as well, so libbson has no library line
// of its own. Some rows are reached only through header macros: BSON_APPEND_INT32(cmd.get(),
// "ping", 1) in Ping becomes a bson_append_int32 call with key_length 4, so searching the callers
// for the function name alone does not show that a row is unused.
ZARN_LAZY(Mongoc, bool, bson_append_array_begin, (bson_t * bson, const char *key, int key_length, bson_t *child),
          (bson, key, key_length, child))
ZARN_LAZY(Mongoc, bool, bson_append_array_end, (bson_t * bson, bson_t *child), (bson, child))
ZARN_LAZY(Mongoc, bool, bson_append_binary,
          (bson_t * bson, const char *key, int key_length, bson_subtype_t subtype, const uint8_t *binary,
           uint32_t length),
          (bson, key, key_length, subtype, binary, length))
ZARN_LAZY(Mongoc, bool, bson_append_bool, (bson_t * bson, const char *key, int key_length, bool value),
          (bson, key, key_length, value))
ZARN_LAZY(Mongoc, bool, bson_append_date_time, (bson_t * bson, const char *key, int key_length, int64_t value),
          (bson, key, key_length, value))
ZARN_LAZY(Mongoc, bool, bson_append_decimal128,
          (bson_t * bson, const char *key, int key_length, const bson_decimal128_t *value),
          (bson, key, key_length, value))
ZARN_LAZY(Mongoc, bool, bson_append_document_begin, (bson_t * bson, const char *key, int key_length, bson_t *child),
          (bson, key, key_length, child))
ZARN_LAZY(Mongoc, bool, bson_append_document_end, (bson_t * bson, bson_t *child), (bson, child))
ZARN_LAZY(Mongoc, bool, bson_append_double, (bson_t * bson, const char *key, int key_length, double value),
          (bson, key, key_length, value))
ZARN_LAZY(Mongoc, bool, bson_append_int32, (bson_t * bson, const char *key, int key_length, int32_t value),
          (bson, key, key_length, value))
ZARN_LAZY(Mongoc, bool, bson_append_int64, (bson_t * bson, const char *key, int key_length, int64_t value),
          (bson, key, key_length, value))
ZARN_LAZY(Mongoc, bool, bson_append_null, (bson_t * bson, const char *key, int key_length), (bson, key, key_length))
ZARN_LAZY(Mongoc, bool, bson_append_oid, (bson_t * bson, const char *key, int key_length, const bson_oid_t *oid),
          (bson, key, key_length, oid))
ZARN_LAZY(Mongoc, bool, bson_append_undefined, (bson_t * bson, const char *key, int key_length),
          (bson, key, key_length))
ZARN_LAZY(Mongoc, bool, bson_append_utf8,
          (bson_t * bson, const char *key, int key_length, const char *value, int length),
          (bson, key, key_length, value, length))
ZARN_LAZY(Mongoc, bool, bson_decimal128_from_string, (const char *string, bson_decimal128_t *dec), (string, dec))
ZARN_LAZY(Mongoc, void, bson_decimal128_to_string, (const bson_decimal128_t *dec, char *str), (dec, str))
ZARN_LAZY(Mongoc, void, bson_destroy, (bson_t * bson), (bson))
ZARN_LAZY(Mongoc, int64_t, bson_iter_as_int64, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, void, bson_iter_binary,
          (const bson_iter_t *iter, bson_subtype_t *subtype, uint32_t *binary_len, const uint8_t **binary),
          (iter, subtype, binary_len, binary))
ZARN_LAZY(Mongoc, bool, bson_iter_bool, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, const char *, bson_iter_code, (const bson_iter_t *iter, uint32_t *length), (iter, length))
ZARN_LAZY(Mongoc, int64_t, bson_iter_date_time, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, bool, bson_iter_decimal128, (const bson_iter_t *iter, bson_decimal128_t *dec), (iter, dec))
ZARN_LAZY(Mongoc, double, bson_iter_double, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, bool, bson_iter_init, (bson_iter_t * iter, const bson_t *bson), (iter, bson))
ZARN_LAZY(Mongoc, bool, bson_iter_init_find, (bson_iter_t * iter, const bson_t *bson, const char *key),
          (iter, bson, key))
ZARN_LAZY(Mongoc, int32_t, bson_iter_int32, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, int64_t, bson_iter_int64, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, const char *, bson_iter_key, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, uint32_t, bson_iter_key_len, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, bool, bson_iter_next, (bson_iter_t * iter), (iter))
ZARN_LAZY(Mongoc, const bson_oid_t *, bson_iter_oid, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, bool, bson_iter_recurse, (const bson_iter_t *iter, bson_iter_t *child), (iter, child))
ZARN_LAZY(Mongoc, const char *, bson_iter_regex, (const bson_iter_t *iter, const char **options), (iter, options))
ZARN_LAZY(Mongoc, const char *, bson_iter_symbol, (const bson_iter_t *iter, uint32_t *length), (iter, length))
ZARN_LAZY(Mongoc, void, bson_iter_timestamp, (const bson_iter_t *iter, uint32_t *timestamp, uint32_t *increment),
          (iter, timestamp, increment))
ZARN_LAZY(Mongoc, bson_type_t, bson_iter_type, (const bson_iter_t *iter), (iter))
ZARN_LAZY(Mongoc, const char *, bson_iter_utf8, (const bson_iter_t *iter, uint32_t *length), (iter, length))
ZARN_LAZY(Mongoc, void, bson_oid_init, (bson_oid_t * oid, bson_context_t *context), (oid, context))
ZARN_LAZY(Mongoc, void, bson_oid_to_string, (const bson_oid_t *oid, char str[25]), (oid, str))
ZARN_LAZY(Mongoc, size_t, bson_uint32_to_string, (uint32_t value, const char **strptr, char *str, size_t size),
          (value, strptr, str, size))
ZARN_LAZY(Mongoc, bool, mongoc_client_command_simple,
          (mongoc_client_t * client, const char *db_name, const bson_t *command, const mongoc_read_prefs_t *read_prefs,
           bson_t *reply, bson_error_t *error),
          (client, db_name, command, read_prefs, reply, error))
ZARN_LAZY(Mongoc, void, mongoc_client_destroy, (mongoc_client_t * client), (client))
ZARN_LAZY(Mongoc, mongoc_collection_t *, mongoc_client_get_collection,
          (mongoc_client_t * client, const char *db, const char *collection), (client, db, collection))
ZARN_LAZY(Mongoc, const mongoc_read_prefs_t *, mongoc_client_get_read_prefs, (const mongoc_client_t *client), (client))
ZARN_LAZY(Mongoc, mongoc_client_t *, mongoc_client_new_from_uri_with_error,
          (const mongoc_uri_t *uri, bson_error_t *error), (uri, error))
ZARN_LAZY(Mongoc, void, mongoc_client_pool_destroy, (mongoc_client_pool_t * pool), (pool))
ZARN_LAZY(Mongoc, mongoc_client_pool_t *, mongoc_client_pool_new_with_error,
          (const mongoc_uri_t *uri, bson_error_t *error), (uri, error))
ZARN_LAZY(Mongoc, mongoc_client_t *, mongoc_client_pool_pop, (mongoc_client_pool_t * pool), (pool))
ZARN_LAZY(Mongoc, void, mongoc_client_pool_push, (mongoc_client_pool_t * pool, mongoc_client_t *client), (pool, client))
ZARN_LAZY(Mongoc, bool, mongoc_client_pool_set_error_api, (mongoc_client_pool_t * pool, int32_t version),
          (pool, version))
ZARN_LAZY(Mongoc, bool, mongoc_client_set_error_api, (mongoc_client_t * client, int32_t version), (client, version))
ZARN_LAZY(Mongoc, bool, mongoc_collection_delete_many,
          (mongoc_collection_t * collection, const bson_t *selector, const bson_t *opts, bson_t *reply,
           bson_error_t *error),
          (collection, selector, opts, reply, error))
ZARN_LAZY(Mongoc, bool, mongoc_collection_delete_one,
          (mongoc_collection_t * collection, const bson_t *selector, const bson_t *opts, bson_t *reply,
           bson_error_t *error),
          (collection, selector, opts, reply, error))
ZARN_LAZY(Mongoc, void, mongoc_collection_destroy, (mongoc_collection_t * collection), (collection))
ZARN_LAZY(Mongoc, mongoc_cursor_t *, mongoc_collection_find_with_opts,
          (mongoc_collection_t * collection, const bson_t *filter, const bson_t *opts,
           const mongoc_read_prefs_t *read_prefs),
          (collection, filter, opts, read_prefs))
ZARN_LAZY(Mongoc, bool, mongoc_collection_insert_many,
          (mongoc_collection_t * collection, const bson_t **documents, size_t n_documents, const bson_t *opts,
           bson_t *reply, bson_error_t *error),
          (collection, documents, n_documents, opts, reply, error))
ZARN_LAZY(Mongoc, bool, mongoc_collection_insert_one,
          (mongoc_collection_t * collection, const bson_t *document, const bson_t *opts, bson_t *reply,
           bson_error_t *error),
          (collection, document, opts, reply, error))
ZARN_LAZY(Mongoc, bool, mongoc_collection_update_many,
          (mongoc_collection_t * collection, const bson_t *selector, const bson_t *update, const bson_t *opts,
           bson_t *reply, bson_error_t *error),
          (collection, selector, update, opts, reply, error))
ZARN_LAZY(Mongoc, bool, mongoc_collection_update_one,
          (mongoc_collection_t * collection, const bson_t *selector, const bson_t *update, const bson_t *opts,
           bson_t *reply, bson_error_t *error),
          (collection, selector, update, opts, reply, error))
ZARN_LAZY(Mongoc, void, mongoc_cursor_destroy, (mongoc_cursor_t * cursor), (cursor))
ZARN_LAZY(Mongoc, bool, mongoc_cursor_error, (mongoc_cursor_t * cursor, bson_error_t *error), (cursor, error))
ZARN_LAZY(Mongoc, bool, mongoc_cursor_next, (mongoc_cursor_t * cursor, const bson_t **bson), (cursor, bson))
ZARN_LAZY(Mongoc, void, mongoc_init, (), ())
ZARN_LAZY(Mongoc, void, mongoc_log_set_handler, (mongoc_log_func_t log_func, void *user_data), (log_func, user_data))
ZARN_LAZY(Mongoc, void, mongoc_uri_destroy, (mongoc_uri_t * uri), (uri))
ZARN_LAZY(Mongoc, mongoc_uri_t *, mongoc_uri_new_with_error, (const char *uri_string, bson_error_t *error),
          (uri_string, error))

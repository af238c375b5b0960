// libmariadb, opened on the first MySQL connection: only that driver needs it.
#include <mysql.h>

#include <cstdarg>
#include <string>

#include "database/sql/driver.h"
#include "util/lazy_library.h"

// Provides libmariadb's client calls under their own names, so callers write ordinary client code
// while the library is loaded on demand. The entries cover both ways of running SQL: whole texts
// through mysql_real_query with its result calls, and prepared statements through the mysql_stmt_
// family. Fixed-argument functions are one macro entry each, while the two variadic ones are
// written out by hand at the end and look up their symbol through the same library handle.
// OpenMariadbLibrary loads the library ahead of time, so that a missing one shows up as a message
// before a client call needs it.
ZARN_LAZY_LIBRARY(Maria, "libmariadb.so.3")

std::string zarn::sql::OpenMariadbLibrary() { return OpenLazyLibrary(MariaSoname); }

// In each entry the last list repeats the parameter names in declaration order. A swap between
// parameters of one type still compiles: exchanging user and passwd in mysql_real_connect would
// show only as a refused login. The mysql_server_init entry also serves code that calls
// mysql_library_init, which mysql.h defines as a macro for it.
ZARN_LAZY(Maria, int, mariadb_field_attr,
          (MARIADB_CONST_STRING * attr, const MYSQL_FIELD *field, enum mariadb_field_attr_t type), (attr, field, type))
ZARN_LAZY(Maria, my_ulonglong, mysql_affected_rows, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, void, mysql_close, (MYSQL * sock), (sock))
ZARN_LAZY(Maria, my_bool, mysql_commit, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, unsigned int, mysql_errno, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, const char *, mysql_error, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, MYSQL_FIELD *, mysql_fetch_fields, (MYSQL_RES * res), (res))
ZARN_LAZY(Maria, unsigned long *, mysql_fetch_lengths, (MYSQL_RES * result), (result))
ZARN_LAZY(Maria, MYSQL_ROW, mysql_fetch_row, (MYSQL_RES * result), (result))
ZARN_LAZY(Maria, unsigned int, mysql_field_count, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, void, mysql_free_result, (MYSQL_RES * result), (result))
ZARN_LAZY(Maria, MYSQL *, mysql_init, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, my_ulonglong, mysql_insert_id, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, my_bool, mysql_more_results, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, int, mysql_next_result, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, unsigned int, mysql_num_fields, (MYSQL_RES * res), (res))
ZARN_LAZY(Maria, int, mysql_ping, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, MYSQL *, mysql_real_connect,
          (MYSQL * mysql, const char *host, const char *user, const char *passwd, const char *db, unsigned int port,
           const char *unix_socket, unsigned long clientflag),
          (mysql, host, user, passwd, db, port, unix_socket, clientflag))
ZARN_LAZY(Maria, int, mysql_real_query, (MYSQL * mysql, const char *q, unsigned long length), (mysql, q, length))
ZARN_LAZY(Maria, my_bool, mysql_rollback, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, int, mysql_server_init, (int argc, char **argv, char **groups), (argc, argv, groups))
ZARN_LAZY(Maria, unsigned long long, mysql_stmt_affected_rows, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, my_bool, mysql_stmt_bind_param, (MYSQL_STMT * stmt, MYSQL_BIND *bnd), (stmt, bnd))
ZARN_LAZY(Maria, my_bool, mysql_stmt_bind_result, (MYSQL_STMT * stmt, MYSQL_BIND *bnd), (stmt, bnd))
ZARN_LAZY(Maria, my_bool, mysql_stmt_close, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, unsigned int, mysql_stmt_errno, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, const char *, mysql_stmt_error, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, int, mysql_stmt_execute, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, int, mysql_stmt_fetch, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, int, mysql_stmt_fetch_column,
          (MYSQL_STMT * stmt, MYSQL_BIND *bind_arg, unsigned int column, unsigned long offset),
          (stmt, bind_arg, column, offset))
ZARN_LAZY(Maria, unsigned int, mysql_stmt_field_count, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, my_bool, mysql_stmt_free_result, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, MYSQL_STMT *, mysql_stmt_init, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, unsigned long long, mysql_stmt_insert_id, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, unsigned long, mysql_stmt_param_count, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, int, mysql_stmt_prepare, (MYSQL_STMT * stmt, const char *query, unsigned long length),
          (stmt, query, length))
ZARN_LAZY(Maria, my_bool, mysql_stmt_reset, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, MYSQL_RES *, mysql_stmt_result_metadata, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, int, mysql_stmt_store_result, (MYSQL_STMT * stmt), (stmt))
ZARN_LAZY(Maria, MYSQL_RES *, mysql_store_result, (MYSQL * mysql), (mysql))
ZARN_LAZY(Maria, MYSQL_RES *, mysql_use_result, (MYSQL * mysql), (mysql))

// The two variadic calls are only made with one pointer (the option's value, the place for
// the answer), passed through as the one argument they read.
extern "C" int mysql_optionsv(MYSQL *mysql, enum mysql_option option, ...) {
  using Fn = int (*)(MYSQL *, enum mysql_option, ...);
  // The symbol is looked up once, on the first call; initialization of a static local is
  // thread-safe, so concurrent first calls end up with the same pointer.
  static const Fn real = reinterpret_cast<Fn>(zarn::LazySymbol(Maria(), "mysql_optionsv"));
  va_list ap;
  va_start(ap, option);
  // Variadic arguments cannot be handed on as they are, so the one value is taken out and passed
  // again. It is read as a pointer, so callers must pass a pointer: a bare integer 0 in place of a
  // null pointer has the wrong type and is undefined behaviour. An option taking two values would
  // lose its second here.
  void *arg = va_arg(ap, void *);
  va_end(ap);
  return real(mysql, option, arg);
}

// Needs no va_list, unlike mysql_optionsv, because the one pointer is a named parameter ahead of
// the ellipsis. Anything a caller adds after arg is dropped.
extern "C" my_bool mariadb_get_infov(MYSQL *mysql, enum mariadb_value value, void *arg, ...) {
  using Fn = my_bool (*)(MYSQL *, enum mariadb_value, void *, ...);
  static const Fn real = reinterpret_cast<Fn>(zarn::LazySymbol(Maria(), "mariadb_get_infov"));
  return real(mysql, value, arg);
}

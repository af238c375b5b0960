// libpq, opened on the first PostgreSQL call: through LDAP and Kerberos it brings a dozen
// libraries (GnuTLS among them) that scripts without PostgreSQL never need.
#include <libpq-fe.h>

#include "util/lazy_library.h"

// Provides the libpq calls for connecting, running statements and reading results under libpq's
// own names, so callers write ordinary libpq code while the library is loaded on demand. Each
// entry gives the return type, the name, the parameter list and the arguments to pass on; the
// first three have to match libpq-fe.h, and the last has to keep the parameters' order. The
// compiler cannot catch a swap between parameters of one type, such as row and col in PQgetvalue.
// The name carries the ABI number 5, which the runtime package installs; the bare libpq.so usually
// comes only with development files.
ZARN_LAZY_LIBRARY(Pq, "libpq.so.5")

ZARN_LAZY(Pq, PGconn*, PQconnectdb, (const char* info), (info))
ZARN_LAZY(Pq, void, PQfinish, (PGconn * c), (c))
ZARN_LAZY(Pq, ConnStatusType, PQstatus, (const PGconn* c), (c))
ZARN_LAZY(Pq, PGTransactionStatusType, PQtransactionStatus, (const PGconn* c), (c))
ZARN_LAZY(Pq, char*, PQerrorMessage, (const PGconn* c), (c))
ZARN_LAZY(Pq, int, PQsetClientEncoding, (PGconn * c, const char* e), (c, e))
ZARN_LAZY(Pq, PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * c, PQnoticeProcessor p, void* arg), (c, p, arg))
ZARN_LAZY(Pq, PQconninfoOption*, PQconninfoParse, (const char* info, char** err), (info, err))
ZARN_LAZY(Pq, void, PQconninfoFree, (PQconninfoOption * o), (o))
ZARN_LAZY(Pq, void, PQfreemem, (void* p), (p))
ZARN_LAZY(Pq, PGresult*, PQexec, (PGconn * c, const char* q), (c, q))
ZARN_LAZY(Pq, PGresult*, PQexecParams,
          (PGconn * c, const char* q, int n, const Oid* types, const char* const* values, const int* lengths,
           const int* formats, int resultFormat),
          (c, q, n, types, values, lengths, formats, resultFormat))
ZARN_LAZY(Pq, PGresult*, PQprepare, (PGconn * c, const char* name, const char* q, int n, const Oid* types),
          (c, name, q, n, types))
ZARN_LAZY(Pq, void, PQclear, (PGresult * r), (r))
ZARN_LAZY(Pq, ExecStatusType, PQresultStatus, (const PGresult* r), (r))
ZARN_LAZY(Pq, char*, PQresultErrorMessage, (const PGresult* r), (r))
ZARN_LAZY(Pq, char*, PQresultErrorField, (const PGresult* r, int code), (r, code))
ZARN_LAZY(Pq, char*, PQcmdStatus, (PGresult * r), (r))
ZARN_LAZY(Pq, char*, PQcmdTuples, (PGresult * r), (r))
ZARN_LAZY(Pq, int, PQntuples, (const PGresult* r), (r))
ZARN_LAZY(Pq, int, PQnfields, (const PGresult* r), (r))
ZARN_LAZY(Pq, char*, PQfname, (const PGresult* r, int i), (r, i))
ZARN_LAZY(Pq, Oid, PQftype, (const PGresult* r, int i), (r, i))
ZARN_LAZY(Pq, char*, PQgetvalue, (const PGresult* r, int row, int col), (r, row, col))
ZARN_LAZY(Pq, int, PQgetlength, (const PGresult* r, int row, int col), (r, row, col))
ZARN_LAZY(Pq, int, PQgetisnull, (const PGresult* r, int row, int col), (r, row, col))

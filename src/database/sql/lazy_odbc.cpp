// unixODBC, opened on the first SQL Server call: only that driver needs it.
#include <sql.h>
#include <sqlext.h>

#include <string>

#include "database/sql/driver.h"
#include "util/lazy_library.h"

// Provides the ODBC calls under their standard names, so callers write ordinary ODBC code while
// unixODBC is loaded on demand. The entries follow a connection's life: allocate handles and set
// attributes, connect, prepare or execute statements with bound parameters, describe and fetch
// columns, read diagnostics, then disconnect and free. OpenOdbcLibrary loads the library ahead of
// time and returns the loader's message on failure. unixODBC is only the driver manager: the
// database's own ODBC driver is a separate library chosen by the connection text, so a successful
// load here does not show that a connection can be made.
ZARN_LAZY_LIBRARY(Odbc, "libodbc.so.2")

std::string zarn::sql::OpenOdbcLibrary() { return OpenLazyLibrary(OdbcSoname); }

// Each entry's parameter types have to match sql.h and sqlext.h, and its last list has to name the
// parameters in declaration order. The compiler gives little help with mistakes here:
// SQLDescribeCol has four SQLSMALLINT pointers (NameLength, DataType, DecimalDigits, Nullable)
// that could change places unnoticed, and unixODBC declares environment, connection and statement
// handles as the same plain pointer type. The text parameters are SQLCHAR, the narrow-character
// forms of these calls, so lengths such as TextLength and cbConnStrIn count bytes; wide text would
// need the separate functions whose names end in W, with entries of their own.
ZARN_LAZY(Odbc, SQLRETURN, SQLAllocHandle, (SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE *OutputHandle),
          (HandleType, InputHandle, OutputHandle))
ZARN_LAZY(Odbc, SQLRETURN, SQLBindParameter,
          (SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
           SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue, SQLLEN cbValueMax, SQLLEN *pcbValue),
          (hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax, pcbValue))
ZARN_LAZY(Odbc, SQLRETURN, SQLColAttribute,
          (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLUSMALLINT FieldIdentifier,
           SQLPOINTER CharacterAttribute, SQLSMALLINT BufferLength, SQLSMALLINT *StringLength,
           SQLLEN *NumericAttribute),
          (StatementHandle, ColumnNumber, FieldIdentifier, CharacterAttribute, BufferLength, StringLength,
           NumericAttribute))
ZARN_LAZY(Odbc, SQLRETURN, SQLDescribeCol,
          (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLCHAR *ColumnName, SQLSMALLINT BufferLength,
           SQLSMALLINT *NameLength, SQLSMALLINT *DataType, SQLULEN *ColumnSize, SQLSMALLINT *DecimalDigits,
           SQLSMALLINT *Nullable),
          (StatementHandle, ColumnNumber, ColumnName, BufferLength, NameLength, DataType, ColumnSize, DecimalDigits,
           Nullable))
ZARN_LAZY(Odbc, SQLRETURN, SQLDisconnect, (SQLHDBC ConnectionHandle), (ConnectionHandle))
ZARN_LAZY(Odbc, SQLRETURN, SQLDriverConnect,
          (SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR *szConnStrIn, SQLSMALLINT cbConnStrIn, SQLCHAR *szConnStrOut,
           SQLSMALLINT cbConnStrOutMax, SQLSMALLINT *pcbConnStrOut, SQLUSMALLINT fDriverCompletion),
          (hdbc, hwnd, szConnStrIn, cbConnStrIn, szConnStrOut, cbConnStrOutMax, pcbConnStrOut, fDriverCompletion))
ZARN_LAZY(Odbc, SQLRETURN, SQLExecDirect, (SQLHSTMT StatementHandle, SQLCHAR *StatementText, SQLINTEGER TextLength),
          (StatementHandle, StatementText, TextLength))
ZARN_LAZY(Odbc, SQLRETURN, SQLFetch, (SQLHSTMT StatementHandle), (StatementHandle))
ZARN_LAZY(Odbc, SQLRETURN, SQLFreeHandle, (SQLSMALLINT HandleType, SQLHANDLE Handle), (HandleType, Handle))
ZARN_LAZY(Odbc, SQLRETURN, SQLGetData,
          (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType, SQLPOINTER TargetValue,
           SQLLEN BufferLength, SQLLEN *StrLen_or_Ind),
          (StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind))
ZARN_LAZY(Odbc, SQLRETURN, SQLGetDiagRec,
          (SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber, SQLCHAR *Sqlstate, SQLINTEGER *NativeError,
           SQLCHAR *MessageText, SQLSMALLINT BufferLength, SQLSMALLINT *TextLength),
          (HandleType, Handle, RecNumber, Sqlstate, NativeError, MessageText, BufferLength, TextLength))
ZARN_LAZY(Odbc, SQLRETURN, SQLMoreResults, (SQLHSTMT hstmt), (hstmt))
ZARN_LAZY(Odbc, SQLRETURN, SQLNumResultCols, (SQLHSTMT StatementHandle, SQLSMALLINT *ColumnCount),
          (StatementHandle, ColumnCount))
ZARN_LAZY(Odbc, SQLRETURN, SQLPrepare, (SQLHSTMT StatementHandle, SQLCHAR *StatementText, SQLINTEGER TextLength),
          (StatementHandle, StatementText, TextLength))
ZARN_LAZY(Odbc, SQLRETURN, SQLRowCount, (SQLHSTMT StatementHandle, SQLLEN *RowCount), (StatementHandle, RowCount))
ZARN_LAZY(Odbc, SQLRETURN, SQLSetConnectAttr,
          (SQLHDBC ConnectionHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength),
          (ConnectionHandle, Attribute, Value, StringLength))
ZARN_LAZY(Odbc, SQLRETURN, SQLSetEnvAttr,
          (SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength),
          (EnvironmentHandle, Attribute, Value, StringLength))

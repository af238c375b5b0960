#pragma once
// The native module "sql": `open` makes a database object over a connection pool; database,
// transaction and statement objects run queries and execs with bound parameters.
#include <cstdint>

#include "database/sql/pool.h"
#include "database/sql/sql_scan.h"
#include "value/cell.h"
#include "value/string.h"

namespace zarn {
class DefaultObject;
}

namespace zarn::sql {

// The decoded options of `open`.
struct Config {
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  int64_t ConnMaxLifetime = 0;
  int64_t ConnMaxIdleTime = 0;
  String* BigintToType = nullptr;
  String* Url = nullptr;

  BigintTo Bigint() const;
};

// Database, transaction and statement objects share the driver and the options of the
// database they come from.
class SqlObject : public Cell {
 public:
  SqlObject(DriverId d, const Config& c) : Cell(Kind::Native, CapLocalProps), driver(d), config(c) {}
  DriverId driver;
  Config config;
};

class Database final : public SqlObject {
 public:
  Database(DriverId d, const Config& c, Pool* p) : SqlObject(d, c), pool(p) {}
  std::string_view GetName() const override;
  const PropertyTable* GetLocalProperties() const override;
  Pool* pool;  // lives until the process ends
};

class Tx final : public SqlObject {
 public:
  Tx(DriverId d, const Config& c, Pool* p, TxState* s) : SqlObject(d, c), pool(p), state(s) {}
  ~Tx() override { delete state; }
  std::string_view GetName() const override { return "sql.tx"; }
  const PropertyTable* GetLocalProperties() const override;
  Pool* pool;
  TxState* state;
};

class Stmt final : public SqlObject {
 public:
  Stmt(DriverId d, const Config& c, StmtState* s, Value tx) : SqlObject(d, c), state(s), tx(tx) {}
  ~Stmt() override { delete state; }
  std::string_view GetName() const override { return "sql.stmt"; }
  const PropertyTable* GetLocalProperties() const override;
  StmtState* state;
  Value tx;  // the transaction object it runs in, kept alive with it
};

// The module's default export.
DefaultObject* NewSqlObject();

}  // namespace zarn::sql

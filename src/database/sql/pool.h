#pragma once
// The connection pool under every database object: connections are made on demand, handed
// to one thread at a time, kept idle for reuse within the configured limits, and closed when
// too old, idle too long or past the idle limit.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "database/sql/driver.h"

namespace zarn::sql {

// Pool-layer texts for objects used after their end.
inline constexpr std::string_view kTxDone = "sql: 事务已经提交或回滚";
inline constexpr std::string_view kStmtClosed = "sql: 语句已关闭";

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Pool(std::unique_ptr<Connector> c) : connector_(std::move(c)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // n <= 0: no idle connection is kept. The default keeps two.
  void SetMaxIdleConns(int64_t n);
  // n <= 0: no limit. A positive limit below the idle limit lowers the idle limit too.
  void SetMaxOpenConns(int64_t n);
  void SetConnMaxLifetime(int64_t seconds);
  void SetConnMaxIdleTime(int64_t seconds);

  struct Entry {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    Clock::time_point idleSince;
  };

  // Takes an idle connection or makes one, waiting while the open limit is reached.
  std::unique_ptr<Entry> Acquire();
  // Gives a connection back; it is kept idle or closed by the limits.
  void Release(std::unique_ptr<Entry> e);

  // Counters for tests.
  int64_t OpenCount();
  int64_t IdleCount();

 private:
  bool Expired(const Entry& e, Clock::time_point now) const;
  void CloseLocked(std::unique_ptr<Entry> e, std::unique_lock<std::mutex>& lk);

  std::unique_ptr<Connector> connector_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<std::unique_ptr<Entry>> idle_;
  int64_t open_ = 0;
  int64_t maxIdle_ = 2;
  int64_t maxOpen_ = 0;
  std::chrono::seconds maxLifetime_{0};
  std::chrono::seconds maxIdleTime_{0};
};

// A connection taken from the pool for the length of one call.
class PoolConn {
 public:
  explicit PoolConn(Pool* p) : pool_(p), e_(p->Acquire()) {}
  ~PoolConn() {
    if (e_) pool_->Release(std::move(e_));
  }
  PoolConn(const PoolConn&) = delete;
  PoolConn& operator=(const PoolConn&) = delete;
  Conn* operator->() const { return e_->conn.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Pool::Entry> e_;
};

// A transaction: one connection held from begin to commit or rollback; its statements run
// one after another on that connection.
class TxState {
 public:
  explicit TxState(Pool* p);
  ~TxState();
  // Runs f(Conn*) on the transaction's connection; a finished transaction fails.
  template <class F>
  auto With(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!entry_) throw SqlFailure{std::string(kTxDone)};
    return f(entry_->conn.get());
  }
  void Commit();
  void Rollback();

 private:
  void Finish(bool commit);
  Pool* pool_;
  std::mutex mu_;
  std::unique_ptr<Pool::Entry> entry_;
};

// A prepared statement: its text, checked when it was prepared, and where it runs.
class StmtState {
 public:
  StmtState(Pool* p, TxState* tx, std::string sql) : pool_(p), tx_(tx), sql_(std::move(sql)) {}
  template <class F>
  auto With(F&& f) {
    if (closed_.load()) throw SqlFailure{std::string(kStmtClosed)};
    if (tx_) return tx_->With([&](Conn* c) { return f(c, sql_); });
    PoolConn c(pool_);
    return f(c.operator->(), sql_);
  }
  void Close() { closed_.store(true); }

 private:
  Pool* pool_;
  TxState* tx_;  // kept alive by the statement object's reference to its transaction object
  std::string sql_;
  std::atomic<bool> closed_{false};
};

}  // namespace zarn::sql

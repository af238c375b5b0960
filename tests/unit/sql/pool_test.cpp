// The connection pool's limits with a connector that counts its connections.
#include "database/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace zarn::sql {
namespace {

// Tallies shared by a connector and the connections it makes, which reach them through raw
// pointers. Each test declares its Counters before its Pool, so the pool is destroyed first and
// ~FakeConn still has a live object to count into.
struct Counters {
  std::atomic<int> made{0}, closed{0};
  std::atomic<bool> failConnect{false};
};

class FakeConn final : public Conn {
 public:
  explicit FakeConn(Counters* c) : c_(c) {}
  ~FakeConn() override { c_->closed++; }
  void Ping() override {}
  void Prepare(const std::string&) override {}
  void Query(const std::string&, const Params&, RowSink&) override {}
  ExecResult Exec(const std::string&, const Params&) override { return {}; }
  void Begin() override {}
  void Commit() override {}
  void Rollback() override {}

 private:
  Counters* c_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(Counters* c) : c_(c) {}
  std::unique_ptr<Conn> Connect() override {
    // Throws before made is raised, so made counts only connections that were really created.
    if (c_->failConnect) throw SqlFailure{"refused"};
    c_->made++;
    return std::make_unique<FakeConn>(c_);
  }

 private:
  Counters* c_;
};

TEST(SqlPool, NoIdleLimitClosesEveryConnection) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  p.SetMaxIdleConns(0);
  // The PoolConn is the whole loop body, so it is destroyed at the end of each pass and the three
  // uses never overlap.
  for (int i = 0; i < 3; i++) PoolConn conn(&p);
  EXPECT_EQ(c.made, 3);
  EXPECT_EQ(c.closed, 3);
  EXPECT_EQ(p.OpenCount(), 0);
}

TEST(SqlPool, DefaultKeepsIdleConnectionsForReuse) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  for (int i = 0; i < 3; i++) PoolConn conn(&p);
  EXPECT_EQ(c.made, 1);
  EXPECT_EQ(p.IdleCount(), 1);
}

TEST(SqlPool, OpenLimitLowersIdleLimit) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  p.SetMaxIdleConns(5);
  p.SetMaxOpenConns(2);
  {
    auto a = p.Acquire();
    auto b = p.Acquire();
    EXPECT_EQ(p.OpenCount(), 2);
    p.Release(std::move(a));
    p.Release(std::move(b));
  }
  EXPECT_LE(p.IdleCount(), 2);
  // Lowering the limit must trim connections that are already idle, at once and without another
  // Acquire or Release.
  p.SetMaxOpenConns(1);
  EXPECT_EQ(p.IdleCount(), 1);
}

TEST(SqlPool, OpenLimitMakesCallersWait) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  p.SetMaxIdleConns(2);
  p.SetMaxOpenConns(2);
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        PoolConn conn(&p);
        int now = ++inside;
        int m = most.load();
        // A failed exchange reloads m, so a thread stops once its count is stored or another
        // thread has stored one at least as high.
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        // Yielding while the connection is held gives other threads a chance to overlap, which is
        // what could push inside past 2.
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_LE(most.load(), 2);
  // The idle limit equals the open limit, so returned connections are kept and the 8 * 50 = 400
  // uses need at most two connects.
  EXPECT_LE(c.made.load(), 2);
}

TEST(SqlPool, FailedConnectFreesItsPlace) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  p.SetMaxOpenConns(1);
  c.failConnect = true;
  // The limit is 1, so a place still counted after the failed connect would leave none for the
  // later PoolConn ok.
  EXPECT_THROW(PoolConn conn(&p), SqlFailure);
  EXPECT_EQ(p.OpenCount(), 0);
  c.failConnect = false;
  PoolConn ok(&p);
  EXPECT_EQ(p.OpenCount(), 1);
}

TEST(SqlPool, LifetimeAndIdleTimeRetireConnections) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  p.SetMaxIdleConns(2);
  p.SetConnMaxIdleTime(1);
  { PoolConn conn(&p); }
  // 1100 ms outlasts the idle time set above, so the second use must drop the first connection and
  // make another: made 2, closed 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  { PoolConn conn(&p); }
  EXPECT_EQ(c.made, 2);
  EXPECT_EQ(c.closed, 1);
}

TEST(SqlPool, TransactionHoldsItsConnectionUntilItEnds) {
  Counters c;
  Pool p(std::make_unique<FakeConnector>(&c));
  p.SetMaxIdleConns(2);
  TxState tx(&p);
  EXPECT_EQ(p.IdleCount(), 0);
  tx.With([](Conn*) {});
  tx.Commit();
  EXPECT_EQ(p.IdleCount(), 1);
  // The connection is back in the pool by now, so a finished transaction must refuse further use
  // of it.
  EXPECT_THROW(tx.Commit(), SqlFailure);
  EXPECT_THROW(tx.With([](Conn*) {}), SqlFailure);
}

}  // namespace
}  // namespace zarn::sql

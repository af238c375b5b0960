// The connection pool and the transaction and statement states.
#include "database/sql/pool.h"

namespace zarn::sql {

// Keeps connections for reuse and limits how many are idle or open, with mu_ guarding the idle
// queue, the counters and the limits. Acquire takes from the back of the queue or connects,
// Release puts back or closes, and freed_ wakes threads waiting for a slot. TxState holds one
// entry from Begin until Finish or its destructor returns it.
void Pool::SetMaxIdleConns(int64_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  maxIdle_ = n <= 0 ? 0 : n;
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
  while (static_cast<int64_t>(idle_.size()) > maxIdle_) {
    auto e = std::move(idle_.front());
    idle_.pop_front();
    CloseLocked(std::move(e), lk);
  }
}

void Pool::SetMaxOpenConns(int64_t n) {
  {
    std::lock_guard<std::mutex> g(mu_);
    maxOpen_ = n <= 0 ? 0 : n;
  }
  if (n > 0) {
    int64_t idle;
    {
      std::lock_guard<std::mutex> g(mu_);
      idle = maxIdle_;
    }
    // Called with mu_ free, because SetMaxIdleConns locks it itself and the mutex is not
    // recursive.
    if (idle > n) SetMaxIdleConns(n);
  }
  freed_.notify_all();
}

void Pool::SetConnMaxLifetime(int64_t s) {
  std::lock_guard<std::mutex> g(mu_);
  maxLifetime_ = std::chrono::seconds(s <= 0 ? 0 : s);
}

void Pool::SetConnMaxIdleTime(int64_t s) {
  std::lock_guard<std::mutex> g(mu_);
  maxIdleTime_ = std::chrono::seconds(s <= 0 ? 0 : s);
}

bool Pool::Expired(const Entry& e, Clock::time_point now) const {
  if (!e.conn->Healthy()) return true;
  if (maxLifetime_.count() > 0 && now - e.created >= maxLifetime_) return true;
  if (maxIdleTime_.count() > 0 && now - e.idleSince >= maxIdleTime_) return true;
  return false;
}

// Closing may talk to the server: done outside the lock.
void Pool::CloseLocked(std::unique_ptr<Entry> e, std::unique_lock<std::mutex>& lk) {
  // The slot is given up before the lock is dropped. Other threads may change idle_ meanwhile, so
  // callers test it afresh afterwards.
  open_--;
  lk.unlock();
  e.reset();
  lk.lock();
  freed_.notify_one();
}

std::unique_ptr<Pool::Entry> Pool::Acquire() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    auto now = Clock::now();
    while (!idle_.empty()) {
      auto e = std::move(idle_.back());
      idle_.pop_back();
      if (!Expired(*e, now)) return e;
      CloseLocked(std::move(e), lk);
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) break;
    freed_.wait(lk);
  }
  // Reserves the slot before connecting without the lock, so that threads connecting together
  // cannot pass the limit; a failed connect returns it.
  open_++;
  lk.unlock();
  try {
    auto e = std::make_unique<Entry>();
    e->conn = connector_->Connect();
    e->created = e->idleSince = Clock::now();
    return e;
  } catch (...) {
    lk.lock();
    open_--;
    freed_.notify_one();
    throw;
  }
}

void Pool::Release(std::unique_ptr<Entry> e) {
  std::unique_lock<std::mutex> lk(mu_);
  auto now = Clock::now();
  // After the limit is lowered to 5 with 8 open, the next three releases close their connections.
  if (static_cast<int64_t>(idle_.size()) < maxIdle_ && !Expired(*e, now) &&
      (maxOpen_ <= 0 || open_ <= maxOpen_)) {
    e->idleSince = now;
    idle_.push_back(std::move(e));
    freed_.notify_one();
    return;
  }
  CloseLocked(std::move(e), lk);
}

int64_t Pool::OpenCount() {
  std::lock_guard<std::mutex> g(mu_);
  return open_;
}

int64_t Pool::IdleCount() {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int64_t>(idle_.size());
}

TxState::TxState(Pool* p) : pool_(p), entry_(p->Acquire()) {
  try {
    entry_->conn->Begin();
  } catch (...) {
    // The destructor does not run when a constructor throws, so the connection is returned here.
    pool_->Release(std::move(entry_));
    throw;
  }
}

// A transaction object collected while still open gives its connection back rolled back.
TxState::~TxState() {
  if (!entry_) return;
  try {
    entry_->conn->Rollback();
  } catch (...) {
  }
  pool_->Release(std::move(entry_));
}

void TxState::Finish(bool commit) {
  std::unique_ptr<Pool::Entry> e;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!entry_) throw SqlFailure{std::string(kTxDone)};
    // Emptying entry_ under the lock lets only one caller finish; later ones get kTxDone.
    e = std::move(entry_);
  }
  // The transaction is over whatever the server answers.
  struct Back {
    Pool* p;
    std::unique_ptr<Pool::Entry>& e;
    ~Back() { p->Release(std::move(e)); }
  } back{pool_, e};
  if (commit) {
    e->conn->Commit();
  } else {
    e->conn->Rollback();
  }
}

void TxState::Commit() { Finish(true); }
void TxState::Rollback() { Finish(false); }

}  // namespace zarn::sql

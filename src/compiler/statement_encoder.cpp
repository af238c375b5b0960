/*
 * Passes the records of compiled statements to a StreamedList, either at once on the compiling
 * thread or in batches through a second thread. Three batches circulate: one is filled while the
 * others wait in queue_, are being encoded or lie in free_. The mutex guards these moves, so a
 * batch is touched by one thread at a time. Finish has to be called before destruction for queued
 * work to be completed.
 */
#include "compiler/statement_encoder.h"

#include <cstring>
#include <system_error>

#include "util/gc.h"

namespace zarn::compile {

namespace {

// Arena blocks a batch fills before it is handed over.
constexpr size_t kBatchBlocks = 2;

std::span<const Instruct> CopyInto(ListArena& arena, std::span<const Instruct> records) {
  auto* p = static_cast<Instruct*>(arena.Allocate(records.size() * sizeof(Instruct)));
  std::memcpy(static_cast<void*>(p), records.data(), records.size() * sizeof(Instruct));
  return {p, records.size()};
}

}  // namespace

StatementEncoder::StatementEncoder(StreamedList* out, bool threaded)
    : out_(out), batches_{std::make_unique<Batch>()}, current_(batches_[0].get()), scope_(&current_->arena) {
  // Unthreaded use needs just batch 0, whose arena scope_ has already made current.
  if (!threaded) return;
  for (size_t i = 1; i < kBatches; ++i) {
    batches_[i] = std::make_unique<Batch>();
    free_.push_back(batches_[i].get());
  }
  try {
    thread_ = std::thread([this] {
      GcThreadScope gc;  // the records reach collected memory
      Run();
    });
    threaded_ = true;
  } catch (const std::system_error&) {
    // no thread to be had: encoded on the compiling thread
  }
}

StatementEncoder::~StatementEncoder() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard l(mu_);
    // Run tests stop_ before the queue, so batches still waiting are dropped.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void StatementEncoder::Encode(Batch& b) {
  for (std::span<const Instruct> h : b.hoisted) {
    for (size_t g = 0; g + 3 <= h.size(); g += 3) out_->AddHoisted(h.subspan(g, 3));
  }
  for (std::span<const Instruct> c : b.code) out_->AddCode(c);
  b.hoisted.clear();
  b.code.clear();
  // Reset comes last because the spans just encoded point into this arena.
  b.arena.Reset();
}

bool StatementEncoder::Add(std::span<const Instruct> hoisted, std::span<const Instruct> code) {
  if (!threaded_) {
    for (size_t g = 0; g + 3 <= hoisted.size(); g += 3) out_->AddHoisted(hoisted.subspan(g, 3));
    if (!code.empty()) out_->AddCode(code);
    current_->arena.Reset();
    return true;
  }
  Batch& b = *current_;
  // The caller's spans may not outlast this call, so the records are copied into the arena that
  // travels with the batch.
  if (!hoisted.empty()) b.hoisted.push_back(CopyInto(b.arena, hoisted));
  if (!code.empty()) b.code.push_back(CopyInto(b.arena, code));
  if (b.arena.Blocks() < kBatchBlocks) return false;
  HandOver();
  return true;
}

void StatementEncoder::HandOver() {
  std::unique_lock l(mu_);
  queue_.push_back(current_);
  cv_.notify_all();
  // Blocks the compiling thread while no batch is free, which bounds the memory in use.
  cv_.wait(l, [&] { return !free_.empty() || failed_; });
  if (failed_) std::rethrow_exception(failed_);
  current_ = free_.back();
  free_.pop_back();
  ListArenaScope::Switch(&current_->arena);
}

void StatementEncoder::Finish() {
  if (!threaded_) return;
  std::unique_lock l(mu_);
  queue_.push_back(current_);
  cv_.notify_all();
  // All three batches free means the one just queued is encoded too; one is then taken back so
  // that Add can be used again.
  cv_.wait(l, [&] { return free_.size() == kBatches || failed_; });
  if (failed_) std::rethrow_exception(failed_);
  current_ = free_.back();
  free_.pop_back();
  ListArenaScope::Switch(&current_->arena);
}

void StatementEncoder::Run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Batch* b = queue_.front();
    queue_.pop_front();
    // Encoding runs unlocked so the compiling thread can go on queueing batches.
    l.unlock();
    try {
      Encode(*b);
    } catch (...) {
      l.lock();
      failed_ = std::current_exception();
      cv_.notify_all();
      return;
    }
    l.lock();
    free_.push_back(b);
    cv_.notify_all();
  }
}

}  // namespace zarn::compile

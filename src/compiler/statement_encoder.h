#pragma once
// The encoder of a build that encodes a file's top-level statements as they are compiled
// (SourceFileInfo::encodeInto): it makes a ListArena current on the compiling thread for
// the records of the statements, and takes the memory back once they are encoded. A large
// file is encoded on a thread of its own, a batch of statements at a time, while the next
// batch is compiled into another arena.
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "compiler/instruct.h"

namespace zarn::compile {

class StatementEncoder {
 public:
  // On the compiling thread, which it makes the arena current on until it is destroyed.
  StatementEncoder(StreamedList* out, bool threaded);
  ~StatementEncoder();
  StatementEncoder(const StatementEncoder&) = delete;
  StatementEncoder& operator=(const StatementEncoder&) = delete;

  // The records of one statement: its hoisted groups of three and its other records, each
  // pointing only into the current arena or collected memory. True when the arena was
  // taken back or changed: nothing made in it before may be used again.
  bool Add(std::span<const Instruct> hoisted, std::span<const Instruct> code);
  // Waits until every statement added is encoded; rethrows a failure of the encoding thread
  // (a record that cannot be encoded is not one: the list keeps it for Take).
  void Finish();

 private:
  struct Batch {
    ListArena arena;
    // Copies of the statements' records, in the arena.
    std::vector<std::span<const Instruct>> hoisted;
    std::vector<std::span<const Instruct>> code;
  };
  static constexpr size_t kBatches = 3;

  void Encode(Batch& b);
  void HandOver();  // the current batch to the thread, and a free one in its place
  void Run();       // the encoding thread

  StreamedList* out_;
  std::unique_ptr<Batch> batches_[kBatches];
  Batch* current_;
  ListArenaScope scope_;
  bool threaded_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch*> queue_;   // handed over, in order
  std::vector<Batch*> free_;   // encoded and taken back
  bool stop_ = false;
  std::exception_ptr failed_;
  std::thread thread_;
};

}  // namespace zarn::compile

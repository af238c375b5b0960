/*
 * Turns the comment tokens of scripts into plain texts, using the lexer alone. GetComment does
 * this for one source text: it picks tokens by channel, then strips their markers, sending block
 * comments through RemoveMultiLineChar. The two file functions supply its input: one reads a
 * single file, the other takes the contents found by import discovery and lexes them on several
 * threads.
 */
#include "compiler/doc_comments.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "compiler/discovery.h"
#include "engine/settings.h"
#include "syntax/lexer.h"
#include "syntax/tokens.h"
#include "util/thread_pool.h"
#include "value/error.h"
#include "value/registry.h"

namespace zarn {

namespace {

bool keeps(int type, int channel) {
  switch (type) {
    case kAllComments: return channel == syntax::channel::ERROR || channel == syntax::channel::MULTI_LINE_COMMENT;
    case kLineComments: return channel == syntax::channel::ERROR;
    case kBlockComments: return channel == syntax::channel::MULTI_LINE_COMMENT;
    default: return false;
  }
}

}  // namespace

std::string RemoveMultiLineChar(std::string_view text) {
  std::string content;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), multiLinePattern(), &content)) {
    return std::string(text);
  }
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string_view line = std::string_view(content).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // The star goes only from the first column, or from the second after one space, and what
    // follows it stays: " * a" becomes " a", but a star behind two spaces is kept.
    if (!line.empty() && line[0] == '*') {
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == ' ' && line[1] == '*') {
      line.remove_prefix(2);
    }
    out.append(line);
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::vector<std::string> GetComment(std::string_view source, int type) {
  std::vector<std::string> out;
  if (type < kAllComments || type > kBlockComments) return out;
  syntax::Lexer lexer{std::string(source)};
  for (;;) {
    syntax::Token t = lexer.NextToken();
    if (t.type < 0) break;
    if (!keeps(type, t.channel)) continue;
    if (t.channel == syntax::channel::MULTI_LINE_COMMENT) {
      out.push_back(RemoveMultiLineChar(t.text()));
    } else {
      std::string text(t.text());
      // Keeps only the pattern's first group; a text without a match, which a stray character may
      // be, passes unchanged.
      RE2::GlobalReplace(&text, singleLinePattern(), "\\1");
      out.push_back(std::move(text));
    }
  }
  return out;
}

std::vector<std::string> GetCommentsFromOneFile(std::string_view path, int type, Context* ctx) {
  std::string abs;
  try {
    abs = AbsolutePath(path);
  } catch (const std::exception&) {
    abs = std::string(path);
  }
  std::ifstream in(abs, std::ios::binary);
  if (!in.is_open()) ThrowError("Error", "no such file '" + std::string(path) + "'", ctx);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) ThrowError("Error", "no such file '" + std::string(path) + "'", ctx);
  return GetComment(text, type);
}

std::vector<std::string> GetCommentsFromFile(std::string_view path, int type) {
  GcVector<SourceFile*> records;
  try {
    InitGlobalVars(path);
    records = AnalyzeImport(path);
  } catch (const std::exception& e) {
    ThrowError("Error", e.what());
  }
  // Copied out of collected memory so the lexing threads touch no script values.
  std::vector<std::string> contents;
  std::vector<bool> present;
  // Discovery gives one record per import, so a file imported from two places yields its comments
  // twice.
  for (SourceFile* f : records) {
    bool ok = f && f->FileContent && f->Exists;
    present.push_back(ok);
    contents.push_back(ok ? f->FileContent->str() : std::string());
  }
  // Sized before the threads start, and the counter hands out each index once, so workers fill
  // their slots without a lock. Joining the slots by index keeps record order whatever the timing.
  std::vector<std::vector<std::string>> slots(contents.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < contents.size();) {
      if (present[i]) slots[i] = GetComment(contents[i], type);
    }
  };
  // The calling thread counts as a worker: 3 records on 4 processors give min(3, 8) = 3, so two
  // threads start. With no records none start and work() returns at once.
  size_t workers = std::min<size_t>(contents.size(), std::max(2u, 2 * ProcessorCount()));
  std::vector<std::thread> pool;
  for (size_t i = 1; i < workers; i++) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<std::string> out;
  for (auto& s : slots) {
    for (auto& c : s) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace zarn

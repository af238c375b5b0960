// Front door of the Qorlan parser: one source text in, one parse tree (or the
// first syntax error) out. Nothing here exits the process or prints; the
// compiler prints `error->report` and ends with status 1.
//
// Each call builds its own lexer, token stream and arena, so parses may run
// on many threads at once; the finished tree is read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "syntax/arena.h"
#include "syntax/parse_tree.h"
#include "syntax/syntax_error.h"
#include "syntax/token_stream.h"

namespace zarn::syntax {

// Deeper nesting than this (expressions, statements, literals) is reported as
// a syntax error at the token where the limit was reached, instead of
// exhausting the native stack.
inline constexpr int kMaxNestingDepth = 1000;

// Sees each top-level statement of a file as soon as it is parsed, in source order; its
// nodes are released when the call returns. Returning false ends the calls (the parse goes
// on to find the first syntax error).
using ElementVisitor = std::function<bool(const TokenStream& tokens, SourceElementContext* element)>;

class ParseResult {
 public:
  ParseResult() = default;
  ParseResult(ParseResult&&) = default;
  ParseResult& operator=(ParseResult&&) = default;

  bool ok() const { return program_ != nullptr; }
  ProgramContext* program() const { return program_; }           // nullptr on a syntax error
  const std::optional<SyntaxError>& error() const { return error_; }
  const TokenStream& tokens() const { return *tokens_; }

 private:
  friend ParseResult ParseWith(std::string_view source, std::string_view filePath, const ElementVisitor* visit,
                               bool readAhead);
  std::unique_ptr<Arena> arena_;
  std::unique_ptr<TokenStream> tokens_;
  ProgramContext* program_ = nullptr;
  std::optional<SyntaxError> error_;
};

// Lexes and parses `source` (UTF-8). `filePath` only appears in the error report.
ParseResult Parse(std::string_view source, std::string_view filePath);

// Parse, with `visit` called for each top-level statement, so that only one statement's tree
// is alive at a time. The result's tree keeps no top-level statements. Statements before a
// syntax error are still seen: the caller must let the error outrank what they produced.
// The source is read in place: it must outlive the result and the trees handed out.
// With `readAhead`, a large source is lexed on a thread of its own while it is parsed.
ParseResult ParseEach(std::string_view source, std::string_view filePath, const ElementVisitor& visit,
                      bool readAhead = false);

// The smallest source ParseEach reads ahead for: below it a thread costs more than it saves.
inline constexpr size_t kReadAheadFrom = 64 * 1024;

}  // namespace zarn::syntax

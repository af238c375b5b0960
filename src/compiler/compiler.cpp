// The compiler core: the per-file entry and its failure handling, positions, hoisting, the
// statement dispatch, blocks and declarations.
#include "compiler/compiler.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "compiler/compile_internal.h"
#include "syntax/parser.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/protocol.h"

namespace zarn {

namespace {

void DefaultExit(int status) {
  std::fflush(nullptr);
  // Other compile tasks may still run: end without running static destructors under them.
  std::_Exit(status);
}

std::atomic<CompileExitHook> g_exitHook{&DefaultExit};

[[noreturn]] void ExitAfterFailure(int status) {
  std::fflush(stdout);
  g_exitHook.load(std::memory_order_acquire)(status);
  throw CompileAborted{status};
}

// The text of a value raised while compiling, as the failure line shows it.
std::string RaisedText(Value v) {
  if (v.IsCell() && v.AsCell()->kind() == Kind::Error) {
    const Error* e = v.As<Error>();
    std::string s = "&{";
    s += e->Name()->view();
    s += ' ';
    s += e->Message()->view();
    s += " [] []}";
    return s;
  }
  if (v.IsString()) return std::string(v.AsString()->view());
  return std::string(jsToString(v)->view());
}

[[noreturn]] void CompileFailed(std::string_view text) {
  std::string line = "编译错误: ";
  line += text;
  PrintError(line);
  ExitAfterFailure(1);
}

void AppendText(const syntax::Node* n, std::string* out) {
  if (n->IsTerminal()) {
    out->append(static_cast<const syntax::TerminalNode*>(n)->token->text());
    return;
  }
  for (uint32_t i = 0; i < n->childCount; ++i) AppendText(n->children[i], out);
}

// Counts the end tokens that close `n` (a statement end meeting the end of the file holds
// the end token without consuming it, so nested ones may each hold it), from the right;
// false once another token is met.
bool CountTrailingEofs(const syntax::Node* n, size_t* count) {
  if (n->IsTerminal()) {
    if (static_cast<const syntax::TerminalNode*>(n)->token->type != syntax::tok::EOF_) return false;
    ++*count;
    return true;
  }
  for (uint32_t i = n->childCount; i-- > 0;) {
    if (!CountTrailingEofs(n->children[i], count)) return false;
  }
  return true;
}

constexpr std::string_view kEofText = "<EOF>";

}  // namespace

CompileExitHook SetCompileExitHook(CompileExitHook hook) {
  return g_exitHook.exchange(hook ? hook : &DefaultExit, std::memory_order_acq_rel);
}

namespace {

// A compile that stopped: the report to print once no syntax error outranks it.
struct Failure {
  bool failed = false;
  bool pattern = false;  // the red pattern line alone, without "编译错误: "
  std::string text;
};

// Runs one step of a compile, turning what it raises into a Failure.
template <class F>
bool Guarded(Failure* failure, F&& step) {
  try {
    step();
    return true;
  } catch (const compile::CompileError& e) {
    failure->text = e.text;
  } catch (const compile::PatternRefused& e) {
    failure->pattern = true;
    failure->text = e.line;
  } catch (const ScriptException& e) {
    failure->text = RaisedText(e.value());
  } catch (const CompileAborted&) {
    throw;
  } catch (const std::exception& e) {
    failure->text = e.what();
  }
  failure->failed = true;
  return false;
}

[[noreturn]] void Report(const Failure& f) {
  if (!f.pattern) CompileFailed(f.text);
  PrintError(f.text);
  ExitAfterFailure(1);
}

}  // namespace

CompileResult CompileProgram(syntax::ProgramContext* program, const SourceFileInfo& file,
                             const ImportResolver& resolver) {
  compile::FileCtx ctx;
  ctx.path = file.path;
  ctx.fileIndex = file.fileIndex;
  ctx.resolver = resolver ? &resolver : nullptr;
  ctx.tokens = file.tokens;
  ctx.positionTexts = file.positionTexts;
  Failure failure;
  CompileResult r;
  Guarded(&failure, [&] {
    NameCacheScope names;
    compile::Compiler c(&ctx);
    c.compile(program ? program->SourceElements() : nullptr);
    r.code = c.Finish();
    r.modules = std::move(c.Modules());
  });
  if (failure.failed) Report(failure);
  return r;
}

StreamedCompile ParseAndCompile(std::string_view source, const SourceFileInfo& file, const ImportResolver& resolver) {
  compile::FileCtx ctx;
  ctx.path = file.path;
  ctx.fileIndex = file.fileIndex;
  ctx.positionTexts = file.positionTexts;
  ctx.resolver = resolver ? &resolver : nullptr;
  std::string deferred;
  ctx.deferred = &deferred;
  Failure failure;
  StreamedCompile out;
  // A large file is encoded on a thread of its own while it is compiled.
  constexpr size_t kEncodeAsideFrom = 64 << 10;
  std::optional<compile::StatementEncoder> encoder;
  if (file.encodeInto) {
    encoder.emplace(file.encodeInto, source.size() >= kEncodeAsideFrom);
    ctx.encoder = &*encoder;
  }
  {
    NameCacheScope names;
    compile::Compiler c(&ctx);
    syntax::ParseResult parsed = syntax::ParseEach(
        source, file.path, [&](const syntax::TokenStream& tokens, syntax::SourceElementContext* element) {
          ctx.tokens = &tokens;
          ctx.elementStart = element->start;
          return !failure.failed && Guarded(&failure, [&] {
            c.statement(element->Statement());
            if (ctx.encoder) c.Drain();
          });
        },
        // Position texts look at how far the tokens are read; without them it never matters.
        !file.positionTexts);
    if (!parsed.ok()) {
      out.syntax = *parsed.error();
      return out;
    }
    if (!failure.failed) {
      Guarded(&failure, [&] {
        if (encoder) encoder->Finish();
        out.result.code = c.Finish();
        out.result.modules = std::move(c.Modules());
      });
    }
  }
  if (failure.failed) {
    if (!deferred.empty()) {
      std::fwrite(deferred.data(), 1, deferred.size(), stdout);
      std::fflush(stdout);
    }
    Report(failure);
  }
  return out;
}

CompileResult CompileSource(std::string_view source, std::string_view path, const ImportResolver& resolver,
                            int fileIndex) {
  StreamedCompile r = ParseAndCompile(source, SourceFileInfo{path, fileIndex}, resolver);
  if (r.syntax) {
    const std::string& report = r.syntax->report;
    std::fwrite(report.data(), 1, report.size(), stdout);
    ExitAfterFailure(1);
  }
  return std::move(r.result);
}

namespace compile {

// ---- helpers ----

std::string Compiler::Text(const Node* node) {
  if (!node) return {};
  if (node->IsTerminal()) return std::string(static_cast<const TerminalNode*>(node)->token->text());
  auto* r = static_cast<const RuleNode*>(node);
  if (r->childCount > 0 && r->start == r->stop) return std::string(r->start->text());  // one token
  std::string s;
  AppendText(node, &s);
  return s;
}

std::string_view Compiler::TextView(const Node* node, std::string& scratch) {
  if (!node) return {};
  if (node->IsTerminal()) return static_cast<const TerminalNode*>(node)->token->text();
  auto* r = static_cast<const RuleNode*>(node);
  if (r->childCount > 0 && r->start == r->stop) return r->start->text();
  scratch.clear();
  AppendText(node, &scratch);
  return scratch;
}

const Src* Compiler::PosWithText(const RuleNode* node) {
  const Token* start = node->start;
  const Token* stop = node->stop ? node->stop : start;
  std::string_view text;
  if (start == stop && (start->type == syntax::tok::Identifier || start->type == syntax::tok::This)) {
    // A name's position text is the name: the interned String its records already hold.
    text = InternName(start->text())->view();
  } else if (JoinedText(start, stop, node, &text)) {
    // shared with the other positions of the file
  } else if (start == stop || (node->childCount == 1 && node->children[0]->IsTerminal())) {
    text = String::New(start->text())->view();
  } else {
    std::string& buf = file_->textBuf;
    buf.clear();
    AppendText(node, &buf);
    text = String::New(buf)->view();
  }
  return file_->positions.New(start->line, start->column, text, stop->line, stop->column);
}

bool Compiler::JoinedText(const Token* start, const Token* stop, const RuleNode* node, std::string_view* text) {
  const syntax::TokenStream* ts = file_->tokens;
  if (!ts) return false;
  long si = ts->IndexOf(*start);
  long ei = start == stop ? si : ts->IndexOf(*stop);
  if (si < 0 || ei < 0) return false;
  // A node's tokens are a run of the default channel: its text is a view of the joined
  // text, shared rather than copied (a deep chain would otherwise copy its source once
  // per link).
  size_t from = ts->JoinedAt(static_cast<size_t>(si));
  size_t to = from + start->len;
  size_t end = ts->JoinedAt(ts->Lexed());
  size_t eofs = 0;
  if (start != stop && !(node->childCount == 1 && node->children[0]->IsTerminal())) {
    to = std::max(from, ts->JoinedAt(static_cast<size_t>(ei)) + stop->len);
    // The end token is never a node's stop, yet a node closed by it holds it (and its
    // "<EOF>" text); only a node stopping just before it can. Until the end token is read
    // a real token (never empty) follows the stop.
    if (ts->EndRead()) {
      size_t eof = end - kEofText.size();
      if (to == eof) CountTrailingEofs(node, &eofs);
      if (eofs == 1) to = end;
    }
  }
  if (to == from) {
    *text = std::string_view("", 0);
    return true;
  }
  if (!file_->joined || from < file_->joinedBase || to > file_->joinedEnd) {
    // From the statement's first token to what has been read: the statement's other
    // nodes, and the next statements up to there, find their texts in it too.
    size_t lo = static_cast<size_t>(si);
    if (file_->elementStart) {
      long e = ts->IndexOf(*file_->elementStart);
      if (e >= 0 && static_cast<size_t>(e) < lo) lo = static_cast<size_t>(e);
    } else {
      lo = 0;
    }
    size_t base = ts->JoinedAt(lo);
    file_->joined = String::NewUninitialized(end - base);
    ts->CopyJoined(lo, ts->Lexed(), file_->joined->MutableData());
    file_->joinedBase = base;
    file_->joinedEnd = end;
  }
  std::string_view window = file_->joined->view();
  if (eofs > 1) {
    std::string t(window.substr(from - file_->joinedBase, to - from));
    for (size_t k = 0; k < eofs; ++k) t += kEofText;
    *text = String::New(t)->view();
  } else {
    *text = window.substr(from - file_->joinedBase, to - from);
  }
  return true;
}

void Compiler::ErrorLine(std::string_view message) {
  if (!file_->deferred) return PrintError(message);
  std::string& d = *file_->deferred;
  d += "\x1b[31m";
  d += message;
  d += "\x1b[0m\n";
}

void Compiler::LocationLine(int line, int column, std::string_view text) {
  std::string s = "\t";
  s += file_->path;
  s += ':';
  s += std::to_string(line);
  s += ':';
  s += std::to_string(column);
  s += ' ';
  s += text;
  s += " \r\n";
  if (file_->deferred) {
    *file_->deferred += s;
    return;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Compiler::Refuse(std::string_view message, const RuleNode* at, std::string_view text) {
  std::string line = "SyntaxError: ";
  line += message;
  ErrorLine(line);
  LocationLine(at->start->line, at->start->column, text);
  throw CompileError{""};
}

const InstructList* Compiler::Finish() const {
  if (head_.empty()) return InstructList::Make({code_.data(), code_.size()});
  // The hoisted declarations, three records each, the last made first; then the code.
  // Copied straight into the list: a file of many functions would otherwise hold its
  // top-level records a third time while the list is made.
  std::vector<std::span<const Instruct>> parts;
  parts.reserve(head_.size() / 3 + 1);
  for (size_t g = head_.size(); g >= 3; g -= 3) parts.emplace_back(head_.data() + (g - 3), 3);
  parts.emplace_back(code_.data(), code_.size());
  return InstructList::Join(parts);
}

void Compiler::Drain() {
  // The import records' shared fields outlive the statement: their positions move to
  // collected memory before the arena is taken back.
  for (; modulesDrained_ < modules_.size(); ++modulesDrained_) {
    ImportModule* m = modules_[modulesDrained_];
    if (m->src) m->src = GcNew<Src>(*m->src);
  }
  bool reset = file_->encoder->Add({head_.data(), head_.size()}, {code_.data(), code_.size()});
  head_.clear();
  code_.clear();
  if (reset) {
    file_->positions.Drop();
    file_->lastPosition = nullptr;
  }
}

// ---- statements ----

void Compiler::compile(SourceElementsContext* elements) {
  if (!elements) return;
  for (uint32_t i = 0; i < elements->childCount; ++i) {
    Node* n = elements->children[i];
    if (auto* se = n->As<SourceElementContext>()) statement(se->Statement());
  }
}

void Compiler::statement(StatementContext* node) {
  if (!node || node->childCount == 0) return;
  Node* c = node->children[0];
  switch (c->kind) {
    case NodeKind::Block: return Block(static_cast<BlockContext*>(c));
    case NodeKind::VariableStatement: return VariableStatement(static_cast<VariableStatementContext*>(c));
    case NodeKind::ImportStatement: return ImportStatement(static_cast<ImportStatementContext*>(c));
    case NodeKind::ExportDeclaration: return ExportDeclaration(static_cast<ExportDeclarationContext*>(c));
    case NodeKind::ExportItems: return ExportItems(static_cast<ExportItemsContext*>(c));
    case NodeKind::ExportBlock: return ExportBlock(static_cast<ExportBlockContext*>(c));
    case NodeKind::ExportDefaultDeclaration:
      return ExportDefaultDeclaration(static_cast<ExportDefaultDeclarationContext*>(c));
    case NodeKind::FunctionDeclaration: return FunctionDeclaration(static_cast<FunctionDeclarationContext*>(c));
    case NodeKind::ExpressionStatement: return ExpressionStatement(static_cast<ExpressionStatementContext*>(c));
    case NodeKind::IfStatement: return IfStatement(static_cast<IfStatementContext*>(c));
    case NodeKind::ContinueStatement: return ContinueStatement(static_cast<ContinueStatementContext*>(c));
    case NodeKind::BreakStatement: return BreakStatement(static_cast<BreakStatementContext*>(c));
    case NodeKind::ReturnStatement: return ReturnStatement(static_cast<ReturnStatementContext*>(c));
    case NodeKind::SwitchStatement: return SwitchStatement(static_cast<SwitchStatementContext*>(c));
    case NodeKind::ThrowStatement: return ThrowStatement(static_cast<ThrowStatementContext*>(c));
    case NodeKind::TryStatement: return TryStatement(static_cast<TryStatementContext*>(c));
    case NodeKind::WhileStatement: return WhileStatement(static_cast<WhileStatementContext*>(c));
    case NodeKind::ForStatement: return ForStatement(static_cast<ForStatementContext*>(c));
    case NodeKind::DoStatement: return DoStatement(static_cast<DoStatementContext*>(c));
    case NodeKind::ForOfStatement: return ForOfStatement(static_cast<ForOfStatementContext*>(c));
    default: return;  // empty statement
  }
}

void Compiler::StatementList(StatementListContext* node) {
  if (!node) return;
  for (uint32_t i = 0; i < node->childCount; ++i) {
    if (auto* s = node->children[i]->As<StatementContext>()) statement(s);
  }
}

void Compiler::Block(BlockContext* node) {
  Compiler body = Body();
  body.StatementList(node->StatementList());
  Append(Instruct::Block(body.Finish()));
}

void Compiler::VariableStatement(VariableStatementContext* node) {
  if (auto* list = node->VariableDeclarationList()) VariableDeclarationList(list);
}

void Compiler::VariableDeclarationList(VariableDeclarationListContext* node) {
  VarModifierContext* m = node->VarModifier();
  if (m) modifier_ = m->Let() ? Modifier::Let : Modifier::Const;
  for (uint32_t i = 0; i < node->childCount; ++i) {
    if (auto* d = node->children[i]->As<VariableDeclarationContext>()) VariableDeclaration(d);
  }
  Append(Instruct::Command(CmdEos));
}

void Compiler::VariableDeclaration(VariableDeclarationContext* node) {
  if (node->Assign()) SingleExpression(node->SingleExpression());
  std::string scratch;
  AppendAt(Instruct::CreateVar(modifier_, TextView(node->Assignable(), scratch)), node);
}

void Compiler::Declaration(DeclarationContext* node) {
  if (!node || node->childCount == 0) return;
  Node* c = node->children[0];
  if (auto* v = c->As<VariableStatementContext>()) {
    VariableStatement(v);
  } else if (auto* f = c->As<FunctionDeclarationContext>()) {
    FunctionDeclaration(f);
  }
}

void Compiler::FunctionDeclaration(FunctionDeclarationContext* node) {
  // Hoisted: function, createVar, end of statement go to the head of the list; Finish puts
  // later declarations before earlier ones.
  std::string scratch;
  Instruct var = Instruct::CreateVar(modifier_, TextView(node->Identifier(), scratch), Pos(node));
  createFunc(node->FormalParameterList(), node->FunctionBody());
  Instruct fn = code_.back();
  code_.pop_back();
  head_.push_back(fn);
  head_.push_back(var);
  head_.push_back(Instruct::Command(CmdEos));
}

void Compiler::ExpressionStatement(ExpressionStatementContext* node) {
  EffectSequence(node->ExpressionSequence());
  Append(Instruct::Command(CmdEos));
}

}  // namespace compile

}  // namespace zarn

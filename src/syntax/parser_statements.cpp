// Statement rules: blocks, declarations, if chains, loops, jumps, switch, try,
// function declarations and parameter lists, and the statement end `eos`.
#include "syntax/parser_impl.h"

namespace zarn::syntax::detail {

// Parses statements, from the list at the top of a file down to the token that ends each one.
// Statement picks a rule from the current token; the rule pushes its children on stack_ and Finish
// folds them into one node, so a rule that succeeds leaves one node more than it found. At the top
// level, with a visitor set, each finished statement is handed over and its memory reclaimed at
// once, so the whole tree is never held. Two openings are ambiguous, `{` and `for`: there a failed
// first reading is weighed against the other before an error is reported. The list loops run at
// least once, so callers first check that a statement can start.
void Parser::SourceElements() {
  size_t base = stack_.size(), start = Pos();
  // Only the file's own statements go to the visitor (function bodies nest deeper, and a
  // speculation is never at the top).
  bool streaming = visit_ && depth_ == 0 && spec_ == 0;
  do {
    // Taken before the statement is parsed, so the rollback below frees that statement's nodes and
    // nothing older.
    Arena::Mark m = arena_.GetMark();
    SourceElement();
    if (streaming) {
      auto* element = static_cast<SourceElementContext*>(stack_.back());
      // A visitor that returns false is not called again, but parsing goes on, so syntax errors
      // further down are still found. The element is valid only during the call, since its memory
      // is rolled back right after.
      if (visiting_ && !(*visit_)(ts_, element)) visiting_ = false;
      // The pointer has to leave stack_ before its memory goes, or Finish would later write a
      // parent into a freed node. When streaming, the SourceElements node therefore ends up with
      // no children.
      stack_.pop_back();
      arena_.Rollback(m);
      // Nothing refers to the tokens behind this statement any more.
      ts_.ReleaseBefore(Pos());
    }
  } while (CanStartStatement(LA(1)));
  Finish<SourceElementsContext>(base, start);
}

void Parser::SourceElement() {
  size_t base = stack_.size(), start = Pos();
  Statement();
  Finish<SourceElementContext>(base, start);
}

void Parser::Statement() {
  // Besides limiting nesting, this makes depth_ nonzero for everything inside a statement, which
  // is how SourceElements tells the file's own list from a function body.
  DepthGuard guard(this);
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  switch (t) {
    case tok::OpenBrace: BlockStatement(); break;
    case tok::Let:
    case tok::Const: VariableStatement(); break;
    case tok::Import: ImportStatement(); break;
    case tok::Export: ExportStatement(); break;
    case tok::SemiColon: EmptyStatement_(); break;
    case tok::Function_: {
      // One more token settles it: a name makes a declaration, `(` or `*` an error at `function`
      // itself, and anything else an error at the token after it.
      int t2 = LA(2);
      if (IsIdentifierToken(t2)) {
        FunctionDeclaration();
      } else if (t2 == tok::OpenParen || t2 == tok::Multiply) {
        // Only a function expression fits, and expression statements may not begin with "function".
        FailAt(start, start, "p.notOpenBraceAndNotFunction()");
      } else {
        FailAt(start, start + 1, "no viable alternative");
      }
      break;
    }
    case tok::If: IfStatement(); break;
    case tok::Do:
    case tok::While:
    case tok::For: IterationStatement(); break;
    case tok::Continue: ContinueStatement(); break;
    case tok::Break: BreakStatement(); break;
    case tok::Return: ReturnStatement(); break;
    case tok::Switch: SwitchStatement(); break;
    case tok::Throw: ThrowStatement(); break;
    case tok::Try: TryStatement(); break;
    default:
      if (!CanStartExpression(t)) Fail("no viable alternative");
      ExpressionStatement();
  }
  Finish<StatementContext>(base, start);
}

// "{" opens a block; were the braces readable further as an object literal,
// the reference parser's prediction ends on the failed guard of the
// expression statement and reports at the brace.
void Parser::BlockStatement() {
  Mark m = Save();
  try {
    Block();
  } catch (const ParseFailure& e) {
    if (budgetOut_ || e.final) throw;
    ParseFailure err = e;
    Restore(m);
    size_t y = Speculate([&] { ExpressionStatement(); });
    // Example: the block dies at token 5. If the expression reading reaches token 8, or survives
    // (kAlive is the largest size_t), the error goes to the brace; if it also dies at 5, neither
    // reading is viable; if it dies at 3, the block's own error stands.
    if (y > err.off) FailAt(m.pos, m.pos, "p.notOpenBraceAndNotFunction()");
    if (y == err.off) FailAt(m.pos, err.off, "no viable alternative");
    throw err;
  }
}

void Parser::Block() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBrace);
  // An empty block gets no StatementList child, so readers of the tree must allow for its absence.
  if (CanStartStatement(LA(1))) StatementList();
  Match(tok::CloseBrace);
  Finish<BlockContext>(base, start);
}

void Parser::StatementList() {
  size_t base = stack_.size(), start = Pos();
  do Statement();
  while (CanStartStatement(LA(1)));
  Finish<StatementListContext>(base, start);
}

// The statement end belongs here and not in VariableDeclarationList, because ForStatement1 uses
// that list inside a `for` head, where ForStatement matches the semicolons.
void Parser::VariableStatement() {
  size_t base = stack_.size(), start = Pos();
  VariableDeclarationList();
  Eos();
  Finish<VariableStatementContext>(base, start);
}

void Parser::VariableDeclarationList() {
  size_t base = stack_.size(), start = Pos();
  VarModifier();
  VariableDeclaration();
  while (LA(1) == tok::Comma) {
    Match(tok::Comma);
    VariableDeclaration();
  }
  Finish<VariableDeclarationListContext>(base, start);
}

void Parser::VariableDeclaration() {
  size_t base = stack_.size(), start = Pos();
  Assignable();
  // The initializer is optional for `const` as well; this rule does not tell the modifiers apart.
  if (LA(1) == tok::Assign) {
    Match(tok::Assign);
    SingleExpression(0);
  }
  Finish<VariableDeclarationContext>(base, start);
}

void Parser::VarModifier() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t != tok::Let && t != tok::Const) Fail("no viable alternative");
  MatchAny();
  Finish<VarModifierContext>(base, start);
}

void Parser::EmptyStatement_() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::SemiColon);
  Finish<EmptyStatement_Context>(base, start);
}

// Does not itself refuse a leading `{` or `function`; Statement sends those elsewhere first.
// BlockStatement depends on that when it tries this rule on a brace.
void Parser::ExpressionStatement() {
  size_t base = stack_.size(), start = Pos();
  ExpressionSequence();
  Eos();
  Finish<ExpressionStatementContext>(base, start);
}

// An `else if` chain stays flat, as siblings under one node. In `if (a) if (b) x; else y;` the
// inner statement is parsed first and takes the `else`.
void Parser::IfStatement() {
  size_t base = stack_.size(), start = Pos();
  IfBlock();
  while (LA(1) == tok::Else && LA(2) == tok::If) ElseIfBlock();
  // Reached with an `else` only when no `if` follows it, since the loop above has used up those
  // pairs.
  if (LA(1) == tok::Else) ElseBlock();
  Finish<IfStatementContext>(base, start);
}

void Parser::IfBlock() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::If);
  Match(tok::OpenParen);
  ExpressionSequence();
  Match(tok::CloseParen);
  Statement();
  Finish<IfBlockContext>(base, start);
}

void Parser::ElseIfBlock() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Else);
  Match(tok::If);
  Match(tok::OpenParen);
  ExpressionSequence();
  Match(tok::CloseParen);
  Statement();
  Finish<ElseIfBlockContext>(base, start);
}

void Parser::ElseBlock() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Else);
  Statement();
  Finish<ElseBlockContext>(base, start);
}

void Parser::IterationStatement() {
  size_t start = Pos();
  switch (LA(1)) {
    case tok::Do: DoStatement(start); return;
    case tok::While: WhileStatement(start); return;
    default: break;
  }
  // "for": the three-part head or for-of, told apart by the binding after the modifier.
  int chosen = 1;
  // Counting from `for` as LA(1), the modifier is LA(3) and the binding LA(4). In `for (let x of
  // xs)` LA(5) is `of`, which selects alternative 2.
  int t3 = LA(3);
  if (LA(2) == tok::OpenParen && (t3 == tok::Let || t3 == tok::Const)) {
    int t4 = LA(4);
    if (IsIdentifierToken(t4)) {
      chosen = LA(5) == tok::Of ? 2 : 1;
    } else if (t4 == tok::OpenBracket) {
      // LA(4) is position start + 3, the `[`. The token after its matching bracket decides: `for
      // (let [a, b] of m)` is for-of, `for (let [a, b] = m;;)` the three-part form. An unmatched
      // bracket gives -1 and leaves the guess at 1.
      long m = Matching(start + 3);
      chosen = m >= 0 && ts_.AtDefault(static_cast<size_t>(m) + 1).type == tok::Of ? 2 : 1;
    }
  }
  Decide(chosen, 2, start, [&](int a) {
    if (a == 1) ForStatement(start);
    else ForOfStatement(start);
  });
}

void Parser::DoStatement(size_t start) {
  size_t base = stack_.size();
  Match(tok::Do);
  Statement();
  Match(tok::While);
  Match(tok::OpenParen);
  ExpressionSequence();
  Match(tok::CloseParen);
  Eos();
  Finish<DoStatementContext>(base, start);
}

void Parser::WhileStatement(size_t start) {
  size_t base = stack_.size();
  Match(tok::While);
  Match(tok::OpenParen);
  ExpressionSequence();
  Match(tok::CloseParen);
  Statement();
  Finish<WhileStatementContext>(base, start);
}

// All three parts are optional, and an absent one adds no node: `for (;;)` keeps just the two
// semicolons between its parentheses. These are matched directly and not through Eos, so a line
// break cannot replace them.
void Parser::ForStatement(size_t start) {
  size_t base = stack_.size();
  Match(tok::For);
  Match(tok::OpenParen);
  int t = LA(1);
  if (CanStartExpression(t) || t == tok::Let || t == tok::Const) ForStatement1();
  Match(tok::SemiColon);
  if (CanStartExpression(LA(1))) ForStatement2();
  Match(tok::SemiColon);
  if (CanStartExpression(LA(1))) ForStatement3();
  Match(tok::CloseParen);
  Statement();
  Finish<ForStatementContext>(base, start);
}

void Parser::ForOfStatement(size_t start) {
  size_t base = stack_.size();
  Match(tok::For);
  Match(tok::OpenParen);
  // A modifier is required, so `for (x of xs)` does not fit this rule.
  VarModifier();
  int t = LA(1);
  if (IsIdentifierToken(t)) Identifier();
  else if (t == tok::OpenBracket) OfArrayLiteral();
  else Fail("no viable alternative");
  Match(tok::Of);
  ExpressionSequence();
  Match(tok::CloseParen);
  Statement();
  Finish<ForOfStatementContext>(base, start);
}

void Parser::OfArrayLiteral() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBracket);
  IdentifierList();
  Match(tok::CloseBracket);
  Finish<OfArrayLiteralContext>(base, start);
}

// Commas may lead, trail or repeat, as in `[, a,, b]`, but two names need one between them. With
// `[a b]` the loop stops at b and OfArrayLiteral fails on the missing bracket. An empty list still
// yields a node, without children, whose stop token lies before its start token.
void Parser::IdentifierList() {
  size_t base = stack_.size(), start = Pos();
  bool lastWasName = false;
  for (;;) {
    int t = LA(1);
    if (t == tok::Comma) {
      Match(tok::Comma);
      lastWasName = false;
    } else if (IsIdentifierToken(t) && !lastWasName) {
      Identifier();
      lastWasName = true;
    } else {
      break;
    }
  }
  Finish<IdentifierListContext>(base, start);
}

void Parser::ForStatement1() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t == tok::Let || t == tok::Const) VariableDeclarationList();
  else ExpressionSequence();
  Finish<ForStatement1Context>(base, start);
}

void Parser::ForStatement2() {
  size_t base = stack_.size(), start = Pos();
  ExpressionSequence();
  Finish<ForStatement2Context>(base, start);
}

void Parser::ForStatement3() {
  size_t base = stack_.size(), start = Pos();
  ExpressionSequence();
  Finish<ForStatement3Context>(base, start);
}

void Parser::ContinueStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Continue);
  // A label must stand on the same line. After a line break the name is left for the next
  // statement and Eos ends this one at the break; `break` works the same way.
  if (IsIdentifierToken(LA(1)) && NotLineTerminator()) Identifier();
  Eos();
  Finish<ContinueStatementContext>(base, start);
}

void Parser::BreakStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Break);
  if (IsIdentifierToken(LA(1)) && NotLineTerminator()) Identifier();
  Eos();
  Finish<BreakStatementContext>(base, start);
}

void Parser::ReturnStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Return);
  // With a line break after `return`, the expression is not read as its value but starts a
  // statement of its own.
  if (CanStartExpression(LA(1)) && NotLineTerminator()) ExpressionSequence();
  Eos();
  Finish<ReturnStatementContext>(base, start);
}

void Parser::SwitchStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Switch);
  Match(tok::OpenParen);
  ExpressionSequence();
  Match(tok::CloseParen);
  CaseBlock();
  Finish<SwitchStatementContext>(base, start);
}

void Parser::CaseBlock() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBrace);
  if (LA(1) == tok::Case) CaseClauses();
  // One `default` is allowed, before, between or after the cases. A second one is left unread, and
  // the match of the closing brace fails on it.
  if (LA(1) == tok::Default) {
    DefaultClause();
    if (LA(1) == tok::Case) CaseClauses();
  }
  Match(tok::CloseBrace);
  Finish<CaseBlockContext>(base, start);
}

void Parser::CaseClauses() {
  size_t base = stack_.size(), start = Pos();
  do CaseClause();
  while (LA(1) == tok::Case);
  Finish<CaseClausesContext>(base, start);
}

void Parser::CaseClause() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Case);
  ExpressionSequence();
  Match(tok::Colon);
  if (CanStartStatement(LA(1))) StatementList();
  Finish<CaseClauseContext>(base, start);
}

void Parser::DefaultClause() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Default);
  Match(tok::Colon);
  if (CanStartStatement(LA(1))) StatementList();
  Finish<DefaultClauseContext>(base, start);
}

void Parser::ThrowStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Throw);
  // Unlike `return`, `throw` needs an operand, so a line break here is an error and not an early
  // end.
  if (!NotLineTerminator()) Fail("p.notLineTerminator()");
  ExpressionSequence();
  Eos();
  Finish<ThrowStatementContext>(base, start);
}

void Parser::TryStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Try);
  // Calls Block and not BlockStatement: a brace here can only open a block, so a failure is
  // reported without weighing an object literal reading.
  Block();
  if (LA(1) == tok::Catch) {
    CatchProduction();
    if (LA(1) == tok::Finally) FinallyProduction();
  } else if (LA(1) == tok::Finally) {
    FinallyProduction();
  } else {
    Fail("no viable alternative");
  }
  Finish<TryStatementContext>(base, start);
}

void Parser::CatchProduction() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Catch);
  // The binding is optional twice over: `catch {`, `catch () {` and `catch (e) {` all parse.
  if (LA(1) == tok::OpenParen) {
    Match(tok::OpenParen);
    if (CanStartAssignable(LA(1))) Assignable();
    Match(tok::CloseParen);
  }
  Block();
  Finish<CatchProductionContext>(base, start);
}

void Parser::FinallyProduction() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Finally);
  Block();
  Finish<FinallyProductionContext>(base, start);
}

void Parser::FunctionDeclaration() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Function_);
  // Statement has already seen a name here, but Declaration checks only for `function`, so this
  // call is what rejects a nameless exported function.
  Identifier();
  Match(tok::OpenParen);
  if (CanStartFormalParameters(LA(1))) FormalParameterList();
  Match(tok::CloseParen);
  FunctionBody();
  Finish<FunctionDeclarationContext>(base, start);
}

// Parameter defaults are expressions of their own, so the guard keeps an enclosing prefixed call
// from claiming calls inside them.
void Parser::FormalParameterList() {
  ContextGuard ctx(this);
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t == tok::Ellipsis) {
    LastFormalParameterArg();
  } else if (CanStartAssignable(t)) {
    FormalParameterArg();
    while (LA(1) == tok::Comma) {
      // Looks past the comma before consuming it, so that the failure below can name the comma as
      // the current token and the one after it as the offender. A trailing comma, as in `(a, )`,
      // ends up there.
      int t2 = LA(2);
      if (t2 == tok::Ellipsis) {
        Match(tok::Comma);
        LastFormalParameterArg();
        // A rest parameter is the last one; a comma after it stays unread for the caller.
        break;
      }
      // Neither another parameter nor a rest parameter: both readings die after the comma.
      if (!CanStartAssignable(t2)) FailAt(Pos(), Pos() + 1, "no viable alternative");
      Match(tok::Comma);
      FormalParameterArg();
    }
  } else {
    Fail("no viable alternative");
  }
  Finish<FormalParameterListContext>(base, start);
}

void Parser::FormalParameterArg() {
  size_t base = stack_.size(), start = Pos();
  Assignable();
  if (LA(1) == tok::Assign) {
    Match(tok::Assign);
    SingleExpression(0);
  }
  Finish<FormalParameterArgContext>(base, start);
}

void Parser::LastFormalParameterArg() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Ellipsis);
  // Takes a whole expression after the dots, where an ordinary parameter takes only what
  // Assignable accepts.
  SingleExpression(0);
  Finish<LastFormalParameterArgContext>(base, start);
}

void Parser::FunctionBody() {
  ContextGuard ctx(this);
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBrace);
  // Uses SourceElements, the rule for the file's top level, but inside a statement depth_ is above
  // zero, so nothing here goes to the visitor. An empty body adds no SourceElements node.
  if (CanStartStatement(LA(1))) SourceElements();
  Match(tok::CloseBrace);
  Finish<FunctionBodyContext>(base, start);
}

// ";" or the end of input end a statement; otherwise a line break before the
// next token or a "}" next lets it end without consuming anything.
void Parser::Eos() {
  int t = LA(1);
  if (t == tok::SemiColon) {
    Leaf<EosContext>();
    return;
  }
  size_t base = stack_.size(), start = Pos();
  if (t == tok::EOF_) MatchAny();
  else if (!LineTerminatorAhead() && !CloseBrace()) Fail("no viable alternative at statement end");
  // When a line break or `}` ended the statement, the node has no children, starts at the token
  // still to be read and stops at the one before it. The `}` stays for the enclosing block to
  // match.
  Finish<EosContext>(base, start);
}

}  // namespace zarn::syntax::detail

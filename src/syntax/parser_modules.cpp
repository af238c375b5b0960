// Import and export statements.
#include "syntax/parser_impl.h"

namespace zarn::syntax::detail {

// Parses import and export statements, with their item lists, aliases and module sources. Where
// several forms share a beginning, a look at the next tokens guesses one and Decide parses it; if
// the guess fails, Decide tries the other forms and keeps the one that gets furthest, or reports a
// tie as an error. The forms are lambdas that may run several times, so their only effects are on
// the token position, stack_ and the arena, which Decide marks beforehand.
void Parser::ImportStatement() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Import);
  ImportFromBlock();
  Finish<ImportStatementContext>(base, start);
}

// Alternative 1 is the `*` form and 2 the `{` form, both with an optional default name in front; 3
// is a lone name. An alias is allowed only before a comma: in `import a as b from "m"` alternative
// 3 dies at `as`, while 1 and 2 both die at `from`, and that tie is reported at the start of the
// block.
void Parser::ImportFromBlock() {
  size_t start = Pos();
  // Guess from the shape: `* as`, `{`, or a name with an optional default part.
  int chosen = 3;
  int t = LA(1);
  if (t == tok::Multiply) {
    chosen = 1;
  } else if (t == tok::OpenBrace) {
    chosen = 2;
  } else if (IsIdentifierNameStart(t)) {
    size_t p = start + 1;
    // Steps over `as` and the alias. In `a as b, {` p moves from start + 1 to start + 3, the
    // comma, and the brace at start + 4 selects alternative 2.
    if (ts_.AtDefault(p).type == tok::As) p += 2;
    if (ts_.AtDefault(p).type == tok::Comma) chosen = ts_.AtDefault(p + 1).type == tok::OpenBrace ? 2 : 1;
  }
  Decide(chosen, 3, start, [&](int a) {
    size_t base = stack_.size();
    if (a == 3) {
      IdentifierName();
      ImportFrom();
      Eos();
      Finish<ImportFromBlock3Context>(base, start);
      return;
    }
    // Anything but the alternative's own opening token must be a default name; ImportDefault also
    // takes the comma after it.
    if (LA(1) != (a == 1 ? tok::Multiply : tok::OpenBrace)) ImportDefault();
    if (a == 1) ImportNamespace();
    else ImportModuleItems();
    ImportFrom();
    Eos();
    if (a == 1) Finish<ImportFromBlock1Context>(base, start);
    else Finish<ImportFromBlock2Context>(base, start);
  });
}

void Parser::ImportModuleItems() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBrace);
  // The test runs again after a comma, so both `{}` and a trailing comma as in `{a, }` are
  // accepted. In `{a b}` the loop stops at b and the match of the closing brace fails there.
  while (LA(1) == tok::StringLiteral || IsIdentifierNameStart(LA(1))) {
    ImportAliasName();
    if (LA(1) != tok::Comma) break;
    Match(tok::Comma);
  }
  Match(tok::CloseBrace);
  Finish<ImportModuleItemsContext>(base, start);
}

void Parser::ImportAliasName() {
  size_t base = stack_.size(), start = Pos();
  ModuleExportName();
  if (LA(1) == tok::As) {
    Match(tok::As);
    ImportedBinding();
  }
  Finish<ImportAliasNameContext>(base, start);
}

void Parser::ModuleExportName() {
  size_t base = stack_.size(), start = Pos();
  if (LA(1) == tok::StringLiteral) Match(tok::StringLiteral);
  else if (IsIdentifierNameStart(LA(1))) IdentifierName();
  else Fail("no viable alternative");
  Finish<ModuleExportNameContext>(base, start);
}

void Parser::ImportedBinding() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  // Narrower than Identifier(): `as`, `from`, `of` and `async` are refused as the local name,
  // while `await` is accepted.
  if (t != tok::Identifier && t != tok::Yield && t != tok::Await) Fail("mismatched input");
  MatchAny();
  Finish<ImportedBindingContext>(base, start);
}

void Parser::ImportDefault() {
  size_t base = stack_.size(), start = Pos();
  AliasName();
  Match(tok::Comma);
  Finish<ImportDefaultContext>(base, start);
}

void Parser::ImportNamespace() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::Multiply);
  Match(tok::As);
  IdentifierName();
  Finish<ImportNamespaceContext>(base, start);
}

void Parser::ImportFrom() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::From);
  Match(tok::StringLiteral);
  Finish<ImportFromContext>(base, start);
}

void Parser::AliasName() {
  size_t base = stack_.size(), start = Pos();
  IdentifierName();
  if (LA(1) == tok::As) {
    Match(tok::As);
    IdentifierName();
  }
  Finish<AliasNameContext>(base, start);
}

// The guess reads the two tokens after `export`. It may be wrong: `export let from = 1` looks like
// the from form, alternative 3 then fails, and Decide settles on alternative 1, which parses.
void Parser::ExportStatement() {
  size_t start = Pos();
  int t = LA(2);
  int t3 = LA(3);
  bool fromForm = t3 == tok::As || t3 == tok::From;  // `export name [as alias] from "m"`
  int chosen;
  if (t == tok::OpenBrace) chosen = 2;
  else if (t == tok::Let || t == tok::Const || t == tok::Function_) chosen = fromForm ? 3 : 1;
  else if (t == tok::Default) chosen = fromForm ? 3 : 4;
  else chosen = 3;
  Decide(chosen, 4, start, [&](int a) {
    size_t base = stack_.size();
    // Matched inside the alternative so that `export` becomes the first child of whichever node is
    // built.
    Match(tok::Export);
    switch (a) {
      case 1:
        Declaration();
        // For `let` and `const`, VariableStatement has already run an Eos, so the tree holds two:
        // the inner one takes a `;` and this one must match what follows. Alternative 3 nests the
        // same way through ExportFromBlock.
        Eos();
        Finish<ExportDeclarationContext>(base, start);
        break;
      case 2:
        ExportModuleItems();
        Eos();
        Finish<ExportItemsContext>(base, start);
        break;
      case 3:
        ExportFromBlock();
        Eos();
        Finish<ExportBlockContext>(base, start);
        break;
      default:
        Match(tok::Default);
        SingleExpression(0);
        Eos();
        Finish<ExportDefaultDeclarationContext>(base, start);
    }
  });
}

void Parser::ExportNamespace() {
  size_t base = stack_.size(), start = Pos();
  IdentifierName();
  if (LA(1) == tok::As) {
    Match(tok::As);
    IdentifierName();
  }
  Finish<ExportNamespaceContext>(base, start);
}

void Parser::ExportFromBlock() {
  size_t base = stack_.size(), start = Pos();
  ExportNamespace();
  ImportFrom();
  Eos();
  Finish<ExportFromBlockContext>(base, start);
}

void Parser::ExportModuleItems() {
  size_t base = stack_.size(), start = Pos();
  Match(tok::OpenBrace);
  while (LA(1) == tok::StringLiteral || IsIdentifierNameStart(LA(1))) {
    ExportAliasName();
    if (LA(1) != tok::Comma) break;
    Match(tok::Comma);
  }
  Match(tok::CloseBrace);
  Finish<ExportModuleItemsContext>(base, start);
}

void Parser::ExportAliasName() {
  size_t base = stack_.size(), start = Pos();
  ModuleExportName();
  if (LA(1) == tok::As) {
    Match(tok::As);
    // The exported alias may be a string, as in `{a as "b"}`, which ImportedBinding does not allow
    // for imports.
    ModuleExportName();
  }
  Finish<ExportAliasNameContext>(base, start);
}

void Parser::Declaration() {
  size_t base = stack_.size(), start = Pos();
  int t = LA(1);
  if (t == tok::Let || t == tok::Const) VariableStatement();
  else if (t == tok::Function_) FunctionDeclaration();
  else Fail("no viable alternative");
  Finish<DeclarationContext>(base, start);
}

}  // namespace zarn::syntax::detail

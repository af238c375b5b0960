// Import and export statements.
#include "compiler/compile_internal.h"

namespace zarn::compile {

namespace {

// Turns import and export statements into records of the statement list. An import fills one
// ImportModule with its names and path, which then goes both into the code and into modules_. An
// exported declaration or default value is compiled by a body compiler and wrapped in one Block
// record, while a braced export list gives one record per name. The helpers read names off the
// tree and fail through BadName, whose throw comes before the import's record is appended.
[[noreturn]] void BadName(const Node* n) {
  throw CompileError{"SyntaxError: Unexpected token '" + Compiler::Text(n) + "'"};
}

// The Identifier token under an identifier name (plain identifiers only).
std::string PlainIdentifier(IdentifierNameContext* n) {
  IdentifierContext* id = n ? n->Identifier() : nullptr;
  // A contextual word is an IdentifierContext without an Identifier token; the second test refuses
  // it here, while IdentifierRule lets it through.
  if (!id || !id->Identifier()) BadName(n);
  return std::string(id->Identifier()->Text());
}

// The identifier rule under an identifier name (contextual words taken, reserved words not).
std::string IdentifierRule(IdentifierNameContext* n) {
  IdentifierContext* id = n ? n->Identifier() : nullptr;
  if (!id) BadName(n);
  return Compiler::Text(id);
}

// The local name of a default import part: the alias when one is written, else the name.
std::string DefaultPart(ImportDefaultContext* d) {
  AliasNameContext* a = d->AliasName();
  if (!a) BadName(d);
  // For `a as b` name 1 is b, the local name; a bare `a` has no name 1, so name 0 serves.
  IdentifierNameContext* local = a->IdentifierName(1);
  return IdentifierRule(local ? local : a->IdentifierName(0));
}

// An exported name in a braced list: any identifier name, not a string literal.
std::string ExportName(ModuleExportNameContext* m) {
  if (!m || !m->IdentifierName()) BadName(m);
  return Compiler::Text(m->IdentifierName());
}

std::string_view Unquoted(std::string_view lit) {
  // `'ab'` has size 4, so substr(1, 2) gives ab; the size test keeps size() - 2 from wrapping
  // below zero.
  return lit.size() >= 2 ? lit.substr(1, lit.size() - 2) : std::string_view();
}

}  // namespace

void Compiler::ImportStatement(ImportStatementContext* node) {
  ImportFromBlockContext* form = node->ImportFromBlock();
  if (!form) return;
  auto* m = GcNew<ImportModule>();
  ImportFromContext* from = nullptr;
  if (auto* f1 = form->As<ImportFromBlock1Context>()) {
    if (auto* d = f1->ImportDefault()) m->DefaultName = Intern(DefaultPart(d));
    if (auto* ns = f1->ImportNamespace()) m->Namespace = Intern(PlainIdentifier(ns->IdentifierName()));
    from = f1->ImportFrom();
  } else if (auto* f2 = form->As<ImportFromBlock2Context>()) {
    if (auto* d = f2->ImportDefault()) m->DefaultName = Intern(DefaultPart(d));
    m->Items = GcNew<GcVector<ImportItem>>();
    if (auto* items = f2->ImportModuleItems()) {
      for (ImportAliasNameContext* it : items->AllImportAliasName()) {
        std::string name = ExportName(it->ModuleExportName());
        String* local = String::Empty();
        if (it->As()) {
          ImportedBindingContext* b = it->ImportedBinding();
          if (!b || !b->Identifier()) BadName(b ? static_cast<Node*>(b) : static_cast<Node*>(it));
          local = Intern(b->Identifier()->Text());
        }
        m->SetItem(Intern(name), local);
      }
    }
    from = f2->ImportFrom();
  } else if (auto* f3 = form->As<ImportFromBlock3Context>()) {
    m->DefaultName = Intern(PlainIdentifier(f3->IdentifierName()));
    from = f3->ImportFrom();
  } else {
    return;
  }
  std::string_view text = from && from->StringLiteral() ? Unquoted(from->StringLiteral()->Text()) : std::string_view();
  m->From = Intern(text);
  // File starts as the written path and changes only on a non-empty answer from the resolver; From
  // keeps what the source says.
  m->File = m->From;
  if (file_->resolver) {
    std::string resolved = (*file_->resolver)(file_->path, text);
    if (!resolved.empty()) m->File = Intern(resolved);
  }
  m->src = Pos(form);
  Append(Instruct::Import(m));
  modules_.push_back(m);
  Append(Instruct::Command(CmdEos));
}

void Compiler::ExportDeclaration(ExportDeclarationContext* node) {
  // The body has its own hoisting list, so a function hoisted by Declaration moves to the front of
  // this block, not of the outer list, and the export record still follows it.
  Compiler body = Body();
  body.Declaration(node->Declaration());
  body.AppendAt(Instruct::Cmd(CmdExportDecl), node);
  Append(Instruct::Block(body.Finish()));
}

void Compiler::ExportItems(ExportItemsContext* node) {
  ExportModuleItemsContext* items = node->ExportModuleItems();
  if (!items) return;
  for (ExportAliasNameContext* a : items->AllExportAliasName()) {
    std::vector<ModuleExportNameContext*> names = a->AllModuleExportName();
    if (names.empty()) continue;
    std::string name = ExportName(names[0]);
    // `a as b` gives the pair a, b; a bare `a` gives a and an empty second name.
    std::string as = names.size() > 1 ? ExportName(names[1]) : std::string();
    AppendAt(Instruct::ExportItem(name, as), node);
  }
}

void Compiler::ExportBlock(ExportBlockContext* node) {
  Refuse("语法暂不支持(ExportFromBlock)", node, Text(node));
}

void Compiler::ExportDefaultDeclaration(ExportDefaultDeclarationContext* node) {
  Compiler body = Body();
  body.SingleExpression(node->SingleExpression());
  body.AppendAt(Instruct::Cmd(CmdExportDefault), node);
  Append(Instruct::Block(body.Finish()));
  Append(Instruct::Command(CmdEos));
}

}  // namespace zarn::compile

// Control-flow statements: if chains, loops, switch, try, throw, return, break, continue.
#include "compiler/compile_internal.h"
#include "value/primitives.h"

namespace zarn::compile {

// Emits the test, CmdIf, a jump and the branch; a false test takes the jump, a true one steps over
// it. The distance lands one record past the branch, because IfStatement puts another record
// there: the exit jump of the next clause or the closing end of statement. With the jump at index
// 2 and a one-record branch at 3, size is 4 and before is 3, so To(3) lands at 5. A null test,
// used for else, emits the branch alone.
void Compiler::ifBlock(ExpressionSequenceContext* test, StatementContext* branch) {
  size_t p = 0;
  if (test) {
    ExpressionSequence(test);
    Append(Instruct::Command(CmdIf));
    p = size();
    Append(Instruct::To(0));
  }
  size_t before = size();
  statement(branch);
  if (test) Set(p, Instruct::To(static_cast<int32_t>(size() - before + 2)));
}

// Each else-if or else first appends a To(0), which ends the clause before it: a taken branch runs
// into that jump and leaves the chain. ifBlock relies on exactly one such record between clauses.
void Compiler::IfStatement(IfStatementContext* node) {
  std::vector<size_t> ends;
  IfBlockContext* first = node->IfBlock();
  if (first) ifBlock(first->ExpressionSequence(), first->Statement());
  for (uint32_t i = 0; i < node->childCount; ++i) {
    if (auto* e = node->children[i]->As<ElseIfBlockContext>()) {
      ends.push_back(size());
      Append(Instruct::To(0));
      ifBlock(e->ExpressionSequence(), e->Statement());
    }
  }
  if (ElseBlockContext* e = node->ElseBlock()) {
    ends.push_back(size());
    Append(Instruct::To(0));
    ifBlock(nullptr, e->Statement());
  }
  size_t n = size();
  // The exit jumps can only be filled in now that the end is known. A jump at index 4 in a list of
  // 9 records becomes To(5) and lands on the end of statement appended next.
  for (size_t k : ends) Set(k, Instruct::To(static_cast<int32_t>(n - k)));
  Append(Instruct::Command(CmdEos));
}

void Compiler::WhileStatement(WhileStatementContext* node) {
  Compiler body = LoopBody();
  body.ExpressionSequence(node->ExpressionSequence());
  body.Append(Instruct::Command(CmdWhile));
  body.statement(node->Statement());
  // The argument is worked out before the append, so size() is the index of the jump itself and
  // the target is record 0, the start of the test.
  body.Append(Instruct::To(-static_cast<int32_t>(body.size())));
  body.Append(Instruct::Command(CmdEos));
  Append(Instruct::Iteration(body.Finish()));
  Append(Instruct::Command(CmdEos));
}

void Compiler::DoStatement(DoStatementContext* node) {
  Compiler body = LoopBody();
  body.statement(node->Statement());
  body.ExpressionSequence(node->ExpressionSequence());
  body.Append(Instruct::Command(CmdWhile));
  // The jump goes back to record 0, here the start of the body, so the body runs once before
  // CmdWhile first sees a test value.
  body.Append(Instruct::To(-static_cast<int32_t>(body.size())));
  body.Append(Instruct::Command(CmdEos));
  Append(Instruct::Iteration(body.Finish()));
  Append(Instruct::Command(CmdEos));
}

// The initializer goes into the loop's own list but ahead of index h, where the test starts. It
// therefore runs once, while every backward jump repeats test, body and update.
void Compiler::ForStatement(ForStatementContext* node) {
  Compiler body = LoopBody();
  if (ForStatement1Context* init = node->ForStatement1()) {
    if (auto* list = init->VariableDeclarationList()) {
      body.VariableDeclarationList(list);
    } else {
      body.EffectSequence(init->ExpressionSequence());
    }
  }
  size_t h = body.size();
  if (ForStatement2Context* test = node->ForStatement2()) {
    body.ExpressionSequence(test->ExpressionSequence());
  } else {
    // CmdWhile needs a value to test, so a missing condition is compiled as the constant true.
    body.AppendAt(Instruct::LoadVal(NativeToBoolean("true")), node);
  }
  body.Append(Instruct::Command(CmdWhile));
  body.statement(node->Statement());
  if (ForStatement3Context* update = node->ForStatement3()) body.EffectSequence(update->ExpressionSequence());
  // Drops whatever the update expressions left on the value stack before the next pass starts.
  body.Append(Instruct::Command(CmdEos));
  // Jumps back to the test. With h = 2 and this record at index 7, the distance is -5.
  body.Append(Instruct::To(static_cast<int32_t>(h) - static_cast<int32_t>(body.size())));
  Append(Instruct::Iteration(body.Finish()));
  Append(Instruct::Command(CmdEos));
}

void Compiler::ForOfStatement(ForOfStatementContext* node) {
  Compiler body = LoopBody();
  body.ExpressionSequence(node->ExpressionSequence());
  // Anything but an explicit let, a missing modifier included, declares the loop variables as
  // const.
  Modifier mod = Modifier::Const;
  if (VarModifierContext* m = node->VarModifier(); m && m->Let()) mod = Modifier::Let;
  // Names by position; a hole of an array pattern is the empty name, so the names after it
  // keep their places.
  std::vector<String*> names;
  // Tells the ForOf record whether the names come from an array pattern; [a] and a plain a give
  // the same one-name list.
  bool list = false;
  if (OfArrayLiteralContext* pattern = node->OfArrayLiteral()) {
    list = true;
    size_t slot = 0;
    if (IdentifierListContext* ids = pattern->IdentifierList()) {
      for (uint32_t i = 0; i < ids->childCount; ++i) {
        Node* c = ids->children[i];
        if (c->IsTerminal()) {
          // Terminals in the pattern are its separators, so slot is the position of the next name.
          // For [a,,b], b is met with slot 2 and one name stored; the resize adds one empty name
          // and b gets index 2.
          ++slot;
        } else if (c->Is<IdentifierContext>()) {
          if (names.size() < slot) names.resize(slot, String::Empty());
          std::string scratch;
          names.push_back(InternName(TextView(c, scratch)));
        }
      }
    }
  } else if (IdentifierContext* id = node->Identifier()) {
    std::string scratch;
    names.push_back(InternName(TextView(id, scratch)));
  }
  // The variables are declared ahead of the ForOf record, outside the part that repeats, so a pass
  // never declares them again. Holes have no variable.
  for (String* name : names) {
    if (name->empty()) continue;
    body.Append(Instruct::LoadVal(Value::Undefined()));
    body.Append(Instruct::CreateVar(mod, name->view()));
  }
  body.Append(Instruct::ForOf(NameList::Make(names), list));
  size_t e = body.size();
  body.statement(node->Statement());
  // e is the index after the ForOf record, hence the extra -1: the jump lands on ForOf itself,
  // which takes the next step without computing the iterated value again.
  body.Append(Instruct::To(static_cast<int32_t>(e) - static_cast<int32_t>(body.size()) - 1));
  Append(Instruct::Iteration(body.Finish()));
  Append(Instruct::Command(CmdEos));
}

namespace {

std::string ContinueFlag(int depth) { return "#continue" + std::to_string(depth); }

}  // namespace

void Compiler::SwitchStatement(SwitchStatementContext* node) {
  SwitchScope scope;
  // A switch nested in another gets a greater depth, which keeps the names of their continue flags
  // apart.
  if (switch_) scope.depth = switch_->depth + 1;
  Compiler a = Body();
  a.switch_ = &scope;
  ExpressionSequenceContext* d = node->ExpressionSequence();
  CaseBlockContext* cases = node->CaseBlock();
  std::vector<size_t> ends;
  // The value is computed once and stays at the bottom of the switch's own value stack;
  // each case compares a copy of it. Case bodies run in child contexts, so their ends of
  // statement leave it alone.
  a.ExpressionSequence(d);
  if (cases) {
    for (CaseClausesContext* group : cases->AllCaseClauses()) {
      for (CaseClauseContext* clause : group->AllCaseClause()) {
        a.Append(Instruct::Command(CmdDup));
        a.ExpressionSequence(clause->ExpressionSequence());
        a.Append(Instruct::Operate(OpEquals));
        a.Append(Instruct::Command(CmdIf));
        size_t p = a.size();
        // Filled in below, once the clause's length is known, to lead a failed comparison to the
        // next clause's CmdDup.
        a.Append(Instruct::To(0));
        Compiler body = a.Body();
        body.StatementList(clause->StatementList());
        a.Append(Instruct::Block(body.Finish()));
        // A matched clause runs its own block and then jumps to the common end, so control does
        // not fall into the following clause.
        ends.push_back(a.size());
        a.Append(Instruct::To(0));
        a.Set(p, Instruct::To(static_cast<int32_t>(a.size() - p)));
      }
    }
    // Compiled after all the case clauses, wherever it stands in the source, so it is reached only
    // when every comparison has failed.
    if (DefaultClauseContext* def = cases->DefaultClause(); def && def->StatementList()) {
      Compiler body = a.Body();
      body.StatementList(def->StatementList());
      a.Append(Instruct::Block(body.Finish()));
    }
  }
  size_t m = a.size();
  for (size_t q : ends) a.Set(q, Instruct::To(static_cast<int32_t>(m - q)));
  a.Append(Instruct::Command(CmdEos));
  // ContinueOut sets this while the clause bodies are compiled, so it can be read only after all
  // of them. Without a continue, the plain loop record is enough; it has no backward jump and
  // serves as the context that break leaves.
  if (!scope.continues) {
    Append(Instruct::Iteration(a.Finish()));
    Append(Instruct::Command(CmdEos));
    return;
  }
  // A block of its own holds the flag, so a loop pass declares it afresh.
  std::string flag = ContinueFlag(scope.depth);
  Compiler w = Body();
  w.Append(Instruct::LoadVal(NativeToBoolean("false")));
  w.Append(Instruct::CreateVar(Modifier::Let, flag));
  w.Append(Instruct::Iteration(a.Finish()));
  w.Append(Instruct::LoadVar(flag));
  w.Append(Instruct::Command(CmdIf));
  size_t p = w.size();
  w.Append(Instruct::To(0));
  // w comes from this compiler, not from a, so the continue is now resolved one level further out:
  // a real CmdContinue, or the flag and break of an enclosing switch. The jump at p skips it when
  // the flag is still false.
  w.ContinueOut();
  w.Set(p, Instruct::To(static_cast<int32_t>(w.size() - p)));
  Append(Instruct::Block(w.Finish()));
  Append(Instruct::Command(CmdEos));
}

namespace {

// The statements of a block compiled as one list.
const InstructList* BlockList(const Compiler& parent, BlockContext* block) {
  // A missing block becomes the shared empty list, so the Try record never holds a null list for
  // it.
  if (!block) return InstructList::Empty();
  Compiler body = parent.Body();
  body.StatementList(block->StatementList());
  return body.Finish();
}

}  // namespace

void Compiler::TryStatement(TryStatementContext* node) {
  const InstructList* tryList = BlockList(*this, node->Block());
  const InstructList* finallyList = InstructList::Empty();
  const InstructList* catchList = InstructList::Empty();
  // Stays empty when there is no catch clause or the clause binds no name.
  std::string formal;
  if (CatchProductionContext* c = node->CatchProduction()) {
    if (c->Assignable()) formal = Text(c->Assignable());
    catchList = BlockList(*this, c->Block());
  }
  if (FinallyProductionContext* f = node->FinallyProduction()) finallyList = BlockList(*this, f->Block());
  // The finally list comes before the catch list. Both have the same type, so swapping them would
  // still build.
  Append(Instruct::Try(tryList, finallyList, formal, catchList));
  Append(Instruct::Command(CmdEos));
}

void Compiler::ThrowStatement(ThrowStatementContext* node) {
  ExpressionSequence(node->ExpressionSequence());
  AppendAt(Instruct::Cmd(CmdThrow), node);
}

void Compiler::ReturnStatement(ReturnStatementContext* node) {
  // A bare return pushes nothing before CmdReturn.
  if (ExpressionSequenceContext* v = node->ExpressionSequence()) ExpressionSequence(v);
  Append(Instruct::Command(CmdReturn));
}

void Compiler::BreakStatement(BreakStatementContext* node) { AppendAt(Instruct::Cmd(CmdBreak), node); }

void Compiler::ContinueStatement(ContinueStatementContext* node) { ContinueOut(); }

// A switch runs as a loop record itself, so a plain CmdContinue inside one would act on the switch
// and not on the loop around it. Here the flag is set and a break leaves the switch;
// SwitchStatement then tests the flag outside it and continues from there.
void Compiler::ContinueOut() {
  if (!switch_) {
    Append(Instruct::Command(CmdContinue));
    return;
  }
  switch_->continues = true;
  Append(Instruct::LoadVal(NativeToBoolean("true")));
  Append(Instruct::ModifyVar(ContinueFlag(switch_->depth)));
  Append(Instruct::Cmd(CmdBreak));
}

}  // namespace zarn::compile

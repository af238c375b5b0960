// Function literals, parameter lists, member access, optional chaining and calls.
#include "compiler/compile_internal.h"

namespace zarn::compile {

// Sets up the chain of a member or call node: the outermost node of a chain owns it; the
// links below it (its object or callee, along first children) share it.
struct ChainScope {
  Compiler* c;
  Chain* saved;
  Chain local;
  bool outer;
  ChainScope(Compiler* comp, const Node* node) : c(comp), saved(comp->chain_) {
    outer = !saved || !c->IsInnerLink(node);
    if (outer) c->chain_ = &local;
  }
  ~ChainScope() {
    if (outer) c->chain_ = saved;
  }
  ChainScope(const ChainScope&) = delete;
  ChainScope& operator=(const ChainScope&) = delete;
};

bool Compiler::IsInnerLink(const Node* node) const {
  const Node* p = node->parent;
  if (!p) return false;
  switch (p->kind) {
    case NodeKind::MemberDotExpression:
    case NodeKind::MemberIndexExpression:
    case NodeKind::ArgumentsExpression:
    case NodeKind::PrefixArgumentsExpression:
      break;
    default:
      return false;
  }
  for (uint32_t i = 0; i < p->childCount; ++i) {
    const Node* c = p->children[i];
    if (c->ruleIndex == SingleExpressionContext::kRule) return c == node;
  }
  return false;
}

namespace {

// Ends the chain of an outermost member access: a link that found nothing lands here with
// undefined, whatever the parent of the chain.
void CloseMemberChain(Compiler& c, Chain& ch) {
  if (!ch.hasOptional) return;
  size_t e = c.size();
  c.Append(Instruct::Skip(0));
  for (size_t p : ch.pending) c.Set(p, Instruct::Skip(static_cast<uint32_t>(e - p)));
}

}  // namespace

void Compiler::FunctionExpression(FunctionExpressionContext* node) {
  AnonymousFunctionContext* f = node->AnonymousFunction();
  if (!f) return;
  if (auto* d = f->As<AnonymousFunctionDeclContext>()) {
    createFunc(d->FormalParameterList(), d->FunctionBody());
  } else if (auto* a = f->As<ArrowFunctionContext>()) {
    createArrowFunc(a->ArrowFunctionParameters(), a->FunctionBody());
  } else if (auto* s = f->As<ArrowSingleFunctionContext>()) {
    createArrowSingleFunc(s->ArrowFunctionParameters(), s->SingleExpression());
  }
}

void Compiler::createFunc(FormalParameterListContext* params, FunctionBodyContext* body) {
  const NameList* names = params ? FormalParameterArg(params) : NameList::Empty();
  Compiler b = LoopBody();
  if (body) b.compile(body->SourceElements());
  Append(Instruct::Function(names, b.Finish()));
}

namespace {

const NameList* ArrowNames(Compiler& c, ArrowFunctionParametersContext* params) {
  if (!params) return NameList::Empty();
  if (IdentifierContext* id = params->Identifier()) {
    std::string scratch;
    String* n = InternName(Compiler::TextView(id, scratch));
    return NameList::Make({&n, 1});
  }
  if (FormalParameterListContext* list = params->FormalParameterList()) return c.FormalParameterArg(list);
  return NameList::Empty();
}

}  // namespace

void Compiler::createArrowFunc(ArrowFunctionParametersContext* params, FunctionBodyContext* body) {
  const NameList* names = ArrowNames(*this, params);
  Compiler b = LoopBody();
  if (body) b.compile(body->SourceElements());
  Append(Instruct::Function(names, b.Finish()));
}

void Compiler::createArrowSingleFunc(ArrowFunctionParametersContext* params, Node* expr) {
  const NameList* names = ArrowNames(*this, params);
  Compiler b = LoopBody();
  b.SingleExpression(expr);
  Append(Instruct::Function(names, b.Finish()));
}

const NameList* Compiler::FormalParameterArg(FormalParameterListContext* params) {
  std::vector<String*> names;
  for (uint32_t i = 0; i < params->childCount; ++i) {
    Node* c = params->children[i];
    if (auto* arg = c->As<FormalParameterArgContext>()) {
      // A default value is dropped; a pattern stays one name (its text).
      std::string scratch;
      names.push_back(InternName(TextView(arg->Assignable(), scratch)));
    } else if (auto* rest = c->As<LastFormalParameterArgContext>()) {
      auto* id = rest->SingleExpression() ? rest->SingleExpression()->As<IdentifierExpressionContext>() : nullptr;
      if (!id) {
        std::string text = Text(rest);
        Refuse("Unexpected token '" + text + "'", rest, text);
      }
      names.push_back(InternName("..." + Text(id)));
    }
  }
  return NameList::Make(names);
}

void Compiler::MemberDotExpression(MemberDotExpressionContext* node) {
  ChainScope scope(this, node);
  SingleExpression(node->SingleExpression());
  bool optional = node->QuestionMarkDot() != nullptr;
  std::string scratch;
  AppendAt(Instruct::Property(TextView(node->IdentifierName(), scratch), false, optional), node);
  if (optional) chain_->hasOptional = true;
  if (scope.outer) CloseMemberChain(*this, *chain_);
}

namespace {

// Before the key of `o?.[k]` or the arguments of `f?.(a)`: when the value on top (the
// object or the callee) is null or undefined, it becomes undefined and the chain stops, so
// the key or the arguments never run. An optional read of a nullish value is what sets the
// skip; the test keeps it from reading anything else.
void NullishGuard(Compiler& c) {
  c.Append(Instruct::Command(CmdDup));
  c.Append(Instruct::LoadVal(Value::Null()));
  c.Append(Instruct::Operate(OpEquals));
  c.Append(Instruct::Command(CmdIf));
  c.Append(Instruct::To(2));
  c.Append(Instruct::Property("?", false, true));
}

bool HasSkip(std::span<const Instruct> records) {
  for (const Instruct& r : records) {
    if (r.tag() == Tag::Skip) return true;
  }
  return false;
}

}  // namespace

void Compiler::MemberIndexExpression(MemberIndexExpressionContext* node) {
  ChainScope scope(this, node);
  SingleExpression(node->SingleExpression());
  bool optional = node->QuestionMarkDot() != nullptr;
  if (optional) {
    NullishGuard(*this);
    chain_->hasOptional = true;
  }
  size_t s = size();
  ExpressionSequence(node->ExpressionSequence());
  if (chain_->hasOptional && HasSkip({code_.data() + s, code_.size() - s})) {
    // The key holds a chain of its own: a link that failed before must jump over it.
    code_.insert(code_.begin() + static_cast<ptrdiff_t>(s), Instruct::Skip(0));
    chain_->pending.push_back(s);
    ++s;
  }
  keyStart_ = s;
  keyEnd_ = size();
  AppendAt(Instruct::Property("", false, optional), node);
  if (scope.outer) CloseMemberChain(*this, *chain_);
}

void Compiler::CallExpression(RuleNode* node, Node* callee, ArgumentsContext* args, bool optional, uint8_t state) {
  ChainScope scope(this, node);
  SingleExpression(callee);
  Chain& ch = *chain_;
  bool q = ch.hasOptional;  // an optional link before the arguments
  int n = 0;
  if (args) {
    for (uint32_t i = 0; i < args->childCount; ++i) n += args->children[i]->Is<ArgumentContext>() ? 1 : 0;
  }
  if (optional && n > 0) {
    NullishGuard(*this);
    q = true;
  }
  size_t s = 0;
  if (q && n > 0) {
    s = size();
    Append(Instruct::Skip(0));
  }
  Arguments(args);
  AppendAt(Instruct::Call(n, state, false, optional), node);
  size_t callEnd = size();
  if (scope.outer) {
    if (q && n > 0) Set(s, Instruct::Skip(static_cast<uint32_t>(optional ? callEnd - s : callEnd - s - 1)));
    if (q && n == 0) Append(Instruct::Skip(0));
    if (optional) Append(Instruct::Skip(0));
    size_t end = size();
    for (size_t p : ch.pending) Set(p, Instruct::Skip(static_cast<uint32_t>(end - p - 1)));
  } else {
    if (q && n > 0) ch.pending.push_back(s);
    if (optional) ch.hasOptional = true;
  }
}

void Compiler::NewExpression1(NewExpressionContext* node) {
  std::string scratch;
  AppendAt(Instruct::LoadVar(TextView(node->Identifier(), scratch)), node);
  ArgumentsContext* args = node->Arguments();
  int n = 0;
  if (args) {
    for (uint32_t i = 0; i < args->childCount; ++i) n += args->children[i]->Is<ArgumentContext>() ? 1 : 0;
  }
  Arguments(args);
  AppendAt(Instruct::Call(n, CallModePlain, true, false), node);
}

void Compiler::Arguments(ArgumentsContext* node) {
  if (!node) return;
  for (uint32_t i = 0; i < node->childCount; ++i) {
    auto* a = node->children[i]->As<ArgumentContext>();
    if (!a) continue;
    SingleExpression(a->SingleExpression());
    if (a->Ellipsis()) Append(Instruct::Command(CmdSpread));
  }
}

}  // namespace zarn::compile

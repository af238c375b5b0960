#pragma once
// The compiler of one file or one nested body (block, loop, object literal, function): the
// handlers of every statement and expression form. Private to src/compiler.
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compiler.h"
#include "compiler/instruct.h"
#include "compiler/statement_encoder.h"
#include "syntax/parse_tree.h"
#include "util/gc.h"

namespace zarn::compile {

using namespace zarn::syntax;

// A fault raised at compile time as a plain text; the entry prints it after "编译错误: ".
struct CompileError {
  std::string text;
};

// A regular-expression literal that does not compile: its red line is the whole report.
struct PatternRefused {
  std::string line;
};

// What every compiler of one file shares.
struct FileCtx {
  std::string_view path;
  int fileIndex = 0;
  const ImportResolver* resolver = nullptr;
  const syntax::TokenStream* tokens = nullptr;
  bool positionTexts = true;  // see SourceFileInfo
  const Src* lastPosition = nullptr;  // without texts: the position made last
  // A window of the tokens' joined text, made when a position first needs text outside the
  // last one: the joined texts of the default tokens from `joinedBase` (an offset in the
  // joined text) to `joinedEnd`.
  String* joined = nullptr;
  size_t joinedBase = 0;
  size_t joinedEnd = 0;
  const syntax::Token* elementStart = nullptr;  // first token of the statement being compiled
  std::string textBuf;       // scratch for node texts
  // Where the lines of a failure go while the rest of the file may still hold a syntax error
  // (which outranks them); standard output when null.
  std::string* deferred = nullptr;
  SrcPool positions;  // the file's positions (the context lives on the compiling stack)
  // Where a streamed compile hands its statements (see SourceFileInfo::encodeInto).
  StatementEncoder* encoder = nullptr;
  // Code buffers of finished compilers, handed to the next body compiler: a file compiles
  // thousands of short-lived bodies, and growing a fresh buffer for each was most of the
  // memory a compile allocated.
  GcVector<GcVector<Instruct>> spare;
};

// The state of one optional chain (the member and call nodes along the first-child path of
// its outermost node). Placeholders are the skips put before the arguments or the index of a
// link once an optional link came before; the outermost node makes them land past the chain.
struct Chain {
  bool hasOptional = false;
  std::vector<size_t> pending;
};

// The switch statements around the code being compiled, up to the nearest loop or function.
// A switch is run as a loop of one pass, so `break` leaves it; a `continue` inside it sets
// the switch's flag and leaves it, and the code after the switch continues the loop.
struct SwitchScope {
  int depth = 1;           // 1 for the outermost switch inside the loop
  bool continues = false;  // a `continue` inside needs the flag
};

class Compiler {
 public:
  explicit Compiler(FileCtx* file) : file_(file) {
    if (!file->spare.empty()) {
      code_.swap(file->spare.back());
      file->spare.pop_back();
    }
  }
  Compiler(const Compiler&) = default;
  Compiler& operator=(const Compiler&) = delete;
  ~Compiler() {
    if (code_.capacity() == 0) return;
    code_.clear();
    // Swapped, not moved: the collector's allocator copies what it constructs.
    file_->spare.emplace_back();
    file_->spare.back().swap(code_);
  }

  // Compiles the statements of a file or function body (none: the empty list).
  void compile(SourceElementsContext* elements);
  // The list built so far: hoisted declarations (reverse source order) then the rest.
  const InstructList* Finish() const;
  GcVector<ImportModule*>& Modules() { return modules_; }
  // Hands the records made since the last call to the file's encoder and forgets them.
  void Drain();

  // ---- statements (compiler.cpp) ----
  void statement(StatementContext* node);
  void StatementList(StatementListContext* node);
  void Block(BlockContext* node);
  void VariableStatement(VariableStatementContext* node);
  void VariableDeclarationList(VariableDeclarationListContext* node);
  void VariableDeclaration(VariableDeclarationContext* node);
  void Declaration(DeclarationContext* node);
  void FunctionDeclaration(FunctionDeclarationContext* node);
  void ExpressionStatement(ExpressionStatementContext* node);

  // ---- import and export (compile_modules.cpp) ----
  void ImportStatement(ImportStatementContext* node);
  void ExportDeclaration(ExportDeclarationContext* node);
  void ExportItems(ExportItemsContext* node);
  void ExportBlock(ExportBlockContext* node);
  void ExportDefaultDeclaration(ExportDefaultDeclarationContext* node);

  // ---- control flow (compile_control.cpp) ----
  void IfStatement(IfStatementContext* node);
  void ifBlock(ExpressionSequenceContext* test, StatementContext* branch);
  void WhileStatement(WhileStatementContext* node);
  void DoStatement(DoStatementContext* node);
  void ForStatement(ForStatementContext* node);
  void ForOfStatement(ForOfStatementContext* node);
  void SwitchStatement(SwitchStatementContext* node);
  void TryStatement(TryStatementContext* node);
  void ThrowStatement(ThrowStatementContext* node);
  void ReturnStatement(ReturnStatementContext* node);
  void BreakStatement(BreakStatementContext* node);
  void ContinueStatement(ContinueStatementContext* node);
  // The records of `continue`: inside a switch, set its flag and leave it.
  void ContinueOut();

  // ---- expressions and literals (compile_expressions.cpp) ----
  void SingleExpression(Node* node);
  // A comma sequence read for its value: the elements in order, the last one's value left.
  void ExpressionSequence(ExpressionSequenceContext* node);
  // A sequence whose value is dropped (an expression statement, a for-loop's init and update):
  // its assignments store without leaving their value.
  void EffectSequence(ExpressionSequenceContext* node);
  void LiteralExpression(LiteralExpressionContext* node);
  void TemplateStringLiteral(TemplateStringLiteralContext* tpl, RuleNode* posNode);
  void TemplateStringExpression(TemplateStringExpressionContext* node);
  void IdentifierExpression(IdentifierExpressionContext* node);
  void ThisExpression(ThisExpressionContext* node);
  void ArrayLiteralExpression(ArrayLiteralExpressionContext* node);
  void ObjectLiteral(ObjectLiteralContext* node);
  void PropertyName(PropertyNameContext* node);

  // ---- functions, members, calls (compile_functions.cpp) ----
  void FunctionExpression(FunctionExpressionContext* node);
  void createFunc(FormalParameterListContext* params, FunctionBodyContext* body);
  void createArrowFunc(ArrowFunctionParametersContext* params, FunctionBodyContext* body);
  void createArrowSingleFunc(ArrowFunctionParametersContext* params, Node* expr);
  const NameList* FormalParameterArg(FormalParameterListContext* params);
  void MemberDotExpression(MemberDotExpressionContext* node);
  void MemberIndexExpression(MemberIndexExpressionContext* node);
  void CallExpression(RuleNode* node, Node* callee, ArgumentsContext* args, bool optional, uint8_t state);
  void NewExpression1(NewExpressionContext* node);
  void Arguments(ArgumentsContext* node);

  // ---- operators and assignment (compile_operators.cpp) ----
  void Unary(RuleNode* node, uint8_t code);
  void Binary(RuleNode* node, uint8_t code);
  void ShortCircuit(RuleNode* node, uint8_t code);
  void TernaryExpression(TernaryExpressionContext* node);
  void DeleteExpression(DeleteExpressionContext* node);
  void Update(RuleNode* node, bool prefix, uint8_t code);
  // `used`: the assignment's value is read (as in JavaScript, the value stored stays on the
  // stack); false where it is dropped.
  void AssignmentExpression(AssignmentExpressionContext* node, bool used = true);
  void AssignmentOperatorExpression(AssignmentOperatorExpressionContext* node, bool used = true);
  // Turns the last records into the store of a value. `throughSkip`: a target ending in the
  // closing skip of an optional chain still stores through its final member (update and
  // compound forms).
  void leftHand(RuleNode* node, bool throughSkip = false);

  // ---- helpers ----
  size_t size() const { return code_.size(); }
  void Append(const Instruct& i) { code_.push_back(i); }
  void AppendAt(const Instruct& i, RuleNode* node) { code_.push_back(i.WithSrc(Pos(node))); }
  void Set(size_t index, const Instruct& i) { code_[index] = i; }
  // The position of a node (start token, text, stop token). Without position texts only the
  // start survives: neighbouring records at one place (a name and the member read after it)
  // share one position.
  const Src* Pos(const RuleNode* node) {
    if (!node) return nullptr;
    if (file_->positionTexts) return PosWithText(node);
    const Token* start = node->start;
    const Src* last = file_->lastPosition;
    if (last && last->StartLine == start->line && last->StartColumn == start->column) return last;
    return file_->lastPosition = file_->positions.New(start->line, start->column);
  }
  const Src* PosWithText(const RuleNode* node);
  // The position text of `node` as a view of the file's joined tokens; false when the
  // tokens are not at hand.
  bool JoinedText(const Token* start, const Token* stop, const RuleNode* node, std::string_view* text);
  // The text of a node: its tokens joined without separators.
  static std::string Text(const Node* node);
  // The same text, without a copy when the node is one token (the usual name); other texts
  // are joined into `scratch`, which the view then points into.
  static std::string_view TextView(const Node* node, std::string& scratch);
  // Prints the red "SyntaxError: ..." line and the location line of `at`, then fails the
  // compile with the empty text.
  [[noreturn]] void Refuse(std::string_view message, const RuleNode* at, std::string_view text);
  void LocationLine(int line, int column, std::string_view text);
  // The red error line of a failure.
  void ErrorLine(std::string_view message);
  // A body compiler: same file, fresh state; it stays inside the enclosing switch, if any.
  Compiler Body() const {
    Compiler b(file_);
    b.switch_ = switch_;
    return b;
  }
  // A body compiler for a loop or a function, where `break` and `continue` find their own
  // target again.
  Compiler LoopBody() const { return Compiler(file_); }

  Modifier modifier() const { return modifier_; }

 private:
  // Chain handling for member and call nodes.
  bool IsInnerLink(const Node* node) const;

  FileCtx* file_;
  GcVector<Instruct> code_;
  // Hoisted function declarations, three records each, in source order; Finish puts the
  // groups first in reverse order.
  GcVector<Instruct> head_;
  GcVector<ImportModule*> modules_;
  size_t modulesDrained_ = 0;
  int ident_ = 0;
  Modifier modifier_ = Modifier::None;
  Chain* chain_ = nullptr;
  SwitchScope* switch_ = nullptr;
  // Where the key of the latest index access was compiled: [keyStart_, keyEnd_).
  size_t keyStart_ = 0, keyEnd_ = static_cast<size_t>(-1);
  friend struct ChainScope;
};

// The text of a terminal or the first token of a rule node.
inline std::string_view TokenText(const Node* n) { return GetStart(n)->text(); }

}  // namespace zarn::compile

// Parser behaviour read back from trees: expression grouping, statement
// forms, statement ends, node accessors and the first syntax error.
#include <gtest/gtest.h>

#include <string>

#include "syntax/parser.h"
#include "tree_shape.h"

namespace zarn::syntax {
namespace {

using testing::Compact;
using testing::ErrorOf;
using testing::FirstExpressionShape;
using testing::Shape;

// Serves three tables whose want strings use different notations. Expression shapes nest with
// parentheses and shrink plain names and literals to their text, statement trees nest with square
// brackets and keep the wrapper nodes, and error rows read text@line:column.
struct Case {
  const char* src;
  // Compared as exact text, so spacing and node labels count. Renaming a node kind or changing how
  // the printer separates children breaks many rows at once.
  const char* want;
};

// Grouping and labels of the expression forms, including the decisions that
// need more than one token of lookahead.
TEST(ParserExpressions, Shapes) {
  const Case cases[] = {
      {"a || b && c", "Logical(Logical(a || b) && c)"},
      {"-2 ** 2", "Power(UnaryMinus(- 2) ** 2)"},
      {"a ** b ** c", "Power(a ** Power(b ** c))"},
      {"a * b + c % d", "Additive(Multiplicative(a * b) + Multiplicative(c % d))"},
      {"a ?? b + c", "Coalesce(a ?? Additive(b + c))"},
      {"a ?? b << c", "BitShift(Coalesce(a ?? b) << c)"},
      {"a < b ?? c", "Relational(a < Coalesce(b ?? c))"},
      {"a || b ?? c", "Logical(a || Coalesce(b ?? c))"},
      {"a < b in c", "In(Relational(a < b) in c)"},
      {"a in b == c", "Equality(In(a in b) == c)"},
      {"a | b & c", "Bit(Bit(a | b) & c)"},
      {"a == b & c", "Bit(Equality(a == b) & c)"},
      {"a ? b : c ? d : e", "Ternary(Ternary(a ? b : c) ? d : e)"},
      {"a ? b = 1 : c", "Ternary(a ? Assignment(b = 1) : c)"},
      {"a = b ? c : d", "Assignment(a = Ternary(b ? c : d))"},
      {"a ? b : c = d", "Assignment(Ternary(a ? b : c) = d)"},
      {"a = b = c", "Assignment(a = Assignment(b = c))"},
      {"a += b -= c", "AssignmentOperator(a AssignmentOperator(+=) AssignmentOperator(b AssignmentOperator(-=) c))"},
      {"a = b += c", "AssignmentOperator(Assignment(a = b) AssignmentOperator(+=) c)"},
      {"a += b = c", "AssignmentOperator(a AssignmentOperator(+=) Assignment(b = c))"},
      {"a **= b ?\?= c", "AssignmentOperator(a AssignmentOperator(**=) AssignmentOperator(b AssignmentOperator(?\?=) c))"},
      {"a + f`x`", "TemplateString(Additive(a + f) TemplateStringLiteral(` TemplateStringAtom(x) `))"},
      {"x = f`y`", "TemplateString(Assignment(x = f) TemplateStringLiteral(` TemplateStringAtom(y) `))"},
      {"-a.b", "UnaryMinus(- MemberDot(a . IdentifierName(Identifier(b))))"},
      {"-a++", "UnaryMinus(- PostIncrement(a ++))"},
      {"!a == b", "Equality(Not(! a) == b)"},
      {"delete a[0]", "Delete(delete MemberIndex(a [ ExpressionSequence(0) ]))"},
      {"a?.b.c", "MemberDot(MemberDot(a ?. IdentifierName(Identifier(b))) . IdentifierName(Identifier(c)))"},
      {"a?.[0]", "MemberIndex(a ?. [ ExpressionSequence(0) ])"},
      {"a?.(1)", "Arguments(a ?. Arguments(( Argument(1) )))"},
      {"a.if.null.of", "MemberDot(MemberDot(MemberDot(a . IdentifierName(ReservedWord(Keyword(if)))) . "
                       "IdentifierName(ReservedWord(null))) . IdentifierName(Identifier(of)))"},
      {"new Foo(1)(2)", "Arguments(New(new Identifier(Foo) Arguments(( Argument(1) ))) Arguments(( Argument(2) )))"},
      {"new Foo(a).b", "MemberDot(New(new Identifier(Foo) Arguments(( Argument(a) ))) . IdentifierName(Identifier(b)))"},
      // Prefixed calls: the operand stops before the last argument list.
      {"async f(x)", "PrefixArguments(async f Arguments(( Argument(x) )))"},
      {"sync o.m()", "PrefixArguments(sync MemberDot(o . IdentifierName(Identifier(m))) Arguments(( )))"},
      {"async(x)", "Arguments(async Arguments(( Argument(x) )))"},
      {"async (f)(x)", "PrefixArguments(async Parenthesized(( ExpressionSequence(f) )) Arguments(( Argument(x) )))"},
      {"async a.b(x).c(y)", "PrefixArguments(async MemberDot(Arguments(MemberDot(a . IdentifierName(Identifier(b))) "
                            "Arguments(( Argument(x) ))) . IdentifierName(Identifier(c))) Arguments(( Argument(y) )))"},
      {"sync f(1) + 2", "Additive(PrefixArguments(sync f Arguments(( Argument(1) ))) + 2)"},
      {"sync f(1) + g(2)", "PrefixArguments(sync Additive(Arguments(f Arguments(( Argument(1) ))) + g) Arguments(( Argument(2) )))"},
      {"sync a?.(1)", "PrefixArguments(sync a ?. Arguments(( Argument(1) )))"},
      {"async => 1", "Function(ArrowSingleFunction(ArrowFunctionParameters(Identifier(async)) => 1))"},
      // Arrow functions against parentheses and object literals.
      {"x => x + 1", "Function(ArrowSingleFunction(ArrowFunctionParameters(Identifier(x)) => Additive(x + 1)))"},
      {"(a, ...r) => a", "Function(ArrowSingleFunction(ArrowFunctionParameters(( FormalParameterList(FormalParameterArg("
                         "Assignable(Identifier(a))) , LastFormalParameterArg(... r)) )) => a))"},
      {"() => {}", "Function(ArrowFunction(ArrowFunctionParameters(( )) => FunctionBody({ })))"},
      {"() => {a}", "Function(ArrowFunction(ArrowFunctionParameters(( )) => FunctionBody({ SourceElements(SourceElement("
                    "Statement(ExpressionStatement(ExpressionSequence(a) Eos())))) })))"},
      {"() => {a: 1}", "Function(ArrowSingleFunction(ArrowFunctionParameters(( )) => ObjectLiteral(ObjectLiteral({ "
                       "PropertyExpressionAssignment(PropertyName(IdentifierName(Identifier(a))) : 1) }))))"},
      {"() => {a, b: 1}", "Function(ArrowSingleFunction(ArrowFunctionParameters(( )) => ObjectLiteral(ObjectLiteral({ "
                          "PropertyShorthand(a) , PropertyExpressionAssignment(PropertyName(IdentifierName(Identifier(b))) : 1) }))))"},
      {"(a, b)", "Parenthesized(( ExpressionSequence(a , b) ))"},
      {"(a) + 1", "Additive(Parenthesized(( ExpressionSequence(a) )) + 1)"},
      {"a[1, 2]", "MemberIndex(a [ ExpressionSequence(1 , 2) ])"},
      {"f(...xs, a,)", "Arguments(f Arguments(( Argument(... xs) , Argument(a) , )))"},
      {"f()", "Arguments(f Arguments(( )))"},
      {"x = function* () {}", "Assignment(x = Function(AnonymousFunctionDecl(function * ( ) FunctionBody({ }))))"},
      {"(function () {})()", "Arguments(Parenthesized(( ExpressionSequence(Function(AnonymousFunctionDecl(function ( ) "
                             "FunctionBody({ })))) )) Arguments(( )))"},
      // Object members: the first alternative that fits wins.
      {"({[k]: v})", "Parenthesized(( ExpressionSequence(ObjectLiteral(ObjectLiteral({ PropertyExpressionAssignment("
                     "PropertyName([ k ]) : v) }))) ))"},
      {"({f() {}, *g() {}, [k]() {}})",
       "Parenthesized(( ExpressionSequence(ObjectLiteral(ObjectLiteral({ FunctionProperty(PropertyName(IdentifierName("
       "Identifier(f))) ( ) FunctionBody({ })) , FunctionProperty(* PropertyName(IdentifierName(Identifier(g))) ( ) "
       "FunctionBody({ })) , FunctionProperty(PropertyName([ k ]) ( ) FunctionBody({ })) }))) ))"},
      {"({a, ...o, a + b, f(x),})",
       "Parenthesized(( ExpressionSequence(ObjectLiteral(ObjectLiteral({ PropertyShorthand(a) , PropertyShorthand(... o) , "
       "PropertyShorthand(Additive(a + b)) , PropertyShorthand(Arguments(f Arguments(( Argument(x) )))) , }))) ))"},
      {"({if: 1, 'a': 2, 3: 4, null: 5, NaN: 6})",
       "Parenthesized(( ExpressionSequence(ObjectLiteral(ObjectLiteral({ PropertyExpressionAssignment(PropertyName("
       "IdentifierName(ReservedWord(Keyword(if)))) : 1) , PropertyExpressionAssignment(PropertyName('a') : 2) , "
       "PropertyExpressionAssignment(PropertyName(NumericLiteral(3)) : 4) , PropertyExpressionAssignment(PropertyName("
       "IdentifierName(ReservedWord(null))) : 5) , PropertyExpressionAssignment(PropertyName(IdentifierName(NaN)) : 6) }))) ))"},
      {"[]", "ArrayLiteral(ArrayLiteral([ ElementList() ]))"},
      {"[,1,,2,]", "ArrayLiteral(ArrayLiteral([ ElementList(, ArrayElement(1) , , ArrayElement(2) ,) ]))"},
      {"[...a, b]", "ArrayLiteral(ArrayLiteral([ ElementList(ArrayElement(... a) , ArrayElement(b)) ]))"},
      {"`x${a}y`", "`x${a}y`"},
      {"10n + 0x1F", "Additive(10n + 0x1F)"},
      // A call continues over a line break unless "=>" shows the next line is an arrow function.
      {"a\n(b)", "Arguments(a Arguments(( Argument(b) )))"},
      {"a\n(b) => c", "a"},
      {"a\n++b", "a"},
      {"a++", "PostIncrement(a ++)"},
      {"a /* c */ ++", "PostIncrement(a ++)"},
  };
  // Looks at the first expression alone, which is why "a\n(b) => c" wants just "a": the arrow
  // function is a second statement, and StatementEnds counts two for the same source. A failed row
  // does not stop the rows after it.
  for (const Case& c : cases) EXPECT_EQ(FirstExpressionShape(c.src), c.want) << c.src;
}

// Whole-statement trees: the statement forms and the decisions between them.
TEST(ParserStatements, Trees) {
  // These trees keep each wrapper node, so they also show how a statement ended: Eos[;] for a
  // semicolon, Eos[<EOF>] for end of input, and a bare Eos when a line break or "}" ended it. End
  // of input can be matched more than once without being used up: "export let a = 1" holds it in
  // the inner statement, in the export and in the program. An empty source has no SourceElements
  // node.
  const Case cases[] = {
      {"", "Program[<EOF>]"},
      {"  // only a comment\n/* and another */\n", "Program[<EOF>]"},
      {"#!/usr/bin/env zarn\nx", "Program[#!/usr/bin/env zarn SourceElements[SourceElement[Statement[ExpressionStatement["
                                 "ExpressionSequence[IdentifierExpression[Identifier[x]]] Eos[<EOF>]]]]] <EOF>]"},
      {";", "Program[SourceElements[SourceElement[Statement[EmptyStatement_[;]]]] <EOF>]"},
      {"{}", "Program[SourceElements[SourceElement[Statement[Block[{ }]]]] <EOF>]"},
      {"{ x }", "Program[SourceElements[SourceElement[Statement[Block[{ StatementList[Statement[ExpressionStatement["
                "ExpressionSequence[IdentifierExpression[Identifier[x]]] Eos]]] }]]]] <EOF>]"},
      {"const x", "Program[SourceElements[SourceElement[Statement[VariableStatement[VariableDeclarationList[VarModifier["
                  "const] VariableDeclaration[Assignable[Identifier[x]]]] Eos[<EOF>]]]]] <EOF>]"},
      {"let [a, b] = p;", "Program[SourceElements[SourceElement[Statement[VariableStatement[VariableDeclarationList["
                          "VarModifier[let] VariableDeclaration[Assignable[ArrayLiteral[[ ElementList[ArrayElement["
                          "IdentifierExpression[Identifier[a]]] , ArrayElement[IdentifierExpression[Identifier[b]]]] ]]] = "
                          "IdentifierExpression[Identifier[p]]]] Eos[;]]]]] <EOF>]"},
      {"for (;;) {}", "Program[SourceElements[SourceElement[Statement[ForStatement[for ( ; ; ) Statement[Block[{ }]]]]]] <EOF>]"},
      {"for (const of of list) {}",
       "Program[SourceElements[SourceElement[Statement[ForOfStatement[for ( VarModifier[const] Identifier[of] of "
       "ExpressionSequence[IdentifierExpression[Identifier[list]]] ) Statement[Block[{ }]]]]]] <EOF>]"},
      {"for (let [, b, , d,] of rows) {}",
       "Program[SourceElements[SourceElement[Statement[ForOfStatement[for ( VarModifier[let] OfArrayLiteral[[ "
       "IdentifierList[, Identifier[b] , , Identifier[d] ,] ]] of ExpressionSequence[IdentifierExpression[Identifier[rows]]] "
       ") Statement[Block[{ }]]]]]] <EOF>]"},
      {"for (let [a] = x; ;) {}",
       "Program[SourceElements[SourceElement[Statement[ForStatement[for ( ForStatement1[VariableDeclarationList[VarModifier["
       "let] VariableDeclaration[Assignable[ArrayLiteral[[ ElementList[ArrayElement[IdentifierExpression[Identifier[a]]]] ]]] "
       "= IdentifierExpression[Identifier[x]]]]] ; ; ) Statement[Block[{ }]]]]]] <EOF>]"},
      {"do i++; while (i)\n", "Program[SourceElements[SourceElement[Statement[DoStatement[do Statement[ExpressionStatement["
                              "ExpressionSequence[PostIncrementExpression[IdentifierExpression[Identifier[i]] ++]] Eos[;]]] "
                              "while ( ExpressionSequence[IdentifierExpression[Identifier[i]]] ) Eos[<EOF>]]]]] <EOF>]"},
      {"if (a) if (b) x; else y;",
       "Program[SourceElements[SourceElement[Statement[IfStatement[IfBlock[if ( ExpressionSequence[IdentifierExpression["
       "Identifier[a]]] ) Statement[IfStatement[IfBlock[if ( ExpressionSequence[IdentifierExpression[Identifier[b]]] ) "
       "Statement[ExpressionStatement[ExpressionSequence[IdentifierExpression[Identifier[x]]] Eos[;]]]] ElseBlock[else "
       "Statement[ExpressionStatement[ExpressionSequence[IdentifierExpression[Identifier[y]]] Eos[;]]]]]]]]]]] <EOF>]"},
      {"switch (x) { case 1: default: case 2: }",
       "Program[SourceElements[SourceElement[Statement[SwitchStatement[switch ( ExpressionSequence[IdentifierExpression["
       "Identifier[x]]] ) CaseBlock[{ CaseClauses[CaseClause[case ExpressionSequence[LiteralExpression["
       "Literal[NumericLiteral[1]]]] :]] DefaultClause[default :] CaseClauses[CaseClause[case ExpressionSequence["
       "LiteralExpression[Literal[NumericLiteral[2]]]] :]] }]]]]] <EOF>]"},
      {"try {} catch () {} finally {}",
       "Program[SourceElements[SourceElement[Statement[TryStatement[try Block[{ }] CatchProduction[catch ( ) Block[{ }]] "
       "FinallyProduction[finally Block[{ }]]]]]] <EOF>]"},
      {"function of(as, ...r) {}",
       "Program[SourceElements[SourceElement[Statement[FunctionDeclaration[function Identifier[of] ( FormalParameterList["
       "FormalParameterArg[Assignable[Identifier[as]]] , LastFormalParameterArg[... IdentifierExpression[Identifier[r]]]] ) "
       "FunctionBody[{ }]]]]] <EOF>]"},
      {"break\nx()", "Program[SourceElements[SourceElement[Statement[BreakStatement[break Eos]]] SourceElement[Statement["
                     "ExpressionStatement[ExpressionSequence[ArgumentsExpression[IdentifierExpression[Identifier[x]] "
                     "Arguments[( )]]] Eos[<EOF>]]]]] <EOF>]"},
      {"continue a", "Program[SourceElements[SourceElement[Statement[ContinueStatement[continue Identifier[a] Eos[<EOF>]]]]] <EOF>]"},
      // Modules.
      {"import x from 'm'", "Program[SourceElements[SourceElement[Statement[ImportStatement[import ImportFromBlock3["
                            "IdentifierName[Identifier[x]] ImportFrom[from 'm'] Eos[<EOF>]]]]]] <EOF>]"},
      {"import x, * as ns from 'm'",
       "Program[SourceElements[SourceElement[Statement[ImportStatement[import ImportFromBlock1[ImportDefault[AliasName["
       "IdentifierName[Identifier[x]]] ,] ImportNamespace[* as IdentifierName[Identifier[ns]]] ImportFrom[from 'm'] "
       "Eos[<EOF>]]]]]] <EOF>]"},
      {"import {default as d, b,} from 'm';",
       "Program[SourceElements[SourceElement[Statement[ImportStatement[import ImportFromBlock2[ImportModuleItems[{ "
       "ImportAliasName[ModuleExportName[IdentifierName[ReservedWord[Keyword[default]]]] as ImportedBinding[d]] , "
       "ImportAliasName[ModuleExportName[IdentifierName[Identifier[b]]]] , }] ImportFrom[from 'm'] Eos[;]]]]]] <EOF>]"},
      {"export let a = 1", "Program[SourceElements[SourceElement[Statement[ExportDeclaration[export Declaration["
                           "VariableStatement[VariableDeclarationList[VarModifier[let] VariableDeclaration[Assignable["
                           "Identifier[a]] = LiteralExpression[Literal[NumericLiteral[1]]]]] Eos[<EOF>]]] Eos[<EOF>]]]]] <EOF>]"},
      {"export {a, b as c,}", "Program[SourceElements[SourceElement[Statement[ExportItems[export ExportModuleItems[{ "
                              "ExportAliasName[ModuleExportName[IdentifierName[Identifier[a]]]] , ExportAliasName["
                              "ModuleExportName[IdentifierName[Identifier[b]]] as ModuleExportName[IdentifierName["
                              "Identifier[c]]]] , }] Eos[<EOF>]]]]] <EOF>]"},
      {"export a as b from 'm'", "Program[SourceElements[SourceElement[Statement[ExportBlock[export ExportFromBlock["
                                 "ExportNamespace[IdentifierName[Identifier[a]] as IdentifierName[Identifier[b]]] "
                                 "ImportFrom[from 'm'] Eos[<EOF>]] Eos[<EOF>]]]]] <EOF>]"},
      {"export default a = b + 1",
       "Program[SourceElements[SourceElement[Statement[ExportDefaultDeclaration[export default AssignmentExpression["
       "IdentifierExpression[Identifier[a]] = AdditiveExpression[IdentifierExpression[Identifier[b]] + LiteralExpression["
       "Literal[NumericLiteral[1]]]]] Eos[<EOF>]]]]] <EOF>]"},
      {"export default {a: 1}",
       "Program[SourceElements[SourceElement[Statement[ExportDefaultDeclaration[export default ObjectLiteralExpression["
       "ObjectLiteral[{ PropertyExpressionAssignment[PropertyName[IdentifierName[Identifier[a]]] : LiteralExpression["
       "Literal[NumericLiteral[1]]]] }]] Eos[<EOF>]]]]] <EOF>]"},
      {"export default from 'm'", "Program[SourceElements[SourceElement[Statement[ExportBlock[export ExportFromBlock["
                                  "ExportNamespace[IdentifierName[ReservedWord[Keyword[default]]]] ImportFrom[from 'm'] "
                                  "Eos[<EOF>]] Eos[<EOF>]]]]] <EOF>]"},
  };
  for (const Case& c : cases) {
    ParseResult r = Parse(c.src, "t.zjs");
    // A row that does not parse ends the whole test, because the next step needs a tree. The
    // streamed message is evaluated on failure alone, so error() is not dereferenced for a row
    // that parsed.
    ASSERT_TRUE(r.ok()) << c.src << "\n" << r.error()->report;
    // Printing from the root covers the hashbang line and the final <EOF> as well as the
    // statements, so a stray or missing child at the top level fails the row too.
    EXPECT_EQ(Compact(r.program()), c.want) << c.src;
  }
}

// Where statements end: ";", end of input, a line break, "}" or a token
// written directly against the previous one.
TEST(ParserStatements, StatementEnds) {
  const struct {
    // Whitespace here is part of the test and must survive reformatting. "return\nx" is two
    // statements because the break touches the keyword, while "return \nx" is one that returns x.
    // In the same way "throw\nx" fails and "throw \nx" parses.
    const char* src;
    // Statements inside a block are not counted, so "{ a = 1 }" is 1.
    int statements;  // at top level, or -1 for a syntax error
  } cases[] = {
      {"a = 1\nb = 2", 2},
      {"a = 1 b = 2", -1},
      {"a = 1 /* c */ b = 2", -1},
      {"a = 1 /* c\n */ b = 2", 2},
      {"a = 1 /* c */b = 2", 2},
      {"a = 1\n/* c */ b = 2", -1},
      {"a = 1\n/* c */b = 2", 2},
      {"a = 1   \n   b = 2", 2},
      {"f()g = 1", 2},
      {"{ a = 1 }", 1},
      {"{ a = 1}", 1},
      {"return\nx", 2},
      {"return \nx", 1},
      {"return /* c */\nx", 1},
      {"return;", 1},
      {"throw\nx", -1},
      {"throw \nx", 1},
      {"break\nx", 2},
      {"a\n++b", 2},
      {"a ++\nb", 2},
      {"a\n(b) => c", 2},
      {"a <!-- x --> b", -1},
      {"a = 1 /* x */ /* y\n */ b = 2", 2},
      {"a = 1 /* x\n */ /* y */ b = 2", -1},
      {"\n\na = 1\r\nb = 2", 2},
  };
  for (const auto& c : cases) {
    ParseResult r = Parse(c.src, "t.zjs");
    // Starts at the value that stands for a syntax error, so a failed parse needs no branch of its
    // own and can't be confused with a program of zero statements.
    int n = -1;
    // SourceElements() is null when a program has no statements, as the "Program[<EOF>]" rows
    // show, so it is tested before use and counted as 0. The cast makes the size signed to match
    // the -1 convention.
    if (r.ok()) n = r.program()->SourceElements() ? static_cast<int>(r.program()->SourceElements()->AllSourceElement().size()) : 0;
    EXPECT_EQ(n, c.statements) << c.src;
  }
}

// The first syntax error: the current token's text and the offending token's position.
TEST(ParserErrors, FirstError) {
  // Lines count from 1 and columns from 0. The text before "@" and the position after it can
  // belong to different tokens: "(a b)" wants "(@1:3", where "(" stands at column 0 and column 3
  // is the b that does not fit. Likewise "for (var i = 0; ..." names for but points at var in
  // column 5. A change to either half of the error has to be checked on its own.
  const Case cases[] = {
      {"var x = 1;", "var@1:0"},
      {"{a: 1}", "{@1:0"},
      {"{ a: 1 }", "{@1:0"},
      {"function () {}", "function@1:0"},
      {"function *f() {}", "function@1:0"},
      {"function if() {}", "function@1:9"},
      {"\"use strict\"\nlet package = 1", "package@2:4"},
      {"function f() {\n  let a = 1\n", "<EOF>@3:0"},
      // An operator that could also begin a statement loses to the end of the
      // expression when both readings fail at the same token.
      {"let x = (1 +", "+@1:11"},
      {"let x = (1 *", "<EOF>@1:12"},
      {"a = 1 b = 2", "b@1:6"},
      {"throw\nx", "x@2:0"},
      {"for (x of xs) {}", "of@1:7"},
      {"for (var i = 0; i < 3; i++) {}", "for@1:5"},
      {"for (let k in obj) {}", "for@1:11"},
      {"export default function f() {}", "f@1:24"},
      {"export * from 'm'", "export@1:7"},
      {"import 'm'", "'m'@1:7"},
      {"import * from 'm'", "from@1:9"},
      {"import x, y from 'm'", "x@1:10"},
      {"import {a as default} from 'm'", "default@1:13"},
      {"function f(...rest, a) {}", ",@1:18"},
      {"function f(a,) {}", ",@1:13"},
      {"function f(,) {}", ",@1:11"},
      {"(a b)", "(@1:3"},
      {"[1 2]", "2@1:3"},
      {"a * )", ")@1:4"},
      {"a + )", "+@1:2"},
      {"switch (x) { default: default: }", "default@1:22"},
      {"try {}", "<EOF>@1:6"},
      {"x = {undefined: 1}", ":@1:14"},
      {"a.undefined", "undefined@1:2"},
      {"new a.B()", ".@1:5"},
      {"new Foo", "<EOF>@1:7"},
      {"typeof a", "typeof@1:0"},
      {"}", "}@1:0"},
      {"let a = 1\n  )", ")@2:2"},
      {"x = `a${1 +}`", "+@1:10"},
      {"x = `a${1 *}`", "}@1:11"},
  };
  // Positions inside a template refer to the whole source and not to the substitution: in "x =
  // `a${1 +}`" the + is the eleventh character, hence 1:10.
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.src), c.want) << c.src;
}

// Fixes the report text byte for byte, including colour codes and line endings, so any change to
// the layout must be made here too. The last check tells characters from bytes: var in "s = '中文'
// var" is at column 9, whereas counting UTF-8 bytes would give 13, since each of the two
// characters takes three.
TEST(ParserErrors, ReportFormat) {
  // The error sits on the second line so that the line number is seen to advance and the column to
  // restart at 0.
  ParseResult r = Parse("let a = 1\nvar b", "/src/app.zjs");
  // Must stop the test on failure, since the next line dereferences error().
  ASSERT_FALSE(r.ok());
  // The escapes switch the terminal to red for the heading and back again before the location
  // line. The token text appears twice, once in the heading and once after the position, and the
  // report ends in a space and a carriage return plus newline although its other breaks are plain
  // newlines.
  EXPECT_EQ(r.error()->report, "\n\x1b[31m语法错误: var\x1b[0m\n\t/src/app.zjs:2:0 var \r\n");
  // Calls the formatter without a parse, in the order path, token text, line, column. Distinct
  // numbers, 3 and 7, would expose swapped arguments.
  EXPECT_EQ(FormatSyntaxError("f", "<EOF>", 3, 7), "\n\x1b[31m语法错误: <EOF>\x1b[0m\n\tf:3:7 <EOF> \r\n");
  // Columns count code points.
  EXPECT_EQ(ErrorOf("s = '中文' var"), "var@1:9");
}

// None of the unclosed inputs is a complete program, so failure is the right result at any depth.
// What matters is that Parse returns at all instead of running out of stack.
TEST(ParserErrors, DeepNestingIsAnErrorNotACrash) {
  // The units nest in different ways. "-" and "x => " go deeper without opening a bracket, so a
  // depth limit that counted brackets alone would not stop them.
  for (const char* unit : {"(", "[", "-", "{a:", "x => "}) {
    std::string src;
    // Builds 100000 levels of a single construct, up to 500000 bytes for "x => ", so each kind of
    // nesting is tried separately.
    for (int i = 0; i < 100000; ++i) src += unit;
    ParseResult r = Parse(src, "deep.zjs");
    EXPECT_FALSE(r.ok()) << unit;
  }
  // Nested blocks go deeper through statements rather than expressions, so this covers a separate
  // path of recursion. The parentheses select the constructor that takes a count and a character.
  std::string blocks(50000, '{');
  EXPECT_FALSE(Parse(blocks, "deep.zjs").ok());
  // Nesting well within the limit parses.
  std::string ok = std::string(300, '(') + "1" + std::string(300, ')');
  // Holds the limit from the other side: if it were lowered until 300 nested parentheses no longer
  // fit, this would fail.
  EXPECT_TRUE(Parse(ok, "ok.zjs").ok());
}

// Walks one small tree through the typed accessors. A single-child accessor gives null when the
// child is absent, a list accessor gives an empty list, and the chains below rely on the tree
// shape without testing each step.
TEST(ParseTree, NodeApi) {
  ParseResult r = Parse("if (a) {\n  x = 1 } else y()", "t.zjs");
  ASSERT_TRUE(r.ok());
  ProgramContext* p = r.program();
  EXPECT_EQ(p->GetParent(), nullptr);
  // The two children are the statement list and the end-of-input terminal, so index 1 below is
  // that terminal.
  EXPECT_EQ(p->GetChildCount(), 2u);
  EXPECT_TRUE(p->GetChild(1)->IsTerminal());
  // The accessor carries an underscore because EOF is a macro in the C standard library, and a
  // method of that plain name would be replaced by the preprocessor wherever the macro is visible.
  EXPECT_EQ(p->EOF_()->Text(), "<EOF>");
  // The last statement and the program both hold the end-of-input terminal.
  EXPECT_EQ(p->GetText(), "if(a){x=1}elsey()<EOF><EOF>");
  // SourceElement and Statement are wrapper nodes. Statement offers one accessor per statement
  // form, and the one that matches the source is non-null.
  IfStatementContext* ifs = p->SourceElements()->SourceElement(0)->Statement()->IfStatement();
  ASSERT_NE(ifs, nullptr);
  EXPECT_TRUE(ifs->Is<IfStatementContext>());
  EXPECT_EQ(ifs->kind, NodeKind::IfStatement);
  // The kind name ends in "Context", while the labels printed in the tree tables above leave that
  // ending out.
  EXPECT_EQ(NodeKindName(ifs->kind), "IfStatementContext");
  EXPECT_TRUE(ifs->AllElseIfBlock().empty());
  ASSERT_NE(ifs->ElseBlock(), nullptr);
  // IfBlock holds the condition together with its statement, so the braces are reached through
  // that statement and not from the if node directly.
  BlockContext* block = ifs->IfBlock()->Statement()->Block();
  ASSERT_NE(block, nullptr);
  // Node text joins the tokens without whitespace or line breaks, and stops at the node's own last
  // token, so nothing of the else part appears.
  EXPECT_EQ(block->GetText(), "{x=1}");
  EXPECT_EQ(block->GetStart()->line, 1);
  // In "if (a) {" the brace is the eighth character, which is column 7 counting from 0.
  EXPECT_EQ(block->GetStart()->column, 7);
  // The stop token is the last one inside the node, not the one after it.
  EXPECT_EQ(block->GetStop()->text(), "}");
  auto* assign = block->StatementList()->Statement(0)->ExpressionStatement()->ExpressionSequence()->SingleExpression(0);
  // Is accepts a base type as well as the exact one: the node is an assignment, yet it also counts
  // as a SingleExpressionContext.
  EXPECT_TRUE(assign->Is<SingleExpressionContext>());
  auto* a = assign->As<AssignmentExpressionContext>();
  ASSERT_NE(a, nullptr);
  // As is a checked cast: asking for a sibling expression type yields null rather than a wrongly
  // typed pointer, so callers can use it to test and convert in one step.
  EXPECT_EQ(a->As<AdditiveExpressionContext>(), nullptr);
  // Counts the operands x and 1. The "=" between them is a terminal and is not part of this list.
  EXPECT_EQ(a->AllSingleExpression().size(), 2u);
  EXPECT_EQ(a->SingleExpression(1)->GetText(), "1");
  // An index past the last operand gives null, which lets a caller loop until null without asking
  // for the size.
  EXPECT_EQ(a->SingleExpression(2), nullptr);
  // Parents mirror the path down: from the assignment to its ExpressionSequence, then to the
  // ExpressionStatement. Pointer equality shows that it is the very same node.
  EXPECT_EQ(a->GetParent()->GetParent(), block->StatementList()->Statement(0)->ExpressionStatement());
  EXPECT_EQ(a->GetStart()->line, 2);
  // The statement ended by "}" has an empty end node.
  EosContext* eos = block->StatementList()->Statement(0)->ExpressionStatement()->Eos();
  // The end node exists even when no token ended the statement, so code may call Eos() and then
  // ask what it holds.
  EXPECT_EQ(eos->GetChildCount(), 0u);
  EXPECT_EQ(eos->SemiColon(), nullptr);
  // Identifiers: the token accessor is set only for Identifier tokens.
  ParseResult r2 = Parse("of.x", "t.zjs");
  // The source uses of as an ordinary variable name, which the grammar allows although it is a
  // word with its own token kind.
  auto* dot = r2.program()->SourceElements()->SourceElement(0)->Statement()->ExpressionStatement()
                  ->ExpressionSequence()->SingleExpression(0)->As<MemberDotExpressionContext>();
  ASSERT_NE(dot, nullptr);
  // This Identifier() returns a tree node, while the call of the same name on that node returns
  // its terminal. Mixing up the two levels is easy.
  auto* id = dot->SingleExpression()->As<IdentifierExpressionContext>()->Identifier();
  EXPECT_EQ(id->Identifier(), nullptr);
  // A caller that wants the name whatever its token kind can't rely on the Identifier terminal
  // alone, since here the word is held under Of().
  EXPECT_NE(id->Of(), nullptr);
  // A member name has one more wrapper: IdentifierName holds either an Identifier node or a
  // ReservedWord node. For x it is the former, so the ReservedWord accessor is null, whereas a
  // name such as if in "a.if" takes the other branch.
  EXPECT_EQ(dot->IdentifierName()->Identifier()->Identifier()->Text(), "x");
  EXPECT_EQ(dot->IdentifierName()->ReservedWord(), nullptr);
}

}  // namespace
}  // namespace zarn::syntax

// Placeholder until the lexer proper lands: ends the input at once.
#include "syntax/lexer.h"

namespace zarn::syntax {

Lexer::Lexer(std::string source, std::string fileName)
    : buffer_(std::make_shared<const std::string>(std::move(source))),
      src_(*buffer_), fileName_(std::move(fileName)) {}

Token Lexer::NextToken() {
  return Token{tok::EOF_, channel::DEFAULT_TOKEN_CHANNEL, line_, column_,
               static_cast<int>(src_.size()), static_cast<int>(src_.size()), 0, "<EOF>"};
}

std::vector<Token> Lexer::Tokenize() { return {NextToken()}; }
bool Lexer::IsRegexPossible() const { return true; }
void Lexer::Reset() {}

}  // namespace zarn::syntax

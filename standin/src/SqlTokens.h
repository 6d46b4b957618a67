// The tokens of a statement, for recognising the statement forms that the
// embedded server handles itself. Values are kept as their text; nothing is
// ever pasted back into SQL from them.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace standin {

struct Token {
  enum Kind { Word, QuotedName, Number, String, Symbol, End };
  Kind kind = End;
  std::string text;  // a word as written, a name or string without quotes and escapes, a number, a symbol
  size_t offset = 0;  // where the token starts in the statement
  size_t length = 0;  // how many bytes of the statement it takes

  bool is(const char *word) const;  // a word, compared without regard to case
  bool isSymbol(char symbol) const { return kind == Symbol && text.size() == 1 && text[0] == symbol; }
};

// Splits a statement into tokens; false, with the offset of the fault, when a
// quote is not closed.
bool tokenize(const std::string &sql, std::vector<Token> &tokens, size_t &faultAt);

// Walks through the tokens of one statement.
class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<Token> &tokens) : m_tokens(tokens) {}

  const Token &peek(size_t ahead = 0) const;
  const Token &next();
  bool accept(const char *word);      // takes the word if it comes next
  bool acceptSymbol(char symbol);     // takes the symbol if it comes next
  bool atEnd() const { return peek().kind == Token::End; }
  size_t position() const { return m_position; }
  void seek(size_t position) { m_position = std::min(position, m_tokens.size() - 1); }

 private:
  const std::vector<Token> &m_tokens;
  size_t m_position = 0;
};

}  // namespace standin

/*
 * Cuts an SQL text into tokens in one pass and lets a parser walk them with a cursor. Each token
 * keeps its place in the source, so that a caller can replace that stretch of the text. A
 * successful pass ends with an extra token, on which the cursor stops instead of running off the
 * list.
 */
#include "SqlTokens.h"

#include <cctype>
#include <strings.h>

namespace standin {

bool Token::is(const char *word) const { return kind == Word && strcasecmp(text.c_str(), word) == 0; }

namespace {

// Bytes from 0x80 up count as letters, which keeps a UTF-8 name in one token.
bool isWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

}  // namespace

bool tokenize(const std::string &sql, std::vector<Token> &tokens, size_t &faultAt) {
  tokens.clear();
  size_t i = 0;
  const size_t n = sql.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    Token token;
    token.offset = i;
    if (c == '\'' || c == '"' || c == '`') {
      // A string ('...' or "...", with backslash escapes and doubled quotes)
      // or a quoted name (`...`).
      token.kind = c == '`' ? Token::QuotedName : Token::String;
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        const char d = sql[j];
        if (d == char(c)) {
          // A doubled quote stands for one: 'it''s' has length 7 but a text of 4 bytes.
          if (j + 1 < n && sql[j + 1] == char(c)) {
            token.text += d;
            j += 2;
            continue;
          }
          closed = true;
          ++j;
          break;
        }
        if (d == '\\' && c != '`' && j + 1 < n) {
          const char e = sql[j + 1];
          token.text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '0' ? '\0' : e;
          j += 2;
          continue;
        }
        token.text += d;
        ++j;
      }
      if (!closed) {
        // The fault is placed at the opening quote; the tokens read so far stay, without the end
        // token.
        faultAt = i;
        return false;
      }
      i = j;
    } else if (std::isdigit(c) || (c == '.' && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
      token.kind = Token::Number;
      size_t j = i;
      // A sign belongs to the number only after an exponent's e: 1e-5 is one token, 1-2 is three,
      // and so is 0x1e+5, where e is a hex digit.
      while (j < n && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '.' ||
                       ((sql[j] == '+' || sql[j] == '-') && (sql[j - 1] == 'e' || sql[j - 1] == 'E') &&
                        !(sql[i] == '0' && j > i + 1 && (sql[i + 1] == 'x' || sql[i + 1] == 'X')))))
        ++j;
      token.text = sql.substr(i, j - i);
      i = j;
    } else if (isWordByte(c)) {
      token.kind = Token::Word;
      size_t j = i;
      while (j < n && isWordByte(static_cast<unsigned char>(sql[j]))) ++j;
      token.text = sql.substr(i, j - i);
      i = j;
    } else {
      token.kind = Token::Symbol;
      // One byte each, so >= arrives as two tokens.
      token.text = std::string(1, char(c));
      ++i;
    }
    token.length = i - token.offset;
    tokens.push_back(std::move(token));
  }
  Token end;
  end.offset = n;
  tokens.push_back(end);
  return true;
}

const Token &TokenCursor::peek(size_t ahead) const {
  const size_t at = m_position + ahead;
  return at < m_tokens.size() ? m_tokens[at] : m_tokens.back();
}

const Token &TokenCursor::next() {
  const Token &token = peek();
  // The cursor never leaves the last token, so further calls return it again.
  if (m_position + 1 < m_tokens.size()) ++m_position;
  return token;
}

bool TokenCursor::accept(const char *word) {
  if (!peek().is(word)) return false;
  next();
  return true;
}

bool TokenCursor::acceptSymbol(char symbol) {
  if (!peek().isSymbol(symbol)) return false;
  next();
  return true;
}

}  // namespace standin

// Where a consumed row is turned into its JSON text.
#pragma once

#include <taos.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Which column types a row's text holds.
enum class ColumnTypes {
  Six,  // INT, BIGINT, FLOAT, DOUBLE, VARCHAR and TIMESTAMP
  All   // those and BOOL, TINYINT, SMALLINT, the unsigned integers, NCHAR,
        // JSON, VARBINARY and GEOMETRY
};

// The column types for this process: All when QUORVEL_COLUMN_TYPES is
// "all", else Six. Read at the first call (the first row converted); a
// value other than "all" or "six" is warned of then, once.
ColumnTypes columnTypes();

// The name by which the database knows a column type code ("BOOL",
// "NCHAR"), or null for a code it has none for.
const char *columnTypeName(uint8_t type);

// Whether a column of the type has a member in a row's text.
bool isWritten(uint8_t type, ColumnTypes types);

// Writes one JSON object per row, straight from the row's cells: a member
// for each column of a written type (see ColumnTypes), keys in the order a
// QJsonObject keeps them (by UTF-16 code units), a repeated key holding the
// last such column, a NULL cell as null, in compact form. Of the types
// beyond the six: BOOL as true or false, the other integers exact, NCHAR as
// VARCHAR, JSON as its value when the text is valid JSON (else as a
// string), VARBINARY and GEOMETRY as a string of "\x" and hex digits.
//
// The member layout is worked out once for a set of columns and reused for
// every following row with the same columns; the text is written into a
// buffer that is reused too, so a row costs no allocation. One writer serves
// one thread.
class RowWriter {
 public:
  // The row's text; valid until the next call. `msg` is asked for the cell
  // lengths (taos_fetch_lengths) once, when the row has a value of a
  // variable-length type (VARCHAR, and with all types NCHAR, JSON,
  // VARBINARY and GEOMETRY).
  std::string_view write(TAOS_RES *msg, TAOS_ROW row, const TAOS_FIELD *fields, int fieldCount);

  // A column that the current plan leaves out because of its type.
  struct LeftOut {
    std::string name;
    uint8_t type;
  };
  const std::vector<LeftOut> &leftOut() const { return m_leftOut; }
  // Changes with every new plan (never 0), so that a caller sees when the
  // columns left out may have changed.
  uint64_t planNumber() const { return m_planNumber; }

 private:
  struct Member {
    int column;
    uint8_t type;
    bool variableLength;  // its byte count comes from taos_fetch_lengths
    uint32_t keyOffset;  // into m_keys: the quoted key and colon, after a comma
    uint32_t keyLength;  // but the first member's
  };

  bool sameLayout(const TAOS_FIELD *fields, int fieldCount) const;
  void planLayout(const TAOS_FIELD *fields, int fieldCount);
  char *reserve(char *cursor, size_t room);

  std::vector<TAOS_FIELD> m_layout;  // the columns the plan was made for
  std::vector<size_t> m_nameLengths;  // and the lengths of their names
  bool m_planned = false;
  uint64_t m_planNumber = 0;
  std::vector<LeftOut> m_leftOut;
  std::vector<Member> m_members;
  std::string m_keys;
  size_t m_fixedRoom = 0;  // room for braces, keys and numbers

  std::unique_ptr<char[]> m_text;
  size_t m_capacity = 0;
};

}  // namespace quorvel

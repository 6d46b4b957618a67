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

// Writes one JSON object per row, straight from the row's cells: a member
// for each column of a handled type (INT, BIGINT, FLOAT, DOUBLE, VARCHAR,
// TIMESTAMP), keys in the order a QJsonObject keeps them (by UTF-16 code
// units), a repeated key holding the last such column, a NULL cell as null,
// in compact form.
//
// The member layout is worked out once for a set of columns and reused for
// every following row with the same columns; the text is written into a
// buffer that is reused too, so a row costs no allocation. One writer serves
// one thread.
class RowWriter {
 public:
  // The row's text; valid until the next call. `msg` is asked for the cell
  // lengths (taos_fetch_lengths) once, when the row has a VARCHAR value.
  std::string_view write(TAOS_RES *msg, TAOS_ROW row, const TAOS_FIELD *fields, int fieldCount);

 private:
  struct Member {
    int column;
    uint8_t type;
    uint32_t keyOffset;  // into m_keys: the quoted key and colon, after a comma
    uint32_t keyLength;  // but the first member's
  };

  bool sameLayout(const TAOS_FIELD *fields, int fieldCount) const;
  void planLayout(const TAOS_FIELD *fields, int fieldCount);
  char *reserve(char *cursor, size_t room);

  std::vector<TAOS_FIELD> m_layout;  // the columns the plan was made for
  std::vector<size_t> m_nameLengths;  // and the lengths of their names
  bool m_planned = false;
  std::vector<Member> m_members;
  std::string m_keys;
  size_t m_fixedRoom = 0;  // room for braces, keys and numbers

  std::unique_ptr<char[]> m_text;
  size_t m_capacity = 0;
};

}  // namespace quorvel

#include "RowWriter.h"

#include "JsonText.h"
#include "Log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel {

namespace {

bool isVariableLength(uint8_t type) {
  switch (type) {
    case TSDB_DATA_TYPE_VARCHAR:
    case TSDB_DATA_TYPE_NCHAR:
    case TSDB_DATA_TYPE_JSON:
    case TSDB_DATA_TYPE_VARBINARY:
    case TSDB_DATA_TYPE_GEOMETRY:
      return true;
    default:
      return false;
  }
}

ColumnTypes chosenColumnTypes() {
  const char *setting = std::getenv("QUORVEL_COLUMN_TYPES");
  if (!setting || !*setting || std::strcmp(setting, "six") == 0) return ColumnTypes::Six;
  if (std::strcmp(setting, "all") == 0) return ColumnTypes::All;
  QUORVEL_WARNING() << "QUORVEL_COLUMN_TYPES is" << setting
                    << "but only all and six are known; the six types INT, BIGINT, FLOAT, DOUBLE, VARCHAR and "
                       "TIMESTAMP are written";
  return ColumnTypes::Six;
}

// Reads a cell of a fixed-size type; cells need not be aligned.
template <typename T>
T cellValue(const void *cell) {
  T value;
  std::memcpy(&value, cell, sizeof value);
  return value;
}

// Copies a key in blocks of 16 bytes, which compile to plain moves; the
// keys' text and every member's room carry the slack for the last block.
constexpr size_t kKeyBlock = 16;
inline char *copyKey(char *out, const char *key, size_t length) {
  for (size_t i = 0; i < length; i += kKeyBlock) std::memcpy(out + i, key + i, kKeyBlock);
  return out + length;
}

// A name fills at most its array, with or without a NUL inside.
size_t nameLength(const TAOS_FIELD &field) { return strnlen(field.name, sizeof field.name); }

}  // namespace

ColumnTypes columnTypes() {
  static const ColumnTypes types = chosenColumnTypes();
  return types;
}

const char *columnTypeName(uint8_t type) {
  static const char *const kNames[] = {"NULL",     "BOOL",      "TINYINT",  "SMALLINT", "INT",     "BIGINT",
                                       "FLOAT",    "DOUBLE",    "VARCHAR",  "TIMESTAMP", "NCHAR",  "UTINYINT",
                                       "USMALLINT", "UINT",     "UBIGINT",  "JSON",     "VARBINARY", "DECIMAL",
                                       "BLOB",     "MEDIUMBLOB", "GEOMETRY"};
  return type < sizeof kNames / sizeof *kNames ? kNames[type] : nullptr;
}

bool isWritten(uint8_t type, ColumnTypes types) {
  switch (type) {
    case TSDB_DATA_TYPE_INT:
    case TSDB_DATA_TYPE_BIGINT:
    case TSDB_DATA_TYPE_FLOAT:
    case TSDB_DATA_TYPE_DOUBLE:
    case TSDB_DATA_TYPE_VARCHAR:
    case TSDB_DATA_TYPE_TIMESTAMP:
      return true;
    case TSDB_DATA_TYPE_BOOL:
    case TSDB_DATA_TYPE_TINYINT:
    case TSDB_DATA_TYPE_SMALLINT:
    case TSDB_DATA_TYPE_UTINYINT:
    case TSDB_DATA_TYPE_USMALLINT:
    case TSDB_DATA_TYPE_UINT:
    case TSDB_DATA_TYPE_UBIGINT:
    case TSDB_DATA_TYPE_NCHAR:
    case TSDB_DATA_TYPE_JSON:
    case TSDB_DATA_TYPE_VARBINARY:
    case TSDB_DATA_TYPE_GEOMETRY:
      return types == ColumnTypes::All;
    default:  // NULL, DECIMAL and the BLOBs, whose cells have no layout given, and unknown codes
      return false;
  }
}

bool RowWriter::sameLayout(const TAOS_FIELD *fields, int fieldCount) const {
  if (!m_planned || size_t(fieldCount) != m_layout.size()) return false;
  // Column by column, the type and the name up to its NUL (the bytes after
  // it do not count): a short name, the usual case, in one comparison of
  // sixteen bytes, its NUL included, rather than all of its array.
  for (int column = 0; column < fieldCount; ++column) {
    const TAOS_FIELD &now = fields[column];
    const TAOS_FIELD &then = m_layout[size_t(column)];
    const size_t length = m_nameLengths[size_t(column)];
    if (now.type != then.type) return false;
#if defined(__SSE2__)
    if (length < 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(now.name));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(then.name));
      const unsigned wanted = (2u << length) - 1;  // the name's bytes and its NUL
      if ((unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & wanted) != wanted) return false;
      continue;
    }
#endif
    if (std::memcmp(now.name, then.name, length) != 0) return false;
    if (length < sizeof now.name && now.name[length] != '\0') return false;
  }
  return true;
}

void RowWriter::planLayout(const TAOS_FIELD *fields, int fieldCount) {
  m_layout.assign(fields, fields + fieldCount);
  m_nameLengths.clear();
  for (int column = 0; column < fieldCount; ++column) m_nameLengths.push_back(nameLength(fields[column]));
  m_planned = true;
  ++m_planNumber;
  m_leftOut.clear();
  const ColumnTypes types = columnTypes();

  struct Candidate {
    std::u16string order;
    int column;
  };
  std::vector<Candidate> candidates;
  for (int column = 0; column < fieldCount; ++column) {
    const TAOS_FIELD &field = fields[column];
    if (isWritten(uint8_t(field.type), types))
      candidates.push_back({json::decodeUtf16(field.name, nameLength(field)), column});
    else
      m_leftOut.push_back({std::string(field.name, nameLength(field)), uint8_t(field.type)});
  }
  // Stable, so that of equal keys the last column comes last and wins.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate &a, const Candidate &b) { return a.order < b.order; });

  m_members.clear();
  m_keys.clear();
  m_fixedRoom = 2;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i + 1 < candidates.size() && candidates[i + 1].order == candidates[i].order) continue;
    const TAOS_FIELD &field = fields[candidates[i].column];
    const size_t length = nameLength(field);
    char key[1 + json::stringBound(sizeof field.name) + 1];
    char *end = key;
    if (!m_members.empty()) *end++ = ',';
    end = json::writeString(end, field.name, length);
    *end++ = ':';
    m_members.push_back({candidates[i].column, uint8_t(field.type), isVariableLength(uint8_t(field.type)),
                         uint32_t(m_keys.size()), uint32_t(end - key)});
    m_keys.append(key, end);
    m_fixedRoom += size_t(end - key) + kKeyBlock + json::kMaxNumberLength;
  }
  m_keys.append(kKeyBlock, '\0');  // slack for copyKey
}

char *RowWriter::reserve(char *cursor, size_t room) {
  const size_t used = m_text ? size_t(cursor - m_text.get()) : 0;
  if (used + room <= m_capacity) return cursor;
  const size_t capacity = std::max(used + room, 2 * m_capacity);
  std::unique_ptr<char[]> grown(new char[capacity]);
  if (used) std::memcpy(grown.get(), m_text.get(), used);
  m_text = std::move(grown);
  m_capacity = capacity;
  return m_text.get() + used;
}

std::string_view RowWriter::write(TAOS_RES *msg, TAOS_ROW row, const TAOS_FIELD *fields, int fieldCount) {
  if (!fields || fieldCount < 0) fieldCount = 0;
  if (!sameLayout(fields, fieldCount)) planLayout(fields, fieldCount);

  char *out = reserve(m_text.get(), m_fixedRoom);
  *out++ = '{';
  const int *lengths = nullptr;
  const char *keys = m_keys.data();
  for (const Member &member : m_members) {
    const void *cell = row[member.column];
    if (member.variableLength && cell) {
      if (!lengths) lengths = taos_fetch_lengths(msg);
      const int length = lengths ? std::max(lengths[member.column], 0) : 0;
      // The value's room comes on top of what the rest of the row may need.
      out = reserve(out, json::stringBound(size_t(length)) + m_fixedRoom);
      out = copyKey(out, keys + member.keyOffset, member.keyLength);
      const char *bytes = static_cast<const char *>(cell);
      if (member.type == TSDB_DATA_TYPE_VARCHAR || member.type == TSDB_DATA_TYPE_NCHAR) {
        out = json::writeString(out, bytes, size_t(length));
      } else if (member.type == TSDB_DATA_TYPE_JSON) {
        // Its value when the text is valid JSON, else the text as a string.
        char *value = json::writeJsonValue(out, bytes, size_t(length));
        out = value ? value : json::writeString(out, bytes, size_t(length));
      } else {
        out = json::writeHexString(out, bytes, size_t(length));
      }
      continue;
    }
    // Room for the key and a number was reserved with the row.
    out = copyKey(out, keys + member.keyOffset, member.keyLength);
    if (!cell) {  // a NULL cell is never read
      std::memcpy(out, "null", 4);
      out += 4;
      continue;
    }
    switch (member.type) {
      case TSDB_DATA_TYPE_INT:
        out = json::writeInteger(out, cellValue<int32_t>(cell));
        break;
      case TSDB_DATA_TYPE_BIGINT:
      case TSDB_DATA_TYPE_TIMESTAMP:
        out = json::writeInteger(out, cellValue<int64_t>(cell));
        break;
      case TSDB_DATA_TYPE_FLOAT:
        out = json::writeNumber(out, double(cellValue<float>(cell)));
        break;
      case TSDB_DATA_TYPE_DOUBLE:
        out = json::writeNumber(out, cellValue<double>(cell));
        break;
      case TSDB_DATA_TYPE_BOOL:
        if (cellValue<int8_t>(cell)) {
          std::memcpy(out, "true", 4);
          out += 4;
        } else {
          std::memcpy(out, "false", 5);
          out += 5;
        }
        break;
      case TSDB_DATA_TYPE_TINYINT:
        out = json::writeInteger(out, cellValue<int8_t>(cell));
        break;
      case TSDB_DATA_TYPE_SMALLINT:
        out = json::writeInteger(out, cellValue<int16_t>(cell));
        break;
      case TSDB_DATA_TYPE_UTINYINT:
        out = json::writeInteger(out, cellValue<uint8_t>(cell));
        break;
      case TSDB_DATA_TYPE_USMALLINT:
        out = json::writeInteger(out, cellValue<uint16_t>(cell));
        break;
      case TSDB_DATA_TYPE_UINT:
        out = json::writeInteger(out, cellValue<uint32_t>(cell));
        break;
      case TSDB_DATA_TYPE_UBIGINT:
        out = json::writeUnsigned(out, cellValue<uint64_t>(cell));
        break;
    }
  }
  *out++ = '}';
  return std::string_view(m_text.get(), size_t(out - m_text.get()));
}

}  // namespace quorvel

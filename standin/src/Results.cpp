/*
 * Packs messages into shared blocks and reads them back row by row. storeMessage packs each block
 * once, and results then point to the same stored message. fetchRow moves a cursor through blocks
 * and rows; on entering a block, enterBlock copies its bytes and fields into the result's view,
 * and the cell pointers handed out lead into that copy. Column details, precision and table name
 * therefore depend on where the cursor stands.
 */
#include "Results.h"

#include "Records.h"

#include <cstring>

namespace standin {

namespace {

bool isVariableLength(int8_t type) {
  switch (uint8_t(type)) {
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

PackedBlock pack(const Block &block) {
  PackedBlock packed;
  packed.fields = block.fields;
  packed.precision = block.precision;
  packed.table = block.table;
  const size_t rows = block.rows.size(), columns = block.fields.size();
  packed.rows = rows;
  // Every cell starts as NULL, and only those with a value are filled in below.
  packed.offsets.assign(rows * columns, -1);
  packed.lengths.assign(rows * columns, 0);
  std::vector<char> &data = packed.data;
  // A row shorter than the field list reads as NULL in its missing columns.
  const auto cellOf = [&](size_t row, size_t column) -> const Cell * {
    return column < block.rows[row].size() && block.rows[row][column] ? &block.rows[row][column] : nullptr;
  };
  for (size_t column = 0; column < columns; ++column) {
    const bool variable = isVariableLength(block.fields[column].type);
    if (!variable) {
      // The null bitmap, then the cells from an odd offset: a read through
      // a cast to a wider type is misaligned, as it can be in the real one.
      data.resize(data.size() + (rows + 7) / 8, 0);
      // Nine rows in the first column need a bitmap of 2 bytes; one more byte is added, so the
      // first cell starts at offset 3.
      if (data.size() % 2 == 0) data.push_back(0);
    }
    for (size_t row = 0; row < rows; ++row) {
      const Cell *cell = cellOf(row, column);
      if (!cell) continue;
      const std::string &bytes = **cell;
      if (variable) {
        const uint16_t length = uint16_t(std::min<size_t>(bytes.size(), UINT16_MAX));
        const char *lengthBytes = reinterpret_cast<const char *>(&length);
        data.insert(data.end(), lengthBytes, lengthBytes + sizeof length);
      }
      // Taken after the length prefix, so it points at the content: with 10 bytes in data, "abc"
      // gets its prefix at 10, offset 12 and length 3. An empty string has an offset too, which
      // tells it from NULL.
      packed.offsets[row * columns + column] = int32_t(data.size());
      packed.lengths[row * columns + column] = int32_t(bytes.size());
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
  }
  data.shrink_to_fit();
  return packed;
}

// A heap copy of exactly `count` elements, or null for none.
template <typename T>
std::unique_ptr<T[]> copyOf(const T *items, size_t count) {
  if (count == 0) return nullptr;
  std::unique_ptr<T[]> copy(new T[count]);
  std::memcpy(static_cast<void *>(copy.get()), items, count * sizeof(T));
  return copy;
}

}  // namespace

std::shared_ptr<const StoredMessage> storeMessage(const Message &message, tmq_res_t kind) {
  auto stored = std::make_shared<StoredMessage>();
  stored->kind = kind;
  stored->blocks.reserve(message.size());
  for (const Block &block : message) stored->blocks.push_back(pack(block));
  return stored;
}

void Result::enterBlock() {
  const PackedBlock &block = currentBlock();
  const size_t columns = block.fields.size();
  m_view = BlockView{};
  m_view.entered = true;
  m_view.data = copyOf(block.data.data(), block.data.size());
  m_view.fields = copyOf(block.fields.data(), columns);
  // One slot more than there are columns, so a row without columns is
  // still a non-null row.
  m_view.row.reset(new void *[columns + 1]());
  m_view.lengths = columns ? std::unique_ptr<int[]>(new int[columns]()) : nullptr;
}

TAOS_ROW Result::fetchRow() {
  if (!data) return nullptr;
  // The first fetch enters block 0 and stays on row 0; later ones step on first. After the end
  // m_block no longer moves, so further fetches keep returning null.
  if (!m_started) {
    m_started = true;
    m_block = 0;
    m_row = 0;
    if (!data->blocks.empty()) enterBlock();
  } else if (m_block < data->blocks.size()) {
    ++m_row;
  }
  // A loop, because blocks may be empty: with 2, 0 and 1 rows, the third fetch passes the empty
  // block and gives row 0 of the last.
  while (m_block < data->blocks.size() && m_row >= currentBlock().rows) {
    ++m_block;
    m_row = 0;
    m_view = BlockView{};
    if (m_block < data->blocks.size()) enterBlock();
  }
  if (m_block >= data->blocks.size()) {
    m_view = BlockView{};
    return nullptr;
  }
  const PackedBlock &block = currentBlock();
  const size_t columns = block.fields.size();
  // Cells lie row after row, so with 3 columns the entries of row 2 start at index 6.
  const int32_t *offsets = block.offsets.data() + m_row * columns;
  const int32_t *lengths = block.lengths.data() + m_row * columns;
  for (size_t column = 0; column < columns; ++column) {
    // The next fetch in this block overwrites the same row and length arrays, so callers must use
    // them before that.
    m_view.row[column] = offsets[column] < 0 ? nullptr : m_view.data.get() + offsets[column];
    m_view.lengths[column] = lengths[column];
  }
  return m_view.row.get();
}

int Result::precision() const { return m_view.entered ? currentBlock().precision : TSDB_TIME_PRECISION_MILLI; }

const char *Result::tableName() const {
  // `entered` is tested before currentBlock(), which would index past the blocks once the rows
  // have run out.
  if (!withTableName || !m_view.entered || currentBlock().table.empty()) return nullptr;
  return currentBlock().table.c_str();
}

Result *newResult(Result::Kind kind) {
  auto *result = new Result;
  result->kind = kind;
  // Without this, removeLive() would count the handle's release as a bad one.
  addLive(result, HandleKind::Result);
  return result;
}

TAOS_RES *makeMessage(const char *topic, Message message) {
  Result *result = newResult(Result::Kind::Message);
  // Kept apart from the name, so a null topic differs from an empty one. Vgroup and offset keep
  // their defaults of 0.
  result->hasTopic = topic != nullptr;
  if (topic) result->topic = topic;
  result->data = storeMessage(message);
  return result;
}

}  // namespace standin

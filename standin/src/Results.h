// Statement results and consumed messages: both are TAOS_RES handles that
// run through the rows of one or more blocks.
#pragma once

#include "taos_standin.h"

#include <memory>
#include <string>
#include <vector>

namespace standin {

// A block as the real library receives it, packed once when it is stored:
// per column, a null bitmap followed by the fixed-size cells one after the
// other (not aligned), or each variable-length cell behind its 2-byte
// length, with no NUL after it.
// A partition's log keeps many of them, so the cells' places are kept in
// two flat arrays rather than one small array per row.
struct PackedBlock {
  std::vector<TAOS_FIELD> fields;
  std::vector<char> data;
  size_t rows = 0;
  std::vector<int32_t> offsets;  // [row * columns + column]: where the cell starts in data; -1 for NULL
  std::vector<int32_t> lengths;  // [row * columns + column]: the cell's byte count; 0 for NULL
  int precision = TSDB_TIME_PRECISION_MILLI;
  std::string table;
};

// Immutable once stored; shared by every consumed copy of the message.
struct StoredMessage {
  tmq_res_t kind = TMQ_RES_DATA;
  std::vector<PackedBlock> blocks;
};

std::shared_ptr<const StoredMessage> storeMessage(const Message &message, tmq_res_t kind = TMQ_RES_DATA);

struct Result {
  enum class Kind { Statement, Message };

  Kind kind = Kind::Statement;
  int32_t code = 0;
  std::string error = "success";
  std::shared_ptr<const StoredMessage> data;
  int affectedRows = 0;  // the rows an INSERT wrote

  // Where a consumed message comes from.
  bool hasTopic = false;
  std::string topic;
  std::string database;
  int32_t vgroup = 0;
  // The versions of the vgroup's log the message covers, [start, end): the
  // scan for it began at start and ended past it.
  int64_t start = 0;
  int64_t end = 0;
  int64_t offset = 0;          // what tmq_get_vgroup_offset gives, as the consumer's generation does
  bool withTableName = false;  // decided by the topic's kind

  Result() = default;
  Result(const Result &) = delete;
  Result &operator=(const Result &) = delete;

  // Advances to the next row; null when there is none.
  TAOS_ROW fetchRow();
  // The columns of the block being fetched: none before the first fetch
  // and after the last row.
  TAOS_FIELD *fields() { return m_view.fields.get(); }
  int fieldCount() const { return m_view.entered ? int(currentBlock().fields.size()) : 0; }
  // The byte counts of the row fetched last.
  int *lengths() { return m_view.lengths.get(); }
  int precision() const;
  // The table of the block being fetched, or null.
  const char *tableName() const;
  tmq_res_t resType() const { return data ? data->kind : TMQ_RES_DATA; }

 private:
  // What the client library hands out for one block: made anew when the
  // cursor enters a block and freed when it leaves it, so that a pointer
  // kept across blocks points at freed memory.
  struct BlockView {
    bool entered = false;
    std::unique_ptr<char[]> data;
    std::unique_ptr<TAOS_FIELD[]> fields;
    std::unique_ptr<void *[]> row;
    std::unique_ptr<int[]> lengths;
  };

  const PackedBlock &currentBlock() const { return data->blocks[m_block]; }
  void enterBlock();

  bool m_started = false;
  size_t m_block = 0;
  size_t m_row = 0;
  BlockView m_view;
};

// Creates a result handle and counts it as live.
Result *newResult(Result::Kind kind);

}  // namespace standin

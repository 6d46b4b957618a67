#include "Results.h"

#include "Records.h"

#include <cstring>

namespace standin {

std::shared_ptr<const StoredMessage> storeMessage(const Message &message) {
  auto stored = std::make_shared<StoredMessage>();
  stored->blocks.reserve(message.size());
  for (const Block &block : message) {
    StoredBlock copy;
    copy.fields = block.fields;
    copy.cells.reserve(block.rows.size());
    copy.lengths.reserve(block.rows.size());
    for (const std::vector<Cell> &row : block.rows) {
      std::vector<std::unique_ptr<char[]>> cells(block.fields.size());
      std::vector<int> lengths(block.fields.size(), 0);
      for (size_t column = 0; column < block.fields.size() && column < row.size(); ++column) {
        const Cell &cell = row[column];
        if (!cell) continue;
        cells[column].reset(new char[cell->size()]);
        std::memcpy(cells[column].get(), cell->data(), cell->size());
        lengths[column] = int(cell->size());
      }
      copy.cells.push_back(std::move(cells));
      copy.lengths.push_back(std::move(lengths));
    }
    stored->blocks.push_back(std::move(copy));
  }
  return stored;
}

const StoredBlock *Result::currentBlock() const {
  if (!data || data->blocks.empty()) return nullptr;
  return &data->blocks[block < data->blocks.size() ? block : data->blocks.size() - 1];
}

TAOS_ROW Result::fetchRow() {
  if (!data) return nullptr;
  if (!started) {
    started = true;
    block = 0;
    row = 0;
  } else if (block < data->blocks.size()) {
    ++row;
  }
  while (block < data->blocks.size() && row >= data->blocks[block].cells.size()) {
    ++block;
    row = 0;
  }
  if (block >= data->blocks.size()) return nullptr;
  const StoredBlock &current = data->blocks[block];
  const std::vector<std::unique_ptr<char[]>> &cells = current.cells[row];
  // One slot more than there are columns, so a row without columns is
  // still a non-null row.
  rowPointers.assign(cells.size() + 1, nullptr);
  for (size_t column = 0; column < cells.size(); ++column) rowPointers[column] = cells[column].get();
  rowLengths = current.lengths[row];
  return rowPointers.data();
}

TAOS_FIELD *Result::fields() {
  const StoredBlock *current = currentBlock();
  if (!current || current->fields.empty()) return nullptr;
  // The caller gets a mutable pointer, as the C interface declares it; the
  // stored fields are never written through it by well-behaved callers.
  return const_cast<TAOS_FIELD *>(current->fields.data());
}

int Result::fieldCount() const {
  const StoredBlock *current = currentBlock();
  return current ? int(current->fields.size()) : 0;
}

int *Result::lengths() { return rowLengths.empty() ? nullptr : rowLengths.data(); }

Result *newResult(Result::Kind kind) {
  auto *result = new Result;
  result->kind = kind;
  addLive(result, HandleKind::Result);
  return result;
}

TAOS_RES *makeMessage(const char *topic, Message message) {
  Result *result = newResult(Result::Kind::Message);
  result->hasTopic = topic != nullptr;
  if (topic) result->topic = topic;
  result->data = storeMessage(message);
  return result;
}

}  // namespace standin

// Statement results and consumed messages: both are TAOS_RES handles that
// run through the rows of one or more blocks.
#pragma once

#include "taos_standin.h"

#include <memory>
#include <string>
#include <vector>

namespace standin {

// A block as the server stores it: every non-NULL cell lives in a heap
// buffer of exactly its size, so a read past a cell shows under
// AddressSanitizer.
struct StoredBlock {
  std::vector<TAOS_FIELD> fields;
  std::vector<std::vector<std::unique_ptr<char[]>>> cells;
  std::vector<std::vector<int>> lengths;
};

// Immutable once stored; shared by every consumed copy of the message.
struct StoredMessage {
  std::vector<StoredBlock> blocks;
};

std::shared_ptr<const StoredMessage> storeMessage(const Message &message);

struct Result {
  enum class Kind { Statement, Message };

  Kind kind = Kind::Statement;
  int32_t code = 0;
  std::string error = "success";
  bool hasTopic = false;
  std::string topic;
  std::shared_ptr<const StoredMessage> data;

  // Cursor: the block and row fetched last.
  bool started = false;
  size_t block = 0;
  size_t row = 0;
  std::vector<void *> rowPointers;
  std::vector<int> rowLengths;

  // Advances to the next row; null when there is none.
  TAOS_ROW fetchRow();
  TAOS_FIELD *fields();
  int fieldCount() const;
  int *lengths();

 private:
  const StoredBlock *currentBlock() const;
};

// Creates a result handle and counts it as live.
Result *newResult(Result::Kind kind);

}  // namespace standin

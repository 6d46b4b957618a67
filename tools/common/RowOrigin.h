// Where a row came from, as the -J envelope tells it: the database, vgroup
// and offset of its message and the table of its block, as the client
// library gives them for a message of the tool's own consumer, and when the
// tool received the row.
#pragma once

#include <cstdint>
#include <string>

struct RowOrigin {
  // Whether the message was the tool's own consumer's: only then are the
  // database, vgroup, offset and table known (the module's loops, which
  // consume for --module-group, tell none of them).
  bool known = false;
  std::string database;
  int32_t vgroup = 0;
  int64_t offset = 0;
  std::string table;  // empty when the library gave none
  int64_t receivedMs = 0;  // milliseconds since the epoch

  // The origin of a row the module's loops delivered: only its time.
  static RowOrigin receivedNow();
};

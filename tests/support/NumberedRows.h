// Numbered one-row messages, {"n":N} as JSON: how tests tell which rows
// arrived, in which order, and which were lost or doubled.
#pragma once

#include "taos_standin.h"

#include <string>
#include <vector>

inline standin::Message numbered(int n) {
  return {standin::Block{{standin::field("n", TSDB_DATA_TYPE_INT)}, {{standin::int32Cell(n)}}}};
}

// The JSON text of the row of numbered(n).
inline std::string numberedText(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

// The number of a numbered row's text.
inline int numberOf(const std::string &text) { return std::stoi(text.substr(text.find(':') + 1)); }

// Publishes numbered(from) up to, not including, numbered(to), in order.
inline void publishNumbers(const std::string &topic, int from, int to) {
  for (int n = from; n < to; ++n) standin::publish(topic, numbered(n));
}

// The numbers from `from` up to, not including, `to`.
inline std::vector<int> range(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n < to; ++n) numbers.push_back(n);
  return numbers;
}

// What watching the module costs: the pipeline to a receiver connected
// directly, without a status object and with one (the loop then samples its
// lag once a second and counts each message), in turns, so that both see
// the machine as it is at the moment; the median of each.
#pragma once

#include "Pipeline.h"
#include "QuorvelStatus.h"
#include "RowFixtures.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace pipeline {

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// `turns` runs of each, alternating, of `messages` messages of `rowsPerMessage` rows.
inline void runStatusCost(int messages, int rowsPerMessage, int turns) {
  const standin::Message message{fixtures::meterRows(rowsPerMessage)};
  std::vector<double> without, with;
  std::string snapshot;
  for (int turn = 0; turn < turns; ++turn) {
    without.push_back(run(message, messages, Receiver::Direct).rowsPerSecond);
    QuorvelStatus status;
    with.push_back(run(message, messages, Receiver::Direct).rowsPerSecond);
    if (turn == 0) snapshot = status.snapshotJson().toStdString();
  }
  const double plain = median(without), watched = median(with);
  std::printf("  %4d-row messages, %d turns: without a status object %.3f million rows/s, with one %.3f "
              "(%+.2f%%)\n",
              rowsPerMessage, turns, plain / 1e6, watched / 1e6, (watched / plain - 1) * 100);
  std::printf("    runs without: ");
  for (double value : without) std::printf(" %.3f", value / 1e6);
  std::printf("\n    runs with:    ");
  for (double value : with) std::printf(" %.3f", value / 1e6);
  std::printf("\n    the snapshot after the first watched run: %s\n", snapshot.c_str());
}

}  // namespace pipeline

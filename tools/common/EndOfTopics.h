// When -e ends a run: once the consumer's next offset to read has reached
// `end` (the vgroup's next version) in every vgroup of its topics. Offsets
// are versions of the vgroups' write-ahead logs, and what tells the
// consumer's next one moved between the client library's generations
// (LibraryGeneration, the record the module's loop parts ask as well):
//   - 3.0 (no tmq_position): the assignment's currentOffset is the next
//     offset to read;
//   - 3.1 on: currentOffset is where the last message polled began, which
//     stays below `end` for good, and tmq_position gives the next offset
//     to read.
// Where the library can tell neither (no assignment call, or one that
// fails), the end is a second without a message.
#pragma once

#include "Consumer.h"

#include <chrono>
#include <list>
#include <string>

class EndOfTopics {
 public:
  // How the consumer's place in a vgroup is read.
  enum class Rule {
    Position,       // tmq_position, against end (3.1 on)
    CurrentOffset,  // the assignment's currentOffset, against end (3.0)
  };

  // The rule for a library of `generation`. (Without the assignment call,
  // or when it fails, reached() falls back to Quiet.)
  static Rule ruleFor(const quorvel::LibraryGeneration &generation);

  // Watches `consumer`, which its owner may replace in place.
  EndOfTopics(quorvel::Consumer &consumer, const std::list<std::string> &topics);

  // Whether every vgroup has been read to its end, after a poll that gave
  // nothing; `lastMessage` is when the last message came.
  bool reached(std::chrono::steady_clock::time_point lastMessage);

 private:
  quorvel::Consumer &m_consumer;
  const std::list<std::string> &m_topics;
};

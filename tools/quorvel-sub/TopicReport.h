// What -L writes: the server's topics (or the ones named), each with its
// database and query, and the vgroups that hold it, each with the first
// offset it keeps and its next one (begin and end: offsets are versions of
// the vgroup's write-ahead log) and, for a group named with -G, the offset
// that group has committed there (where -o stored starts).
#pragma once

#include "ZIdevInterface.h"

#include <list>
#include <string>

namespace TopicReport {

// Writes the report on standard output: 0, or 1 (with the reason on
// standard error) when the server, a topic or the consumer that reads the
// vgroups fails. `group` empty: the tool's own group, which has committed
// nothing.
int write(const tagSetup &setup, const std::list<std::string> &names, const std::string &group);

}  // namespace TopicReport

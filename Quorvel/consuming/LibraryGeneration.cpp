#include "LibraryGeneration.h"

#include "InternalState.h"
#include "OptionalCalls.h"

#include <taos.h>

#include <cstdio>

namespace quorvel {

namespace {

using Gone = LibraryGeneration::GoneReport;

// name, gone, hasPosition, callsBackAfterClose, commitStoresCurrentPosition, messageOffsetIsStart
constexpr LibraryGeneration kFirst{"3.0", Gone::Never, false, false, true, false};
constexpr LibraryGeneration kSecond{"3.1-3.2", Gone::Never, true, false, false, true};
// Whether these call back after close is not certain: the harder case is taken.
constexpr LibraryGeneration kEarly33{"3.3.0-3.3.2", Gone::Never, true, false, false, true};
constexpr LibraryGeneration kLate33{"3.3.3-3.3.5", Gone::TopicNotOwned, true, true, false, true};
constexpr LibraryGeneration kNewest{"3.3.6 or later", Gone::PollError, true, true, false, true};

}  // namespace

const LibraryGeneration &generationOf(const char *version, bool hasPosition) {
  if (!hasPosition) return kFirst;
  int major = 0, minor = 0, patch = 0;
  const int read = version ? std::sscanf(version, "%d.%d.%d", &major, &minor, &patch) : 0;
  // A text that cannot be read: a library with these calls is taken for
  // the newest.
  if (read < 2 || major > 3) return kNewest;
  if (major < 3 || minor == 0) return kFirst;
  if (minor <= 2) return kSecond;
  if (minor > 3) return kNewest;
  if (read < 3 || patch <= 2) return kEarly33;
  return patch <= 5 ? kLate33 : kNewest;
}

const LibraryGeneration &libraryGeneration() {
  // Whether the library the module runs on has tmq_position, as looked up
  // while the module was loaded.
  return generationOf(taos_get_client_info(), g_optionalCalls.position != nullptr);
}

}  // namespace quorvel

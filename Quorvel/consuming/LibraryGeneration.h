// What the client library does where its generations differ, as one
// record per generation. The loop's parts ask the record ("does this
// library say when the server has dropped a consumer?") instead of
// reading version numbers themselves.
#pragma once

namespace quorvel {

struct LibraryGeneration {
  // How the library lets a consumer know that the server has dropped it.
  enum class GoneReport {
    // Polls fail with "Consumer not exist", or with "Invalid status" once
    // the consumer had subscribed.
    PollError,
    // Polls return nothing, with no error, for good; the consumer's
    // assignment and commits fail with "Topic does not belong to this
    // consumer", and tmq_subscription lists none of its topics.
    TopicNotOwned,
    // Never: the server recovers a lost consumer at its next heartbeat,
    // and its polls block meanwhile.
    Never,
  };

  const char *name;  // the generation as the log names it
  GoneReport gone;
  // tmq_position, tmq_committed and tmq_commit_offset_sync exist.
  bool hasPosition;
  // A commit's callback still comes once its consumer is closed (with a
  // null consumer).
  bool callsBackAfterClose;
  // A commit with a message stores the vgroup's current position (the end
  // of the latest message polled there), not that message's end.
  bool commitStoresCurrentPosition;
  // tmq_get_vgroup_offset gives where the vnode began the message (its
  // start); before, the version after it.
  bool messageOffsetIsStart;
};

// The generation of the client library this process runs on, from its
// version text (taos_get_client_info) and the calls it has. A library
// without tmq_position is of the first generation, whatever its text says.
const LibraryGeneration &libraryGeneration();

// The same from a version text and whether tmq_position exists.
const LibraryGeneration &generationOf(const char *version, bool hasPosition);

}  // namespace quorvel

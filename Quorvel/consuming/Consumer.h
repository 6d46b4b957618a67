// A TMQ consumer of one group: configured from a login and a group id,
// subscribed, polled, committed and closed. It owns its handle. What a poll
// that gives no message means is decided here and nowhere else: callers
// switch on the outcome instead of reading the client library's thread
// state themselves.
#pragma once

#include "ClientHandles.h"
#include "LibraryGeneration.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quorvel {

// What a consumer logs in and joins with, as the UTF-8 texts the client
// library takes.
struct ConsumerSettings {
  std::string host;
  std::string user;
  std::string password;
  uint16_t port = 0;  // 0: not configured, so the client library's default
  std::string group;
  std::string clientId;
  // Where the consumer starts in a vgroup where the group has committed
  // nothing: "earliest", "latest" or "none" ("auto.offset.reset"). Empty
  // leaves it to the client library, whose default was "earliest" before
  // 3.2 and "latest" since.
  std::string offsetReset;
  // Whether consumed messages carry their tables' names, which
  // tmq_get_table_name gives ("msg.with.table.name").
  bool withTableNames = false;
};

// What one poll gave.
struct PollOutcome {
  enum class Kind {
    Message,  // `message` holds it
    Nothing,  // the wait passed with no message (or the scan found only rows of others: a fetch timeout)
    Failure,  // the poll failed: `code` and `text` say why
    Gone,     // the library says the server has dropped the consumer: polling it again is futile
  };
  Kind kind = Kind::Nothing;
  ResultHandle message;
  int32_t code = 0;
  std::string text;
};

// Where the consumer stands in one vgroup of a topic.
struct VgroupAssignment {
  int32_t vgId = 0;
  // Log versions. `current` is, from 3.1 on, the start of the last message
  // polled there (3.0: the next to read); for a vgroup never polled, the
  // server's answer, which says nothing of where the vnode will start.
  int64_t current = 0;
  int64_t begin = 0;  // the first version the vgroup keeps
  int64_t end = 0;    // the vgroup's next version, whatever table it is written to
};

// A close that goes on after its owner stopped waiting for it: its thread,
// to be joined, and whether it has ended.
struct BackgroundClose {
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> ended;
};

// Joins the closes of `closes` that have ended and takes them out; the
// others go on.
void joinEndedCloses(std::vector<BackgroundClose> &closes);

// A topic list holding `names` in their order, or null when the client
// library refuses to make or fill one.
TopicListHandle topicListOf(const std::list<std::string> &names);

class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(ConsumerHandle handle)
      : m_handle(std::move(handle)), m_generation(&libraryGeneration()) {}

  // Whether tmq_consumer_new is given a buffer for its reason.
  enum class ReasonBuffer { Given, Withheld };

  // Configures a consumer with "td.connect.ip", "enable.auto.commit" (false),
  // "group.id", "client.id", "td.connect.user" and "td.connect.pass", in this
  // order, then "td.connect.port" when the port is not 0, "auto.offset.reset"
  // when one is given and "msg.with.table.name" (true) when asked, and
  // builds it. An
  // empty consumer when a key is refused or the client library gives none;
  // then `reason`, when given, says why: the library's text in the buffer,
  // and the thread's error where that tells more (a real library's buffer
  // holds only "init tscObj failed" when the login fails).
  static Consumer create(const ConsumerSettings &settings, std::string *reason = nullptr,
                         ReasonBuffer buffer = ReasonBuffer::Given);

  explicit operator bool() const { return bool(m_handle); }
  tmq_t *handle() const { return m_handle.get(); }
  ConsumerHandle release() { return std::move(m_handle); }

  // The generation of the library that built the consumer.
  const LibraryGeneration &generation() const { return *m_generation; }

  // Subscribes to the listed topics, replacing an earlier subscription: 0,
  // or the client library's code.
  int32_t subscribe(const tmq_list_t *topics);

  // A null poll fails only when it set an error of its own: not when its
  // wait ran out with the error that was there before, nor with what the
  // loop's own calls left on the thread, nor with a fetch timeout.
  PollOutcome poll(std::chrono::milliseconds timeout);

  // After a call of the consumer's owner's own that may have set the
  // thread's error (it was `before` ahead of it): an error it set is not a
  // later poll's failure. The consumer's own calls below do it themselves.
  void ownCallsLeftThreadError(int32_t before) { noteOwnCall(before); }

  // Commits the group's offset just past `message`; `callback` runs with
  // `param` when the client library has done it, on a thread of its own or
  // inside this call.
  void commit(const TAOS_RES *message, tmq_commit_cb *callback, void *param);
  // Commits every position the consumer holds and waits for it: 0 or the
  // client library's code.
  int32_t commitPositions();

  // Closes the consumer on a thread of its own and waits for it up to
  // `wait`. A close that fails is tried again a few times (a newer client
  // library frees nothing when it cannot unsubscribe). True when the close
  // has ended within `wait`; otherwise it goes on (trying again and counting
  // a consumer left to the library as before, without logging), `closer` is
  // given its thread (to be joined or detached by the caller), and false is
  // returned.
  bool close(std::chrono::milliseconds wait, BackgroundClose &closer);
  // Closes the consumer on the calling thread, however long it takes (with
  // the same attempts). For a thread whose client-library state is made
  // already, while a new thread could not make its own: the library's
  // first use on a thread takes the dynamic loader's lock, which unloading
  // holds.
  void closeHere();

  // The calls below are not in every 3.x client library: they are looked up
  // when the library is loaded, and without them these say so.
  static bool canTellAssignments();
  // Whether tmq_subscription can be asked.
  static bool canTellSubscription();
  // Whether an explicit offset can be committed (tmq_commit_offset_sync).
  static bool canCommitOffset();

  // The vgroups of `topic` that the consumer holds: 0, or the client
  // library's code (kNotAvailable without the call).
  int32_t assignment(const std::string &topic, std::vector<VgroupAssignment> &vgroups);
  // The group's committed offset in one vgroup: negative when there is none
  // (or without the call).
  int64_t committed(const std::string &topic, int32_t vgId);
  // Moves the consumer's position in one vgroup: 0 or the library's code.
  int32_t seek(const std::string &topic, int32_t vgId, int64_t offset);
  // Commits `offset` as the group's place in one vgroup and waits: 0 or the
  // library's code.
  int32_t commitOffset(const std::string &topic, int32_t vgId, int64_t offset);
  // The next version the consumer reads in one vgroup, known once the
  // vnode has answered a poll there: negative before (or without the call).
  int64_t position(const std::string &topic, int32_t vgId);
  // The topics the consumer is subscribed to now: 0, or the library's code.
  int32_t subscription(std::vector<std::string> &topics);

  // How many consumers of this process could not be closed and were left to
  // the client library (which frees nothing of them).
  static int consumersLeftToTheLibrary();

  // What the assignment calls give where the library lacks them.
  static constexpr int32_t kNotAvailable = -2;

  // Whether a code and text that one of this consumer's calls gave say, in
  // its library's generation, that the server has dropped it.
  bool saysGone(int32_t code, const char *text) const;
  // The same for a generation: a poll's "Invalid status" counts only once
  // the consumer had subscribed.
  static bool saysGone(const LibraryGeneration &generation, int32_t code, const char *text, bool subscribed);
  // Whether they say that the server does not know the consumer ("Consumer
  // not exist", in every known number and wording).
  static bool isUnknownConsumer(int32_t code, const char *text);
  // Whether they say that a topic does not exist.
  static bool isMissingTopic(int32_t code, const char *text);
  // Whether a poll's code is a fetch timeout: the vnode scanned only rows
  // that are not the topic's.
  static bool isFetchTimeout(int32_t code, const char *text);

 private:
  // Notes the error that a call set on the thread, if it set one.
  void noteOwnCall(int32_t before) {
    const int32_t after = taos_errno(nullptr);
    if (after != before) m_ownCallError = after;
  }
  // Calls an optional call of the library on this consumer, noting the
  // error it leaves on the thread; kNotAvailable where the library lacks it.
  template <typename Call, typename... Args>
  auto optionalCall(Call call, Args... args) -> decltype(call(nullptr, args...)) {
    if (!call) return kNotAvailable;
    const int32_t before = taos_errno(nullptr);
    const auto result = call(m_handle.get(), args...);
    noteOwnCall(before);
    return result;
  }

  ConsumerHandle m_handle;
  const LibraryGeneration *m_generation = &libraryGeneration();
  bool m_subscribed = false;   // a subscription has succeeded
  int32_t m_ownCallError = 0;  // the error that the last call other than a poll set on the thread
};

}  // namespace quorvel

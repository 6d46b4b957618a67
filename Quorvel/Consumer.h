// A TMQ consumer of one group: configured from a login and a group id,
// subscribed, polled, committed and closed. It owns its handle. What a poll
// that gives no message means is decided here and nowhere else: callers
// switch on the outcome instead of reading the client library's thread
// state themselves.
#pragma once

#include "ClientHandles.h"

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
    Nothing,  // the wait passed with no message
    Failure,  // the poll failed: `code` and `text` say why
    Gone,     // the server no longer knows the consumer (or it has no subscription): polling it again is futile
  };
  Kind kind = Kind::Nothing;
  ResultHandle message;
  int32_t code = 0;
  std::string text;
};

// Where the consumer stands in one vgroup of a topic.
struct VgroupAssignment {
  int32_t vgId = 0;
  int64_t current = 0;  // the consumer's position; negative until the vnode has answered it
  int64_t begin = 0;    // the oldest message the vgroup keeps
  int64_t end = 0;      // just past the newest
};

// A close that goes on after its owner stopped waiting for it: its thread,
// to be joined, and whether it has ended.
struct BackgroundClose {
  std::thread thread;
  std::shared_ptr<const std::atomic<bool>> ended;
};

// A topic list holding `names` in their order, or null when the client
// library refuses to make or fill one.
TopicListHandle topicListOf(const std::list<std::string> &names);

class Consumer {
 public:
  Consumer() = default;
  explicit Consumer(ConsumerHandle handle) : m_handle(std::move(handle)) {}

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

  // Subscribes to the listed topics, replacing an earlier subscription: 0,
  // or the client library's code.
  int32_t subscribe(const tmq_list_t *topics);

  PollOutcome poll(std::chrono::milliseconds timeout);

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

  // The calls below are not in every 3.x client library: they are looked up
  // when the library is loaded, and without them these say so.
  static bool canTellAssignments();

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

  // Whether the library has tmq_position (3.1 on), and the consumer's
  // position in one vgroup with it: the next version to read, negative
  // when it cannot be told (or without the call).
  static bool canTellPositions();
  int64_t position(const std::string &topic, int32_t vgId);

  // How many consumers of this process could not be closed and were left to
  // the client library (which frees nothing of them).
  static int consumersLeftToTheLibrary();

  // Whether the client library still calls a commit's callback once its
  // consumer is closed: a 3.0 library never does.
  static bool callsBackAfterClose();

  // What the assignment calls give where the library lacks them.
  static constexpr int32_t kNotAvailable = -2;

  // Whether a code and text of the client library say that the server no
  // longer knows the consumer, or that it has no subscription.
  static bool isGone(int32_t code, const char *text);
  // Whether they say that a topic does not exist.
  static bool isMissingTopic(int32_t code, const char *text);

 private:
  ConsumerHandle m_handle;
};

}  // namespace quorvel

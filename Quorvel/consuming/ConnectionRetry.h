// The engine's connection, opened once and, when that fails, tried again in
// the background until it opens: a host may well start before its
// database server does.
#pragma once

#include "ClientHandles.h"

#include <QDebug>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {

// What a connection is opened with: the engine's settings as they are at
// the attempt, as the client library takes them.
struct ConnectionSettings {
  std::string host;
  std::string user;
  std::string password;
  std::string database;
  uint16_t port = 0;
};

// The server and login for a log line: host, port and user, the texts
// escaped and cut as any host's text; never the password.
QDebug operator<<(QDebug debug, const ConnectionSettings &settings);

// What one attempt gave: the connection, or why there is none.
struct ConnectOutcome {
  ConnectionHandle connection;
  int32_t code = 0;
  std::string reason;
};

// Opens a connection on the calling thread; blocks while the client
// library connects.
ConnectOutcome connectWith(const ConnectionSettings &settings);

// The waits between attempts: the first after 1 s, each next one twice as
// long, at most 30 s, each shortened by up to a fifth (see Backoff).
constexpr std::chrono::milliseconds kFirstConnectRetry{1000};
constexpr std::chrono::milliseconds kLongestConnectRetry{30000};

// Tries to connect on a thread of its own, with back-off, until it
// succeeds or is cancelled. Each attempt asks for the settings afresh.
class ConnectionRetry {
 public:
  // The settings for the next attempt; called on the retry's thread.
  using SettingsSource = std::function<ConnectionSettings()>;
  // Called on the retry's thread once an attempt has connected, with the
  // connection, the settings it was opened with and the number of attempts
  // that had failed before (the first one included). It runs the engine's
  // poll loop on this thread, whose client-library state was made while no
  // unloading could be under way (a thread made now could not make its
  // own while unloading holds the dynamic loader's lock, and unloading
  // would wait for it for ever). The loop calls `becomesLoop` first: false
  // when the retry was cancelled meanwhile, and the loop is to leave at
  // once; from then on a cancel leaves the thread to the engine's loops,
  // which stop it. Never called after cancel() has returned.
  using Connected = std::function<void(ConnectionHandle, const ConnectionSettings &, int failures,
                                       const std::function<bool()> &becomesLoop)>;

  ConnectionRetry() = default;
  // Cancels the retry (see cancel()).
  ~ConnectionRetry();
  ConnectionRetry(const ConnectionRetry &) = delete;
  ConnectionRetry &operator=(const ConnectionRetry &) = delete;

  // Starts retrying, after a first attempt that failed with `failure`, in
  // place of any retry that runs now.
  void begin(SettingsSource settings, Connected connected, ConnectOutcome failure);
  // Ends the retry. A wait between attempts is cut short and the thread is
  // joined, so neither callback runs any more. An attempt still inside the
  // client library is not waited for: its thread is left to Lingering
  // (joined before the module is unmapped, or the module stays loaded),
  // and closes the connection that it may still get. A thread that has
  // become the engine's poll loop is left to Lingering too: it ends once
  // the loops are stopped. True when a retry ran.
  bool cancel();

 private:
  struct State;
  static bool end(std::shared_ptr<State> state, std::thread thread);

  std::mutex m_lock;
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace quorvel

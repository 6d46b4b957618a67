/// \file ZIdevInterface.h
/// Types shared between the host application and the modules it loads. Their
/// layout is fixed: both sides are compiled against this header.
#pragma once

#include <cstdint>
#include <string>

/// Connection settings that the host hands to a module.
struct tagSetup {
  uint32_t port;         ///< The server's port; 0 leaves the client library's default.
  std::string addr;      ///< The server's host name or address.
  std::string user;      ///< The user to log in as.
  std::string password;  ///< The user's password.
  std::string db;        ///< The database to use.
};

/// Callback through which a module hands received data to its subscriber.
/// Held only through plain, non-owning pointers; never deleted through one.
///
/// A host may register one of its own with TDengine::subscribe (and start
/// the engine with TDengine::start) to receive the rows without Qt's
/// signals; the agent Quorvel is such a subscriber. Its rules:
/// - SubCB() is called on the engine's poll thread, one row at a time, and
///   holds up polling while it runs.
/// - A row counts as handed over when SubCB() returns; a message is committed
///   once each of its rows has been.
/// - It stays the subscriber of every topic until another one is registered:
///   keep it alive while the module is loaded.
class EventSubInterface {
 public:
  /// Receives one item of data: a row's JSON text `msg` consumed from `topic`.
  virtual void SubCB(std::string topic, std::string msg) = 0;
};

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
class EventSubInterface {
 public:
  /// Receives one item of data: a row's JSON text `msg` consumed from `topic`.
  virtual void SubCB(std::string topic, std::string msg) = 0;
};

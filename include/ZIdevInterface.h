// Types shared between the host application and the modules it loads. Their
// layout is fixed: both sides are compiled against this header.
#pragma once

#include <cstdint>
#include <string>

// Connection settings that the host hands to a module.
struct tagSetup {
  uint32_t port;
  std::string addr;
  std::string user;
  std::string password;
  std::string db;
};

// Callback through which a module hands received data to its subscriber.
// Held only through plain, non-owning pointers; never deleted through one.
class EventSubInterface {
 public:
  virtual void SubCB(std::string topic, std::string msg) = 0;
};

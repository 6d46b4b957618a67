// The stand-in's server side, one per process: the broker and the embedded
// server that publishes to it. The C calls and the control interface reach
// both through here; inside, each part is handed what it uses.
#pragma once

#include "Broker.h"
#include "Follower.h"
#include "Server.h"

#include <memory>

namespace standin {

struct Cluster {
  Cluster();

  Broker broker;
  Server server{broker};
  // With a data file, what keeps the broker in step with it.
  std::unique_ptr<Follower> follower;
};

// Built at the first call and never destroyed: a program may still release
// handles while it exits.
Cluster &cluster();

}  // namespace standin

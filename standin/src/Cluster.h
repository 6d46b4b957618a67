// The stand-in's server side, one per process: the broker and the embedded
// server that publishes to it. The C calls and the control interface reach
// both through here; inside, each part is handed what it uses.
#pragma once

#include "Broker.h"
#include "Server.h"

namespace standin {

struct Cluster {
  Broker broker;
  Server server{broker};
};

// Built at the first call and never destroyed: a program may still release
// handles while it exits.
Cluster &cluster();

}  // namespace standin

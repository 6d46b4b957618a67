/*
 * Builds the process's one broker and server and, when the server shares a data file, a follower
 * woken after commits.
 */
#include "Cluster.h"

#include <cstdlib>

namespace standin {

Cluster::Cluster() {
  if (!server.sharesDataFile()) return;
  follower = std::make_unique<Follower>(broker, std::getenv(kDataFileSetting));
  Follower *following = follower.get();
  server.setAfterCommit([following] { following->wake(); });
}

Cluster &cluster() {
  static Cluster *instance = new Cluster;
  return *instance;
}

}  // namespace standin

#include "Cluster.h"

namespace standin {

Cluster &cluster() {
  static Cluster *instance = new Cluster;
  return *instance;
}

}  // namespace standin

// A host that exits while its poll loop's consumer is slow or fails to
// close, for the exit test: it subscribes, makes closing slow or failing,
// and returns from main, which takes the application and the module down.
//
//   quorvel-exit-host slow|failing
#include "Quorvel.h"
#include "Settings.h"
#include "taos_standin.h"

#include <QCoreApplication>

#include <chrono>
#include <cstring>

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  standin::createTopic("meters", 1);
  Quorvel agent;
  agent.Connect(localSettings(""));
  agent.Subscribe({"meters"});
  if (!standin::waitForSubscribers("meters", 1, std::chrono::seconds(5))) return 3;
  if (argc > 1 && std::strcmp(argv[1], "failing") == 0)
    standin::failCall(standin::Call::TmqConsumerClose, standin::kCodeConnectionRefused, {}, 0, -1);
  else
    standin::delayCalls(standin::Call::TmqConsumerClose, std::chrono::seconds(3));
  return 0;
}

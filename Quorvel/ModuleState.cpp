// The module's state with a lifetime, all in this one file: objects defined
// in one translation unit are constructed in the order of their definitions
// and destroyed in the reverse order, so the order below is the order in
// which loading the module builds them and unloading takes them down.
//
// The logging category comes first: anything below may log while it is
// taken down. The registry and the delivery-slot list come next: objTD's constructor
// empties the registry, and its destructor stops the poll loops, which
// deliver through the slots until they have left. The load/unload object
// comes last, so it is set up after objTD and taken down before it.
#include "Log.h"
#include "ModuleState.h"
#include "Registry.h"
#include "SubscriberDelivery.h"
#include "TDengine.h"

#include <QCoreApplication>
#include <QMetaType>

const QLoggingCategory quorvel::g_logCategory("quorvel", QtDebugMsg);

std::mutex quorvel::g_topicsLock;
std::list<std::string> g_lstTopics;
std::atomic<EventSubInterface *> g_pSubCB{nullptr};

std::mutex quorvel::g_slotsLock;
std::vector<quorvel::DeliverySlot *> quorvel::g_slots;

TDengine objTD(nullptr);

namespace {

// Lets queued receivers get sigEvent without the host registering anything,
// and stops the engine's poll loops before the application object waits for
// the global thread pool (it waits for every running task, and a loop runs
// until it is stopped). Both are undone when the module is unloaded.
class ModuleLifetime {
 public:
  ModuleLifetime() {
    if (QMetaType::type("std::string") == QMetaType::UnknownType)
      m_stringType = qRegisterMetaType<std::string>("std::string");
    qAddPostRoutine(stopEngineLoops);
  }
  ~ModuleLifetime() {
    qRemovePostRoutine(stopEngineLoops);
    // The type's functions live in this library: they must not outlive it.
    if (m_stringType != QMetaType::UnknownType) QMetaType::unregisterType(m_stringType);
  }

 private:
  static void stopEngineLoops() { objTD.stopLoops(); }
  int m_stringType = QMetaType::UnknownType;
};

ModuleLifetime moduleLifetime;

}  // namespace

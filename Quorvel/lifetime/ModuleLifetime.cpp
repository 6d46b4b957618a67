// The module's life in the process. Its static objects are all defined in
// this one file: objects defined in one translation unit are constructed in
// the order of their definitions and destroyed in the reverse order, so the
// order below is the order in which loading the module builds them and
// unloading takes them down.
//
// The internal library's log category comes first (its state is in
// InternalState.cpp, built on first use): asked for here, before anything
// else, it is taken down after everything below, which may log while it is
// taken down. The registry, the delivery-slot list and the lingering work
// come next: objTD's constructor empties the registry, and its loops deliver
// through the slots and leave work behind until they have gone; the status
// board too, which the engine and its loops write to until then. The
// lifetime object comes last, so it is set up after objTD and taken down
// before it: it stops the loops while everything they use still exists.
#include "Lingering.h"
#include "Log.h"
#include "Registry.h"
#include "StatusBoard.h"
#include "SubscriberDelivery.h"
#include "TDengine.h"

#include <QCoreApplication>
#include <QMetaType>

#include <dlfcn.h>

namespace {
const QLoggingCategory &logCategoryFirst = quorvel::logCategory();
}  // namespace

std::mutex quorvel::Registry::s_lock;
std::set<std::string> quorvel::Registry::s_reportedMissing;
std::list<std::string> g_lstTopics;
std::atomic<EventSubInterface *> g_pSubCB{nullptr};

std::mutex quorvel::DeliverySlot::s_slotsLock;
std::vector<quorvel::DeliverySlot *> quorvel::DeliverySlot::s_slots;
std::condition_variable quorvel::DeliverySlot::s_slotsChanged;
std::atomic<int> quorvel::DeliverySlot::s_forgetting{0};

quorvel::Lingering::State quorvel::Lingering::s_state;

quorvel::StatusBoard quorvel::StatusBoard::s_board;

TDengine objTD(nullptr);

namespace {

// Keeps this library mapped until the process ends: a later dlclose no
// longer unloads it. Called only where no unloading can be under way (while
// the module is being loaded, and from the application's exit routine): the
// dynamic loader holds its lock while it unloads, and waits here would
// deadlock a thread that unloading waits for.
void keepModuleLoaded() {
  Dl_info info{};
  // Opening the library once more, never to be closed, with RTLD_NODELETE:
  // its code stays where it is whatever the host unloads.
  if (dladdr(reinterpret_cast<void *>(&keepModuleLoaded), &info) && info.dli_fname &&
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) {
    quorvel::Lingering::keptLoaded();
    return;
  }
  QUORVEL_WARNING() << "the module could not keep itself loaded:" << dlerror();
}

class ModuleLifetime {
 public:
  // Lets queued receivers get sigEvent without the host registering
  // anything. In Qt 5.15 a metatype's functions are compiled into whoever
  // registers it, and anyone may use the type from then on (a host that
  // registers it again gets the same entry): a module that registered it
  // stays loaded, or those functions would point into nothing. Deciding it
  // at unloading would be too late, as the loader has then decided already.
  // A host that registered the type before loading the module keeps its own
  // functions, and the module unloads.
  ModuleLifetime() {
    if (QMetaType::type("std::string") == QMetaType::UnknownType) {
      qRegisterMetaType<std::string>("std::string");
      keepModuleLoaded();
    }
    qAddPostRoutine(atApplicationExit);
  }

  // Unloading, or the process's end: the loops are stopped while everything
  // they use still exists, and what they left running is waited for before
  // the code goes (or left to the process when the module stays loaded).
  ~ModuleLifetime() {
    qRemovePostRoutine(atApplicationExit);
    quorvel::Lingering::beginUnloading();
    objTD.stopLoops();
    quorvel::Lingering::finish();
  }

 private:
  // The application object waits for every running task of the global
  // thread pool when it goes, and a loop runs until it is stopped. A close
  // that outlasts its wait then goes on: the module stays loaded for it
  // rather than hold up the application's end.
  // A loop that the client library still holds in a poll after the stop's
  // bound keeps the module loaded in the same way.
  static void atApplicationExit() {
    objTD.stopLoops();
    if (quorvel::Lingering::any() || quorvel::loopsStillRunning(objTD)) keepModuleLoaded();
  }
};

ModuleLifetime moduleLifetime;

}  // namespace

// Work of the module that goes on after the code that started it has
// stopped waiting: a consumer close that takes longer than its loop waits
// for it, and commits whose callbacks had not come when their consumer was
// retired. The module's code runs there, so unloading waits for all of it
// before the module is unmapped; once the module keeps itself loaded, it is
// left to the end of the process instead.
#pragma once

#include "CommitTracker.h"
#include "Consumer.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class Lingering {
 public:
  // Takes over a consumer's close, to be joined; closes that have ended are
  // joined here.
  static void adoptClose(BackgroundClose closer);
  // Takes over commits whose callbacks are still to come.
  static void adoptCommits(std::unique_ptr<CommitTracker> commits);
  // Whether any of it may still run.
  static bool any();

  // True once the module's static objects are being taken down and its
  // code is to be unmapped afterwards: a loop that leaves then waits for
  // its commits' callbacks however long they take, as nobody can wait for
  // them after it.
  static bool mustWaitForCode();

  // The module's life (ModuleLifetime.cpp) says when it keeps itself loaded
  // for good, and when its unloading begins; finish() then joins the closes
  // and waits for the callbacks, or, once the module stays loaded, leaves
  // them to the process.
  static void keptLoaded();
  static void beginUnloading();
  static void finish();

  // The state, defined with the module's other static objects so that it is
  // built before any loop runs and taken down after the last.
  struct State {
    std::mutex lock;
    std::vector<BackgroundClose> closers;
    std::vector<std::unique_ptr<CommitTracker>> commits;
    bool keptLoaded = false;
    bool unloading = false;
  };

 private:
  static State s_state;
};

}  // namespace quorvel

// Work of the module that goes on after the code that started it has
// stopped waiting: a consumer close that takes longer than its loop waits
// for it, and commits whose callbacks had not come when their consumer was
// retired. The module's code runs there, so unloading waits for all of it
// before the module is unmapped; once the module keeps itself loaded, it is
// left to the end of the process instead.
#pragma once

#include "CommitQueue.h"
#include "Consumer.h"

#include <chrono>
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
  // Takes over commits whose callbacks are still to come (or that the
  // library drops once the consumer is closed: kept until its close ends).
  static void adoptCommits(std::unique_ptr<CommitTracker> commits);
  // Whether any of it may still run.
  static bool any();
  // Whether the module keeps itself loaded until the process ends.
  static bool staysLoaded();
  // Whether the module's unloading has begun (its static objects are being
  // taken down while the dynamic loader holds its lock).
  static bool unloadingBegun();

  // How long unloading waits for commits' callbacks that may still come.
  static constexpr std::chrono::milliseconds kCallbackBound{2000};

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

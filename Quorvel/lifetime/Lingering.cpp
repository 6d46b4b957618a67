#include "Lingering.h"

#include "Log.h"

#include <algorithm>
#include <chrono>

namespace quorvel {

void Lingering::adoptClose(BackgroundClose closer) {
  std::lock_guard<std::mutex> guard(s_state.lock);
  joinEndedCloses(s_state.closers);
  s_state.closers.push_back(std::move(closer));
}

void Lingering::adoptCommits(std::unique_ptr<CommitTracker> commits) {
  std::lock_guard<std::mutex> guard(s_state.lock);
  // Trackers whose callbacks have all come since are let go here.
  auto &trackers = s_state.commits;
  trackers.erase(std::remove_if(trackers.begin(), trackers.end(), [](const auto &t) { return !t->pending(); }),
                 trackers.end());
  trackers.push_back(std::move(commits));
}

bool Lingering::any() {
  std::lock_guard<std::mutex> guard(s_state.lock);
  for (const BackgroundClose &closer : s_state.closers)
    if (!closer.ended->load()) return true;
  // A library that calls nobody back once the consumer is closed leaves
  // nothing to wait for.
  for (const auto &tracker : s_state.commits)
    if (tracker->mayCallBackAfterClose()) return true;
  return false;
}

bool Lingering::unloadingBegun() {
  std::lock_guard<std::mutex> guard(s_state.lock);
  return s_state.unloading;
}

bool Lingering::staysLoaded() {
  std::lock_guard<std::mutex> guard(s_state.lock);
  return s_state.keptLoaded;
}

void Lingering::keptLoaded() {
  std::lock_guard<std::mutex> guard(s_state.lock);
  s_state.keptLoaded = true;
}

void Lingering::beginUnloading() {
  std::lock_guard<std::mutex> guard(s_state.lock);
  s_state.unloading = true;
}

void Lingering::finish() {
  std::vector<BackgroundClose> closers;
  std::vector<std::unique_ptr<CommitTracker>> commits;
  bool keptLoaded;
  {
    std::lock_guard<std::mutex> guard(s_state.lock);
    closers.swap(s_state.closers);
    commits.swap(s_state.commits);
    keptLoaded = s_state.keptLoaded;
  }
  if (keptLoaded) {
    // The code stays mapped: the closes go on until the process ends, and
    // callbacks may still find their trackers.
    for (BackgroundClose &closer : closers) closer.thread.detach();
    for (auto &tracker : commits) (void)tracker.release();
    return;
  }
  const auto began = std::chrono::steady_clock::now();
  bool waited = false;
  // The closes first: until a close has ended, its library may still call
  // back, whatever it does afterwards.
  for (BackgroundClose &closer : closers) {
    waited = waited || !closer.ended->load();
    closer.thread.join();
  }
  // Callbacks that may still come are waited for, within the bound, where
  // the library sends them after the close at all.
  const auto deadline = began + std::max(kCallbackBound, std::chrono::milliseconds(0));
  int unanswered = 0;
  for (auto &tracker : commits) {
    if (!tracker->mayCallBackAfterClose()) continue;
    waited = true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!tracker->waitForCallbacks(std::max(left, std::chrono::milliseconds(0)))) ++unanswered;
  }
  if (unanswered > 0) {
    // Once unloading has begun, the loader has decided that the code goes:
    // it can no longer be kept, and a callback into it would crash the
    // host. So the wait goes on, said once.
    QUORVEL_WARNING() << "the answers to the commits of" << unanswered << "leaving consumers have not come within"
                      << int(kCallbackBound.count())
                      << "ms; the module's unloading has begun and cannot keep its code, so it waits for them";
    for (auto &tracker : commits)
      while (tracker->mayCallBackAfterClose()) tracker->waitForCallbacks(std::chrono::milliseconds(1000));
  }
  if (waited)
    QUORVEL_INFO() << "unloading the module waited"
                   << int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                              .count())
                   << "ms for consumer closes and commits still under way";
}

}  // namespace quorvel

// Where the engine's and the loops' states are kept for the status objects,
// and where a loop samples its vgroups' lag.
#include "StatusBoard.h"

#include "Consumer.h"
#include "LogText.h"

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <algorithm>

namespace quorvel {

namespace {

// How often a watched loop samples its lag at most.
constexpr std::chrono::seconds kLagSampleInterval{1};

// A reason as a log line would show it: passwords masked, cut to the
// logged length.
std::string shownReason(const std::string &reason) { return loggedText(reason).kept().toStdString(); }

}  // namespace

void StatusBoard::setEngine(EngineState state, std::string reason) {
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  if (s_board.m_engine == state && s_board.m_engineReason == reason) return;
  s_board.m_engine = state;
  s_board.m_engineReason = std::move(reason);
  s_board.changed();
}

void StatusBoard::engineConnecting(const std::string &reason) {
  setEngine(EngineState::Connecting, shownReason(reason));
}

void StatusBoard::engineRunning() { setEngine(EngineState::Running, {}); }

void StatusBoard::engineStopped() { setEngine(EngineState::Stopped, {}); }

std::shared_ptr<LoopRecord> StatusBoard::addLoop() {
  auto record = std::make_shared<LoopRecord>();
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  auto &loops = s_board.m_loops;
  loops.erase(std::remove_if(loops.begin(), loops.end(), [](const auto &loop) { return loop->ended; }), loops.end());
  loops.push_back(record);
  s_board.changed();
  return record;
}

void StatusBoard::setLoopState(LoopRecord &record, LoopState state, const std::string *reason,
                               std::chrono::steady_clock::time_point nextTry) {
  const std::string shown = reason ? shownReason(*reason) : std::string();
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  record.state = state;
  record.nextTry = nextTry;
  if (reason) record.lastReason = shown;
  // Lags belong to the consumer that was sampled: one being built or
  // subscribed, or none, has none yet.
  if (state != LoopState::Consuming && state != LoopState::BackingOff) record.vgroups.clear();
  s_board.changed();
}

void StatusBoard::setLoopTopics(LoopRecord &record, const std::list<std::string> &topics) {
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  record.topics = topics;
}

void StatusBoard::setLoopLags(LoopRecord &record, std::vector<VgroupLag> lags) {
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  record.vgroups = std::move(lags);
}

void StatusBoard::endLoop(LoopRecord &record) {
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  record.state = LoopState::Stopped;
  record.vgroups.clear();
  record.ended = true;
  s_board.changed();
}

void StatusBoard::watch(BoardWatcher *watcher) {
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  // The loops sampled nothing while nobody watched: a lag left from an
  // earlier watcher is no figure for this one (rows may have come since),
  // so none shows until the loops sample again.
  if (s_board.m_watcherList.empty())
    for (const auto &record : s_board.m_loops) record->vgroups.clear();
  s_board.m_watcherList.push_back(watcher);
  s_board.m_watchers.store(int(s_board.m_watcherList.size()), std::memory_order_relaxed);
}

void StatusBoard::unwatch(BoardWatcher *watcher) {
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  auto &list = s_board.m_watcherList;
  list.erase(std::remove(list.begin(), list.end(), watcher), list.end());
  s_board.m_watchers.store(int(list.size()), std::memory_order_relaxed);
}

BoardView StatusBoard::view() {
  BoardView view;
  std::lock_guard<std::mutex> guard(s_board.m_lock);
  view.engine = s_board.m_engine;
  view.engineReason = s_board.m_engineReason;
  for (const auto &record : s_board.m_loops) {
    LoopView loop;
    loop.state = record->state;
    loop.topics = record->topics;
    loop.rowsDelivered = record->rowsDelivered.load(std::memory_order_relaxed);
    loop.messagesCommitted = record->messagesCommitted.load(std::memory_order_relaxed);
    loop.consumersReplaced = record->consumersReplaced.load(std::memory_order_relaxed);
    loop.versionsLostToRetention = record->versionsLostToRetention.load(std::memory_order_relaxed);
    loop.lastReason = record->lastReason;
    loop.nextTry = record->nextTry;
    loop.vgroups = record->vgroups;
    view.loops.push_back(std::move(loop));
  }
  return view;
}

void StatusBoard::changed() {
  // One notice waits per watcher at most: it reads the board when it runs,
  // so changes made before then need none of their own. A watcher leaves
  // the board (under this lock) before its receiver is destroyed, which
  // drops a notice still queued for it.
  for (BoardWatcher *watcher : m_watcherList) {
    if (watcher->m_noticeWaiting) continue;
    watcher->m_noticeWaiting = true;
    QMetaObject::invokeMethod(
        watcher->m_receiver,
        [watcher] {
          {
            std::lock_guard<std::mutex> guard(s_board.m_lock);
            watcher->m_noticeWaiting = false;
          }
          watcher->boardChanged();
        },
        Qt::QueuedConnection);
  }
}

LoopStatus::LoopStatus() : m_record(StatusBoard::addLoop()) {}

LoopStatus::~LoopStatus() { StatusBoard::endLoop(*m_record); }

void LoopStatus::subscribed(const std::list<std::string> &topics) {
  StatusBoard::setLoopTopics(*m_record, topics);
  setState(LoopState::Consuming);
}

void LoopStatus::waitingForSubscriber(bool subscriberRegistered) {
  static const std::string noSubscriber = "rows arrived while no subscriber is registered";
  static const std::string noReceiver = "rows arrived while nothing is connected to the agent's sigEvent";
  setState(LoopState::WaitingForSubscriber, subscriberRegistered ? &noReceiver : &noSubscriber);
}

void LoopStatus::backingOff(const std::string &reason, std::chrono::milliseconds wait) {
  setState(LoopState::BackingOff, &reason, wait);
}

void LoopStatus::setState(LoopState state, const std::string *reason, std::chrono::milliseconds wait) {
  // A repeated state changes nothing, unless it brings a new reason (a back-off after another).
  if (state == m_state && !reason) return;
  m_state = state;
  const auto nextTry = state == LoopState::BackingOff ? std::chrono::steady_clock::now() + wait
                                                      : std::chrono::steady_clock::time_point{};
  StatusBoard::setLoopState(*m_record, state, reason, nextTry);
}

// The lag of a vgroup is the versions of its log past the consumer's
// position: from 3.1 on, the position is tmq_position's (the end of the
// last message polled there); a 3.0 library has no such call, and its
// assignment's current offset is that position. A vgroup whose position the
// library cannot tell yet (no poll has reached it) has no lag to show.
void LoopStatus::sampleLagWhenDue(Consumer &consumer, const std::list<std::string> &topics) {
  const auto now = std::chrono::steady_clock::now();
  if (now < m_nextSample) return;
  m_nextSample = now + kLagSampleInterval;
  std::vector<VgroupLag> lags;
  std::vector<VgroupAssignment> vgroups;
  for (const std::string &topic : topics) {
    if (consumer.assignment(topic, vgroups) != 0) continue;
    for (const VgroupAssignment &vgroup : vgroups) {
      VgroupLag lag{topic, vgroup.vgId, std::nullopt};
      const int64_t position = consumer.generation().hasPosition ? consumer.position(topic, vgroup.vgId) : vgroup.current;
      if (position >= 0) lag.lag = std::max<int64_t>(0, vgroup.end - position);
      lags.push_back(std::move(lag));
    }
  }
  StatusBoard::setLoopLags(*m_record, std::move(lags));
}

}  // namespace quorvel

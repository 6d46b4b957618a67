// The status object: reads the status board on the host's thread and tells
// it when a state there changed.
#include "QuorvelStatus.h"

#include "StatusBoard.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace quorvel {

// The status object's place on the board: told there of every change, it
// emits stateChanged() when a state differs from the last one emitted.
class StatusWatch : public BoardWatcher {
 public:
  // Watching starts before the first reading, so a change that lands between the two is already in
  // m_last; the other way round, it would be in neither the reading nor a notice.
  explicit StatusWatch(QuorvelStatus *status) : BoardWatcher(status), m_status(status) {
    StatusBoard::watch(this);
    m_last = states();
  }
  ~StatusWatch() override { StatusBoard::unwatch(this); }

  // Compares whole lists instead of asking what changed: a counter or a lag that moves alone emits
  // nothing, and a state that changes and returns before the notice is handled goes unseen.
  void boardChanged() override {
    std::vector<std::pair<int, std::string>> now = states();
    if (now == m_last) return;
    // Stored before the emit, so that a slot which leads back here compares with the state being
    // announced and does not emit it a second time.
    m_last = std::move(now);
    emit m_status->stateChanged();
  }

 private:
  // The engine's state and each loop's, in the board's order, each with its
  // reason: a new reason is news, also when the state stays.
  static std::vector<std::pair<int, std::string>> states() {
    const BoardView view = StatusBoard::view();
    // The engine takes the first entry and the loops follow, so two loops give three entries. A
    // loop added or gone changes the length and therefore counts as a change as well.
    std::vector<std::pair<int, std::string>> states{{int(view.engine), view.engineReason}};
    for (const LoopView &loop : view.loops) states.emplace_back(int(loop.state), loop.lastReason);
    return states;
  }

  QuorvelStatus *const m_status;
  std::vector<std::pair<int, std::string>> m_last;
};

}  // namespace quorvel

namespace {

// Without a default case, a compiler that checks switches can point at a new enumerator left out.
// Stopped, and any value outside the enum, reaches the return at the end.
QuorvelStatus::State publicState(quorvel::EngineState state) {
  switch (state) {
    case quorvel::EngineState::Connecting: return QuorvelStatus::State::Connecting;
    case quorvel::EngineState::Running: return QuorvelStatus::State::Running;
    case quorvel::EngineState::Stopped: break;
  }
  return QuorvelStatus::State::Stopped;
}

QuorvelStatus::LoopState publicState(quorvel::LoopState state) {
  switch (state) {
    case quorvel::LoopState::Subscribing: return QuorvelStatus::LoopState::Subscribing;
    case quorvel::LoopState::Consuming: return QuorvelStatus::LoopState::Consuming;
    case quorvel::LoopState::WaitingForSubscriber: return QuorvelStatus::LoopState::WaitingForSubscriber;
    case quorvel::LoopState::BackingOff: return QuorvelStatus::LoopState::BackingOff;
    case quorvel::LoopState::Stopped: break;
  }
  return QuorvelStatus::LoopState::Stopped;
}

// The length is passed along, so a text with a zero byte inside is not cut short there.
QString text(const std::string &utf8) { return QString::fromUtf8(utf8.data(), int(utf8.size())); }

QuorvelStatus::Loop publicLoop(const quorvel::LoopView &view) {
  QuorvelStatus::Loop loop;
  loop.state = publicState(view.state);
  for (const std::string &topic : view.topics) loop.topics.append(text(topic));
  loop.rowsDelivered = view.rowsDelivered;
  loop.messagesCommitted = view.messagesCommitted;
  loop.consumersReplaced = view.consumersReplaced;
  loop.versionsLostToRetention = view.versionsLostToRetention;
  loop.lastReason = text(view.lastReason);
  loop.nextTry = view.nextTry;
  for (const quorvel::VgroupLag &lag : view.vgroups) loop.vgroups.append({text(lag.topic), lag.vgroup, lag.lag});
  return loop;
}

}  // namespace

QuorvelStatus::QuorvelStatus(QObject *parent)
    : QObject(parent), m_watch(std::make_unique<quorvel::StatusWatch>(this)) {}

// The watch leaves the board before the object goes, so no notice reaches it after.
QuorvelStatus::~QuorvelStatus() = default;

// Each getter asks the board anew, so state() followed by reason() can straddle a change;
// snapshotJson() takes both from one view.
QuorvelStatus::State QuorvelStatus::state() const { return publicState(quorvel::StatusBoard::view().engine); }

QString QuorvelStatus::reason() const { return text(quorvel::StatusBoard::view().engineReason); }

QVector<QuorvelStatus::Loop> QuorvelStatus::loops() const {
  QVector<Loop> loops;
  for (const quorvel::LoopView &view : quorvel::StatusBoard::view().loops) loops.append(publicLoop(view));
  return loops;
}

QString QuorvelStatus::stateName(State state) {
  switch (state) {
    case State::Connecting: return QStringLiteral("connecting");
    case State::Running: return QStringLiteral("running");
    case State::Stopped: break;
  }
  return QStringLiteral("stopped");
}

// snapshotJson() writes these words out as a loop's state, so changing one changes the JSON that
// its readers see.
QString QuorvelStatus::loopStateName(LoopState state) {
  switch (state) {
    case LoopState::Subscribing: return QStringLiteral("subscribing");
    case LoopState::Consuming: return QStringLiteral("consuming");
    case LoopState::WaitingForSubscriber: return QStringLiteral("waiting-for-subscriber");
    case LoopState::BackingOff: return QStringLiteral("backing-off");
    case LoopState::Stopped: break;
  }
  return QStringLiteral("stopped");
}

QString QuorvelStatus::snapshotJson() const {
  // One view serves the whole snapshot, so the engine's state, its reason and the loops belong to
  // the same reading.
  const quorvel::BoardView view = quorvel::StatusBoard::view();
  QJsonArray loops;
  for (const quorvel::LoopView &loopView : view.loops) {
    const Loop loop = publicLoop(loopView);
    QJsonArray vgroups;
    // An absent lag becomes JSON null while a lag of 0 stays 0, which keeps the two apart for the
    // reader.
    for (const Vgroup &vgroup : loop.vgroups)
      vgroups.append(QJsonObject{{QStringLiteral("topic"), vgroup.topic},
                                 {QStringLiteral("vgroup"), vgroup.vgroup},
                                 {QStringLiteral("lag"), vgroup.lag ? QJsonValue(double(*vgroup.lag)) : QJsonValue()}});
    // The counters go out as doubles, exact for whole numbers up to 2^53: 9007199254740993 would
    // come out as 9007199254740992. The loop's nextTry is not written.
    loops.append(QJsonObject{{QStringLiteral("state"), loopStateName(loop.state)},
                             {QStringLiteral("topics"), QJsonArray::fromStringList(loop.topics)},
                             {QStringLiteral("rowsDelivered"), double(loop.rowsDelivered)},
                             {QStringLiteral("messagesCommitted"), double(loop.messagesCommitted)},
                             {QStringLiteral("consumersReplaced"), double(loop.consumersReplaced)},
                             {QStringLiteral("lastReason"), loop.lastReason},
                             {QStringLiteral("versionsLostToRetention"), double(loop.versionsLostToRetention)},
                             {QStringLiteral("vgroups"), vgroups}});
  }
  // QJsonObject keeps its keys sorted, so the order given here does not show in the text: loops
  // comes first, then reason, then state.
  const QJsonObject snapshot{{QStringLiteral("state"), stateName(publicState(view.engine))},
                             {QStringLiteral("reason"), text(view.engineReason)},
                             {QStringLiteral("loops"), loops}};
  return QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact));
}

#include "ConnectionRetry.h"

#include "Backoff.h"
#include "Lingering.h"
#include "Log.h"
#include "LogText.h"
#include "StartSignal.h"
#include "StatusBoard.h"

#include <atomic>
#include <condition_variable>

namespace quorvel {

namespace {

QString milliseconds(std::chrono::milliseconds wait) { return QString::number(wait.count()); }

}  // namespace

QDebug operator<<(QDebug debug, const ConnectionSettings &settings) {
  debug << "host" << LoggedText(QString::fromStdString(settings.host), LoggedText::Form::Quoted) << "port"
        << settings.port << "user" << LoggedText(QString::fromStdString(settings.user), LoggedText::Form::Quoted);
  return debug;
}

ConnectOutcome connectWith(const ConnectionSettings &settings) {
  ConnectOutcome outcome;
  outcome.connection = adoptConnection(taos_connect(settings.host.c_str(), settings.user.c_str(),
                                                    settings.password.c_str(), settings.database.c_str(),
                                                    settings.port));
  if (!outcome.connection) {
    // Why, as the client library tells it on this thread until its next call.
    outcome.code = taos_errno(nullptr);
    const char *reason = taos_errstr(nullptr);
    outcome.reason = reason ? reason : "";
  }
  return outcome;
}

// What the retry's thread and its owner share. The phase tells the owner
// whether a cancel can wait for the thread (it waits between attempts, or
// has ended), must wait until the thread has become a loop or ended (it
// hands its connection over), or must let it go (it is inside the client
// library, for as long as the library takes; or it runs the engine's poll
// loop, until the loops are stopped).
struct ConnectionRetry::State {
  enum class Phase { Waiting, Connecting, HandingOver, Loop, Ended };

  std::mutex lock;
  std::condition_variable phaseChanged;
  Phase phase = Phase::Waiting;  // guarded by lock
  StopWait stop;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

  // Moves to `next` unless the retry is cancelled; false when it is.
  bool enter(Phase next) {
    std::lock_guard<std::mutex> guard(lock);
    if (stop.stopped()) return false;
    phase = next;
    phaseChanged.notify_all();
    return true;
  }
};

ConnectionRetry::~ConnectionRetry() { cancel(); }

void ConnectionRetry::begin(SettingsSource settings, Connected connected, ConnectOutcome failure) {
  auto state = std::make_shared<State>();
  StartSignal ready;
  std::thread thread([state, &ready, settings = std::move(settings), connected = std::move(connected),
                      last = std::move(failure)]() mutable {
    // The client library's per-thread state is made now, and begin() waits
    // for it, while no unloading can be under way: its first use takes the
    // dynamic loader's lock, which unloading holds while it joins this
    // thread (see PollLoop::run).
    (void)taos_errno(nullptr);
    (void)taos_errstr(nullptr);
    ready.set();
    Backoff backoff(kFirstConnectRetry, kLongestConnectRetry);
    int failures = 1;
    for (;;) {
      const std::chrono::milliseconds wait = backoff.next();
      if (state->stop.waitUnlessStopped(wait)) break;
      const ConnectionSettings attempt = settings();
      if (!state->enter(State::Phase::Connecting)) break;
      QUORVEL_DEBUG() << "connecting again, after" << failures << "failed attempts, to" << attempt;
      ConnectOutcome outcome = connectWith(attempt);
      if (!state->enter(outcome.connection ? State::Phase::HandingOver : State::Phase::Waiting)) {
        // Cancelled meanwhile, and let go by its owner: the connection (if
        // any) is closed here, and nothing else of the engine is touched.
        outcome.connection.reset();
        state->ended->store(true);
        return;
      }
      if (outcome.connection) {
        connected(std::move(outcome.connection), attempt, failures,
                  [&state] { return state->enter(State::Phase::Loop); });
        break;
      }
      ++failures;
      // The engine keeps connecting, now for this attempt's reason.
      StatusBoard::engineConnecting(outcome.reason);
      // A new reason (a server that is up now but refuses the login) is
      // worth a warning; the same one again only a detail.
      if (outcome.code != last.code)
        QUORVEL_WARNING() << "connecting again failed, now for another reason:" << loggedText(outcome.reason)
                          << QStringLiteral("(code 0x%1)").arg(uint32_t(outcome.code), 0, 16).toUtf8().constData()
                          << attempt << "- tried again in" << milliseconds(backoff.step()).toUtf8().constData()
                          << "ms at most";
      else
        QUORVEL_DEBUG() << "connecting again failed:" << loggedText(outcome.reason) << "- tried again in"
                        << milliseconds(backoff.step()).toUtf8().constData() << "ms at most";
      last = std::move(outcome);
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->phase = State::Phase::Ended;
    state->phaseChanged.notify_all();
    state->ended->store(true);
  });
  ready.wait();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    state.swap(m_state);
    thread.swap(m_thread);
  }
  // The retry that ran before, if any.
  end(std::move(state), std::move(thread));
}

bool ConnectionRetry::cancel() {
  std::shared_ptr<State> state;
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    state.swap(m_state);
    thread.swap(m_thread);
  }
  return end(std::move(state), std::move(thread));
}

bool ConnectionRetry::end(std::shared_ptr<State> state, std::thread thread) {
  if (!state) return false;
  State::Phase phase;
  {
    std::unique_lock<std::mutex> guard(state->lock);
    state->stop.stop();
    // A connection being handed over becomes the engine's loop, or the
    // thread ends (a loop that sees the cancel first leaves at once).
    state->phaseChanged.wait(guard, [&state] { return state->phase != State::Phase::HandingOver; });
    phase = state->phase;
  }
  if (phase == State::Phase::Connecting) {
    // Left to Lingering as a consumer's slow close is: joined before the
    // module is unmapped, or kept loaded for at the application's end.
    QUORVEL_DEBUG() << "the connection retry ends while the client library still connects; that attempt finishes in "
                       "the background and its connection, if any, is closed";
    Lingering::adoptClose(BackgroundClose{std::move(thread), state->ended});
  } else if (phase == State::Phase::Loop) {
    // The thread runs the engine's poll loop, which the engine stops next
    // (this may be that loop itself, from a receiver): it ends then.
    Lingering::adoptClose(BackgroundClose{std::move(thread), state->ended});
  } else {
    thread.join();
  }
  return true;
}

}  // namespace quorvel

#include "Records.h"

#include "Configuration.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <unordered_map>

namespace standin {
namespace {

// The journal keeps at most this many entries, so a long run that forgot to
// switch it off does not eat the machine's memory.
constexpr size_t kJournalLimit = 1000000;

// A rule lets `after` calls pass, then fails `times` calls; a negative `times` never runs out.
// With after 2 and times 1, the first two calls pass, the third fails and the fourth passes.
struct FailureRule {
  int32_t code;
  std::string text;
  int after;
  int times;
};

struct Records {
  std::mutex lock;
  // Atomic so that record() can return without taking the lock when the journal is off.
  std::atomic<bool> journalOn{true};
  std::vector<JournalEntry> journal;
  std::map<std::string, FailureRule> failures;
  std::map<std::string, std::chrono::milliseconds> delays;
  // Error texts handed out by errorText(); entries are never erased, so the
  // pointers stay valid for the life of the process.
  std::map<int32_t, std::string> customTexts;
  // The kind each handle was added as. addLive and removeLive change this map and `counts` under
  // one lock, to keep them in step.
  std::unordered_map<const void *, HandleKind> live;
  std::set<const void *> stranded;  // live consumers that a close could not free
  LiveCounts counts;
  std::chrono::steady_clock::time_point outageEnd{};
  std::atomic<long> polls{0};
  std::atomic<long> failedPolls{0};
};

Records &records() {
  static Records *instance = new Records;  // never destroyed: handles may be released during exit
  return *instance;
}

// Returns a reference into `counts`, so the caller must hold the lock while it changes the number.
int &counterFor(LiveCounts &counts, HandleKind kind) {
  switch (kind) {
    case HandleKind::Connection: return counts.connections;
    case HandleKind::Configuration: return counts.configurations;
    case HandleKind::List: return counts.lists;
    case HandleKind::Consumer: return counts.consumers;
    case HandleKind::Result: break;
  }
  return counts.results;
}

// Each thread sees only its own last error, so no lock is needed; resetRecords() leaves it as it
// is.
thread_local int32_t t_errorCode = 0;
thread_local std::string t_errorText = "success";

}  // namespace

void record(const char *call, std::vector<std::string> args) {
  Records &r = records();
  if (!r.journalOn.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> guard(r.lock);
  // A full journal drops the new entries and keeps the oldest.
  if (r.journal.size() < kJournalLimit) r.journal.push_back({call, std::move(args)});
}

namespace {

const char *callName(Call call) {
  switch (call) {
    case Call::TaosConnect: return "taos_connect";
    case Call::TaosQuery: return "taos_query";
    case Call::TmqConsumerNew: return "tmq_consumer_new";
    case Call::TmqListNew: return "tmq_list_new";
    case Call::TmqListAppend: return "tmq_list_append";
    case Call::TmqSubscribe: return "tmq_subscribe";
    case Call::TmqConsumerPoll: return "tmq_consumer_poll";
    case Call::TmqConsumerClose: break;
  }
  return "tmq_consumer_close";
}

// The prefix keeps keys apart from call names in the rule map. Setting and looking up a rule both
// come through here, so they agree on the name.
std::string configPoint(const std::string &key) { return "tmq_conf_set:" + configKeyOf(key); }

void applyDelay(const std::string &point) {
  std::chrono::milliseconds delay{0};
  {
    Records &r = records();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.delays.find(point);
    if (it != r.delays.end()) delay = it->second;
  }
  // The sleep comes after the lock is released; otherwise every other thread that needs the
  // records would wait out the delay too.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
}

std::optional<Failure> failureFor(const std::string &point) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.failures.find(point);
  if (it == r.failures.end()) return std::nullopt;
  FailureRule &rule = it->second;
  if (rule.after > 0) {
    --rule.after;
    return std::nullopt;
  }
  // A used-up rule stays in the map and does nothing until it is replaced or cleared.
  if (rule.times == 0) return std::nullopt;
  if (rule.times > 0) --rule.times;
  return Failure{rule.code, rule.text};
}

void setFailure(const std::string &point, int32_t code, const std::string &text, int after, int times) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  // A second rule for the same point replaces the first, with its counts starting afresh.
  r.failures[point] = FailureRule{code, text, after, times};
  // The text is kept apart from the rule, so errorText() still gives it after the rule is used up
  // or cleared.
  if (!text.empty()) r.customTexts[code] = text;
}

}  // namespace

std::optional<Failure> intercept(Call call) {
  applyDelay(callName(call));
  return failureFor(callName(call));
}

// There is no delay for keys: delayCalls() takes only a Call.
std::optional<Failure> configFailureFor(const std::string &key) { return failureFor(configPoint(key)); }

void delayCalls(Call call, std::chrono::milliseconds delay) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.delays[callName(call)] = delay;
}

std::string Failure::reported() const { return text.empty() ? std::string(errorText(code)) : text; }

const char *knownErrorText(int32_t code) {
  Records &r = records();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.customTexts.find(code);
    if (it != r.customTexts.end()) return it->second.c_str();
  }
  switch (code) {
    case 0: return "success";
    case kCodeFailed: return "fail";
    case kCodeConnectionRefused: return "Unable to establish connection";
    case kCodeInvalidParameter: return "Invalid parameters";
    case kCodeInvalidPassLength: return "Invalid password length";
    case kCodeInvalidUser: return "Invalid user";
    case kCodeTopicNotExist: return "Topic not exist";
    case kCodeConsumerNotExist: return "Consumer not exist";
    // The 3.0 generation's number for it; later ones gave it to another error.
    case kCodeConsumerNotExist30:
      return clientGeneration() == ClientGeneration::V3_0 ? "Consumer not exist" : nullptr;
    case kCodeConsumerNotReady: return "Consumer not ready";
    case kCodeInvalidStatus: return "Invalid status, please subscribe topic first";
    case kCodeNoCommitted: return "No committed info";
    case kCodeInvalidMessage: return "Invalid message";
    case kCodeVgroupNotOwned: return "VgId does not belong to this consumer";
    case kCodeTopicNotOwned: return "Topic does not belong to this consumer";
    case kCodeOffsetOutOfRange: return "Offset out of range";
    case kCodeSnapshotOffset: return "Can not operate in snapshot mode";
    case kCodeNeedInitialized: return "Assignment or poll interface need to be called first";
    case kCodeFetchTimeout: return "Fetch timeout";
    case kCodeNoOffsetToReset: return "No committed offset and auto.offset.reset is none";
    case kCodeVnodeNotLeader: return "Sync not leader";
    case kCodeVnodeInvalidVgroup: return "Invalid vgroup ID";
    case kCodeAuthFailure: return "Authentication failure";
    case kCodeDatabaseNotExist: return "Database not exist";
    default: return nullptr;
  }
}

const char *errorText(int32_t code) {
  const char *text = knownErrorText(code);
  return text ? text : "Unknown error";
}

void startOutage(std::chrono::milliseconds duration) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  // A later call replaces the end instead of adding to it, so it can also shorten an outage; a
  // duration of zero ends it. The steady clock keeps changes of the system time out of it.
  r.outageEnd = std::chrono::steady_clock::now() + duration;
}

bool inOutage() {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  return std::chrono::steady_clock::now() < r.outageEnd;
}

void failCall(Call call, int32_t code, const std::string &text, int after, int times) {
  setFailure(callName(call), code, text, after, times);
}

bool failConfigKey(const std::string &key, tmq_conf_res_t result, int after, int times) {
  // Checked first, because a rule for a mistyped key would never match and the test would not
  // notice.
  if (!isConfigKey(key)) {
    std::fprintf(stderr, "stand-in: failConfigKey: the configuration has no key \"%s\"; nothing was switched\n",
                 key.c_str());
    return false;
  }
  // The empty text means that no custom error text is stored for this result's number.
  setFailure(configPoint(key), result, {}, after, times);
  return true;
}

void clearFailures() {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  // Delays and custom error texts stay; resetRecords() clears the delays as well.
  r.failures.clear();
}

void addLive(const void *handle, HandleKind kind) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  // A handle must not be added again while it is live: the map would still hold one entry, but the
  // counter would rise twice.
  r.live[handle] = kind;
  ++counterFor(r.counts, kind);
}

bool removeLive(const void *handle, HandleKind kind) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.live.find(handle);
  // A release as the wrong kind counts as bad as well, and leaves the handle live. A second
  // release of the same handle finds no entry and ends here too.
  if (it == r.live.end() || it->second != kind) {
    ++r.counts.badReleases;
    return false;
  }
  r.live.erase(it);
  --counterFor(r.counts, kind);
  return true;
}

void markStranded(const void *handle) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  // insert() reports true only the first time, so closing the same consumer repeatedly counts
  // once.
  if (r.live.count(handle) && r.stranded.insert(handle).second) ++r.counts.strandedConsumers;
}

bool isLive(const void *handle, HandleKind kind) {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.live.find(handle);
  return it != r.live.end() && it->second == kind;
}

void setThreadError(int32_t code, const std::string &text) {
  t_errorCode = code;
  t_errorText = text;
}

int32_t failedWith(int32_t code, const std::string &text) {
  setThreadError(code, text.empty() ? errorText(code) : text);
  return code;
}

int32_t threadErrorCode() { return t_errorCode; }
// The pointer is good until this thread next sets its error.
const char *threadErrorText() { return t_errorText.c_str(); }

std::string pointerText(const void *p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", p);
  return buffer;
}


std::vector<JournalEntry> journal() {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.journal;
}

std::vector<JournalEntry> journal(const std::string &call) {
  std::vector<JournalEntry> matching;
  // journal() returns a copy made under the lock, so moving entries out of it leaves the stored
  // journal whole.
  for (JournalEntry &entry : journal())
    if (entry.call == call) matching.push_back(std::move(entry));
  return matching;
}

void clearJournal() {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.journal.clear();
}

void enableJournal(bool on) { records().journalOn.store(on); }

bool journaling() { return records().journalOn.load(std::memory_order_relaxed); }

void countPoll(bool failed) {
  Records &r = records();
  // The two counters change separately, so pollCounts() may see a failed poll before its failure
  // is counted.
  r.polls.fetch_add(1, std::memory_order_relaxed);
  if (failed) r.failedPolls.fetch_add(1, std::memory_order_relaxed);
}

PollCounts pollCounts() {
  Records &r = records();
  return PollCounts{r.polls.load(), r.failedPolls.load()};
}

LiveCounts liveCounts() {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.counts;
}

void resetRecords() {
  Records &r = records();
  std::lock_guard<std::mutex> guard(r.lock);
  r.journal.clear();
  r.failures.clear();
  r.delays.clear();
  // Only this count is zeroed. The others describe handles that may still be live, and zeroing
  // them would send them below zero when those handles are released.
  r.counts.badReleases = 0;
  r.journalOn = true;
  r.outageEnd = {};
  r.polls = 0;
  r.failedPolls = 0;
}

}  // namespace standin

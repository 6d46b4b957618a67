// How fast rows become JSON texts: the module's writer (through msgProcess)
// against the Qt path it replaced, RapidJSON's writer and the floor of
// copying known bytes, on each kind of row; the module's number writer
// against std::to_chars; then the whole pipeline from the stand-in's broker
// to a receiver of sigEvent, through one poll loop and several, and its
// memory.
#include "NumberSets.h"
#include "NumberText.h"
#include "Pipeline.h"
#include "RowFixtures.h"
#include "RowPaths.h"
#include "StatusCost.h"
#include "TDengine.h"
#include "taos_standin.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <sched.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Every allocation of the process is counted while allocationsPerRow
// counts, so that the benchmark can say how many a row costs on each path.
// Otherwise the count is left alone: the poll loops of the pipeline, side by
// side, would all write to it.
struct AllocationCount {
  std::atomic<bool> counting{false};
  std::atomic<long long> made{0};
} g_allocations;

void *operator new(std::size_t size) {
  if (g_allocations.counting.load(std::memory_order_relaxed)) ++g_allocations.made;
  if (void *memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer takes it), so that every
// allocation that the deletes below free came from malloc.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  if (g_allocations.counting.load(std::memory_order_relaxed)) ++g_allocations.made;
  return std::malloc(size ? size : 1);
}
void operator delete(void *memory) noexcept { std::free(memory); }
void operator delete(void *memory, std::size_t) noexcept { std::free(memory); }

namespace {

constexpr int kRowsPerMessage = 2000;

// Counts the rows handed to it, as a host's cheapest subscriber would.
class CountingSubscriber : public EventSubInterface {
 public:
  void SubCB(std::string, std::string msg) override { bytes += msg.size(); }
  size_t bytes = 0;
};

// Runs `convert` over a fresh message of the row kind per iteration; only the
// conversion is timed.
template <typename Convert>
void measure(benchmark::State &state, const standin::Message &message, Convert convert) {
  for (auto _ : state) {
    state.PauseTiming();
    TAOS_RES *msg = standin::makeMessage("bench", message);
    state.ResumeTiming();
    benchmark::DoNotOptimize(convert(msg));
    state.PauseTiming();
    taos_free_result(msg);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kRowsPerMessage);
}

std::vector<std::string> moduleTexts(const standin::Message &message) {
  struct Collector : EventSubInterface {
    void SubCB(std::string, std::string msg) override { texts.push_back(std::move(msg)); }
    std::vector<std::string> texts;
  } collector;
  TDengine engine(nullptr);
  engine.subscribe(QStringLiteral("bench"), &collector);
  TAOS_RES *msg = standin::makeMessage("bench", message);
  engine.msgProcess(msg);
  taos_free_result(msg);
  return collector.texts;
}

// Runs the paths that `names` names in turns within each iteration, the
// order rotating, so that a shared machine whose speed drifts from second
// to second, and the state of the heap and caches that each path leaves,
// meet them alike. `turn(path)` runs one path once and returns the
// nanoseconds of its timed part; each path's nanoseconds per unit (of
// `unitsPerTurn` a turn) become the counter `<name>_ns_per_<unit>`.
template <size_t Paths, typename Turn>
void runInTurns(benchmark::State &state, const char *const (&names)[Paths], size_t unitsPerTurn, const char *unit,
                Turn turn) {
  double nanoseconds[Paths] = {};
  int64_t turns = 0;
  for (auto _ : state) {
    for (size_t pass = 0; pass < Paths; ++pass) {
      const size_t path = (pass + size_t(turns)) % Paths;
      nanoseconds[path] += turn(path);
    }
    ++turns;
  }
  const double unitsDone = double(turns) * double(unitsPerTurn);
  for (size_t path = 0; path < Paths; ++path)
    state.counters[std::string(names[path]) + "_ns_per_" + unit] = nanoseconds[path] / unitsDone;
  state.SetItemsProcessed(int64_t(unitsDone) * int64_t(Paths));
}

// The ways of converting that `convert(path, msg)` names, in turns (see
// runInTurns), each on fresh messages of `messages`; only the conversions
// are timed, and the counters are per row (of `rowsPerTurn` a turn).
template <size_t Paths, typename Convert>
void measureInTurns(benchmark::State &state, const std::vector<standin::Message> &messages, size_t rowsPerTurn,
                    const char *const (&names)[Paths], Convert convert) {
  std::vector<TAOS_RES *> handles(messages.size());
  size_t done = 0;
  runInTurns(state, names, rowsPerTurn, "row", [&](size_t path) {
    state.PauseTiming();
    for (size_t i = 0; i < messages.size(); ++i) handles[i] = standin::makeMessage("bench", messages[i]);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (TAOS_RES *msg : handles) done += convert(path, msg);
    const double nanoseconds = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    for (TAOS_RES *msg : handles) taos_free_result(msg);
    state.ResumeTiming();
    return nanoseconds;
  });
  benchmark::DoNotOptimize(done);
}

// The paths that the targets compare, timed in turns; the summary's ratios
// come from these.
const char *const kPathsInTurn[] = {"qt", "module", "rapidjson", "floor"};

void registerRowBenchmarks() {
  for (const fixtures::RowKind &kind : fixtures::rowKinds()) {
    const standin::Message message{kind.rows(kRowsPerMessage)};
    benchmark::RegisterBenchmark((std::string(kind.name) + "/paths-in-turn").c_str(), [message](benchmark::State &state) {
      paths::FloorPath floor(moduleTexts(message));  // before the engine: see registerOneRowBenchmarks
      TDengine engine(nullptr);                      // an empty registry: texts are made and dropped
      paths::RapidJsonPath rapid;
      measureInTurns(state, {message}, kRowsPerMessage, kPathsInTurn, [&](size_t path, TAOS_RES *msg) -> size_t {
        switch (path) {
          case 0: return paths::qtReference(msg);
          case 1: return size_t(engine.msgProcess(msg));
          case 2: return rapid.run(msg);
          default: return floor.run(msg);
        }
      });
    });
    // With a subscriber, timed on its own: an engine that subscribes takes
    // the registry that the engine of the paths in turn leaves empty.
    benchmark::RegisterBenchmark((std::string(kind.name) + "/module+subscriber").c_str(),
                                 [message](benchmark::State &state) {
                                   TDengine engine(nullptr);
                                   CountingSubscriber counter;
                                   engine.subscribe(QStringLiteral("bench"), &counter);
                                   measure(state, message, [&](TAOS_RES *msg) {
                                     engine.msgProcess(msg);
                                     return counter.bytes;
                                   });
                                 });
  }
}

// A live topic delivers a message per poll with whatever rows came since the
// last one, often a single row: kRowsPerMessage one-row messages through
// msgProcess, against the same meter rows in one message (meter's paths in
// turn). The module and the floor take the one-row messages in turns too:
// the stand-in's cost per message moves a lot with what ran before.
void registerOneRowBenchmarks() {
  const standin::Block rows = fixtures::meterRows(kRowsPerMessage);
  std::vector<standin::Message> messages;
  for (const auto &row : rows.rows) messages.push_back({standin::Block{rows.fields, {row}}});
  benchmark::RegisterBenchmark("meter/one-row-messages", [messages, rows](benchmark::State &state) {
    // The floor's texts first: making them registers a subscriber that the
    // engine made next clears again.
    paths::FloorPath floor(moduleTexts(standin::Message{rows}));
    TDengine engine(nullptr);  // an empty registry: texts are made and dropped
    static const char *const kNames[] = {"module", "floor"};
    measureInTurns(state, messages, messages.size(), kNames, [&](size_t path, TAOS_RES *msg) {
      return path == 0 ? size_t(engine.msgProcess(msg)) : floor.run(msg);
    });
  });
}

// The module's number writer against std::to_chars' shortest form, value by
// value, on each set of doubles, in turns (see runInTurns).
const char *const kNumberPaths[] = {"module", "to_chars"};

void registerNumberBenchmarks() {
  for (const numbers::ValueSet &set : numbers::valueSets()) {
    benchmark::RegisterBenchmark((std::string("numbers/") + set.name).c_str(), [set](benchmark::State &state) {
      const std::vector<double> values = set.values();
      char text[quorvel::json::kMaxNumberLength];
      size_t bytes = 0;
      runInTurns(state, kNumberPaths, values.size(), "value", [&](size_t path) {
        const auto start = std::chrono::steady_clock::now();
        if (path == 0) {
          for (double value : values) bytes += size_t(quorvel::json::writeNumber(text, value) - text);
        } else {
          for (double value : values) bytes += size_t(std::to_chars(text, text + sizeof text, value).ptr - text);
        }
        benchmark::ClobberMemory();
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
      });
      benchmark::DoNotOptimize(bytes);
    });
  }
}

// The targets of the summary: checks a ratio against its target and keeps
// the misses for the summary's last line.
class Targets {
 public:
  enum class Bound { AtLeast, AtMost };

  void check(const std::string &what, const char *ratio, double value, Bound bound, double target,
             const std::string &note = {}) {
    if (bound == Bound::AtLeast ? value >= target : value <= target) return;
    char text[160];
    std::snprintf(text, sizeof text, "%s %s %.3fx (target %s %.1fx%s%s)", what.c_str(), ratio, value,
                  bound == Bound::AtLeast ? ">=" : "<=", target, note.empty() ? "" : "; ", note.c_str());
    m_missed.push_back(text);
  }

  void print() const {
    std::printf("targets (floor/mod <= 1.5x, one-row messages <= 1.3x, module/qt >= 20x where floor/qt >= 30x, "
                "mod/rapid >= 2x where floor/rapid >= 3x, module/to_chars <= 0.6x): %s\n",
                m_missed.empty() ? "all met" : "missed:");
    for (const std::string &miss : m_missed) std::printf("  %s\n", miss.c_str());
  }

 private:
  std::vector<std::string> m_missed;
};

// Prints the usual table and keeps each run's rates and nanoseconds per
// unit for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      for (const auto &[counter, value] : run.counters)
        if (counter.find("_ns_per_") != std::string::npos) keep(run, run.run_name.str() + "/" + counter, value);
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) keep(run, run.run_name.str(), it->second);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The summary: each row kind's rate on every path and its ratios, with
  // how far the floor lets the ratios against Qt and RapidJSON go; what a
  // one-row message costs against a row of a 2000-row message, both above
  // the floor; the number writer against std::to_chars; then the targets
  // that a ratio misses.
  void printRatios() const {
    Targets targets;
    const auto applies = [](bool yes) { return yes ? "yes" : "no"; };
    std::printf("\nsummary: rows per second (millions; all but +subscr taken in turn) and ratios, one thread\n");
    std::printf("%-11s %7s %7s %7s %9s %7s  %9s %8s %5s  %9s %11s %4s  %9s\n", "row", "qt", "module", "+subscr",
                "rapidjson", "floor", "module/qt", "floor/qt", ">=20x", "mod/rapid", "floor/rapid", ">=2x",
                "floor/mod");
    double meterModule = 0, meterFloor = 0;  // rows per second, for the one-row messages
    for (const fixtures::RowKind &kind : fixtures::rowKinds()) {
      // qt, module, +subscr, rapidjson, floor: all but +subscr from the
      // paths in turn.
      double rate[5] = {};
      const int column[4] = {0, 1, 3, 4};
      for (int i = 0; i < 4; ++i) {
        const double ns = valueOf(std::string(kind.name) + "/paths-in-turn/" + kPathsInTurn[i] + "_ns_per_row");
        if (ns > 0) rate[column[i]] = 1e9 / ns;
      }
      rate[2] = valueOf(std::string(kind.name) + "/module+subscriber");
      if (std::string(kind.name) == "meter") {
        meterModule = rate[1];
        meterFloor = rate[4];
      }
      if (rate[0] == 0 || rate[1] == 0 || rate[3] == 0 || rate[4] == 0) continue;
      const double moduleQt = rate[1] / rate[0], floorQt = rate[4] / rate[0];
      const double moduleRapid = rate[1] / rate[3], floorRapid = rate[4] / rate[3];
      const double floorModule = rate[4] / rate[1];
      const bool qtTarget = floorQt >= 30, rapidTarget = floorRapid >= 3;
      std::printf("%-11s %7.2f %7.2f %7.2f %9.2f %7.2f  %8.1fx %7.1fx %5s  %8.2fx %10.2fx %4s  %8.2fx   "
                  "(%.0f ns/row module, %.0f floor, %.0f qt)\n",
                  kind.name, rate[0] / 1e6, rate[1] / 1e6, rate[2] / 1e6, rate[3] / 1e6, rate[4] / 1e6, moduleQt,
                  floorQt, applies(qtTarget), moduleRapid, floorRapid, applies(rapidTarget), floorModule,
                  1e9 / rate[1], 1e9 / rate[4], 1e9 / rate[0]);
      char floorNote[48];
      if (qtTarget) {
        std::snprintf(floorNote, sizeof floorNote, "floor/qt %.1fx", floorQt);
        targets.check(kind.name, "module/qt", moduleQt, Targets::Bound::AtLeast, 20, floorNote);
      }
      if (rapidTarget) {
        std::snprintf(floorNote, sizeof floorNote, "floor/rapid %.2fx", floorRapid);
        targets.check(kind.name, "mod/rapid", moduleRapid, Targets::Bound::AtLeast, 2, floorNote);
      }
      targets.check(kind.name, "floor/mod", floorModule, Targets::Bound::AtMost, 1.5);
    }
    std::printf("floor/qt and floor/rapid: the ratios that a writer as fast as the floor would reach, the most that "
                "any writer can here; >=20x and >=2x: whether module/qt >= 20x (where floor/qt >= 30x) and "
                "mod/rapid >= 2x (where floor/rapid >= 3x) apply\n");
    const double oneRow = valueOf("meter/one-row-messages/module_ns_per_row");
    const double oneRowFloor = valueOf("meter/one-row-messages/floor_ns_per_row");
    const double inMessage = meterModule, inMessageFloor = meterFloor;
    if (oneRow > 0 && oneRowFloor > 0 && inMessage > 0 && inMessageFloor > 0) {
      const double oneRowAbove = oneRow - oneRowFloor, rowAbove = 1e9 / inMessage - 1e9 / inMessageFloor;
      std::printf("one-row messages: %.0f ns/row (floor %.0f) against %.0f ns/row (floor %.0f) in a %d-row message: "
                  "%.2fx above the floor\n",
                  oneRow, oneRowFloor, 1e9 / inMessage, 1e9 / inMessageFloor, kRowsPerMessage,
                  rowAbove > 0 ? oneRowAbove / rowAbove : 0.0);
      if (rowAbove > 0)
        targets.check("one-row messages", "above the floor", oneRowAbove / rowAbove, Targets::Bound::AtMost, 1.3);
    }
    printNumbers(targets);
    targets.print();
  }

 private:
  // The number writer against std::to_chars, per value set.
  void printNumbers(Targets &targets) const {
    bool header = false;
    for (const numbers::ValueSet &set : numbers::valueSets()) {
      const std::string name = std::string("numbers/") + set.name + "/";
      const double module = valueOf(name + kNumberPaths[0] + "_ns_per_value");
      const double toChars = valueOf(name + kNumberPaths[1] + "_ns_per_value");
      if (module == 0 || toChars == 0) continue;
      if (!header) {
        std::printf("\nnumbers: ns per value, the module's writeNumber against std::to_chars' shortest form, "
                    "taken in turn, %zu values a set\n",
                    numbers::kValuesPerSet);
        std::printf("%-11s %7s %9s %16s\n", "set", "module", "to_chars", "module/to_chars");
        header = true;
      }
      std::printf("%-11s %7.1f %9.1f %15.2fx\n", set.name, module, toChars, module / toChars);
      targets.check(std::string("numbers ") + set.name, "module/to_chars", module / toChars, Targets::Bound::AtMost,
                    0.6);
    }
  }

  // With repetitions the median stands for the benchmark.
  void keep(const Run &run, const std::string &key, double value) {
    if (run.run_type == Run::RT_Iteration) m_value.emplace(key, value);
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") m_value[key] = value;
  }

  double valueOf(const std::string &name) const {
    auto it = m_value.find(name);
    return it == m_value.end() ? 0 : it->second;
  }

  std::map<std::string, double> m_value;
};

// Allocations per row while converting one message, without making it.
template <typename Convert>
double allocationsPerRow(const standin::Message &message, Convert convert) {
  TAOS_RES *msg = standin::makeMessage("bench", message);
  g_allocations.made = 0;
  g_allocations.counting = true;
  convert(msg);
  g_allocations.counting = false;
  const long long made = g_allocations.made.load();
  taos_free_result(msg);
  return double(made) / kRowsPerMessage;
}

void printAllocations() {
  std::printf("\nallocations per row (the module's one is the text handed to the subscriber)\n");
  std::printf("%-11s %8s %8s %8s %9s\n", "row", "qt", "module", "+subscr", "rapidjson");
  for (const fixtures::RowKind &kind : fixtures::rowKinds()) {
    const standin::Message message{kind.rows(kRowsPerMessage)};
    TDengine engine(nullptr);
    const double module = allocationsPerRow(message, [&](TAOS_RES *msg) { engine.msgProcess(msg); });
    CountingSubscriber counter;
    engine.subscribe(QStringLiteral("bench"), &counter);
    const double subscribed = allocationsPerRow(message, [&](TAOS_RES *msg) { engine.msgProcess(msg); });
    paths::RapidJsonPath rapid;
    const double rapidjson = allocationsPerRow(message, [&](TAOS_RES *msg) { rapid.run(msg); });
    const double qt = allocationsPerRow(message, paths::qtReference);
    std::printf("%-11s %8.2f %8.2f %8.2f %9.2f\n", kind.name, qt, module, subscribed, rapidjson);
  }
}

double mebibytes(long bytes) { return double(bytes) / 1048576; }

// The three roads to a receiver in one run, so that the ratios compare rows
// at the machine's speed of the moment.
void runPipeline(int messages) {
  const standin::Message message{fixtures::meterRows(1000)};
  std::printf("\npipeline: meter rows from the stand-in's broker through the poll loop to sigEvent\n");
  const pipeline::Figures direct = pipeline::run(message, messages, pipeline::Receiver::Direct);
  std::printf("  direct receiver (poll thread): %zu rows, %.2f million rows/s\n", direct.rows,
              direct.rowsPerSecond / 1e6);
  if (direct.residentAfterFirstMillion)
    std::printf("  resident memory after 1 million rows: %.1f MiB; after %zu rows: %.1f MiB (growth %+.1f MiB)\n",
                mebibytes(direct.residentAfterFirstMillion), direct.rows, mebibytes(direct.residentAtEnd),
                mebibytes(direct.residentAtEnd - direct.residentAfterFirstMillion));
  const pipeline::Figures queued = pipeline::run(message, std::max(1, messages / 20), pipeline::Receiver::Queued);
  std::printf("  queued receiver (main thread's event loop, an event a row): %zu rows, %.2f million rows/s, "
              "%.2fx direct\n",
              queued.rows, queued.rowsPerSecond / 1e6, queued.rowsPerSecond / direct.rowsPerSecond);
  const pipeline::Figures buffered = pipeline::run(message, messages, pipeline::Receiver::Buffered);
  const double ratio = buffered.rowsPerSecond / direct.rowsPerSecond;
  std::printf("  buffered receiver (main thread, take() of up to %d rows until empty on rowsReady): %zu rows, "
              "%.2f million rows/s, %.2fx direct (target >= 0.50x: %s)\n",
              QuorvelRowBuffer::kDefaultCapacity, buffered.rows, buffered.rowsPerSecond / 1e6, ratio,
              ratio >= 0.5 ? "met" : "missed");
  std::printf("    %zu rowsReady, %zu takes with rows, %.1f rows a take\n", buffered.wakeUps, buffered.batches,
              buffered.batches ? double(buffered.rows) / double(buffered.batches) : 0.0);
}

// The pipeline's rows with a status object watching and without, in
// messages of 1000 rows and of one: the cost of watching is per message.
void runStatusCost(int messages) {
  std::printf("\nstatus object: the pipeline to a direct receiver without and with a QuorvelStatus watching\n");
  pipeline::runStatusCost(messages, 1000, 5);
  std::fflush(stdout);
  pipeline::runStatusCost(messages * 20, 1, 5);
}

// 1, 2, 4 and 8 poll loops over as many topics, the pipeline's rows shared
// among them: rows per second in all and per loop, through the agent's
// sigEvent to a receiver connected directly, and to a subscriber that the
// engine calls without a Qt signal between. With fewer cores than loops the
// loops share them, and the figures show it.
void runScaling(int messages) {
  const standin::Message message{fixtures::meterRows(1000)};
  cpu_set_t allowed;
  const int usable = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  std::printf("\nscaling: the pipeline's meter rows through several poll loops at once, over as many topics of as "
              "many vgroups (each loop reads one vgroup of every topic); %u cores, %d of them for this process\n",
              std::thread::hardware_concurrency(), usable);
  std::printf("  %5s %10s  %-29s  %-29s\n", "", "", "sigEvent, connected directly", "subscriber (EventSubInterface)");
  std::printf("  %5s %10s  %16s %12s  %16s %12s\n", "loops", "rows", "million rows/s", "per loop", "million rows/s",
              "per loop");
  for (int loops : {1, 2, 4, 8}) {
    const int messagesPerVgroup = std::max(1, messages / (loops * loops));
    const pipeline::Figures signal = pipeline::runLoops(message, messagesPerVgroup, loops, pipeline::Road::Signal);
    const pipeline::Figures subscriber =
        pipeline::runLoops(message, messagesPerVgroup, loops, pipeline::Road::Subscriber);
    std::printf("  %5d %10zu  %16.2f %12.2f  %16.2f %12.2f%s\n", loops, signal.rows, signal.rowsPerSecond / 1e6,
                signal.rowsPerSecond / 1e6 / loops, subscriber.rowsPerSecond / 1e6,
                subscriber.rowsPerSecond / 1e6 / loops, usable && usable < loops ? "   (more loops than cores)" : "");
    std::fflush(stdout);
  }
}

// A receiver on the main thread that takes 20 us a row, with three million
// rows (or the pipeline's length, if shorter) waiting in the topic: what the
// rows that wait for it hold in memory, queued and buffered.
void runSlowReceiver(int messages) {
  const standin::Message message{fixtures::meterRows(1000)};
  const auto perRow = std::chrono::microseconds(20);
  const auto limit = std::chrono::seconds(7);
  const int slowMessages = std::min(messages, 3000);
  std::printf("\nslow receiver: %lld us a row on the main thread, %d000 rows waiting in the topic, "
              "for at most %lld s\n",
              static_cast<long long>(perRow.count()), slowMessages, static_cast<long long>(limit.count()));
  const auto print = [](const char *name, const pipeline::SlowFigures &figures) {
    std::printf("  %-8s %zu rows handled, %zu emitted by the module, in %.1f s; resident memory %.1f MiB before "
                "consumption (the stand-in's log and the process), peak %.1f MiB: %+.1f MiB for the waiting rows\n",
                name, figures.handled, figures.emitted, figures.seconds, mebibytes(figures.residentBefore),
                mebibytes(figures.residentPeak), mebibytes(figures.residentPeak - figures.residentBefore));
  };
  // The buffered one first: the million events that the queued one leaves
  // fragment the heap, which then stays larger than before.
  print("buffered", pipeline::runSlow(message, slowMessages, pipeline::Receiver::Buffered, perRow, limit));
  std::fflush(stdout);
  print("queued", pipeline::runSlow(message, slowMessages, pipeline::Receiver::Queued, perRow, limit));
}

}  // namespace

int main(int argc, char **argv) {
  // Unless told otherwise, every benchmark runs five times in random order
  // and its median counts, so that a noisy moment of a shared machine does
  // not decide a ratio.
  std::vector<char *> arguments(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i) repetitionsGiven |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  char repetitions[] = "--benchmark_repetitions=5";
  char interleaving[] = "--benchmark_enable_random_interleaving=true";
  char aggregatesOnly[] = "--benchmark_report_aggregates_only=true";
  if (!repetitionsGiven) arguments.insert(arguments.begin() + 1, {repetitions, interleaving, aggregatesOnly});
  argc = int(arguments.size());
  arguments.push_back(nullptr);
  argv = arguments.data();
  benchmark::Initialize(&argc, argv);
  QCoreApplication app(argc, argv);
  // QUORVEL_PIPELINE_MESSAGES sets the pipeline's length (of 1000 rows each);
  // the default makes ten million rows.
  const int messages = qEnvironmentVariableIsSet("QUORVEL_PIPELINE_MESSAGES")
                           ? qEnvironmentVariableIntValue("QUORVEL_PIPELINE_MESSAGES")
                           : 10000;
  standin::enableJournal(false);
  // QUORVEL_BENCH_STATUS_ONLY runs only what a status object costs.
  if (qEnvironmentVariableIsSet("QUORVEL_BENCH_STATUS_ONLY")) {
    runStatusCost(messages);
    return 0;
  }
  registerRowBenchmarks();
  registerOneRowBenchmarks();
  registerNumberBenchmarks();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  printAllocations();
  std::fflush(stdout);
  standin::enableJournal(true);
  if (messages > 0) {
    runPipeline(messages);
    std::fflush(stdout);
    runStatusCost(messages);
    std::fflush(stdout);
    runScaling(messages);
    runSlowReceiver(messages);
  }
  benchmark::Shutdown();
  return 0;
}

// The stand-in's bookkeeping, shared by every call: the journal of calls,
// the failure switches, the set of live handles and the calling thread's
// last error.
#pragma once

#include "taos_standin.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace standin {

enum class HandleKind { Connection, Configuration, List, Consumer, Result };

struct Failure {
  int32_t code;
  std::string text;  // as given to failCall; empty when none was

  // What the failing call reports: the text given, else the code's own.
  std::string reported() const;
};

// Records one call with its arguments.
void record(const char *call, std::vector<std::string> args);
// Whether the journal is on; the row-access calls, made millions of times
// under load, build their arguments only then.
bool journaling();
// What a test set for this call of `call`: sleeps for its delay, if any,
// then gives the failure that its switch asks for, if any.
std::optional<Failure> intercept(Call call);
// The result that the switch for the configuration key asks for, if any.
std::optional<Failure> configFailureFor(const std::string &key);
// The error text for a code: a text given to failCall, else the built-in
// one; null (knownErrorText) or "Unknown error" (errorText) for neither.
const char *knownErrorText(int32_t code);
const char *errorText(int32_t code);

// The server's outage: from now for `duration`, and whether it goes on.
void startOutage(std::chrono::milliseconds duration);
bool inOutage();

void addLive(const void *handle, HandleKind kind);
// Takes the handle out of the live set; false (and a bad release counted)
// when it was not live as that kind.
bool removeLive(const void *handle, HandleKind kind);
bool isLive(const void *handle, HandleKind kind);
// The live consumer handle stays live for good: its close freed nothing.
void markStranded(const void *handle);

// Counts one poll for pollCounts().
void countPoll(bool failed);

void setThreadError(int32_t code, const std::string &text);
// A failed call sets the thread's error, as the real library's do (one that
// succeeds leaves it as it was): `code` with `text`, or the code's own text
// for none. The code.
int32_t failedWith(int32_t code, const std::string &text = {});
int32_t threadErrorCode();
const char *threadErrorText();

std::string pointerText(const void *p);

void resetRecords();

}  // namespace standin

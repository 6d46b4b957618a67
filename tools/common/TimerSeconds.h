// A number of seconds from the command line that a timer waits for: the
// tools' timers count milliseconds in an int, so a value beyond
// kMostTimerSeconds (about 24.8 days), or one that is not finite, could
// never be waited for and would leave the timer unset.
#pragma once

#include <QString>

#include <cmath>
#include <optional>

constexpr int kMostTimerSeconds = 2147483;

// The seconds in `text`: a number above 0 (or 0 too, with `zeroAllowed`)
// and at most kMostTimerSeconds; nothing for anything else.
inline std::optional<double> timerSeconds(const QString &text, bool zeroAllowed = false) {
  bool ok = false;
  const double seconds = text.toDouble(&ok);
  if (!ok || !std::isfinite(seconds) || seconds > kMostTimerSeconds) return std::nullopt;
  if (seconds < 0 || (seconds == 0 && !zeroAllowed)) return std::nullopt;
  return seconds;
}

// The seconds as the timer's milliseconds.
inline int timerMilliseconds(double seconds) { return int(std::lround(seconds * 1000)); }

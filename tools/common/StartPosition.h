// Where the tools' own consumer starts reading each vgroup of its topics,
// as kcat's -o names it: the oldest message kept ("beginning"), only new
// ones ("end"), the group's committed place ("stored"), an absolute offset,
// or so many offsets before the end ("-N"). An offset is a version of the
// vgroup's write-ahead log, which every write to any table of the vgroup
// moves on: -N starts N versions before the vgroup's next one, which holds
// at most N of the topic's rows.
#pragma once

#include "Consumer.h"

#include <QString>

#include <algorithm>
#include <cstdint>
#include <optional>

class StartPosition {
 public:
  enum class Kind { Beginning, End, Stored, Offset, BeforeEnd };

  StartPosition() = default;
  explicit StartPosition(Kind kind, int64_t offset = 0) : m_kind(kind), m_offset(offset) {}

  // "beginning", "end", "stored", an offset (digits only, from 0) or "-N"
  // (N digits, from 1); nothing for any other text.
  static std::optional<StartPosition> parse(const QString &text) {
    if (text == "beginning") return StartPosition(Kind::Beginning);
    if (text == "end") return StartPosition(Kind::End);
    if (text == "stored") return StartPosition(Kind::Stored);
    const bool beforeEnd = text.startsWith('-');
    const QString digits = beforeEnd ? text.mid(1) : text;
    bool ok = false;
    const qlonglong offset = digits.toLongLong(&ok);
    if (!ok || digits.isEmpty() || !digits[0].isDigit() || offset < (beforeEnd ? 1 : 0)) return std::nullopt;
    return StartPosition(beforeEnd ? Kind::BeforeEnd : Kind::Offset, offset);
  }

  Kind kind() const { return m_kind; }
  int64_t offset() const { return m_offset; }
  // How -o names it: "beginning", "end", "stored", the offset or "-N".
  QString name() const {
    switch (m_kind) {
      case Kind::Beginning: return QStringLiteral("beginning");
      case Kind::End: return QStringLiteral("end");
      case Kind::Stored: return QStringLiteral("stored");
      case Kind::BeforeEnd: return QStringLiteral("-%1").arg(m_offset);
      case Kind::Offset: break;
    }
    return QString::number(m_offset);
  }

  // The "auto.offset.reset" that goes with it, always set, since the client
  // library's default moved between generations: "earliest" for the
  // beginning and an offset, "latest" for the end, -N and stored (where the
  // group has committed nothing).
  const char *offsetReset() const {
    return m_kind == Kind::Beginning || m_kind == Kind::Offset ? "earliest" : "latest";
  }

  // Whether every vgroup the consumer holds is moved (tmq_offset_seek) once
  // it is subscribed; stored takes what the group has committed.
  bool seeks() const { return m_kind != Kind::Stored; }
  // Whether it cannot be had at all without the move.
  bool needsSeek() const { return m_kind == Kind::Beginning || m_kind == Kind::Offset || m_kind == Kind::BeforeEnd; }

  // Where to move in one vgroup: its begin, its end, the offset, or N
  // versions before its end, held to what the vgroup keeps (`clamped` then
  // says so).
  int64_t targetIn(const quorvel::VgroupAssignment &vgroup, bool &clamped) const {
    clamped = false;
    switch (m_kind) {
      case Kind::Beginning: return vgroup.begin;
      case Kind::End: return vgroup.end;
      case Kind::Stored: return vgroup.current;  // not moved: see seeks()
      case Kind::BeforeEnd: {
        const int64_t target = std::max(vgroup.begin, vgroup.end - m_offset);
        clamped = target != vgroup.end - m_offset;
        return target;
      }
      case Kind::Offset: break;
    }
    const int64_t target = std::clamp(m_offset, vgroup.begin, std::max(vgroup.begin, vgroup.end));
    clamped = target != m_offset;
    return target;
  }

 private:
  Kind m_kind = Kind::End;
  int64_t m_offset = 0;
};

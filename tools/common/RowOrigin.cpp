/*
 * Stamps a row's origin with the wall clock, leaving `known` false.
 */
#include "RowOrigin.h"

#include <QDateTime>

RowOrigin RowOrigin::receivedNow() {
  RowOrigin origin;
  origin.receivedMs = QDateTime::currentMSecsSinceEpoch();
  return origin;
}

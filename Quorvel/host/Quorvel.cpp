// The agent: a thin front that forwards to the module's single engine.
#include "Quorvel.h"

#include "SubscriberDelivery.h"
#include "TDengine.h"

#include <QMetaMethod>

#include <cstdio>

namespace {

template <typename T>
std::string formatted(const char *format, T value) {
  char buffer[512];  // enough for any "%f" of a double
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// The text form of a published value; what a publish would send.
std::string publishedText(const QVariant &value) {
  switch (value.type()) {
    case QVariant::Bool: return value.toBool() ? "true" : "false";
    case QVariant::Int: return formatted("%d", value.toInt());
    case QVariant::UInt: return formatted("%u", value.toUInt());
    case QVariant::LongLong: return formatted("%lld", value.toLongLong());
    case QVariant::ULongLong: return formatted("%llu", value.toULongLong());
    case QVariant::Double: return formatted("%f", value.toDouble());
    case QVariant::String: return value.toString().toLocal8Bit().toStdString();
    default: return std::string();
  }
}

}  // namespace

Quorvel::Quorvel() : QObject(nullptr) {}

Quorvel::~Quorvel() { quorvel::forgetSubscriber(this); }

bool Quorvel::Connect(tagSetup ts) {
  objTD.Setup(ts);
  return true;
}

bool Quorvel::Subscribe(std::list<std::string> topics) {
  bool ret = true;
  for (const std::string &name : topics) objTD.subscribe(QString::fromUtf8(name.c_str()), this);
  objTD.start();
  return ret;
}

void Quorvel::Publish(std::string szKey, QVariant v) {
  // Nothing is sent: the module has no publish path. The value's text form
  // is computed and dropped.
  const std::string szContent = publishedText(v);
  (void)szKey;
  (void)szContent;
}

bool Quorvel::hasReceiver() const {
  static const QMetaMethod signal = QMetaMethod::fromSignal(&Quorvel::sigEvent);
  return isSignalConnected(signal);
}

void Quorvel::SubCB(std::string topic, std::string msg) { emit sigEvent(std::move(topic), std::move(msg)); }

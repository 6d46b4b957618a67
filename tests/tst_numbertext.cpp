// The number writer on its own: its table of powers of ten against exact
// arithmetic, and its texts against Qt's JSON writer at every binary
// exponent, where the scaling, the notation and the rounding interval
// change. (The row writer's random test meets numbers at random too.)
#include "NumberText.h"
#include "PowersOf10Table.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A non-negative integer of any size, as 32-bit limbs from the lowest.
class BigNumber {
 public:
  explicit BigNumber(uint64_t high = 0, uint64_t low = 0)
      : m_limbs{uint32_t(low), uint32_t(low >> 32), uint32_t(high), uint32_t(high >> 32)} {}

  BigNumber &multiply(uint32_t factor) {
    uint64_t carry = 0;
    for (uint32_t &limb : m_limbs) {
      carry += uint64_t(limb) * factor;
      limb = uint32_t(carry);
      carry >>= 32;
    }
    if (carry) m_limbs.push_back(uint32_t(carry));
    return *this;
  }
  BigNumber &shiftLeft(int bits) {
    for (; bits > 0; --bits) multiply(2);
    return *this;
  }
  // The number of bits from the highest set one down.
  int bitLength() const {
    for (size_t i = m_limbs.size(); i-- > 0;)
      if (m_limbs[i]) return int(32 * i) + 32 - __builtin_clz(m_limbs[i]);
    return 0;
  }
  static BigNumber powerOf10(int exponent) {
    BigNumber power(0, 1);
    for (int i = 0; i < exponent; ++i) power.multiply(10);
    return power;
  }
  friend bool operator<(const BigNumber &a, const BigNumber &b) { return compare(a, b) < 0; }
  friend bool operator<=(const BigNumber &a, const BigNumber &b) { return compare(a, b) <= 0; }

 private:
  static int compare(const BigNumber &a, const BigNumber &b) {
    const size_t limbs = std::max(a.m_limbs.size(), b.m_limbs.size());
    for (size_t i = limbs; i-- > 0;) {
      const uint32_t x = i < a.m_limbs.size() ? a.m_limbs[i] : 0, y = i < b.m_limbs.size() ? b.m_limbs[i] : 0;
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
  std::vector<uint32_t> m_limbs;
};

double fromBits(uint64_t bits) {
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

QByteArray qtText(double value) {
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);  // within [ and ]
}

QByteArray moduleText(double value) {
  char text[quorvel::json::kMaxNumberLength + 16];
  return QByteArray(text, int(quorvel::json::writeNumber(text, value) - text));
}

}  // namespace

class TestNumberText : public QObject {
  Q_OBJECT

 private slots:
  void everyPowerOf10IsApproachedFromAbove();
  void matchesQtAtEveryExponent();
  void matchesQtOnFloatsOfEveryExponent();
};

void TestNumberText::everyPowerOf10IsApproachedFromAbove() {
  // For 10^j = g * 2^e approximately: (g - 1) * 2^e <= 10^j < g * 2^e, in
  // integers: with 2^e on the side where e is positive, 10^-j on the side
  // of g where j is negative.
  using namespace quorvel::json;
  QCOMPARE(int(std::size(kPowersOf10Scales)), kLastPowerOf10 - kFirstPowerOf10 + 1);
  for (int j = kFirstPowerOf10; j <= kLastPowerOf10; ++j) {
    const Scale128 &g = kPowersOf10Scales[j - kFirstPowerOf10];
    QVERIFY2(g.high >> 63, qPrintable(QString("10^%1: not from 2^127").arg(j)));
    const uint64_t belowHigh = g.low == 0 ? g.high - 1 : g.high, belowLow = g.low - 1;
    bool holds;
    if (j >= 0) {
      // 10^j has about 3.32 j bits, g has 128: e = bits of 10^j - 128.
      const int e = BigNumber::powerOf10(j).bitLength() - 128;
      BigNumber scaledPower = BigNumber::powerOf10(j).shiftLeft(e < 0 ? -e : 0);
      BigNumber below(belowHigh, belowLow), above(g.high, g.low);
      below.shiftLeft(e > 0 ? e : 0);
      above.shiftLeft(e > 0 ? e : 0);
      holds = below <= scaledPower && scaledPower < above;
    } else {
      // g is 2^-e / 10^-j from above, 2^127 <= g: -e = 127 + bits of 10^-j.
      const BigNumber twoToMinusE = BigNumber(0, 1).shiftLeft(127 + BigNumber::powerOf10(-j).bitLength());
      BigNumber below(belowHigh, belowLow), above(g.high, g.low);
      for (int i = 0; i < -j; ++i) {
        below.multiply(10);
        above.multiply(10);
      }
      holds = below <= twoToMinusE && twoToMinusE < above;
    }
    QVERIFY2(holds, qPrintable(QString("10^%1").arg(j)));
  }
}

void TestNumberText::matchesQtAtEveryExponent() {
  // Each exponent with the significands at its edges (a power of two, whose
  // lower neighbour is nearer, and the largest) and a few at random, each
  // with both signs.
  std::mt19937_64 random(20261225);
  const uint64_t fractionMask = (uint64_t(1) << 52) - 1;
  int compared = 0;
  for (uint64_t biased = 0; biased < 2047; ++biased) {
    std::vector<uint64_t> fractions = {0, 1, 2, 3, fractionMask, fractionMask - 1, uint64_t(1) << 51};
    for (int i = 0; i < 40; ++i) fractions.push_back(random() & fractionMask);
    for (uint64_t fraction : fractions) {
      for (uint64_t sign : {uint64_t(0), uint64_t(1) << 63}) {
        const double value = fromBits(sign | biased << 52 | fraction);
        QCOMPARE(moduleText(value), qtText(value));
        ++compared;
      }
    }
  }
  qInfo("%d doubles compared", compared);
}

void TestNumberText::matchesQtOnFloatsOfEveryExponent() {
  // FLOAT cells are written widened to double, whose shortest digits are
  // mostly seventeen.
  std::mt19937 random(20261225);
  for (uint32_t biased = 0; biased < 255; ++biased) {
    for (int i = 0; i < 200; ++i) {
      const uint32_t bits = biased << 23 | (i < 2 ? uint32_t(i) : uint32_t(random()) & 0x7FFFFF);
      float single;
      std::memcpy(&single, &bits, sizeof single);
      QCOMPARE(moduleText(double(single)), qtText(double(single)));
    }
  }
}

QTEST_GUILESS_MAIN(TestNumberText)
#include "tst_numbertext.moc"

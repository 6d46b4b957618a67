// The sets of doubles that the number benchmark writes: what float cells
// become, sensor readings with a few decimals, any finite double, and
// whole numbers. Each is made from a fixed seed, so that every run writes
// the same values.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

namespace numbers {

// Larger than a branch predictor learns by heart: written over and over,
// a few thousand values would teach it every branch of a writer that
// branches on the digits, which live data never repeats in that order.
constexpr size_t kValuesPerSet = 65536;

struct ValueSet {
  const char *name;
  std::vector<double> (*values)();
};

// A uniform value in [low, high), from the generator's top 53 bits.
inline double uniform(std::mt19937_64 &random, double low, double high) {
  return low + (high - low) * double(random() >> 11) * 0x1p-53;
}

// FLOAT cells widened to double, as the module writes them: the meter
// fixture's current and phase, and random floats over common sensor ranges
// (temperature, humidity, voltage, current, pressure).
inline std::vector<double> floatCells() {
  struct Range {
    double low, high;
  };
  static const Range kRanges[] = {{-40, 85}, {0, 100}, {180, 260}, {0, 50}, {900, 1100}};
  std::mt19937_64 random(1);
  std::vector<double> values;
  for (size_t n = 0; values.size() < kValuesPerSet; ++n) {
    if (n % 4 == 0) values.push_back(double(10.3f + float(n % 17) * 0.1f));
    if (n % 4 == 1) values.push_back(double(0.31f + float(n % 11) * 0.01f));
    if (n % 4 >= 2) {
      const Range &range = kRanges[n % std::size(kRanges)];
      values.push_back(double(float(uniform(random, range.low, range.high))));
    }
  }
  return values;
}

// Readings with 1 to 4 decimals in -1000..1000, read from their text by
// strtod as a parser would.
inline std::vector<double> sensorReadings() {
  static const long long kScale[] = {1, 10, 100, 1000, 10000};
  std::mt19937_64 random(2);
  std::vector<double> values;
  while (values.size() < kValuesPerSet) {
    const int decimals = 1 + int(random() % 4);
    const long long scale = kScale[decimals];
    const long long scaled = (long long)(random() % uint64_t(2000 * scale + 1)) - 1000 * scale;
    const long long whole = std::llabs(scaled) / scale, fraction = std::llabs(scaled) % scale;
    char text[64];
    std::snprintf(text, sizeof text, "%s%lld.%0*lld", scaled < 0 ? "-" : "", whole, decimals, fraction);
    values.push_back(std::strtod(text, nullptr));
  }
  return values;
}

// Random bit patterns that are finite doubles: any sign, exponent and
// mantissa, subnormals included.
inline std::vector<double> fullRange() {
  std::mt19937_64 random(3);
  std::vector<double> values;
  while (values.size() < kValuesPerSet) {
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (std::isfinite(value)) values.push_back(value);
  }
  return values;
}

// Whole numbers of 1 to 15 digits, either sign, as counters and ids come.
inline std::vector<double> integers() {
  std::mt19937_64 random(4);
  std::vector<double> values;
  while (values.size() < kValuesPerSet) {
    const int digits = 1 + int(random() % 15);
    const double value = std::floor(uniform(random, 0, std::pow(10.0, digits)));
    values.push_back(random() % 2 ? -value : value);
  }
  return values;
}

inline const std::vector<ValueSet> &valueSets() {
  static const std::vector<ValueSet> kSets = {
      {"float-cells", floatCells}, {"sensor", sensorReadings}, {"full-range", fullRange}, {"integers", integers}};
  return kSets;
}

}  // namespace numbers

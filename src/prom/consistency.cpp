/*
 * Judges collected samples one at a time or in pairs and words the errors for those that fail.
 * Each error text starts with the same rendering of family name and labels, so failures of
 * different kinds name a sample alike. Labels are compared by position, so the same labels in
 * another order count as a different series.
 */
#include "prom/consistency.h"

#include <algorithm>

#include "base/quote.h"
#include "base/utf8.h"
#include "prom/names.h"

namespace prom {

std::string describeSample(const std::string& family, const Metric& m) {
  std::string s = "collected metric " + base::quote(family) + " {";
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    if (i > 0) s += ',';
    const auto& l = m.labels[i];
    // Names are shown as they are only when they cannot confuse the reader.
    if (validLabelName(l.name)) {
      s += l.name;
    } else {
      s += base::quote(l.name);
    }
    s += '=';
    s += base::quote(l.value);
  }
  s += '}';
  return s;
}

std::optional<base::Error> checkSample(const std::string& family, bool familyNameValid,
                                       const Metric& m) {
  // Only the first fault is reported: the family name, then label by label its name, a repeat of
  // an earlier name, and its value.
  if (!familyNameValid) {
    return base::Error(describeSample(family, m) + " has an invalid metric name");
  }
  for (std::size_t i = 0; i < m.labels.size(); ++i) {
    const auto& l = m.labels[i];
    if (!validLabelName(l.name)) {
      return base::Error(describeSample(family, m) + " has an invalid label name " +
                         base::quote(l.name));
    }
    // Looking back over earlier labels needs no sorted input; for names a, b, a the repeat is
    // found at i = 2, j = 0.
    for (std::size_t j = 0; j < i; ++j) {
      if (m.labels[j].name == l.name) {
        return base::Error(describeSample(family, m) + " has the label name " +
                           base::quote(l.name) + " twice");
      }
    }
    if (!base::validUtf8(l.value)) {
      return base::Error(describeSample(family, m) + " has a label value " + base::quote(l.value) +
                         " that is not valid UTF-8");
    }
  }
  return std::nullopt;
}

base::Error helpMismatch(const std::string& family, const Metric& m, const std::string& help,
                         const std::string& want) {
  return base::Error(describeSample(family, m) + " has help " + base::quote(help) +
                     " but should have " + base::quote(want));
}

base::Error typeMismatch(const std::string& family, const Metric& m, MetricType type,
                         MetricType want) {
  return base::Error(describeSample(family, m) + " is a " + std::string(typeName(type)) +
                     " but should be a " + std::string(typeName(want)));
}

base::Error duplicateSample(const std::string& family, const Metric& m) {
  return base::Error(describeSample(family, m) +
                     " was collected before with the same name and label values");
}

bool seriesLess(const Metric& a, const Metric& b) noexcept {
  // Past this line both sizes are equal, which keeps the indexing of b below in range.
  if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    // Values compare as bytes, not numbers, so "10" sorts before "9".
    int c = a.labels[i].value.compare(b.labels[i].value);
    if (c != 0) return c < 0;
  }
  // Reached only when all values are equal: a="x" then sorts before b="x". Without it neither
  // would be less, though sameLabels tells them apart.
  for (std::size_t i = 0; i < a.labels.size(); ++i) {
    int c = a.labels[i].name.compare(b.labels[i].name);
    if (c != 0) return c < 0;
  }
  return false;
}

bool sameLabels(const Metric& a, const Metric& b) noexcept {
  // Passing both ends makes label lists of different length unequal instead of reading past the
  // shorter one.
  return std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                    [](const LabelPair& x, const LabelPair& y) {
                      return x.name == y.name && x.value == y.value;
                    });
}

}  // namespace prom

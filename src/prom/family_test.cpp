#include "prom/family.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prom {
namespace {

// A list refilled in place must show, at every place, the family added there last, whichever
// way each of them was added before; a stamped one is kept only for the very same stamp.
TEST(FamilyList, EveryPlaceShowsWhatWasAddedThereLast) {
  const auto one = std::make_shared<int>(0);
  const auto other = std::make_shared<int>(0);
  bool kept = false;
  using Add = std::function<void(FamilyList&)>;
  const Add up = [&](FamilyList& l) {
    l.add("up_things", "Things that are up.", MetricType::gauge);
    kept = false;
  };
  const Add down = [&](FamilyList& l) {
    l.add("down_things", "Things that are down.", MetricType::counter);
    kept = false;
  };
  const auto stamped = [&](const std::shared_ptr<int>& source, std::uint64_t version) {
    return [&, source, version](FamilyList& l) {
      kept = l.addStamped("stamped", "Stamped.", MetricType::gauge, source, version).kept;
    };
  };
  struct Want {
    std::string name, help;
    MetricType type;
    bool kept;
  };
  const Want wantUp{"up_things", "Things that are up.", MetricType::gauge, false};
  const Want wantDown{"down_things", "Things that are down.", MetricType::counter, false};
  const Want wantStamped{"stamped", "Stamped.", MetricType::gauge, false};
  const Want wantKept{"stamped", "Stamped.", MetricType::gauge, true};
  struct Step {
    const char* what;
    Add add;
    Want want;
  };
  const Step steps[] = {
      {"by its texts", up, wantUp},
      {"another", down, wantDown},
      {"stamped", stamped(one, 1), wantStamped},
      {"the same stamp", stamped(one, 1), wantKept},
      {"a later version", stamped(one, 2), wantStamped},
      {"another source at that version", stamped(other, 2), wantStamped},
      {"by its texts after a stamped one", up, wantUp},
      {"the stamp before it", stamped(other, 2), wantStamped},
      {"version 0, no stamp", stamped(other, 0), wantStamped},
      {"version 0 again", stamped(other, 0), wantStamped},
  };
  FamilyList list;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    list.clear();
    step.add(list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, step.want.name);
    EXPECT_EQ(list[0].help, step.want.help);
    EXPECT_EQ(list[0].type, step.want.type);
    EXPECT_EQ(kept, step.want.kept);
  }
}

// A refilled list is named as before only when every family took the place of one of its own
// source; what stands at each place is named as its source is, either way.
TEST(FamilyList, NamesAreKeptOnlyWhereEachSourceRefillsItsOwnPlace) {
  const auto a = std::make_shared<int>(0);
  const auto b = std::make_shared<int>(0);
  const auto c = std::make_shared<int>(0);
  const auto nameOf = [&](const std::shared_ptr<int>& s) {
    return s == a ? "a_things" : s == b ? "b_things" : s == c ? "c_things" : "plain_things";
  };
  const struct {
    const char* what;
    std::vector<std::shared_ptr<int>> fill;  // null: a family added by its texts
    std::uint64_t version;
    bool namesKept;
  } steps[] = {
      {"first fill", {a, b}, 1, false},
      {"as before", {a, b}, 1, true},
      {"new versions", {a, b}, 2, true},
      {"places swapped", {b, a}, 2, false},
      {"back", {a, b}, 2, false},
      {"by its texts at the second place", {a, nullptr}, 2, false},
      {"the source after that", {a, b}, 2, false},
      {"one more place", {a, b, c}, 2, false},
      {"one fewer", {a, b}, 2, true},
  };
  FamilyList list;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    list.clear();
    for (const auto& source : step.fill) {
      if (source) {
        list.addStamped(nameOf(source), "Things.", MetricType::gauge, source, step.version);
      } else {
        list.add(nameOf(source), "Things.", MetricType::gauge);
      }
    }
    EXPECT_EQ(list.namesKept(), step.namesKept);
    ASSERT_EQ(list.size(), step.fill.size());
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].name, nameOf(step.fill[i]));
  }
}

}  // namespace
}  // namespace prom

#include "prom/family.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prom {
namespace {

constexpr FixedHead kUp{"up_things", "Things that are up.", MetricType::gauge};
constexpr FixedHead kDown{"down_things", "Things that are down.", MetricType::counter};

// A list refilled in place must show, at every place, the family added there last, whichever
// way each of them was added before.
TEST(FamilyList, EveryPlaceShowsWhatWasAddedThereLast) {
  const auto source = std::make_shared<int>(0);
  using Add = std::function<void(FamilyList&)>;
  const Add up = [](FamilyList& l) { l.add(kUp); };
  const Add down = [](FamilyList& l) { l.add(kDown); };
  const Add byText = [](FamilyList& l) { l.add("up_things", "Other help.", MetricType::untyped); };
  const Add stamped = [&](FamilyList& l) {
    bool kept = false;
    l.addStamped("stamped", "Stamped.", MetricType::gauge, source, 1, kept);
  };
  struct Want {
    std::string name, help;
    MetricType type;
  };
  const Want wantUp{"up_things", "Things that are up.", MetricType::gauge};
  const Want wantDown{"down_things", "Things that are down.", MetricType::counter};
  const Want wantByText{"up_things", "Other help.", MetricType::untyped};
  const Want wantStamped{"stamped", "Stamped.", MetricType::gauge};
  struct Step {
    const char* what;
    Add add;
    Want want;
  };
  const Step steps[] = {
      {"fixed", up, wantUp},
      {"the same fixed", up, wantUp},
      {"another fixed", down, wantDown},
      {"back", up, wantUp},
      {"by its texts", byText, wantByText},
      {"fixed after texts", up, wantUp},
      {"stamped", stamped, wantStamped},
      {"fixed after stamped", up, wantUp},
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
  }
}

}  // namespace
}  // namespace prom

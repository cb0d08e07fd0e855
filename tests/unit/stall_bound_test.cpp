#include <stdlib.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "platform/bounded_write.h"

namespace {

using std::chrono::milliseconds;

// What a program's start makes of TWINTAP_STALL_MS: a shorter bound is taken, anything else
// leaves the default, so that no setting can make an ending wait longer. Each case runs in a
// process of its own, whose bound starts at the default.
struct stall_case {
  const char* name;
  const char* value;  // nullptr: unset
  milliseconds want;
};

void PrintTo(const stall_case& c, std::ostream* os) {
  *os << c.name;
}

class StallBoundFromEnvironment : public testing::TestWithParam<stall_case> {};

TEST_P(StallBoundFromEnvironment, IsShorterOnly) {
  const stall_case& c = GetParam();
  ASSERT_EQ(platform::stall_bound(), platform::default_stall_bound);
  if (c.value)
    ASSERT_EQ(setenv("TWINTAP_STALL_MS", c.value, 1), 0);
  else
    ASSERT_EQ(unsetenv("TWINTAP_STALL_MS"), 0);
  platform::stall_bound_from_environment();
  EXPECT_EQ(platform::stall_bound(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Values, StallBoundFromEnvironment,
                         testing::Values(stall_case{"Unset", nullptr, milliseconds{2000}},
                                         stall_case{"Shorter", "200", milliseconds{200}},
                                         stall_case{"OneMillisecond", "1", milliseconds{1}},
                                         stall_case{"Longer", "5000", milliseconds{2000}},
                                         stall_case{"TheDefault", "2000", milliseconds{2000}},
                                         stall_case{"Zero", "0", milliseconds{2000}},
                                         stall_case{"Negative", "-5", milliseconds{2000}},
                                         stall_case{"TrailingText", "200ms", milliseconds{2000}},
                                         stall_case{"Empty", "", milliseconds{2000}},
                                         stall_case{"BeyondALong", "99999999999999999999",
                                                    milliseconds{2000}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Once shortened, a later, longer request does not lengthen it again.
TEST(StallBound, StaysShortOnceShortened) {
  platform::shorten_stall_bound(milliseconds{300});
  platform::shorten_stall_bound(milliseconds{1500});
  EXPECT_EQ(platform::stall_bound(), milliseconds{300});
}

}  // namespace

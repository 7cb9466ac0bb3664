// The names C constants get in Python once their type's prefix is stripped.
#include "prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char *name;
    const char *prefix;
    const char *expected;
};

class StripConstantPrefix : public testing::TestWithParam<Case> {};

TEST_P(StripConstantPrefix, GivesTheRestOfTheName) {
    const Case &c = GetParam();
    const char *rest = gi::strip_constant_prefix(c.name, c.prefix);
    EXPECT_STREQ(rest, c.expected);
    // Always a tail of the name itself, never a copy.
    EXPECT_GE(rest, c.name);
    EXPECT_LE(rest, c.name + std::string(c.name).size());
}

INSTANTIATE_TEST_SUITE_P(Cases, StripConstantPrefix, testing::Values(
    // The whole prefix taken off.
    Case{"MY_SIZE_SMALL", "MY_SIZE_", "SMALL"},
    Case{"G_APPLICATION_NON_UNIQUE", "G_APPLICATION_", "NON_UNIQUE"},
    // A rest that starts with a digit keeps the "_" before it.
    Case{"MY_SIZE_2_X", "MY_SIZE_", "_2_X"},
    Case{"G_KEY_1", "G_KEY_", "_1"},
    // Several digits: the nearest letter or "_" before them.
    Case{"AB12", "AB", "B12"},
    // The first difference ends the prefix there.
    Case{"MY_SIZESMALL", "MY_SIZE_", "SMALL"},
    Case{"MY_OTHER", "MY_SIZE_", "OTHER"},
    Case{"YOUR_THING", "MY_", "YOUR_THING"},
    // An "_" in the name matches any prefix character.
    Case{"MY__ABC", "MY_X_", "ABC"},
    // A name shorter than the prefix: its end differs from the prefix.
    Case{"MY", "MY_SIZE_", ""},
    // No prefix: the name stays whole.
    Case{"SMALL", "", "SMALL"},
    Case{"2X", "", "2X"}));

}  // namespace

/*
 * Pins the exact output of Sprintf, first for the text form of each kind of value and then for
 * verbs and for argument counts that do not match the format. Quoted log and error texts depend on
 * these forms, so a changed expectation here means changed messages.
 */
#include "appserver/pkg/common/sprintf.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrel::common {
namespace {

// Has no operator<<, so it can be printed only through its String() member.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, PlainTextForms) {
  // The name is printed when a case fails, since all cases share a single EXPECT_EQ.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  std::optional<int> none;
  const int* null_ptr = nullptr;
  int five = 5;
  // The float cases sit on both sides of the layout limits: 1e20 and 0.0001 stay fixed, 1e21 and
  // 0.00001 turn scientific. The hash map lists "z" before "m" to show that output follows key
  // order.
  const Case cases[] = {
      {"text", Sprintf("%v", std::string("abc")), "abc"},
      {"c string", Sprintf("%v", "abc"), "abc"},
      {"int", Sprintf("%v", -42), "-42"},
      {"uint64", Sprintf("%v", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"bool", Sprintf("%v,%v", true, false), "true,false"},
      {"float short", Sprintf("%v", 0.1), "0.1"},
      {"float whole", Sprintf("%v", 3.0), "3"},
      {"float big", Sprintf("%v", 1e21), "1e+21"},
      {"float below fixed", Sprintf("%v", 1e20), "100000000000000000000"},
      {"float small", Sprintf("%v", 0.00001), "1e-05"},
      {"float 1e-4", Sprintf("%v", 0.0001), "0.0001"},
      {"float32", Sprintf("%v", 0.1f), "0.1"},
      {"error", Sprintf("err:%v", absl::InternalError("boom")), "err:boom"},
      {"ok status", Sprintf("%v", absl::OkStatus()), "<nil>"},
      {"absent optional", Sprintf("%v", none), "<nil>"},
      {"present optional", Sprintf("%v", std::optional<int>(7)), "7"},
      {"null pointer", Sprintf("%v", null_ptr), "<nil>"},
      {"pointer", Sprintf("%v", &five), "5"},
      {"map in key order",
       Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {"hash map sorted",
       Sprintf("%v", std::unordered_map<std::string, std::string>{{"z", "1"}, {"m", "x"}}),
       "map[m:x z:1]"},
      {"empty map", Sprintf("%v", std::map<int, int>{}), "map[]"},
      {"list", Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {"String member", Sprintf("%v", Named{}), "named"},
      {"duration", Sprintf("%v", absl::Milliseconds(1500)), "1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Sprintf, VerbsAndArgumentCounts) {
  EXPECT_EQ(Sprintf("%s%d", "task", 12), "task12");
  EXPECT_EQ(Sprintf("%.2f", 0.5), "0.50");
  // Decimals are rounded, not cut off, so 0.999 carries over to 1.00.
  EXPECT_EQ(Sprintf("%.2f", 0.999), "1.00");
  // An integer counts as a number for this verb and gets decimals too.
  EXPECT_EQ(Sprintf("%.2f", 1), "1.00");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v:%d", "", 8080), ":8080");
  // The marker repeats the verb of the placeholder that found no value.
  EXPECT_EQ(Sprintf("a:%v,b:%v", 1), "a:1,b:%!v(MISSING)");
  EXPECT_EQ(Sprintf("a:%v", 1, "x", 2), "a:1%!(EXTRA x, 2)");
  EXPECT_EQ(Sprintf("no placeholders"), "no placeholders");
  EXPECT_EQ(Sprintf("Metrics Server started at %v ", ":3000"), "Metrics Server started at :3000 ");
}

}  // namespace
}  // namespace kavrel::common

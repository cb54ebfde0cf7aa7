/*
 * Holds parseOrderedJson to the results of the library's own parser and requires it to reject
 * malformed text. Objects built member by member with appendMember are then searched through
 * MemberIndex, for names that are there and names that are not.
 */
#include "util/ordered_json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvane::util {
namespace {

using nlohmann::ordered_json;

TEST(ParseOrderedJson, BuildsWhatTheLibraryParserBuilds) {
  std::string many = "{";
  // 100 members share 60 names, so k0 to k39 come twice: k0 is first 0 and ends as 60, while k40
  // keeps 40.
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string(i % 60) + "\":" + std::to_string(i) + ",";
  many += "\"last\":{\"z\":1,\"a\":[1,2,{\"b\":null}],\"z\":2}}";
  const std::vector<std::string> texts = {
      "{}", "[]", "null", "true", "-12", "18446744073709551615", "1.5e3", "\"t\\u00e9xt\"",
      "{\"b\":1,\"a\":2,\"b\":3}",  // a repeated key keeps its first place and last value
      "{\"x\":{\"y\":{\"x\":[[],{},[{\"q\":\"\\n\"}]]}},\"y\":[null,false]}",
      " { \"spaced\" : [ 1 , 2 ] } ", many};
  for (const auto& text : texts) {
    auto got = parseOrderedJson(text);
    ASSERT_TRUE(got) << text;
    // Comparing the printed text makes the order of members count as well as their values.
    EXPECT_EQ(got->dump(), ordered_json::parse(text).dump()) << text;
  }
  for (const std::string bad : {"", "{", "{\"a\":}", "[1,]", "{} {}", "{\"a\":1,}", "nul"})
    EXPECT_FALSE(parseOrderedJson(bad)) << bad;
}

TEST(MemberIndex, FindsEveryMemberOfSmallAndLargeObjects) {
  for (int size : {3, 16, 17, 500}) {
    ordered_json j = ordered_json::object();
    for (int i = 0; i < size; ++i) appendMember(j, "id-" + std::to_string(i), i);
    const MemberIndex<const ordered_json> index(j);
    for (int i = 0; i < size; ++i) {
      const ordered_json* found = index.find("id-" + std::to_string(i));
      ASSERT_NE(found, nullptr) << size << " " << i;
      EXPECT_EQ(*found, i);
    }
    // Names run from id-0 to id-(size-1), so this one is just past the last.
    EXPECT_EQ(index.find("id-" + std::to_string(size)), nullptr);
    EXPECT_EQ(index.find(""), nullptr);
  }
}

}  // namespace
}  // namespace korvane::util

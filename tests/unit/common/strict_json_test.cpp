/*
 * Checks a strict JSON reader from two sides. `parse` keeps every object member in source order,
 * repeats included, and tags each number by kind. `read_record` maps a document onto `Sample`
 * through its `describe_record` description. It accepts either an object keyed by field name or a
 * positional array. Each failure gives a message and a position, and the tests match the message
 * by substring.
 */
#include "common/strict_json.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Sample {
  // Must be present, while the two optional fields may be left out.
  std::string name;  // required
  // Holds a u16, so 65535 is accepted and both 65536 and -1 are rejected.
  std::optional<std::uint16_t> port;
  std::optional<std::vector<std::string>> tags;
};
// The field order here also sets the positional order for the array form, so `["x", 80, null]`
// fills name, port and tags in turn.
constexpr auto describe_record(std::type_identity<Sample>) {
  return description("Sample", std::make_tuple(field("name", &Sample::name), field("port", &Sample::port),
                                                field("tags", &Sample::tags)));
}

using strict_json::read_record;

TEST(StrictJson, KeepsRepeatedMembersAndNumberKinds) {
  // Covers sign and notation: -1 is Integer and 1 is Unsigned, while 1.0 and 1e2 are Float even
  // though their values are whole.
  auto doc = strict_json::parse(R"({"a": -1, "a": 1, "b": 1.0, "c": 1e2})");
  ASSERT_TRUE(doc);
  // Four members means the repeated "a" is kept twice rather than collapsed to the last one.
  ASSERT_EQ(doc->members.size(), 4u);
  EXPECT_EQ(doc->members[0].second.kind, strict_json::Node::Kind::Integer);
  EXPECT_EQ(doc->members[1].second.kind, strict_json::Node::Kind::Unsigned);
  EXPECT_EQ(doc->members[2].second.kind, strict_json::Node::Kind::Float);
  EXPECT_EQ(doc->members[3].second.kind, strict_json::Node::Kind::Float);
}

TEST(StrictJson, RecordReading) {
  struct Case {
    std::string body;
    bool ok;
    std::string message_part;
  };
  // Unknown keys are skipped even when repeated, but an explicit null for a known field counts as
  // present, so null then 1 is a duplicate. A float like 8080.0 is refused for u16. Trailing text,
  // a trailing comma, comments and a lone surrogate must each fail.
  const Case cases[] = {
      {R"({"name":"x"})", true, ""},
      {R"({"name":"x","port":65535,"tags":["a"]})", true, ""},
      {R"({"name":"x","other":1,"other":[{}]})", true, ""},
      {R"(["x", 80, null])", true, ""},
      {R"({})", false, "missing field `name`"},
      {R"({"name":"x","name":"y"})", false, "duplicate field `name`"},
      {R"({"name":"x","port":null,"port":1})", false, "duplicate field `port`"},
      {R"({"name":"x","port":65536})", false, "invalid value: integer `65536`, expected u16"},
      {R"({"name":"x","port":-1})", false, "invalid value: integer `-1`, expected u16"},
      {R"({"name":"x","port":8080.0})", false, "invalid type: floating point `8080.0`, expected u16"},
      {R"({"name":"x","tags":"a"})", false, "invalid type: string \"a\", expected a sequence"},
      {R"({"name":1})", false, "invalid type: integer `1`, expected a string"},
      {R"(["x", 80])", false, "invalid length 2, expected struct Sample with 3 elements"},
      {R"(["x", 80, null, 1])", false, "invalid length 4, expected struct Sample with 3 elements"},
      {R"("x")", false, "invalid type: string \"x\", expected struct Sample"},
      {R"(true)", false, "invalid type: boolean `true`, expected struct Sample"},
      {R"({"name":"x"} x)", false, ""},
      {R"()", false, "unexpected end of input"},
      {" \t\r\n{\"name\":\"x\"}\n", true, ""},
      {"\xEF\xBB\xBF{\"name\":\"x\"}", false, "expected value"},  // byte order mark
      {R"({"name":"x",})", false, ""},
      {R"({"name":"x"} /* c */)", false, ""},
      {R"({"name":"\ud800"})", false, ""},  // lone surrogate
  };
  for (const auto& c : cases) {
    auto got = read_record<Sample>(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    // An empty message_part only checks that reading failed, not what the message says.
    if (!got && !c.message_part.empty()) {
      EXPECT_NE(got.error().message.find(c.message_part), std::string::npos)
          << c.body << " -> " << got.error().message;
    }
  }
}

TEST(StrictJson, ErrorsCarryLineAndColumn) {
  auto got = read_record<Sample>("{\n  \"name\": \"x\",\n  \"name\": \"y\"\n}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().line, 3u);
  // `rfind` with start 0 works as a starts-with test, so text() must begin with the message
  // followed by its position.
  EXPECT_EQ(got.error().text().rfind("duplicate field `name` at line 3 column", 0), 0u) << got.error().text();
}

TEST(StrictJson, NestingDepthIsLimited) {
  // One hundred nested arrays inside an unknown field are skipped without error.
  const std::string ok_body = R"({"name":"x","skip":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_record<Sample>(ok_body));
  // One hundred thousand levels must be refused with a recursion-limit message.
  const std::string deep = R"({"name":"x","skip":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto got = read_record<Sample>(deep);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("recursion limit"), std::string::npos);
}

TEST(StrictJson, ArrayFormCanBeRefused) {
  // The same positional body that the cases table accepts fails once `allow_array` is off.
  EXPECT_FALSE(read_record<Sample>(R"(["x", 80, null])", {.allow_array = false}));
}

}  // namespace
}  // namespace orvane

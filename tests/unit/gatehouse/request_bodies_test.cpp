/*
 * Exercises read_body<R>, the JSON reader for request bodies, across every record type. Each
 * record accepts an empty object. The grammar tests pin down number, boolean, string and date
 * kinds, duplicate fields and the text of each refusal. for_each_field is checked for declared
 * field order, and the array form must hold exactly one element per field. BodyCase tables feed
 * expect_bodies, which compares acceptance and looks for a fragment of the error message.
 */
#include "Gatehouse/request_bodies.h"

#include <gtest/gtest.h>

namespace orvane::gatehouse {
namespace {

// Every field of every record may be absent, so the empty object is accepted for each type,
// including the two-field EdgeAddressPortUpdate.
TEST(RequestBodies, EveryRecordAcceptsEmptyObject) {
  EXPECT_TRUE(read_body<User>("{}"));
  EXPECT_TRUE(read_body<UserGroup>("{}"));
  EXPECT_TRUE(read_body<Role>("{}"));
  EXPECT_TRUE(read_body<UserToUserGroup>("{}"));
  EXPECT_TRUE(read_body<UserGroupToRole>("{}"));
  EXPECT_TRUE(read_body<End>("{}"));
  EXPECT_TRUE(read_body<EndGroup>("{}"));
  EXPECT_TRUE(read_body<EndToEndGroup>("{}"));
  EXPECT_TRUE(read_body<Edge>("{}"));
  EXPECT_TRUE(read_body<ChannelAuthorization>("{}"));
  EXPECT_TRUE(read_body<EdgeAddressPortUpdate>("{}"));
}

// One table row: the body text, whether it must parse, and a fragment the error message must
// contain when it is refused.
struct BodyCase {
  std::string body;
  bool ok;
  std::string message_part;  // in the error message; empty: any refusal
};

// Takes the table by array reference so N is deduced. The message is checked only when the body
// was refused and a fragment is given, so an ok row never looks at error().
template <class R, std::size_t N>
void expect_bodies(const BodyCase (&cases)[N]) {
  for (const auto& c : cases) {
    auto got = read_body<R>(c.body);
    // Streaming the body names the failing row, since one loop runs every case.
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (!got && !c.message_part.empty()) {
      EXPECT_NE(got.error().message.find(c.message_part), std::string::npos) << c.body << " -> " << got.error().text();
    }
  }
}

// Edge cases: edge_port is a u16, so 65535 passes while 65536 and -1 fail. 8080.0 fails as
// floating point despite its zero fraction. A repeated known field fails even when the first value
// is null, but repeated unknown fields are ignored. A date must be null or a full string without a
// zone suffix. Non-object scalars fail with the struct text, and an array must carry all 11
// elements.
TEST(RequestBodies, Grammar) {
  const BodyCase edge[] = {
      {R"({"edge_port":65535})", true, ""},
      {R"({"edge_port":65536})", false, "u16"},
      {R"({"edge_port":-1})", false, "u16"},
      {R"({"edge_port":8080.0})", false, "floating point"},
      {R"({"name_confirmed":"true"})", false, "expected a boolean"},
      {R"({"name_confirmed":1})", false, "expected a boolean"},
      {R"({"uuid":null,"uuid":"x"})", false, "duplicate field `uuid`"},
      {R"({"junk":1,"junk":2})", true, ""},
      {R"({"valid_to":""})", false, "premature end of input"},
      {R"({"valid_to":null})", true, ""},
      {R"({"valid_from":"2025-01-31T23:59:59Z"})", false, "trailing input"},
      {R"({"valid_from":5})", false, "a formatted date and time string"},
      {R"("edge")", false, "expected struct Edge"},
      {R"(12)", false, "expected struct Edge"},
      {R"([1])", false, "invalid length 1, expected struct Edge with 11 elements"},
      {"", false, ""},
  };
  expect_bodies<Edge>(edge);
}

// The i32 minimum is kept exactly, and field names match case-sensitively, so "Protocol" is
// ignored as unknown. Unpadded date parts and a half second come back zero-padded with
// milliseconds, "2025-01-05T03:04:05.500". One past the i32 maximum is refused.
TEST(RequestBodies, ExactValues) {
  auto ca = read_body<ChannelAuthorization>(R"({"protocol":-2147483648,"Protocol":5,"valid_from":"2025-1-5T3:04:05.5"})");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->protocol, -2147483648);
  EXPECT_EQ(format_json(*ca->valid_from), "2025-01-05T03:04:05.500");
  EXPECT_FALSE(read_body<ChannelAuthorization>(R"({"protocol":2147483648})"));
  auto role = read_body<Role>(R"({"Role_Name":"x"})");
  ASSERT_TRUE(role);
  // "Role_Name" matches no field, so role_name stays empty.
  EXPECT_FALSE(role->role_name);
  // edge_name is not one of this record's two fields and is silently dropped.
  auto upd = read_body<EdgeAddressPortUpdate>(R"({"edge_name":"n","edge_address_or_hostname":"h","edge_port":1})");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->edge_address_or_hostname, "h");
  EXPECT_EQ(upd->edge_port, 1);
}

// Collects field names in the order for_each_field visits them.
template <class R>
std::vector<std::string> field_names() {
  std::vector<std::string> out;
  for_each_field<R>([&](const auto& f) { out.emplace_back(f.name); });
  return out;
}

// Each record: its fields in declared order, and the texts its reading errors quote.
template <class R>
void expect_record(const std::vector<std::string>& fields, const std::string& short_text) {
  EXPECT_EQ(field_names<R>(), fields) << short_text;
  // The array-length error adds the field count; for Edge that gives "struct Edge with 11
  // elements".
  const std::string long_text = short_text + " with " + std::to_string(fields.size()) + " elements";
  // Strings, numbers, booleans and null all fail as a whole body, and each refusal quotes the
  // record's short text.
  for (const char* body : {R"("x")", "12", "true", "null"}) {
    auto got = read_body<R>(body);
    ASSERT_FALSE(got) << short_text << " " << body;
    EXPECT_NE(got.error().message.find(", expected " + short_text), std::string::npos) << got.error().message;
  }
  auto short_array = read_body<R>("[]");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("invalid length 0, expected " + long_text), std::string::npos)
      << short_array.error().message;
  // Builds exactly fields.size() nulls; for two fields this is "[null,null" before closing. Since
  // every field is nullable, that array parses, and one extra null is refused.
  std::string nulls = "[null";
  for (std::size_t i = 1; i < fields.size(); ++i) nulls += ",null";
  EXPECT_TRUE(read_body<R>(nulls + "]")) << short_text;
  EXPECT_FALSE(read_body<R>(nulls + ",null]")) << short_text;
}

TEST(RequestBodies, FieldsAndExpectingTextsOfEveryRecord) {
  using V = std::vector<std::string>;
  expect_record<End>({"uuid", "end_name", "name_confirmed", "description", "created_at", "updated_at", "valid_from",
                      "valid_to", "revoked"},
                     "struct End");
  expect_record<Edge>({"uuid", "edge_name", "name_confirmed", "description", "edge_address_or_hostname", "edge_port",
                       "created_at", "updated_at", "valid_from", "valid_to", "revoked"},
                      "struct Edge");
  expect_record<Role>({"id", "role_name", "description", "created_at", "updated_at", "revoked"}, "struct Role");
  expect_record<User>({"uuid", "login_id", "user_name", "password", "password_hash", "description", "created_at",
                       "updated_at", "valid_from", "valid_to", "revoked"},
                      "struct User");
  expect_record<EndGroup>({"uuid", "end_group_id", "end_group_name", "description", "created_at", "updated_at",
                           "valid_from", "valid_to", "revoked"},
                          "struct EndGroup");
  expect_record<UserGroup>({"uuid", "user_group_id", "user_group_name", "description", "created_at", "updated_at",
                            "valid_from", "valid_to", "revoked"},
                           "struct UserGroup");
  // The three link records share these trailing fields, and link appends them after each record's
  // own head.
  const V link_tail = {"created_at", "updated_at", "revoked"};
  auto link = [&](V head) {
    head.insert(head.end(), link_tail.begin(), link_tail.end());
    return head;
  };
  expect_record<EndToEndGroup>(link({"uuid", "end_uuid", "end_group_uuid"}), "struct EndToEndGroup");
  expect_record<UserToUserGroup>(link({"uuid", "user_uuid", "user_group_uuid"}), "struct UserToUserGroup");
  expect_record<UserGroupToRole>(link({"uuid", "user_group_uuid", "role_id"}), "struct UserGroupToRole");
  expect_record<ChannelAuthorization>(
      {"uuid", "channel_name", "client", "user", "resource", "protocol", "destination_port", "description",
       "created_at", "updated_at", "valid_from", "valid_to", "revoked", "authorized_by", "authorizer_signature"},
      "struct ChannelAuthorization");
  expect_record<EdgeAddressPortUpdate>({"edge_address_or_hostname", "edge_port"}, "struct EdgeAddressPortUpdate");
}

// destination_port and protocol are i32, so non-integers, strings and booleans fail. Booleans
// accept only true or false, and strings refuse arrays and objects but accept empty text and
// escapes. Dates accept second 60 and 2024-02-29 but refuse minute 60 and 2025-02-29. A trailing
// space is accepted, while an offset or a missing time is refused. A repeated uuid fails even with
// equal values, but a uuid nested inside an unknown object is not a duplicate.
TEST(RequestBodies, ValueKinds) {
  const BodyCase cases[] = {
      {R"({"destination_port":2147483647})", true, ""},
      {R"({"destination_port":-2147483649})", false, "i32"},
      {R"({"destination_port":1e3})", false, "floating point"},
      {R"({"destination_port":"80"})", false, "i32"},
      {R"({"protocol":true})", false, "i32"},
      {R"({"revoked":0})", false, "expected a boolean"},
      {R"({"revoked":false})", true, ""},
      {R"({"client":5})", false, "expected a string"},
      {R"({"client":["a"]})", false, "expected a string"},
      {R"({"client":{}})", false, "expected a string"},
      {R"({"client":""})", true, ""},
      {R"({"client":"a\u00e9\n"})", true, ""},
      {R"({"created_at":"2025-01-31T23:59:60"})", true, ""},
      {R"({"created_at":"2025-01-31T23:60:00"})", false, "input is out of range"},
      {R"({"created_at":"2024-02-29T00:00:00"})", true, ""},
      {R"({"created_at":"2025-02-29T00:00:00"})", false, "no possible date and time matching input"},
      {R"({"created_at":"2025-01-31T23:59:59 "})", true, ""},
      {R"({"created_at":"2025-01-31T23:59:59+00:00"})", false, "trailing input"},
      {R"({"created_at":"2025-01-31"})", false, "premature end of input"},
      {R"({"created_at":{}})", false, "a formatted date and time string"},
      {R"({"uuid":"a","uuid":"a"})", false, "duplicate field `uuid`"},
      {R"({"x":{"uuid":1},"uuid":"a"})", true, ""},
  };
  expect_bodies<ChannelAuthorization>(cases);
  auto ca = read_body<ChannelAuthorization>(R"({"client":"a\u00e9\n","created_at":"2025-01-31T23:59:60"})");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->client, "a\xc3\xa9\n");
  EXPECT_EQ(format_json(*ca->created_at), "2025-01-31T23:59:60");
}

TEST(RequestBodies, ArrayFormHoldsEveryFieldInOrder) {
  // Positions follow User's declared order: index 3 is password, 8 is valid_from and 10 is
  // revoked.
  const std::string eleven = R"(["u","login","name","pw",null,"d",null,null,"2025-01-31T23:59:59",null,true])";
  auto u = read_body<User>(eleven);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->revoked, true);
  // format_stored writes a space where format_json writes 'T'.
  EXPECT_EQ(format_stored(*u->valid_from), "2025-01-31 23:59:59");
  // Ten elements are one short and twelve are one too many, and both are refused.
  auto ten = read_body<User>(R"(["u","login","name","pw",null,"d",null,null,null,null])");
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().message.find("struct User with 11 elements"), std::string::npos);
  EXPECT_FALSE(read_body<User>(R"(["u","login","name","pw",null,"d",null,null,null,null,null,null])"));
  // The update record's array form holds its two fields in order.
  EXPECT_TRUE(read_body<EdgeAddressPortUpdate>(R"(["h", 443])"));
}

}  // namespace
}  // namespace orvane::gatehouse

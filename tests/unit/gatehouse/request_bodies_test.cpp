#include "Gatehouse/request_bodies.h"

#include <gtest/gtest.h>

namespace orvane::gatehouse {
namespace {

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

TEST(RequestBodies, Grammar) {
  struct Case {
    std::string body;
    bool ok;
    std::string message_part;
  };
  const Case edge[] = {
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
  for (const auto& c : edge) {
    auto got = read_body<Edge>(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (!got && !c.message_part.empty()) {
      EXPECT_NE(got.error().message.find(c.message_part), std::string::npos) << c.body << " -> " << got.error().text();
    }
  }
}

TEST(RequestBodies, ExactValues) {
  auto ca = read_body<ChannelAuthorization>(R"({"protocol":-2147483648,"Protocol":5,"valid_from":"2025-1-5T3:04:05.5"})");
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->protocol, -2147483648);
  EXPECT_EQ(format_json(*ca->valid_from), "2025-01-05T03:04:05.500");
  EXPECT_FALSE(read_body<ChannelAuthorization>(R"({"protocol":2147483648})"));
  auto role = read_body<Role>(R"({"Role_Name":"x"})");
  ASSERT_TRUE(role);
  EXPECT_FALSE(role->role_name);
  auto upd = read_body<EdgeAddressPortUpdate>(R"({"edge_name":"n","edge_address_or_hostname":"h","edge_port":1})");
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->edge_address_or_hostname, "h");
  EXPECT_EQ(upd->edge_port, 1);
}

TEST(RequestBodies, ArrayFormHoldsEveryFieldInOrder) {
  const std::string eleven = R"(["u","login","name","pw",null,"d",null,null,"2025-01-31T23:59:59",null,true])";
  auto u = read_body<User>(eleven);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->revoked, true);
  EXPECT_EQ(format_stored(*u->valid_from), "2025-01-31 23:59:59");
  auto ten = read_body<User>(R"(["u","login","name","pw",null,"d",null,null,null,null])");
  ASSERT_FALSE(ten);
  EXPECT_NE(ten.error().message.find("struct User with 11 elements"), std::string::npos);
  EXPECT_FALSE(read_body<User>(R"(["u","login","name","pw",null,"d",null,null,null,null,null,null])"));
  EXPECT_TRUE(read_body<EdgeAddressPortUpdate>(R"(["h", 443])"));
}

}  // namespace
}  // namespace orvane::gatehouse

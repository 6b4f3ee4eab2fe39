// The write statements built from the resource descriptions: each text is the
// one the register has always been sent, to the blank, and the values follow
// the columns in order.
#include "Gatehouse/register_statements.h"

#include <gtest/gtest.h>

#include "Gatehouse/handlers/channel_authorizations.h"
#include "Gatehouse/handlers/edges.h"
#include "Gatehouse/handlers/end_groups.h"
#include "Gatehouse/handlers/end_to_end_groups.h"
#include "Gatehouse/handlers/ends.h"
#include "Gatehouse/handlers/memberships.h"
#include "Gatehouse/handlers/roles.h"
#include "Gatehouse/handlers/user_groups.h"
#include "Gatehouse/handlers/users.h"

namespace orvane::gatehouse::testing {
namespace {

struct StatementCase {
  std::string name;
  std::string built;
  std::string_view expected;
};

template <class R, class L>
std::string insert_of(const Resource<R, L>& r) {
  return insert_statement(r.table, r.create_columns);
}
template <class R, class L>
std::string update_of(const Resource<R, L>& r) {
  return update_statement(r.table, r.update, r.key);
}

TEST(RegisterStatements, TextsAsTheRegisterReceivesThem) {
  const std::vector<StatementCase> cases = {
      {"user group insert", insert_of(USER_GROUPS),
       "INSERT INTO user_group (uuid, user_group_id, user_group_name, description, revoked, created_at, valid_from, "
       "valid_to)\n                VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
      {"user group update", update_of(USER_GROUPS),
       "UPDATE user_group set user_group_id = ?, user_group_name = ?, description = ?,\n"
       "                updated_at = ?, valid_from = ?, valid_to = ?\n                WHERE uuid = ?"},
      {"end group insert", insert_of(END_GROUPS),
       "INSERT INTO end_group (uuid, end_group_id, end_group_name, description, revoked, created_at, valid_from, "
       "valid_to)\n                VALUES (?, ?, ?, ?, ?, ?, ?, ?)"},
      {"end group update", update_of(END_GROUPS),
       "UPDATE end_group set end_group_id = ?, end_group_name = ?, description = ?,\n"
       "                valid_from = ?, valid_to = ?, updated_at = ?\n                WHERE uuid = ?"},
      {"end to end group insert", insert_of(END_TO_END_GROUPS),
       "INSERT INTO end_to_end_group (uuid, end_uuid, end_group_uuid, revoked, created_at)\n"
       "                VALUES (?, ?, ?, ?, ?)"},
      {"end to end group touch", update_of(END_TO_END_GROUPS),
       "UPDATE end_to_end_group set updated_at = ?\n                     WHERE uuid = ?"},
      {"user to user group insert", insert_of(USER_TO_USER_GROUPS),
       "INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, revoked, created_at)\n"
       "                VALUES (?, ?, ?, ?, ?)"},
      {"user to user group touch", update_of(USER_TO_USER_GROUPS),
       "UPDATE user_to_user_group set updated_at = ?\n                WHERE uuid = ?"},
      {"user group to role insert", insert_of(USER_GROUP_TO_ROLES),
       "INSERT INTO user_group_to_role (uuid, user_group_uuid, role_id, revoked, created_at)\n"
       "                VALUES (?, ?, ?, ?, ?)"},
      {"user group to role touch", update_of(USER_GROUP_TO_ROLES),
       "UPDATE user_group_to_role set updated_at = ?\n                WHERE uuid = ?"},
      {"role insert", insert_of(ROLES),
       "INSERT INTO role (id, role_name, description, revoked, created_at)\n                VALUES (?, ?, ?, ?, ?)"},
      {"role update", update_of(ROLES),
       "UPDATE role set role_name = ?, description = ?, updated_at = ?\n                WHERE id = ?"},
      {"user insert", insert_of(USERS),
       "INSERT INTO user (uuid, login_id, user_name, password_hash, description, created_at, valid_from, valid_to, "
       "revoked)\n                VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"user update", update_of(USERS),
       "UPDATE user set login_id = ?, user_name = ?, description = ?, updated_at = ?, valid_from = ?, valid_to = ?\n"
       "                    WHERE uuid = ?"},
      {"user update with hash", update_statement("user", UPDATE_USER_WITH_HASH, "uuid"),
       "UPDATE user set login_id = ?, user_name = ?, password_hash = ?, description = ?, updated_at = ?, "
       "valid_from = ?, valid_to = ?\n                    WHERE uuid = ?"},
      {"channel insert", insert_of(CHANNEL_AUTHORIZATIONS),
       "INSERT INTO channel_authorization (uuid, channel_name, client, user, resource,\n"
       "                    protocol, destination_port, valid_from, valid_to, revoked, created_at,\n"
       "                    authorized_by, authorizer_signature)\n"
       "                VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"},
      {"channel update", update_of(CHANNEL_AUTHORIZATIONS),
       "UPDATE channel_authorization SET channel_name = ?, valid_from = ?, valid_to = ?,\n"
       "                protocol = ?, destination_port = ?, updated_at = ?\n                WHERE uuid = ?"},
      {"revoke", set_one_statement("role", "revoked", "id"), "UPDATE role SET revoked = ? WHERE id = ?"},
      {"find", find_statement("user", "uuid"), "SELECT * FROM user WHERE uuid = ?"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

// Every error text of every resource, in the order one, count, rows, revoke,
// unrevoke, store, update-error.
TEST(RegisterStatements, ErrorTextsOfEachResource) {
  auto texts = [](const auto& r) {
    const ResourceMessages& m = r.messages;
    return std::vector<std::string>{m.one, m.count, m.rows, m.revoke, m.unrevoke, m.store,
                                    std::string(r.update_error())};
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(USER_GROUPS), (Texts{"Error fetching an User Group: ", "Error fetching User Groups count: ",
                                       "Error fetching User Groups: ", "Error revoking User Group: ",
                                       "Error unrevoking User Group: ", "Error storing User Group in database: ",
                                       "Error storing User Group in database: "}));
  EXPECT_EQ(texts(END_GROUPS), (Texts{"Error fetching an End Group: ", "Error fetching End Groups count: ",
                                      "Error fetching End Groups: ", "Error revoking End Group: ", "",
                                      "Error storing End Group in database: ",
                                      "Error storing End Group in database: "}));
  EXPECT_EQ(texts(END_TO_END_GROUPS),
            (Texts{"Error fetching an End to End Group: ", "Error fetching End to End Groups count: ",
                   "Error fetching End Groups for Mapping: ", "Error revoking End to End Group: ", "",
                   "Error storing End to End Group in database: ", "Error storing End to End Group in database: "}));
  EXPECT_EQ(texts(USER_TO_USER_GROUPS),
            (Texts{"Error fetching an User to User Group: ", "Error fetching User to User Groups count: ",
                   "Error fetching User Groups for Mapping: ", "Error revoking User to User Group: ", "",
                   "Error storing User to User Group in database: ",
                   "Error storing User to User Group in database: "}));
  EXPECT_EQ(texts(USER_GROUP_TO_ROLES),
            (Texts{"Error fetching a User Group to Role: ", "Error fetching User Group to Roles count: ",
                   "Error fetching Roles for Mapping: ", "Error revoking User Group to Role: ", "",
                   "Error storing User Group to Role in database: ",
                   "Error updating User Group to Role in database: "}));
  EXPECT_EQ(texts(ROLES), (Texts{"Error fetching a Role: ", "Error fetching Roles count: ", "Error fetching Roles: ",
                                 "Error revoking Role: ", "", "Error storing Role in database: ",
                                 "Error updating Role in database: "}));
  EXPECT_EQ(texts(USERS), (Texts{"Error fetching user: ", "Error fetching Users count: ", "Error fetching Users: ",
                                 "Error revoking user: ", "Error unrevoking user: ", std::string(USER_STORE_ERROR),
                                 std::string(USER_STORE_ERROR)}));
  EXPECT_EQ(texts(ENDS)[0], END_FETCH_ERROR);
  EXPECT_EQ(texts(ENDS), (Texts{"Error fetching end: ", "Error fetching Ends count: ", "Error fetching Ends: ",
                                "Error revoking end: ", "Error unrevoking end: ", "Error storing end in database: ",
                                "Error storing end in database: "}));
  EXPECT_EQ(texts(EDGES), (Texts{"Error fetching edge: ", "Error fetching Edges count: ", "Error fetching Edges: ",
                                 "Error revoking edge: ", "Error unrevoking edge: ", "Error storing edge in database: ",
                                 "Error storing edge in database: "}));
  EXPECT_EQ(texts(CHANNEL_AUTHORIZATIONS),
            (Texts{"Error fetching authority: ", "Error fetching Channel Authorizations count: ",
                   "Error fetching Channel Authorizations: ", "Error revoking Channel Authorization: ",
                   "Error unrevoking Channel Authorization: ", "Error storing Channel Authorization in database: ",
                   "Error storing Channel Authorization in database: "}));
}

TEST(RegisterStatements, ValuesFollowTheColumnsThenTheExtra) {
  Role role;
  role.id = "r1";
  role.role_name = "name";
  role.revoked = true;
  role.created_at = DateTime::from_civil(2025, 3, 1, 10, 0, 0);
  const auto values = bind_columns(role, ROLES.create_columns, {db::bind("tail")});
  const std::vector<db::Value> expected = {db::bind(role.id), db::bind(role.role_name), db::Value{db::Null{}},
                                           db::bind(true),    bind_field(role.created_at), db::bind("tail")};
  EXPECT_EQ(values, expected);
  EXPECT_EQ(column_names("a, b,\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
}

}  // namespace
}  // namespace orvane::gatehouse::testing

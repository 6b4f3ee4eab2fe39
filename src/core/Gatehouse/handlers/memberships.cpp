/*
 * Wires the routes for user-to-user-group memberships and user-group-to-role mappings. Each kind
 * gets a mapping view for one owner, a creation that goes through create_link with its column
 * sides and store error prefix, a read, a touch and a revocation. The resource constants from
 * memberships.h supply paths, roles and messages, so the views and routes stay aligned with them.
 * Role grants are registered with GRANT_ROLE_ROLES instead of the role set of the other
 * role-mapping routes.
 */
#include "Gatehouse/handlers/memberships.h"

namespace orvane::gatehouse {

namespace {

// Every non-revoked user group with the user's active membership in it.
const MappingView USER_GROUPS_OF_USER{.owner_param = "user_uuid",
                                      .count_sql = USER_GROUP_FOR_MAPPING_COUNT_SQL,
                                      .count_error = USER_TO_USER_GROUPS.messages.count,
                                      .row_sql = USER_GROUP_FOR_MAPPING_SQL,
                                      .row_error = USER_TO_USER_GROUPS.messages.rows,
                                      .plural = USER_TO_USER_GROUPS.plural};

// Every non-revoked role with the user group's active mapping to it.
const MappingView ROLES_OF_USER_GROUP{.owner_param = "user_group_uuid",
                                      .count_sql = ROLE_FOR_MAPPING_COUNT_SQL,
                                      .count_error = USER_GROUP_TO_ROLES.messages.count,
                                      .row_sql = ROLE_FOR_MAPPING_SQL,
                                      .row_error = USER_GROUP_TO_ROLES.messages.rows,
                                      .plural = USER_GROUP_TO_ROLES.plural};

// Each LinkSides lists the owner column and its member first, then the target column and its
// member, so the column names follow the member they read.
const LinkSides<UserToUserGroup> USER_TO_USER_GROUP_SIDES{"user_uuid", &UserToUserGroup::user_uuid,
                                                          "user_group_uuid", &UserToUserGroup::user_group_uuid};
const LinkSides<UserGroupToRole> USER_GROUP_TO_ROLE_SIDES{"user_group_uuid", &UserGroupToRole::user_group_uuid,
                                                          "role_id", &UserGroupToRole::role_id};

// Named because both the creation and the touch route of user-to-user-group use this same prefix.
constexpr std::string_view STORE_USER_TO_USER_GROUP_ERROR = "Error storing User to User Group in database: ";

http::Task<http::Response> create_user_to_user_group(Call& call, UserToUserGroup body) {
  return create_link(USER_TO_USER_GROUPS, "user-to-user-group", USER_TO_USER_GROUP_SIDES, call, std::move(body),
                     STORE_USER_TO_USER_GROUP_ERROR);
}

http::Task<http::Response> create_user_group_to_role(Call& call, UserGroupToRole body) {
  // The role link's creation prefix is given inline; its touch route further down uses a different
  // "Error updating" prefix.
  return create_link(USER_GROUP_TO_ROLES, "user-group-to-role", USER_GROUP_TO_ROLE_SIDES, call, std::move(body),
                     "Error storing User Group to Role in database: ");
}

}  // namespace

void add_user_to_user_group_routes(RouteTable& routes) {
  const auto& r = USER_TO_USER_GROUPS;
  // The mapping view takes the bare resource path as a GET and reads its owner from user_uuid.
  add_mapping_view_route<UserGroupForMapping>(routes, std::string(r.path), r.roles, USER_GROUPS_OF_USER);
  add_write_route<UserToUserGroup>(routes, r, "POST", "", create_user_to_user_group);
  add_read_route(routes, r);
  add_touch_route(routes, r, STORE_USER_TO_USER_GROUP_ERROR);
  add_revoke_routes(routes, r, /*with_unrevoke=*/false);
}

void add_user_group_to_role_routes(RouteTable& routes) {
  const auto& r = USER_GROUP_TO_ROLES;
  add_mapping_view_route<RoleForMapping>(routes, std::string(r.path), r.roles, ROLES_OF_USER_GROUP);
  // The POST is registered directly so that creating a role mapping requires GRANT_ROLE_ROLES
  // (adding user-operation), while read, touch and revoke keep the resource's console-access
  // alone.
  routes.session_with_body<UserGroupToRole>("POST", std::string(r.path), GRANT_ROLE_ROLES, create_user_group_to_role);
  add_read_route(routes, r);
  add_touch_route(routes, r, "Error updating User Group to Role in database: ");
  add_revoke_routes(routes, r, /*with_unrevoke=*/false);
}

}  // namespace orvane::gatehouse

// The routes of roles, memberships and role mappings (see route_handlers.h).
#include "Gatehouse/route_handlers.h"

namespace orvane::gatehouse {

template void add_resource_routes(RouteTable&, const Resource<Role>&);
template void add_resource_routes(RouteTable&, const Resource<UserToUserGroup, UserGroupForMapping>&);
template void add_resource_routes(RouteTable&, const Resource<UserGroupToRole, RoleForMapping>&);

}  // namespace orvane::gatehouse

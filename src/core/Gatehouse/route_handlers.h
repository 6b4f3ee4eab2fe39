// Every handler and resource the route table (routes.cpp) names. The routes
// of the register resources are made in translation units of their own
// (resource_routes_*.cpp, which see these same declarations), so the heavy
// template code of the resource kit compiles in parallel rather than all in
// routes.cpp.
#pragma once

#include "Gatehouse/app.h"
#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/handlers/channel_authorizations.h"
#include "Gatehouse/handlers/edge_registration.h"
#include "Gatehouse/handlers/edges.h"
#include "Gatehouse/handlers/end_groups.h"
#include "Gatehouse/handlers/end_to_end_groups.h"
#include "Gatehouse/handlers/ends.h"
#include "Gatehouse/handlers/memberships.h"
#include "Gatehouse/handlers/protection_code_routes.h"
#include "Gatehouse/handlers/registration.h"
#include "Gatehouse/handlers/roles.h"
#include "Gatehouse/handlers/user_groups.h"
#include "Gatehouse/handlers/users.h"
#include "Gatehouse/resource.h"
#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

extern template void add_resource_routes(RouteTable&, const Resource<User>&);
extern template void add_resource_routes(RouteTable&, const Resource<UserGroup>&);
extern template void add_resource_routes(RouteTable&, const Resource<Role>&);
extern template void add_resource_routes(RouteTable&, const Resource<UserToUserGroup, UserGroupForMapping>&);
extern template void add_resource_routes(RouteTable&, const Resource<UserGroupToRole, RoleForMapping>&);
extern template void add_resource_routes(RouteTable&, const Resource<End>&);
extern template void add_resource_routes(RouteTable&, const Resource<EndGroup>&);
extern template void add_resource_routes(RouteTable&, const Resource<EndToEndGroup, EndGroupForMapping>&);
extern template void add_resource_routes(RouteTable&, const Resource<ChannelAuthorization>&);

}  // namespace orvane::gatehouse

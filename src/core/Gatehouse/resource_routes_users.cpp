// The routes of users and user groups (see route_handlers.h).
#include "Gatehouse/route_handlers.h"

namespace orvane::gatehouse {

template void add_resource_routes(RouteTable&, const Resource<User>&);
template void add_resource_routes(RouteTable&, const Resource<UserGroup>&);

}  // namespace orvane::gatehouse

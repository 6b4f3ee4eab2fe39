// The routes of ends, end groups and their links (see route_handlers.h).
#include "Gatehouse/route_handlers.h"

namespace orvane::gatehouse {

template void add_resource_routes(RouteTable&, const Resource<End>&);
template void add_resource_routes(RouteTable&, const Resource<EndGroup>&);
template void add_resource_routes(RouteTable&, const Resource<EndToEndGroup, EndGroupForMapping>&);

}  // namespace orvane::gatehouse

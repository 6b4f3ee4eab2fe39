// The routes of channel authorizations (see route_handlers.h).
#include "Gatehouse/route_handlers.h"

namespace orvane::gatehouse {

template void add_resource_routes(RouteTable&, const Resource<ChannelAuthorization>&);

}  // namespace orvane::gatehouse

/*
 * Lifts the soft open-descriptor limit to the hard limit with getrlimit and setrlimit, and reports
 * the soft limit that results.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvane::platform {

Result<std::uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  // Already at the hard limit: setrlimit is skipped.
  if (limit.rlim_cur == limit.rlim_max) return static_cast<std::uint64_t>(limit.rlim_cur);
  rlimit raised = limit;
  // For example, soft 1024 and hard 4096: the soft limit becomes 4096, and 4096 is returned.
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return fail(std::string("setrlimit: ") + std::strerror(errno));
  return static_cast<std::uint64_t>(raised.rlim_cur);
}

}  // namespace orvane::platform

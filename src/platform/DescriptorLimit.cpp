/*
 * Reads and raises the process's own limit of open descriptors; both public functions return 0
 * when the limit cannot be read.
 */
#include "platform/DescriptorLimit.h"

#include <climits>
#include <sys/resource.h>

namespace vireo {

namespace {
long asLong(rlim_t value)
{
    return value == RLIM_INFINITY || value > rlim_t(LONG_MAX) ? LONG_MAX : long(value);
}
} // namespace

long raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // When the raise is refused, limit keeps what was read, so the old soft limit is returned.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return asLong(limit.rlim_cur);
}

long descriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    return asLong(limit.rlim_cur);
}

} // namespace vireo

/*
 * Lifts the process's soft descriptor limit to its hard limit; failures are silently ignored.
 */
#include "DemoCommon.h"

#include <sys/resource.h>

namespace demo {

void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace demo

#pragma once

namespace vireo {

// Raises this process's soft limit of open descriptors to its hard limit (desktop sessions start
// programs at 1,024, which a few hundred network connections use up). Returns the soft limit in
// force afterwards. Only calls getrlimit/setrlimit, so it may run in a forked child as well.
long raiseDescriptorLimit();

// The soft limit of open descriptors now in force (a large number when unlimited).
long descriptorLimit();

} // namespace vireo

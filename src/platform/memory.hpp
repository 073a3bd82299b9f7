#pragma once
// Giving freed heap memory back to the operating system.

namespace bridge::platform {

// Hands memory the allocator holds free back to the system. The C library's allocator keeps
// what a burst of connections freed for reuse, in pieces it rarely returns on its own; this
// returns them. Costs a walk over the heap: call it after bursts, not per operation.
void ReleaseFreeMemory();

}  // namespace bridge::platform

/*
 * Has the C runtime return unused heap memory to Windows.
 */
#if defined(_WIN32)

#include "platform/memory.hpp"

#include <malloc.h>

namespace bridge::platform {

void ReleaseFreeMemory() { ::_heapmin(); }

}  // namespace bridge::platform

#endif

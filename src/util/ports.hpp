#pragma once
// Free local TCP ports.

#include "util/error.hpp"

namespace bridge::util {

// A port the OS just handed to a listener on all interfaces, closed again before returning.
// It is free but not reserved: bind it soon, another process may take it in between.
Result<int> GetFirstFreePort();

}  // namespace bridge::util

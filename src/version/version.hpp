#pragma once
// The client's version, as shown by the "version" command and sent in Auth as MmVersion.

#include <string_view>

namespace bridge::version {

inline constexpr std::string_view Major = "4";
inline constexpr std::string_view Minor = "0";
inline constexpr std::string_view MmVersion = "4.0";

static_assert(MmVersion.size() == Major.size() + 1 + Minor.size());

}  // namespace bridge::version

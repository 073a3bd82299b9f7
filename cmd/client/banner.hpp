#pragma once
// The access banner: how the cloud side reaches this machine's local applications.

#include <ostream>
#include <string>
#include <vector>

namespace bridge::cmd {

// Where the banner sends users for the bridge set-up guide.
inline constexpr const char* kDocumentationLink = "https://docs.tamsorin.example/bridge/setup";

// One line per item; an empty host name still prints its "| " line.
void PrintAccessBanner(std::ostream& out, const std::string& hostName,
                       const std::vector<std::string>& addresses);

}  // namespace bridge::cmd

#pragma once
// The platform's built-in environments: where the REST API and the bridge servers of each
// deployment are reached. Host names are deployment settings and live only here.

#include <string>
#include <vector>

namespace bridge::client {

struct Environment {
  std::string APIEndpoint;                   // https://host, no port, no path, no trailing "/"
  std::vector<std::string> BridgeEndpoints;  // "host:port", one connect event each
};

const Environment& DevelopmentEnvironment();
const Environment& StagingEnvironment();
const Environment& App2Environment();
const Environment& ProductionEnvironment();

}  // namespace bridge::client

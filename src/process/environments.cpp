/*
 * Each function builds its deployment's endpoints on the first call and returns a reference to
 * that same constant object from then on, so callers can hold the reference until the process
 * exits.
 */
#include "process/environments.hpp"

namespace bridge::client {

const Environment& DevelopmentEnvironment() {
  // Two bridge servers here; the other deployments list one each.
  static const Environment env{"https://api.dev.tamsorin.example",
                               {"bridge.dev.tamsorin.example:8443", "bridge2.dev.tamsorin.example:443"}};
  return env;
}

const Environment& StagingEnvironment() {
  static const Environment env{"https://api.staging.tamsorin.example",
                               {"bridge.staging.tamsorin.example:443"}};
  return env;
}

const Environment& App2Environment() {
  static const Environment env{"https://api.app2.tamsorin.example", {"bridge.app2.tamsorin.example:443"}};
  return env;
}

const Environment& ProductionEnvironment() {
  static const Environment env{"https://api.tamsorin.example", {"bridge.tamsorin.example:443"}};
  return env;
}

}  // namespace bridge::client

/*
 * Builds a fresh set of instruments for a client, matched to the struct's members by position, so
 * two swapped timers would still compile.
 */
#include "control/client_metrics.hpp"

namespace bridge::client {

ClientMetrics NewClientMetrics() {
  return ClientMetrics{
      std::make_shared<metrics::Gauge>(),     std::make_shared<metrics::Meter>(),
      std::make_shared<metrics::Timer>(),     std::make_shared<metrics::Timer>(),
      std::make_shared<metrics::Histogram>(), std::make_shared<metrics::Histogram>(),
      std::make_shared<metrics::Counter>(),   std::make_shared<metrics::Counter>(),
  };
}

}  // namespace bridge::client

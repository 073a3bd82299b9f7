#pragma once
// Connection metrics of one client model. Made real but, by design, never fed or read: they
// are part of the model's data only.

#include "metrics/instruments.hpp"

#include <memory>

namespace bridge::client {

// Copies share the same instruments.
struct ClientMetrics {
  std::shared_ptr<metrics::Gauge> connGauge;
  std::shared_ptr<metrics::Meter> connMeter;
  std::shared_ptr<metrics::Timer> connTimer;
  std::shared_ptr<metrics::Timer> proxySetupTimer;
  std::shared_ptr<metrics::Histogram> bytesIn;  // reservoir 1028, alpha 0.015
  std::shared_ptr<metrics::Histogram> bytesOut;
  std::shared_ptr<metrics::Counter> bytesInCount;
  std::shared_ptr<metrics::Counter> bytesOutCount;
};

ClientMetrics NewClientMetrics();

}  // namespace bridge::client

#pragma once
// Shipping log records to a Datadog TCP log intake over TLS.

#include "log/logger.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace bridge::log {

namespace detail {
class TlsConnection;
}

// One intake connection, kept for the writer's life; a record that fails on it is retried once
// on a fresh connection that is closed right after. Blocking: Write may dial and hand-shake.
// Safe to call from any thread (one record at a time).
class DatadogWriter : public Sink {
 public:
  DatadogWriter(DatadogOptions options, std::unique_ptr<detail::TlsConnection> connection);
  ~DatadogWriter() override;

  // Ships ApiKey, a space and the record; the byte count and error of the last attempt.
  // A record that fails twice is reported as "Error writing to datadog : %t" on standard output.
  util::Result<std::size_t> WriteRecord(std::string_view record);
  // WriteRecord, with a failure also reported on standard error.
  void Write(std::string_view record) override;

 private:
  const DatadogOptions options_;
  std::mutex mutex_;  // one record at a time on the kept connection
  std::unique_ptr<detail::TlsConnection> connection_;
};

// Opens the TLS connection to options.Address (host:port), verifying the chain against the
// system's trusted roots (OpenSSL's default paths, so SSL_CERT_FILE) and the host name.
util::Result<std::shared_ptr<DatadogWriter>> DatadogLogWriter(const DatadogOptions& options);

}  // namespace bridge::log

#pragma once
// What the service does when bridge_client ends on its own, and how long it waits before
// starting it again.

#include <chrono>
#include <cstdint>
#include <string>

namespace bridge::service {

// The client's exit statuses the service tells apart.
inline constexpr std::uint32_t kStatusInterrupted = 1;  // a stop request, or the platform refused
inline constexpr std::uint32_t kStatusUsage = 2;        // the stored arguments are wrong
inline constexpr std::uint32_t kStatusNothingLeft = 3;  // gave up for now; a new start may succeed

enum class AfterExit { Stop, Restart };

// Statuses 0, 1 and 2 would end a new start the same way, so the service stops with them;
// status 3 and anything else (a crash's exception code, a kill) are worth another start.
AfterExit Decide(std::uint32_t exitStatus);

// The status as the log shows it: decimal for the client's own statuses, hexadecimal for the
// system's exception codes (0xC0000005).
std::string DescribeStatus(std::uint32_t exitStatus);

// Doubling waits between starts, from first up to cap; a run that lasted settled or longer
// starts the series again, so a client that ran for days is restarted at once.
class Backoff {
 public:
  using Duration = std::chrono::milliseconds;
  Backoff(Duration first, Duration cap, Duration settled)
      : first_(first), cap_(cap), settled_(settled), next_(first) {}

  // The wait before the next start, after a run of the given length.
  Duration After(Duration run);

 private:
  Duration first_;
  Duration cap_;
  Duration settled_;
  Duration next_;
};

}  // namespace bridge::service

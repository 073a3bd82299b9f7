#pragma once
// HTTP/2 settings both of our sessions (server and client glue) announce, kept in one place.

#include <cstddef>
#include <cstdint>

namespace bridge::http2::settings {

// Flow-control windows. Nothing outside fixes them; they bound what one stream (and one
// connection) holds in flight, so they trade memory for throughput on long round trips:
// a stream moves at most StreamWindow per round trip. These are starting values for the
// benchmark to tune on high-latency links.
inline constexpr std::int32_t kStreamWindow = 1 << 20;       // 1 MiB per stream
inline constexpr std::int32_t kConnectionWindow = 16 << 20;  // 16 MiB per connection

// The largest frame we accept (SETTINGS_MAX_FRAME_SIZE). HTTP/2 allows up to 16777215.
inline constexpr std::uint32_t kMaxFrameSize = 1 << 20;

// Concurrent streams the server allows when the option says 0.
inline constexpr std::uint32_t kDefaultMaxConcurrentStreams = 250;

// Bytes a writer may queue on one stream before its Write waits for the peer to take some;
// with the window in flight this bounds a stream's outgoing memory.
inline constexpr std::size_t kStreamSendQueue = 256 << 10;

// One read from the connection, fed to the session at once.
inline constexpr std::size_t kReadBufferSize = 64 << 10;
// Frames gathered into one write to the connection.
inline constexpr std::size_t kWriteBatchSize = 128 << 10;

// Incoming RST_STREAM rate limit (token bucket). The bridge side cancelling many tunnels at
// once is legitimate, so this sits far above the library's 1000 burst / 33 per second.
inline constexpr std::uint64_t kResetBurst = 100000;
inline constexpr std::uint64_t kResetRate = 10000;

}  // namespace bridge::http2::settings

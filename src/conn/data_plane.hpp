#pragma once
// Every size that shapes the data path, each with its reason, in one place: the TLS layer's
// socket buffers, the join's buffers, the local proxies' buffers, the HTTP/2 windows and batches. Peers see
// none of them except the windows and the frame size, which HTTP/2 leaves to us.

#include <cstddef>
#include <cstdint>

namespace bridge::data_plane {

// ---- TLS (conn/streams.cpp) ----

// One socket read of the TLS layer: everything the kernel holds up to this, decrypted into
// as many records as the caller's buffer takes. Each system call costs about as much as
// decrypting 10-20 KiB, so a read should carry many records.
inline constexpr std::size_t kTlsSocketRead = 256 << 10;
// The encrypted output of one write goes out in one system call; a buffer that grew past
// this for a burst is given back afterwards, so an idle connection holds none.
inline constexpr std::size_t kTlsKeepOutput = 256 << 10;

// ---- the join (conn/pipes.cpp) ----

// The copy buffer of a join direction whose two ends cannot lend their own buffers (the
// HTTP/2 bodies can, and then no copy buffer exists).
inline constexpr std::size_t kJoinCopyBuffer = 32 << 10;

// ---- the local proxies (proxy/) ----

// One buffer per direction of a relayed tunnel (CONNECT, SOCKS5, an upgraded connection),
// held only while bytes flow: large reads cost fewer system calls per byte.
inline constexpr std::size_t kProxyRelayBuffer = 64 << 10;
// The body buffer of an HTTP proxy client while it relays a message, given back between
// requests.
inline constexpr std::size_t kProxyBodyBuffer = 64 << 10;
// One read of a proxy client served in-process (one of our own tunnels) while the proxy reads
// its request head or handshake; the tunnel's bytes then go on without it.
inline constexpr std::size_t kTunnelClientRead = 16 << 10;

// ---- HTTP/2 (http2/), what both of our sessions announce and hold ----

// Flow-control windows. Nothing outside fixes them; they bound what one stream (and one
// connection) holds in flight, so they trade memory for throughput on long round trips:
// a stream moves at most its window per round trip (1 MiB at 50 ms: 20 MiB/s).
inline constexpr std::int32_t kStreamWindow = 1 << 20;       // 1 MiB per stream at first
inline constexpr std::int32_t kConnectionWindow = 16 << 20;  // 16 MiB per connection at first
// A stream whose reader takes its window quickly (session.cpp says how) has its window grown
// at once to this, or to what the connection's budget has left: 32 MiB carries 640 MiB/s at
// 50 ms, 160 MiB/s at 200 ms. Growing in steps (twice, then four times at once) took five,
// then three windows' worth of bytes (31, then 21 MiB) to reach it, most of a 64 MiB
// transfer on a 50 ms path. A stalled reader never grows its window, so this costs memory
// only where bytes flow, within the budget below.
inline constexpr std::int32_t kMaxStreamWindow = 32 << 20;
// What the grown windows of one connection may add up to beyond their initial size; the
// connection's window grows by the same, so a grown stream that stalls leaves the others
// their initial room. With the initial window this bounds what one connection holds.
inline constexpr std::int64_t kWindowGrowthBudget = 64 << 20;
// Set (to anything) in the environment, windows keep their initial size: for measuring the
// fixed window against the adaptive one on the same build.
inline constexpr const char* kFixedWindowsVariable = "BRIDGE_HTTP2_FIXED_WINDOWS";

// The largest frame we accept (SETTINGS_MAX_FRAME_SIZE). HTTP/2 allows up to 16777215.
inline constexpr std::uint32_t kMaxFrameSize = 1 << 20;
// The largest DATA frame we send, when the peer accepts that much (most announce 16 KiB, and
// then that is what goes out): large enough that framing costs nothing, small enough that one
// stream's frame does not hold the others' back for long.
inline constexpr std::size_t kMaxDataFrame = 128 << 10;

// Concurrent streams the server allows when the option says 0.
inline constexpr std::uint32_t kDefaultMaxConcurrentStreams = 250;

// Bytes a writer may queue on one stream before its Write waits for the peer to take some;
// with the window in flight this bounds a stream's outgoing memory.
inline constexpr std::size_t kStreamSendQueue = 256 << 10;

// A stream's incoming ring starts this big and doubles as bytes wait in it (the window
// bounds it); its outgoing ring starts big enough for one socket read of the local leg to
// fill in one go and doubles up to the send queue.
inline constexpr std::size_t kFirstRingIn = 16 << 10;
inline constexpr std::size_t kFirstRingOut = 64 << 10;
// Drained rings a connection keeps for its next busy stream; beyond this they are freed, so
// that memory goes back after a burst of many streams.
inline constexpr std::size_t kPoolSpare = 1 << 20;
// What the pools of all connections keep spare together. Forty quiet connections each keeping
// their megabyte after the tunnels that opened on them went idle was 4 KiB per idle tunnel
// at 10 000 tunnels, and nine connections' spares most of what stayed after a burst; a busy
// connection or two still find their rings spare.
inline constexpr std::size_t kPoolSpareProcess = 2 << 20;

// One read from the connection, fed to the session at once: as much as one TLS socket read
// brings, so that a stream's bytes reach its local leg in large writes.
inline constexpr std::size_t kReadBufferSize = 256 << 10;
// Frames gathered into one write to the connection: the TLS layer sends them with one system
// call.
inline constexpr std::size_t kWriteBatchSize = 256 << 10;

// Incoming RST_STREAM rate limit (token bucket). The bridge side cancelling many tunnels at
// once is legitimate, so this sits far above the library's 1000 burst / 33 per second.
inline constexpr std::uint64_t kResetBurst = 100000;
inline constexpr std::uint64_t kResetRate = 10000;

}  // namespace bridge::data_plane

#pragma once
// What an HTTP/2 stream carries besides its body, as the server and the client glue share it:
// header fields and the error codes our callers name. The bodies are in body.hpp.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::http2 {

struct Http2Header {
  std::string Name;  // lower case as HTTP/2 carries it
  std::string Value;
};
using Http2Headers = std::vector<Http2Header>;

// The first value of a header, names compared without regard to case; empty when absent.
std::string_view FindHttp2Header(const Http2Headers& headers, std::string_view name);

// HTTP/2 error codes our callers name.
inline constexpr std::uint32_t kHttp2NoError = 0x0;
inline constexpr std::uint32_t kHttp2InternalError = 0x2;
inline constexpr std::uint32_t kHttp2RefusedStream = 0x7;  // not processed at all: safe to retry
inline constexpr std::uint32_t kHttp2Cancel = 0x8;

}  // namespace bridge::http2

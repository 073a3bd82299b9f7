/*
 * Finds a header by scanning in order. The returned view points into the caller's headers, so it
 * lasts only as long as they do.
 */
#include "http2/stream.hpp"

#include <algorithm>
#include <cctype>

namespace bridge::http2 {

std::string_view FindHttp2Header(const Http2Headers& headers, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) ==
                    std::tolower(static_cast<unsigned char>(y));
           });
  };
  for (const auto& h : headers) {
    if (same(h.Name, name)) return h.Value;
  }
  // An absent header looks the same as one with an empty value.
  return {};
}

}  // namespace bridge::http2

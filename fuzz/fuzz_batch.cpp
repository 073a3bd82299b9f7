// Peer bytes through the message connection's batch decoder (a JSON array of Base64 chunks).
//
// Whatever decodes must encode and decode again to the same chunks, and the first-value reader
// must agree with the whole-body reader on every body the latter takes.

#include "http2/batch.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace bridge;

void checkRoundTrip(const std::vector<http2::Chunk>& chunks) {
  std::vector<std::string_view> views(chunks.begin(), chunks.end());
  auto again = http2::DecodeBatch(http2::EncodeBatch(views));
  if (!again || *again != chunks) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = http2::DecodeBatch(body);
  if (whole) checkRoundTrip(*whole);
  auto first = http2::DecodeFirstBatch(body);
  if (first) checkRoundTrip(*first);
  if (whole && (!first || *first != *whole)) std::abort();
  auto bytes = http2::DecodeBase64(body);
  if (bytes) {
    auto again = http2::DecodeBase64(http2::EncodeBase64(*bytes));
    if (!again || *again != *bytes) std::abort();
  }
  return 0;
}

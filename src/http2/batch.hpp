#pragma once
// The body of one message-connection exchange: a compact JSON array of Base64 strings, one
// per chunk, in order ("[]" when there is none). Both directions use it.

#include "util/error.hpp"

#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bridge::http2 {

// One Write on one side, handed to exactly one Read on the other.
using Chunk = std::string;
using ChunkList = std::deque<Chunk>;

// Chunk payload bytes (before encoding) that one body carries at most.
inline constexpr std::size_t maxBufferBodySize = 10000;

struct BatchSelection {
  std::vector<std::string_view> Batch;  // views into the list; valid while those chunks stay
  std::size_t Taken = 0;                // remove this many from the front once delivered
};

// The chunks from the front of the list whose lengths add up to at most limit; chunks are
// never split. A first chunk longer than limit is taken alone, so it still gets delivered.
BatchSelection limitBufferBodySize(const ChunkList& list, std::size_t limit);

std::string EncodeBatch(std::span<const std::string_view> batch);
// The body must be exactly one JSON value, white space around it allowed; null is an empty
// batch. The error texts are those of the peer's decoder.
util::Result<std::vector<Chunk>> DecodeBatch(std::string_view body);
// Reads the first JSON value of the body and ignores what follows it.
util::Result<std::vector<Chunk>> DecodeFirstBatch(std::string_view body);

std::string EncodeBase64(std::string_view data);
util::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace bridge::http2

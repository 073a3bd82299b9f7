// The streams' pattern bytes (splitmix64 of the position) and their check.
#include "pattern.hpp"

#include <algorithm>
#include <cstring>

namespace bridge::bench {

namespace {

std::uint64_t patternWord(std::uint64_t seed, std::uint64_t i) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + i + 1;  // splitmix64
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

void FillPattern(std::uint64_t seed, std::uint64_t at, std::uint8_t* dst, std::size_t n) {
  auto partial = [&](std::size_t k) {  // up to the next word boundary, or the end
    const std::uint64_t w = patternWord(seed, at / 8);
    std::memcpy(dst, reinterpret_cast<const std::uint8_t*>(&w) + at % 8, k);
    dst += k;
    at += k;
    n -= k;
  };
  if (at % 8 != 0 && n > 0) partial(std::min<std::size_t>(n, 8 - at % 8));
  for (; n >= 8; dst += 8, at += 8, n -= 8) {
    const std::uint64_t w = patternWord(seed, at / 8);
    std::memcpy(dst, &w, 8);
  }
  if (n > 0) partial(n);
}

bool PatternCheck::Check(const std::uint8_t* p, std::size_t n) {
  if (!ok_) return false;
  if (expected_.size() < n) expected_.resize(n);
  FillPattern(seed_, at_, expected_.data(), n);
  if (std::memcmp(expected_.data(), p, n) != 0) ok_ = false;
  at_ += n;
  return ok_;
}

}  // namespace bridge::bench

/*
 * Keeps one engine for the whole process behind a mutex, which seeding and drawing both take.
 * SecureRandomSeed only returns a seed; the caller passes it to SeedRandom.
 */
#include "util/random.hpp"

#include "platform/host.hpp"

#include <array>
#include <mutex>
#include <random>

namespace bridge::util {
namespace {

struct Generator {
  std::mutex mu;
  std::mt19937_64 engine{1};  // a fixed start until set-up seeds it, as an unseeded generator would
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

void SeedRandom(std::uint64_t seed) {
  auto& g = generator();
  std::lock_guard lock(g.mu);
  g.engine.seed(seed);
}

std::uint64_t RandomInt63() {
  auto& g = generator();
  std::lock_guard lock(g.mu);
  // Dropping the lowest bit leaves the top bit clear, so the value also fits a signed 64-bit
  // integer.
  return g.engine() >> 1;
}

std::uint32_t RandomUint32() { return static_cast<std::uint32_t>(RandomInt63() >> 31); }

Result<std::uint64_t> SecureRandomSeed() {
  std::array<std::uint8_t, 8> bytes{};
  std::error_code ec;
  platform::SecureRandomBytes(bytes, ec);
  if (ec) return Error(boost::system::error_code(ec.value(), boost::system::system_category()));
  std::uint64_t seed = 0;
  // Each byte is widened before the shift, since shifts reach 56 bits.
  for (std::size_t i = 0; i < bytes.size(); ++i) seed |= std::uint64_t{bytes[i]} << (8 * i);
  return seed;
}

}  // namespace bridge::util

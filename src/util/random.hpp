#pragma once
// The process-wide pseudo-random generator. Safe to use from any thread: draws are serialised.

#include "util/error.hpp"

#include <cstdint>

namespace bridge::util {

// Restarts the sequence; each bridge-client set-up seeds it from SecureRandomSeed().
void SeedRandom(std::uint64_t seed);

// A non-negative 63-bit draw.
std::uint64_t RandomInt63();
// The upper 32 bits of a 63-bit draw.
std::uint32_t RandomUint32();

// Eight bytes of the OS secure random source, read as a little-endian integer.
Result<std::uint64_t> SecureRandomSeed();

}  // namespace bridge::util

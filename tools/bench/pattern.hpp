#pragma once
// The bytes every stream of the benchmark carries, and the check of each byte that arrives.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bridge::bench {

// The bytes of stream `seed`: a function of the position alone, so a piece lost, repeated or
// moved shows at the first byte that differs.
void FillPattern(std::uint64_t seed, std::uint64_t at, std::uint8_t* dst, std::size_t n);

class PatternCheck {
 public:
  explicit PatternCheck(std::uint64_t seed) : seed_(seed) {}
  // False from the first byte that is not the one expected at its position on.
  bool Check(const std::uint8_t* p, std::size_t n);
  bool Ok() const { return ok_; }
  std::uint64_t Seen() const { return at_; }

 private:
  std::uint64_t seed_;
  std::uint64_t at_ = 0;
  bool ok_ = true;
  std::vector<std::uint8_t> expected_;
};

}  // namespace bridge::bench

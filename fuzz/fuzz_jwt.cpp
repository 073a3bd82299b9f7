// The bridge token decoder (no verification), then the clock checks on what it decoded.

#include "control/jwt.hpp"
#include "fuzz/fuzz_support.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer calls this once, before the first input, so one replacement covers every run.
  bridge::fuzzing::SilenceGlobalLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token(reinterpret_cast<const char*>(data), size);
  auto claims = bridge::client::parseJWT(token);
  if (!claims) return 0;
  // Two dots separate a token's three parts, so decoding with any other count aborts. The claim
  // checks below may answer either way; only a crash in them matters.
  if (std::count(token.begin(), token.end(), '.') != 2) std::abort();
  (void)claims->Valid();
  (void)claims->Registered.VerifyAudience("bridge", true);
  (void)claims->Registered.VerifyIssuer("bridge", true);
  return 0;
}

#if defined(_WIN32)

#include "platform/host.hpp"

// windows.h must come before bcrypt.h; the blank line keeps them apart.
#include <windows.h>

#include <bcrypt.h>

#include <limits>
#include <vector>

namespace bridge::platform {

std::string HostName(std::error_code& ec) {
  // The DNS host name of this machine, not the cluster's virtual name; no Winsock start-up needed.
  DWORD size = 0;
  GetComputerNameExA(ComputerNamePhysicalDnsHostname, nullptr, &size);
  std::vector<char> buf(size + 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    size = static_cast<DWORD>(buf.size());
    if (GetComputerNameExA(ComputerNamePhysicalDnsHostname, buf.data(), &size)) {
      ec.clear();
      return std::string(buf.data(), size);
    }
    DWORD err = GetLastError();
    if (err != ERROR_MORE_DATA) {
      ec = std::error_code(static_cast<int>(err), std::system_category());
      return {};
    }
    buf.resize(size + 1);
  }
  ec = std::error_code(ERROR_MORE_DATA, std::system_category());
  return {};
}

void SecureRandomBytes(std::span<std::uint8_t> out, std::error_code& ec) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = out.size() - done;
    if (chunk > std::numeric_limits<ULONG>::max()) chunk = std::numeric_limits<ULONG>::max();
    NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, static_cast<ULONG>(chunk),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      // NTSTATUS values are not Win32 error codes; report the failure without a misleading text.
      ec = std::make_error_code(std::errc::io_error);
      return;
    }
    done += chunk;
  }
  ec.clear();
}

}  // namespace bridge::platform

#endif  // _WIN32

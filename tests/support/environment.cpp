/*
 * Changes environment variables, detects wine and makes scratch directories, with the platform
 * differences kept inside each function.
 */
#include "support/environment.hpp"

#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace bridge::testsupport {

std::string SetEnvironment(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  // Copied before the change, which may invalidate the pointer from getenv. A variable set to an
  // empty value reads the same as an unset one.
  std::string previous = old != nullptr ? old : "";
#if defined(_WIN32)
  // An empty value removes the variable there.
  const bool ok = ::_putenv_s(name.c_str(), value.c_str()) == 0;
#else
  const bool ok =
      value.empty() ? ::unsetenv(name.c_str()) == 0 : ::setenv(name.c_str(), value.c_str(), 1) == 0;
#endif
  if (!ok) throw std::runtime_error("cannot set the environment variable " + name);
  return previous;
}

bool RunningUnderWine() {
#if defined(_WIN32)
  // Wine's ntdll exports this function and Windows' own does not.
  return ::GetProcAddress(::GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
  static std::mt19937_64 names{std::random_device{}()};
  static std::mutex mu;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path dir;
    {
      std::lock_guard lock(mu);
      dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(names()));
    }
    std::error_code ec;
    // Gives false for a name that already exists, so the caller gets only a directory made here;
    // other errors also use up an attempt.
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("cannot make a temporary directory " + prefix + "...");
}

}  // namespace bridge::testsupport

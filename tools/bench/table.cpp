// The table's row layout and its number formats.
#include "table.hpp"

#include <cstdio>

namespace bridge::bench {

void Row(const std::string& what, const std::string& ours, const std::string& anchor,
         const std::string& ratio, const std::string& notes) {
  // The widths are minimums: shorter cells are padded so the columns line up, and longer text is
  // printed whole.
  std::printf("| %-44s | %-22s | %-22s | %-7s | %s |\n", what.c_str(), ours.c_str(), anchor.c_str(),
              ratio.c_str(), notes.c_str());
  std::fflush(stdout);
}

std::string Fmt(const char* f, double a) {
  char buf[64];
  // Output beyond 63 characters is cut off, not overrun.
  std::snprintf(buf, sizeof buf, f, a);
  return buf;
}
std::string Fmt(const char* f, double a, double b) {
  char buf[96];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// The test keeps a zero anchor from being divided by; 150 against 100 gives "1.50x".
std::string Ratio(double ours, double theirs) { return theirs > 0 ? Fmt("%.2fx", ours / theirs) : "-"; }

}  // namespace bridge::bench

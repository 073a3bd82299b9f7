#pragma once
// The printed table's rows and the formatting of its figures.

#include <string>

namespace bridge::bench {

// One row of the Markdown table, flushed at once so that a long run shows its progress.
void Row(const std::string& what, const std::string& ours, const std::string& anchor,
         const std::string& ratio, const std::string& notes);

std::string Fmt(const char* f, double a);
std::string Fmt(const char* f, double a, double b);
// ours / theirs as "1.23x", "-" without an anchor.
std::string Ratio(double ours, double theirs);

}  // namespace bridge::bench

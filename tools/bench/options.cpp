// The benchmark's command line read into Options.
#include "options.hpp"

#include "loop.hpp"

#include <cstdlib>
#include <sstream>

namespace bridge::bench {

namespace {

// Splits at commas, so "0,10,25" gives three numbers. An empty text gives an empty list, and an
// empty part between two commas counts as 0.
std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(std::atoi(part.c_str()));
  return out;
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the value, so the loop does not read it as an option: for "--mib 64" at
    // index 1 it returns argv[2], and the loop goes on at 3. Fail does not return, so argv is not
    // read past its end.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Fail("missing value for " + a);
      return argv[++i];
    };
    if (a == "--mib") {
      o.mib = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--idle") {
      // The given list replaces the default one as a whole; nothing is appended to it.
      o.idle = numbers(next());
    } else if (a == "--samples") {
      o.samples = std::atoi(next().c_str());
    } else if (a == "--streams") {
      o.streams = std::atoi(next().c_str());
    } else if (a == "--plot") {
      o.plot = next();
    } else if (a == "--rtts") {
      o.rtts = numbers(next());
    } else if (a == "--program") {
      o.program = next();
    } else if (a == "--sweep-only") {
      o.sweepOnly = true;
    } else if (a == "--idle-only") {
      o.idleOnly = true;
    } else if (a == "--http-only") {
      o.httpOnly = true;
    } else if (a == "--first-byte-only") {
      o.firstByteOnly = true;
    } else if (a == "--many-only") {
      o.manyOnly = true;
    } else if (a == "--no-strace") {
      // Tracing is on by default, so this switch clears its flag where the other switches set
      // theirs.
      o.strace = false;
    } else {
      Fail("unknown option " + a);
    }
  }
  return o;
}

}  // namespace bridge::bench

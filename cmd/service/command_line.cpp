/*
 * Turns a list of words into one Windows command line and lays extra variables over an
 * environment, working on strings alone. Joining passes each word through the quoting; merging
 * compares the upper-cased names cut from the entries.
 */
#include "command_line.hpp"

#include <algorithm>
#include <cctype>

namespace bridge::service {

std::string QuoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  // Backslashes are literal unless they precede a quote: those before a quote, and those
  // before the closing quote, are doubled.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Doubled backslashes plus one that escapes the quote itself: one backslash before a quote
      // becomes three.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string JoinCommandLine(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += QuoteArgument(w);
  }
  return line;
}

namespace {

std::string nameOf(std::string_view entry) {
  // The search starts at 1 so that a leading '=' stays in the name: "=C:=C:\work" gives "=C:".
  const std::size_t eq = entry.find('=', 1);
  std::string name(entry.substr(0, eq));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

}  // namespace

std::vector<std::string> MergeEnvironment(std::vector<std::string> current,
                                          const std::vector<std::string>& extra) {
  for (const auto& entry : extra) {
    const std::string name = nameOf(entry);
    // Extras are applied in order, so of two with the same name the later one stays.
    std::erase_if(current,
                  [&](const std::string& e) { return !e.empty() && e[0] != '=' && nameOf(e) == name; });
    current.push_back(entry);
  }
  return current;
}

}  // namespace bridge::service

/*
 * Collects the whole banner in one string, the host name first and then each address on a line of
 * its own, and gives it to the stream in a single write.
 */
#include "banner.hpp"

namespace bridge::cmd {

void PrintAccessBanner(std::ostream& out, const std::string& hostName,
                       const std::vector<std::string>& addresses) {
  std::string text;
  // Captures text by reference, so the calls below have to stand in print order.
  auto line = [&text](std::string_view s) {
    text += s;
    text += '\n';
  };
  line("|");
  line(
      "| For access to localhost applications, in Tamsorin please replace localhost by one of the "
      "following:");
  line("|");
  line("| " + hostName);
  for (const auto& addr : addresses) line("| " + addr);
  line("|");
  line("| Example:");
  line("| http://localhost:8080 -> http://" + hostName + ":8080");
  line("|");
  line("| For more details please check documentation at:");
  line(std::string("| ") + kDocumentationLink);
  line("|");
  // A failed console write only loses the banner; start-up goes on regardless.
  out << text << std::flush;
}

}  // namespace bridge::cmd

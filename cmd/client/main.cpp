#include "banner.hpp"
#include "client/cli.hpp"
#include "client/launch.hpp"
#include "log/logger.hpp"
#include "util/id.hpp"

#include <iostream>

int main(int argc, char** argv) {
  using namespace bridge;
  // Every command and option failure ends the process inside the parser.
  const client::Options options = client::ParseArgsFromProcess(argc, argv);

  // Replaced once, before any other task exists; children made later inherit it.
  log::SetGlobalLogger(
      log::NewLogger(options.LogTo, options.LogLevel, log::EmptyFields, log::DefaultDatadogOptions));

  // A machine whose host name or addresses cannot be read still gets a (shorter) banner.
  const util::LocalAddressInfo local = util::GetLocalAddressInfo();
  cmd::PrintAccessBanner(std::cout, local.hostName, local.addresses);

  // The clients manager runs for the rest of the process's life; only an interrupt, a
  // failed local proxy or a failed REST answer ends the process, each with its own status.
  client::Launch(options);
  return 0;
}

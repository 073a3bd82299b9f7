#include "banner.hpp"
#include "log/logger.hpp"
#include "platform/file.hpp"
#include "process/cli.hpp"
#include "process/launch.hpp"
#include "util/id.hpp"

#include <iostream>

int main(int argc, char** argv) {
  using namespace bridge;
  platform::PrepareStandardStreams();
  // Every command and option failure ends the process inside the parser.
  const client::Options options = client::ParseArgsFromProcess(argc, argv);

  // Replaced once, before any other task exists; children made later inherit it.
  log::SetGlobalLogger(
      log::NewLogger(options.LogTo, options.LogLevel, log::EmptyFields, log::DefaultDatadogOptions));

  // A machine whose host name or addresses cannot be read still gets a (shorter) banner.
  const util::LocalAddressInfo local = util::GetLocalAddressInfo();
  cmd::PrintAccessBanner(std::cout, local.hostName, local.addresses);

  std::cout.flush();  // the loggers write to the descriptors directly

  // Runs for the life of the process: an interrupt, a local proxy that cannot start or a
  // failed read of an API answer ends it from inside.
  client::Launch(options);
  return 0;
}

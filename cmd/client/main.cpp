#include "client/cli.hpp"

int main(int argc, char** argv) {
  const bridge::client::Options options = bridge::client::ParseArgsFromProcess(argc, argv);
  // Start-up (logger, access banner, clients manager) takes `options` from here.
  static_cast<void>(options);
  return 0;
}

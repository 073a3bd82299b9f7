// The data plane of the built bridge_client measured from outside, on loopback. This process
// plays everything around the program: the REST API and the bridge server (the test
// support's, whose proxy connections run an HTTP/2 client with wide windows), the application
// of the private network (a sink, a source, a greeter), a relay that delays every piece, and
// the anchors of the same run: a plain TLS relay (on a thread of its own, its CPU read
// apart) and direct loopback TCP. Every byte that arrives is checked
// against the sender's pattern; a row whose bytes differ fails the run.
//
// The machine is shared: compare the ratios of one run, not the figures of different runs.
//
//   tunnel_bench [--mib N] [--idle N,N] [--samples N] [--plot FILE] [--rtts ms,ms,...]
//                [--no-strace] [--sweep-only] [--idle-only] [--http-only] [--first-byte-only]
//                [--program PATH (default: the built bridge_client)]
//
// Its parts are in bench/: options, loop (threads), platform (the fake platform and the
// programs), application and tls_relay (the far ends), tunnel (the cloud side of a tunnel),
// transfer, http_requests, strace, first_byte and idle_memory (the rigs), table and rows
// (what is printed).

#include "bench/loop.hpp"
#include "bench/options.hpp"
#include "bench/platform.hpp"
#include "bench/rows.hpp"
#include "bench/table.hpp"

#include "support/test_ca.hpp"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

void raiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) == 0) {
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace bridge;
  using namespace bridge::bench;
  ::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  testsupport::InstallTestCa();
  World w;
  w.opt = ParseOptions(argc, argv);
  const std::uint64_t bytes = w.opt.mib << 20;
  StartWorld(w);

  std::printf(
      "bridge_client data plane, loopback, %llu MiB per transfer, one run (compare ratios within it)\n\n",
      static_cast<unsigned long long>(w.opt.mib));
  Row("figure", "ours", "anchor", "ratio", "notes");
  Row("---", "---", "---", "---", "---");

  if (!w.opt.sweepOnly) MainTable(w, bytes);
  std::vector<Program> delayed = LongPathRows(w, bytes);

  if (w.app->Failures() > 0) Fail("the application saw bytes that did not match");
  for (Program& p : delayed) {
    p.process->Signal(SIGTERM);
    p.process->WaitForExit(10s);
  }
  std::printf(
      "\nevery byte checked; rows: MiB = 2^20 bytes; CPU from /proc/<pid>/stat; "
      "\"busy\": CPU share of the load generator's and the application's event loop threads\n");
  std::fflush(stdout);
  std::_Exit(0);  // the loops' threads hold sockets of programs already gone
}

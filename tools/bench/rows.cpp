// The table's rows: which rigs each runs, against which anchor, and the texts it prints.
#include "rows.hpp"

#include "first_byte.hpp"
#include "http_requests.hpp"
#include "idle_memory.hpp"
#include "proc.hpp"
#include "strace.hpp"
#include "table.hpp"
#include "transfer.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bridge::bench {

namespace {

// The CPU figure divides by the GiB moved, so rows that move different amounts still compare;
// Busy() follows to show whether this process's own loops held the transfer back.
std::string cpuNote(const Reading& r) { return Fmt("program %.2f CPU-s/GiB; ", r.CpuPerGiB()) + r.Busy(); }

// Plain requests through the HTTP proxy, kept alive, half uploads and half downloads, against
// the same requests straight to the application.
void plainRequestsRow(World& w, Program& http, std::uint64_t bytes) {
  // Clearing the lowest bit keeps the count per connection even, so uploads and downloads split
  // into equal halves, and the floor of 2 leaves one of each when bytes is small. A quotient of 7
  // becomes 6; a quotient of 1 becomes 0 and is then raised to 2.
  const int count = std::max<int>(2, static_cast<int>(bytes / (kHttpConnections * kHttpBody)) & ~1);
  const Reading ours = PlainRequests(w, &http, count);
  // A null program sends the same number of requests straight to the application, which makes this
  // reading the anchor.
  const Reading direct = PlainRequests(w, nullptr, count);
  const double requests = static_cast<double>(kHttpConnections * count);
  Row("plain HTTP requests, HTTP proxy", Fmt("%.0f MiB/s", ours.MiBs()),
      Fmt("%.0f MiB/s (direct TCP)", direct.MiBs()), Ratio(ours.MiBs(), direct.MiBs()),
      Fmt("%d keep-alive connections, ", kHttpConnections) + Fmt("%.0f POST + GET of 384 KiB, ", requests) +
          Fmt("%.0f requests/s; ", requests / ours.seconds) + cpuNote(ours));
}

// First byte of a new tunnel, against the same exchange over direct TCP.
void firstByteRow(World& w, Program& http) {
  std::vector<double> tunnel, direct;
  // Tunnelled and direct samples alternate, so a drift in the machine's load falls on both series
  // instead of on one.
  for (int i = 0; i < w.opt.samples; ++i) {
    const double t = w.load.Await(TunnelFirstByte(http.proxies[0], Kind::Http, w.app->Port()));
    const double d = w.load.Await(DirectFirstByte(w.app->Port()));
    // A negative time marks a failed exchange; kept in the series it would pull the percentiles
    // down.
    if (t < 0 || d < 0) Fail("a first-byte sample failed");
    tunnel.push_back(t);
    direct.push_back(d);
  }
  // The direct median is taken off both tunnel percentiles, so the p99 figure is the tunnel's p99
  // less the direct median, not less the direct p99. With a direct median of 100 us and tunnel
  // figures of 300 and 900 us, the row reads 200 / 800 us.
  const double dMed = Percentile(direct, 0.5);
  Row("added first byte of a new tunnel (median / p99)",
      Fmt("%.0f / %.0f us", Percentile(tunnel, 0.5) - dMed, Percentile(tunnel, 0.99) - dMed),
      Fmt("%.0f us (direct TCP)", dMed), "-",
      Fmt("tunnel %.0f / %.0f us incl. CONNECT", Percentile(tunnel, 0.5), Percentile(tunnel, 0.99)));
}

// Every row but the long path's, each program started for it.
void singleStreamRows(World& w, Program& http, Program& socks, std::uint64_t bytes) {
  // Anchors.
  const Reading tlsUp = Anchor(w, Dir::Up, bytes, w.tlsRelayPort);
  const Reading tlsDown = Anchor(w, Dir::Down, bytes, w.tlsRelayPort);
  // Relay port 0 selects the direct path to the application, without TLS.
  const Reading tcpUp = Anchor(w, Dir::Up, bytes, 0);
  const Reading tcpDown = Anchor(w, Dir::Down, bytes, 0);
  Row("anchor: direct loopback TCP cloud->app", Fmt("%.0f MiB/s", tcpUp.MiBs()), "-", "-", tcpUp.Busy());
  Row("anchor: direct loopback TCP app->cloud", Fmt("%.0f MiB/s", tcpDown.MiBs()), "-", "-", tcpDown.Busy());
  Row("anchor: plain TLS relay cloud->app", Fmt("%.0f MiB/s", tlsUp.MiBs()), "-", "-",
      Fmt("relay %.2f CPU-s/GiB; ", tlsUp.CpuPerGiB()) + tlsUp.Busy());
  Row("anchor: plain TLS relay app->cloud", Fmt("%.0f MiB/s", tlsDown.MiBs()), "-", "-",
      Fmt("relay %.2f CPU-s/GiB; ", tlsDown.CpuPerGiB()) + tlsDown.Busy());

  // The stream rows are set against the TLS relay, not against bare TCP, so the ratio leaves out
  // most of the price of encryption itself. Each direction is compared with the relay's reading
  // for that same direction.
  for (Program* p : {&http, &socks}) {
    const std::string via = p->kind == Kind::Http ? "HTTP proxy" : "SOCKS5";
    const Reading up = Transfer(w, *p, Dir::Up, bytes, 1, 1);
    Row("one stream cloud->app, " + via, Fmt("%.0f MiB/s", up.MiBs()),
        Fmt("%.0f MiB/s (TLS relay)", tlsUp.MiBs()), Ratio(up.MiBs(), tlsUp.MiBs()), cpuNote(up));
    const Reading down = Transfer(w, *p, Dir::Down, bytes, 1, 1);
    Row("one stream app->cloud, " + via, Fmt("%.0f MiB/s", down.MiBs()),
        Fmt("%.0f MiB/s (TLS relay)", tlsDown.MiBs()), Ratio(down.MiBs(), tlsDown.MiBs()), cpuNote(down));
  }

  if (w.opt.strace) {
    // strace stops the program at its system calls, so the traced transfer is slow and is capped
    // at 64 MiB. The counts are divided by the MiB really moved, which keeps them comparable
    // whatever the cap did.
    const std::uint64_t traced = std::min<std::uint64_t>(bytes, 64ull << 20);
    const double mib = static_cast<double>(traced) / (1 << 20);
    for (Dir d : {Dir::Up, Dir::Down}) {
      const auto s = CountSyscalls(w, http, d, traced);
      auto sum = [&](std::initializer_list<const char*> names) {
        long n = 0;
        for (const char* name : names) {
          // A call the program never made has no entry in the summary and adds nothing to the sum.
          auto it = s.calls.find(name);
          if (it != s.calls.end()) n += it->second;
        }
        return static_cast<double>(n) / mib;
      };
      // Each group lists the variants one kind of call can appear under. Calls outside the three
      // groups still count in the total, so the notes need not add up to it.
      const double sends = sum({"sendto", "sendmsg", "write", "writev"});
      const double recvs = sum({"recvfrom", "recvmsg", "read", "readv"});
      const double waits = sum({"epoll_wait", "epoll_pwait"});
      Row(std::string("system calls per MiB, ") + (d == Dir::Up ? "cloud->app" : "app->cloud"),
          Fmt("%.0f", static_cast<double>(s.total) / mib), "-", "-",
          Fmt("strace -c -f: %.0f sends, ", sends) + Fmt("%.0f receives, ", recvs) +
              Fmt("%.0f epoll waits", waits));
    }
  }
}

}  // namespace

void MainTable(World& w, std::uint64_t bytes) {
  if (w.opt.httpOnly || w.opt.firstByteOnly) {
    Program http = StartProgram(w, "http", Kind::Http, false, false);
    if (w.opt.httpOnly) plainRequestsRow(w, http, bytes);
    if (w.opt.firstByteOnly) firstByteRow(w, http);
    // _Exit runs no destructors and is not bound to flush stdio, so the rows are flushed before
    // it.
    std::fflush(stdout);
    std::_Exit(0);
  }
  // Memory first, on fresh programs.
  for (int n : w.opt.manyOnly ? std::vector<int>{} : w.opt.idle) {
    // Each tunnel count gets a new process, since memory an allocator kept from an earlier count
    // would be used again and make the next tunnels look cheaper.
    Program fresh = StartProgram(w, "idle", Kind::Http, false, false);
    const double kib = IdleKiBPerTunnel(w, fresh, n);
    Row("resident memory per idle tunnel, " + std::to_string(n) + " tunnels", Fmt("%.1f KiB", kib), "-", "-",
        "fresh process, HTTP proxy, RSS from /proc");
    // The program is stopped before the next count starts, so it takes no CPU or memory from the
    // next reading.
    fresh.process->Signal(SIGTERM);
    fresh.process->WaitForExit(10s);
    // Moving the stopped program into the world keeps its object beyond this pass of the loop.
    w.retired.push_back(std::move(fresh));
  }
  if (w.opt.idleOnly) {
    std::fflush(stdout);
    std::_Exit(0);
  }

  Program http = StartProgram(w, "http", Kind::Http, false, false);
  Program socks = StartProgram(w, "socks", Kind::Socks, false, false);
  // The baseline is read before this program carries any transfer; the memory row further down
  // subtracts it.
  const auto rssStart = ReadProc(http.Pid()).RssKiB;
  if (!w.opt.manyOnly) singleStreamRows(w, http, socks, bytes);

  // Many streams at once.
  const Reading one = Transfer(w, http, Dir::Up, bytes, 1, 1);
  for (int conns : {1, 8}) {
    // The byte count is the total for all streams, so this run moves about as much as the single
    // stream it is compared with. With 8 connections, stream i goes to connection i % 8.
    const Reading many = Transfer(w, http, Dir::Up, bytes, w.opt.streams, conns);
    Row(std::to_string(w.opt.streams) + " streams cloud->app on " + std::to_string(conns) + " connection" +
            (conns > 1 ? "s" : ""),
        Fmt("%.0f MiB/s", many.MiBs()), Fmt("%.0f MiB/s (one stream)", one.MiBs()),
        Ratio(many.MiBs(), one.MiBs()), cpuNote(many));
  }
  std::this_thread::sleep_for(1s);  // the tunnels' closes reach the program
  const auto rssEnd = ReadProc(http.Pid()).RssKiB;
  // ReadProc leaves the memory at 0 when the status file cannot be read or has no VmRSS line, as
  // for an exited process, so 0 here means the program is gone and not that it uses no memory.
  if (rssEnd == 0) Fail("the program ended during the many-stream runs:\n" + http.LastOutput());
  Row("resident memory after the many-stream runs", Fmt("%.1f MiB", rssEnd / 1024.0),
      Fmt("%.1f MiB (at start)", rssStart / 1024.0), "-", Fmt("%+.1f MiB", (rssEnd - rssStart) / 1024.0));

  // This exit comes after the memory row, so a many-streams run still prints its growth figure.
  if (w.opt.manyOnly) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  firstByteRow(w, http);

  // Plain requests (after the memory row, which they would change).
  plainRequestsRow(w, http, bytes);

  for (Program* p : {&http, &socks}) {
    p->process->Signal(SIGTERM);
    p->process->WaitForExit(10s);
    // Both programs are moved from here, so no row that uses http or socks can come after this
    // loop.
    w.retired.push_back(std::move(*p));
  }
}

std::vector<Program> LongPathRows(World& w, std::uint64_t bytes) {
  // The two programs differ only in the last flag, which gives the second the fixed window, so the
  // gap between their readings comes from the window.
  Program adaptive = StartProgram(w, "delayed", Kind::Http, true, false);
  Program fixed = StartProgram(w, "delayed-fixed", Kind::Http, true, true);
  std::vector<std::string> plotLines;
  auto atRtt = [&](int rttMs, std::uint64_t n) {
    // Half the round trip in microseconds, for one direction: 50 ms gives 25,000.
    w.delay->store(rttMs * 500);
    std::this_thread::sleep_for(50ms + std::chrono::milliseconds(rttMs));  // pieces under the old delay drain
    // A connection measures its round trip once, when it starts: new ones for the new path.
    for (Program* p : {&adaptive, &fixed}) {
      // The base moves on by the number of sessions about to be dropped, so it has to be read
      // before clear() sets the size to 0.
      p->proxyBase += p->proxies.size();
      p->proxies.clear();
      EnsureProxies(w, *p, 1);
    }
    const Reading a = Transfer(w, adaptive, Dir::Up, n, 1, 1);
    // A 1 MiB window at 50 ms allows about 20 MiB/s, so 1 GiB would take some 51 seconds; 32 MiB
    // takes about 1.6 and still spans many round trips.
    const Reading f = Transfer(w, fixed, Dir::Up, std::min<std::uint64_t>(n, 32ull << 20), 1, 1);
    const Reading t = Anchor(w, Dir::Up, n, w.tlsRelayDelayed->Port());
    // Callers index the result by this order: adaptive window, fixed window, TLS relay.
    return std::array<Reading, 3>{a, f, t};
  };
  {
    const auto r = atRtt(50, bytes);
    // A fixed window lets at most one window through per round trip: 1 MiB / 0.050 s = 20 MiB/s.
    const double bound = 1.0 / 0.050;
    Row("cloud->app at 50 ms round trip", Fmt("%.0f MiB/s", r[0].MiBs()),
        Fmt("%.0f MiB/s (TLS relay)", r[2].MiBs()), Ratio(r[0].MiBs(), r[2].MiBs()),
        Fmt("fixed 1 MiB window measured %.1f MiB/s, bound %.0f MiB/s; ", r[1].MiBs(), bound) + "ours " +
            Ratio(r[0].MiBs(), r[1].MiBs()) + " the fixed window, " + Ratio(r[0].MiBs(), bound) +
            " the bound");
  }
  if (!w.opt.plot.empty()) {
    std::ofstream plot(w.opt.plot);
    plot << "# rtt_ms adaptive_MiBs fixed_1MiB_MiBs tls_relay_MiBs\n";
    for (int rtt : w.opt.rtts) {
      // Each point of the sweep is capped at 64 MiB, unlike the row above, because every round
      // trip costs three transfers.
      const auto r = atRtt(rtt, std::min<std::uint64_t>(bytes, 64ull << 20));
      plot << rtt << " " << r[0].MiBs() << " " << r[1].MiBs() << " " << r[2].MiBs() << "\n";
    }
    std::printf("\nround-trip sweep written to %s\n", w.opt.plot.c_str());
  }
  // The delay is cleared so that whatever the caller still does with the running programs is not
  // held up by the last round trip tested.
  w.delay->store(0);
  std::vector<Program> running;
  // An initializer list would copy its elements, so the programs are moved in one at a time.
  running.push_back(std::move(adaptive));
  running.push_back(std::move(fixed));
  return running;
}

}  // namespace bridge::bench

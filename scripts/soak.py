#!/usr/bin/env python3
"""Soak: many concurrent checksummed tunnels through two running bridge_clients, one serving
with its HTTP forward proxy and one with its SOCKS5 server, for a given time. Not for CI.

Each client has a platform simulator of its own (REST API, bridge server, tunnel entry on
loopback) and the application (tools/fault_relay.py) behind it. Workers keep CONCURRENCY
tunnels open in all; each tunnel alternates a download and an upload of pattern bytes whose
SHA-256 is checked at the far end. Every SAMPLE seconds a line records bytes sent, received and
corrupted, failed tunnels, the clients' reconnects (control connections the bridge servers
saw), and each client's descriptors and resident memory. At the end: a TSV of the samples, a
PNG plot (gnuplot) and a summary; the exit status is 1 when a byte came back corrupted, a
client ended, or a client's descriptors or memory kept growing (last quarter above the first
by more than the tolerance).

  scripts/soak.py --seconds 3600 --concurrency 1000 --client build/release/cmd/client/bridge_client \\
      --simulator build/release/tools/platform_simulator --out docs/soak
"""
import argparse
import asyncio
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
import fault_relay  # noqa: E402


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Side:
    """One client with its simulator."""

    def __init__(self, args, work, socks):
        self.args, self.socks = args, socks
        self.name = "socks" if socks else "http"
        self.work = os.path.join(work, self.name)
        os.makedirs(self.work)

    def start(self, app_port):
        ready = os.path.join(self.work, "sim.ready")
        self.sim = subprocess.Popen([self.args.simulator, "--ready-file", ready, "--wait", "30"],
                                    stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "sim.log"), "w"),
                                    stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if self.sim.poll() is not None or time.time() > deadline:
                raise RuntimeError("the simulator did not start")
            time.sleep(0.05)
        with open(ready) as f:
            r = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.entry_port = int(r["entry_port"])
        self.app_port = app_port
        args = [self.args.client, "--api", r["api"], "--bridge", r["bridge"], "-e", r["email"], "-p", r["password"],
                "-n", "soak-" + self.name, "--max-retry-time", "10h", "-o", os.path.join(self.work, "client.log")]
        if self.socks:
            args += ["-t", "SOCKS"]
        self.client = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                       stdout=open(os.path.join(self.work, "client.out"), "w"),
                                       stderr=subprocess.STDOUT, env=dict(os.environ, SSL_CERT_FILE=r["ca_file"]))
        self.sim_log = os.path.join(self.work, "sim.log")

    def reconnects(self):
        """Control connections the bridge server saw beyond the first."""
        with open(self.sim_log) as f:
            ups = sum(1 for line in f if "control connection" in line and line.rstrip().endswith("is up"))
        return max(0, ups - 1)

    def stop(self):
        for p in (self.client, self.sim):
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
                try:
                    p.wait(15)
                except subprocess.TimeoutExpired:
                    p.kill()


class Totals:
    def __init__(self):
        self.sent = self.received = self.corrupted = self.failed = self.tunnels = 0
        self.began = time.time()
        self.errors = {}
        self.failures = []  # (seconds since start, side, stage, error, bytes received)


async def worker(side, totals, stop_at, rng):
    while time.time() < stop_at:
        size = rng.choice([1 << 10, 16 << 10, 256 << 10, 1 << 20])
        seed = rng.randrange(256)
        if rng.random() < 0.5:
            r = await fault_relay.tunnel_request(side.entry_port, side.app_port, socks=side.socks, get_bytes=size,
                                                 seed=seed, timeout=120)
        else:
            r = await fault_relay.tunnel_request(side.entry_port, side.app_port, socks=side.socks, post_bytes=size,
                                                 seed=seed, timeout=120)
        totals.tunnels += 1
        totals.sent += r.sent
        totals.received += r.received
        totals.corrupted += r.corrupted
        if r.error:
            totals.failed += 1
            key = "%s %s at %s" % (side.name, r.error.split(":")[0], r.stage)
            totals.errors[key] = totals.errors.get(key, 0) + 1
            totals.failures.append((round(time.time() - totals.began, 1), side.name, r.stage, r.error, r.received))
            await asyncio.sleep(0.5)


async def run(args):
    work = tempfile.mkdtemp(prefix="bridge-soak-")
    os.makedirs(args.out, exist_ok=True)
    app = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "fault_relay.py"), "app", "--port-file",
                            os.path.join(work, "app.port")], stdin=subprocess.DEVNULL)
    sides = [Side(args, work, socks=False), Side(args, work, socks=True)]
    status = 0
    samples = []
    totals = Totals()
    try:
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(work, "app.port")):
            if time.time() > deadline:
                raise RuntimeError("the application did not start")
            time.sleep(0.05)
        app_port = int(open(os.path.join(work, "app.port")).read())
        for s in sides:
            s.start(app_port)
        # Both clients serve before the clock starts.
        for s in sides:
            for _ in range(120):
                r = await fault_relay.tunnel_request(s.entry_port, app_port, socks=s.socks, get_bytes=1024, timeout=10)
                if r.ok:
                    break
                await asyncio.sleep(0.5)
            else:
                raise RuntimeError("the %s client never served a tunnel" % s.name)
        began = time.time()
        totals.began = began
        stop_at = began + args.seconds
        rng = random.Random(1)
        tasks = [asyncio.ensure_future(worker(sides[i % 2], totals, stop_at, random.Random(rng.random())))
                 for i in range(args.concurrency)]
        while time.time() < stop_at:
            await asyncio.sleep(min(args.sample, max(0.1, stop_at - time.time())))
            row = [round(time.time() - began), totals.sent, totals.received, totals.corrupted, totals.failed,
                   totals.tunnels]
            for s in sides:
                if s.client.poll() is not None:
                    raise RuntimeError("the %s client ended with status %s" % (s.name, s.client.returncode))
                row += [s.reconnects(), fds(s.client.pid), rss_kb(s.client.pid)]
            samples.append(row)
            print("%5d s  sent %d  received %d  corrupted %d  failed %d  tunnels %d  | http: %d reconnects %d fds "
                  "%d kB | socks: %d reconnects %d fds %d kB" % tuple(row), flush=True)
        await asyncio.gather(*tasks)
    except Exception as e:
        print("FAILED: %s (logs in %s)" % (e, work))
        status = 1
        args.keep = True
    finally:
        for s in sides:
            if hasattr(s, "client"):
                s.stop()
        app.terminate()
        app.wait()
    header = ["seconds", "sent", "received", "corrupted", "failed", "tunnels",
              "http_reconnects", "http_fds", "http_rss_kb", "socks_reconnects", "socks_fds", "socks_rss_kb"]
    tsv = os.path.join(args.out, "soak.tsv")
    with open(tsv, "w") as f:
        f.write("\t".join(header) + "\n")
        for row in samples:
            f.write("\t".join(str(v) for v in row) + "\n")
    with open(os.path.join(args.out, "soak-failures.tsv"), "w") as f:
        f.write("seconds\tside\tstage\terror\treceived\n")
        for row in totals.failures:
            f.write("\t".join(str(v) for v in row) + "\n")
    verdict = []
    if totals.corrupted:
        verdict.append("%d corrupted transfers" % totals.corrupted)
        status = 1
    if len(samples) >= 8:
        q = len(samples) // 4
        for name, col, tol in (("http fds", 7, args.fd_tolerance), ("socks fds", 10, args.fd_tolerance),
                               ("http rss", 8, args.rss_tolerance_kb), ("socks rss", 11, args.rss_tolerance_kb)):
            first = sum(r[col] for r in samples[:q]) / q
            last = sum(r[col] for r in samples[-q:]) / q
            if last > first + tol:
                verdict.append("%s grew from %.0f to %.0f" % (name, first, last))
                status = 1
    summary = ("%d s, %d concurrent tunnels (half through each proxy kind): %d tunnels, %d bytes sent, %d received, "
               "%d corrupted transfers, %d failed tunnels %s; %s" % (
                   samples[-1][0] if samples else 0, args.concurrency, totals.tunnels, totals.sent, totals.received,
                   totals.corrupted, totals.failed, totals.errors, "; ".join(verdict) or "PASS"))
    with open(os.path.join(args.out, "soak-summary.txt"), "w") as f:
        f.write(summary + "\n")
    print(summary)
    if samples and shutil.which("gnuplot"):
        png = os.path.join(args.out, "soak.png")
        script = """
set terminal png size 1000,700
set output '%s'
set multiplot layout 2,1 title 'soak: %d concurrent tunnels'
set xlabel 'seconds'
set ylabel 'resident kB'
set y2label 'descriptors'
set y2tics
set key outside
plot '%s' using 1:9 with lines title 'http rss', '' using 1:12 with lines title 'socks rss', \\
     '' using 1:8 axes x1y2 with lines title 'http fds', '' using 1:11 axes x1y2 with lines title 'socks fds'
set ylabel 'MB'
unset y2label
unset y2tics
plot '%s' using 1:($2/1e6) with lines title 'uploaded (checked)', '' using 1:($3/1e6) with lines title 'downloaded (checked)', \\
     '' using 1:4 with lines title 'corrupted', '' using 1:5 with lines title 'failed tunnels'
unset multiplot
""" % (png, args.concurrency, tsv, tsv)
        subprocess.run(["gnuplot"], input=script.replace("\\\\", "\\"), text=True, check=False)
        print("plot: " + png)
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=3600)
    parser.add_argument("--concurrency", type=int, default=1000)
    parser.add_argument("--sample", type=float, default=10)
    parser.add_argument("--client", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--out", default="build/soak")
    parser.add_argument("--fd-tolerance", type=int, default=20)
    parser.add_argument("--rss-tolerance-kb", type=int, default=32768)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    sys.exit(asyncio.run(run(args)))


if __name__ == "__main__":
    main()

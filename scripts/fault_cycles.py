#!/usr/bin/env python3
"""Fault cycles against one running bridge_client, on loopback.

  application <- relay A <- client's local proxy <- bridge_client -> relay B -> platform simulator
                                                                          (REST API, bridge server,
  this script's tunnels -> the simulator's tunnel entry ---------------->  tunnel entry)

Each cycle injects one fault, then waits until the client serves a checksummed tunnel again
and records its open descriptors and resident memory. The kinds, in turn:

  restart      the simulator killed (SIGKILL) and started again on the same ports
  silent       relay B holds the client's connections: nothing passes, nothing closes; the
               heartbeat must give up on them and the client reconnect
  garbage      the restarted bridge server answers Auth with a frame that is not JSON, one cut
               short, or one whose length is beyond the limit (in turn), then a good server again
  refuse       the bridge server refuses the upgrade, with no code and with code 2 (in turn)
  cut          relay B closes every connection (FIN) while a download runs through a tunnel,
               or relay A closes the local leg (in turn)
  reset        tunnels reset mid-body by the cloud side: ten downloads aborted with RST
  stall        the application stopped (SIGSTOP) mid-download and resumed (SIGCONT); the download
               must then complete with the right bytes
  fdlimit      the client's descriptor limit lowered to what it uses plus a few, thirty
               tunnels at once, then the limit restored

The first round (one cycle of each kind) warms up; its end is the baseline (a run of one round
is measured against its start). At the end the
descriptors must be back at the baseline (+ FD_TOLERANCE) and resident memory within
RSS_TOLERANCE_KB of it, and the client must still serve tunnels; otherwise the exit status is 1.
The table goes to standard output and, with --table, to a file (Markdown).
"""
import argparse
import asyncio
import os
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

KINDS = ["restart", "silent", "garbage", "refuse", "cut", "reset", "stall", "fdlimit"]
# FAULT_KINDS="restart stall ..." runs only those, in that order.
KINDS = os.environ.get("FAULT_KINDS", " ".join(KINDS)).split()

# Frames the bridge server may send in place of UpgradeToHTTP2Tunnel: 4-byte big-endian length
# then the envelope.
GARBAGE_FRAMES = [
    (b"\x00\x00\x00\x0bnot json!!!").hex(),
    (b"\x00\x00\x00\x64" + b'{"Type":"Upgr').hex(),
    (b"\x7f\xff\xff\xff" + b"{" * 64).hex(),
]


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def log(text):
    print(time.strftime("%H:%M:%S ") + text, flush=True)


class Rig:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        # The simulator picks both on its first start and keeps them on restarts: a port found
        # free here and bound later could be taken in between (our own relays bind port 0 too).
        self.bridge_port = 0
        self.entry_port = 0
        self.sim = None
        self.client = None
        self.app_proc = None
        self.ca_dir = os.path.join(work, "ca")
        self.env = dict(os.environ, BRIDGE_TEST_CA_DIR=self.ca_dir)

    # The simulator ---------------------------------------------------------------------------
    def start_sim(self, extra=()):
        ready = os.path.join(self.work, "sim.ready")
        if os.path.exists(ready):
            os.remove(ready)
        out = open(os.path.join(self.work, "sim.log"), "a")
        self.sim = subprocess.Popen(
            [self.args.simulator, "--bridge-port", str(self.bridge_port), "--entry-port", str(self.entry_port),
             "--ready-file", ready, "--wait", "10", *extra],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=self.env)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if self.sim.poll() is not None or time.time() > deadline:
                raise RuntimeError("the simulator did not start; see " + out.name)
            time.sleep(0.05)
        with open(ready) as f:
            self.ready = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.bridge_port = int(self.ready["bridge"].rsplit(":", 1)[1])
        self.entry_port = int(self.ready["entry_port"])

    def kill_sim(self):
        if self.sim and self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait()

    async def restart_sim(self, extra=()):
        self.kill_sim()
        # The same ports again: the client only knows the relay, the tunnels the entry port.
        for _ in range(100):
            try:
                self.start_sim(extra)
                return
            except RuntimeError:
                self.kill_sim()
                await asyncio.sleep(0.1)
        raise RuntimeError("the simulator could not take its ports again")

    # The application --------------------------------------------------------------------------
    def start_app(self):
        port_file = os.path.join(self.work, "app.port")
        self.app_proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "tools", "fault_relay.py"), "app", "--port-file", port_file],
            stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(port_file):
            if time.time() > deadline:
                raise RuntimeError("the application did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            return int(f.read())

    # The client -------------------------------------------------------------------------------
    def start_client(self):
        self.client_log = os.path.join(self.work, "client.log")
        args = [self.args.client, "--api", self.ready["api"], "--bridge", "127.0.0.1:%d" % self.relay_b.listen_port,
                "-e", self.ready["email"], "-p", self.ready["password"], "-n", "faults",
                "--max-retry-time", "10h", "-o", self.client_log,
                # One missed answer is enough: a silent connection is given up after 15 s
                # instead of 60, which keeps a hundred cycles within the hour.
                "--max-failed-retries", "1"]
        if self.args.socks:
            args += ["-t", "SOCKS"]
        env = dict(self.env, SSL_CERT_FILE=self.ready["ca_file"])
        self.client = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=open(os.path.join(self.work, "client.out"), "w"),
                                       stderr=subprocess.STDOUT, env=env)

    async def tunnel(self, size=1 << 20, **kw):
        return await fault_relay.tunnel_request(self.entry_port, self.relay_a.listen_port, socks=self.args.socks,
                                                get_bytes=size, **kw)

    async def serving(self, bound=90):
        """Waits until a download and an upload both come back whole through a tunnel."""
        deadline = time.time() + bound
        last = None
        while time.time() < deadline:
            if self.client.poll() is not None:
                raise RuntimeError("the client exited with status %s" % self.client.returncode)
            down, up = await asyncio.gather(self.tunnel(size=1 << 20, timeout=20),
                                            fault_relay.tunnel_request(self.entry_port, self.relay_a.listen_port,
                                                                       socks=self.args.socks, post_bytes=256 << 10,
                                                                       timeout=20))
            if down.corrupted or up.corrupted:
                raise RuntimeError("a tunnel delivered corrupted bytes")
            if down.ok and up.ok:
                return
            last = down.error or up.error
            await asyncio.sleep(0.5)
        raise RuntimeError("the client did not serve a tunnel again within %d s: %s" % (bound, last))

    async def accepted_more(self, relay, than, bound=60):
        """Waits until the relay has taken more connections than `than` (the client dialled again)."""
        deadline = time.time() + bound
        while relay.accepted <= than:
            if time.time() > deadline:
                raise RuntimeError("the client did not dial again within %d s" % bound)
            await asyncio.sleep(0.1)

    # The faults ---------------------------------------------------------------------------------
    async def fault(self, kind, n):
        if kind == "restart":
            await self.restart_sim()
        elif kind == "silent":
            before = self.relay_b.accepted
            self.relay_b.hold()
            # The heartbeat's tolerance is 15 s of missing answers; then the client dials again.
            await self.accepted_more(self.relay_b, before, bound=90)
            self.relay_b.release()
        elif kind in ("garbage", "refuse"):
            if kind == "garbage":
                extra = ["--upgrade-reply", GARBAGE_FRAMES[n % len(GARBAGE_FRAMES)]]
            else:
                extra = ["--refuse", "bridge refused by the fault test"] + (["--refuse-code", "2"] if n % 2 else [])
            before = self.relay_b.accepted
            await self.restart_sim(extra)
            self.relay_b.cut()
            # Two attempts meet the bad server before a good one comes back.
            await self.accepted_more(self.relay_b, before + 1, bound=90)
            await self.restart_sim()
        elif kind == "cut":
            relay = self.relay_b if n % 2 == 0 else self.relay_a
            download = asyncio.ensure_future(self.tunnel(size=64 << 20, timeout=60))
            await self.until(lambda: relay.pairs, 20)
            await asyncio.sleep(0.2)
            relay.cut()
            result = await download
            if result.corrupted:
                raise RuntimeError("a cut tunnel delivered corrupted bytes")
        elif kind == "reset":
            results = await asyncio.gather(*[self.tunnel(size=8 << 20, abort_after=64 << 10, timeout=60)
                                             for _ in range(10)])
            if any(r.corrupted for r in results):
                raise RuntimeError("a reset tunnel delivered corrupted bytes")
        elif kind == "stall":
            # The sanitizer build moves bytes many times slower: CI gives it a smaller download.
            size = int(os.environ.get("STALL_DOWNLOAD_BYTES", str(32 << 20)))
            download = asyncio.ensure_future(self.tunnel(size=size, timeout=90))
            await self.until(lambda: self.relay_a.pairs, 20)
            self.app_proc.send_signal(signal.SIGSTOP)
            await asyncio.sleep(3)
            self.app_proc.send_signal(signal.SIGCONT)
            result = await download
            if not result.ok:
                raise RuntimeError("the download across a stalled application failed: %s" % result.error)
        elif kind == "fdlimit":
            pid = self.client.pid
            limit = fds(pid) + 8
            # Only the soft limit moves: lowering the hard one could not be undone.
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%d:%s" % (limit, self.nofile_hard)], check=True)
            results = await asyncio.gather(*[self.tunnel(size=256 << 10, timeout=30) for _ in range(30)])
            subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:%s" % (self.nofile_soft, self.nofile_hard)],
                           check=True)
            if any(r.corrupted for r in results):
                raise RuntimeError("a tunnel at the descriptor limit delivered corrupted bytes")
            self.fdlimit_failed = sum(1 for r in results if not r.ok)

    async def until(self, cond, bound):
        deadline = time.time() + bound
        while not cond():
            if time.time() > deadline:
                raise RuntimeError("timed out waiting for a relayed connection")
            await asyncio.sleep(0.02)


async def run(args):
    work = tempfile.mkdtemp(prefix="bridge-faults-")
    rig = Rig(args, work)
    rows = []
    status = 0
    try:
        app_port = rig.start_app()
        rig.relay_a = fault_relay.Relay(app_port)
        await rig.relay_a.start()
        rig.start_sim()
        rig.relay_b = fault_relay.Relay(rig.bridge_port)
        await rig.relay_b.start()
        rig.start_client()
        await rig.serving(bound=60)
        out = subprocess.run(["prlimit", "--pid", str(rig.client.pid), "--nofile", "--raw", "--noheadings",
                              "--output", "SOFT,HARD"], capture_output=True, text=True, check=True).stdout.split()
        rig.nofile_soft, rig.nofile_hard = out[0], out[1]
        pid = rig.client.pid
        start_fds, start_rss = fds(pid), rss_kb(pid)
        log("client %d serving: %d descriptors, %d kB resident" % (pid, start_fds, start_rss))
        baseline = None
        for i in range(args.cycles):
            kind = KINDS[i % len(KINDS)]
            n = i // len(KINDS)
            began = time.time()
            await rig.fault(kind, n)
            await rig.serving()
            row = (i + 1, kind, time.time() - began, fds(pid), rss_kb(pid))
            rows.append(row)
            log("cycle %3d %-8s %5.1f s  %3d fds  %7d kB" % row)
            if args.table:  # so far, in case the run is cut short
                write_table(args.table, rows, "(running: %d of %d cycles done)" % (i + 1, args.cycles))
            if i + 1 == len(KINDS) and args.cycles > len(KINDS):
                baseline = (row[3], row[4])
        end_fds, end_rss = fds(pid), rss_kb(pid)
        if baseline is None:  # a single round: measured against the start
            baseline = (start_fds, start_rss)
        fd_ok = end_fds <= baseline[0] + args.fd_tolerance
        rss_ok = end_rss <= baseline[1] + args.rss_tolerance_kb
        verdict = "PASS" if fd_ok and rss_ok else "FAIL"
        if verdict == "FAIL":
            status = 1
        summary = ("start %d fds %d kB; baseline after the first round %d fds %d kB; end %d fds %d kB "
                   "(tolerance +%d fds, +%d kB): %s" % (start_fds, start_rss, baseline[0], baseline[1], end_fds,
                                                        end_rss, args.fd_tolerance, args.rss_tolerance_kb, verdict))
        log(summary)
    except Exception as e:  # a failed cycle ends the run; the table so far still goes out
        log("FAILED: %s (logs in %s)" % (e, work))
        status = 1
        summary = "FAILED after %d cycles: %s" % (len(rows), e)
        args.keep = True
    finally:
        if rig.client and rig.client.poll() is None:
            rig.client.send_signal(signal.SIGINT)
            try:
                rig.client.wait(15)
            except subprocess.TimeoutExpired:
                rig.client.kill()
        rig.kill_sim()
        if rig.app_proc:
            rig.app_proc.send_signal(signal.SIGCONT)
            rig.app_proc.terminate()
            rig.app_proc.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    if args.table:
        write_table(args.table, rows, summary)
    print(table_text(rows, summary))
    return status


def table_text(rows, summary):
    table = ["| cycle | fault | seconds | descriptors | resident kB |", "|---:|---|---:|---:|---:|"]
    table += ["| %d | %s | %.1f | %d | %d |" % r for r in rows]
    return "\n".join(table) + "\n\n" + summary + "\n"


def write_table(path, rows, summary):
    with open(path, "w") as f:
        f.write(table_text(rows, summary))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--client", required=True)
    parser.add_argument("--simulator", required=True)
    parser.add_argument("--socks", action="store_true", help="the client's local proxy is its SOCKS5 server")
    parser.add_argument("--fd-tolerance", type=int, default=int(os.environ.get("FD_TOLERANCE", "2")))
    parser.add_argument("--rss-tolerance-kb", type=int, default=int(os.environ.get("RSS_TOLERANCE_KB", "8192")))
    parser.add_argument("--table", help="also write the table (Markdown) here")
    parser.add_argument("--keep", action="store_true", help="keep the logs' folder")
    args = parser.parse_args()
    sys.exit(asyncio.run(run(args)))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# Measures bridge_client's resident memory while N clients hold unfinished request heads on
# its local HTTP proxy, and after they close (against the platform simulator; not in CI).
# Usage: scripts/proxy_head_burst.py build/release [N=1000] [head KiB=60]
# Seen on 2 cores: 16 MiB at start, 86 MiB with 1000 heads of 60 KiB, 21 MiB after they closed;
# 2000 connections that sent nothing cost about 8 KiB each.
import os, re, socket, subprocess, sys, tempfile, time
build = sys.argv[1]; n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
kib = int(sys.argv[3]) if len(sys.argv) > 3 else 60
work = tempfile.mkdtemp()
import resource
resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))
sim = subprocess.Popen([f"{build}/tools/platform_simulator", "--ready-file", f"{work}/ready"],
                       stdout=open(f"{work}/sim.log", "w"), stderr=subprocess.STDOUT)
for _ in range(300):
    if os.path.exists(f"{work}/ready"): break
    time.sleep(0.1)
ready = dict(l.strip().split("=", 1) for l in open(f"{work}/ready") if "=" in l)
env = dict(os.environ, SSL_CERT_FILE=ready["ca_file"])
cli = subprocess.Popen([f"{build}/cmd/client/bridge_client", "--api", ready["api"], "--bridge", ready["bridge"],
                        "-e", ready["email"], "-p", ready["password"], "-l", "DEBUG"],
                       stdout=open(f"{work}/cli.log", "w"), stderr=subprocess.STDOUT, env=env,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000)))
port = None
for _ in range(300):
    m = re.search(r"Started HTTP proxy @ :(\d+)", open(f"{work}/cli.log").read())
    if m: port = int(m.group(1)); break
    time.sleep(0.1)
def rss():
    for l in open(f"/proc/{cli.pid}/status"):
        if l.startswith("VmRSS"): return int(l.split()[1]) // 1024
print("proxy port", port, "RSS at start MiB", rss())
socks = []
head = b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (kib * 1024)
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port)); s.setblocking(False)
    try: s.send(head)
    except BlockingIOError: pass
    socks.append(s)
time.sleep(3)
print(f"RSS with {n} heads of {kib} KiB pending MiB", rss())
for s in socks: s.close()
for i in range(4):
    time.sleep(2); print("  after", 2*(i+1), "s:", rss(), "fds", len(os.listdir(f"/proc/{cli.pid}/fd")))
print("RSS after they closed MiB", rss())
cli.terminate(); sim.terminate(); cli.wait(); sim.wait()

#!/usr/bin/env python3
"""Fault injection on loopback, for scripts/fault_cycles.py and scripts/soak.py.

  Relay        a TCP relay between two loopback ports whose traffic can be held silently
               (nothing forwarded, nothing closed), cut (FIN) or reset (RST) at will.
  AppServer    the application of the private network: answers GET /bytes/N with N bytes of a
               known pattern, POST /sum with the SHA-256 of the body, and a CONNECT-less raw
               echo on /echo; every answer carries X-Sha256 so a client checks what it got.
  tunnel_get / tunnel_post
               one request through the simulator's tunnel entry (an HTTP forward proxy), or
               through a SOCKS5 handshake carried by it, with the checksum checked.

Run as a program it serves the application alone ("app --port N"), so that a test can stop it
with SIGSTOP and let it go on with SIGCONT.
"""
import argparse
import asyncio
import hashlib
import signal
import socket
import struct

PATTERN = bytes(range(256)) * 256  # 64 KiB, repeated


def pattern(n, seed=0):
    """n bytes of the known pattern, shifted by seed."""
    out = bytearray()
    offset = seed % 256
    while len(out) < n:
        take = min(n - len(out), len(PATTERN) - offset)
        out += PATTERN[offset:offset + take]
        offset = 0
    return bytes(out)


class Relay:
    """Forwards every connection accepted on 127.0.0.1:listen_port to 127.0.0.1:target_port."""

    def __init__(self, target_port, listen_port=0):
        self.target_port = target_port
        self.listen_port = listen_port
        self.held = set()
        self.pairs = set()
        self.accepted = 0
        self._server = None

    async def start(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.listen_port)
        self.listen_port = self._server.sockets[0].getsockname()[1]
        return self.listen_port

    async def stop(self):
        if self._server:
            self._server.close()
            await self._server.wait_closed()
        self.cut()

    def hold(self):
        """The connections relayed now go silent: their bytes are read and dropped in both
        directions and nothing is closed, as behind a dead route. Later connections pass."""
        self.held = set(self.pairs)

    def release(self):
        """Closes the held connections (their ends gave up on them long ago)."""
        for pair in self.held:
            for w in pair:
                w.close()
        self.held = set()

    def cut(self):
        """Closes every relayed connection on both sides with a FIN."""
        for pair in list(self.pairs):
            for w in pair:
                w.close()
        self.pairs.clear()

    def reset(self):
        """Closes every relayed connection on both sides with a reset."""
        for pair in list(self.pairs):
            for w in pair:
                sock = w.get_extra_info("socket")
                if sock is not None:
                    try:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except OSError:
                        pass
                w.transport.abort()
        self.pairs.clear()

    async def _serve(self, reader, writer):
        self.accepted += 1
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            writer.close()
            return
        pair = (writer, up_writer)
        self.pairs.add(pair)
        try:
            await asyncio.gather(self._pump(reader, up_writer, pair), self._pump(up_reader, writer, pair),
                                 return_exceptions=True)
        except asyncio.CancelledError:  # the relay stopped
            pass
        finally:
            self.pairs.discard(pair)
            for w in pair:
                w.close()

    async def _pump(self, reader, writer, pair):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                if pair in self.held:
                    continue
                writer.write(data)
                await writer.drain()
            if writer.can_write_eof():
                writer.write_eof()
        except (ConnectionError, OSError):
            # A reset on one side is passed on as a reset of the other, as a peer's own RST
            # would reach the far end without a relay in between.
            for w in pair:
                w.transport.abort()


class AppServer:
    """The application behind the local proxy. GET /bytes/N[?seed=S] answers N pattern bytes;
    POST /sum answers the SHA-256 of the body; each answer has X-Sha256 of its own body."""

    def __init__(self, port=0):
        self.port = port
        self.requests = 0
        self._server = None

    async def start(self):
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self.port

    async def stop(self):
        if self._server:
            self._server.close()
            await self._server.wait_closed()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.requests += 1
                lines = head.decode("latin-1").split("\r\n")
                method, target, _ = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        k, v = line.split(":", 1)
                        headers[k.strip().lower()] = v.strip()
                path = target.split("://", 1)[-1]
                path = path[path.find("/"):] if "/" in path else "/"
                if method == "POST":
                    body = await reader.readexactly(int(headers.get("content-length", "0")))
                    answer = hashlib.sha256(body).hexdigest().encode()
                elif path.startswith("/bytes/"):
                    wanted = path[len("/bytes/"):]
                    n, _, query = wanted.partition("?")
                    seed = int(query.split("=", 1)[1]) if query.startswith("seed=") else 0
                    answer = pattern(int(n), seed)
                else:
                    answer = b"ok\n"
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Sha256: %s\r\n\r\n"
                             % (len(answer), hashlib.sha256(answer).hexdigest().encode()))
                writer.write(answer)
                await writer.drain()
                if headers.get("connection", "").lower() == "close":
                    break
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, asyncio.LimitOverrunError):
            pass
        finally:
            writer.close()


class TunnelResult:
    def __init__(self):
        self.sent = 0
        self.received = 0
        self.corrupted = 0
        self.error = None
        # How far the exchange got: where a failure happened tells whose side stalled.
        self.stage = "connect"

    @property
    def ok(self):
        return self.error is None and self.corrupted == 0


async def _socks5_connect(reader, writer, port):
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise ConnectionError("SOCKS5 method refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise ConnectionError("SOCKS5 CONNECT refused with %d" % reply[1])


async def tunnel_request(entry_port, app_port, socks=False, get_bytes=0, post_bytes=0, seed=0,
                         timeout=60.0, abort_after=None):
    """One HTTP exchange with the application through the tunnel entry. GET when post_bytes is
    0, else POST of post_bytes pattern bytes. The answer's checksum is checked: a mismatch
    counts as corrupted. abort_after: reset the connection after that many answer bytes."""
    result = TunnelResult()
    writer = None
    try:
        async def run():
            nonlocal writer
            reader, writer = await asyncio.open_connection("127.0.0.1", entry_port)
            host = "127.0.0.1:%d" % app_port
            if socks:
                result.stage = "socks handshake"
                await _socks5_connect(reader, writer, app_port)
                target = "/"
            else:
                target = "http://%s/" % host
            if post_bytes:
                body = pattern(post_bytes, seed)
                writer.write(("POST %ssum HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n"
                              "Connection: close\r\n\r\n" % (target, host, post_bytes)).encode() + body)
                result.sent += len(body)
                want = hashlib.sha256(hashlib.sha256(body).hexdigest().encode()).hexdigest()
            else:
                writer.write(("GET %sbytes/%d?seed=%d HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                              % (target, get_bytes, seed, host)).encode())
                want = hashlib.sha256(pattern(get_bytes, seed)).hexdigest()
            result.stage = "request"
            await writer.drain()
            result.stage = "answer head"
            head = await reader.readuntil(b"\r\n\r\n")
            status = head.split(b" ", 2)[1]
            if status != b"200":
                raise ConnectionError("status " + status.decode("latin-1"))
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            got = hashlib.sha256()
            left = length
            result.stage = "answer body"

            while left > 0:
                chunk = await reader.read(min(left, 65536))
                if not chunk:
                    raise ConnectionError("answer cut after %d of %d bytes" % (length - left, length))
                got.update(chunk)
                left -= len(chunk)
                result.received += len(chunk)
                if abort_after is not None and result.received >= abort_after:
                    sock = writer.get_extra_info("socket")
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    writer.transport.abort()
                    return
            if got.hexdigest() != want:
                result.corrupted += 1

        await asyncio.wait_for(run(), timeout)
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError, IndexError,
            ValueError, asyncio.LimitOverrunError) as e:
        result.error = "%s: %s" % (type(e).__name__, e)
    finally:
        if writer is not None:
            writer.close()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["app"])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()

    async def serve():
        app = AppServer(args.port)
        port = await app.start()
        if args.port_file:
            with open(args.port_file + ".partial", "w") as f:
                f.write(str(port))
            import os
            os.replace(args.port_file + ".partial", args.port_file)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        await app.stop()

    asyncio.run(serve())


if __name__ == "__main__":
    main()

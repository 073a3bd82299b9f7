#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/), one small file a case.

The HTTP/2 seeds are built by hand (frames, HPACK literals without Huffman coding) so that
they need nothing beyond the standard library. Inputs that a fuzzing run found stay beside
these in their folders; this script only rewrites the files it names.
"""
import base64
import json
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# HTTP/2 ------------------------------------------------------------------------------------
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs, ack=False):
    return frame(4, 1 if ack else 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def literal(name, value):
    name, value = name.encode(), value.encode()
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value


def headers(stream, fields, end_stream=False):
    block = b"".join(literal(n, v) for n, v in fields)
    return frame(1, 0x4 | (0x1 if end_stream else 0), stream, block)


def data(stream, payload, end_stream=True):
    return frame(0, 0x1 if end_stream else 0, stream, payload)


def request(stream, method="PUT", path="/", extra=()):
    fields = [(":method", method), (":scheme", "https"), (":authority", "abc"), (":path", path)]
    return headers(stream, fields + list(extra))


WINDOW = frame(8, 0, 0, struct.pack(">I", 1 << 20))
PING = frame(6, 0, 0, b"12345678")
RST = frame(3, 0, 1, struct.pack(">I", 8))
GOAWAY = frame(7, 0, 0, struct.pack(">II", 0, 0))
TUNNEL = [("x-request-connection-header", "true")]


def batch(*chunks):
    return json.dumps([base64.b64encode(c).decode() for c in chunks], separators=(",", ":")).encode()


h2 = {
    "preface_only": PREFACE,
    "settings": PREFACE + settings((3, 100), (4, 65535)) + settings(ack=True),
    "get_no_body": PREFACE + settings() + headers(1, [(":method", "GET"), (":scheme", "https"),
                                                       (":authority", "a"), (":path", "/")], True),
    "put_body": PREFACE + settings() + request(1) + data(1, b"hello body"),
    "two_streams": PREFACE + settings() + request(1) + request(3) + data(3, b"x" * 300) + data(1, b"y"),
    "reset_path": PREFACE + settings() + request(1, path="/reset") + data(1, b"z"),
    "rst_mid_body": PREFACE + settings() + request(1) + data(1, b"part", False) + RST,
    "ping_window_goaway": PREFACE + settings() + PING + WINDOW + request(1) + data(1, b"q") + GOAWAY,
    "bad_preface": b"PRI * HTTP/1.1\r\n\r\n" + settings(),
    "oversized_frame": PREFACE + settings() + struct.pack(">I", 1 << 20)[1:] + bytes([0, 0]) + struct.pack(">I", 1),
}
for name, wire in h2.items():
    write("http2_server", name, b"\x00" + wire)
    write("http2_server", name + "_split7", b"\x07" + wire)

mc = {
    "poll_empty": PREFACE + settings() + request(1) + data(1, b"[]"),
    "poll_chunks": PREFACE + settings() + request(1) + data(1, batch(b"hello", b"", b"\x00\xff" * 40)),
    "poll_null": PREFACE + settings() + request(1) + data(1, b"null"),
    "poll_bad_base64": PREFACE + settings() + request(1) + data(1, b'["!!"]'),
    "poll_not_json": PREFACE + settings() + request(1) + data(1, b"[1,"),
    "two_polls": PREFACE + settings() + request(1) + data(1, batch(b"a")) + request(3) + data(3, batch(b"b")),
    "tunnel_and_poll": PREFACE + settings() + request(1, extra=TUNNEL) + data(1, b"GET / HTTP/1.1\r\n\r\n")
    + request(3) + data(3, b"[]"),
    "poll_reset": PREFACE + settings() + request(1) + data(1, b'["aGVs', False) + RST,
}
for name, wire in mc.items():
    write("message_conn", name, b"\x00" + wire)
    write("message_conn", name + "_split5", b"\x05" + wire)

# Batches ------------------------------------------------------------------------------------
for name, body in {
    "empty": b"[]", "null": b"null", "one": batch(b"hello"), "three": batch(b"a", b"", b"\x00\x01\x02"),
    "spaces": b' [ "aGk=" , "" ] ', "trailing": b'["aGk="] []', "bad_base64": b'["a=b"]',
    "number": b"[1]", "object": b'{"a":1}', "unterminated": b'["aGk=', "padding": b'["aGk"]',
    "escapes": b'["\\u0061Gk="]', "deep": b"[" * 50,
}.items():
    write("batch", name, body)

# Command line ------------------------------------------------------------------------------
for name, args in {
    "password": ["-e", "a@b.c", "-p", "pw"], "token": ["--token", "t"], "help": ["help"],
    "version": ["version"], "unknown": ["--nope"], "equals": ["--token=t", "--max-connections=-3"],
    "custom": ["--token", "t", "--api", "https://x", "-b", "h:1;g:2", "--staging"],
    "duration": ["--token", "t", "--max-retry-time", "1h2m3.5s"], "bad_duration": ["--max-retry-time", "5x"],
    "proxies": ["--token", "t", "--outbound-socks-proxy", "socks5://u:p@h:1", "--application-http-proxy",
                "http://p:3"],
    "levels": ["--token", "t", "-l", "debug", "-o", "none"], "bool_value": ["--app2=false", "--token", "t"],
    "combined": ["-e", "a@b", "-pX"], "dashdash": ["--", "--token"], "missing_value": ["--token"],
}.items():
    write("cli", name, b"\x00".join(a.encode() for a in args))

# JWT ---------------------------------------------------------------------------------------
def b64url(obj):
    raw = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


for name, (head, claims) in {
    "hs256": ({"alg": "HS256", "typ": "JWT"}, {"clientid": "c1", "exp": 4102444800, "iat": 1600000000}),
    "none": ({"alg": "none"}, {"clientid": "c"}),
    "expired": ({"alg": "RS256"}, {"exp": 1, "nbf": 0, "iss": "i", "aud": "a", "sub": "s", "jti": "j"}),
    "unknown_alg": ({"alg": "XX1"}, {}),
    "wrong_type": ({"alg": "ES256"}, {"exp": "soon"}),
    "float_exp": ({"alg": "PS512"}, {"exp": 1.5e9}),
    "not_json": ({"alg": "EdDSA"}, b"{nope"),
}.items():
    write("jwt", name, b64url(head) + "." + b64url(claims) + ".c2ln")
write("jwt", "two_parts", "eyJhbGciOiJIUzI1NiJ9.e30")
write("jwt", "padded", b64url({"alg": "HS256"}) + "==." + b64url({}) + ".")

# REST answers -------------------------------------------------------------------------------
rest = [
    '{"Success":true,"Error":{"Code":"","Message":""},"item":{"Token":"t","Expires":"2021-06-01 18:30:00.000"}}',
    '{"success":false,"error":{"code":"E1","message":"no"}}',
    '{"SUCCESS":true,"ITEM":{"TOKEN":"t"},"ERROR":{"CODE":"c"}}',
    '{"success":true,"item":{"id":7,"name":"n","email":"e","superAdmin":true,"memberOrganizationIds":[1,2]}}',
    '{"success":true,"item":{"uuid":"u","userId":1,"port":443,"bridgeName":"b","private":true,'
    '"bridgeServerHttpPort":80,"bridgeType":"t"}}',
    '{"success":null,"item":null,"error":{"code":null}}',
    '{"success":true} trailing {garbage',
    '{"success":"yes","item":{"id":1e400}}',
    "2021-06-01T10:15:00.123456789+02:00",
    "2021-06-01T10:15:00Z",
]
for i, text in enumerate(rest):
    write("rest", f"answer{i}", bytes([i % 4]) + text.encode())

# SOCKS5 server (client bytes) -----------------------------------------------------------------
socks_server = {
    "connect_ipv4_refused": b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x01",
    "connect_ipv6": b"\x05\x01\x00" + b"\x05\x01\x00\x04" + b"\x00" * 15 + b"\x01\x00\x01",
    "connect_name": b"\x05\x01\x00" + b"\x05\x01\x00\x03\x09localhost\x00\x01",
    "bind": b"\x05\x01\x00" + b"\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50",
    "udp": b"\x05\x01\x00" + b"\x05\x03\x00\x01\x7f\x00\x00\x01\x00\x50",
    "no_acceptable_method": b"\x05\x01\x02",
    "socks4": b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00",
    "bad_atyp": b"\x05\x01\x00" + b"\x05\x01\x00\x07\x00",
    "truncated": b"\x05\x02\x00",
}
for name, wire in socks_server.items():
    write("socks5_server", name, wire)

# SOCKS5 client (proxy replies) -----------------------------------------------------------------
ok_v4 = b"\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"
socks_client = {
    "noauth_ok": b"\x00" + b"\x05\x00" + ok_v4 + b"payload",
    "userpass_ok": b"\x01" + b"\x05\x02" + b"\x01\x00" + ok_v4,
    "userpass_refused": b"\x01" + b"\x05\x02" + b"\x01\x01",
    "no_method": b"\x00" + b"\x05\xff",
    "refused": b"\x02" + b"\x05\x00" + b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00",
    "reply_name": b"\x00" + b"\x05\x00" + b"\x05\x00\x00\x03\x04host\x00\x50",
    "reply_ipv6": b"\x02" + b"\x05\x00" + b"\x05\x00\x00\x04" + b"\x00" * 16 + b"\x00\x50",
    "wrong_version": b"\x00" + b"\x04\x00",
    "truncated": b"\x00" + b"\x05\x00\x05\x00\x00",
}
for name, wire in socks_client.items():
    write("socks5_client", name, wire)

# HTTP forward proxy -----------------------------------------------------------------------------
requests = {
    "get_refused": "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
    "connect_refused": "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\nhello",
    "relative": "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "post_chunked": "POST http://127.0.0.1:1/p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "http10": "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n",
    "garbage": "\x00\x01 not http\r\n\r\n",
    "huge_header": "GET http://127.0.0.1:1/ HTTP/1.1\r\nX: " + "a" * 3000 + "\r\n\r\n",
}
for name, text in requests.items():
    write("http_proxy", "request_" + name, b"\x00" + text.encode())
answers = {
    "ok": "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
    "chunked": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "until_close": "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
    "no_content": "HTTP/1.1 204 No Content\r\n\r\n",
    "switching": "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nraw",
    "http09": "just bytes",
    "short_body": "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort",
    "continue": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
}
for name, text in answers.items():
    write("http_proxy", "answer_" + name, b"\x01" + text.encode())

#!/usr/bin/env python3
"""Hostile clients for bench/hostile_load.sh, one kind per subcommand:

  halfopen HOST PORT COUNT SECONDS   COUNT connections that send nothing; after
                                     SECONDS, how many the server has closed
                                     and when (median, last).
  slowtls HOST PORT COUNT SECONDS    COUNT TLS handshakes that send the first
                                     bytes of a ClientHello and then one byte
                                     every 2 s; the same report.
  probe HOST PORT COUNT [tls]        COUNT requests of "GET /" one after the
                                     other, each on a new connection (TLS
                                     handshake included): p50/p99/max in ms.
  oversized HOST PORT TOKEN          a 70 KiB request header, a 2 MiB message
                                     before log-in, a 17 MiB frame after it:
                                     what the server answers to each.
"""
import os
import selectors
import socket
import ssl
import statistics
import struct
import sys
import time


def connect(host, port):
    s = socket.create_connection((host, port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def hold(sockets, seconds, trickle=None):
    """Keeps the sockets open for `seconds`, noting when the server closes
    each; `trickle(sock)` is called for each open one every 2 s."""
    started = time.monotonic()
    closed_at = {}
    sel = selectors.DefaultSelector()
    for s in sockets:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    next_trickle = started + 2
    while time.monotonic() - started < seconds and len(closed_at) < len(sockets):
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                data = b""
            if data == b"":
                closed_at[s] = time.monotonic() - started
                sel.unregister(s)
        if trickle and time.monotonic() >= next_trickle:
            next_trickle += 2
            for s in sockets:
                if s not in closed_at:
                    try:
                        trickle(s)
                    except OSError:
                        closed_at[s] = time.monotonic() - started
                        sel.unregister(s)
    times = sorted(closed_at.values())
    for s in sockets:
        s.close()
    if times:
        return (f"{len(times)} of {len(sockets)} closed by the server within {seconds} s "
                f"(median after {statistics.median(times):.1f} s, last after {times[-1]:.1f} s)")
    return f"0 of {len(sockets)} closed by the server within {seconds} s"


def open_many(host, port, count):
    sockets = []
    for _ in range(count):
        sockets.append(connect(host, port))
    return sockets


def halfopen(host, port, count, seconds):
    print("half-open:", hold(open_many(host, port, count), seconds), flush=True)


# The first bytes of a TLS 1.2 ClientHello record: a handshake record of 512
# bytes announced, of which only the header and a few bytes arrive.
CLIENT_HELLO_START = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03])


def slowtls(host, port, count, seconds):
    sockets = open_many(host, port, count)
    for s in sockets:
        s.sendall(CLIENT_HELLO_START)
    print("slow TLS handshakes:", hold(sockets, seconds, trickle=lambda s: s.send(b"\x00")), flush=True)


def probe(host, port, count, tls):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    times = []
    failures = 0
    for _ in range(count):
        begun = time.monotonic()
        try:
            s = connect(host, port)
            if tls:
                s = context.wrap_socket(s, server_hostname="localhost")
            s.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            s.close()
            if not reply.startswith(b"HTTP/1.1 "):
                failures += 1
                continue
            times.append((time.monotonic() - begun) * 1000)
        except OSError:
            failures += 1
        time.sleep(0.01)
    times.sort()
    if not times:
        print(f"probe: all {count} failed", flush=True)
        return
    p99 = times[min(len(times) - 1, int(0.99 * (len(times) - 1) + 0.5))]
    print(f"{'TLS' if tls else 'plain'} requests on new connections: {len(times)} served, {failures} failed; "
          f"ms p50 {statistics.median(times):.2f} p99 {p99:.2f} max {times[-1]:.2f}", flush=True)


def ws_frame(opcode, payload):
    """One masked client frame."""
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack("!H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload[:64])) if n <= 64 else None
    if masked is None:
        # Masking a large payload byte by byte is slow in Python: XOR it as
        # one big integer.
        reps = (n + 3) // 4
        key = int.from_bytes(mask * reps, "big") >> (8 * (reps * 4 - n))
        masked = (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")
    return head + mask + masked


def ws_open(host, port):
    s = connect(host, port)
    s.sendall((f"GET / HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("closed during the handshake")
        reply += chunk
    if not reply.startswith(b"HTTP/1.1 101"):
        raise OSError("no upgrade: " + reply.split(b"\r\n")[0].decode())
    return s, reply.split(b"\r\n\r\n", 1)[1]


class FrameReader:
    """The server's frames, one at a time."""

    def __init__(self, sock, rest):
        self.sock = sock
        self.buf = rest

    def _need(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def next(self):
        self._need(2)
        opcode = self.buf[0] & 0x0F
        n = self.buf[1] & 0x7F
        at = 2
        if n == 126:
            self._need(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._need(at + n)
        payload = self.buf[at:at + n]
        self.buf = self.buf[at + n:]
        return opcode, payload


def ws_read_until_close(reader, limit=15):
    """Reads frames until a closing frame or the end of the connection;
    answers what ended it."""
    reader.sock.settimeout(limit)
    try:
        while True:
            opcode, payload = reader.next()
            if opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                return f"closing frame {code}" if code else "closing frame without a code"
    except EOFError:
        return "connection ended without a closing frame"
    except socket.timeout:
        return f"still open after {limit} s"
    except ConnectionResetError:
        return "connection reset"


def oversized(host, port, token):
    # A request header over the 64 KiB limit.
    s = connect(host, port)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Filler: " + b"a" * (70 * 1024) + b"\r\n\r\n")
    s.settimeout(10)
    try:
        reply = s.recv(4096).split(b"\r\n")[0].decode()
    except (socket.timeout, ConnectionResetError) as e:
        reply = type(e).__name__
    s.close()
    print(f"70 KiB request header: {reply or 'closed without an answer'}", flush=True)

    # A 2 MiB message before log-in (the limit there is 1 MiB).
    s, rest = ws_open(host, port)
    try:
        s.sendall(ws_frame(1, b"x" * (2 * 1024 * 1024)))
    except OSError:
        pass
    print(f"2 MiB message before log-in: {ws_read_until_close(FrameReader(s, rest))}", flush=True)
    s.close()

    # A 17 MiB frame after log-in (the frame limit is 16 MiB).
    s, rest = ws_open(host, port)
    login = ('{"Auth":{"TokenLogin":{"token":"%s","protocol_version":%s}}}' %
             (token, os.environ.get("QM_PROTOCOL_VERSION", "6"))).encode()
    s.sendall(ws_frame(1, login))
    reader = FrameReader(s, rest)
    s.settimeout(15)
    try:
        while True:
            opcode, payload = reader.next()
            if opcode == 1 and b'"SessionReady"' in payload:
                break
    except (EOFError, socket.timeout):
        print("17 MiB frame after log-in: the log-in failed", flush=True)
        return
    try:
        s.sendall(ws_frame(1, b"y" * (17 * 1024 * 1024)))
    except OSError:
        pass
    print(f"17 MiB frame after log-in: {ws_read_until_close(reader)}", flush=True)
    s.close()


def main():
    kind = sys.argv[1]
    host, port = sys.argv[2], int(sys.argv[3])
    if kind == "halfopen":
        halfopen(host, port, int(sys.argv[4]), int(sys.argv[5]))
    elif kind == "slowtls":
        slowtls(host, port, int(sys.argv[4]), int(sys.argv[5]))
    elif kind == "probe":
        probe(host, port, int(sys.argv[4]), len(sys.argv) > 5 and sys.argv[5] == "tls")
    elif kind == "oversized":
        oversized(host, port, sys.argv[4])
    else:
        sys.exit(f"unknown kind {kind}")


if __name__ == "__main__":
    main()

"""Small clients of the Quillmesh server for the fault tools: a WebSocket
client on asyncio streams (text frames, client masking, pings answered), raw
HTTP/1.1 requests whose body can be streamed slowly, multipart bodies, session
tokens signed like the server's own, and the server process itself.

Standard library only: the tools run on a bare Debian machine."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import struct
import subprocess
import time
import zlib

PROTOCOL_VERSION = 6


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def session_token(secret, user_id, username, token_version=0, lifetime=24 * 3600):
    b64 = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=").decode()
    head = b64(json.dumps({"typ": "JWT", "alg": "HS256"}, separators=(",", ":")).encode())
    body = b64(json.dumps({"sub": str(user_id), "username": username, "exp": int(time.time()) + lifetime,
                           "token_version": token_version}, separators=(",", ":")).encode())
    sig = b64(hmac.new(secret.encode(), f"{head}.{body}".encode(), hashlib.sha256).digest())
    return f"{head}.{body}.{sig}"


class Closed(Exception):
    pass


class WsClient:
    """One WebSocket connection: send(obj) writes a text frame, recv()
    returns the next decoded JSON message (pings are answered on the way)."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def connect(cls, port, host="127.0.0.1"):
        reader, writer = await asyncio.open_connection(host, port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write((f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            writer.close()
            raise Closed(f"upgrade refused: {head[:80]!r}")
        return cls(reader, writer)

    async def send_frame(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.writer.write(head + mask + masked)
        await self.writer.drain()

    async def send(self, message):
        await self.send_frame(0x1, json.dumps(message, separators=(",", ":")).encode())

    async def recv(self):
        return json.loads(await self.recv_raw())

    async def recv_raw(self):
        """The next text message as bytes, undecoded."""
        data = b""
        while True:
            try:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                payload = await self.reader.readexactly(n)
            except (asyncio.IncompleteReadError, ConnectionError) as e:
                raise Closed(str(e)) from None
            opcode = b0 & 0x0F
            if opcode == 0x9:
                await self.send_frame(0xA, payload)
                continue
            if opcode == 0x8:
                raise Closed("closing frame")
            if opcode == 0xA:
                continue
            data += payload
            if b0 & 0x80:
                return data

    async def log_in(self, token):
        await self.send({"Auth": {"TokenLogin": {"token": token, "protocol_version": PROTOCOL_VERSION}}})
        while True:
            message = await self.recv()
            if isinstance(message, dict) and "SessionReady" in message:
                return
            if isinstance(message, dict) and "Auth" in message and "Error" in message["Auth"]:
                raise Closed(f"log-in refused: {message}")

    def close(self):
        try:
            self.writer.close()
        except Exception:
            pass


def chat_request(channel_id, content):
    return {"Chat": {"id": 0, "content": content, "user_id": 0, "username": "", "display_name": None,
                     "avatar_url": None, "avatar_color": None, "accent_color": None,
                     "created_at": "2026-01-01T00:00:00Z", "updated_at": None, "channel_id": channel_id,
                     "recipient_id": None, "parent_id": None, "parent_author": None, "parent_content": None,
                     "rich_content": None, "attachments": None, "reactions": None, "mentions": None,
                     "is_pinned": False, "is_bot": False}}


def multipart(parts, boundary="qmfaultsboundary7d1"):
    """The body of a multipart/form-data request: parts are (field, file
    name, content type, bytes). Returns (content type header, body)."""
    body = b""
    for field, filename, content_type, data in parts:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; filename=\"{filename}\"\r\n"
                 f"Content-Type: {content_type}\r\n\r\n").encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", body


async def http_request(port, method, target, headers=None, body=b"", chunk=0, pause=0.0, timeout=120.0):
    """One HTTP/1.1 request on its own connection. With `chunk`, the body is
    written `chunk` bytes at a time with `pause` seconds between writes.
    Returns (status, body bytes); raises Closed when the connection ends
    before a whole answer."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        lines = [f"{method} {target} HTTP/1.1", f"Host: 127.0.0.1:{port}", f"Content-Length: {len(body)}",
                 "Connection: close"]
        for name, value in (headers or {}).items():
            lines.append(f"{name}: {value}")
        writer.write(("\r\n".join(lines) + "\r\n\r\n").encode())
        step = chunk or len(body) or 1
        for at in range(0, len(body), step):
            writer.write(body[at:at + step])
            await writer.drain()
            if pause and at + step < len(body):
                await asyncio.sleep(pause)
        await writer.drain()
        try:
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            raise Closed(str(e)) from None
        status = int(head.split(b" ", 2)[1])
        length = None
        chunked = False
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
            if name.strip().lower() == b"transfer-encoding" and b"chunked" in value.lower():
                chunked = True
        try:
            if chunked:
                data = b""
                while True:
                    size = int((await reader.readuntil(b"\r\n")).strip().split(b";")[0], 16)
                    if size == 0:
                        break
                    data += await reader.readexactly(size)
                    await reader.readexactly(2)
            elif length is not None:
                data = await reader.readexactly(length)
            else:
                data = await reader.read()
        except (asyncio.IncompleteReadError, ConnectionError) as e:
            raise Closed(str(e)) from None
        return status, data
    except ConnectionError as e:
        raise Closed(str(e)) from None
    finally:
        writer.close()


def png_bytes(width, height, seed):
    """A valid RGB PNG of noise-like pixels derived from `seed`."""
    rows = bytearray()
    state = hashlib.sha256(seed.encode()).digest()
    for y in range(height):
        row = bytearray()
        while len(row) < width * 3:
            state = hashlib.sha256(state).digest()
            row += state
        rows += b"\x00" + row[:width * 3]
    def chunk(kind, data):
        return struct.pack("!I", len(data)) + kind + data + struct.pack("!I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack("!IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows))) + chunk(b"IEND", b""))


def payload(tag, size):
    """`size` bytes that name themselves: a header line with the tag and size,
    then bytes derived from the tag, so that any stored copy can be checked
    whole without keeping the original."""
    head = f"qm-payload {tag} {size}\n".encode()
    out = bytearray(head)
    block = hashlib.sha256(tag.encode()).digest() * 2048
    while len(out) < size:
        out += block
    return bytes(out[:size])


def check_payload(data):
    """True when `data` is exactly the payload its header names."""
    if not data.startswith(b"qm-payload "):
        return False
    line = data.split(b"\n", 1)[0].decode(errors="replace").split(" ")
    if len(line) != 3 or not line[2].isdigit():
        return False
    return data == payload(line[1], int(line[2]))


class Server:
    """The qm-server binary run in `workdir` on loopback, plaintext."""

    def __init__(self, binary, workdir, secret, extra=()):
        self.binary = binary
        self.workdir = workdir
        self.secret = secret
        self.extra = list(extra)
        self.port = free_port()
        self.voice = free_port(socket.SOCK_DGRAM)
        self.video = free_port(socket.SOCK_DGRAM)
        self.process = None
        self.runs = 0

    def start(self, args=(), wait=True):
        self.runs += 1
        out = open(os.path.join(self.workdir, f"server.{self.runs}.out"), "wb")
        env = dict(os.environ, QM_LOG=os.environ.get("QM_LOG", "warn"), NO_COLOR="1")
        self.process = subprocess.Popen(
            [self.binary, "--no-tls", "--ip", "127.0.0.1", "--port", str(self.port), "--voice-port",
             str(self.voice), "--video-port", str(self.video), "--secret", self.secret, "--log-dir", "",
             *self.extra, *args],
            cwd=self.workdir, stdout=out, stderr=subprocess.STDOUT, env=env)
        out.close()
        if wait:
            return self.wait_ready()
        return 0.0

    def wait_ready(self, limit=60.0):
        started = time.monotonic()
        while time.monotonic() - started < limit:
            if self.process.poll() is not None:
                raise RuntimeError(f"server ended with {self.process.returncode}; see server.{self.runs}.out")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=0.5) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    if s.recv(16).startswith(b"HTTP/1.1"):
                        return time.monotonic() - started
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("server did not answer in time")

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    def output(self):
        with open(os.path.join(self.workdir, f"server.{self.runs}.out"), "rb") as f:
            return f.read().decode(errors="replace")

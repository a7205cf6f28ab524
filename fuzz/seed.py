#!/usr/bin/env python3
"""Writes the unit tests' cases out as fuzz seeds: fuzz/seed.py <out> [target...].

Each target's seeds are the string literals of the tests that hold its cases
(adjacent literals joined, escapes decoded), framed the way the target reads
its input; binary formats are built here. fuzz/run seed merges them into
the committed corpora, so only what adds coverage is kept.
"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COMMON = "qm-common/tests/"
SERVER = "qm-server/tests/"

SIMPLE = {"n": "\n", "r": "\r", "t": "\t", "0": "\0", "a": "\a", "b": "\b", "f": "\f", "v": "\v",
          "\\": "\\", '"': '"', "'": "'", "?": "?"}


def decode_escapes(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode()
            i += 2 + n
        else:
            out += SIMPLE.get(e, e).encode()
            i += 2
    return bytes(out)


def literals(path):
    """The string literals of a C++ file, adjacent ones joined, per source line."""
    text = open(os.path.join(ROOT, path), encoding="utf-8").read()
    found = []  # (line, bytes)
    i, n = 0, len(text)
    last_end = -1
    while i < n:
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            i = text.find("*/", i) + 2
        elif text[i] == "'":
            m = re.match(r"'(\\.|[^'\\])*'", text[i:])
            i += len(m.group(0)) if m else 1
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.index("(", i)
            delim = text[i + 2:open_paren]
            close = text.index(")" + delim + '"', open_paren)
            value = text[open_paren + 1:close].encode()
            end = close + len(delim) + 2
            found.append([text.count("\n", 0, i), value, i, end])
            i = end
        elif text[i] == '"':
            m = re.match(r'"((\\.|[^"\\\n])*)"', text[i:])
            value = decode_escapes(m.group(1))
            end = i + len(m.group(0))
            found.append([text.count("\n", 0, i), value, i, end])
            i = end
        else:
            i += 1
    joined = []
    for item in found:
        if joined and text[joined[-1][3]:item[2]].strip() == "":
            joined[-1][1] += item[1]
            joined[-1][3] = item[3]
        else:
            joined.append(item)
    return [(line, value) for line, value, _, _ in joined]


def values(*paths):
    return [v for p in paths for _, v in literals(p)]


def client_message():
    return values(COMMON + "client_message_test.cpp", COMMON + "records_test.cpp")


def voice_datagram():
    return values(COMMON + "voice_datagram_test.cpp", COMMON + "media_records_test.cpp")


def video_datagram():
    seeds = [b"", b"\x01", bytes([7, 1, 2, 3, 4, 5, 6, 7])]
    header = lambda kind: bytes([kind]) + struct.pack("<q", 42)
    seeds.append(header(1) + struct.pack("<IIHB", 5, 2, 3, 1) + b"payload")
    seeds.append(header(1) + bytes(10))
    seeds.append(header(9) + struct.pack("<I", 7) + b"opus")
    seeds.append(header(9) + bytes(3))
    for text in values(COMMON + "video_datagram_test.cpp", COMMON + "media_records_test.cpp"):
        if text.lstrip().startswith((b"{", b'"')):
            for kind in (2, 3, 4, 6, 7, 8, 10):
                seeds.append(header(kind) + text)
    return seeds


def multipart():
    seeds = []
    types = [(b"--XyZ", b"multipart/form-data; boundary=XyZ"),
             (b"--a b:c", b'multipart/form-data; boundary="a b:c"'),
             (b"--b\r\n", b"multipart/form-data; boundary=b")]
    for text in values(SERVER + "http/readers_test.cpp"):
        for marker, content_type in types:
            if marker in text:
                for piece in (b"\x02", b"\x40"):
                    seeds.append(piece + content_type + b"\n" + text)
        if text.lower().startswith(b"multipart/") or text.startswith(b"text/"):
            seeds.append(b"\x40" + text + b"\n--XyZ\r\n\r\nx\r\n--XyZ--")
    return seeds


def http_query():
    return values(SERVER + "http/readers_test.cpp")


def json_body():
    seeds = []
    types = [b"application/json", b"application/vnd.ci+json; charset=utf-8", b"text/plain"]
    for text in values(SERVER + "http/webhook_test.cpp", SERVER + "http/drive_routes_test.cpp"):
        if text.lstrip().startswith((b"{", b"[")):
            seeds.append(types[0] + b"\n" + text)
    seeds += [t + b'\n{"content":"hi","username":null}' for t in types]
    seeds.append(b'application/json\n["tok",null,"docs"]')
    return seeds


def url():
    return values(COMMON + "url_test.cpp", COMMON + "link_checks_test.cpp")


def link_preview():
    seeds = []
    for path in (COMMON + "link_previews_test.cpp", COMMON + "charset_test.cpp",
                 COMMON + "rich_content_patterns_test.cpp"):
        by_line = {}
        for line, value in literals(path):
            by_line.setdefault(line, []).append(value)
        for row in by_line.values():
            pages = [v for v in row if b"<" in v]
            types = [v for v in row if b"charset" in v or v.startswith(b"text/")]
            for page in pages:
                for content_type in types or [b"text/html"]:
                    seeds.append(content_type + b"\n" + page)
            if not pages:
                for content_type in types:
                    seeds.append(content_type + b"\n<title>caf\xe9 \x93q\x94</title>")
    return seeds


def image_header():
    seeds = values(SERVER + "imaging/imaging_test.cpp")
    # Small images in every format the server reads, made by libvips's own
    # command-line tool, and a BMP written by hand.
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "base.v")
        subprocess.run(["vips", "xyz", base, "8", "6"], check=True)
        for suffix in ("png", "jpg", "gif", "webp", "tif"):
            out = os.path.join(tmp, "image." + suffix)
            subprocess.run(["vips", "cast", base, out, "uchar"], check=True)
            seeds.append(open(out, "rb").read())
    width, height = 4, 3
    row = (width * 3 + 3) & ~3
    seeds.append(b"BM" + struct.pack("<IIIIiiHHIIiiII", 54 + row * height, 0, 54, 40, width, height, 1, 24, 0,
                                     row * height, 2835, 2835, 0, 0) + bytes(row * height))
    return seeds


TARGETS = {f.__name__: f for f in (client_message, voice_datagram, video_datagram, multipart, http_query,
                                   json_body, url, link_preview, image_header)}


def main():
    out = sys.argv[1]
    for name in sys.argv[2:] or TARGETS:
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        seeds = TARGETS[name]()
        for seed in seeds:
            with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)
        print(f"{name}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()

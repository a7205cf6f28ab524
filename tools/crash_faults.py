#!/usr/bin/env python3
"""Crash and fault runs against the Release qm-server binary (see
tools/crash_faults.sh, which builds it and calls this):

  crash     SIGKILL in the middle of chat, attachment uploads and drive
            uploads, restart on the same files, then check: PRAGMA
            integrity_check, every message a client saw delivered back is in
            history, nothing half-written under a final name. Several rounds.
  diskfull  storage, drive, avatar and backup folders each on a small tmpfs
            (root only): filled, then uploads, drive uploads, avatar writes
            and a backup; each must answer a clear error, leave nothing
            half-written, and succeed once space is freed.
  busy      a second process holds the database's write lock: requests must
            fail with the store's texts within the pool's time-out and work
            again once the lock is released.

Every figure is printed; the exit status is 0 only when every check passed."""

import argparse
import asyncio
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qm_client import (Closed, Server, WsClient, chat_request, check_payload, http_request,  # noqa: E402
                       multipart, payload, png_bytes, session_token)

SECRET = "crash-faults-secret"
failures = []


def check(ok, what):
    print(("  ok    " if ok else "  FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)


def now_text():
    return time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())


def prepare_store(server, users, prefill=0):
    """A fresh store with the administrator (id 1), `users` members of the
    Default group and one text channel; returns (channel id, [(id, name)])."""
    server.start(["--admin", "admin", "--password", "crash-faults-admin"])
    server.stop()
    db = sqlite3.connect(os.path.join(server.workdir, "quillmesh.db"), timeout=30)
    group = db.execute("SELECT id FROM user_groups WHERE name = 'Default'").fetchone()[0]
    members = []
    for i in range(users):
        name = f"crash{i}"
        cur = db.execute("INSERT INTO users (username, password_hash, created_at, last_seen) VALUES (?, 'x', ?, ?)",
                         (name, now_text(), now_text()))
        db.execute("INSERT INTO group_memberships (user_id, group_id, added_at) VALUES (?, ?, ?)",
                   (cur.lastrowid, group, now_text()))
        members.append((cur.lastrowid, name))
    cur = db.execute("INSERT INTO channels (name, created_by, position, created_at) VALUES ('crash', 1, 0, ?)",
                     (now_text(),))
    channel = cur.lastrowid
    db.execute("UPDATE server_settings SET value = '500' WHERE key = 'max_upload_size_mb'")
    # Older history in a channel of its own, so that a copy of the store takes
    # long enough for a kill to land in the middle of one.
    if prefill:
        cur = db.execute("INSERT INTO channels (name, created_by, position, created_at) VALUES ('old', 1, 1, ?)",
                         (now_text(),))
        old = cur.lastrowid
        filler = "x" * 120
        db.executemany("INSERT INTO messages (content, user_id, channel_id, created_at) VALUES (?, ?, ?, ?)",
                       ((f"old {i} {filler}", members[i % len(members)][0], old, now_text())
                        for i in range(prefill)))
    db.commit()
    db.close()
    return channel, members


def admin_token():
    return session_token(SECRET, 1, "admin")


def listing(folder):
    out = []
    for base, _, names in os.walk(folder):
        for name in names:
            out.append(os.path.join(base, name))
    return out


# ---- crash -------------------------------------------------------------------


class ChatLoad:
    """Chat clients that each send a message every `period` seconds into the
    channel and note which of their own came back (acknowledged)."""

    def __init__(self, port, channel, members, period, round_no):
        self.port = port
        self.channel = channel
        self.members = members
        self.period = period
        self.round_no = round_no
        self.sent = {}        # content -> client
        self.acked = {}       # content -> message id delivered back
        self.errors = []
        self.ready = 0

    async def client(self, index, user_id, name, stop):
        try:
            ws = await WsClient.connect(self.port)
            await ws.log_in(session_token(SECRET, user_id, name))
        except (Closed, OSError) as e:
            self.errors.append(f"log-in: {e}")
            return
        self.ready += 1
        mine = f"crash:r{self.round_no}:c{index}:"
        marker = f'"content":"{mine}'.encode()

        async def reader():
            while True:
                raw = await ws.recv_raw()
                if marker not in raw and not raw.startswith(b'{"Error"'):
                    continue
                message = json.loads(raw)
                if isinstance(message, dict) and "Chat" in message:
                    content = message["Chat"].get("content", "")
                    if content.startswith(mine):
                        self.acked[content] = message["Chat"]["id"]
                elif isinstance(message, dict) and "Error" in message:
                    self.errors.append(str(message["Error"]))

        reading = asyncio.ensure_future(reader())
        seq = 0
        try:
            await asyncio.sleep(random.random() * self.period)
            while not stop.is_set() and not reading.done():
                content = f"{mine}{seq}"
                self.sent[content] = index
                await ws.send(chat_request(self.channel, content))
                seq += 1
                await asyncio.sleep(self.period)
            await reading
        except (Closed, OSError, ConnectionError):
            pass
        finally:
            reading.cancel()
            ws.close()


class UploadLoad:
    """Attachment and drive uploads streamed slowly, so that some are in
    flight at any moment; notes which ones were answered 200."""

    def __init__(self, port, token, round_no):
        self.port = port
        self.token = token
        self.round_no = round_no
        self.started = 0
        self.answered = []     # (kind, name or url, size)
        self.refused = []
        self.cut = 0

    async def one(self, kind, index):
        tag = f"r{self.round_no}-{kind}-{index}"
        size = random.choice([64 * 1024, 700 * 1024, 3 * 1024 * 1024])
        if kind == "image":
            data, content_type, filename = png_bytes(96, 96, tag), "image/png", f"{tag}.png"
        else:
            data, content_type, filename = payload(tag, size), "application/octet-stream", f"{tag}.bin"
        header, body = multipart([("file", filename, content_type, data)])
        if kind == "drive":
            target = f"/api/drive/upload?token={self.token}"
            headers = {"Content-Type": header}
        else:
            target = "/api/upload"
            headers = {"Content-Type": header, "Authorization": f"Bearer {self.token}"}
        self.started += 1
        try:
            status, reply = await http_request(self.port, "POST", target, headers, body, chunk=64 * 1024, pause=0.02)
        except (Closed, OSError):
            self.cut += 1
            return
        if status == 200:
            self.answered.append((kind, filename, reply))
        else:
            self.refused.append((kind, status, reply[:200]))

    async def run(self, stop, parallel=4):
        index = 0

        async def lane(lane_no):
            nonlocal index
            while not stop.is_set():
                index += 1
                kind = ("file", "drive", "image")[index % 3]
                await self.one(kind, index)

        await asyncio.gather(*(lane(i) for i in range(parallel)))


class BackupLoad:
    """The administrator asks for a copy of the store about once a second."""

    def __init__(self, port):
        self.port = port
        self.answers = []
        self.pending = False

    async def run(self, stop):
        try:
            ws = await WsClient.connect(self.port)
            await ws.log_in(admin_token())
            while not stop.is_set():
                await ws.send({"PermissionRequest": "BackupDatabase"})
                self.pending = True
                while True:
                    message = await ws.recv()
                    answer = message.get("PermissionResponse") if isinstance(message, dict) else None
                    if answer == "Success" or (isinstance(answer, dict) and "Error" in answer):
                        self.answers.append(answer)
                        self.pending = False
                        break
                await asyncio.sleep(1.05)
        except (Closed, OSError, ConnectionError):
            pass


async def crash_round(server, channel, members, round_no, min_delay, max_delay):
    stop = asyncio.Event()
    chat = ChatLoad(server.port, channel, members, period=0.25, round_no=round_no)
    uploads = UploadLoad(server.port, admin_token(), round_no)
    tasks = [asyncio.ensure_future(chat.client(i, uid, name, stop)) for i, (uid, name) in enumerate(members)]
    # The kill's delay counts from the moment every client is in.
    started = time.monotonic()
    while chat.ready + len(chat.errors) < len(members) and time.monotonic() - started < 60:
        await asyncio.sleep(0.05)
    chat.log_in_seconds = time.monotonic() - started
    tasks.append(asyncio.ensure_future(uploads.run(stop)))
    backups = BackupLoad(server.port)
    tasks.append(asyncio.ensure_future(backups.run(stop)))
    delay = random.uniform(min_delay, max_delay)
    await asyncio.sleep(delay)
    if round_no % 2 == 0:
        # Every other round the kill lands inside a copy of the store.
        while not backups.pending and time.monotonic() - started < 60:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)
    server.kill()
    backups.pending_at_kill = backups.pending
    stop.set()
    await asyncio.wait(tasks, timeout=30)
    return chat, uploads, backups, delay


def check_files(workdir, answered):
    """Nothing half-written under a final name: every attachment, thumbnail
    and drive file is whole; every upload answered 200 is there."""
    uploads = os.path.join(workdir, "uploads")
    drive = os.path.join(uploads, "server_drive")
    final, staged, bad = 0, [], []
    for path in listing(uploads):
        name = os.path.basename(path)
        if name.startswith("."):
            staged.append(path)
            continue
        final += 1
        with open(path, "rb") as f:
            data = f.read()
        if name.startswith("thumb_"):
            whole = data[:4] == b"RIFF" and len(data) >= 8 and int.from_bytes(data[4:8], "little") + 8 == len(data)
        elif name.endswith(".png"):
            whole = data.startswith(b"\x89PNG") and data.endswith(b"IEND\xaeB`\x82")
        else:
            whole = check_payload(data)
        if not whole:
            bad.append(f"{path} ({len(data)} bytes)")
    missing = []
    for kind, filename, reply in answered:
        text = reply.decode(errors="replace")
        if kind == "drive":
            if not os.path.exists(os.path.join(drive, filename)):
                missing.append(filename)
        else:
            url = text.split('"url":"/api/files/', 1)[-1].split('"', 1)[0]
            if not os.path.exists(os.path.join(uploads, url)):
                missing.append(url)
    return final, staged, bad, missing


def check_backups(folder):
    """The copies in the backup folder, and those that are not whole."""
    copies, broken = 0, []
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not (name.startswith("quillmesh_backup_") and name.endswith(".db")):
            continue
        copies += 1
        try:
            db = sqlite3.connect(f"file:{os.path.join(folder, name)}?mode=ro", uri=True)
            result = db.execute("PRAGMA integrity_check").fetchall()
            db.close()
        except sqlite3.DatabaseError as e:
            result = [(str(e),)]
        if result != [("ok",)]:
            broken.append(f"{name}: {result[:1]} ({os.path.getsize(os.path.join(folder, name))} bytes)")
    return copies, broken


def summarise(answers):
    counts = {}
    for answer in answers:
        key = str(answer)[:80]
        counts[key] = counts.get(key, 0) + 1
    return counts


def run_crash(binary, rounds, users, min_delay, max_delay, prefill, keep):
    workdir = tempfile.mkdtemp(prefix="qm-crash-")
    print(f"crash: {rounds} rounds, {users} chat clients at 4 msg/s each, 4 upload lanes; work in {workdir}")
    server = Server(binary, workdir, SECRET)
    channel, members = prepare_store(server, users, prefill)
    totals = {"sent": 0, "acked": 0, "found": 0, "unacked_stored": 0, "uploads_ok": 0, "uploads_cut": 0,
              "staged_left": 0}
    try:
        for round_no in range(1, rounds + 1):
            ready = server.start()
            chat, uploads, backups, delay = asyncio.run(
                crash_round(server, channel, members, round_no, min_delay, max_delay))
            restart = server.start()
            db = sqlite3.connect(os.path.join(workdir, "quillmesh.db"), timeout=30)
            integrity = db.execute("PRAGMA integrity_check").fetchall()
            stored = dict(db.execute("SELECT content, id FROM messages WHERE channel_id = ? AND content LIKE ?",
                                     (channel, f"crash:r{round_no}:%")).fetchall())
            db.close()
            lost = [c for c, mid in chat.acked.items() if stored.get(c) != mid]
            unacked_stored = len([c for c in stored if c not in chat.acked])
            final, staged, bad, missing = check_files(workdir, uploads.answered)
            copies, broken_copies = check_backups(os.path.join(workdir, "backups"))
            backups_dir = os.path.join(workdir, "backups")
            if os.path.isdir(backups_dir):
                staged += [n for n in os.listdir(backups_dir) if n.startswith(".")]
            print(f"round {round_no}: up in {ready:.2f} s, {chat.ready} clients in after {chat.log_in_seconds:.1f} s, "
                  f"SIGKILL {delay:.1f} s later, "
                  f"restarted in {restart:.2f} s")
            print(f"  chat: sent {len(chat.sent)}, acknowledged {len(chat.acked)}, acknowledged and in history "
                  f"{len(chat.acked) - len(lost)}, stored without acknowledgement {unacked_stored}, "
                  f"errors seen {len(chat.errors)} {chat.errors[:3]}")
            print(f"  uploads: started {uploads.started}, answered 200 {len(uploads.answered)}, refused "
                  f"{len(uploads.refused)} {uploads.refused[:2]}, cut by the kill {uploads.cut}")
            print(f"  files under final names {final}; staged (dot) files left {len(staged)}")
            print(f"  backups: answered {len(backups.answers)} {summarise(backups.answers)}, one in progress at the "
                  f"kill: {backups.pending_at_kill}, copies kept {copies}")
            check(not broken_copies, f"round {round_no}: every backup copy is a whole database {broken_copies}")
            check(integrity == [("ok",)], f"round {round_no}: integrity_check {integrity[:3]}")
            check(not lost, f"round {round_no}: every acknowledged message in history (lost {lost[:5]})")
            check(not bad, f"round {round_no}: no half-written file under a final name {bad[:5]}")
            check(not missing, f"round {round_no}: every upload answered 200 is stored {missing[:5]}")
            check(not staged, f"round {round_no}: no staged file of the killed run left after the restart "
                              f"({len(staged)}: {[os.path.basename(p) for p in staged[:3]]})")
            check(not uploads.refused, f"round {round_no}: no upload refused before the kill")
            totals["sent"] += len(chat.sent)
            totals["acked"] += len(chat.acked)
            totals["found"] += len(chat.acked) - len(lost)
            totals["unacked_stored"] += unacked_stored
            totals["uploads_ok"] += len(uploads.answered)
            totals["uploads_cut"] += uploads.cut
            totals["staged_left"] = len(staged)
            server.stop()
        print(f"crash totals: {totals}")
    finally:
        server.stop()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)


# ---- diskfull ----------------------------------------------------------------


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path], check=True)


def fill(folder, leave=0):
    """Writes a filler file until the folder's file system has `leave` bytes
    or fewer free; returns its path."""
    path = os.path.join(folder, "filler")
    stat = os.statvfs(folder)
    free = stat.f_bavail * stat.f_frsize
    with open(path, "ab") as f:
        block = b"\0" * 65536
        while free > leave:
            try:
                f.write(block[:max(4096, min(len(block), free - leave))])
                f.flush()
            except OSError:
                break
            stat = os.statvfs(folder)
            free = stat.f_bavail * stat.f_frsize
    return path


def leftovers(folder, before):
    """Files in `folder` (recursively) that were not there before, filler aside."""
    return sorted(p for p in listing(folder) if p not in before and os.path.basename(p) != "filler")


class Requests:
    """The requests the disk-full run makes, each returning (ok, what the
    client saw)."""

    def __init__(self, port, token, channel):
        self.port = port
        self.token = token
        self.channel = channel
        self.count = 0

    async def upload(self, size, image=False):
        self.count += 1
        tag = f"full-{self.count}"
        if image:
            part = ("file", f"{tag}.png", "image/png", png_bytes(400, 400, tag))
        else:
            part = ("file", f"{tag}.bin", "application/octet-stream", payload(tag, size))
        header, body = multipart([part])
        status, reply = await http_request(self.port, "POST", "/api/upload",
                                           {"Content-Type": header, "Authorization": f"Bearer {self.token}"}, body)
        return status == 200, f"{status} {reply[:160].decode(errors='replace')}"

    async def drive_upload(self, size):
        self.count += 1
        tag = f"full-{self.count}"
        header, body = multipart([("file", f"{tag}.bin", "application/octet-stream", payload(tag, size))])
        status, reply = await http_request(self.port, "POST", f"/api/drive/upload?token={self.token}",
                                           {"Content-Type": header}, body)
        return status == 200, f"{status} {reply[:160].decode(errors='replace')}"

    async def avatar(self, seed):
        header, body = multipart([("file", "me.png", "image/png", png_bytes(512, 512, seed))])
        status, reply = await http_request(self.port, "POST", "/api/user/avatar",
                                           {"Content-Type": header, "Authorization": f"Bearer {self.token}"}, body)
        return status == 200, f"{status} {reply[:160].decode(errors='replace')}"

    async def avatar_bytes(self):
        status, reply = await http_request(self.port, "GET", "/api/user/avatar?user_id=1",
                                           {"Authorization": f"Bearer {self.token}"})
        return reply if status == 200 else None

    async def session(self):
        ws = await WsClient.connect(self.port)
        await ws.log_in(self.token)
        return ws

    async def ws_request(self, request, wanted, ws=None):
        """`request` on the session `ws` (on a new one when none is given)."""
        own = ws is None
        if own:
            ws = await self.session()
        try:
            await ws.send(request)
            started = time.monotonic()
            while time.monotonic() - started < 60:
                message = await asyncio.wait_for(ws.recv(), 60)
                answer = wanted(message)
                if answer is not None:
                    return answer
            return False, "no answer"
        finally:
            if own:
                ws.close()

    async def backup(self):
        def wanted(message):
            answer = message.get("PermissionResponse") if isinstance(message, dict) else None
            if answer == "Success":
                return True, "Success"
            if isinstance(answer, dict) and "Error" in answer:
                return False, f"Error {answer['Error']}"
            return None
        return await self.ws_request({"PermissionRequest": "BackupDatabase"}, wanted)

    async def chat(self):
        self.count += 1
        content = f"full-chat-{self.count}"

        def wanted(message):
            if isinstance(message, dict) and message.get("Chat", {}).get("content") == content:
                return True, "delivered"
            return None
        return await self.ws_request(chat_request(self.channel, content), wanted)


def run_diskfull(binary, size_mb, keep):
    if os.geteuid() != 0:
        print("diskfull: needs root (it mounts tmpfs file systems); skipped")
        failures.append("diskfull skipped: not root")
        return
    workdir = tempfile.mkdtemp(prefix="qm-diskfull-")
    size = f"{size_mb}m"
    print(f"diskfull: storage, drive, avatars and backups each on a {size} tmpfs; work in {workdir}")
    server = Server(binary, workdir, SECRET)
    mounts = []
    try:
        channel, _ = prepare_store(server, 1, prefill=20000)
        folders = {"storage": os.path.join(workdir, "uploads"), "drive": os.path.join(workdir, "uploads", "server_drive"),
                   "avatars": os.path.join(workdir, "avatars"), "backups": os.path.join(workdir, "backups")}
        for name in ("storage", "drive", "avatars", "backups"):
            shutil.rmtree(folders[name], ignore_errors=True)
            mount_tmpfs(folders[name], size)
            mounts.append(folders[name])
        server.start()
        requests = Requests(server.port, admin_token(), channel)
        loop = asyncio.new_event_loop()
        run = loop.run_until_complete

        ok, seen = run(requests.avatar("first"))
        check(ok, f"an avatar is set before the disk fills: {seen}")
        first_avatar = run(requests.avatar_bytes())

        cases = [
            ("storage", "attachment upload, 1 MiB", lambda: requests.upload(1024 * 1024)),
            ("storage", "image upload with thumbnail", lambda: requests.upload(0, image=True)),
            ("drive", "drive upload, 1 MiB", lambda: requests.drive_upload(1024 * 1024)),
            ("avatars", "avatar write", lambda: requests.avatar("second")),
            ("backups", "backup", requests.backup),
        ]
        # Nearly full: less room than the write needs, so that it fails
        # part of the way through.
        needs = {"storage": 1024 * 1024, "drive": 1024 * 1024, "avatars": len(first_avatar or b""),
                 "backups": os.path.getsize(os.path.join(workdir, "quillmesh.db"))}
        needs["image"] = len(png_bytes(400, 400, "size"))
        for phase, share in (("full", 0), ("nearly full", 0.5)):
            print(f"{phase} ({int(share * 100)}% of what each write needs left free):")
            for folder, what, make in cases:
                before = set(listing(folders[folder]))
                leave = int(share * needs["image" if "image" in what else folder])
                filler = fill(folders[folder], leave)
                started = time.monotonic()
                ok, seen = run(make())
                took = time.monotonic() - started
                left = leftovers(folders[folder], before)
                print(f"  {what} ({leave // 1024} KiB free): answered in {took:.2f} s: {seen}")
                check(not ok, f"{phase}: {what} is refused")
                check(not left, f"{phase}: {what} leaves nothing behind {left[:3]}")
                ok, seen = run(requests.chat())
                check(ok, f"{phase}: chat still served after the {what} ({seen})")
                os.unlink(filler)
            check(run(requests.avatar_bytes()) == first_avatar, f"{phase}: the earlier avatar is intact")
        # Room for an image but not for its thumbnail: stored without one.
        before = set(listing(folders["storage"]))
        filler = fill(folders["storage"], needs["image"] + 16 * 1024)
        ok, seen = run(requests.upload(0, image=True))
        left = [p for p in leftovers(folders["storage"], before) if os.path.basename(p).startswith(".")]
        print(f"  image upload with room for the image only: {seen}")
        check(ok and '"thumbnail_url":null' in seen, "an image whose thumbnail finds no room is stored without one")
        check(not left, f"the thumbnail that found no room leaves nothing behind {left[:3]}")
        os.unlink(filler)
        print("space freed:")
        for folder, what, make in cases:
            ok, seen = run(make())
            print(f"  {what}: {seen}")
            check(ok, f"freed: {what} succeeds")
        loop.close()
    finally:
        server.stop()
        for path in reversed(mounts):
            subprocess.run(["umount", path], check=False)
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)


# ---- busy --------------------------------------------------------------------

LOCK_HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
db.execute("BEGIN EXCLUSIVE")
db.execute("UPDATE server_settings SET updated_at = updated_at WHERE key = 'max_upload_size_mb'")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
db.execute("ROLLBACK")
print("released", flush=True)
"""


# An operation waits at most 30 s for a connection (one of the store's
# threads included) and each of its statements at most the 5 s busy time-out
# for the lock; a second of slack for the rest of the request.
LOCKED_STORE_BOUND = 30 + 5 + 1


async def timed(coroutine):
    started = time.monotonic()
    try:
        ok, seen = await coroutine
    except (Closed, OSError, asyncio.TimeoutError) as e:
        ok, seen = False, f"connection failed: {e!r}"
    return ok, seen, time.monotonic() - started


async def busy_requests(server, requests, channel, members, hold, per_client):
    """Everything sent while the lock is held; returns the figures."""
    chat = ChatLoad(server.port, channel, members, period=0.0, round_no=0)
    clients = []
    for uid, name in members:
        ws = await WsClient.connect(server.port)
        await ws.log_in(session_token(SECRET, uid, name))
        clients.append(ws)
    delivered = {}   # content -> seconds after the lock was taken

    async def reader(ws):
        try:
            while True:
                raw = await ws.recv_raw()
                if b'"content":"busy:' in raw:
                    content = json.loads(raw)["Chat"]["content"]
                    delivered.setdefault(content, time.monotonic() - locked_at)
        except (Closed, OSError):
            pass

    readers = [asyncio.ensure_future(reader(ws)) for ws in clients]
    # Sessions for the WebSocket requests, logged in before the lock is taken.
    admin_group = await requests.session()
    admin_history = await requests.session()
    holder = await asyncio.create_subprocess_exec(sys.executable, "-c", LOCK_HOLDER,
                                                  os.path.join(server.workdir, "quillmesh.db"), str(hold),
                                                  stdout=asyncio.subprocess.PIPE)
    line = await holder.stdout.readline()
    assert line.strip() == b"locked", line
    locked_at = time.monotonic()
    sent = []
    for i, ws in enumerate(clients):
        for n in range(per_client):
            content = f"busy:c{i}:{n}"
            sent.append(content)
            await ws.send(chat_request(channel, content))

    history = {"ChannelRequest": {"GetChannelHistory": {"channel_id": channel, "before_id": None}}}
    group = {"PermissionRequest": {"CreateGroup": {"name": "busy-group", "description": None, "color": None,
                                                   "position": 1}}}

    def permission_answer(message):
        answer = message.get("PermissionResponse") if isinstance(message, dict) else None
        if answer == "Success":
            return True, "Success"
        if isinstance(answer, dict) and "Error" in answer:
            return False, f"Error {answer['Error']}"
        return None

    def history_answer(message):
        answer = message.get("ChannelResponse") if isinstance(message, dict) else None
        if isinstance(answer, dict) and "ChannelHistory" in answer:
            return True, f"ChannelHistory ({len(answer['ChannelHistory'].get('messages', []))} messages)"
        if isinstance(answer, dict) and "Error" in answer:
            return False, f"Error {answer['Error']}"
        return None

    async def log_in():
        ws = await WsClient.connect(server.port)
        try:
            await ws.log_in(session_token(SECRET, members[0][0], members[0][1]))
            return True, "SessionReady"
        except Closed as e:
            return False, str(e)
        finally:
            ws.close()

    async def connect():
        ws = await WsClient.connect(server.port)
        try:
            await ws.recv()
            return True, "Hello"
        finally:
            ws.close()

    named = {
        "CreateGroup (a write)": requests.ws_request(group, permission_answer, admin_group),
        "avatar upload (file, then a write)": requests.avatar("busy"),
        "GetChannelHistory (a read)": requests.ws_request(history, history_answer, admin_history),
        "new connection (Hello)": connect(),
        "drive upload (no store write)": requests.drive_upload(64 * 1024),
        "attachment upload (reads a setting)": requests.upload(64 * 1024),
        "token log-in": log_in(),
    }
    results = await asyncio.gather(*(timed(c) for c in named.values()))
    answers = dict(zip(named, results))
    await holder.wait()
    released_at = time.monotonic()

    # Recovery: one message a tenth of a second until one comes back.
    recovered = None
    n = 0
    while time.monotonic() - released_at < 60:
        content = f"busy:after:{n}"
        n += 1
        await clients[0].send(chat_request(channel, content))
        await asyncio.sleep(0.1)
        if content in delivered or any(c.startswith("busy:after:") for c in delivered):
            recovered = time.monotonic() - released_at
            break
    group_after = await timed(requests.ws_request(
        {"PermissionRequest": {"CreateGroup": {"name": "busy-group-after", "description": None, "color": None,
                                               "position": 1}}}, permission_answer))
    await asyncio.sleep(1)
    for task in readers:
        task.cancel()
    for ws in clients:
        ws.close()
    return sent, delivered, answers, released_at - locked_at, recovered, group_after


def run_busy(binary, hold, users, per_client, keep):
    workdir = tempfile.mkdtemp(prefix="qm-busy-")
    print(f"busy: a second process holds the write lock for {hold:.0f} s; {users} chat clients send "
          f"{per_client} message(s) each meanwhile; work in {workdir}")
    server = Server(binary, workdir, SECRET)
    try:
        channel, members = prepare_store(server, users, prefill=20000)
        server.start()
        requests = Requests(server.port, admin_token(), channel)
        sent, delivered, answers, held, recovered, group_after = asyncio.run(
            busy_requests(server, requests, channel, members, hold, per_client))
        db = sqlite3.connect(os.path.join(workdir, "quillmesh.db"), timeout=30)
        stored = {c for (c,) in db.execute("SELECT content FROM messages WHERE content LIKE 'busy:c%'")}
        db.close()
        during = [c for c in sent if c in delivered and delivered[c] < held]
        late = [c for c in sent if c in delivered and delivered[c] >= held]
        print(f"lock held {held:.1f} s")
        for name, (ok, seen, took) in answers.items():
            print(f"  {name}: {'ok' if ok else 'refused'} after {took:.2f} s: {seen}")
        print(f"  chat: sent {len(sent)} while locked, delivered while locked {len(during)}, delivered after the "
              f"release {len(late)}, stored {len(stored)}, neither delivered nor stored "
              f"{len([c for c in sent if c not in delivered and c not in stored])}")
        print(f"  after the release: chat delivered again within {recovered if recovered is None else round(recovered, 2)}"
              f" s; CreateGroup {group_after[1]} in {group_after[2]:.2f} s")
        writes = ["CreateGroup (a write)", "avatar upload (file, then a write)"]
        for name in writes:
            ok, seen, took = answers[name]
            # Busy for the write itself, or no store thread free within the
            # pool's time-out: either way the store's own text.
            check(not ok and ("database is locked" in seen or "pool timed out while waiting for an open connection" in seen),
                  f"{name} fails with the store's text: {seen}")
            check(took < LOCKED_STORE_BOUND, f"{name} answered within the pool's 30 s wait for a connection and "
                  f"one 5 s busy time-out ({took:.1f} s)")
        for name in ("GetChannelHistory (a read)", "drive upload (no store write)",
                     "attachment upload (reads a setting)", "new connection (Hello)", "token log-in"):
            ok, seen, took = answers[name]
            check(took < LOCKED_STORE_BOUND, f"{name} served or refused within the store's bounds ({took:.1f} s: {seen[:60]})")
        check(set(delivered) - set(c for c in delivered if c.startswith("busy:after")) <= stored,
              "every delivered message is stored")
        check(recovered is not None and recovered < 10, f"chat works again after the release ({recovered})")
        check(group_after[0], f"a write works again after the release ({group_after[1]})")
    finally:
        server.stop()
        if not keep:
            shutil.rmtree(workdir, ignore_errors=True)


# ---- main --------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the work folders")
    sub = parser.add_subparsers(dest="run", required=True)
    crash = sub.add_parser("crash")
    crash.add_argument("--rounds", type=int, default=5)
    crash.add_argument("--users", type=int, default=20)
    crash.add_argument("--min-delay", type=float, default=2.0)
    crash.add_argument("--max-delay", type=float, default=6.0)
    crash.add_argument("--prefill", type=int, default=300000, help="older messages in the store")
    diskfull = sub.add_parser("diskfull")
    diskfull.add_argument("--size-mb", type=int, default=8)
    busy = sub.add_parser("busy")
    busy.add_argument("--hold", type=float, default=15.0, help="seconds the lock is held")
    busy.add_argument("--users", type=int, default=20)
    busy.add_argument("--per-client", type=int, default=1, help="chat messages each client sends while locked")
    args = parser.parse_args()
    if args.run == "crash":
        run_crash(args.binary, args.rounds, args.users, args.min_delay, args.max_delay, args.prefill, args.keep)
    if args.run == "busy":
        run_busy(args.binary, args.hold, args.users, args.per_client, args.keep)
    if args.run == "diskfull":
        run_diskfull(args.binary, args.size_mb, args.keep)
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

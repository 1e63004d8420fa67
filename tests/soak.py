#!/usr/bin/env python3
"""Soak run of the real binary on loopback: many keep-alive connections mixing
every route, slow readers, clients that vanish mid-body, and (in the full run)
folders swapped in and out of the library so that rescans replace the index
while requests are in flight.

Every reply is checked against the library on disk: status, headers, stream
bytes against the file, JSON that parses, and listings that equal exactly the
set of files of one library state (never a mix of two scans). Prints figures at
the end and exits non-zero on any wrong reply, on a server that died, or on
file descriptors that did not come back.

    python3 tests/soak.py [--short] [--duration S] [--conns N] [--slow N] [BINARY]

The binary comes from the argument, else from LYRAVALE_BIN, else the usual build
folders. --short runs about 20 s without swaps (rescans come every 20 s); the
full run lasts 60 s and swaps a folder every 13 s. A Windows program (.exe) runs
under Wine; its process is a Linux process too, so its descriptors and resident
size are read from /proc as for the Linux one (there a socket has a descriptor in
the program's process only once the program has used it, so the count while the
connections are merely held stays low)."""

import argparse
import asyncio
import hashlib
import json
import multiprocessing
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import command, free_port, native_path, parse_byteranges, system_env  # noqa: E402

TOKEN = "soak pass&1"
MIME = {".mp3": "audio/mpeg", ".flac": "audio/flac", ".ogg": "audio/ogg", ".wav": "audio/wav"}
ROOT_BODY = b"Lyravale library server. Connect this URL in the Lyravale My Music tab."
UNAUTHORIZED = b'{"error":"unauthorized"}\n'
NOT_FOUND = b"404 page not found\n"
SWAP_ARTIST = "Swap Artist"
SWAP_EVERY = 13.0  # seconds; not a divisor of the 20 s rescan period, so scans see different states


def track_id(rel):
    return hashlib.sha1(rel.encode()).hexdigest()[:16]


def rel_key(rel):
    return rel.encode()


class Track:
    """A file of the library: three path components, so that the title is the
    file name without its suffix, the artist the first folder, the album the second."""

    def __init__(self, rel, data):
        self.rel = rel
        self.data = data
        self.id = track_id(rel)
        artist, album, name = rel.split("/")
        ext = os.path.splitext(name)[1]
        self.title = name[: -len(ext)]
        self.artist = artist
        self.album = album
        self.suffix = ext[1:]
        self.mime = MIME[ext]
        self.native_text = f"{self.title} {self.artist} {self.album} {self.rel}".lower()
        self.subsonic_text = f"{self.title} {self.artist} {self.album}".lower()


class State:
    """One content of the library folder: the tracks a scan of it gives, in index order."""

    def __init__(self, tracks):
        self.tracks = sorted(tracks, key=lambda t: rel_key(t.rel))
        self.ids = tuple(t.id for t in self.tracks)
        self.size = len(self.tracks)
        self._native = {}
        self._subsonic = {}

    def native(self, needle):
        if needle not in self._native:
            self._native[needle] = tuple(t.id for t in self.tracks if needle in t.native_text)
        return self._native[needle]

    def subsonic(self, query):
        if query not in self._subsonic:
            self._subsonic[query] = tuple(t.id for t in self.tracks if query in t.subsonic_text)
        return self._subsonic[query]


class Library:
    """The generated files, the swap folders staged beside the library, and every
    state the library folder has been in."""

    def __init__(self, root, rng, small, big, swaps):
        self.root = root
        self.music = os.path.join(root, "music")
        self.staging = os.path.join(root, "staging")
        os.makedirs(self.music)
        os.makedirs(self.staging)
        self.by_id = {}
        base = []
        exts = list(MIME)
        for i in range(small):
            rel = f"Artist{i % 17:02d}/Album{i % 5}/Song {i:03d}{exts[i % len(exts)]}"
            base.append(self._write(self.music, rel, rng.randbytes(rng.randint(1, 16 << 10))))
        for i in range(big):
            rel = f"Big Artist/Long Album/Long {i}.mp3"
            base.append(self._write(self.music, rel, rng.randbytes((2 << 20) + rng.randint(0, 2 << 20))))
        # Track of size 0 and of size 1: the edges of every range rule.
        base.append(self._write(self.music, "Edge/Cases/Empty.mp3", b""))
        base.append(self._write(self.music, "Edge/Cases/One.ogg", b"x"))
        self.base = base
        self.base_ids = [t.id for t in base]
        # Each swap unit is one leaf folder, moved by one rename: a scan that meets
        # it sees all of its files or none, since the walk opens no file.
        self.swaps = []
        os.makedirs(os.path.join(self.music, SWAP_ARTIST))
        for k in range(swaps):
            album = f"Swap{k} Album"
            tracks = [self._write(self.staging, f"{SWAP_ARTIST}/{album}/Song {900 + k * 10 + j:03d}.mp3",
                                  rng.randbytes(rng.randint(100, 4000)))
                      for j in range(8 + k)]
            os.rename(os.path.join(self.staging, SWAP_ARTIST, album), os.path.join(self.staging, album))
            self.swaps.append((album, tracks))
        # Every state the folder will pass through, known before the client
        # processes fork: the base alone is what a scan sees between two renames.
        self.states = {}
        self.add_state(base)
        for _, tracks in self.swaps:
            self.add_state(base + tracks)
        self.current = None

    def _write(self, top, rel, data):
        path = os.path.join(top, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        t = Track(rel, data)
        self.by_id[t.id] = t
        return t

    def add_state(self, tracks):
        s = State(tracks)
        self.states.setdefault(s.ids, s)

    def swap_in(self, k):
        """Moves swap folder k into the library in one rename, after moving the
        previous one out; each step is one atomic change of the folder."""
        if self.current is not None:
            album, _ = self.swaps[self.current]
            os.rename(os.path.join(self.music, SWAP_ARTIST, album), os.path.join(self.staging, album))
        album, _ = self.swaps[k]
        os.rename(os.path.join(self.staging, album), os.path.join(self.music, SWAP_ARTIST, album))
        self.current = k

    def state_of(self, ids):
        return self.states.get(tuple(ids))


class Stats:
    def __init__(self):
        self.requests = 0
        self.latencies = []
        self.errors = []
        self.vanished = 0
        self.slow_bytes = 0
        self.open_conns = 0
        self.peak_conns = 0
        self.states_seen = set()
        self.by_kind = {}

    def error(self, what):
        self.errors.append(what)
        if len(self.errors) <= 20:
            print("WRONG:", what, file=sys.stderr)

    def opened(self):
        self.open_conns += 1
        self.peak_conns = max(self.peak_conns, self.open_conns)

    def closed(self):
        self.open_conns -= 1


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def header(self, name):
        return self.headers.get(name.lower())


class Wrong(Exception):
    pass


async def read_reply(reader, head_only=False):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head[:-4].decode("latin-1").split("\r\n")
    version, status = lines[0].split(" ", 2)[:2]
    if version != "HTTP/1.1":
        raise Wrong(f"status line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.lower()
        if name in headers:
            raise Wrong(f"header {name} twice")
        headers[name] = value.strip()
    status = int(status)
    if "transfer-encoding" in headers:
        raise Wrong("chunked reply")
    body = b""
    if not head_only and status not in (204, 304):
        length = headers.get("content-length")
        if length is None:
            raise Wrong(f"reply {status} without Content-Length")
        body = await reader.readexactly(int(length))
    if "date" not in headers:
        raise Wrong("reply without Date")
    return Reply(status, headers, body)


def expect(cond, what):
    if not cond:
        raise Wrong(what)


class Client:
    """Requests of every route and the checks of their replies."""

    def __init__(self, lib, stats, port, rng):
        self.lib = lib
        self.stats = stats
        self.port = port
        self.host = f"127.0.0.1:{port}"
        self.rng = rng
        self.qtoken = urllib.parse.quote_plus(TOKEN)
        self.queries = ["artist07", "song 1", "album3", "long", "swap", "edge", "nothing here", "t0", "o", "3/so"]
        kinds = [
            ("ping", 10), ("tracks", 2), ("search", 8), ("random", 6),
            ("stream", 12), ("range", 10), ("bigrange", 8), ("bigfull", 0.3), ("multirange", 2), ("head", 2),
            ("rest_ping", 5), ("rest_random", 2), ("rest_search", 6), ("rest_stream", 6),
            ("root", 5), ("redirect", 4), ("unauthorized", 4), ("missing", 3),
        ]
        self.kinds = [k for k, _ in kinds]
        self.weights = [w for _, w in kinds]

    def request_bytes(self, method, target, headers=()):
        lines = [f"{method} {target} HTTP/1.1", f"Host: {self.host}"] + [f"{n}: {v}" for n, v in headers]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def auth(self):
        # The passcode by header or by query parameter, alternately.
        if self.rng.random() < 0.5:
            return [("X-Lyravale-Token", TOKEN)], ""
        return [], "token=" + self.qtoken

    def pick_track(self, big=None):
        rng = self.rng
        if big is True:
            return self.lib.by_id[rng.choice(self.lib.base_ids[-5:-2])]
        if rng.random() < 0.1 and self.lib.swaps:
            # A track of some swap folder: it may be gone, which must give a 404.
            _, tracks = rng.choice(self.lib.swaps)
            return rng.choice(tracks)
        return self.lib.by_id[rng.choice(self.lib.base_ids)]

    def build(self):
        """Returns (kind, request bytes, checker). The checker takes the reply."""
        kind = self.rng.choices(self.kinds, self.weights)[0]
        return (kind,) + getattr(self, "make_" + kind)()

    # Native API.
    def make_ping(self):
        h, q = self.auth()
        return self.request_bytes("GET", "/api/ping" + ("?" + q if q else ""), h), self.check_ping

    def check_ping(self, r):
        expect(r.status == 200, f"ping status {r.status}")
        doc = json.loads(r.body)
        expect(list(doc) == ["app", "ok", "tracks"] and doc["app"] == "lyravale-library" and doc["ok"] is True,
               f"ping body {r.body!r}")
        expect(any(s.size == doc["tracks"] for s in self.lib.states.values()), f"ping count {doc['tracks']}")

    def make_tracks(self):
        h, q = self.auth()
        return self.request_bytes("GET", "/api/tracks" + ("?" + q if q else ""), h), lambda r: self.check_listing(r, "")

    def make_search(self):
        needle = self.rng.choice(self.queries)
        h, q = self.auth()
        # Upper case in the query: the search lower-cases it.
        target = "/api/tracks?q=" + urllib.parse.quote_plus(needle.upper()) + ("&" + q if q else "")
        return self.request_bytes("GET", target, h), lambda r: self.check_listing(r, needle)

    def native_tracks(self, r):
        expect(r.status == 200, f"listing status {r.status}")
        expect(r.header("content-type") == "text/plain; charset=utf-8", "listing type")
        expect(r.body.endswith(b"}\n"), "listing without final line feed")
        doc = json.loads(r.body)
        tracks = doc["tracks"]
        for t in tracks:
            tr = self.lib.by_id.get(t["id"][8:])
            expect(tr is not None and t["id"] == "library:" + tr.id, f"unknown id {t['id']}")
            expect((t["title"], t["artist"], t["album"]) == (tr.title, tr.artist, tr.album), f"fields of {tr.rel}")
            expect(t["stream"] == f"http://{self.host}/api/stream/{tr.id}?token={self.qtoken}", "stream url")
        return [t["id"][8:] for t in tracks]

    def check_listing(self, r, needle):
        ids = tuple(self.native_tracks(r))
        if needle == "":
            state = self.lib.state_of(ids)
            expect(state is not None, f"listing of {len(ids)} tracks is no library state")
            self.stats.states_seen.add(state.ids)
        else:
            expect(any(s.native(needle) == ids for s in self.lib.states.values()),
                   f"search {needle!r}: {len(ids)} tracks match no library state")

    def make_random(self):
        h, q = self.auth()
        return self.request_bytes("GET", "/api/random" + ("?" + q if q else ""), h), self.check_random

    def check_random(self, r):
        ids = self.native_tracks(r)
        for s in self.lib.states.values():
            n = s.size
            if len(ids) != min(n, 30) or (n and ids[0] not in s.ids):
                continue
            k = s.ids.index(ids[0]) if n else 0
            if all(ids[i] == s.ids[(k + i) % n] for i in range(len(ids))):
                return
        raise Wrong(f"random list of {len(ids)} is no rotation of a library state")

    # Audio.
    def stream_target(self, t, subsonic):
        h, q = self.auth()
        if subsonic:
            q = q.replace("token=", "p=")
            return "/rest/stream.view?id=" + t.id + ("&" + q if q else ""), h
        ident = ("library:" + t.id) if self.rng.random() < 0.2 else t.id
        return "/api/stream/" + ident + ("?" + q if q else ""), h

    def make_stream(self, subsonic=False):
        t = self.pick_track()
        target, h = self.stream_target(t, subsonic)
        return self.request_bytes("GET", target, h), lambda r: self.check_stream(r, t, None)

    def make_rest_stream(self):
        return self.make_stream(subsonic=True)

    def pick_range(self, n):
        rng = self.rng
        if n == 0:
            return "bytes=0-", None
        choice = rng.random()
        if choice < 0.2:
            k = rng.randint(1, n + 10)
            return f"bytes=-{k}", (max(0, n - k), n - 1)
        a = rng.randint(0, n - 1)
        if choice < 0.4:
            return f"bytes={a}-", (a, n - 1)
        b = a + rng.randint(0, 256 << 10)
        return f"bytes={a}-{b}", (a, min(b, n - 1))

    def make_range(self, big=None):
        t = self.pick_track(big)
        target, h = self.stream_target(t, self.rng.random() < 0.3)
        value, span = self.pick_range(len(t.data))
        return (self.request_bytes("GET", target, h + [("Range", value)]),
                lambda r: self.check_stream(r, t, span))

    def make_bigrange(self):
        return self.make_range(big=True)

    def make_bigfull(self):
        t = self.pick_track(big=True)
        target, h = self.stream_target(t, False)
        return self.request_bytes("GET", target, h), lambda r: self.check_stream(r, t, None)

    def make_multirange(self):
        t = self.pick_track(big=True)
        target, h = self.stream_target(t, False)
        n = len(t.data)
        spans = sorted({(a, a + self.rng.randint(0, 999)) for a in self.rng.sample(range(0, n - 1000), 3)})
        value = "bytes=" + ",".join(f"{a}-{b}" for a, b in spans)
        return self.request_bytes("GET", target, h + [("Range", value)]), lambda r: self.check_multi(r, t, spans)

    def make_head(self):
        t = self.pick_track()
        target, h = self.stream_target(t, False)
        return self.request_bytes("HEAD", target, h), lambda r: self.check_stream(r, t, None, head=True)

    def gone_ok(self, r, t):
        """A track of a swap folder may have left the library: then the reply is the 404."""
        if r.status == 404 and t.id not in self.lib.base_ids:
            expect(r.body == NOT_FOUND or r.body == b"", "404 body")
            return True
        return False

    def check_stream(self, r, t, span, head=False):
        if self.gone_ok(r, t):
            return
        n = len(t.data)
        if span is None or n == 0:
            expect(r.status == 200, f"stream {t.rel}: status {r.status} {r.body[:80]!r}")
            lo, hi = 0, n - 1
            expect(r.header("content-range") is None, "Content-Range on a 200")
        else:
            lo, hi = span
            expect(r.status == 206, f"range {span} of {t.rel} ({n}): status {r.status}")
            expect(r.header("content-range") == f"bytes {lo}-{hi}/{n}", f"Content-Range {r.header('content-range')}")
        expect(r.header("content-type") == t.mime, f"type {r.header('content-type')} for {t.rel}")
        expect(r.header("accept-ranges") == "bytes", "Accept-Ranges")
        expect(r.header("last-modified") is not None, "Last-Modified")
        expect(r.header("content-length") == str(hi - lo + 1), f"length {r.header('content-length')} for {span}")
        if not head:
            expect(r.body == t.data[lo:hi + 1], f"bytes of {t.rel} {span} differ from the file")

    def check_multi(self, r, t, spans):
        expect(r.status == 206, f"multirange status {r.status}")
        ctype = r.header("content-type") or ""
        prefix = "multipart/byteranges; boundary="
        expect(ctype.startswith(prefix), f"multirange type {ctype}")
        parts = parse_byteranges(r.body, ctype[len(prefix):].encode())
        expect(len(parts) == len(spans), "part count")
        n = len(t.data)
        for (headers, data), (a, b) in zip(parts, spans):
            expect(headers == [("Content-Range", f"bytes {a}-{b}/{n}"), ("Content-Type", t.mime)], f"part {headers}")
            expect(data == t.data[a:b + 1], "part bytes")

    # Subsonic API.
    def rest_target(self, method, extra=""):
        h, q = self.auth()
        q = q.replace("token=", "p=" if self.rng.random() < 0.5 else "t=")
        params = "&".join(p for p in ["f=json", extra, q] if p)
        return self.request_bytes("GET", f"/rest/{method}.view?{params}", h)

    def make_rest_ping(self):
        return self.rest_target("ping"), self.check_rest_ping

    def check_rest_ping(self, r):
        expect(r.status == 200 and r.header("content-type") == "application/json", f"rest ping {r.status}")
        expect(r.body == b'{"subsonic-response":{"status":"ok","version":"1.16.1"}}\n', f"rest ping {r.body!r}")

    def songs(self, r, member):
        expect(r.status == 200 and r.header("content-type") == "application/json", f"{member} status {r.status}")
        env = json.loads(r.body)["subsonic-response"]
        expect(env["status"] == "ok" and env["version"] == "1.16.1", "envelope")
        songs = env[member]["song"]
        if songs is None:
            return None
        for s in songs:
            t = self.lib.by_id.get(s["id"])
            expect(t is not None, f"unknown song {s['id']}")
            want = {"id": t.id, "title": t.title, "artist": t.artist, "album": t.album, "suffix": t.suffix,
                    "contentType": t.mime, "path": t.rel, "isDir": False}
            expect(s == want and list(s) == list(want), f"song {s}")
        return tuple(s["id"] for s in songs)

    def make_rest_random(self):
        return self.rest_target("getRandomSongs", "size=10"), self.check_rest_random

    def check_rest_random(self, r):
        ids = self.songs(r, "randomSongs")
        expect(ids is not None, "randomSongs null")
        state = self.lib.state_of(ids)
        expect(state is not None, f"getRandomSongs of {len(ids)} songs is no library state")
        self.stats.states_seen.add(state.ids)

    def make_rest_search(self):
        query = self.rng.choice(self.queries)
        return (self.rest_target("search3", "query=" + urllib.parse.quote(query.upper())),
                lambda r: self.check_rest_search(r, query))

    def check_rest_search(self, r, query):
        ids = self.songs(r, "searchResult3")
        got = ids if ids is not None else ()
        # No match is written as null, never as [].
        expect(ids is None or len(ids) > 0, "empty search result written as []")
        expect(any(s.subsonic(query) == got for s in self.lib.states.values()),
               f"search3 {query!r}: {len(got)} songs match no library state")

    # The gate.
    def make_root(self):
        return self.request_bytes("GET", "/"), self.check_root

    def check_root(self, r):
        expect(r.status == 200 and r.body == ROOT_BODY, f"root {r.status} {r.body[:80]!r}")
        expect(r.header("content-type") == "text/plain; charset=utf-8", "root type")

    def make_redirect(self):
        if self.rng.random() < 0.5:
            return self.request_bytes("GET", "//api//ping?x=1"), lambda r: self.check_redirect(r, "/api/ping?x=1")
        return self.request_bytes("GET", "/api/stream"), lambda r: self.check_redirect(r, "/api/stream/")

    def check_redirect(self, r, location):
        expect(r.status == 307 and r.header("location") == location, f"redirect {r.status} {r.header('location')}")
        expect(r.body == f'<a href="{location}">Temporary Redirect</a>.\n\n'.encode(), "redirect body")

    def make_unauthorized(self):
        target = self.rng.choice(["/api/ping", "/api/tracks?token=wrong", "/rest/search3.view?p=x", "/api/stream/" +
                                  self.lib.base_ids[0]])
        return self.request_bytes("GET", target), self.check_unauthorized

    def check_unauthorized(self, r):
        expect(r.status == 401 and r.body == UNAUTHORIZED, f"401 expected, got {r.status} {r.body[:80]!r}")

    def make_missing(self):
        h, q = self.auth()
        target = self.rng.choice(["/api/stream/0123456789abcdef", "/rest/stream.view?id=", "/favicon.ico"])
        if q:
            target += ("&" if "?" in target else "?") + q
        return self.request_bytes("GET", target, h), self.check_missing

    def check_missing(self, r):
        expect(r.status == 404 and r.body == NOT_FOUND, f"404 expected, got {r.status}")


async def open_conn(port, stats, rcvbuf=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.setblocking(False)
    loop = asyncio.get_running_loop()
    for attempt in range(50):
        try:
            await loop.sock_connect(sock, ("127.0.0.1", port))
            break
        except (ConnectionRefusedError, OSError):
            if attempt == 49:
                sock.close()
                raise
            sock.close()
            await asyncio.sleep(0.05)
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            if rcvbuf:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            sock.setblocking(False)
    stats.opened()
    return sock


def abort(sock, reset):
    if reset:
        # Linger 0: the close sends a reset instead of a FIN.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


async def keepalive_worker(client, stats, port, clock, start_gate, think):
    rng = client.rng
    sock = await open_conn(port, stats)
    reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
    await start_gate.wait()
    try:
        while time.monotonic() < clock["deadline"]:
            if rng.random() < 0.01:
                await vanish(client, stats, port, writer, reader)
                stats.closed()
                sock = await open_conn(port, stats)
                reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
                continue
            kind, raw, check = client.build()
            t0 = time.perf_counter()
            writer.write(raw)
            try:
                r = await read_reply(reader, head_only=raw.startswith(b"HEAD "))
                stats.latencies.append(time.perf_counter() - t0)
                stats.requests += 1
                stats.by_kind[kind] = stats.by_kind.get(kind, 0) + 1
                expect(r.header("connection") is None, f"{kind}: Connection {r.header('connection')}")
                check(r)
            except Wrong as e:
                stats.error(f"{kind} {raw.split(b' ')[1][:80]!r}: {e}")
            except (asyncio.IncompleteReadError, ConnectionError, ValueError, KeyError, TypeError) as e:
                stats.error(f"{kind} {raw.split(b' ')[1][:80]!r}: {type(e).__name__} {e}")
                writer.close()
                stats.closed()
                sock = await open_conn(port, stats)
                reader, writer = await asyncio.open_connection(sock=sock, limit=1 << 20)
            if think:
                await asyncio.sleep(rng.random() * think)
    finally:
        writer.close()
        stats.closed()


async def vanish(client, stats, port, writer, reader):
    """Leaves in the middle: after part of a big body, or in the middle of a request."""
    rng = client.rng
    t = client.pick_track(big=True)
    target, h = client.stream_target(t, rng.random() < 0.5)
    raw = client.request_bytes("GET", target, h)
    if rng.random() < 0.2:
        writer.write(raw[: rng.randint(1, len(raw) - 1)])
        await writer.drain()
    else:
        writer.write(raw)
        try:
            await reader.readuntil(b"\r\n\r\n")
            await reader.read(rng.randint(1, 200000))
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
    if rng.random() < 0.5:
        writer.transport.abort()  # unsent data dropped, a reset when data is unread
    else:
        writer.close()
    stats.vanished += 1


async def slow_reader(client, stats, port, clock, start_gate):
    """Reads one big stream at about 1 KiB/s, checking each piece against the
    file, and goes away when the run ends, in the middle of the body."""
    loop = asyncio.get_running_loop()
    rng = client.rng
    sock = await open_conn(port, stats, rcvbuf=4096)
    await start_gate.wait()
    deadline = clock["deadline"]
    try:
        t = client.pick_track(big=True)
        start = rng.randint(0, len(t.data) // 2)
        target, h = client.stream_target(t, rng.random() < 0.5)
        await loop.sock_sendall(sock, client.request_bytes("GET", target, h + [("Range", f"bytes={start}-")]))
        buf = b""
        while b"\r\n\r\n" not in buf:
            chunk = await loop.sock_recv(sock, 1024)
            if not chunk:
                stats.error("slow reader: closed before the head")
                return
            buf += chunk
        head, body = buf.split(b"\r\n\r\n", 1)
        if not head.startswith(b"HTTP/1.1 206 ") or f"bytes {start}-{len(t.data) - 1}/{len(t.data)}".encode() not in head:
            stats.error(f"slow reader: head {head[:120]!r}")
            return
        pos = start
        while time.monotonic() < deadline:
            if body:
                if t.data[pos:pos + len(body)] != body:
                    stats.error(f"slow reader: bytes at {pos} of {t.rel} differ")
                    return
                pos += len(body)
                stats.slow_bytes += len(body)
            await asyncio.sleep(1.0)
            body = await loop.sock_recv(sock, 1024)
            if not body:
                stats.error("slow reader: closed mid-body")
                return
    finally:
        abort(sock, reset=rng.random() < 0.5)
        stats.closed()


def proc_figures(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, rss


def find_binary(arg):
    if arg:
        return arg
    if os.environ.get("LYRAVALE_BIN"):
        return os.environ["LYRAVALE_BIN"]
    here = os.path.dirname(os.path.abspath(__file__))
    for build in ["build-release", "build", "build/test"]:
        path = os.path.join(here, "..", build, "pc-library")
        if os.path.exists(path):
            return path
    sys.exit("no binary: pass its path or set LYRAVALE_BIN")


async def client_main(args, lib, port, n_conns, n_slow, seed, barrier, shared_deadline):
    """One client process: opens its connections, waits until every process holds
    its own, then runs until the shared deadline."""
    stats = Stats()
    start_gate = asyncio.Event()
    rng = random.Random(seed)
    clients = [Client(lib, stats, port, random.Random(rng.random())) for _ in range(n_conns + n_slow)]
    clock = {"deadline": 0.0}
    tasks = [asyncio.create_task(keepalive_worker(c, stats, port, clock, start_gate, args.think))
             for c in clients[:n_conns]]
    tasks += [asyncio.create_task(slow_reader(c, stats, port, clock, start_gate)) for c in clients[n_conns:]]
    t_open = time.monotonic()
    while stats.open_conns < n_conns + n_slow and time.monotonic() - t_open < 30:
        await asyncio.sleep(0.05)
    held = stats.open_conns
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, barrier.wait)  # all connections of all processes are open
    await loop.run_in_executor(None, barrier.wait)  # the parent has counted them and set the deadline
    clock["deadline"] = shared_deadline.value
    start_gate.set()
    await asyncio.wait_for(asyncio.gather(*tasks), timeout=args.duration + 120)
    return {
        "held": held, "peak": stats.peak_conns, "requests": stats.requests, "latencies": stats.latencies,
        "errors": stats.errors[:50], "error_count": len(stats.errors), "vanished": stats.vanished,
        "slow_bytes": stats.slow_bytes, "states_seen": list(stats.states_seen), "by_kind": stats.by_kind,
    }


def client_process(args, lib, port, n_conns, n_slow, seed, barrier, shared_deadline, results):
    try:
        results.put(asyncio.run(client_main(args, lib, port, n_conns, n_slow, seed, barrier, shared_deadline)))
    except BaseException as e:  # the parent must hear of every ending
        barrier.abort()
        results.put({"crash": f"{type(e).__name__}: {e}"})


def run(args, lib, proc, port):
    """Runs the client processes and, in the full run, swaps folders meanwhile."""
    ctx = multiprocessing.get_context("fork")
    n = args.procs
    barrier = ctx.Barrier(n + 1)
    shared_deadline = ctx.Value("d", 0.0)
    results = ctx.Queue()
    procs = []
    for i in range(n):
        conns = args.conns // n + (1 if i < args.conns % n else 0)
        slow = args.slow // n + (1 if i < args.slow % n else 0)
        p = ctx.Process(target=client_process,
                        args=(args, lib, port, conns, slow, args.seed * 1000 + i, barrier, shared_deadline, results))
        p.start()
        procs.append(p)
    t_open = time.monotonic()
    barrier.wait(timeout=60)
    time.sleep(0.2)
    fds_held, _ = proc_figures(proc.pid)
    print(f"connections opened in {time.monotonic() - t_open:.1f} s; server fds then {fds_held}")
    t0 = time.monotonic()
    shared_deadline.value = t0 + args.duration
    barrier.wait(timeout=60)

    swaps_done = 0
    peak_fds, peak_rss = fds_held, 0
    next_swap = t0 + 2.0
    while time.monotonic() < t0 + args.duration and proc.poll() is None:
        if args.swap and time.monotonic() >= next_swap and swaps_done + 1 < len(lib.swaps):
            swaps_done += 1
            lib.swap_in(swaps_done)
            next_swap += SWAP_EVERY
        fds, rss = proc_figures(proc.pid)
        peak_fds, peak_rss = max(peak_fds, fds), max(peak_rss, rss)
        time.sleep(0.25)
    out = [results.get(timeout=args.duration + 180) for _ in procs]
    for p in procs:
        p.join(timeout=30)
    elapsed = time.monotonic() - t0
    return out, fds_held, (peak_fds, peak_rss), elapsed, swaps_done


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binary", nargs="?")
    ap.add_argument("--short", action="store_true", help="about 20 s, no folder swaps")
    ap.add_argument("--duration", type=float)
    ap.add_argument("--conns", type=int, default=1000)
    ap.add_argument("--slow", type=int, default=100)
    # With pauses the clients stay below their own capacity, so that latency
    # figures show the server rather than the clients' queues.
    ap.add_argument("--think", type=float, default=0.3, help="longest pause between requests of a connection, s")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--procs", type=int, default=max(1, min(4, (os.cpu_count() or 2) // 3)),
                    help="client processes the connections are spread over")
    args = ap.parse_args()
    if args.duration is None:
        args.duration = 20.0 if args.short else 60.0
    args.swap = not args.short and args.duration >= 25

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.conns + args.slow + 200
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit != resource.RLIM_INFINITY and limit < want:
        sys.exit(f"open-files limit {limit} is below the {want} this run needs")

    binary = find_binary(args.binary)
    root = tempfile.mkdtemp(prefix="lyravale-soak-")
    rng = random.Random(args.seed)
    lib = Library(root, rng, small=300, big=3, swaps=8 if args.swap else 1)
    lib.swap_in(0)
    port = free_port()
    windows = binary.lower().endswith(".exe")
    stderr = open(os.path.join(root, "stderr"), "wb")
    cmd = [binary, "-music", native_path(lib.music, windows), "-listen", f"127.0.0.1:{port}", "-token", TOKEN]
    proc = subprocess.Popen(command(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                            env=system_env(windows=windows))
    failed = []
    try:
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                sys.exit("server exited at start")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    sys.exit("server did not start")
                time.sleep(0.05)
        time.sleep(0.3)
        fds0, rss0 = proc_figures(proc.pid)
        print(f"binary {binary}; library {sum(len(s[1]) for s in lib.swaps[:1]) + len(lib.base)} tracks; "
              f"{args.conns} keep-alive + {args.slow} slow connections for {args.duration:.0f} s"
              + (f", a folder swapped every {SWAP_EVERY:.0f} s" if args.swap else ", no swaps"))

        results, fds_held, (peak_fds, peak_rss), elapsed, swaps = run(args, lib, proc, port)
        crashes = [r["crash"] for r in results if "crash" in r]
        results = [r for r in results if "crash" not in r]
        failed += [f"client process failed: {c}" for c in crashes]
        held = sum(r["held"] for r in results)
        requests = sum(r["requests"] for r in results)
        errors = sum(r["error_count"] for r in results)
        states_seen = {tuple(ids) for r in results for ids in r["states_seen"]}
        by_kind = {}
        for r in results:
            for k, v in r["by_kind"].items():
                by_kind[k] = by_kind.get(k, 0) + v

        alive = proc.poll() is None
        if not alive:
            failed.append(f"server died with status {proc.returncode}")
        # Give the server a moment to see every close, then compare with the start.
        settle = time.monotonic() + 10
        fds1, rss1 = proc_figures(proc.pid) if alive else (0, 0)
        while alive and fds1 > fds0 + 2 and time.monotonic() < settle:
            time.sleep(0.1)
            fds1, rss1 = proc_figures(proc.pid)
        if alive:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(f"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: {TOKEN}\r\n"
                          "Connection: close\r\n\r\n".encode())
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
            if not data.startswith(b"HTTP/1.1 200 "):
                failed.append("final ping failed")
        lat = sorted(x for r in results for x in r["latencies"])

        def pct(p):
            return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")

        print(f"connections held at once: {held} in {len(results)} client processes; server fds then {fds_held}")
        print(f"requests done: {requests} in {elapsed:.1f} s ({requests / elapsed:.0f}/s); "
              f"vanished mid-request or mid-body: {sum(r['vanished'] for r in results)}; "
              f"slow readers read {sum(r['slow_bytes'] for r in results)} bytes")
        print("by route: " + ", ".join(f"{k} {v}" for k, v in sorted(by_kind.items())))
        print(f"latency p50 {pct(0.50):.2f} ms, p99 {pct(0.99):.2f} ms, max {pct(1.0):.2f} ms")
        print(f"index states seen in listings: {len(states_seen)}; folder swaps: {swaps}")
        print(f"server fds: {fds0} before, {peak_fds} at most during the run, {fds1} after")
        print(f"server VmRSS: {rss0} kB before, {peak_rss} kB at most during the run, {rss1} kB after")
        print(f"wrong replies: {errors}")
        if errors:
            failed.append(f"{errors} wrong replies")
        if alive and fds1 > fds0 + 10:
            failed.append(f"file descriptors did not come back: {fds0} -> {fds1}")
        if held < args.conns + args.slow:
            failed.append(f"only {held} of {args.conns + args.slow} connections were held")
        if args.swap and len(states_seen) < 2:
            failed.append("no rescan swap was seen in the listings")
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
        stderr.close()
        shutil.rmtree(root, ignore_errors=True)
    if failed:
        print("FAILED: " + "; ".join(failed))
        sys.exit(1)
    print("soak passed")


if __name__ == "__main__":
    main()

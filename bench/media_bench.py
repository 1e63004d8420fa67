#!/usr/bin/env python3
"""Media pass benchmark: the compatible Subsonic mode reading the durations, tags and
pictures of a tree of real, tagged audio files, against the real binary on loopback.

The tree (default 100,000 files, --files) is made once from a few small files that
ffmpeg makes here, one for each format (MP3 with an embedded JPEG cover, M4A,
ADTS AAC, FLAC, Ogg Vorbis, Ogg Opus, WAV; one second of tone each), copied byte
for byte into every path with each copy's own title, artist, album, album artist,
track number, year and genre written over fixed-width placeholders in its tags
(Ogg pages get their checksums anew). Every file is a real copy, so after the page
cache is dropped every read comes from the disk. Layout:
"Artist NNNN/Album NNNNN/NN - Title.ext", 10 to 20 tracks an album; "Album 00000"
has exactly 20 songs and "Album 00001" a 1500 x 1500 cover.jpg. The tree is kept
in DIR/media-tree-N (with DIR/media-tree-N.json beside it) and reused by later runs.

Figures:
  - the pass: from the start line to getScanStatus answering scanning false,
    polled every 25 ms, with a warm page cache and (as root) after dropping it;
    files per second over the whole tree;
  - /api/ping p99 and /api/tracks?q=WORD median (a word in a few hundred titles)
    from one client loop, while a fresh server's pass runs and when it is quiet
    (after the pass, between rescans and rechecks), and their ratio;
  - strict-mode start-up (process start to the start line, best of 3) on the tree;
  - resident memory (VmRSS) of the compatible server after its pass and after one
    getArtists and one getAlbumList2, beside a strict server's after start-up, in
    bytes per track of the difference;
  - getAlbum of the 20-song album: median over --album-requests requests on one
    keep-alive connection, JSON and XML;
  - getCoverArt size=300 of the 1500 x 1500 cover: the first request (decode, scale,
    encode) and replies per second from the cache (wrk -t2 -c2, else a Python loop).

Not a test: it checks what it measures (the replies' contents) and prints figures.
Every loop is bounded in count and time, everything runs on loopback, and every
process it starts is stopped by its PID. It removes nothing outside DIR.

Usage: media_bench.py --bin BUILD/pc-library [--files 100000] [--dir build/bench]
"""

import argparse
import json
import os
import random
import re
import select
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zlib
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_bench  # noqa: E402  ports, stopping by PID, wrk
from scale_bench import resident_bytes  # noqa: E402

TOKEN = api_bench.TOKEN
PERIOD = 20.0  # the rescan grid, and the media pass's recheck period
LAYOUT_VERSION = 1
POLL = 0.025  # getScanStatus poll interval

# Formats: name -> (extension, share of the tree, ffmpeg arguments after the tone input).
FORMATS = {
    "mp3": (".mp3", 36, ["-c:a", "libmp3lame", "-b:a", "128k"]),
    "m4a": (".m4a", 16, ["-c:a", "aac", "-b:a", "96k"]),
    "aac": (".aac", 6, ["-c:a", "aac", "-b:a", "96k", "-f", "adts", "-write_id3v2", "1"]),
    "flac": (".flac", 18, ["-c:a", "flac"]),
    "vorbis": (".ogg", 10, ["-c:a", "libvorbis", "-q:a", "3"]),
    "opus": (".ogg", 8, ["-c:a", "libopus", "-b:a", "64k"]),
    "wav": (".wav", 6, ["-ar", "22050", "-ac", "1"]),
}
GENRES = ["Ambient", "Baroque", "Chamber", "Country", "Electro", "Hip-Hop", "Klezmer", "Qawwali", "Ragtime",
          "Skiffle"]  # all of seven letters: they go over a placeholder of that width


# ---------------------------------------------------------------------------
# The plan of the tree


def vocabulary(rng, count):
    """`count` distinct five-letter words (consonant, vowel, consonant, vowel,
    consonant): none is inside another, nor inside "Artist", "Album" or an extension."""
    cons, vows = "bdfgklmnprstvz", "aeiou"
    words = set()
    while len(words) < count:
        words.add(rng.choice(cons) + rng.choice(vows) + rng.choice(cons) + rng.choice(vows) + rng.choice(cons))
    return sorted(words)


def plan_tree(files, seed=20250101):
    """The albums of a tree of exactly `files` files: a list of dicts with the
    artist and album names, year, genre and the tracks (title, format)."""
    rng = random.Random(seed)
    words = vocabulary(rng, 512)
    names = list(FORMATS)
    weights = [FORMATS[n][1] for n in names]
    albums = []
    done = artist = 0
    while done < files:
        for _ in range(rng.randint(1, 4)):
            if done >= files:
                break
            size = 20 if not albums else rng.randint(10, 20)
            size = min(size, files - done)
            tracks = [(f"{rng.choice(words).capitalize()} {rng.choice(words)}", rng.choices(names, weights)[0])
                      for _ in range(size)]
            albums.append({"artist": artist, "album": len(albums), "year": rng.randint(1960, 2024),
                           "genre": rng.choice(GENRES), "tracks": tracks})
            done += size
        artist += 1
    widths = (max(4, len(str(artist - 1))), max(5, len(str(len(albums) - 1))))
    for a in albums:
        a["artist"] = f"Artist {a['artist']:0{widths[0]}d}"
        a["album"] = f"Album {a['album']:0{widths[1]}d}"
    return albums, words, widths


def rel_paths(albums):
    for a in albums:
        for n, (title, fmt) in enumerate(a["tracks"], 1):
            yield f"{a['artist']}/{a['album']}/{n:02d} - {title}{FORMATS[fmt][0]}", fmt


# ---------------------------------------------------------------------------
# The template files and their placeholders

REV8 = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def ogg_crc(page):
    """The Ogg page checksum (CRC-32, polynomial 0x04C11DB7, not reflected, no
    initial or final inversion) of a page whose checksum field holds zeros, from
    zlib's reflected CRC-32 over the bit-reversed bytes."""
    r = zlib.crc32(page.translate(REV8)) ^ zlib.crc32(bytes(len(page)))
    return int(f"{r:032b}"[::-1], 2)


def ogg_crc_slow(page):
    crc = 0
    for b in page:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def ogg_pages(data):
    """(start, end) of every page of an Ogg stream."""
    pages, at = [], 0
    while at < len(data):
        if data[at:at + 4] != b"OggS":
            raise RuntimeError(f"no Ogg page at {at}")
        segments = data[at + 26]
        body = sum(data[at + 27:at + 27 + segments])
        end = at + 27 + segments + body
        pages.append((at, end))
        at = end
    return pages


def id3v2_block(data):
    """The ID3v2 tag at the start of `data`."""
    if data[:3] != b"ID3":
        raise RuntimeError("no ID3v2 tag")
    size = 0
    for b in data[6:10]:
        size = size << 7 | (b & 0x7F)
    return data[:10 + size + (10 if data[5] & 0x10 else 0)]


class Template:
    """One format's file with the places of its placeholders, to be copied with each
    copy's own values written over them."""

    def __init__(self, fmt, data, fields):
        self.fmt = fmt
        self.data = data
        self.slots = []  # (offset, field)
        for field, placeholder in fields.items():
            if fmt == "m4a" and field == "track":
                continue
            hits = [m.start() for m in re.finditer(re.escape(placeholder.encode()), data)]
            want = 2 if fmt == "wav" and field != "albumartist" else 1  # WAV: LIST INFO and an ID3v2 chunk
            if len(hits) != want:
                raise RuntimeError(f"{fmt}: placeholder {placeholder!r} found {len(hits)} times, {want} expected")
            self.slots += [(h, field, len(placeholder)) for h in hits]
        self.trkn = None
        if fmt == "m4a":
            # trkn atom: size, "trkn", then a data atom (size, "data", type, locale)
            # whose payload is 0, track, total, 0 as big-endian 16-bit numbers.
            at = data.find(b"trkn")
            if at < 0 or data.count(b"trkn") != 1 or data[at + 20:at + 28] != struct.pack(">HHHH", 0, 77, 99, 0):
                raise RuntimeError("m4a: no trkn atom of the expected form")
            self.trkn = at + 22
        self.pages = []
        if data[:4] == b"OggS":
            for start, end in ogg_pages(data):
                if any(start <= off < end for off, _f, _n in self.slots):
                    self.pages.append((start, end))

    def copy(self, values):
        out = bytearray(self.data)
        for off, field, n in self.slots:
            v = values[field].encode()
            if len(v) != n:
                raise RuntimeError(f"{field} {values[field]!r} is not {n} bytes long")
            out[off:off + n] = v
        if self.trkn is not None:
            out[self.trkn:self.trkn + 4] = struct.pack(">HH", values["track_no"], values["track_total"])
        for start, end in self.pages:
            out[start + 22:start + 26] = b"\0\0\0\0"
            out[start + 22:start + 26] = struct.pack("<I", ogg_crc(bytes(out[start:end])))
        return bytes(out)


def run_ffmpeg(args):
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] + args, check=True,
                   timeout=120, stdin=subprocess.DEVNULL)


def make_templates(work, widths):
    """The template of each format, made with ffmpeg in `work`, and the big cover."""
    title_len = 11  # "Word word", two five-letter words
    fields = {
        "title": "QQTITLE".ljust(title_len, "Q"),
        "artist": "QQARTIST".ljust(7 + widths[0], "Q"),
        "albumartist": "QQALBART".ljust(7 + widths[0], "Q"),
        "album": "QQALBUM".ljust(6 + widths[1], "Q"),
        "genre": "QQGENRE",
        "date": "1977",
        "track": "77/99",
    }
    small = os.path.join(work, "small.jpg")
    big = os.path.join(work, "cover.jpg")
    run_ffmpeg(["-f", "lavfi", "-i", "testsrc=s=160x160", "-frames:v", "1", "-q:v", "6", small])
    run_ffmpeg(["-f", "lavfi", "-i", "testsrc=s=1500x1500", "-frames:v", "1", "-q:v", "3", big])
    meta = []
    for key, tag in (("title", "title"), ("artist", "artist"), ("album", "album"), ("albumartist", "album_artist"),
                     ("track", "track"), ("date", "date"), ("genre", "genre")):
        meta += ["-metadata", f"{tag}={fields[key]}"]
    meta += ["-metadata", "disc=1/1"]
    tone = ["-f", "lavfi", "-i", "sine=frequency=440:duration=1"]
    paths = {}
    for fmt, (ext, _share, codec) in FORMATS.items():
        out = os.path.join(work, fmt + ext)
        extra = []
        if fmt == "mp3":
            extra = ["-i", small, "-map", "0:a", "-map", "1:v", "-c:v", "copy", "-metadata:s:v", "comment=Cover (front)"]
        run_ffmpeg(tone + extra + codec + meta + [out])
        paths[fmt] = out
    datas = {fmt: open(p, "rb").read() for fmt, p in paths.items()}
    # WAV's LIST INFO chunk has no album artist or disc: an "id3 " chunk with the
    # ID3v2 tag ffmpeg wrote into the AAC file (the same tags, no picture) is added.
    tag = id3v2_block(datas["aac"])
    wav = datas["wav"] + b"id3 " + struct.pack("<I", len(tag)) + tag + (b"\0" if len(tag) % 2 else b"")
    datas["wav"] = wav[:4] + struct.pack("<I", len(wav) - 8) + wav[8:]
    templates = {fmt: Template(fmt, d, fields) for fmt, d in datas.items()}
    for t in templates.values():
        for start, end in t.pages:  # the fast checksum agrees with the definition
            page = bytearray(t.data[start:end])
            stored = struct.unpack("<I", bytes(page[22:26]))[0]
            page[22:26] = b"\0\0\0\0"
            if not stored == ogg_crc(bytes(page)) == ogg_crc_slow(bytes(page)):
                raise RuntimeError(f"{t.fmt}: Ogg checksum mismatch")
    return templates, big


def check_copies(templates, work):
    """Writes one copy of each template with known values and reads its tags back
    with ffprobe, so a copy that a decoder refuses or reads wrongly stops the run."""
    probe = shutil.which("ffprobe")
    if probe is None:
        return
    for fmt, t in templates.items():
        width = {field: n for _off, field, n in t.slots}
        v = {"title": "Bazor kelim", "genre": "Ragtime", "date": "2003", "track": "07/15", "track_no": 7,
             "track_total": 15}
        for field, word in (("artist", "Artist "), ("albumartist", "Artist "), ("album", "Album ")):
            v[field] = word + "3".rjust(width[field] - len(word), "0")
        path = os.path.join(work, "check-" + fmt + FORMATS[fmt][0])
        with open(path, "wb") as f:
            f.write(t.copy(v))
        out = subprocess.run([probe, "-v", "error", "-show_entries", "format=duration:format_tags:stream_tags",
                              "-of", "json", path], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"ffprobe refuses the {fmt} copy: {out.stderr.strip()}")
        info = json.loads(out.stdout)
        tags = {}
        for src in [info.get("format", {})] + info.get("streams", []):
            tags.update({k.lower(): val for k, val in src.get("tags", {}).items()})
        if tags.get("title") != v["title"] or tags.get("album") != v["album"] or tags.get("artist") != v["artist"]:
            raise RuntimeError(f"the {fmt} copy reads back as {tags}")
        os.unlink(path)


def build_tree(dest, files, albums, widths, bench_dir):
    """Writes the tree into dest + ".part" and renames it when complete."""
    part = dest + ".part"
    shutil.rmtree(part, ignore_errors=True)  # a run stopped midway; inside DIR
    work = tempfile.mkdtemp(prefix="media-templates-", dir=bench_dir)
    try:
        t0 = time.monotonic()
        templates, big = make_templates(work, widths)
        check_copies(templates, work)
        sizes = {fmt: len(t.data) for fmt, t in templates.items()}
        print(f"  templates ({', '.join(f'{k} {v / 1024:.1f} KiB' for k, v in sizes.items())}) "
              f"in {time.monotonic() - t0:.1f} s", flush=True)

        def write_album(a):
            folder = os.path.join(part, a["artist"], a["album"])
            os.makedirs(folder, exist_ok=True)
            total = len(a["tracks"])
            written = 0
            for n, (title, fmt) in enumerate(a["tracks"], 1):
                data = templates[fmt].copy({
                    "title": title, "artist": a["artist"], "albumartist": a["artist"], "album": a["album"],
                    "genre": a["genre"], "date": str(a["year"]), "track": f"{n:02d}/{total:02d}",
                    "track_no": n, "track_total": total})
                with open(os.path.join(folder, f"{n:02d} - {title}{FORMATS[fmt][0]}"), "wb") as f:
                    f.write(data)
                written += len(data)
            return written

        t0 = time.monotonic()
        with ThreadPoolExecutor(max_workers=8) as pool:
            total_bytes = sum(pool.map(write_album, albums, chunksize=64))
        cover_album = albums[1] if len(albums) > 1 else albums[0]
        shutil.copyfile(big, os.path.join(part, cover_album["artist"], cover_album["album"], "cover.jpg"))
        os.rename(part, dest)
        print(f"  wrote {files:,} files ({total_bytes / 1e9:.2f} GB) in {time.monotonic() - t0:.1f} s", flush=True)
        return total_bytes, os.path.getsize(big)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def ensure_tree(bench_dir, files):
    """The tree of `files` files and its description, made when missing."""
    tree = os.path.join(bench_dir, f"media-tree-{files}")
    meta_path = tree + ".json"
    albums, words, widths = plan_tree(files)
    if os.path.isdir(tree) and os.path.isfile(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)
        if meta.get("layout") == LAYOUT_VERSION and meta.get("files") == files:
            return tree, meta, False
    if os.path.exists(meta_path):
        os.unlink(meta_path)
    if os.path.isdir(tree):
        shutil.rmtree(tree)  # an older layout, inside DIR
    print(f"making the tree {tree} ...", flush=True)
    total_bytes, cover_bytes = build_tree(tree, files, albums, widths, bench_dir)
    # The query word: the one whose number of tracks (by path) comes nearest 300.
    rels = [rel.lower() for rel, _fmt in rel_paths(albums)]
    counts = {}
    for rel in rels:
        name = rel.rsplit("/", 1)[1]
        for w in set(name[5:16].split()):
            counts[w] = counts.get(w, 0) + 1
    word = min(counts, key=lambda w: (abs(counts[w] - 300), w))
    hits = sum(1 for rel in rels if word in rel)
    formats = {}
    for _rel, fmt in rel_paths(albums):
        formats[fmt] = formats.get(fmt, 0) + 1
    meta = {"layout": LAYOUT_VERSION, "files": files, "bytes": total_bytes, "cover_bytes": cover_bytes,
            "albums": len(albums), "artists": len({a["artist"] for a in albums}), "query": word, "hits": hits,
            "album20": {"artist": albums[0]["artist"], "album": albums[0]["album"], "songs": len(albums[0]["tracks"])},
            "cover_album": {"artist": albums[min(1, len(albums) - 1)]["artist"],
                            "album": albums[min(1, len(albums) - 1)]["album"]},
            "formats": formats}
    with open(meta_path, "w") as f:
        json.dump(meta, f, indent=1)
    return tree, meta, True


def read_tree(tree, limit=600.0):
    """Reads every file once, so the page cache holds the tree; returns the bytes read."""
    total = 0
    deadline = time.monotonic() + limit
    for dirpath, _dirs, names in os.walk(tree):
        for n in names:
            with open(os.path.join(dirpath, n), "rb") as f:
                while chunk := f.read(1 << 20):
                    total += len(chunk)
        if time.monotonic() > deadline:
            raise RuntimeError(f"reading the tree took longer than {limit:.0f} s")
    return total


def drop_caches():
    """Drops the page cache (root only); returns why not, or None when done."""
    if os.geteuid() != 0:
        return "not running as root"
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError as e:
        return f"cannot write /proc/sys/vm/drop_caches ({e.strerror})"
    return None


# ---------------------------------------------------------------------------
# HTTP on one keep-alive connection


class Conn:
    """One keep-alive HTTP/1.1 connection; replies are read by their framing."""

    def __init__(self, port, timeout=60):
        self.port = port
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()

    def close(self):
        self.sock.close()

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def _line(self):
        while (i := self.buf.find(b"\r\n")) < 0:
            self._fill()
        line = bytes(self.buf[:i])
        del self.buf[:i + 2]
        return line

    def get(self, target, headers=None):
        head = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        for k, v in (headers or {}).items():
            head += f"{k}: {v}\r\n"
        self.sock.sendall((head + "\r\n").encode())
        while (end := self.buf.find(b"\r\n\r\n")) < 0:
            self._fill()
        lines = bytes(self.buf[:end]).decode("latin-1").split("\r\n")
        del self.buf[:end + 4]
        status = int(lines[0].split()[1])
        hdrs = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            hdrs[k.strip().lower()] = v.strip()
        if "content-length" in hdrs:
            n = int(hdrs["content-length"])
            while len(self.buf) < n:
                self._fill()
            body = bytes(self.buf[:n])
            del self.buf[:n]
        elif hdrs.get("transfer-encoding", "").lower() == "chunked":
            parts = []
            while (n := int(self._line().split(b";")[0], 16)) > 0:
                while len(self.buf) < n + 2:
                    self._fill()
                parts.append(bytes(self.buf[:n]))
                del self.buf[:n + 2]
            while self._line():
                pass
            body = b"".join(parts)
        else:
            raise RuntimeError(f"{target}: a reply without framing")
        return status, hdrs, body


def rest_target(method, **params):
    q = {"u": "bench", "p": TOKEN, "v": "1.16.1", "c": "media-bench"}
    q.update(params)
    return f"/rest/{method}?" + urllib.parse.urlencode(q)


def rest(conn, method, **params):
    """A Subsonic call in JSON form: the subsonic-response object."""
    status, _h, body = conn.get(rest_target(method, f="json", **params))
    if status != 200:
        raise RuntimeError(f"{method}: status {status}")
    reply = json.loads(body)["subsonic-response"]
    if reply.get("status") != "ok":
        raise RuntimeError(f"{method}: {reply}")
    return reply


def scan_status(conn):
    s = rest(conn, "getScanStatus")["scanStatus"]
    return bool(s["scanning"]), int(s.get("count", 0))


def jpeg_size(data):
    """(width, height) from a JPEG's SOF marker."""
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG")
    i = 2
    while i + 9 < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if 0xC0 <= marker <= 0xC3:
            h, w = struct.unpack(">HH", data[i + 5:i + 9])
            return w, h
        i += 2 + length
    raise ValueError("no SOF marker")


def quantile(values, q):
    if not values:
        return float("nan")
    s = sorted(values)
    return s[min(len(s) - 1, int(q * (len(s) - 1) + 0.5))]


# ---------------------------------------------------------------------------
# The server


class Server:
    """One pc-library process on a free loopback port; `started` is when its start
    line arrived, `startup` the time from the process's start to it."""

    def __init__(self, binary, music, log_dir, name, compat, limit=600.0):
        self.port = api_bench.free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")}
        if compat:
            env["LYRAVALE_SUBSONIC"] = "compatible"
        t0 = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "-music", music, "-listen", f"127.0.0.1:{self.port}", "-token", TOKEN],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        line = b""
        fd = self.proc.stderr.fileno()
        deadline = t0 + limit
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.stop()
                raise RuntimeError(f"{name}: no start line within {limit:.0f} s")
            chunk = os.read(fd, 1)
            if not chunk:
                self.stop()
                raise RuntimeError(f"{name}: exited before its start line, got {line!r}")
            line += chunk
        self.started = time.monotonic()
        self.startup = self.started - t0
        if b"serving" not in line:
            self.stop()
            raise RuntimeError(f"{name}: no start line, got {line!r}")
        self.tracks = int(re.search(rb"\((\d+) tracks\)", line).group(1))
        # Standard error is drained so the server never blocks on it.
        self.log = open(os.path.join(log_dir, name + ".log"), "wb")
        threading.Thread(target=shutil.copyfileobj, args=(self.proc.stderr, self.log), daemon=True).start()

    def connect(self, limit=60.0):
        """A connection, once the server listens (it binds after the start line)."""
        deadline = time.monotonic() + limit
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"the server exited with status {self.proc.returncode}")
            try:
                return Conn(self.port)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.002)

    def rss(self):
        return resident_bytes(self.proc.pid)

    def stop(self):
        api_bench.stop(self.proc)


def wait_pass(server, limit, seen=False):
    """Polls getScanStatus until the pass that started with the server is over
    (`seen`: it is known to have started). Returns (seconds from the start line,
    whether scanning was ever seen, highest count)."""
    conn = server.connect()
    top = 0
    deadline = server.started + limit
    try:
        while time.monotonic() < deadline:
            scanning, count = scan_status(conn)
            now = time.monotonic()
            if scanning:
                seen, top = True, max(top, count)
            elif seen or now - server.started > 5.0:
                # Not seen at all within 5 s: the pass was over before the first poll.
                return now - server.started, seen, top
            time.sleep(POLL)
    finally:
        conn.close()
    raise RuntimeError(f"the media pass did not end within {limit:.0f} s")


def latency_loop(server, query, want_scanning, max_count, max_seconds, until=None):
    """/api/ping and /api/tracks?q=QUERY in turn on two keep-alive connections, with
    getScanStatus on a third every 50 ms. A sample counts only while the pass is
    running (want_scanning) or not; a loop that wants the pass ends with it.
    Returns (ping seconds, tracks seconds, hits of the first tracks reply, whether
    the loop ended because the pass did)."""
    ping, tracks, status = server.connect(), server.connect(), server.connect()
    header = {"X-Lyravale-Token": TOKEN}
    target = "/api/tracks?q=" + urllib.parse.quote_plus(query)
    pings, finds, hits = [], [], None
    end = time.monotonic() + max_seconds
    if until is not None:
        end = min(end, until)
    last = 0.0
    scanning = want_scanning
    seen = over = False
    try:
        while time.monotonic() < end and min(len(pings), len(finds)) < max_count:
            if time.monotonic() - last >= 0.05:
                scanning, _count = scan_status(status)
                last = time.monotonic()
                seen = seen or scanning
                # Not scanning before the pass was ever seen counts as its end only
                # after 5 s (the pass starts before the start line is written).
                if want_scanning and not scanning and (seen or last - server.started > 5.0):
                    over = True
                    break
            t0 = time.perf_counter()
            code, _h, _b = ping.get("/api/ping", header)
            t1 = time.perf_counter()
            code2, _h, body = tracks.get(target, header)
            t2 = time.perf_counter()
            if code != 200 or code2 != 200:
                raise RuntimeError(f"/api/ping {code}, {target} {code2}")
            if hits is None:
                hits = len(json.loads(body)["tracks"])
            if scanning == want_scanning:
                pings.append(t1 - t0)
                finds.append(t2 - t1)
    finally:
        for c in (ping, tracks, status):
            c.close()
    return pings, finds, hits, over


def quiet_slot(server, pass_end, seconds, settle):
    """The earliest stretch of `seconds` from now that meets neither a rescan (on the
    20-second grid from the start line, `settle` long) nor a media recheck (20 s
    after the previous pass, then every 20 s and a little more). Returns its start and end."""
    now = time.monotonic()
    busy = []
    for k in range(1, 10):
        tick = server.started + k * PERIOD
        busy.append((tick - 0.1, tick + settle))
        recheck = pass_end + k * PERIOD + (k - 1) * (0.3 + settle)
        busy.append((recheck - 0.1, recheck + 0.4 + settle + 0.1 * k))
    starts = [now + 0.1] + [b for _a, b in busy if b > now]
    for s in sorted(starts):
        e = s + seconds
        if all(e <= a or s >= b for a, b in busy):
            return s, e
    return now, now + seconds


# ---------------------------------------------------------------------------


def durations_check(conn):
    """How many songs of a random sample of 500 carry a duration, by file suffix:
    {suffix: (with a duration, songs)}."""
    songs = rest(conn, "getRandomSongs", size=500)["randomSongs"].get("song", [])
    by = {}
    for s in songs:
        suffix = s.get("suffix") or os.path.splitext(s.get("path", ""))[1].lstrip(".")
        got, n = by.get(suffix, (0, 0))
        by[suffix] = (got + (1 if s.get("duration") else 0), n + 1)
    return by


def find_album(conn, name):
    found = rest(conn, "search3", query=name, artistCount=0, songCount=0, albumCount=20)["searchResult3"]
    for a in found.get("album", []):
        if a.get("name") == name:
            return a
    raise RuntimeError(f"search3 does not find the album {name!r}")


def bench_album(server, meta, requests):
    """getAlbum of the 20-song album: median of `requests` requests on one connection,
    JSON and XML; checks the reply first."""
    conn = server.connect()
    try:
        album = find_album(conn, meta["album20"]["album"])
        reply = rest(conn, "getAlbum", id=album["id"])["album"]
        songs = reply.get("song", [])
        if len(songs) != meta["album20"]["songs"]:
            raise RuntimeError(f"getAlbum: {len(songs)} songs, {meta['album20']['songs']} expected")
        with_duration = sum(1 for s in songs if s.get("duration"))
        out = {"album_songs": len(songs), "album_durations": with_duration}
        for form in ("json", "xml"):
            target = rest_target("getAlbum", id=album["id"], f=form)
            times = []
            deadline = time.monotonic() + 60
            size = 0
            while len(times) < requests and time.monotonic() < deadline:
                t0 = time.perf_counter()
                status, _h, body = conn.get(target)
                times.append(time.perf_counter() - t0)
                if status != 200:
                    raise RuntimeError(f"getAlbum {form}: status {status}")
                size = len(body)
            out[f"album_{form}_p50"] = statistics.median(times) * 1e3
            out[f"album_{form}_n"] = len(times)
            out[f"album_{form}_bytes"] = size
        return out
    finally:
        conn.close()


def bench_cover(server, meta, seconds):
    """getCoverArt size=300 of the big cover: the first request, then replies per
    second from the picture cache."""
    conn = server.connect()
    try:
        album = find_album(conn, meta["cover_album"]["album"])
        if not album.get("coverArt"):
            return {"cover_note": "the cover album has no coverArt"}
        target = rest_target("getCoverArt", id=album["coverArt"], size=300)
        t0 = time.perf_counter()
        status, hdrs, body = conn.get(target)
        first = time.perf_counter() - t0
        if status != 200 or not hdrs.get("content-type", "").startswith("image/jpeg"):
            return {"cover_note": f"getCoverArt: status {status}, {hdrs.get('content-type')}, {body[:120]!r}"}
        size = jpeg_size(body)
        t0 = time.perf_counter()
        status2, _h, body2 = conn.get(target)
        second = time.perf_counter() - t0
        if status2 != 200 or body2 != body:
            raise RuntimeError("getCoverArt: the second reply differs from the first")
        out = {"cover_first_ms": first * 1e3, "cover_second_ms": second * 1e3, "cover_size": size,
               "cover_bytes": len(body)}
        if shutil.which("wrk"):
            w = api_bench.run_wrk(f"http://127.0.0.1:{server.port}{target}", 2, 2, seconds)
            out.update(cover_rps=w["rps"], cover_tool="wrk -t2 -c2")
        else:
            n = 0
            deadline = time.monotonic() + seconds
            t0 = time.monotonic()
            while time.monotonic() < deadline and n < 1_000_000:
                if conn.get(target)[0] != 200:
                    raise RuntimeError("getCoverArt failed under load")
                n += 1
            out.update(cover_rps=n / (time.monotonic() - t0), cover_tool="Python, 1 connection")
        return out
    finally:
        conn.close()


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the pc-library binary (a Release build)")
    ap.add_argument("--files", type=int, default=100_000)
    ap.add_argument("--dir", default=os.path.join(root, "build", "bench"), help="where the tree is kept")
    ap.add_argument("--album-requests", type=int, default=2000)
    ap.add_argument("--seconds", type=int, default=4, help="length of the quiet loop and of the wrk run")
    ap.add_argument("--pass-limit", type=float, default=1800.0, help="longest wait for one pass, in seconds")
    ap.add_argument("--warm-runs", type=int, default=3, help="passes timed with a warm cache (the median counts)")
    ap.add_argument("--no-cold", action="store_true", help="skip the run after dropping the page cache")
    args = ap.parse_args()
    if args.files < 40:
        sys.exit("--files must be at least 40")
    if shutil.which("ffmpeg") is None:
        sys.exit("ffmpeg is missing: run scripts/setup.sh --bench")
    os.makedirs(args.dir, exist_ok=True)

    load_start = os.getloadavg()
    print(f"machine: {os.cpu_count()} cores, load average {load_start[0]:.1f}; binary: {args.bin}", flush=True)
    tree, meta, made = ensure_tree(args.dir, args.files)
    n = meta["files"]
    print(f"tree: {tree}{' (new)' if made else ' (reused)'}: {n:,} files, {meta['albums']:,} albums, "
          f"{meta['artists']:,} artists, {meta['bytes'] / 1e9:.2f} GB; formats "
          + ", ".join(f"{k} {v:,}" for k, v in meta["formats"].items()), flush=True)

    logs = tempfile.mkdtemp(prefix="media-bench-logs-", dir=args.dir)
    row = {"files": n, "cores": os.cpu_count(), "query": meta["query"], "query_hits": meta["hits"]}
    servers = []

    def start(name, compat):
        s = Server(args.bin, tree, logs, name, compat)
        servers.append(s)
        return s

    def stop(s):
        s.stop()
        servers.remove(s)

    try:
        t0 = time.monotonic()
        read_tree(tree)
        print(f"page cache warmed by reading the tree in {time.monotonic() - t0:.1f} s", flush=True)

        # 1. The pass with a warm page cache; then memory, getAlbum and getCoverArt
        # on the same server once its pass is over.
        # Further runs (--warm-runs) time the pass only; the median counts.
        warm = []
        for i in range(max(1, args.warm_runs) - 1, -1, -1):
            s = start(f"warm{i}", True)
            if s.tracks != n:
                raise RuntimeError(f"the server indexed {s.tracks} of {n} files")
            row["compat_startup_ms"] = s.startup * 1e3
            secs, seen, _top = wait_pass(s, args.pass_limit)
            warm.append(secs)
            print(f"warm pass: {secs:.2f} s to scanning false, {n / secs:,.0f} files/s"
                  f"{'' if seen else ' (scanning was never seen)'}", flush=True)
            if i > 0:
                stop(s)
        row.update(warm_runs=warm, warm_s=statistics.median(warm), warm_fps=n / statistics.median(warm))
        time.sleep(1.0)
        row["rss_compat_pass"] = s.rss()
        conn = s.connect()
        try:
            by = durations_check(conn)
            row["durations"] = by
            print("songs with a duration in a random 500: "
                  + ", ".join(f"{k} {a}/{b}" for k, (a, b) in sorted(by.items())), flush=True)
            artists = rest(conn, "getArtists")["artists"]
            listed = sum(len(i.get("artist", [])) for i in artists.get("index", []))
            alist = rest(conn, "getAlbumList2", type="alphabeticalByName", size=500)["albumList2"].get("album", [])
            row.update(artists_listed=listed, albums_listed=len(alist))
        finally:
            conn.close()
        time.sleep(0.5)
        row["rss_compat_calls"] = s.rss()
        row.update(bench_album(s, meta, args.album_requests))
        row.update(bench_cover(s, meta, args.seconds))
        stop(s)

        # 2. Latency while a fresh server's pass runs (warm cache), then when quiet.
        read_tree(tree)
        s = start("during", True)
        pings, finds, hits, over = latency_loop(s, meta["query"], True, 200_000, args.pass_limit)
        if not over:  # the loop's count ran out first
            wait_pass(s, args.pass_limit, seen=True)
        pass_end = time.monotonic()
        row["during_pass_s"] = pass_end - s.started
        row.update(during_n=len(pings), during_ping_p99=quantile(pings, 0.99) * 1e3,
                   during_tracks_p50=quantile(finds, 0.5) * 1e3, tracks_hits=hits)
        print(f"during the pass: {len(pings):,} pairs of requests, ping p99 {row['during_ping_p99']:.3f} ms, "
              f"tracks p50 {row['during_tracks_p50']:.3f} ms ({hits} hits, {meta['hits']} by path)", flush=True)
        settle = max(1.0, 4 * row["compat_startup_ms"] / 1e3)
        begin, end = quiet_slot(s, pass_end, args.seconds, settle)
        time.sleep(max(0.0, begin - time.monotonic()))
        pings, finds, _hits, _over = latency_loop(s, meta["query"], False, 50_000, args.seconds + 1, until=end)
        row.update(quiet_n=len(pings), quiet_ping_p99=quantile(pings, 0.99) * 1e3,
                   quiet_tracks_p50=quantile(finds, 0.5) * 1e3)
        print(f"quiet: {len(pings):,} pairs, ping p99 {row['quiet_ping_p99']:.3f} ms, "
              f"tracks p50 {row['quiet_tracks_p50']:.3f} ms", flush=True)
        stop(s)

        # 3. Strict mode on the same tree: start-up (best of 3) and memory.
        startups = []
        for i in range(3):
            s = start(f"strict{i}", False)
            startups.append(s.startup)
            if i < 2:
                stop(s)
        s.connect().close()
        time.sleep(1.0)
        row["rss_strict"] = s.rss()
        row["strict_startup_ms"] = min(startups) * 1e3
        stop(s)

        # 4. The pass after dropping the page cache.
        why = "--no-cold" if args.no_cold else drop_caches()
        if why is None:
            s = start("cold", True)
            row["cold_startup_ms"] = s.startup * 1e3
            secs, seen, top = wait_pass(s, args.pass_limit)
            row.update(cold_s=secs, cold_fps=n / secs)
            print(f"cold pass: {secs:.2f} s to scanning false, {n / secs:,.0f} files/s", flush=True)
            stop(s)
        else:
            row["cold_skipped"] = why
            print(f"cold run skipped: {why}", flush=True)
    finally:
        for s in list(servers):
            s.stop()
        shutil.rmtree(logs, ignore_errors=True)

    def ms(v, digits=2):
        return f"{v:.{digits}f} ms"

    per_pass = (row["rss_compat_pass"] - row["rss_strict"]) / n
    per_calls = (row["rss_compat_calls"] - row["rss_strict"]) / n
    lines = [
        ("files in the tree", f"{n:,} ({meta['bytes'] / 1e9:.2f} GB, {meta['albums']:,} albums)"),
        ("machine", f"{os.cpu_count()} cores; load average (1 min) {load_start[0]:.1f} at the start, "
                    f"{os.getloadavg()[0]:.1f} at the end"),
        ("warm: start line to scanning false", f"{row['warm_s']:.2f} s (median of "
         + ", ".join(f"{v:.2f}" for v in row["warm_runs"]) + ")"),
        ("warm: files per second", f"{row['warm_fps']:,.0f}"),
    ]
    if "cold_s" in row:
        lines += [("cold: start line to scanning false", f"{row['cold_s']:.2f} s"),
                  ("cold: files per second", f"{row['cold_fps']:,.0f}")]
    else:
        lines += [("cold run", f"skipped ({row['cold_skipped']})")]
    lines += [
        ("/api/ping p99 during pass / quiet", f"{ms(row['during_ping_p99'], 3)} / {ms(row['quiet_ping_p99'], 3)}"
         f" = {row['during_ping_p99'] / row['quiet_ping_p99']:.2f}x"),
        (f"/api/tracks?q={meta['query']} p50 during / quiet",
         f"{ms(row['during_tracks_p50'], 3)} / {ms(row['quiet_tracks_p50'], 3)}"
         f" = {row['during_tracks_p50'] / row['quiet_tracks_p50']:.2f}x ({row['tracks_hits']} hits)"),
        ("  samples during / quiet", f"{row['during_n']:,} / {row['quiet_n']:,} (the pass took "
         f"{row['during_pass_s']:.2f} s under this loop)"),
        ("strict start-up (best of 3)", ms(row["strict_startup_ms"], 0)),
        ("compatible start-up", ms(row["compat_startup_ms"], 0)),
        ("RSS strict after start-up", f"{row['rss_strict'] / 1e6:.1f} MB"),
        ("RSS compat after pass", f"{row['rss_compat_pass'] / 1e6:.1f} MB = {per_pass:.0f} B/track more"),
        ("RSS compat after getArtists+AlbumList2", f"{row['rss_compat_calls'] / 1e6:.1f} MB = {per_calls:.0f} B/track more"),
        ("getAlbum (20 songs) p50 JSON / XML", f"{ms(row['album_json_p50'], 3)} / {ms(row['album_xml_p50'], 3)}"
         f" ({row['album_json_n']:,} requests each, {row['album_durations']}/20 with duration)"),
    ]
    if "cover_first_ms" in row:
        lines += [("getCoverArt size=300 first request", ms(row["cover_first_ms"], 1)
                   + f" (1500x1500 -> {row['cover_size'][0]}x{row['cover_size'][1]}, {row['cover_bytes']:,} B)"),
                  ("getCoverArt size=300 cached", f"{row['cover_rps']:,.0f} replies/s ({row['cover_tool']}, "
                   f"{args.seconds:g} s)")]
    else:
        lines += [("getCoverArt", row.get("cover_note", "not measured"))]
    durations = row.get("durations", {})
    lines.append(("songs with a duration (random 500)",
                  ", ".join(f"{k} {a}/{b}" for k, (a, b) in sorted(durations.items())) or "none"))
    print()
    width = max(len(k) for k, _v in lines)
    for k, v in lines:
        print(f"{k:<{width}}  {v}")
    print(json.dumps(row, default=str))


if __name__ == "__main__":
    main()

"""Hostile and malformed audio files against the running binary in compatible
mode. Each crafted file lies in an album folder beside a normal track made here
with ffmpeg; the media pass reads both. Afterwards the server must still answer
ping, the normal track must carry the tags read from it, and the server's peak
resident memory (VmHWM, read from /proc; under Wine the Windows program is a
Linux process too) must stay under the bound.

The crafted structures are those that cost a tag library far more than their
bytes: a compressed frame inside an ID3v2 chapter that inflates to 1 GiB,
chapters nested 200,000 deep, 400,000 nested MP4 containers, 4 million empty
FLAC metadata blocks. Then the usual bad input in one library: truncated
files, empty files and random bytes under every audio extension, sizes that
claim 4 GiB, a PNG that claims 60,000 x 60,000 pixels, a lyrics file of 100 MB
and a file replaced again and again while the pass reads it."""

import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

from harness import BIN, Server, make_library

TOKEN = "hostile media"
COMPAT = {"LYRAVALE_SUBSONIC": "compatible"}
FFMPEG = shutil.which("ffmpeg")
PING_BODY_PREFIX = b'{"app":"lyravale-library","ok":true,'
MiB = 1 << 20
EXTENSIONS = [".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga", ".wav"]


def sanitized():
    """AddressSanitizer's shadow and quarantine make every block cost more."""
    try:
        with open(BIN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


# The whole server, the pass's reads included. The files above cost 865 MiB to
# over 2 GiB, or a crash, when read without bounds.
BOUND = (512 if sanitized() else 300) * MiB


# ---- crafted structures -------------------------------------------------------------------

def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def frame24(fid, body, flags=0):
    return fid + syncsafe(len(body)) + b"\0" + bytes([flags]) + body


def tag24(frames):
    return b"ID3\x04\0\0" + syncsafe(len(frames)) + frames


def text24(fid, text):
    return frame24(fid, b"\x03" + text.encode())


def chap(embedded):
    return frame24(b"CHAP", b"c\0" + bytes(16) + embedded)


def zlib_bomb():
    """About 1 MiB of zlib that inflates to 1 GiB of zeros."""
    c = zlib.compressobj(9)
    zeros = bytes(MiB)
    return b"".join(c.compress(zeros) for _ in range(1024)) + c.flush()


def compressed_title(bomb):
    # Compressed and with its data length (0x08 | 0x01), as ID3v2.4 requires.
    return frame24(b"TIT2", syncsafe(1 << 30) + bomb, 0x09)


def nested_chapters(depth, inner):
    sizes = [0] * depth
    below = len(inner)
    for i in reversed(range(depth)):
        sizes[i] = 18 + below
        below = 10 + sizes[i]
    return b"".join(b"CHAP" + syncsafe(s) + b"\0\0c\0" + bytes(16) for s in sizes) + inner


def nested_atoms(depth, name):
    return b"".join(struct.pack(">I", 8 * (depth - i)) + name for i in range(depth))


def flac_with_empty_blocks(flac, count):
    """`count` empty SEEKTABLE blocks after STREAMINFO."""
    assert flac[:4] == b"fLaC"
    head = bytes([flac[4] & 0x7F]) + flac[5:42]
    return b"fLaC" + head + b"\x03\0\0\0" * count + flac[42:]


def flac_with_block(flac, kind, body):
    """`body` as a metadata block of `kind` right after STREAMINFO."""
    head = bytes([flac[4] & 0x7F]) + flac[5:42]
    return b"fLaC" + head + bytes([kind]) + len(body).to_bytes(3, "big") + body + flac[42:]


def png_claiming(width, height):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(4096))) + \
        chunk(b"IEND", b"")


def id3v23_apic(picture):
    body = b"\0image/png\0\x03\0" + picture
    frames = b"APIC" + struct.pack(">I", len(body)) + b"\0\0" + body
    return b"ID3\x03\0\0" + syncsafe(len(frames)) + frames


# ---- the server --------------------------------------------------------------------------------

def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM line")


def call(server, method, **params):
    query = urllib.parse.urlencode({"u": "x", "p": TOKEN, "v": "1.16.1", "c": "t", "f": "json", **params})
    return server.get(f"/rest/{method}?{query}")


def api(server, method, **params):
    r = call(server, method, **params)
    assert r.status == 200, r
    env = json.loads(r.body)["subsonic-response"]
    assert env["status"] == "ok", env
    return env


def songs_of(server):
    songs = api(server, "search3", query="", songCount="1000")["searchResult3"].get("song", [])
    return {s["path"]: s for s in songs}


def wait_for_pass(server, limit=120):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        assert server.proc.poll() is None, "server exited:\n" + server.log()
        if not api(server, "getScanStatus")["scanStatus"]["scanning"]:
            songs = songs_of(server)
            if songs and all("created" in s for s in songs.values()):
                return songs
        time.sleep(0.1)
    raise AssertionError("the media pass did not finish")


def make(path, args):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run([FFMPEG, "-loglevel", "error", "-y"] + args + [path], check=True, timeout=120,
                   stdin=subprocess.DEVNULL)


def tone(seconds, freq=440):
    return ["-f", "lavfi", "-i", f"sine=frequency={freq}:duration={seconds}"]


@unittest.skipUnless(FFMPEG, "needs ffmpeg to make the normal tracks")
class HostileMediaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-hostile-media-")
        # The normal tracks, one of each kind the crafted files start from.
        cls.plain = {}
        for ext, args in {".mp3": ["-id3v2_version", "0", "-write_xing", "0"], ".flac": [],
                          ".m4a": ["-c:a", "aac"], ".ogg": ["-c:a", "libvorbis"], ".wav": [],
                          ".aac": ["-c:a", "aac", "-f", "adts"]}.items():
            path = os.path.join(cls.tmp, "plain" + ext)
            make(path, tone(2) + ["-map_metadata", "-1"] + args)
            with open(path, "rb") as f:
                cls.plain[ext] = f.read()
        cls.bomb = zlib_bomb()
        cls.beside = os.path.join(cls.tmp, "Beside.mp3")
        make(cls.beside, tone(3, 550) + ["-metadata", "title=Beside", "-metadata", "artist=Neighbour"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, files, prepare=None):
        """A library of the crafted `files` (relative path -> bytes), a normal track
        "Beside.mp3" in each of their folders; `prepare(music)` may add more before
        the server starts."""
        music = tempfile.mkdtemp(prefix="music-", dir=self.tmp)
        make_library(music, files)
        if prepare:
            prepare(music)
        folders = sorted({os.path.dirname(rel) for rel in files})
        for folder in folders:
            shutil.copy(self.beside, os.path.join(music, folder, "Beside.mp3"))
        server = Server(music=music, token=TOKEN, env=COMPAT)
        self.addCleanup(server.stop)
        return server, folders

    def assertServing(self, server, songs, folders):
        self.assertIsNone(server.proc.poll(), "server exited:\n" + server.log())
        r = server.get("/api/ping", headers=[("X-Lyravale-Token", TOKEN)])
        self.assertEqual(r.status, 200)
        self.assertTrue(r.body.startswith(PING_BODY_PREFIX), r.body)
        for folder in folders:
            with self.subTest(folder=folder):
                song = songs[folder + "/Beside.mp3"]
                self.assertEqual((song["title"], song["artist"]), ("Beside", "Neighbour"))
                self.assertLessEqual(abs(song["duration"] - 3), 1)
        peak = vm_hwm(server.proc.pid)
        self.assertLess(peak, BOUND, f"peak resident {peak // MiB} MiB")

    def test_structures_that_cost_more_than_their_bytes(self):
        cases = {
            "compressed frame in a chapter":
                tag24(text24(b"TIT2", "Outer") + chap(compressed_title(self.bomb))) + self.plain[".mp3"],
            "chapters nested 200,000 deep":
                tag24(text24(b"TIT2", "Outer") + nested_chapters(200000, text24(b"TIT3", "deep"))) +
                self.plain[".mp3"],
            "400,000 nested atoms":
                struct.pack(">I", 16) + b"ftypM4A \0\0\0\0" + nested_atoms(400000, b"moov"),
            "4 million empty blocks": flac_with_empty_blocks(self.plain[".flac"], 4000000),
        }
        names = {"compressed frame in a chapter": "Bomb.mp3", "chapters nested 200,000 deep": "Deep.mp3",
                 "400,000 nested atoms": "Nest.m4a", "4 million empty blocks": "Blocks.flac"}
        for case, data in cases.items():
            with self.subTest(case):
                folder = names[case].split(".")[0]
                server, folders = self.serve({f"{folder}/{names[case]}": data})
                songs = wait_for_pass(server)
                self.assertServing(server, songs, folders)
                hostile = songs[f"{folder}/{names[case]}"]
                if case.startswith(("compressed", "chapters")):
                    # The audio behind the tag and the tag's own frames are read.
                    self.assertEqual(hostile["title"], "Outer")
                    self.assertLessEqual(abs(hostile["duration"] - 2), 1)
                if case.startswith("4 million"):
                    self.assertLessEqual(abs(hostile["duration"] - 2), 1)

    def test_bad_input_of_every_kind(self):
        rng = random.Random(24)
        files = {}
        for ext in EXTENSIONS:
            files[f"Empty/Zero{ext}"] = b""
            files[f"Random/Noise{ext}"] = rng.randbytes(20000)
        for ext, data in self.plain.items():
            files[f"Truncated/Half{ext}"] = data[:len(data) // 2]
            files[f"Truncated/Head{ext}"] = data[:100]
        flac = self.plain[".flac"]
        vorbis_entry = struct.pack("<I", 3) + b"abc" + struct.pack("<II", 2, 0xFFFFFFFF) + b"A=b"
        files.update({
            # An ID3v2.3 frame of 4 GiB, an MP4 atom of 4 GiB in its 64-bit form, a
            # Vorbis comment entry of 4 GiB, a comment count of 4 billion.
            "Claims/Frame.mp3": b"ID3\x03\0\0" + syncsafe(100) + b"TIT2\xFF\xFF\xFF\xFF\0\0" + bytes(90) +
            self.plain[".mp3"],
            "Claims/Atom.m4a": struct.pack(">I", 16) + b"ftypM4A \0\0\0\0" + struct.pack(">I", 1) + b"moov" +
            struct.pack(">Q", 4 << 30) + bytes(64),
            "Claims/Entry.flac": flac_with_block(flac, 4, vorbis_entry),
            "Claims/Count.flac": flac_with_block(flac, 4, struct.pack("<I", 3) + b"abc" +
                                                 struct.pack("<I", 0xFFFFFFFF) + (struct.pack("<I", 3) + b"A=b") * 50),
            # A picture that claims 60,000 x 60,000, in the folder and embedded.
            "Pictures/cover.png": png_claiming(60000, 60000),
            "Pictures/Embedded.mp3": id3v23_apic(png_claiming(60000, 60000)) + self.plain[".mp3"],
        })
        # 100 MB of lyrics beside a track, and a file replaced again and again while
        # the pass may be reading it.
        files["Lyrics/Beside.lrc"] = b""
        files["Swapped/Swap.flac"] = flac
        versions = [flac, rng.randbytes(len(flac)), flac[:len(flac) // 3], b""]
        stop = threading.Event()
        threads = []

        def prepare(music):
            with open(os.path.join(music, "Lyrics", "Beside.lrc"), "wb") as f:
                line = b"[00:01.00]" + b"la " * 30 + b"\n"
                for _ in range(100 * 1000 * 1000 // len(line)):
                    f.write(line)
            swap = os.path.join(music, "Swapped", "Swap.flac")

            def replace():
                for k in range(3000):
                    if stop.is_set():
                        return
                    with open(swap + ".part", "wb") as f:
                        f.write(versions[k % len(versions)])
                    os.replace(swap + ".part", swap)
                    time.sleep(0.002)
            threads.append(threading.Thread(target=replace))
            threads[0].start()

        try:
            server, folders = self.serve(files, prepare)
            songs = wait_for_pass(server)
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=30)
        self.assertServing(server, songs, folders)

        for rel, title in [("Claims/Frame.mp3", "Frame"), ("Empty/Zero.flac", "Zero"), ("Random/Noise.m4a", "Noise")]:
            with self.subTest(rel):
                self.assertEqual(songs[rel]["title"], title)  # the path's name
        self.assertLessEqual(abs(songs["Claims/Count.flac"]["duration"] - 2), 1)

        # The pictures: answered (not drawn), and the server goes on.
        cover = songs["Pictures/Beside.mp3"].get("coverArt")
        embedded = songs["Pictures/Embedded.mp3"].get("coverArt")
        for art in filter(None, [cover, embedded]):
            for size in [None, "300"]:
                with self.subTest(cover=art, size=size):
                    params = {"id": art} if size is None else {"id": art, "size": size}
                    r = call(server, "getCoverArt", **params)
                    self.assertIn(r.status, (200, 404))
        # The lyrics: read within their bound, or not at all.
        lyrics = call(server, "getLyricsBySongId", id=songs["Lyrics/Beside.mp3"]["id"])
        self.assertEqual(lyrics.status, 200)
        self.assertServing(server, songs_of(server), folders)


if __name__ == "__main__":
    unittest.main()

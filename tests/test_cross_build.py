"""The Windows and the Linux program side by side on one library: the same tracks
with the same IDs, the same search results on text of many scripts, and the same
bytes of a multipart range reply apart from its boundary.

Runs when LYRAVALE_BIN is the Windows program and LYRAVALE_LINUX_BIN the Linux one
(the Windows half of the test command sets both); skipped otherwise."""

import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

from harness import BIN, IS_WINDOWS, Server, track_id

LINUX_BIN = os.environ.get("LYRAVALE_LINUX_BIN", "")

# Folder and file names of mixed scripts, with the blanks and letters whose
# lower-case forms differ between simple implementations.
FILES = {
    "Zo\u00eb/\u00c9t\u00e9 - Caf\u00e9.mp3": b"1" * 1000,
    "\u039c\u03bf\u03c5\u03c3\u03b9\u03ba\u03ae/\u03a3\u039f\u03a6\u0399\u0391\u03a3.flac": b"2" * 10,
    "\u041c\u0443\u0437\u044b\u043a\u0430/\u041f\u0420\u0418\u0412\u0415\u0422.ogg": b"3" * 10,
    "T\u00fcrk\u00e7e/\u0130STANBUL ve \u0131s\u0131k.wav": b"4" * 10,
    "Deutsch/Stra\u00dfe - GR\u00dcSSE.m4a": b"5" * 10,
    "\uff26\uff55\uff4c\uff4c/\uff37\uff49\uff44\uff54\uff48.aac": b"6" * 10,
    "\u97f3\u697d/\u6771\u4eac\u3000\u591c.mp3": b"7" * 10,
    "blank\u00a0folder/song.mp3": b"8" * 10,
}
QUERIES = ["", "\u00e9t\u00e9", "\u00c9T\u00c9", "\u03c3\u03bf\u03c6", "\u03a3\u039f\u03a6", "\u043f\u0440\u0438\u0432",
           "\u0130stanbul", "i\u0307stanbul", "istanbul", "\u0131s\u0131k", "stra\u00dfe", "STRASSE", "gr\u00fc",
           "\uff57\uff49\uff44", "\uff37\uff29\uff24", "\u6771\u4eac\u3000", "\u00a0folder", "\u3000\u591c\u3000",
           "zo\u00eb/", "mp3"]


@unittest.skipUnless(IS_WINDOWS and LINUX_BIN, "needs the Windows program and LYRAVALE_LINUX_BIN")
class CrossBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each library lies below a folder with a non-ASCII name of its own.
        cls.roots = [tempfile.mkdtemp(prefix="lyravale-cross-") for _ in range(2)]
        music = [os.path.join(root, "Zo\u00eb", "\u97f3\u697d") for root in cls.roots]
        cls.win = Server(files=FILES, binary=BIN, music=music[0])
        cls.linux = Server(files=FILES, binary=LINUX_BIN, music=music[1])
        # The same modification time on both sides, so that Last-Modified agrees too.
        for m in music:
            for rel in FILES:
                os.utime(os.path.join(m, rel), (1700000000, 1700000000))

    @classmethod
    def tearDownClass(cls):
        cls.win.stop()
        cls.linux.stop()
        for root in cls.roots:
            shutil.rmtree(root, ignore_errors=True)

    def tracks(self, server, query):
        r = server.get("/api/tracks?q=" + urllib.parse.quote(query), headers=[("X-Lyravale-Token", server.token)])
        self.assertEqual(r.status, 200)
        # Each server names its own address in the stream URLs.
        return re.sub(rb"127\.0\.0\.1:\d+", b"HOST", r.body)

    def test_same_tracks_and_ids(self):
        body = json.loads(self.tracks(self.win, ""))
        ids = sorted(t["id"] for t in body["tracks"])
        self.assertEqual(ids, sorted("library:" + track_id(rel) for rel in FILES))
        self.assertEqual(self.tracks(self.win, ""), self.tracks(self.linux, ""))

    def test_same_search_results(self):
        for q in QUERIES:
            with self.subTest(q=q):
                self.assertEqual(self.tracks(self.win, q), self.tracks(self.linux, q))
        # A few answers pinned, so that both builds being wrong the same way fails too.
        def titles(q):
            return [t["title"] for t in json.loads(self.tracks(self.win, q))["tracks"]]
        self.assertEqual(titles("\u00c9T\u00c9"), ["Caf\u00e9"])
        self.assertEqual(titles("\u03c3\u03bf\u03c6"), ["\u03a3\u039f\u03a6\u0399\u0391\u03a3"])
        self.assertEqual(titles("\u0130stanbul"), ["\u0130STANBUL ve \u0131s\u0131k"])
        self.assertEqual(titles("STRASSE"), [])
        self.assertEqual(titles("\uff37\uff29\uff24"), ["\uff37\uff49\uff44\uff54\uff48"])
        self.assertEqual(len(titles("\u3000\u591c\u3000")), 1)  # blanks at the ends are trimmed

    def test_same_multipart_reply_apart_from_boundary(self):
        rel = "Zo\u00eb/\u00c9t\u00e9 - Caf\u00e9.mp3"
        replies = []
        for server in (self.win, self.linux):
            r = server.get("/api/stream/" + track_id(rel), headers=[
                ("X-Lyravale-Token", server.token), ("Range", "bytes=0-9, 500-, -3, 2-4")])
            self.assertEqual(r.status, 206)
            boundary = r.header("Content-Type").split("boundary=", 1)[1].encode()
            self.assertRegex(boundary, rb"^[0-9a-f]{60}$")
            head = [(n, v) for n, v in r.headers if n.lower() not in ("date", "content-type")]
            replies.append((head, r.body.replace(boundary, b"B" * 60)))
        self.assertEqual(replies[0], replies[1])


if __name__ == "__main__":
    unittest.main()

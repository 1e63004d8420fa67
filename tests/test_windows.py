"""The Windows program under Wine, fed the input a Windows user meets: a library
below folders whose names are not ASCII, paths longer than the old 260-character
limit, names that Windows reserves or cannot hold (made from Linux, below the
library folder), a library folder that is missing, a file or a link, files
deleted while they are streamed and clients that leave in the middle of a
transfer. After each group the server still answers ping and has closed every
handle it opened.

Under Wine the program is a Linux process, and each handle it holds on a file or
a used socket is backed by a descriptor in /proc/<pid>/fd (pointing at the file's
Linux path). So the descriptors of library files going back to none, and their
total to what it was before the streams, show that every handle was closed.

Runs only with the Windows program (LYRAVALE_BIN ending in .exe); skipped on Linux."""

import hashlib
import json
import os
import shutil
import socket
import struct
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import BIN, IS_WINDOWS, Conn, Server, fd_targets, native_path, run, settled_fds, track_id

TOKEN = "pass w\u00f6rd"
QTOKEN = "token=" + urllib.parse.quote_plus(TOKEN)
PING = b'{"app":"lyravale-library","ok":true,"tracks":%d}\n'
# Descriptors that Wine itself may open or close between two looks (its own
# threads and caches); handles the program leaks show up beyond this.
FD_SLACK = 3


def auth_get(server, target, headers=(), timeout=20):
    """One GET with the passcode in the query, on its own connection, with a time-out
    so that a request that hangs (a device opened instead of a file) fails the test."""
    with Conn(server.port, timeout=timeout) as c:
        sep = "&" if "?" in target else "?"
        return c.request("GET", target + sep + QTOKEN, headers=list(headers), close=True)


def songs(server):
    """(path, id, title, artist, album) of every song, in index order."""
    r = auth_get(server, "/rest/getRandomSongs.view?f=json")
    assert r.status == 200, r
    return [(s["path"], s["id"], s["title"], s["artist"], s["album"])
            for s in json.loads(r.body)["subsonic-response"]["randomSongs"]["song"]]


def parse_name(rel):
    """Title, artist and album as the naming rules make them from a relative path."""
    parts = rel.split("/")
    name = parts[-1]
    for suffix in [".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga", ".wav"]:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    album = parts[-2] if len(parts) >= 2 else ""
    if len(parts) >= 3:
        artist, title = parts[0], name
    elif " - " in name:
        artist, title = name.split(" - ", 1)
    else:
        artist, title = "", name
    return title, artist or "My Music", album


class WineServerCase(unittest.TestCase):
    """A server on one library; the test of each group ends by checking that the
    server answers ping and holds no handle it did not hold before."""

    FILES = {}

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="lyravale-win-")
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.music = os.path.join(cls.root, cls.music_folder())
        cls.make_library()
        cls.s = Server(music=cls.music, token=TOKEN)
        cls.addClassCleanup(cls.s.stop)
        cls.pid = cls.s.proc.pid
        # Streams and a miss, so that Wine's descriptors for opening files exist
        # before the baseline is taken.
        for rel in list(cls.FILES)[:3]:
            auth_get(cls.s, "/api/stream/" + track_id(rel))
        auth_get(cls.s, "/api/stream/0123456789abcdef")
        cls.baseline = settled_fds(cls.s)

    @classmethod
    def music_folder(cls):
        return "music"

    @classmethod
    def make_library(cls):
        for rel, data in cls.FILES.items():
            path = os.path.join(cls.music, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def setUp(self):
        # A handle that an earlier test left open is that test's failure, not this one's.
        self.since = self.handles()

    def library_fds(self):
        return [t for t in fd_targets(self.pid) if t.startswith(self.music + os.sep)]

    def handles(self):
        """(descriptors of library files, all descriptors) of the server now."""
        return len(self.library_fds()), max(self.baseline, len(fd_targets(self.pid)))

    def assertServesAndClosedEverything(self, since=None):
        files, total = since or self.since
        self.assertIsNone(self.s.proc.poll(), "the server died:\n" + self.s.log())
        r = auth_get(self.s, "/api/ping")
        self.assertEqual(r.status, 200, r)
        self.assertTrue(r.body.startswith(b'{"app":"lyravale-library","ok":true,'), r.body)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if len(self.library_fds()) <= files and len(fd_targets(self.pid)) <= total + FD_SLACK:
                break
            time.sleep(0.1)
        self.assertLessEqual(len(self.library_fds()), files, "library files still open")
        self.assertLessEqual(len(fd_targets(self.pid)), total + FD_SLACK, fd_targets(self.pid))


# Twelve levels of 30 characters: with the library folder in front, the full path
# of the deepest track is far beyond 260 UTF-16 units (MAX_PATH).
UMLAUTS = "\u00e4\u00f6\u00fc" * 7
DEEP = "/".join(f"Level {i:02d} {UMLAUTS}" for i in range(12)) + "/Deep - Track.flac"
WIDE_FILES = {
    "Bj\u00f6rk/Homog\u00e9nic/J\u00f3ga.mp3": b"j" * 3000,
    # Greek: Ellinika/Odi - Sofia.flac
    "\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/"
    "\u03a9\u03b4\u03ae - \u03a3\u03bf\u03c6\u03af\u03b1.flac": b"g" * 100,
    "\u65e5\u672c\u8a9e/\u6771\u4eac\u3000\u591c.ogg": b"n" * 100,
    # Outside the Basic Multilingual Plane: two UTF-16 units per character.
    "\U0001f600 Smile/\U0001f3b5 Note.wav": b"e" * 100,
    "\u0639\u0631\u0628\u064a/\u0623\u063a\u0646\u064a\u0629.m4a": b"a" * 100,
    # A decomposed e-acute (e, then U+0301): kept as it is, never normalised.
    "Cafe\u0301/Cr\u00e8me.aac": b"c" * 100,
    DEEP: bytes(range(256)) * 40,
    # One file name of 200 characters.
    "Long/" + "N" * 196 + ".mp3": b"l" * 100,
}


@unittest.skipUnless(IS_WINDOWS, "the Windows program under Wine")
class WideNamesTest(WineServerCase):
    """A library below folders with names outside ASCII, with such file names and
    one track whose full path is longer than 260 characters."""

    FILES = WIDE_FILES

    @classmethod
    def music_folder(cls):
        return os.path.join("M\u00fasica \u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u97f3\u697d \U0001f3b6",
                            "Lyravale")

    def test_fixture_is_beyond_the_old_path_limit(self):
        full = native_path(os.path.join(self.music, DEEP))
        self.assertGreater(len(full.encode("utf-16-le")) // 2, 260)

    def test_start_line_names_the_folder_as_given(self):
        line = self.s.log()
        self.assertEqual(line.count("\n"), 1, line)
        self.assertEqual(line[20:], f"Lyravale library on {self.s.addr} serving {native_path(self.music)} "
                                    f"({len(self.FILES)} tracks)\n")

    def test_every_track_listed_with_its_path_id_and_names(self):
        want = sorted(self.FILES, key=lambda rel: rel.encode())
        got = songs(self.s)
        self.assertEqual([p for p, *_ in got], want)
        for path, sid, title, artist, album in got:
            with self.subTest(path=path[:40]):
                self.assertEqual(sid, hashlib.sha1(path.encode()).hexdigest()[:16])
                self.assertEqual((title, artist, album), parse_name(path))

    def test_every_track_streams_whole_and_by_range(self):
        for rel, data in self.FILES.items():
            with self.subTest(rel=rel[:40]):
                r = auth_get(self.s, "/api/stream/" + track_id(rel))
                self.assertEqual((r.status, r.body), (200, data))
                r = auth_get(self.s, "/rest/stream.view?id=" + track_id(rel), headers=[("Range", "bytes=-7")])
                self.assertEqual((r.status, r.body), (206, data[-7:]))
                self.assertEqual(r.header("Content-Range"), f"bytes {len(data) - 7}-{len(data) - 1}/{len(data)}")
        self.assertServesAndClosedEverything()

    def test_search_for_names_outside_ascii(self):
        cases = [
            ("J\u00d3GA", ["J\u00f3ga"]),  # upper-case query, lower-case name
            ("\u03c3\u03bf\u03c6\u03af\u03b1", ["\u03a3\u03bf\u03c6\u03af\u03b1"]),
            ("\u6771\u4eac", ["\u6771\u4eac\u3000\u591c"]),
            ("\U0001f3b5", ["\U0001f3b5 Note"]),  # a character of two UTF-16 units
            ("cafe\u0301", ["Cr\u00e8me"]),  # the decomposed form finds itself
            ("caf\u00e9", []),  # and the composed one does not
            ("level 11", ["Deep - Track"]),  # the path of the deep track is searched too
        ]
        for query, titles in cases:
            with self.subTest(query=query):
                r = auth_get(self.s, "/api/tracks?q=" + urllib.parse.quote(query))
                self.assertEqual(r.status, 200)
                self.assertEqual([t["title"] for t in json.loads(r.body)["tracks"]], titles)


# Names that Windows reserves for devices, in the forms its path rules treat as
# devices (any letter case, any extension, a folder too). The program opens files
# by their long \\?\ form, in which no name is a device, so each is a plain file:
# listed and streamed with its own bytes. Opened in the short form, aux.ogg would
# be the serial port (Wine maps it to /dev/ttyS0, and the open never returns).
DEVICE_NAMES = [
    "CON.mp3",
    "NUL.flac",
    "aux.ogg",
    "Prn.aac",
    "COM1.wav",
    "lpt1.m4a",
    "COM\u00b9.mp3",  # superscript one: a device name since Windows 10
    "CON .mp3",  # a blank before the dot still names the device
    "con.txt.mp3",
    "CONIN$.mp3",
    "CLOCK$.mp3",
    "CON/inside.mp3",  # a folder of a device name
    "nul/x.mp3",
]
# Folders whose names end in dots or blanks, which Windows's path rules would cut off.
TRAILING_FOLDERS = ["Trailing dot./song.mp3", "Trailing blank /song.mp3", "Dots.../d.mp3", " Leading blank/l.mp3"]
# Files whose names end in a dot or a blank have no audio extension: never tracks.
NOT_TRACKS = ["skip.mp3.", "skip.mp3 ", "skip.mp3. .", "trail/x.flac.."]
# Names a Windows file system cannot hold: Wine lists them, but no Windows call can
# open them, so they are tracks whose stream is the 404 of a file that is gone.
UNOPENABLE = ["Why?.mp3", "a<b>.mp3", 'Say "hi".mp3', "pipe|.mp3", "star*.mp3"]
# The byte E9 is not UTF-8: Wine shows it to the program as U+FFFD, and the track
# is named and found under that name.
BYTE_NAME = "Caf\udce9.mp3"
BYTE_NAME_SHOWN = "Caf\ufffd.mp3"


def odd_files():
    files = {rel: f"bytes of {rel}".encode("utf-8", "surrogateescape") for rel in
             DEVICE_NAMES + TRAILING_FOLDERS + NOT_TRACKS + UNOPENABLE + [BYTE_NAME, "plain.mp3", "Real/t.mp3"]}
    # A backslash is an ordinary byte of a Linux name, but a separator to Windows.
    files["back\\slash.mp3"] = b"backslash"
    return files


@unittest.skipUnless(IS_WINDOWS, "the Windows program under Wine")
class OddNamesTest(WineServerCase):
    """Names made from Linux below the library folder that Windows reserves or cannot
    hold, links and a named pipe: none may crash the server, stop the scan or make a
    request wait; each is a track that streams, or no track, or a track whose stream
    is a 404."""

    FILES = odd_files()

    @classmethod
    def make_library(cls):
        super().make_library()
        os.symlink("plain.mp3", os.path.join(cls.music, "link.mp3"))
        os.symlink("Real", os.path.join(cls.music, "Folder link"))
        os.symlink("nowhere.mp3", os.path.join(cls.music, "dangling.mp3"))
        os.mkfifo(os.path.join(cls.music, "pipe.mp3"))

    def setUp(self):
        super().setUp()
        self.listed = {path: sid for path, sid, *_ in songs(self.s)}

    def assertStreams(self, rel, data):
        self.assertIn(rel, self.listed)
        self.assertEqual(self.listed[rel], track_id(rel))
        r = auth_get(self.s, "/api/stream/" + track_id(rel), timeout=10)
        self.assertEqual((r.status, r.body), (200, data))

    def assertNotFound(self, rel):
        self.assertIn(rel, self.listed)
        r = auth_get(self.s, "/api/stream/" + track_id(rel), timeout=10)
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))

    def test_reserved_device_names_are_plain_files(self):
        for rel in DEVICE_NAMES:
            with self.subTest(rel=rel):
                self.assertStreams(rel, self.FILES[rel])
        self.assertServesAndClosedEverything()

    def test_trailing_dots_and_blanks(self):
        for rel in TRAILING_FOLDERS:
            with self.subTest(rel=rel):
                self.assertStreams(rel, self.FILES[rel])
        for rel in NOT_TRACKS:
            with self.subTest(rel=rel):
                self.assertNotIn(rel, self.listed)
        self.assertServesAndClosedEverything()

    def test_names_windows_cannot_hold(self):
        for rel in UNOPENABLE + ["back/slash.mp3"]:  # the backslash became a separator
            with self.subTest(rel=rel):
                self.assertNotFound(rel)
        self.assertNotIn("back\\slash.mp3", self.listed)
        self.assertServesAndClosedEverything()

    def test_name_with_a_byte_that_is_not_utf8(self):
        self.assertNotIn(BYTE_NAME, self.listed)
        self.assertStreams(BYTE_NAME_SHOWN, self.FILES[BYTE_NAME])
        r = auth_get(self.s, "/api/tracks?q=%FF")  # an invalid byte in the query is U+FFFD too
        self.assertEqual([t["title"] for t in json.loads(r.body)["tracks"]], ["Caf\ufffd"])

    def test_links_and_a_named_pipe(self):
        # A link to a file is indexed like the file; a link to a folder is not entered.
        self.assertStreams("link.mp3", self.FILES["plain.mp3"])
        self.assertStreams("Real/t.mp3", self.FILES["Real/t.mp3"])
        self.assertNotIn("Folder link/t.mp3", self.listed)
        # Wine lists no entry for a link that points nowhere (Linux indexes it, and
        # its stream is a 404).
        self.assertNotIn("dangling.mp3", self.listed)
        # A pipe is listed by its name; its stream answers at once instead of waiting
        # for a writer.
        self.assertNotFound("pipe.mp3")
        self.assertServesAndClosedEverything()

    def test_count_and_order(self):
        want = sorted(DEVICE_NAMES + TRAILING_FOLDERS + UNOPENABLE +
                      [BYTE_NAME_SHOWN, "plain.mp3", "Real/t.mp3", "back/slash.mp3", "link.mp3", "pipe.mp3"],
                      key=lambda rel: rel.encode())
        self.assertEqual(list(self.listed), want)
        self.assertEqual(auth_get(self.s, "/api/ping").body, PING % len(want))


@unittest.skipUnless(IS_WINDOWS, "the Windows program under Wine")
class LibraryFolderTest(unittest.TestCase):
    """The library folder at start-up: missing (created, with its parents), a file
    or below a file (one fatal line, exit status 1), or a link (an empty index)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-win-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_missing_folder_is_created(self):
        deep = os.path.join(self.tmp, *[f"Ordner {i:02d} \u00e4\u00f6\u00fc {'x' * 20}" for i in range(10)])
        cases = [
            # (how the folder is given, the Linux path that must exist afterwards)
            (native_path(os.path.join(self.tmp, "Neu \u00d6rdner", "\u97f3\u697d")),
             os.path.join(self.tmp, "Neu \u00d6rdner", "\u97f3\u697d")),
            # Forward slashes are separators too; the start line shows the text as given.
            ("Z:" + os.path.join(self.tmp, "forward", "slashes"), os.path.join(self.tmp, "forward", "slashes")),
            (native_path(os.path.join(self.tmp, "trailing")) + "\\", os.path.join(self.tmp, "trailing")),
            # Longer than 260 characters: created in the long form.
            (native_path(deep), deep),
        ]
        self.assertGreater(len(native_path(deep)), 260)
        for given, linux in cases:
            with self.subTest(given=given[:60]):
                with Server(music=given, token=TOKEN) as s:
                    self.assertTrue(os.path.isdir(linux))
                    self.assertEqual(s.log()[20:], f"Lyravale library on {s.addr} serving {given} (0 tracks)\n")
                    self.assertEqual(auth_get(s, "/api/ping").body, PING % 0)

    def test_folder_that_is_a_file_is_fatal(self):
        path = os.path.join(self.tmp, "file.mp3")
        with open(path, "wb") as f:
            f.write(b"x")
        for given in [native_path(path), native_path(path) + "\\below", native_path(path) + "\\"]:
            with self.subTest(given=given):
                code, out, err = run([BIN, "-music", given, "-token", TOKEN, "-listen", "127.0.0.1:0"])
                self.assertEqual((code, out), (1, b""), err)
                lines = err.decode("utf-8").splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertRegex(lines[0], r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S")
                self.assertNotIn("Lyravale library on", lines[0])
                self.assertTrue(os.path.isfile(path))

    def test_folder_that_is_a_link_gives_an_empty_index(self):
        real = os.path.join(self.tmp, "real")
        os.makedirs(os.path.join(real, "Album"))
        with open(os.path.join(real, "Album", "Song.mp3"), "wb") as f:
            f.write(b"song")
        link = os.path.join(self.tmp, "link")
        os.symlink(real, link)
        # The walk does not follow links, also not the library folder's own.
        with Server(music=link, token=TOKEN) as s:
            self.assertTrue(s.log().endswith(f"serving {native_path(link)} (0 tracks)\n"), s.log())
            self.assertEqual(auth_get(s, "/api/ping").body, PING % 0)


BIG = "Band/Album/Long.mp3"
BIG_SIZE = 16 << 20


@unittest.skipUnless(IS_WINDOWS, "the Windows program under Wine")
class TransferTest(WineServerCase):
    """Transfers that end early: the file deleted from under the stream, and clients
    that leave in the middle. Each leaves the server serving, with no handle open."""

    @classmethod
    def setUpClass(cls):
        cls.FILES = {BIG: os.urandom(BIG_SIZE), "Band/Album/Gone.mp3": os.urandom(BIG_SIZE),
                     "Short.ogg": b"0123456789" * 100}
        super().setUpClass()

    def start_transfer(self, rel, rng=None):
        """A request whose reply is read only in part, so that most of it is still to
        be sent: a small receive buffer and 300,000 bytes read."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        sock.settimeout(20)
        sock.connect(("127.0.0.1", self.s.port))
        c = Conn.__new__(Conn)
        c.sock, c.buf = sock, b""
        extra = f"Range: {rng}\r\n" if rng else ""
        c.send(f"GET /api/stream/{track_id(rel)}?{QTOKEN} HTTP/1.1\r\nHost: x\r\n{extra}\r\n".encode())
        while b"\r\n\r\n" not in c.buf or len(c.buf) < 300_000:
            c._fill()
        head, c.buf = c.buf.split(b"\r\n\r\n", 1)
        return c, head

    def test_file_deleted_while_streamed(self):
        rel = "Band/Album/Gone.mp3"
        data = self.FILES[rel]
        c, head = self.start_transfer(rel)
        with c:
            self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
            os.remove(os.path.join(self.music, rel))
            body = c.buf
            while len(body) < BIG_SIZE:
                chunk = c.sock.recv(1 << 20)
                if not chunk:
                    break
                body += chunk
        # The transfer completes from the file as it was opened, or ends cleanly with
        # a part of it; never other bytes.
        self.assertEqual(body, data[: len(body)])
        # The index lists the track until the next scan; its stream is now a 404.
        r = auth_get(self.s, "/api/stream/" + track_id(rel))
        self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
        self.assertServesAndClosedEverything()

    def test_client_that_leaves_mid_transfer(self):
        def after_head(sock):
            sock.recv(65536)

        def after_a_mebibyte(sock):
            got = 0
            while got < (1 << 20):
                chunk = sock.recv(65536)
                self.assertTrue(chunk)
                got += len(chunk)

        def reset(sock):
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

        ways = [
            # (name, Range header or None, how much is read, what is done before the close)
            ("close after the head", None, after_head, None),
            ("close after 1 MiB", None, after_a_mebibyte, None),
            ("reset after the head", None, after_head, reset),
            ("reset after 1 MiB", None, after_a_mebibyte, reset),
            ("close during a multipart reply", f"bytes=0-{BIG_SIZE // 4},{BIG_SIZE // 2}-", after_a_mebibyte, None),
            ("close during a range", f"bytes=100-{BIG_SIZE - 100}", after_head, None),
        ]
        for name, rng, read, before_close in ways:
            with self.subTest(name):
                since = self.handles()
                # Several times: whether a transfer in progress notices the close can
                # depend on where the close meets it.
                for _ in range(4):
                    sock = socket.create_connection(("127.0.0.1", self.s.port), timeout=10)
                    extra = f"Range: {rng}\r\n" if rng else ""
                    sock.sendall(f"GET /api/stream/{track_id(BIG)}?{QTOKEN} HTTP/1.1\r\nHost: x\r\n{extra}\r\n"
                                 .encode())
                    read(sock)
                    if before_close:
                        before_close(sock)
                    sock.close()
                # The next connection gets the end of the file in full.
                r = auth_get(self.s, "/api/stream/" + track_id(BIG), headers=[("Range", "bytes=-100")])
                self.assertEqual((r.status, r.body), (206, self.FILES[BIG][-100:]))
                self.assertServesAndClosedEverything(since)

    def test_client_that_leaves_mid_request(self):
        for part in [b"GET /api/stream/", b"GET /api/ping HTTP/1.1\r\nHost: x\r\n",
                     b"POST /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"]:
            with self.subTest(part=part):
                with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as sock:
                    sock.sendall(part)
        self.assertServesAndClosedEverything()

    def test_many_streams_at_once_close_their_handles(self):
        errors = []

        def worker(k):
            try:
                with Conn(self.s.port) as c:
                    for i in range(10):
                        first = (k * 7919 + i * 104729) % (BIG_SIZE - 10)
                        r = c.request("GET", f"/api/stream/{track_id(BIG)}?{QTOKEN}",
                                      headers=[("Range", f"bytes={first}-{first + 65535}")])
                        if (r.status, r.body) != (206, self.FILES[BIG][first:first + 65536]):
                            errors.append((k, i, r.status))
                    r = c.request("GET", f"/api/stream/{track_id('Short.ogg')}?{QTOKEN}",
                                  headers=[("Range", "bytes=0-1,5-6")])
                    if r.status != 206:
                        errors.append((k, "multipart", r.status))
            except (OSError, EOFError) as e:
                errors.append((k, repr(e)))

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(errors, [])
        self.assertServesAndClosedEverything()


if __name__ == "__main__":
    unittest.main()

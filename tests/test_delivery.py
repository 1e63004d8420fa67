"""Audio delivery against the running binary: IDs and routes, byte
ranges, multipart/byteranges bodies, conditional requests, HEAD, files that change
after the scan, hostile Range headers and clients that go away mid-body."""

import hashlib
import os
import random
import re
import socket
import struct
import threading
import time
import unittest

from harness import Conn, Server, parse_byteranges, track_id

TOKEN = "secret"
AUTH = [("X-Lyravale-Token", TOKEN)]
ORIGIN = "https://player.lyravale.app"
DATE = re.compile(r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")
BOUNDARY = re.compile(r"^multipart/byteranges; boundary=([0-9a-f]{60})$")

SONG = "Artist/Album/01 - Song.mp3"  # 1000 bytes
EMPTY = "Empty.flac"
GONE = "Gone.wav"
GROWS = "Grows.ogg"
SHRINKS = "Shrinks.aac"
EPOCH = "Old/Epoch.mp3"  # dated exactly the Unix epoch
BIG = "Big/Long.m4a"  # large enough that a reply cannot fit in the socket buffers
BIG_SIZE = 48 << 20

SONG_DATA = bytes(random.Random(1).getrandbits(8) for _ in range(1000))
# Whole seconds plus a fraction: the fraction must be cut off everywhere.
SONG_MTIME_NS = 1_700_000_000 * 10**9 + 700_000_000
SONG_LAST_MODIFIED = "Tue, 14 Nov 2023 22:13:20 GMT"


def http_date(seconds):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(seconds))


def big_data():
    block = random.Random(2).randbytes(1 << 20)
    # Each MiB differs, so a misplaced offset shows in the bytes.
    return b"".join(struct.pack(">I", i) + block[4:] for i in range(BIG_SIZE >> 20))


class DeliveryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.big = big_data()
        cls.s = Server(
            files={SONG: SONG_DATA, EMPTY: b"", GONE: b"soon gone", GROWS: b"0123456789", BIG: cls.big,
                   SHRINKS: cls.big, EPOCH: SONG_DATA},
            token=TOKEN,
        )
        os.utime(os.path.join(cls.s.music, SONG), ns=(SONG_MTIME_NS, SONG_MTIME_NS))
        os.utime(os.path.join(cls.s.music, EPOCH), ns=(0, 0))
        cls.id = track_id(SONG)
        cls.url = "/api/stream/" + cls.id

    @classmethod
    def tearDownClass(cls):
        alive = cls.s.proc.poll() is None
        log = cls.s.log()
        cls.s.stop()
        # The server outlives every test, and a sanitizer build reports nothing.
        assert alive, "the server died: " + log
        assert "Sanitizer" not in log and "runtime error" not in log, log

    def get(self, target=None, headers=(), method="GET", body=b""):
        return self.s.request(method, target or self.url, headers=AUTH + list(headers), body=body)

    def assertNotFound(self, r):
        self.assertEqual(r.status, 404, r)
        self.assertEqual(r.body, b"404 page not found\n")
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertIsNone(r.header("Last-Modified"))
        self.assertIsNone(r.header("Accept-Ranges"))

    def assertWhole(self, r, data=SONG_DATA, mime="audio/mpeg"):
        self.assertEqual(r.status, 200, r)
        self.assertEqual(r.body, data)
        self.assertEqual(r.header("Content-Length"), str(len(data)))
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(r.header("Content-Type"), mime)
        self.assertIsNone(r.header("Content-Range"))

    def assertRange(self, r, first, last, data=SONG_DATA):
        self.assertEqual(r.status, 206, r)
        self.assertEqual(r.reason, "Partial Content")
        self.assertEqual(r.header("Content-Range"), "bytes %d-%d/%d" % (first, last, len(data)))
        self.assertEqual(r.header("Content-Length"), str(last - first + 1))
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(r.header("Content-Type"), "audio/mpeg")
        self.assertEqual(r.body, data[first : last + 1])

    def assertInvalidRange(self, r, message=b"invalid range\n"):
        self.assertEqual(r.status, 416, r)
        self.assertEqual(r.reason, "Requested Range Not Satisfiable")
        self.assertEqual(r.body, message)
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(r.header("Content-Length"), str(len(message)))
        self.assertIsNone(r.header("Last-Modified"))

    def assertMultipart(self, r, spans, data=SONG_DATA, mime="audio/mpeg"):
        """Checks a 206 multipart reply part by part against (first, last) spans."""
        self.assertEqual(r.status, 206, r)
        m = BOUNDARY.match(r.header("Content-Type") or "")
        self.assertIsNotNone(m, r.header("Content-Type"))
        self.assertIsNone(r.header("Content-Range"))
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
        parts = parse_byteranges(r.body, m.group(1).encode())
        self.assertEqual(len(parts), len(spans))
        for (headers, body), (first, last) in zip(parts, spans):
            self.assertEqual(
                headers,
                [("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))), ("Content-Type", mime)],
            )
            self.assertEqual(body, data[first : last + 1])
        return m.group(1)

    # IDs and routes

    def stream_targets(self, id_text):
        return ["/api/stream/" + id_text, "/rest/stream.view?id=" + id_text]

    def test_bare_id_trailing_slash_and_library_prefix_serve_the_file(self):
        targets = [
            self.url,
            self.url + "/",
            "/api/stream/library:" + self.id,
            "/api/stream/library:" + self.id + "/",
            "/api/stream/library%3A" + self.id,  # the path is matched decoded
            "/api/stream/%s?token=%s" % (self.id, TOKEN),
        ]
        for target in targets:
            with self.subTest(target=target):
                self.assertWhole(self.get(target))

    def test_subsonic_route(self):
        for query in ["id=" + self.id, "id=library:" + self.id, "id=library%3A" + self.id, "u=x&id=%s&id=nope" % self.id]:
            with self.subTest(query=query):
                r = self.s.get("/rest/stream.view?%s&p=%s" % (query, TOKEN))
                self.assertWhole(r)
                self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)
        r = self.s.get("/rest/stream.view?id=%s&p=%s" % (self.id, TOKEN), headers=[("Range", "bytes=-500")])
        self.assertRange(r, 500, 999)

    def test_unknown_ids_are_404(self):
        cases = [
            "/api/stream/",
            "/api/stream/" + self.id.upper(),
            "/api/stream/" + self.id + "x",
            "/api/stream/" + self.id[:-1],
            "/api/stream/library:library:" + self.id,  # the prefix is removed once
            "/api/stream/LIBRARY:" + self.id,
            "/api/stream/%20" + self.id,  # no trimming
            "/api/stream/x/" + self.id,
            "/api/stream/" + track_id("Not There.mp3"),
        ]
        for target in cases:
            with self.subTest(target=target):
                r = self.get(target)
                self.assertNotFound(r)
                self.assertEqual(r.header("Access-Control-Allow-Origin"), ORIGIN)

    def test_subsonic_unknown_ids_are_404(self):
        for query in ["", "id=", "id=" + self.id.upper(), "id=%s/" % self.id, "x=" + self.id]:
            with self.subTest(query=query):
                self.assertNotFound(self.get("/rest/stream.view?" + query))

    def test_stream_needs_passcode(self):
        r = self.s.get(self.url)
        self.assertEqual(r.status, 401)
        self.assertEqual(r.body, b'{"error":"unauthorized"}\n')
        r = self.s.get(self.url + "?p=" + TOKEN)
        self.assertEqual(r.status, 200)

    # Whole file

    def test_whole_file_headers(self):
        r = self.get()
        self.assertWhole(r)
        self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)
        self.assertRegex(r.header("Date"), DATE)
        self.assertEqual(r.header("Access-Control-Allow-Origin"), ORIGIN)
        self.assertEqual(r.header("Vary"), "Origin")
        for absent in ["ETag", "Cache-Control", "Transfer-Encoding", "Content-Encoding", "X-Content-Type-Options"]:
            self.assertIsNone(r.header(absent), absent)
        # Each header once.
        names = r.names()
        self.assertEqual(len(names), len(set(names)), names)

    def test_media_type_follows_the_extension(self):
        r = self.get("/api/stream/" + track_id(BIG), headers=[("Range", "bytes=0-3")])
        self.assertEqual(r.header("Content-Type"), "audio/mp4")
        self.assertEqual(r.body, self.big[:4])

    def test_empty_file(self):
        target = "/api/stream/" + track_id(EMPTY)
        for rng in [None, "bytes=0-", "bytes=5-9", "bytes=0-0,1-1"]:
            with self.subTest(range=rng):
                r = self.get(target, headers=[("Range", rng)] if rng else [])
                self.assertWhole(r, data=b"", mime="audio/flac")
        # A suffix on an empty file selects no byte; the reply is the implementer's choice.
        r = self.get(target, headers=[("Range", "bytes=-5")])
        self.assertIn(r.status, (200, 416))

    # Single ranges

    def test_single_ranges(self):
        cases = [
            ("bytes=0-", 0, 999),
            ("bytes=0-0", 0, 0),
            ("bytes=10-19", 10, 19),
            ("bytes=-500", 500, 999),
            ("bytes=-1", 999, 999),
            ("bytes=-1000", 0, 999),
            ("bytes=-5000", 0, 999),  # a suffix beyond the size is the whole file
            ("bytes=990-5000", 990, 999),  # the end is cut to N - 1
            ("bytes=999-", 999, 999),
            ("bytes=+5-+9", 5, 9),  # a leading plus sign is allowed
            ("bytes= 5 - 9 ", 5, 9),  # blanks around the element and its halves
            ("bytes=\t5-9", 5, 9),
            ("bytes=,,5-9,", 5, 9),  # empty elements are skipped
            ("bytes=5-9,1000-", 5, 9),  # a non-overlapping element is dropped
            ("bytes=0-9223372036854775807", 0, 999),
            ("bytes=-9223372036854775807", 0, 999),
            ("bytes=00000000000000000000000000010-00000000000000000000000000019", 10, 19),
        ]
        for rng, first, last in cases:
            with self.subTest(range=rng):
                r = self.get(headers=[("Range", rng)])
                self.assertRange(r, first, last)
                self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)

    def test_unsatisfiable_ranges(self):
        for rng in ["bytes=1000-", "bytes=1000-1000", "bytes=5000-6000", "bytes=1000-,2000-", "bytes=-0",
                    "bytes=1000-,-0", "bytes=9223372036854775807-"]:
            with self.subTest(range=rng):
                r = self.get(headers=[("Range", rng)])
                self.assertInvalidRange(r, b"invalid range: failed to overlap\n")
                self.assertEqual(r.header("Content-Range"), "bytes */1000")
                self.assertEqual(r.header("Access-Control-Allow-Origin"), ORIGIN)

    def test_malformed_ranges(self):
        for rng in ["Bytes=0-1", "bytes 0-1", "items=0-1", "bytes=5", "bytes=9-5", "bytes=-", "bytes=--5",
                    "bytes=-5-", "bytes=a-b", "bytes=1-a", "bytes=-1-2", "bytes=0x10-0x20", "bytes=1.5-2",
                    "bytes=0-99999999999999999999", "bytes=9223372036854775808-", "bytes=-9223372036854775808",
                    "bytes=0-1,5", "bytes=1000-,x"]:
            with self.subTest(range=rng):
                r = self.get(headers=[("Range", rng)])
                self.assertInvalidRange(r)
                self.assertIsNone(r.header("Content-Range"))

    def test_ranges_that_send_the_whole_file(self):
        cases = [
            "",  # an empty Range header is no Range
            "bytes=",  # no element at all
            "bytes=,",
            "bytes=0-999,0-",  # two whole-file ranges add up to more than N
            "bytes=0-500,500-999",  # 1001 bytes > N
            "bytes=" + ",".join(["0-0"] * 201),  # 201 elements
            "bytes=0-0" + "," * 200,  # 201 elements, most of them empty
            "bytes=" + ",".join(["x"] * 201),  # counted before anything is parsed
        ]
        for rng in cases:
            with self.subTest(range=rng[:40]):
                self.assertWhole(self.get(headers=[("Range", rng)]))

    # Several ranges

    def test_two_ranges_are_multipart_in_request_order(self):
        r = self.get(headers=[("Range", "bytes=500-599,0-9")])
        boundary = self.assertMultipart(r, [(500, 599), (0, 9)])
        # The exact multipart body, byte for byte.
        expected = (
            b"--%s\r\nContent-Range: bytes 500-599/1000\r\nContent-Type: audio/mpeg\r\n\r\n%s"
            b"\r\n--%s\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: audio/mpeg\r\n\r\n%s"
            b"\r\n--%s--\r\n"
        ) % (boundary.encode(), SONG_DATA[500:600], boundary.encode(), SONG_DATA[:10], boundary.encode())
        self.assertEqual(r.body, expected)
        self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)

    def test_multipart_cases(self):
        cases = [
            ("bytes=0-499,250-749", [(0, 499), (250, 749)]),  # overlapping: neither merged nor reordered
            ("bytes=0-0,0-0,0-0", [(0, 0), (0, 0), (0, 0)]),
            ("bytes=-10,0-9", [(990, 999), (0, 9)]),
            ("bytes=990-,5-5, 7 - 8 ", [(990, 999), (5, 5), (7, 8)]),
            ("bytes=0-1,1000-,3-4", [(0, 1), (3, 4)]),  # the dropped element leaves no part
            ("bytes=" + ",".join("%d-%d" % (i, i) for i in range(200)), [(i, i) for i in range(200)]),
            ("bytes=" + ",".join("%d-%d" % (5 * i, 5 * i + 4) for i in range(200)),
             [(5 * i, 5 * i + 4) for i in range(200)]),  # exactly N bytes in 200 parts
        ]
        for rng, spans in cases:
            with self.subTest(range=rng[:60]):
                self.assertMultipart(self.get(headers=[("Range", rng)]), spans)

    def test_multipart_boundary_is_fresh(self):
        seen = set()
        for _ in range(5):
            r = self.get(headers=[("Range", "bytes=0-0,2-2")])
            seen.add(BOUNDARY.match(r.header("Content-Type")).group(1))
        self.assertEqual(len(seen), 5)

    def test_multipart_length_matches_body_read_to_close(self):
        """Content-Length announced in advance equals what arrives before the close."""
        with Conn(self.s.port) as c:
            c.send(("GET %s HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: %s\r\nRange: bytes=1-2,10-20,-3\r\n"
                    "Connection: close\r\n\r\n" % (self.url, TOKEN)).encode())
            raw = c.read_until_close(10)
        head, body = raw.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head).group(1))
        self.assertEqual(length, len(body))
        boundary = re.search(rb"boundary=([0-9a-f]{60})\r\n", head).group(1)
        parts = parse_byteranges(body, boundary)
        self.assertEqual([p[1] for p in parts], [SONG_DATA[1:3], SONG_DATA[10:21], SONG_DATA[997:]])

    def test_multipart_from_a_large_file(self):
        spans = [(BIG_SIZE - 3 * (1 << 20), BIG_SIZE - 1), (0, 4 << 20), (17, 17)]
        rng = "bytes=" + ",".join("%d-%d" % s for s in spans)
        r = self.get("/api/stream/" + track_id(BIG), headers=[("Range", rng)])
        self.assertMultipart(r, spans, data=self.big, mime="audio/mp4")

    # Conditional requests

    def test_if_modified_since(self):
        cases = [
            ("GET", SONG_LAST_MODIFIED, 304),
            ("HEAD", SONG_LAST_MODIFIED, 304),
            ("GET", http_date(1_700_000_000 - 1), 200),  # one second earlier
            ("GET", http_date(1_700_000_000 + 3600), 304),  # later
            ("GET", "Tuesday, 14-Nov-23 22:13:20 GMT", 304),  # RFC 850 form
            ("GET", "Tue Nov 14 22:13:20 2023", 304),  # asctime form
            ("GET", "not a date", 200),
            ("POST", SONG_LAST_MODIFIED, 200),  # only GET and HEAD
        ]
        for method, date, status in cases:
            with self.subTest(method=method, date=date):
                r = self.get(method=method, headers=[("If-Modified-Since", date)])
                self.assertEqual(r.status, status, r)
                if status == 304:
                    self.assertEqual(r.reason, "Not Modified")
                    self.assertIsNone(r.header("Content-Type"))
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)
                    self.assertEqual(r.body, b"")
                elif method != "HEAD":
                    self.assertWhole(r)

    def test_if_none_match(self):
        cases = [
            ("GET", "*", [], 304),
            ("HEAD", "*", [], 304),
            ("POST", "*", [], 412),
            ("PUT", '"a", *', [], 412),
            ("GET", '"a", W/"b" , *', [], 304),  # the list reaches "*"
            ("GET", '"a" x, *', [], 200),  # reading stops at the malformed element
            ("GET", '"a"*', [], 304),  # no separator is needed between elements
            ("GET", '"a"W/"b",*', [], 304),
            ("GET", "*x", [], 304),  # the star counts before the glued text is read
            ("POST", '"a"*', [], 412),
            ("GET", '"abc"', [("If-Modified-Since", http_date(1_700_000_000 + 3600))], 200),  # IMS not looked at
        ]
        for method, value, extra, status in cases:
            with self.subTest(method=method, value=value):
                r = self.get(method=method, headers=[("If-None-Match", value)] + extra)
                self.assertEqual(r.status, status, r)
                if status == 304:
                    self.assertIsNone(r.header("Content-Type"))
                    self.assertIsNone(r.header("Content-Length"))
                    self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)
                elif status == 412:
                    self.assertEqual(r.body, b"")
                    self.assertEqual(r.header("Content-Length"), "0")
                    self.assertEqual(r.header("Last-Modified"), SONG_LAST_MODIFIED)
                else:
                    self.assertWhole(r)

    def test_if_match_and_if_unmodified_since(self):
        cases = [
            ([("If-Match", '"abc"')], 412),
            ([("If-Match", 'W/"abc", "def"')], 412),
            ([("If-Match", "*")], 200),
            ([("If-Match", '"x", *')], 200),
            ([("If-Match", '"x"*')], 200),
            ([("If-Match", "*"), ("If-Unmodified-Since", http_date(1_000_000_000))], 200),  # IUS then ignored
            ([("If-Unmodified-Since", http_date(1_000_000_000))], 412),
            ([("If-Unmodified-Since", SONG_LAST_MODIFIED)], 200),
            ([("If-Unmodified-Since", "garbage")], 200),
            ([("If-Match", '"abc"'), ("If-None-Match", "*")], 412),  # If-Match comes first
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get(headers=headers)
                self.assertEqual(r.status, status, r)
                if status == 412:
                    self.assertEqual(r.reason, "Precondition Failed")
                    self.assertEqual(r.body, b"")
                else:
                    self.assertWhole(r)

    def test_if_range(self):
        rng = ("Range", "bytes=0-9")
        self.assertRange(self.get(headers=[rng, ("If-Range", SONG_LAST_MODIFIED)]), 0, 9)
        for value in [http_date(1_700_000_000 - 1), http_date(1_700_000_001), '"abc"', 'W/"abc"', "junk"]:
            with self.subTest(value=value):
                self.assertWhole(self.get(headers=[rng, ("If-Range", value)]))
        # Only GET and HEAD look at If-Range; other methods get the range.
        self.assertRange(self.get(method="POST", headers=[rng, ("If-Range", '"abc"')]), 0, 9)
        # A refused If-Range also refuses an unsatisfiable Range.
        self.assertWhole(self.get(headers=[("Range", "bytes=5000-"), ("If-Range", '"abc"')]))

    def test_file_dated_the_epoch(self):
        """The epoch is left out of Last-Modified and the date conditions, but
        If-Range compares it like any other time."""
        target = "/api/stream/" + track_id(EPOCH)
        epoch = "Thu, 01 Jan 1970 00:00:00 GMT"
        rng = ("Range", "bytes=0-9")
        cases = [
            ([], 200),
            ([("If-Modified-Since", epoch)], 200),
            ([("If-Modified-Since", SONG_LAST_MODIFIED)], 200),
            ([("If-Unmodified-Since", "Wed, 31 Dec 1969 23:59:59 GMT")], 200),
            ([rng, ("If-Range", epoch)], 206),
            ([rng, ("If-Range", "Thu Jan  1 00:00:00 1970")], 206),  # asctime form
            ([rng, ("If-Range", "Thu, 01 Jan 1970 00:00:01 GMT")], 200),
            ([rng], 206),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.get(target, headers=headers)
                self.assertIsNone(r.header("Last-Modified"))
                if status == 206:
                    self.assertRange(r, 0, 9)
                else:
                    self.assertWhole(r)

    def test_post_gets_the_get_reply(self):
        r = self.get(method="POST", headers=[("Range", "bytes=-500")], body=b"x" * 5000)
        self.assertRange(r, 500, 999)
        self.assertWhole(self.get(method="PUT"))

    # HEAD

    def test_head_matches_get_without_body_on_one_connection(self):
        cases = [
            [],
            [("Range", "bytes=10-19")],
            [("Range", "bytes=0-1,5-6")],
            [("Range", "bytes=1000-")],
            [("Range", "bytes=x")],
            [("If-Modified-Since", SONG_LAST_MODIFIED)],
        ]
        with Conn(self.s.port) as c:
            for extra in cases:
                with self.subTest(headers=extra):
                    h = c.request("HEAD", self.url, headers=AUTH + extra)
                    g = c.request("GET", self.url, headers=AUTH + extra)
                    self.assertEqual(h.status, g.status)

                    def norm(resp):
                        return [(n, BOUNDARY.sub("multipart", v) if n == "Content-Type" else v)
                                for n, v in resp.headers if n != "Date"]

                    self.assertEqual(norm(h), norm(g))
            # Nothing of a body follows a HEAD reply: the next reply starts at once.
            c.sock.settimeout(0.5)
            h = c.request("HEAD", self.url, headers=AUTH)
            self.assertEqual(h.status, 200)
            self.assertEqual(h.header("Content-Length"), "1000")
            with self.assertRaises(socket.timeout):
                c._fill()
            self.assertEqual(c.buf, b"")
            c.sock.settimeout(20)
            self.assertRange(c.request("GET", self.url, headers=AUTH + [("Range", "bytes=-3")]), 997, 999)

    def test_head_of_large_file_sends_no_body(self):
        with Conn(self.s.port) as c:
            h = c.request("HEAD", "/api/stream/" + track_id(BIG), headers=AUTH)
            self.assertEqual(h.header("Content-Length"), str(BIG_SIZE))
            self.assertWhole(c.request("GET", self.url, headers=AUTH))

    # Keep-alive

    def test_many_ranges_on_one_keep_alive_connection(self):
        rnd = random.Random(3)
        big = "/api/stream/" + track_id(BIG)
        with Conn(self.s.port) as c:
            for _ in range(40):
                first = rnd.randrange(BIG_SIZE)
                last = min(BIG_SIZE - 1, first + rnd.randrange(1, 300_000))
                r = c.request("GET", big, headers=AUTH + [("Range", "bytes=%d-%d" % (first, last))])
                self.assertEqual(r.status, 206)
                self.assertEqual(r.header("Content-Range"), "bytes %d-%d/%d" % (first, last, BIG_SIZE))
                self.assertEqual(r.body, self.big[first : last + 1])
                self.assertIsNone(r.header("Connection"))
            # Error replies keep the connection too.
            self.assertInvalidRange(c.request("GET", self.url, headers=AUTH + [("Range", "bytes=9-1")]))
            self.assertNotFound(c.request("GET", "/api/stream/nope", headers=AUTH))
            self.assertEqual(c.request("GET", self.url, headers=AUTH + [("If-None-Match", "*")]).status, 304)
            self.assertWhole(c.request("GET", self.url, headers=AUTH))

    def test_pipelined_requests(self):
        ranges = ["bytes=0-9", "bytes=0-1,3-4", "bytes=-7", "bytes=2000-"]
        with Conn(self.s.port) as c:
            c.send(b"".join(("GET %s HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: %s\r\nRange: %s\r\n\r\n"
                             % (self.url, TOKEN, rng)).encode() for rng in ranges))
            self.assertRange(c.read_response(), 0, 9)
            self.assertMultipart(c.read_response(), [(0, 1), (3, 4)])
            self.assertRange(c.read_response(), 993, 999)
            self.assertInvalidRange(c.read_response(), b"invalid range: failed to overlap\n")

    def test_http10_request(self):
        with Conn(self.s.port) as c:
            r = c.request("GET", self.url, headers=AUTH + [("Range", "bytes=1-2")], version="HTTP/1.0")
            self.assertRange(r, 1, 2)
            self.assertEqual(c.read_until_close(5), b"")

    # Files that change after the scan

    def test_file_deleted_after_scan_is_404(self):
        target = "/api/stream/" + track_id(GONE)
        os.remove(os.path.join(self.s.music, GONE))
        for t in [target, "/api/stream/library:" + track_id(GONE)]:
            self.assertNotFound(self.get(t, headers=[("Range", "bytes=0-1")]))

    def test_reply_follows_the_file_as_opened(self):
        path = os.path.join(self.s.music, GROWS)
        with open(path, "ab") as f:
            f.write(b"abcdef")
        os.utime(path, (1_600_000_000, 1_600_000_000))
        r = self.get("/api/stream/" + track_id(GROWS), headers=[("Range", "bytes=8-")])
        self.assertEqual(r.status, 206)
        self.assertEqual(r.header("Content-Range"), "bytes 8-15/16")
        self.assertEqual(r.body, b"89abcdef")
        self.assertEqual(r.header("Last-Modified"), http_date(1_600_000_000))
        self.assertEqual(r.header("Content-Type"), "audio/ogg")

    def test_file_truncated_during_the_body_ends_the_connection(self):
        """The announced length can no longer be met: the server closes instead of hanging."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        sock.settimeout(10)
        sock.connect(("127.0.0.1", self.s.port))
        with sock:
            sock.sendall(("GET /api/stream/%s HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: %s\r\n\r\n"
                          % (track_id(SHRINKS), TOKEN)).encode())
            data = sock.recv(65536)
            os.truncate(os.path.join(self.s.music, SHRINKS), 1 << 20)
            start = time.monotonic()
            while True:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
            self.assertLess(time.monotonic() - start, 10)
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d\r\n" % BIG_SIZE, head)
        self.assertLess(len(body), BIG_SIZE)
        self.assertEqual(body[: 1 << 20], self.big[: 1 << 20])
        self.assertIsNone(self.s.proc.poll())

    # Hostile clients

    def test_hostile_range_headers_answer_quickly(self):
        cases = [
            ("bytes=" + ",".join(["0-0"] * 10_000), 200),
            ("bytes=" + ",".join(["-1"] * 10_000), 200),
            ("bytes=" + "," * 100_000, 200),
            ("bytes=" + ",".join(["99999999999999999999999999-"] * 10_000), 200),  # ignored before parsing
            ("bytes=" + "9" * 100_000 + "-", 416),
            ("bytes=0-" + "9" * 100_000, 416),
            ("bytes=-" + "9" * 100_000, 416),
            ("bytes=" + " " * 100_000 + "0-1", 206),
            ("bytes=" + ",".join(["0-999"] * 200), 200),  # 200 whole-file ranges: too many bytes
            ("bytes=" + ",".join(["1000-"] * 200), 416),
        ]
        for rng, status in cases:
            with self.subTest(range=rng[:40], length=len(rng)):
                start = time.monotonic()
                r = self.get(headers=[("Range", rng)])
                self.assertLess(time.monotonic() - start, 3.0)
                self.assertEqual(r.status, status, r)
                if status == 200:
                    self.assertWhole(r)

    def test_many_hostile_requests_in_parallel(self):
        hostile = "bytes=" + ",".join(["0-0"] * 10_000)
        errors = []

        def worker():
            try:
                with Conn(self.s.port) as c:
                    for _ in range(10):
                        r = c.request("GET", self.url, headers=AUTH + [("Range", hostile)])
                        if r.status != 200 or r.body != SONG_DATA:
                            errors.append(r)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        start = time.monotonic()
        threads = [threading.Thread(target=worker) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertLess(time.monotonic() - start, 20)

    def test_client_that_disconnects_mid_body(self):
        big = "/api/stream/" + track_id(BIG)
        for how in ["close", "reset", "multipart"]:
            with self.subTest(how=how):
                sock = socket.create_connection(("127.0.0.1", self.s.port), timeout=10)
                rng = "Range: bytes=0-%d,%d-\r\n" % (BIG_SIZE // 4, BIG_SIZE // 2) if how == "multipart" else ""
                sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: %s\r\n%s\r\n"
                              % (big, TOKEN, rng)).encode())
                got = 0
                while got < (1 << 20):
                    chunk = sock.recv(65536)
                    self.assertTrue(chunk)
                    got += len(chunk)
                if how == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
                # The server is still there and serves the next connection in full.
                r = self.get(big, headers=[("Range", "bytes=%d-" % (BIG_SIZE - 100))])
                self.assertEqual(r.body, self.big[-100:])
                self.assertIsNone(self.s.proc.poll())

    def test_client_that_stops_reading(self):
        """A reader that never reads holds only its own connection."""
        stalled = socket.create_connection(("127.0.0.1", self.s.port), timeout=10)
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            stalled.sendall(("GET /api/stream/%s HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: %s\r\n\r\n"
                             % (track_id(BIG), TOKEN)).encode())
            time.sleep(0.3)
            start = time.monotonic()
            self.assertWhole(self.get())
            self.assertLess(time.monotonic() - start, 2.0)
        finally:
            stalled.close()

    def test_concurrent_whole_downloads(self):
        digest = hashlib.sha256(self.big).hexdigest()
        results = []

        def worker():
            try:
                r = self.get("/api/stream/" + track_id(BIG))
                results.append((r.status, hashlib.sha256(r.body).hexdigest()))
            except Exception as e:  # noqa: BLE001 - reported below
                results.append(e)

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(results, [(200, digest)] * 4)


if __name__ == "__main__":
    unittest.main()

"""Hostile and malformed requests against the running binary.

Each case must be answered with a 4xx and a closed connection (or, where a
careful server may accept the bytes, with exactly the replies their framing
implies), and must leave the server serving: after every case a fresh
connection asks /api/ping with the passcode. Requests that try to hide a second
request in a body name a path of their own, /smuggled, so that an answer to the
hidden request would show up as an extra 404."""

import os
import socket
import time
import unittest

from harness import IS_WINDOWS, Server, settled_fds, track_id

TOKEN = "s3cret"
FILES = {"Artist/Song.mp3": b"ID3" + bytes(range(256)) * 4}
PING_BODY = b'{"app":"lyravale-library","ok":true,"tracks":1}\n'
ROOT_BODY = b"Lyravale library server. Connect this URL in the Lyravale My Music tab."
BAD = b"400 Bad Request\n"

AUTH = f"Host: x\r\nX-Lyravale-Token: {TOKEN}\r\n".encode()
HIDDEN = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"


# Bytes past what one connection may buffer of an unparsed request (1 MiB and a little).
BEYOND = (1 << 20) + (64 << 10)
# One connection buffers the header limit (1 MiB) and 16 KiB of room: a line just
# within that must be read whole, one just past it is refused.
WITHIN_ROOM = (1 << 20) + (4 << 10)
PAST_ROOM = (1 << 20) + (20 << 10)
STREAM = b"/api/stream/" + track_id("Artist/Song.mp3").encode()
NO_AUTH_POST = b"POST /api/ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


def post(headers, body=b""):
    """A POST to /api/ping with the passcode, the given extra header lines and raw body."""
    return b"POST /api/ping HTTP/1.1\r\n" + AUTH + headers + b"\r\n" + body


def chunked(data):
    return b"%x\r\n" % len(data) + data + b"\r\n0\r\n\r\n"


# (name, raw bytes, statuses of the replies in order, whether the server closes after them).
# A case that keeps the connection open is followed by a ping on the same connection,
# which must get the ping reply: anything else means the server lost the request
# boundaries. A case that closes must send nothing after its replies.
CASES = [
    # Framing conflicts: a message that two readers could split differently is refused.
    ("Content-Length then Transfer-Encoding", post(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), [400], True),
    ("Transfer-Encoding then Content-Length", post(b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), [400], True),
    ("two differing Content-Length", post(b"Content-Length: 5\r\nContent-Length: 6\r\n", b"hello!"), [400], True),
    ("Content-Length list that differs", post(b"Content-Length: 5, 6\r\n", b"hello!"), [400], True),
    ("equal Content-Length twice", post(b"Content-Length: 5\r\nContent-Length: 5\r\n", b"hello"), [200], False),
    ("negative Content-Length", post(b"Content-Length: -1\r\n"), [400], True),
    ("Content-Length with plus sign", post(b"Content-Length: +5\r\n", b"hello"), [400], True),
    ("hexadecimal Content-Length", post(b"Content-Length: 0x5\r\n", b"hello"), [400], True),
    ("Content-Length beyond 64 bits", post(b"Content-Length: 99999999999999999999999\r\n", b"x"), [400], True),
    ("empty Content-Length", post(b"Content-Length: \r\n"), [400], True),
    ("space before the colon of Transfer-Encoding", post(b"Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", b"0\r\n\r\n"), [400], True),
    ("Transfer-Encoding without chunked", post(b"Transfer-Encoding: gzip\r\n", HIDDEN), [400], True),
    ("chunked applied twice", post(b"Transfer-Encoding: chunked, chunked\r\n", chunked(HIDDEN)), [400], True),
    ("Transfer-Encoding in two fields", post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", b"0\r\n\r\n"), [400], True),
    ("unknown coding beside Content-Length", post(b"Transfer-Encoding: xchunked\r\nContent-Length: %d\r\n" % len(HIDDEN), HIDDEN), [400], True),
    ("chunked in capitals", post(b"Transfer-Encoding: CHUNKED\r\n", chunked(HIDDEN)), [200], False),
    # Chunk sizes.
    ("non-hex chunk size", post(b"Transfer-Encoding: chunked\r\n", b"zz\r\nhello\r\n0\r\n\r\n"), [400], True),
    ("chunk size beyond 64 bits", post(b"Transfer-Encoding: chunked\r\n", b"10000000000000000\r\nhello\r\n0\r\n\r\n"), [400], True),
    ("negative chunk size", post(b"Transfer-Encoding: chunked\r\n", b"-5\r\nhello\r\n0\r\n\r\n"), [400], True),
    ("chunk size with 0x", post(b"Transfer-Encoding: chunked\r\n", b"0x5\r\nhello\r\n0\r\n\r\n"), [400], True),
    ("blank before chunk size", post(b"Transfer-Encoding: chunked\r\n", b" 5\r\nhello\r\n0\r\n\r\n"), [400], True),
    ("chunk data without its CRLF", post(b"Transfer-Encoding: chunked\r\n", b"5\r\nhelloX0\r\n\r\n"), [400], True),
    ("chunk lines ended by LF alone", post(b"Transfer-Encoding: chunked\r\n", b"0\n\n" + HIDDEN), [400], True),
    ("NUL in a chunk extension", post(b"Transfer-Encoding: chunked\r\n", b"5;\x00\r\nhello\r\n0\r\n\r\n"), [400], True),
    ("chunk extension and trailer", post(b"Transfer-Encoding: chunked\r\n", b"5;a=b\r\nhello\r\n0\r\nX-T: 1\r\n\r\n"), [200], False),
    # What the parser must see whole is refused once it outgrows the buffer limit.
    ("chunk extension over the limit", post(b"Transfer-Encoding: chunked\r\n", b"1;" + b"a" * BEYOND), [400], True),
    ("trailer field over the limit", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nX-T: " + b"a" * BEYOND), [400], True),
    ("chunk extension within the room", post(b"Transfer-Encoding: chunked\r\n", b"1;" + b"a" * WITHIN_ROOM + b"\r\nx\r\n0\r\n\r\n"), [200], False),
    ("trailer field within the room", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nX-T: " + b"a" * WITHIN_ROOM + b"\r\n\r\n"), [200], False),
    ("chunk extension just past the room", post(b"Transfer-Encoding: chunked\r\n", b"1;" + b"a" * PAST_ROOM + b"\r\nx\r\n0\r\n\r\n"), [400], True),
    ("trailer field just past the room", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nX-T: " + b"a" * PAST_ROOM + b"\r\n\r\n"), [400], True),
    # Trailer fields are read and dropped: none of them counts as a header.
    ("passcode in a trailer", NO_AUTH_POST + b"0\r\nX-Lyravale-Token: s3cret\r\n\r\n", [401], False),
    ("Host in a trailer", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nHost: y\r\n\r\n"), [200], False),
    ("Connection close in a trailer", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nConnection: close\r\n\r\n"), [200], False),
    ("Range in a trailer", b"POST " + STREAM + b" HTTP/1.1\r\n" + AUTH + b"Transfer-Encoding: chunked\r\n\r\n"
     b"0\r\nRange: bytes=0-0\r\n\r\n", [200], False),
    ("Content-Length in a trailer", post(b"Transfer-Encoding: chunked\r\n", b"0\r\nContent-Length: 5\r\n\r\nhello"), [400], True),
    # Control characters and line endings in the header block.
    ("NUL in a header value", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"X-A: a\x00b\r\n\r\n", [400], True),
    ("NUL in a header name", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"X\x00A: b\r\n\r\n", [400], True),
    ("bare CR in a header value", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"X-A: a\rb\r\n\r\n", [400], True),
    ("bare CR before CRLF", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"X-A: b\r\r\n\r\n", [400], True),
    ("lines ended by LF alone", b"GET /api/ping HTTP/1.1\n" + AUTH.replace(b"\r\n", b"\n") + b"\n", [400], True),
    ("DEL in a header value", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"X-A: a\x7fb\r\n\r\n", [400], True),
    ("header line without colon", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"Garbage\r\n\r\n", [400], True),
    ("header with empty name", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b": x\r\n\r\n", [400], True),
    ("NUL in the target", b"GET /a\x00b HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
    ("blank inside the target", b"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
    ("tab as request line separator", b"GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", [400], True),
    ("no Host in HTTP/1.1", b"GET /api/ping HTTP/1.1\r\nX-Lyravale-Token: s3cret\r\n\r\n", [400], True),
    ("two Host fields", b"GET /api/ping HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Lyravale-Token: s3cret\r\n\r\n", [400], True),
    # Obsolete line folding joins the continuation to the field before it: a folded
    # line that looks like a header must not become one.
    ("fold hides a passcode header", b"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-A: x\r\n X-Lyravale-Token: s3cret\r\n\r\n", [401], False),
    ("folded Content-Length", post(b"Content-Length:\r\n %d\r\n" % len(HIDDEN), HIDDEN), [200], False),
    ("folded Transfer-Encoding", post(b"Transfer-Encoding:\r\n chunked\r\n", chunked(HIDDEN)), [200], False),
    # Versions and methods.
    ("HTTP/0.9 request", b"GET /\r\n", [400], True),
    # A later HTTP/1.x is served as HTTP/1.1; another major version gets 505.
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", [505], True),
    ("HTTP/2.0 request line", b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", [505], True),
    ("HTTP/3.0 request line", b"GET /api/ping HTTP/3.0\r\n" + AUTH + b"\r\n", [505], True),
    ("HTTP/0.9 as a version", b"GET / HTTP/0.9\r\nHost: x\r\n\r\n", [505], True),
    ("HTTP/1.2 request", b"GET /api/ping HTTP/1.2\r\n" + AUTH + b"\r\n", [200], False),
    ("HTTP/1.9 request", b"GET /api/ping HTTP/1.9\r\n" + AUTH + b"\r\n", [200], False),
    ("HTTP/1.2 without Host", b"GET /api/ping HTTP/1.2\r\nX-Lyravale-Token: s3cret\r\n\r\n", [400], True),
    ("two-digit minor version", b"GET / HTTP/1.10\r\nHost: x\r\n\r\n", [400], True),
    ("version in lower case", b"GET / http/1.1\r\nHost: x\r\n\r\n", [400], True),
    # No route is limited to a method: unknown methods are routed like GET.
    ("unknown method on an API route", b"FOO /api/ping HTTP/1.1\r\n" + AUTH + b"\r\n", [200], False),
    ("unknown method on the root page", b"FOO / HTTP/1.1\r\nHost: x\r\n\r\n", [200], False),
    ("unknown method without passcode", b"FOO /api/ping HTTP/1.1\r\nHost: x\r\n\r\n", [401], False),
    # Smuggling: one request in, one reply out.
    ("request hidden in a Content-Length body", post(b"Content-Length: %d\r\n" % len(HIDDEN), HIDDEN), [200], False),
    ("request hidden in a chunked body", post(b"Transfer-Encoding: chunked\r\n", chunked(HIDDEN)), [200], False),
    # With "Content-Length: 0" the chunk framing that follows is the next request
    # line, which is refused before the hidden request is ever read.
    ("Content-Length 0 and a chunked body", post(b"Content-Length: 0\r\n", chunked(HIDDEN)), [200, 400], True),
    ("garbage after a pipelined request", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"\r\n\x01\x02garbage\r\n\r\n", [200, 400], True),
    # Empty lines before a request line are ignored, as servers should.
    ("empty lines before the request line", b"\r\n\r\nGET /api/ping HTTP/1.1\r\n" + AUTH + b"\r\n", [200], False),
    # Many fields are fine as long as the block stays within 1 MiB.
    ("ten thousand fields", b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"".join(b"X-Field-%d: value %d\r\n" % (i, i) for i in range(10000)) + b"\r\n",
     [200], False),
    ("empty line after a body", post(b"Content-Length: 2\r\n", b"ab\r\n") + b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"\r\n",
     [200, 200], False),
]


def server_fds(server):
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


class HostileRequestTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server(files=FILES, token=TOKEN)
        cls.baseline_fds = settled_fds(cls.s)  # under Wine the count grows while the program warms up

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def assertServes(self):
        """A fresh connection still gets the ping reply."""
        self.assertIsNone(self.s.proc.poll(), "server exited:\n" + self.s.log())
        r = self.s.get("/api/ping", headers=[("X-Lyravale-Token", TOKEN)])
        self.assertEqual((r.status, r.body), (200, PING_BODY))

    def assertClosedAfter(self, conn):
        """The server sends nothing more and closes the connection."""
        conn.sock.settimeout(10)
        extra = conn.buf
        try:
            while True:
                chunk = conn.sock.recv(65536)
                if not chunk:
                    break
                extra += chunk
        except ConnectionResetError:
            pass
        except socket.timeout:
            self.fail("connection left open")
        self.assertEqual(extra, b"")

    def assertInSync(self, conn):
        """The next request on the same connection gets its own reply."""
        conn.send(b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"\r\n")
        r = conn.read_response()
        self.assertEqual((r.status, r.body), (200, PING_BODY))
        conn.sock.settimeout(0.2)
        with self.assertRaises(socket.timeout, msg="bytes after the last reply"):
            conn._fill()

    def test_table(self):
        for name, raw, statuses, closes in CASES:
            with self.subTest(name):
                with self.s.connect() as c:
                    c.send(raw)
                    replies = [c.read_response() for _ in statuses]
                    self.assertEqual([r.status for r in replies], statuses)
                    for r in replies:
                        self.assertEqual(r.header("Content-Length"), str(len(r.body)))
                        if r.status == 400:
                            self.assertTrue(r.body.startswith(BAD[:-1]), r.body)
                    if closes:
                        self.assertEqual(replies[-1].header("Connection"), "close")
                        self.assertClosedAfter(c)
                    else:
                        self.assertIsNone(replies[-1].header("Connection"))
                        self.assertInSync(c)
                    if statuses[0] == 200 and raw.startswith(b"FOO / "):
                        self.assertEqual(replies[0].body, ROOT_BODY)
                    elif statuses[0] == 200 and STREAM in raw.split(b"\r\n", 1)[0]:
                        self.assertEqual(replies[0].body, FILES["Artist/Song.mp3"])
                    elif statuses[0] == 200:
                        self.assertEqual(replies[0].body, PING_BODY)
                self.assertServes()

    def test_pipelined_requests_get_one_reply_each_in_order(self):
        # Bodies of every framing in between; each reply must belong to its request.
        targets = [f"/nowhere/{i}" for i in range(60)]
        raw = b""
        for i, t in enumerate(targets):
            if i % 3 == 0:
                raw += f"GET {t} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
            elif i % 3 == 1:
                raw += f"POST {t} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(HIDDEN)}\r\n\r\n".encode() + HIDDEN
            else:
                raw += f"PUT {t} HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n".encode() + chunked(HIDDEN)
        raw += b"GET /api/ping HTTP/1.1\r\n" + AUTH + b"Connection: close\r\n\r\n"
        with self.s.connect() as c:
            c.send(raw)
            for _ in targets:
                self.assertEqual(c.read_response().status, 404)
            self.assertEqual(c.read_response().body, PING_BODY)
            self.assertClosedAfter(c)

    def test_oversized_header_and_request_line(self):
        cases = [
            # One field a little over the 1 MiB limit of the whole header block.
            ("one huge field", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (1 << 20) + b"\r\n\r\n", {431}),
            ("many small fields", b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-A: b\r\n" * (140 << 10) + b"\r\n", {431}),
            # A request line of 4 MiB: refused or closed, never buffered to the end.
            ("long request line", b"GET /" + b"a" * (4 << 20) + b" HTTP/1.1\r\nHost: x\r\n\r\n", {431, 414, 400}),
        ]
        for name, raw, statuses in cases:
            with self.subTest(name):
                with self.s.connect() as c:
                    try:
                        c.send(raw)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # the server may close before reading it all
                    try:
                        r = c.read_response()
                    except (EOFError, ConnectionResetError):
                        r = None  # closed without a reply: allowed
                    if r is not None:
                        self.assertIn(r.status, statuses)
                        self.assertEqual(r.header("Connection"), "close")
                self.assertServes()

    def test_unfinished_body_costs_nothing_else(self):
        # The server waits for an announced body without a deadline; meanwhile
        # other connections are served, and when the client gives up the
        # connection is released. The count to come back to is taken here. Under
        # Wine, with many programs running at once, the program now and then keeps
        # one descriptor of Wine's own more afterwards (about one run in six under
        # full load, never alone); four connections kept would show as four.
        before = settled_fds(self.s)
        waiting = []
        for framing in [b"Content-Length: 1000\r\n", b"Transfer-Encoding: chunked\r\n", b"Expect: 100-continue\r\nContent-Length: 10\r\n"]:
            c = self.s.connect()
            c.send(post(framing, b"abc" if b"chunked" not in framing else b"10\r\nabc"))
            waiting.append(c)
        # The headers alone, never finished.
        c = self.s.connect()
        c.send(b"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Half: ")
        waiting.append(c)
        time.sleep(0.3)
        for _ in range(20):
            self.assertServes()
        with self.s.connect() as other:
            for _ in range(20):
                self.assertEqual(other.request("GET", "/").body, ROOT_BODY)
        # Nothing was answered on the waiting connections (but the 100 Continue).
        for c in waiting:
            c.sock.settimeout(0.2)
            try:
                data = c.sock.recv(4096)
            except socket.timeout:
                data = b""
            self.assertIn(data, [b"", b"HTTP/1.1 100 Continue\r\n\r\n"])
            c.sock.close()
        self.assertServes()
        self.assertFdsBackTo(before + 1 if IS_WINDOWS else min(before, self.baseline_fds))

    def assertFdsBackTo(self, count):
        deadline = time.monotonic() + 10
        while server_fds(self.s) > count and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertLessEqual(server_fds(self.s), count)


if __name__ == "__main__":
    unittest.main()

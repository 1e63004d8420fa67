"""Memory that a hostile client can make the server hold. A connection may cost
about what it sent, and never more than a small multiple of the 1 MiB header
limit: a chunk-size line or trailer field that never ends is refused at the
buffer limit, and a header block of many tiny fields is stored compactly. The
server's resident memory (VmRSS) is read before and while such connections
are open; afterwards a fresh connection must still get the ping reply."""

import os
import socket
import time
import unittest

from harness import BIN, Conn, Server

TOKEN = "s3cret"
FILES = {"Artist/Song.mp3": b"ID3" + bytes(1000)}
PING_BODY = b'{"app":"lyravale-library","ok":true,"tracks":1}\n'
CONNECTIONS = 20
MiB = 1 << 20


def sanitized():
    """AddressSanitizer keeps freed blocks in quarantine and pads every block, so a
    sanitized build is allowed more of the same growth."""
    try:
        with open(BIN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


SLACK = 1.5 if sanitized() else 1.0


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS line")


def settle(pid, seconds=1.0):
    """The resident size once it has stopped growing (or after `seconds`)."""
    deadline = time.monotonic() + seconds
    last = rss_bytes(pid)
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = rss_bytes(pid)
        if now == last:
            return now
        last = now
    return last


# Under Wine the Windows program runs as a Linux process as well, so its VmRSS is
# read the same way and measures the same growth.
class HostileMemoryTest(unittest.TestCase):
    def setUp(self):
        self.s = Server(files=FILES, token=TOKEN)
        # Warm up the threads and their allocator arenas so that the baseline is fair.
        for _ in range(50):
            self.assertPings()
        self.before = settle(self.s.proc.pid)

    def tearDown(self):
        self.s.stop()

    def assertPings(self):
        self.assertIsNone(self.s.proc.poll(), "server exited:\n" + self.s.log())
        r = self.s.get("/api/ping", headers=[("X-Lyravale-Token", TOKEN)])
        self.assertEqual((r.status, r.body), (200, PING_BODY))

    def growth(self):
        return settle(self.s.proc.pid) - self.before

    def test_endless_chunk_line_or_trailer_is_cut_off(self):
        # Each connection offers 16 MiB of a line that never ends; the server must
        # stop reading at its buffer limit, answer 400 and close.
        head = (b"POST /api/ping HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: " + TOKEN.encode() +
                b"\r\nTransfer-Encoding: chunked\r\n\r\n")
        piece = b"a" * (64 << 10)
        for name, start in [("chunk extension", b"1;"), ("trailer field", b"0\r\nX-T: ")]:
            with self.subTest(name):
                self.before = settle(self.s.proc.pid)
                conns = []
                for _ in range(CONNECTIONS):
                    c = Conn(self.s.port, timeout=10)
                    c.send(head + start)
                    conns.append(c)
                refused = [False] * CONNECTIONS
                for _ in range((16 * MiB) // len(piece)):
                    for i, c in enumerate(conns):
                        if refused[i]:
                            continue
                        try:
                            c.sock.sendall(piece)
                        except (BrokenPipeError, ConnectionResetError, socket.timeout):
                            refused[i] = True
                grown = self.growth()
                for c in conns:
                    try:
                        r = c.read_response()
                        self.assertEqual((r.status, r.header("Connection")), (400, "close"))
                    except (EOFError, ConnectionResetError):
                        pass  # the reply was lost to a reset: allowed, the refusal is what counts
                    c.sock.close()
                print(f"\n{name}: {CONNECTIONS} connections x 16 MiB offered, resident growth {grown / MiB:.1f} MiB")
                # The buffer limit, the reply and the draining of what follows.
                self.assertLess(grown, CONNECTIONS * 3 * MiB * SLACK)
                self.assertPings()

    def test_many_tiny_header_fields_are_stored_compactly(self):
        # A complete header block just under 1 MiB of 4-byte fields, then a body
        # that never comes: the request waits with its fields parsed.
        block = (b"POST /api/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" + b"a:\r\n" * 260_000 + b"\r\n")
        self.assertLess(len(block), MiB)
        conns = []
        for _ in range(CONNECTIONS):
            c = Conn(self.s.port, timeout=60)
            c.send(block)
            conns.append(c)
        time.sleep(0.5)
        grown = self.growth()
        print(f"\n{CONNECTIONS} waiting requests of {len(block) / MiB:.2f} MiB headers: "
              f"resident growth {grown / MiB:.1f} MiB")
        # Twice the bytes held, and a little for the connection itself.
        self.assertLess(grown, CONNECTIONS * 2.5 * len(block) * SLACK)
        self.assertPings()
        # The waiting requests are whole: sending the body gets each its reply.
        for c in conns:
            c.send(b"0123456789")
            r = c.read_response()
            self.assertEqual(r.status, 401)  # no passcode among the 260,000 fields
            c.sock.close()
        self.assertPings()


class LongReplyMemoryTest(unittest.TestCase):
    """A long listing is made while it is sent, so clients that ask for it and
    read slowly, or not at all, cost a bounded buffer each, not the listing."""

    TRACKS = 20_000

    def setUp(self):
        files = {f"Artist {i % 50:02d}/Album {i % 400:03d}/{i:05d} - A song title {i}.mp3": b"x"
                 for i in range(self.TRACKS)}
        self.s = Server(files=files, token=TOKEN)
        for _ in range(20):
            self.s.get("/api/ping", headers=[("X-Lyravale-Token", TOKEN)])
        with self.s.connect() as c:
            self.size = len(c.request("GET", "/rest/getRandomSongs.view?p=" + TOKEN).body)
        self.before = settle(self.s.proc.pid)

    def tearDown(self):
        self.s.stop()

    def test_readers_that_do_not_read_hold_little(self):
        conns = []
        for _ in range(CONNECTIONS):
            c = Conn(self.s.port, timeout=60)
            c.send(f"GET /rest/getRandomSongs.view?p={TOKEN} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            conns.append(c)
        time.sleep(1.0)
        grown = settle(self.s.proc.pid) - self.before
        print(f"\n{CONNECTIONS} stalled readers of a {self.size / MiB:.1f} MiB listing: "
              f"resident growth {grown / MiB:.1f} MiB")
        # Whole listings would be CONNECTIONS x size; a piece or two each is far less.
        self.assertLess(grown, CONNECTIONS * self.size / 4 * SLACK)
        # Each reply is whole once it is read.
        for c in conns:
            r = c.read_response()
            self.assertEqual(r.header("Transfer-Encoding"), "chunked")
            self.assertEqual(len(r.body), self.size)
            c.sock.close()
        r = self.s.get("/api/ping", headers=[("X-Lyravale-Token", TOKEN)])
        self.assertEqual(r.status, 200)


if __name__ == "__main__":
    unittest.main()

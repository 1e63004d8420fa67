"""Faults around the running binary: the library folder vanishing and coming
back, folders that cannot be read, files that change while they are streamed,
the open-files limit, malformed listening addresses and a system without IPv6.
Wherever the server can go on, it keeps serving."""

import json
import os
import resource
import selectors
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN, IS_WINDOWS, Conn, Server, free_port, make_library, run, track_id

TOKEN = "s3cret"
AUTH = [("X-Lyravale-Token", TOKEN)]
RESCAN = 20  # seconds between scans


def ping_count(server):
    r = server.get("/api/ping", headers=AUTH)
    assert r.status == 200, r
    return json.loads(r.body)["tracks"]


def listing(server):
    r = server.get("/api/tracks", headers=AUTH)
    assert r.status == 200, r
    return [t["id"].removeprefix("library:") for t in json.loads(r.body)["tracks"]]


def wait_for_count(server, want, limit):
    """Polls the ping count until it is `want`; returns the seconds it took."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if ping_count(server) == want:
            return time.monotonic() - start
        time.sleep(0.25)
    raise AssertionError(f"track count never became {want} within {limit} s")


def server_fds(server):
    return len(os.listdir(f"/proc/{server.proc.pid}/fd"))


class LibraryFolderTest(unittest.TestCase):
    FILES = {
        "Band/Album/01 - One.mp3": b"1" * 100,
        "Band/Album/02 - Two.flac": b"2" * 200,
        "Loose - Song.ogg": b"3" * 50,
    }

    def test_folder_removed_then_restored(self):
        with Server(files=self.FILES, token=TOKEN) as s:
            before = listing(s)
            self.assertEqual(sorted(before), sorted(track_id(rel) for rel in self.FILES))
            shutil.rmtree(s.music)
            # Until the next scan the index still lists the tracks, but their files are gone.
            r = s.get("/api/stream/" + track_id("Loose - Song.ogg"), headers=AUTH)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))

            wait_for_count(s, 0, RESCAN + 5)
            self.assertEqual(s.get("/api/tracks", headers=AUTH).body, b'{"tracks":[]}\n')
            self.assertEqual(s.get("/api/random", headers=AUTH).body, b'{"tracks":[]}\n')
            r = s.get("/rest/getRandomSongs.view?f=json", headers=AUTH)
            self.assertEqual(json.loads(r.body)["subsonic-response"]["randomSongs"], {"song": []})
            self.assertFalse(os.path.exists(s.music), "the folder is created only at start-up")

            make_library(s.music, self.FILES)
            wait_for_count(s, len(self.FILES), RESCAN + 5)
            self.assertEqual(listing(s), before)  # same IDs, same order
            r = s.get("/api/stream/" + track_id("Band/Album/02 - Two.flac"), headers=AUTH)
            self.assertEqual((r.status, r.body), (200, b"2" * 200))
            self.assertIsNone(s.proc.poll())

    def test_unreadable_subfolder_and_file(self):
        files = {"Open/A/x.mp3": b"x", "Locked/A/y.mp3": b"y", "Locked/z.mp3": b"z", "top.mp3": b"t"}
        music = tempfile.mkdtemp(prefix="lyravale-faults-")
        make_library(music, files)
        os.chmod(os.path.join(music, "Locked"), 0)
        os.chmod(os.path.join(music, "top.mp3"), 0)
        try:
            with Server(music=music, token=TOKEN) as s:
                ids = listing(s)
                r = s.get("/api/stream/" + track_id("top.mp3"), headers=AUTH)
                if os.geteuid() == 0:
                    # Root reads through any mode bits: nothing is hidden then.
                    self.assertEqual(sorted(ids), sorted(track_id(rel) for rel in files))
                    self.assertEqual((r.status, r.body), (200, b"t"))
                else:
                    # The rest of the library is indexed; an unreadable file answers 404.
                    self.assertEqual(sorted(ids), sorted([track_id("Open/A/x.mp3"), track_id("top.mp3")]))
                    self.assertEqual((r.status, r.body), (404, b"404 page not found\n"))
                self.assertEqual(ping_count(s), len(ids))
        finally:
            os.chmod(os.path.join(music, "Locked"), 0o755)
            shutil.rmtree(music, ignore_errors=True)


class ChangingFileTest(unittest.TestCase):
    """A file that changes under a transfer in progress. The reply follows the file
    as it was opened: its announced length is kept, or, when the file has become
    too short to keep it, the connection is closed."""

    SIZE = 16 << 20

    def setUp(self):
        self.data = os.urandom(self.SIZE)
        self.s = Server(files={"Band/Album/Long.mp3": self.data}, token=TOKEN)
        self.path = os.path.join(self.s.music, "Band/Album/Long.mp3")
        self.target = "/api/stream/" + track_id("Band/Album/Long.mp3")

    def tearDown(self):
        self.s.stop()

    def start_transfer(self):
        """Opens a connection with a small receive buffer and reads the head and a
        little of the body, so that most of the body is still to be sent."""
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        sock.settimeout(20)
        sock.connect(("127.0.0.1", self.s.port))
        c = Conn.__new__(Conn)
        c.sock, c.buf = sock, b""
        c.send(f"GET {self.target} HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: {TOKEN}\r\n\r\n".encode())
        while b"\r\n\r\n" not in c.buf or len(c.buf) < 300_000:
            c._fill()
        head, c.buf = c.buf.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertIn(f"Content-Length: {self.SIZE}".encode(), head)
        time.sleep(0.2)  # the server has filled the socket buffers and waits for room
        return c

    def read_rest(self, c, limit):
        body = c.buf
        c.buf = b""
        closed = False
        while len(body) < limit:
            chunk = c.sock.recv(1 << 20)
            if not chunk:
                closed = True
                break
            body += chunk
        return body[:limit], body[limit:], closed

    def test_truncated_during_transfer_closes_the_connection(self):
        kept = 1 << 20
        with self.start_transfer() as c:
            os.truncate(self.path, kept)
            body, extra, closed = self.read_rest(c, self.SIZE)
            self.assertTrue(closed, "the connection must close: the announced length cannot be met")
            self.assertLess(len(body), self.SIZE)
        self.assertEqual(body[:kept], self.data[: min(len(body), kept)], "the bytes sent are the file's own")
        # Bytes past the new end that were already queued on the socket: sendfile
        # queues page references, not copies, and truncation zeroes the pages it
        # cannot drop. So each page arrives as it was, or as zeros.
        page = 4096
        for at in range(kept, len(body), page):
            block = body[at:at + page]
            if block != self.data[at:at + len(block)]:
                self.assertEqual(block, bytes(len(block)), f"bytes at {at} are neither the file's nor zeros")
        r = self.s.get(self.target, headers=AUTH)
        self.assertEqual((r.status, r.header("Content-Length")), (200, str(kept)))
        self.assertEqual(r.body, self.data[:kept])

    def test_replaced_or_grown_during_transfer_keeps_the_old_length(self):
        new = b"new content"

        def replace():
            tmp = self.path + ".tmp"
            with open(tmp, "wb") as f:
                f.write(new)
            os.replace(tmp, self.path)

        def grow():
            with open(self.path, "ab") as f:
                f.write(new)

        for name, change, after in [("replaced", replace, new), ("grown", grow, self.data + new)]:
            with self.subTest(name):
                with self.start_transfer() as c:
                    change()
                    body, extra, closed = self.read_rest(c, self.SIZE)
                    self.assertFalse(closed)
                    self.assertEqual(body, self.data, "the reply is the file as it was opened")
                    self.assertEqual(extra, b"")
                    # The same connection goes on with the file as it is now.
                    c.buf = extra
                    r = c.request("GET", self.target, headers=AUTH)
                    self.assertEqual((r.status, r.body), (200, after))
                with open(self.path, "wb") as f:
                    f.write(self.data)
        self.assertIsNone(self.s.proc.poll())


class ClientLeavesTest(unittest.TestCase):
    """Clients that stop reading a stream: one that goes away mid-body releases its
    connection and file, one that only half-closes its side still gets every byte."""

    SIZE = 4 << 20

    def setUp(self):
        self.data = os.urandom(self.SIZE)
        self.s = Server(files={"Band/Album/Long.mp3": self.data}, token=TOKEN)
        self.request = (f"GET /api/stream/{track_id('Band/Album/Long.mp3')} HTTP/1.1\r\nHost: x\r\n"
                        f"X-Lyravale-Token: {TOKEN}\r\n").encode()
        # One whole stream first, so that the baseline counts what serving keeps open.
        r = self.s.get("/api/stream/" + track_id("Band/Album/Long.mp3"), headers=AUTH)
        self.assertEqual(r.body, self.data)
        time.sleep(0.5)
        self.baseline = server_fds(self.s)

    def tearDown(self):
        self.s.stop()

    def test_client_gone_mid_body_releases_connection_and_file(self):
        for _ in range(30):
            with Conn(self.s.port) as c:
                c.send(self.request + b"\r\n")
                c.sock.recv(1000)  # the rest stays unread: closing resets the connection
        deadline = time.monotonic() + 15
        while server_fds(self.s) > self.baseline and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(server_fds(self.s), self.baseline)
        self.assertEqual(ping_count(self.s), 1)

    def test_half_closed_client_still_gets_the_whole_body(self):
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
        sock.settimeout(20)
        sock.connect(("127.0.0.1", self.s.port))
        with sock:
            sock.sendall(self.request + b"Connection: close\r\n\r\n")
            sock.shutdown(socket.SHUT_WR)
            time.sleep(1.5)  # the server has filled the socket and waits for room
            got = b""
            while chunk := sock.recv(1 << 20):
                got += chunk
        head, body = got.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertEqual(len(body), self.SIZE)
        self.assertEqual(body, self.data)


@unittest.skipIf(IS_WINDOWS, "Windows has no open-files limit to lower")
class OpenFileLimitTest(unittest.TestCase):
    LIMIT = 64

    def test_more_connections_than_descriptors(self):
        data = bytes(range(256)) * 40
        limit = self.LIMIT

        def low_limit():
            # The server raises its soft limit to the hard one, so both are set.
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with Server(files={"Band/Album/Song.mp3": data}, token=TOKEN, preexec_fn=low_limit) as s:
            baseline = server_fds(s)
            request = f"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: {TOKEN}\r\n\r\n".encode()
            conns = []
            for _ in range(limit + 40):
                c = Conn(s.port, timeout=10)  # the kernel completes the handshake from its backlog
                c.send(request)
                conns.append(c)
            time.sleep(1.0)

            def answered(c, wait):
                c.sock.settimeout(wait)
                try:
                    return c.read_response().status == 200
                except (socket.timeout, EOFError, ConnectionResetError):
                    return False

            served = [c for c in conns if answered(c, 0.05)]
            waiting = [c for c in conns if c not in served]
            self.assertTrue(served, "no connection was served")
            self.assertTrue(waiting, "every connection was served beyond the limit")
            self.assertLessEqual(server_fds(s), limit)
            self.assertIsNone(s.proc.poll())

            # At the limit a stream cannot open its file: a 404, on a connection that goes on.
            c = served[0]
            c.sock.settimeout(10)
            r = c.request("GET", "/api/stream/" + track_id("Band/Album/Song.mp3"), headers=AUTH)
            self.assertIn(r.status, (200, 404))
            self.assertEqual(r.body, data if r.status == 200 else b"404 page not found\n")
            self.assertEqual(c.request("GET", "/api/ping", headers=AUTH).status, 200)

            # Closing the served connections lets the waiting ones in, each with its reply.
            for c in served:
                c.sock.close()
            for c in waiting:
                self.assertTrue(answered(c, 10), "a waiting connection was never served")
                c.sock.close()

            deadline = time.monotonic() + 10
            while server_fds(s) > baseline and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertLessEqual(server_fds(s), baseline)
            r = s.get("/api/stream/" + track_id("Band/Album/Song.mp3"), headers=AUTH)
            self.assertEqual((r.status, r.body), (200, data))


@unittest.skipIf(IS_WINDOWS, "Windows has no open-files limit to lower")
class DescriptorReserveTest(unittest.TestCase):
    """Connections never take the descriptors that the scanner and the opening of
    tracks need: at the limit the server stops accepting, and resumes as
    connections close."""

    LIMIT = 128

    def test_rescan_and_streams_go_on_while_connections_wait(self):
        one, two = bytes(range(256)) * 10, bytes(range(255, -1, -1)) * 20

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))

        with Server(files={"Band/Album/One.mp3": one}, token=TOKEN, preexec_fn=low_limit) as s:
            request = f"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: {TOKEN}\r\n\r\n".encode()
            conns = []
            for _ in range(self.LIMIT):
                c = Conn(s.port, timeout=10)  # the kernel completes the handshake from its backlog
                c.send(request)
                conns.append(c)
            time.sleep(1.0)

            def answered(c, wait):
                c.sock.settimeout(wait)
                try:
                    return c.read_response().status == 200
                except (socket.timeout, EOFError, ConnectionResetError):
                    return False

            served = [c for c in conns if answered(c, 0.05)]
            waiting = [c for c in conns if c not in served]
            self.assertTrue(served, "no connection was served")
            self.assertTrue(waiting, "accepting never stopped")
            # A track added now must be found by the next scan, which needs descriptors
            # of its own to walk the folders.
            make_library(s.music, {"Band/Other/Two.mp3": two})
            c = served[0]
            c.sock.settimeout(10)
            deadline = time.monotonic() + RESCAN + 10
            count = None
            while time.monotonic() < deadline:
                r = c.request("GET", "/api/ping", headers=AUTH)
                count = json.loads(r.body)["tracks"]
                if count == 2:
                    break
                time.sleep(0.5)
            self.assertEqual(count, 2, "the rescan did not see the new track")
            for rel, data in [("Band/Album/One.mp3", one), ("Band/Other/Two.mp3", two)]:
                r = c.request("GET", "/api/stream/" + track_id(rel), headers=AUTH)
                self.assertEqual((r.status, r.body), (200, data))

            # As connections close, the waiting ones are accepted, each with its reply.
            for c in served:
                c.sock.close()
            for c in waiting:
                self.assertTrue(answered(c, 10), "a waiting connection was never served")
                c.sock.close()
            self.assertEqual(ping_count(s), 2)  # and a new one is accepted too
            self.assertIsNone(s.proc.poll())


@unittest.skipIf(IS_WINDOWS, "Windows has no open-files limit to lower")
class StreamsAtTheLimitTest(unittest.TestCase):
    """Every connection the server accepts can open its track: connections take at
    most half of what the reserve leaves (one descriptor for the socket, one for
    the track), so at a low limit slow streams beyond that wait to be accepted,
    and each is answered 200 with its bytes, none 404."""

    LIMIT = 64
    STREAMS = 40
    # Larger than what the socket buffers of a connection take in (several MiB on
    # loopback), so that each stream holds its track open until it is read.
    SIZE = 6 << 20

    def test_slow_concurrent_streams_all_answer_200(self):
        data = os.urandom(self.SIZE)
        rel = "Band/Album/Long.mp3"

        def low_limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.LIMIT, self.LIMIT))

        request = (f"GET /api/stream/{track_id(rel)} HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: {TOKEN}\r\n"
                   "Connection: close\r\n\r\n").encode()
        with Server(files={rel: data}, token=TOKEN, preexec_fn=low_limit) as s:
            socks = []
            for _ in range(self.STREAMS):
                sock = socket.socket()
                # A small receive buffer keeps the server from sending far ahead of the reader.
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                sock.settimeout(10)
                sock.connect(("127.0.0.1", s.port))  # the kernel completes the handshake from its backlog
                sock.sendall(request)
                sock.setblocking(False)
                socks.append(sock)
            time.sleep(1.0)  # the accepted ones open their track and start sending

            # Every stream is read a little at a time, all at once; each is closed
            # when its body is complete, so that a waiting one is accepted.
            got = {sock: bytearray() for sock in socks}
            results = []  # (status line, whether the body is the file's bytes)
            sel = selectors.DefaultSelector()
            for sock in socks:
                sel.register(sock, selectors.EVENT_READ)
            deadline = time.monotonic() + 60
            while len(results) < len(socks) and time.monotonic() < deadline:
                for key, _ in sel.select(timeout=1):
                    sock = key.fileobj
                    try:
                        chunk = sock.recv(256 << 10)
                    except (BlockingIOError, InterruptedError):
                        continue
                    except ConnectionResetError:
                        chunk = b""
                    buf = got[sock]
                    buf += chunk
                    end = buf.find(b"\r\n\r\n")
                    length = None
                    if end >= 0:
                        for line in bytes(buf[:end]).split(b"\r\n")[1:]:
                            name, _, value = line.partition(b":")
                            if name.lower() == b"content-length":
                                length = int(value)
                    if not chunk or (length is not None and len(buf) - end - 4 >= length):
                        status = bytes(buf[:buf.find(b"\r\n")])
                        results.append((status, buf[end + 4:] == data if end >= 0 else False))
                        sel.unregister(sock)
                        sock.close()
                        got[sock] = None
            sel.close()
            for sock in socks:
                sock.close()
            self.assertEqual(len(results), self.STREAMS, "streams still unfinished after 60 s")
            self.assertEqual([status for status, _ in results], [b"HTTP/1.1 200 OK"] * self.STREAMS)
            self.assertEqual([whole for _, whole in results], [True] * self.STREAMS)
            self.assertIsNone(s.proc.poll())


class ListenAddressTest(unittest.TestCase):
    def test_malformed_port_is_fatal_after_the_start_line(self):
        music = tempfile.mkdtemp(prefix="lyravale-port-")
        try:
            for addr in ["127.0.0.1:70000", "127.0.0.1:65536", "127.0.0.1:+80", "127.0.0.1:80x", "127.0.0.1:-1"]:
                with self.subTest(addr):
                    code, out, err = run([BIN, "-music", music, "-token", TOKEN, "-listen", addr])
                    self.assertEqual((code, out), (1, b""))
                    lines = err.decode().splitlines()
                    self.assertEqual(len(lines), 2, err)
                    self.assertTrue(lines[0].endswith(f"Lyravale library on {addr} serving {music} (0 tracks)"), lines)
                    self.assertTrue(lines[1].endswith(f"listen tcp: address {addr}: invalid port"), lines)
        finally:
            shutil.rmtree(music, ignore_errors=True)


# Makes the process it is loaded into look like one on a system without IPv6:
# with LYRAVALE_NO_IPV6=socket no IPv6 socket can be made, with =bind none can be bound.
NO_IPV6_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int refused(const char* what) {
  const char* mode = getenv("LYRAVALE_NO_IPV6");
  return mode != NULL && strcmp(mode, what) == 0;
}

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (domain == AF_INET6 && refused("socket")) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return real(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (addr->sa_family == AF_INET6 && refused("bind")) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  return real(fd, addr, len);
}
"""


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipIf(IS_WINDOWS or not shutil.which("cc"), "needs a C compiler and a Linux binary")
class AllInterfacesTest(unittest.TestCase):
    """An empty host listens on every interface: IPv6 and IPv4 alike, or IPv4 alone
    where the system has no IPv6."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lyravale-noipv6-")
        source = os.path.join(cls.tmp, "shim.c")
        with open(source, "w") as f:
            f.write(NO_IPV6_SHIM)
        cls.shim = os.path.join(cls.tmp, "shim.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", cls.shim, source, "-ldl"], check=True)
        cls.music = os.path.join(cls.tmp, "music")
        make_library(cls.music, {"Song.mp3": b"x"})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def serve(self, mode):
        port = free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")}
        env["LD_PRELOAD"] = self.shim
        # The sanitizer runtime wants to come first; the shim only passes calls on.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        if mode:
            env["LYRAVALE_NO_IPV6"] = mode
        proc = subprocess.Popen([BIN, "-music", self.music, "-token", TOKEN, "-listen", f":{port}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(proc.kill)
        return proc, port

    def ping(self, proc, host, port):
        deadline = time.monotonic() + 30
        while True:
            if proc.poll() is not None:
                self.fail("server exited: " + proc.stderr.read().decode("utf-8", "replace"))
            try:
                with socket.create_connection((host, port), timeout=5) as sock:
                    sock.sendall(f"GET /api/ping HTTP/1.1\r\nHost: x\r\nX-Lyravale-Token: {TOKEN}\r\n"
                                 "Connection: close\r\n\r\n".encode())
                    reply = b""
                    while chunk := sock.recv(65536):
                        reply += chunk
                    return reply.split(b"\r\n", 1)[0]
            except ConnectionRefusedError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def test_every_interface_with_and_without_ipv6(self):
        cases = [
            ("dual stack", None, ipv6_loopback()),
            ("no IPv6 sockets", "socket", False),
            ("IPv6 cannot be bound", "bind", False),
        ]
        for name, mode, over_ipv6 in cases:
            with self.subTest(name):
                proc, port = self.serve(mode)
                self.assertEqual(self.ping(proc, "127.0.0.1", port), b"HTTP/1.1 200 OK")
                if over_ipv6:
                    self.assertEqual(self.ping(proc, "::1", port), b"HTTP/1.1 200 OK")
                self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()

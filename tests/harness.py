"""Helpers for end-to-end tests: start the real binary on a free loopback port
with a temporary library, and speak raw HTTP to it so tests see the exact bytes.

When the binary is a Windows program (its name ends in ".exe") it runs under Wine:
`command()` puts Wine in front of it, `native_path()` gives the Windows form of a
path of this machine, `system_env()` gives Wine a UTF-8 locale, and IS_WINDOWS lets
a test expect what differs on Windows or skip what only a POSIX system has. Under
Wine the program is still a Linux process: `fd_targets()` and `settled_fds()` read
its descriptors from /proc for both builds."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("LYRAVALE_BIN") or os.path.join(os.path.dirname(__file__), "..", "build", "test", "pc-library")
LOG_PREFIX = re.compile(rb"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
IS_WINDOWS = BIN.lower().endswith(".exe")
WINE = os.environ.get("LYRAVALE_WINE") or shutil.which("wine64") or shutil.which("wine") or "wine"


def command(args):
    """The command line that runs `args` (args[0] being the binary) on this machine."""
    args = list(args)
    if args and args[0].lower().endswith(".exe"):
        return [WINE] + args
    return args


def native_path(path, windows=None):
    """`path` as the binary sees it: unchanged on POSIX; under Wine, the Windows form
    of an absolute path of this machine (Wine maps the root folder to drive Z:)."""
    if windows is None:
        windows = IS_WINDOWS
    if not windows or not path.startswith("/"):
        return path
    return "Z:" + path.replace("/", "\\")


def system_env(extra=None, windows=None):
    """The environment for the binary: this process's, without LYRAVALE_ settings,
    plus `extra`; under Wine with its diagnostics silenced and a UTF-8 locale.

    Wine turns the command line, the environment and every file name from the
    locale's character set into UTF-16. Python writes names as UTF-8 whatever the
    locale, so under a C or POSIX locale (as in CI) Wine would read them as
    something else: a folder named Zo\u00eb would reach the program as "Zo\u00c3\u00ab"."""
    if windows is None:
        windows = IS_WINDOWS
    env = {k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")}
    env.setdefault("WINEDEBUG", "-all")
    if windows:
        env["LC_ALL"] = "C.UTF-8"
    env.update(extra or {})
    return env


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_library(root, files):
    """Creates the files (relative path -> bytes) under root."""
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


class Server:
    """The binary running on 127.0.0.1:<free port>; stopped by its PID."""

    def __init__(self, files=None, token="secret", env=None, args=None, music=None, preexec_fn=None, binary=None):
        self.tmp = tempfile.mkdtemp(prefix="lyravale-e2e-")
        self.music = music or os.path.join(self.tmp, "music")
        if files is not None:
            os.makedirs(self.music, exist_ok=True)
            make_library(self.music, files)
        self.port = free_port()
        self.addr = f"127.0.0.1:{self.port}"
        self.token = token
        binary = binary or BIN
        self.windows = binary.lower().endswith(".exe")
        full_env = system_env(env, self.windows)
        # The compatible mode's state goes to a data folder of this server's own, not
        # to the user's (unless the test names one; an empty one asks for the default).
        self.data = os.path.join(self.tmp, "data")
        if "LYRAVALE_DATA_DIR" not in (env or {}):
            full_env["LYRAVALE_DATA_DIR"] = native_path(self.data, self.windows)
        music_arg = native_path(self.music, self.windows)
        cmd = command([binary, "-music", music_arg, "-listen", self.addr, "-token", token] + (args or []))
        self.stderr_path = os.path.join(self.tmp, "stderr")
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr,
                                     env=full_env, preexec_fn=preexec_fn)
        self._wait_ready()

    def _wait_ready(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.log())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("server did not start")

    def log(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.stderr.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def connect(self):
        return Conn(self.port)

    def request(self, method, target, headers=None, body=b"", version="HTTP/1.1"):
        with self.connect() as c:
            return c.request(method, target, headers, body, version, close=True)

    def get(self, target, **kw):
        return self.request("GET", target, **kw)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Response:
    def __init__(self, status, reason, headers, body, raw_head):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in wire order
        self.body = body
        self.raw_head = raw_head

    def header(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def names(self):
        return [n.lower() for n, _ in self.headers]

    def __repr__(self):
        return f"<Response {self.status} {self.headers} {self.body[:200]!r}>"


class Conn:
    """One keep-alive connection that reads replies exactly by their framing."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, headers=None, body=b"", version="HTTP/1.1", close=False):
        hdrs = [("Host", "127.0.0.1")] if not any(n.lower() == "host" for n, _ in (headers or [])) else []
        hdrs += list(headers or [])
        if body:
            hdrs.append(("Content-Length", str(len(body))))
        if close:
            hdrs.append(("Connection", "close"))
        head = f"{method} {target} {version}\r\n" + "".join(f"{n}: {v}\r\n" for n, v in hdrs) + "\r\n"
        self.send(head.encode("latin-1") + body)
        return self.read_response(head_only=(method == "HEAD"))

    def _fill(self):
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise EOFError("connection closed")
        self.buf += chunk

    def read_response(self, head_only=False):
        while b"\r\n\r\n" not in self.buf:
            self._fill()
        raw_head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        lines = raw_head.decode("latin-1").split("\r\n")
        _, status, reason = (lines[0].split(" ", 2) + [""])[:3]
        headers = []
        for line in lines[1:]:
            n, v = line.split(":", 1)
            headers.append((n, v.strip()))
        resp = Response(int(status), reason, headers, b"", raw_head + b"\r\n\r\n")
        if head_only or resp.status in (204, 304) or 100 <= resp.status < 200:
            return resp
        length = resp.header("Content-Length")
        if length is not None:
            n = int(length)
            while len(self.buf) < n:
                self._fill()
            resp.body, self.buf = self.buf[:n], self.buf[n:]
        elif (resp.header("Transfer-Encoding") or "").lower() == "chunked":
            resp.body = self._read_chunks()
        else:
            try:
                while True:
                    self._fill()
            except EOFError:
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def _read_line(self):
        while b"\r\n" not in self.buf:
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _read_chunks(self):
        """A chunked body, checked strictly: hexadecimal sizes without extensions,
        CR LF after each chunk's bytes, a last chunk of size 0 and no trailer."""
        body = []
        while True:
            line = self._read_line()
            if not line or not all(c in b"0123456789abcdefABCDEF" for c in line):
                raise AssertionError("bad chunk size line %r" % line[:40])
            n = int(line, 16)
            if n == 0:
                if self._read_line() != b"":
                    raise AssertionError("trailer fields after the last chunk")
                return b"".join(body)
            while len(self.buf) < n + 2:
                self._fill()
            if self.buf[n:n + 2] != b"\r\n":
                raise AssertionError("chunk of %d bytes not followed by CR LF" % n)
            body.append(self.buf[:n])
            self.buf = self.buf[n + 2:]

    def read_until_close(self, limit=5.0):
        self.sock.settimeout(limit)
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError, socket.timeout):
            pass
        data, self.buf = self.buf, b""
        return data


def fd_targets(pid):
    """What each descriptor of process `pid` points at (/proc/<pid>/fd). The Windows
    program under Wine is a Linux process as well: a handle it holds on a file, or on
    a socket it has used, is backed by a descriptor of the file's Linux path or of
    the socket."""
    targets = []
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            targets.append(os.readlink(f"/proc/{pid}/fd/{name}"))
        except OSError:
            pass  # closed between the listing and the look
    return targets


def settled_fds(server, limit=5.0):
    """The server's number of descriptors at rest, to compare later counts with.
    Wine opens descriptors of its own while the program first uses its threads and
    sockets, so a few requests warm it up first; then the count must stay the same
    for half a second (or `limit` seconds pass)."""
    for _ in range(20):
        server.get("/api/ping", headers=[("X-Lyravale-Token", server.token)])
    deadline = time.monotonic() + limit
    last, since = len(fd_targets(server.proc.pid)), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        now = len(fd_targets(server.proc.pid))
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= 0.5:
            break
    return last


def run(cmd, env=None, timeout=30):
    """Runs the binary to completion; returns (status, stdout, stderr)."""
    windows = bool(cmd) and cmd[0].lower().endswith(".exe")
    p = subprocess.run(command(cmd), capture_output=True, env=system_env(env, windows), timeout=timeout,
                       stdin=subprocess.DEVNULL)
    err = p.stderr
    if windows:
        # Under a heavily loaded machine Wine itself now and then writes a line of
        # its own ("wine client error:...") into the program's standard error.
        err = b"".join(line for line in err.splitlines(keepends=True) if not line.startswith(b"wine client error:"))
    return p.returncode, p.stdout, err


def track_id(rel):
    """The track ID of a relative path: the first 16 hex digits of its SHA-1."""
    import hashlib

    return hashlib.sha1(rel.encode("utf-8")).hexdigest()[:16]


def parse_byteranges(body, boundary):
    """Splits a multipart/byteranges body (RFC 2046) into its parts.

    Returns a list of (headers, data), headers as a list of (name, value) in wire
    order. Raises AssertionError when the framing is not exactly: "--boundary"
    CRLF, header lines, CRLF, data, and between parts CRLF "--boundary" CRLF, and
    after the last part CRLF "--boundary--" CRLF with nothing after it."""
    first = b"--" + boundary + b"\r\n"
    closing = b"\r\n--" + boundary + b"--\r\n"
    if not body.startswith(first):
        raise AssertionError("multipart body does not start with the first delimiter: %r" % body[:80])
    if not body.endswith(closing):
        raise AssertionError("multipart body does not end with the closing delimiter: %r" % body[-80:])
    inner = body[len(first):len(body) - len(closing)]
    parts = []
    for chunk in inner.split(b"\r\n--" + boundary + b"\r\n"):
        if b"\r\n\r\n" not in chunk:
            raise AssertionError("part without an empty line after its headers: %r" % chunk[:80])
        head, data = chunk.split(b"\r\n\r\n", 1)
        headers = []
        for line in head.decode("latin-1").split("\r\n"):
            name, sep, value = line.partition(": ")
            if not sep:
                raise AssertionError("malformed part header line %r" % line)
            headers.append((name, value))
        parts.append((headers, data))
    return parts

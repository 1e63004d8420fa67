#!/usr/bin/env python3
"""Streaming benchmark: pc-library against nginx serving the same file over loopback.

A benchmark, not a test: it prints figures and ratios, and fails only when a server
cannot be started or answers wrongly. In one run it

  (a) streams the whole file N times (sequential GETs, then concurrent GETs) from each
      server and reports bytes per second;
  (b) runs wrk with a Lua script that asks for a 64 KiB range at a random offset on
      every request, from many keep-alive connections for a fixed time, and reports
      requests and bytes per second.

nginx (Debian nginx-light) runs with its own configuration file on a free loopback
port: daemon off, sendfile on, tcp_nopush left at its default, access_log off, and
its pid and temporary paths in the temporary folder. Both servers are stopped by PID
at the end, on errors too. Usually run through bench/stream_bench.sh, which builds
the Release binary first.
"""

import argparse
import hashlib
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOKEN = "bench"
NAME = "bench.mp3"
RANGE_BYTES = 64 << 10

WRK_SCRIPT = r"""
local size = %(size)d
local chunk = %(chunk)d
local path = "%(path)s"
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("seed", counter)
end

function init(args)
  math.randomseed(seed * 7919 + os.time())
end

function request()
  local first = math.random(0, size - chunk)
  return wrk.format("GET", path, {["Range"] = "bytes=" .. first .. "-" .. (first + chunk - 1)})
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'WRK_JSON {"requests": %%d, "bytes": %%d, "duration_us": %%d, "connect": %%d, "read": %%d, ' ..
    '"write": %%d, "status": %%d, "timeout": %%d, "p50_us": %%d, "p99_us": %%d}\n',
    summary.requests, summary.bytes, summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(99)))
end
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, what, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s exited with status %s" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not start listening on port %d" % (what, port))


def stop(proc, what):
    """Stops one process that this script started, by its PID."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        print("%s did not stop on SIGTERM; killing PID %d" % (what, proc.pid), file=sys.stderr)
        proc.kill()
        proc.wait(timeout=10)


def make_file(path, size):
    # Random bytes, so no layer can profit from compressible data; a 16 MiB block
    # repeated keeps creation quick.
    block = random.Random(1).randbytes(16 << 20)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[: min(left, len(block))])
            left -= len(block)


def nginx_config(tmp, port, root):
    v = subprocess.run(["nginx", "-V"], capture_output=True, text=True).stderr
    lines = [
        "daemon off;",
        "worker_processes auto;",
        "pid %s;" % os.path.join(tmp, "nginx.pid"),
        "error_log %s warn;" % os.path.join(tmp, "nginx-error.log"),
    ]
    if os.geteuid() == 0:
        lines.append("user root;")
    lines += [
        "events { worker_connections 4096; }",
        "http {",
        "  access_log off;",
        "  sendfile on;",
        # So that wrk's connections stay open for the whole run, as they do with
        # pc-library, which has no limit.
        "  keepalive_requests 100000000;",
        "  types { audio/mpeg mp3; }",
        "  client_body_temp_path %s;" % os.path.join(tmp, "nginx-body"),
    ]
    for module in ["proxy", "fastcgi", "uwsgi", "scgi"]:
        if "--without-http_%s_module" % module not in v:
            lines.append("  %s_temp_path %s;" % (module, os.path.join(tmp, "nginx-" + module)))
    lines += [
        "  server {",
        "    listen 127.0.0.1:%d;" % port,
        "    root %s;" % root,
        "    location / { }",
        "  }",
        "}",
    ]
    path = os.path.join(tmp, "nginx.conf")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def request_head(port, path, extra=""):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%s\r\n" % (path, port, extra)).encode()


def read_head(sock):
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply head")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def fetch(port, path, extra="", deadline=None, keep=False):
    """One GET on a fresh connection. Returns (status, headers text, body bytes
    received, body or None). The body is counted and dropped unless keep is set."""
    timeout = 60 if deadline is None else max(1.0, deadline - time.monotonic())
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request_head(port, path, extra))
        head, rest = read_head(s)
        status = int(head.split(" ", 2)[1])
        m = re.search(r"\r\nContent-Length: (\d+)", head, re.I)
        if not m:
            raise RuntimeError("reply without Content-Length: " + head)
        length = int(m.group(1))
        got = len(rest)
        kept = [rest] if keep else None
        buf = bytearray(4 << 20)
        view = memoryview(buf)
        while got < length:
            if deadline is not None and time.monotonic() > deadline:
                raise RuntimeError("whole-file GET ran past its time limit")
            n = s.recv_into(view, min(len(buf), length - got))
            if n == 0:
                raise RuntimeError("connection closed after %d of %d bytes" % (got, length))
            if keep:
                kept.append(bytes(view[:n]))
            got += n
        return status, head, got, (b"".join(kept) if keep else None)


def check_server(name, port, path, data):
    """Fails loudly when a server does not serve the right bytes."""
    status, head, got, body = fetch(port, path, "Range: bytes=1000-%d\r\n" % (1000 + RANGE_BYTES - 1), keep=True)
    if status != 206 or body != data[1000 : 1000 + RANGE_BYTES]:
        raise RuntimeError("%s: wrong range reply: %s" % (name, head))
    first = len(data) - RANGE_BYTES
    status, head, got, body = fetch(port, path, "Range: bytes=%d-\r\n" % first, keep=True)
    if status != 206 or body != data[first:]:
        raise RuntimeError("%s: wrong suffix reply: %s" % (name, head))


def fetch_worker(barrier, queue, port, path, size, deadline):
    try:
        barrier.wait(timeout=30)
        status, _, got, _ = fetch(port, path, deadline=deadline)
        queue.put("ok" if status == 200 and got == size else "status %d, %d bytes" % (status, got))
    except Exception as e:  # noqa: BLE001 - reported by the parent
        queue.put(repr(e))


def whole_file(port, path, size, sequential, concurrent, limit):
    """Bytes per second of sequential and of concurrent whole-file GETs."""
    results = {}
    deadline = time.monotonic() + limit
    start = time.monotonic()
    for _ in range(sequential):
        status, _, got, _ = fetch(port, path, deadline=deadline)
        if status != 200 or got != size:
            raise RuntimeError("whole GET: status %d, %d bytes" % (status, got))
    results["seq"] = sequential * size / (time.monotonic() - start)

    # Concurrent GETs from separate processes, so that no client lock limits them;
    # the clock runs from the moment all of them are ready to send.
    ctx = multiprocessing.get_context("fork")
    barrier = ctx.Barrier(concurrent + 1)
    queue = ctx.Queue()
    deadline = time.monotonic() + limit
    procs = [ctx.Process(target=fetch_worker, args=(barrier, queue, port, path, size, deadline))
             for _ in range(concurrent)]
    for p in procs:
        p.start()
    try:
        barrier.wait(timeout=30)
        start = time.monotonic()
        outcomes = [queue.get(timeout=max(1.0, deadline - time.monotonic()) + 5) for _ in procs]
        elapsed = time.monotonic() - start
    finally:
        for p in procs:
            p.join(5)
            if p.is_alive():
                p.kill()
                p.join()
    errors = [o for o in outcomes if o != "ok"]
    if errors:
        raise RuntimeError("concurrent whole GETs failed: %s" % errors)
    results["conc"] = concurrent * size / elapsed
    return results


def run_wrk(tmp, port, path, size, args):
    script = os.path.join(tmp, "ranges-%d.lua" % port)
    with open(script, "w") as f:
        f.write(WRK_SCRIPT % {"size": size, "chunk": RANGE_BYTES, "path": path})
    cmd = ["wrk", "-c%d" % args.connections, "-t%d" % args.threads, "-d%ds" % args.duration, "--timeout", "5s",
           "-s", script, "http://127.0.0.1:%d" % port]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=args.duration + 60)
    m = re.search(r"^WRK_JSON (.*)$", p.stdout, re.M)
    if p.returncode != 0 or not m:
        raise RuntimeError("wrk failed: %s %s" % (p.stdout, p.stderr))
    r = json.loads(m.group(1))
    secs = r["duration_us"] / 1e6
    r["rps"] = r["requests"] / secs
    r["bps"] = r["bytes"] / secs
    r["errors"] = r["connect"] + r["read"] + r["write"] + r["status"] + r["timeout"]
    return r


def fmt_rate(bps):
    return "%8.2f GiB/s" % (bps / (1 << 30))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench", "pc-library"))
    ap.add_argument("--size-mib", type=int, default=256)
    ap.add_argument("--sequential", type=int, default=8, help="sequential whole-file GETs per server")
    ap.add_argument("--concurrent", type=int, default=8, help="concurrent whole-file GETs per server")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=4, help="wrk threads")
    ap.add_argument("--duration", type=int, default=10, help="seconds of the range load per server")
    ap.add_argument("--rounds", type=int, default=3, help="repeat the whole measurement; the best round counts")
    args = ap.parse_args()

    for tool in ["wrk", "nginx"]:
        if shutil.which(tool) is None:
            sys.exit("%s is missing: run scripts/setup.sh --bench" % tool)
    if not os.access(args.bin, os.X_OK):
        sys.exit("no pc-library binary at %s (bench/stream_bench.sh builds it)" % args.bin)

    size = args.size_mib << 20
    tmp = tempfile.mkdtemp(prefix="lyravale-stream-bench-")
    ours = nginx = None
    ours_log = nginx_log = None
    try:
        music = os.path.join(tmp, "music")
        os.makedirs(music)
        make_file(os.path.join(music, NAME), size)
        with open(os.path.join(music, NAME), "rb") as f:
            data = f.read()
        track = hashlib.sha1(NAME.encode()).hexdigest()[:16]

        ours_port, nginx_port = free_port(), free_port()
        ours_log = open(os.path.join(tmp, "pc-library.log"), "wb")
        # A Windows build runs under Wine, which sees this machine's root as drive Z:.
        command = [args.bin, "-music", music]
        if args.bin.lower().endswith(".exe"):
            command = [shutil.which("wine") or "wine", args.bin, "-music", "Z:" + music.replace("/", "\\")]
        ours = subprocess.Popen(command + ["-listen", "127.0.0.1:%d" % ours_port, "-token", TOKEN],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=ours_log,
                                env={k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")})
        conf = nginx_config(tmp, nginx_port, music)
        nginx_log = open(os.path.join(tmp, "nginx.log"), "wb")
        nginx = subprocess.Popen(["nginx", "-p", tmp, "-c", conf, "-e", os.path.join(tmp, "nginx-error.log")],
                                 stdin=subprocess.DEVNULL, stdout=nginx_log, stderr=nginx_log)
        wait_listening(ours_port, ours, "pc-library")
        wait_listening(nginx_port, nginx, "nginx")

        servers = [
            ("pc-library", ours_port, "/api/stream/%s?token=%s" % (track, TOKEN)),
            ("nginx", nginx_port, "/" + NAME),
        ]
        for name, port, path in servers:
            check_server(name, port, path, data)
        del data

        print("file %d MiB; whole: %d sequential + %d concurrent GETs; ranges: %d KiB, wrk -c%d -t%d -d%ds; "
              "%d CPUs" % (args.size_mib, args.sequential, args.concurrent, RANGE_BYTES >> 10, args.connections,
                           args.threads, args.duration, os.cpu_count()), flush=True)
        best = {name: {} for name, _, _ in servers}
        for rnd in range(args.rounds):
            for name, port, path in servers:
                w = whole_file(port, path, size, args.sequential, args.concurrent, limit=120)
                r = run_wrk(tmp, port, path, size, args)
                print("round %d %-10s whole seq %s  conc %s  ranges %9.0f req/s %s  p50 %6.0f us  p99 %6.0f us  "
                      "errors %d" % (rnd + 1, name, fmt_rate(w["seq"]), fmt_rate(w["conc"]), r["rps"],
                                     fmt_rate(r["bps"]), r["p50_us"], r["p99_us"], r["errors"]), flush=True)
                b = best[name]
                for key, value in [("seq", w["seq"]), ("conc", w["conc"]), ("rps", r["rps"]), ("rbps", r["bps"])]:
                    b[key] = max(b.get(key, 0), value)
                b["errors"] = b.get("errors", 0) + r["errors"]

        o, n = best["pc-library"], best["nginx"]
        rows = [
            ("whole file, sequential (bytes/s)", fmt_rate(o["seq"]), fmt_rate(n["seq"]), o["seq"] / n["seq"], 0.9),
            ("whole file, concurrent (bytes/s)", fmt_rate(o["conc"]), fmt_rate(n["conc"]), o["conc"] / n["conc"], 0.9),
            ("64 KiB ranges (requests/s)", "%9.0f" % o["rps"], "%9.0f" % n["rps"], o["rps"] / n["rps"], 0.8),
            ("64 KiB ranges (bytes/s)", fmt_rate(o["rbps"]), fmt_rate(n["rbps"]), o["rbps"] / n["rbps"], 0.8),
        ]
        print()
        print("%-34s %15s %15s %7s %7s" % ("measure", "pc-library", "nginx", "ratio", "target"))
        for label, ov, nv, ratio, target in rows:
            print("%-34s %15s %15s %6.2fx %6.1fx %s" % (label, ov.strip(), nv.strip(), ratio, target,
                                                         "ok" if ratio >= target else "BELOW"))
        print("wrk errors: pc-library %d, nginx %d" % (o["errors"], n["errors"]))
    finally:
        stop(ours, "pc-library")
        stop(nginx, "nginx")
        for f in (ours_log, nginx_log):
            if f:
                f.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Transcoding benchmark: the compatible mode's `stream` with maxBitRate through
Debian's ffmpeg. Prints the time to the first byte of a transcoded stream (one
client, then with 8 at once), the server's CPU time per transcoded stream beside
ffmpeg's, and the wall time and speed of 8 concurrent transcodes.

    bench/transcode_bench.py [--bin build/bench/pc-library] [--seconds 240] [--runs 10]

The binary defaults to a Release build in build/bench (built when missing).
Everything runs on loopback; every loop is bounded."""

import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "tests"))

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, waited-for children) CPU seconds of process `pid` from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


def fetch(port, path, deadline=120):
    """Returns (seconds to the first body byte, seconds to the end, body bytes)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=deadline)
    start = time.monotonic()
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
    got, first = b"", None
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += chunk
        if first is None and b"\r\n\r\n" in got and len(got.split(b"\r\n\r\n", 1)[1]) > 0:
            first = time.monotonic() - start
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    if b" 200 " not in head.split(b"\r\n", 1)[0] or b"audio/" not in head:
        raise RuntimeError("not a transcoded stream: %r" % got[:300])
    return first, time.monotonic() - start, len(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bench", "pc-library"))
    ap.add_argument("--seconds", type=int, default=240, help="length of the FLAC fixture")
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        sys.exit("needs ffmpeg (apt install ffmpeg)")
    if not os.path.isfile(args.bin):
        build = os.path.dirname(args.bin)
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DLYRAVALE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", build, "pc-library"], check=True, stdout=subprocess.DEVNULL)
    os.environ["LYRAVALE_BIN"] = args.bin
    import harness

    tmp = tempfile.mkdtemp(prefix="lyravale-transcode-bench-")
    try:
        music = os.path.join(tmp, "music")
        os.makedirs(os.path.join(music, "Bench"))
        # A stereo 44.1 kHz FLAC with some texture, so the encoders do real work.
        for i in range(8):
            subprocess.run([ffmpeg, "-v", "error", "-f", "lavfi", "-i",
                            f"sine=frequency={220 + 40 * i}:duration={args.seconds},aecho=0.8:0.6:{30 + i}:0.4",
                            "-ac", "2", "-ar", "44100", os.path.join(music, "Bench", f"t{i}.flac")],
                           check=True, timeout=300)
        server = harness.Server(music=music, token="bench", binary=args.bin, env={"LYRAVALE_SUBSONIC": "compatible"})
        try:
            ids = [harness.track_id(f"Bench/t{i}.flac") for i in range(8)]
            query = {"u": "b", "p": "bench", "v": "1.16.1", "c": "bench", "format": "mp3", "maxBitRate": "128"}

            def path(tid, **more):
                return "/rest/stream?" + urllib.parse.urlencode(dict(query, id=tid, **more))

            fetch(server.port, path(ids[0]))  # warm the page cache and the program
            print(f"fixture: {args.seconds} s stereo FLAC, target MP3 128 kbit/s; "
                  f"{os.cpu_count()} processors, server at most {max(1, os.cpu_count() // 2)} transcodes at once")

            # Time to the first byte: the whole stream is not waited for (a client
            # that leaves ends ffmpeg), so each sample is one start.
            firsts = []
            for _ in range(args.runs):
                s = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                start = time.monotonic()
                s.sendall(f"GET {path(ids[1])} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                got = b""
                while b"\r\n\r\n" not in got or not got.split(b"\r\n\r\n", 1)[1]:
                    got += s.recv(65536)
                firsts.append(time.monotonic() - start)
                s.close()
                time.sleep(0.2)
            print(f"time to first byte, one client: median {statistics.median(firsts) * 1000:.0f} ms, "
                  f"max {max(firsts) * 1000:.0f} ms over {args.runs} (target under 300 ms)")

            # CPU per whole stream: the server's own time beside that of its
            # ffmpeg children (counted once each is waited for).
            time.sleep(1)
            own0, kids0 = cpu_seconds(server.proc.pid)
            total_bytes = 0
            n = 3
            wall0 = time.monotonic()
            for i in range(n):
                total_bytes += fetch(server.port, path(ids[2 + i]))[2]
            wall = time.monotonic() - wall0
            time.sleep(0.5)
            own1, kids1 = cpu_seconds(server.proc.pid)
            print(f"per stream ({total_bytes / n / 1e6:.1f} MB out, {wall / n:.2f} s wall): "
                  f"server {(own1 - own0) / n * 1000:.0f} ms CPU, ffmpeg {(kids1 - kids0) / n * 1000:.0f} ms CPU "
                  f"({(own1 - own0) / max(1e-9, kids1 - kids0) * 100:.1f} % of ffmpeg's)")

            # 8 at once.
            results = [None] * 8

            def one(i):
                try:
                    results[i] = fetch(server.port, path(ids[i]))
                except Exception as e:  # noqa: BLE001 - reported
                    results[i] = e

            pings = []
            running = threading.Event()
            running.set()

            def ping():
                # Other clients meanwhile: the API's ping, at most 2000 times.
                for _ in range(2000):
                    if not running.is_set():
                        return
                    t0 = time.monotonic()
                    server.get("/api/ping", headers=[("X-Lyravale-Token", "bench")])
                    pings.append(time.monotonic() - t0)
                    time.sleep(0.01)

            own0, kids0 = cpu_seconds(server.proc.pid)
            wall0 = time.monotonic()
            threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
            pinger = threading.Thread(target=ping)
            pinger.start()
            for t in threads:
                t.start()
            for t in threads:
                t.join(300)
            wall = time.monotonic() - wall0
            running.clear()
            pinger.join(30)
            time.sleep(0.5)
            own1, kids1 = cpu_seconds(server.proc.pid)
            ok = [r for r in results if isinstance(r, tuple)]
            failed = [r for r in results if not isinstance(r, tuple)]
            if ok:
                print(f"8 concurrent: {len(ok)} streamed in {wall:.2f} s wall "
                      f"({len(ok) * args.seconds / wall:.0f} s of audio per second), first byte median "
                      f"{statistics.median(r[0] for r in ok) * 1000:.0f} ms, max {max(r[0] for r in ok) * 1000:.0f} ms; "
                      f"server {own1 - own0:.2f} s CPU, ffmpeg {kids1 - kids0:.2f} s CPU")
            if failed:
                print(f"8 concurrent: {len(failed)} refused (more than the slots and their wait): {failed[0]}")
            if pings:
                pings.sort()
                print(f"ping during them: median {statistics.median(pings) * 1000:.1f} ms, "
                      f"99th percentile {pings[int(len(pings) * 0.99)] * 1000:.1f} ms over {len(pings)}")
        finally:
            server.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()

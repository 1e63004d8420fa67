#!/usr/bin/env python3
"""Scale benchmark: the server over libraries of 10,000, 100,000 and (with
--million) 1,000,000 files, relative paths of about 60 bytes, one table.

For each size, in one run:
  - start-up (process start to the start line, best of 3) beside `find -type f`
    over the same tree (best of 3, warm cache);
  - the first scan and a rescan of the unchanged tree, timed inside the scan
    benchmark (bench/scan_bench.cc) over the same tree;
  - resident memory (VmRSS) per track right after start-up and after ten rescans,
    the resident memory of a server over an empty library subtracted; this server
    answers no requests, so the figure is the library's own;
  - over HTTP against a second server: "/api/tracks?q=velvet+ocean" median with one
    connection and throughput with one and with 64 connections; getRandomSongs (XML,
    the whole library) median with one connection; "/api/ping" p99 under 64
    connections without a rescan and during one (wrk over the second after a
    rescan starts, the 20-second grid being known from the start line);
  - getRandomSongs over 64 connections at once: the process's resident memory
    before, at its peak during the run, and ten seconds after.

With --search-table it measures the search instead, over trees of paths like
"Artist River 0000/Album Light 00000/25 - Silver Wild.mp3" (albums of 25 tracks,
ten albums an artist): /api/tracks medians for each query of SEARCH_TABLE with one
and with two connections, and getRandomSongs (XML, the whole library) with one and
two connections and the resident memory ten seconds after 64 clients fetched it;
with --prev-bin, the same figures for an older binary in the same run, side by side.

Every reply that is measured is first checked against the library's contents.
Not a test: it prints figures and asserts nothing. Every process it starts is
stopped by its PID; every load run is bounded in time.

Usage: scale_bench.py --bin BUILD/pc-library --scan-bench BUILD/scan_bench
       [--million] [--sizes 10000,100000] [--dir PARENT] [--keep] [--rescans 10]
       scale_bench.py --search-table --bin BUILD/pc-library [--prev-bin OLD/pc-library]
       [--million] [--sizes 100000] [--seconds 3]
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import api_bench  # noqa: E402  the library generator and the wrk helpers

TOKEN = api_bench.TOKEN
SEARCH = "velvet ocean"
# Queries of the search table: none found, with and without a common start, a few
# dozen found, and thousands found.
SEARCH_TABLE = ["zzzq", "velvet oceanq", "blue 0014", "velvet ocean", "night stor"]
PERIOD = 20.0  # the rescan grid


def resident_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class Server:
    """One pc-library process; `started` is when its start line arrived, which is
    within a millisecond of the start of its rescan grid."""

    def __init__(self, binary, music, log_dir, name):
        self.port = api_bench.free_port()
        env = {k: v for k, v in os.environ.items() if not k.startswith("LYRAVALE_")}
        t0 = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "-music", music, "-listen", f"127.0.0.1:{self.port}", "-token", TOKEN],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        line = self.proc.stderr.readline()
        self.started = time.monotonic()
        self.startup = self.started - t0
        if b"serving" not in line:
            self.stop()
            raise RuntimeError(f"{name}: no start line, got {line!r}")
        # Keep draining standard error so the server never blocks on it.
        self.log = open(os.path.join(log_dir, name + ".log"), "wb")
        threading.Thread(target=shutil.copyfileobj, args=(self.proc.stderr, self.log), daemon=True).start()
        api_bench.wait_for_port(self.port, self.proc, name)

    def rss(self):
        return resident_bytes(self.proc.pid)

    def next_tick(self, after):
        """The first rescan tick later than the monotonic time `after`."""
        k = int((after - self.started) / PERIOD) + 1
        return self.started + k * PERIOD

    def stop(self):
        api_bench.stop(self.proc)


def timed(fn):
    t0 = time.monotonic()
    fn()
    return time.monotonic() - t0


def find_seconds(tree):
    run = lambda: subprocess.run(["find", tree, "-type", "f"], stdout=subprocess.DEVNULL, timeout=600)
    run()
    return min(timed(run) for _ in range(3))


def make_tree(tree, files):
    if os.path.isdir(tree):
        return None
    # Albums of 50 tracks, but no more albums than the generator has artist names
    # for (five albums each): a million files get albums of about 85.
    rels = api_bench.make_rels(files, max(min(files // 50, 12000), 5))
    api_bench.write_library(tree, rels)
    return rels


def rels_of(tree):
    out = []
    for dirpath, _dirs, names in os.walk(tree):
        for n in names:
            rel = os.path.relpath(os.path.join(dirpath, n), tree)
            if os.path.splitext(n)[1].lower() in (".mp3", ".m4a", ".aac", ".flac", ".ogg", ".oga", ".wav"):
                out.append(rel)
    return out


def scan_figures(scan_bench, tree, runs):
    out = subprocess.run([scan_bench, "--tree", tree, "--runs", str(runs)], capture_output=True, text=True,
                         timeout=3600).stdout
    return dict(kv.split("=", 1) for kv in out.split() if "=" in kv)


class Clock:
    """Places load runs between the rescans of one server."""

    def __init__(self, server, rescan_s):
        self.server = server
        self.quiet_after_tick = rescan_s * 4 + 1.0  # a rescan under load runs longer

    def clear_window(self, seconds):
        """Waits, when needed, so that a run of `seconds` from now meets no rescan."""
        since = (time.monotonic() - self.server.started) % PERIOD  # since the last tick
        if since < self.quiet_after_tick:
            time.sleep(self.quiet_after_tick - since)
        elif since + seconds + 0.5 > PERIOD:
            time.sleep(PERIOD - since + self.quiet_after_tick)


def check_search(port, tracks):
    target, hits, size, _digest = api_bench.check_reply(port, SEARCH, tracks)
    return target, hits, size


def check_random(port, count):
    status, body = api_bench.fetch(port, "/rest/getRandomSongs.view", timeout=120)
    songs = body.count(b"<song ")
    if status != 200 or songs != count:
        raise RuntimeError(f"getRandomSongs: status {status}, {songs} songs of {count}")
    return len(body)


def bench_size(args, files, tmp):
    tree = os.path.join(args.dir, f"lyravale-scale-{files}")
    made = make_tree(tree, files)
    rels = made if made is not None else rels_of(tree)
    tracks = [api_bench.track_of(r) for r in sorted(rels, key=lambda r: r.encode())]
    avg = sum(len(r.encode()) for r in rels) / max(len(rels), 1)
    print(f"{files:,} files: relative paths of {avg:.0f} bytes on average{' (new tree)' if made else ''}",
          flush=True)

    row = {"files": files, "tracks": len(tracks)}
    scan = scan_figures(args.scan_bench, tree, 3)
    row["scan_ms"] = float(scan.get("scan_ms", 0))
    row["rescan_ms"] = float(scan.get("rescan_ms", 0))
    row["find_ms"] = find_seconds(tree) * 1000

    empty = os.path.join(tmp, "empty")
    os.makedirs(empty, exist_ok=True)
    s = Server(args.bin, empty, tmp, "empty")
    time.sleep(0.5)
    baseline = s.rss()
    s.stop()

    # Start-up: best of three starts; the quiet server is the last one started.
    startups = []
    for i in range(3):
        s = Server(args.bin, tree, tmp, f"start{i}")
        startups.append(s.startup)
        if i < 2:
            s.stop()
    quiet = s
    row["startup_ms"] = min(startups) * 1000
    time.sleep(0.2)
    row["rss_start"] = (quiet.rss() - baseline) / len(tracks)

    web = Server(args.bin, tree, tmp, "web")
    clock = Clock(web, row["rescan_ms"] / 1000)
    try:
        target, hits, _size = check_search(web.port, tracks)
        url = f"http://127.0.0.1:{web.port}"
        clock.clear_window(args.seconds)
        one = api_bench.run_wrk(url + target, 1, 1, args.seconds, latency=True)
        clock.clear_window(args.seconds)
        many = api_bench.run_wrk(url + target, 4, 64, args.seconds)
        row.update(search_hits=hits, search_p50=one.get("p50", 0), search_rps1=one["rps"], search_rps64=many["rps"])

        check_random(web.port, len(tracks))
        clock.clear_window(args.seconds)
        rnd = api_bench.run_wrk(url + "/rest/getRandomSongs.view", 1, 1, args.seconds, latency=True)
        row["random_p50"] = rnd.get("p50", 0)

        # 64 connections fetching the whole getRandomSongs XML at once: the peak
        # resident memory while they run, and ten seconds after.
        clock.clear_window(args.seconds + 11)
        idle = web.rss()
        peak = [idle]
        done = threading.Event()

        def sample():
            while not done.is_set():
                peak[0] = max(peak[0], web.rss())
                time.sleep(0.02)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            many_rnd = api_bench.run_wrk(url + "/rest/getRandomSongs.view", 4, 64, args.seconds)
        finally:
            done.set()
            sampler.join()
        time.sleep(10)
        row.update(random_rps64=many_rnd["rps"], rss_idle=idle, rss_peak64=peak[0], rss_after64=web.rss())

        clock.clear_window(2)
        quiet_ping = api_bench.run_wrk(url + "/api/ping", 4, 64, 1, latency=True)
        row["ping_p99"] = quiet_ping.get("p99", 0)
        # The next tick: wrk starts just before it and runs for the second after.
        tick = web.next_tick(time.monotonic() + 1.0)
        time.sleep(max(0.0, tick - 0.05 - time.monotonic()))
        busy_ping = api_bench.run_wrk(url + "/api/ping", 4, 64, 1, latency=True)
        row["ping_p99_rescan"] = busy_ping.get("p99", 0)
    finally:
        web.stop()

    # Ten rescans of the quiet server, then its resident memory again.
    until = quiet.started + args.rescans * PERIOD + row["rescan_ms"] / 1000 * 4 + 2.0
    time.sleep(max(0.0, until - time.monotonic()))
    row["rss_rescans"] = (quiet.rss() - baseline) / len(tracks)
    quiet.stop()
    if not args.keep:
        shutil.rmtree(tree, ignore_errors=True)
    return row


TABLE_WORDS = ["River", "Light", "Silver", "Wild", "Velvet", "Ocean", "Night", "Storm", "Blue", "Gold", "Rain",
               "Fire", "Stone", "Echo", "Dream", "Shadow", "Amber", "Glass", "Moon", "Ember", "Field", "Cloud",
               "Iron", "Dust"]


def table_rels(count, seed=4242):
    """`count` paths "Artist W 0000/Album W 00000/NN - W W.mp3": albums of 25, ten per artist."""
    import random
    rng = random.Random(seed)
    words = TABLE_WORDS
    rels = []
    for i in range(count):
        album, n = divmod(i, 25)
        artist = album // 10
        rels.append(f"Artist {words[(artist * 7 + 3) % len(words)]} {artist:04d}/"
                    f"Album {words[(album * 5 + 1) % len(words)]} {album:05d}/"
                    f"{n + 1:02d} - {rng.choice(words)} {rng.choice(words)}.mp3")
    return rels


def table_tree(args, files):
    tree = os.path.join(args.dir, f"lyravale-search-{files}")
    rels = table_rels(files)
    if not os.path.isdir(tree):
        api_bench.write_library(tree + ".part", rels)
        os.rename(tree + ".part", tree)
    tracks = [api_bench.track_of(r) for r in sorted(rels, key=lambda r: r.encode())]
    return tree, tracks


def table_figures(binary, tree, tracks, tmp, name, seconds):
    """The search and getRandomSongs figures of one binary over one tree."""
    server = Server(binary, tree, tmp, name)
    # A rescan of an unchanged tree takes about a second at a million files.
    clock = Clock(server, 1.5 if len(tracks) > 500_000 else 0.3)
    out = {}
    try:
        url = f"http://127.0.0.1:{server.port}"
        for q in SEARCH_TABLE:
            target, hits, _size, _digest = api_bench.check_reply(server.port, q, tracks)
            row = {"hits": hits}
            for conns in (1, 2):
                clock.clear_window(seconds)
                row[conns] = api_bench.run_wrk(url + target, conns, conns, seconds, latency=True).get("p50", 0)
            out[q] = row
        if len(tracks) <= 200_000:
            check_random(server.port, len(tracks))
            rnd = {}
            for conns in (1, 2):
                clock.clear_window(seconds)
                rnd[conns] = api_bench.run_wrk(url + "/rest/getRandomSongs.view", conns, conns, seconds,
                                               latency=True).get("p50", 0)
            clock.clear_window(seconds + 11)
            idle = server.rss()
            api_bench.run_wrk(url + "/rest/getRandomSongs.view", 4, 64, seconds)
            time.sleep(10)
            rnd["idle"], rnd["after"] = idle, server.rss()
            out["random"] = rnd
    finally:
        server.stop()
    return out


def search_table(args, sizes):
    tmp = tempfile.mkdtemp(prefix="lyravale-search-bench-")
    builds = [("new", args.bin)] + ([("old", args.prev_bin)] if args.prev_bin else [])
    results = {}
    try:
        for n in sizes:
            t0 = time.monotonic()
            tree, tracks = table_tree(args, n)
            print(f"{n:,} files ready in {time.monotonic() - t0:.0f} s", flush=True)
            for name, binary in builds:
                results[(n, name)] = table_figures(binary, tree, tracks, tmp, f"{name}-{n}", args.seconds)
            if not args.keep:
                shutil.rmtree(tree, ignore_errors=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    names = [b[0] for b in builds]
    print()
    print(f"/api/tracks?q=... median ms, wrk over {args.seconds} s; "
          + ("old: " + args.prev_bin + "; " if args.prev_bin else "") + "new: " + args.bin)
    head = f"{'query':<15} {'files':>9} {'results':>8}"
    for name in names:
        head += f" {name + ' 1c':>8} {name + ' 2c':>8}"
    print(head)
    for q in SEARCH_TABLE:
        for n in sizes:
            line = f"{q:<15} {n:>9,} {results[(n, 'new')][q]['hits']:>8,}"
            for name in names:
                r = results[(n, name)][q]
                line += f" {r[1]:>8.2f} {r[2]:>8.2f}"
            print(line)
    print()
    print(f"{'getRandomSongs':<15} {'files':>9}" + "".join(
        f" {name + ' 1c':>8} {name + ' 2c':>8} {name + ' x idle':>11}" for name in names))
    for n in sizes:
        if "random" not in results[(n, "new")]:
            continue
        line = f"{'XML, whole':<15} {n:>9,}"
        for name in names:
            r = results[(n, name)]["random"]
            line += f" {r[1]:>8.2f} {r[2]:>8.2f} {r['after'] / max(r['idle'], 1):>11.2f}"
        print(line)
    print("x idle: resident memory ten seconds after 64 connections fetched it, over the memory before")
    print("targets: every query < 5 ms at 1,000,000 and < 1 ms at 100,000 with 2 connections;")
    print("getRandomSongs < 20 ms with 2 connections at 100,000, <= 1.2x idle after 64")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", required=True, help="the pc-library binary (a Release build)")
    ap.add_argument("--scan-bench", help="the scan_bench binary of the same build (the scale table)")
    ap.add_argument("--sizes", default="10000,100000", help="comma-separated numbers of files")
    ap.add_argument("--million", action="store_true", help="add 1,000,000 files (minutes)")
    ap.add_argument("--dir", default=os.environ.get("LYRAVALE_BENCH_TMP") or tempfile.gettempdir(),
                    help="where the trees are made")
    ap.add_argument("--keep", action="store_true", help="keep the trees for later runs")
    ap.add_argument("--rescans", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=5, help="length of each wrk run")
    ap.add_argument("--search-table", action="store_true", help="the search table instead of the scale table")
    ap.add_argument("--prev-bin", help="an older pc-library to measure beside --bin in the search table")
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing: run scripts/setup.sh --bench")
    sizes = [int(x) for x in args.sizes.split(",") if x]
    if args.million:
        sizes.append(1_000_000)
    if args.search_table:
        search_table(args, sizes)
        return
    if not args.scan_bench:
        sys.exit("--scan-bench is needed for the scale table")

    tmp = tempfile.mkdtemp(prefix="lyravale-scale-bench-")
    rows = []
    try:
        print(f"machine: {os.cpu_count()} cores; binary: {args.bin}", flush=True)
        for n in sizes:
            rows.append(bench_size(args, n, tmp))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    head = ("files", "start ms", "find ms", "x", "scan ms", "rescan", "x", "B/track", "after 10", "x",
            "q p50", "q 1c/s", "q 64c/s", "x", "rnd p50", "ping p99", "rescan p99", "x")
    fmt = "{:>9} {:>8} {:>8} {:>5} {:>8} {:>7} {:>5} {:>8} {:>8} {:>5} {:>7} {:>7} {:>8} {:>5} {:>8} {:>8} {:>10} {:>5}"
    print()
    print(fmt.format(*head))
    for r in rows:
        print(fmt.format(
            f"{r['files']:,}", f"{r['startup_ms']:.0f}", f"{r['find_ms']:.0f}", f"{r['startup_ms'] / r['find_ms']:.2f}",
            f"{r['scan_ms']:.0f}", f"{r['rescan_ms']:.0f}", f"{r['rescan_ms'] / max(r['scan_ms'], 1e-9):.2f}",
            f"{r['rss_start']:.0f}", f"{r['rss_rescans']:.0f}", f"{r['rss_rescans'] / max(r['rss_start'], 1e-9):.2f}",
            f"{r['search_p50']:.2f}", f"{r['search_rps1']:.0f}", f"{r['search_rps64']:.0f}",
            f"{r['search_rps64'] / max(r['search_rps1'], 1e-9):.1f}", f"{r['random_p50']:.1f}",
            f"{r['ping_p99']:.2f}", f"{r['ping_p99_rescan']:.2f}",
            f"{r['ping_p99_rescan'] / max(r['ping_p99'], 1e-9):.2f}"))
    print()
    print(f"{'files':>9} {'rnd 64c/s':>9} {'idle MB':>8} {'peak MB':>8} {'10 s on':>8} {'x idle':>7}")
    for r in rows:
        print(f"{r['files']:>9,} {r['random_rps64']:>9.0f} {r['rss_idle'] / 1e6:>8.1f} {r['rss_peak64'] / 1e6:>8.1f} "
              f"{r['rss_after64'] / 1e6:>8.1f} {r['rss_after64'] / max(r['rss_idle'], 1):>7.2f}")
    print("start: process start to the start line; scan/rescan: in-process, unchanged tree; B/track: resident,")
    print(f"empty-library server subtracted; q: /api/tracks?q={urllib.parse.quote_plus(SEARCH)} "
          f"({', '.join(str(r.get('search_hits')) for r in rows)} hits); rnd: getRandomSongs XML; times in ms")
    print("targets: start <= 1.0x find, rescan <= 0.5x scan, <= 200 B/track and <= 1.2x after ten rescans,")
    print("q p50 < 1 ms at 100k and < 5 ms at 1M, 64c >= 8x 1c, rnd p50 < 20 ms at 100k, rescan p99 <= 2x ping p99;")
    print("rnd 64c: getRandomSongs XML over 64 connections, resident memory of the process (idle, peak, 10 s after);")
    print("targets: peak < 150 MB at 100k, 10 s after <= 1.2x idle")
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
